// Replays every input kept under fuzz/regressions/<target> through that
// fuzzer's property, so that what a fuzzer once found stays fixed in the
// normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

#include "dispatch_properties.h"
#include "shell_properties.h"
#include "signin_properties.h"

namespace tovek::fuzzing {
namespace {

// One fuzzer's property, tied to its folder. An empty string from check means the property held
// for that input; other text describes what broke and ends up in the test's failure message.
struct Target {
  const char* name;  // the folder under fuzz/regressions, as fuzz_<name> is the fuzzer
  std::string (*check)(std::string_view);
};

constexpr Target kTargets[] = {
    {"shared_record", signin::fuzzing::check_shared_record},
    {"session_url", signin::fuzzing::check_session_url_parts},
    {"json_reply", signin::fuzzing::check_json_reply},
    {"signed_out_at", signin::fuzzing::check_signed_out_at},
    {"base64", shell::fuzzing::check_base64},
    {"script_literal", shell::fuzzing::check_script_string_literal},
    {"quoted_literal", shell::fuzzing::check_quoted_literal},
    {"dispatch", shell::fuzzing::check_dispatch},
};

// gtest finds this by argument-dependent lookup, so it must stay in Target's own namespace.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Target& target, std::ostream* out) {
  *out << target.name;
}

class FuzzRegressions : public testing::TestWithParam<Target> {};

TEST_P(FuzzRegressions, PropertyHoldsForEveryKeptInput) {
  const std::filesystem::path dir = std::filesystem::path(TOVEK_FUZZ_REGRESSIONS) / GetParam().name;
  // Checked first because directory_iterator throws when the folder is missing, which would hide
  // the path from the report.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set, so it stops here instead of passing as
    // an empty input.
    ASSERT_TRUE(file.good() || file.eof()) << entry.path().filename();
    ++checked;
    // Not an ASSERT, so one broken input does not keep the rest from running.
    EXPECT_EQ(GetParam().check(input), "") << entry.path().filename();
  }
  std::cout << "[ checked  ] " << checked << " kept inputs of fuzz_" << GetParam().name << "\n";
  // An emptied folder would otherwise pass without testing anything.
  EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovek::fuzzing
