// Fuzzes the decimal integer rule against the reference, on the raw input
// and on the input behind a sign, so that long digit runs meet both signs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "input/decimal_integer.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const std::string& text : {input, "-" + input, "+" + input}) {
    fuzzCheck(parseDecimalInteger(text) == referenceDecimal(text),
              "parseDecimalInteger differs from the reference");
  }
  return 0;
}
