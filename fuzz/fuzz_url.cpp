// libFuzzer target for the URL parser: every accepted input must serialize to
// a URL that parses again to the same text (see url_round_trip.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "url_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string problem = tovek::url::fuzzing::check_round_trip(input);
  if (!problem.empty()) {
    std::fprintf(stderr, "round trip broken: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
