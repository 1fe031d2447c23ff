// Plain reference versions of the program's input rules, for the fuzz
// targets to check the fast code against: slow, obvious and written apart
// from the program's own code.
#ifndef CLUSTSPLIT_FUZZ_REFERENCE_H_
#define CLUSTSPLIT_FUZZ_REFERENCE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// |text| cut at every LF, each piece without the CR and LF bytes at its ends:
// always one piece more than |text| has LF bytes.
std::vector<std::string> referenceLines(std::string_view text);

// The lines of a text input: referenceLines, but when the first line end
// is CR alone (CRs not followed by LF), every CR is a line end.
std::vector<std::string> referenceTextLines(std::string_view text);

// |text| without the CR and LF bytes at its start and at its end.
std::string referenceTrim(std::string_view text);

// |text| cut at every tab.
std::vector<std::string> referenceFields(std::string_view text, char separator = '\t');

// An optional sign and decimal digits, else 0; clamped to the 64-bit range,
// and the limit as soon as the digits so far pass the largest unsigned value.
int64_t referenceDecimal(std::string_view text);

// Whether |text| reads as a number by that rule rather than giving 0 as any
// other text does.
bool referenceIsNumber(std::string_view text);

// The dense matrix a Matrix Market coordinate file |mtx| stands for, with
// the given cell and gene names: "0" for values not stored and for every
// value of a cell that is not |kept|, its lines cut as a text input's are
// (referenceTextLines). False when the file is not a valid general
// integer, real or pattern matrix of that size without duplicates.
bool referenceSparseDense(const std::vector<std::string>& cells, const std::vector<bool>& kept,
                          const std::vector<std::string>& genes, std::string_view mtx,
                          std::string* dense);

#endif  // CLUSTSPLIT_FUZZ_REFERENCE_H_
