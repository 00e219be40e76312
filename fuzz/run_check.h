// The body of every property fuzzer: run the check on the input and end the
// process when it breaks, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tovek::fuzzing {

inline int run_check(std::string (*check)(std::string_view), const uint8_t* data, size_t size) {
  const std::string problem = check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "property broken: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace tovek::fuzzing
