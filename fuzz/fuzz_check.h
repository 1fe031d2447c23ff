// How a fuzz target reports a broken invariant: a message and an abort, which
// libFuzzer records as a crash together with the input that caused it.
#ifndef CLUSTSPLIT_FUZZ_FUZZ_CHECK_H_
#define CLUSTSPLIT_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

inline void fuzzCheck(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

#endif  // CLUSTSPLIT_FUZZ_FUZZ_CHECK_H_
