// A value's text read as a number, as the outputs that compute with values
// (--sum, --format mtx) read it: what C's strtod reads whole in the C
// locale (NaN and Inf included; NA, empty or trailing text not). A whole
// number ("3", "-2", "3.0", "1e3") is also kept exactly as an integer when
// it fits in 64 bits.
#ifndef CLUSTSPLIT_OUTPUT_VALUE_NUMBER_H_
#define CLUSTSPLIT_OUTPUT_VALUE_NUMBER_H_

#include <cstdint>
#include <string_view>

struct ValueNumber {
  bool isNumber = false;
  bool isWhole = false;  // integral; |whole| holds it unless |wholeTooLarge|
  bool wholeTooLarge = false;
  int64_t whole = 0;
  double value = 0;
};

ValueNumber readValueNumber(std::string_view text);

#endif  // CLUSTSPLIT_OUTPUT_VALUE_NUMBER_H_
