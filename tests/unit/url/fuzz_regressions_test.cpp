// Replays every input kept under fuzz/regressions/url through the fuzzer's
// round-trip property, so that what the fuzzer once found stays fixed in the
// normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "url_round_trip.h"

namespace tovek::url {
namespace {

TEST(FuzzRegressions, RoundTripHoldsForEveryKeptInput) {
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TOVEK_URL_FUZZ_REGRESSIONS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    ++checked;
    EXPECT_EQ(fuzzing::check_round_trip(input), "") << entry.path().filename();
  }
  std::cout << "[ checked  ] " << checked << " kept fuzz inputs\n";
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace tovek::url
