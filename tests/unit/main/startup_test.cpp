/*
 * Checks the decisions taken from the command line, the language and the environment when the
 * program starts. The panel address is the fallback for start_address_for, so most rejected
 * arguments are compared with the same kPanel. The environment test changes variables of the whole
 * test process.
 */
#include "startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "build_settings.h"
#include "panel.h"

namespace tovek::shell {
namespace {

// Built from the setting and not from kHost, which is defined below and would still be
// unconstructed here, since these strings are initialised in order.
const std::string kPanel =
    std::string("https://") + settings::kPanelHost + "/app/mirel-full?standalone=1&sv=1.3.0.18";
const std::string kHost = settings::kPanelHost;

TEST(PanelAddress, IsTheFixedPathOnThePanelHost) { EXPECT_EQ(panel::panel_address(), kPanel); }

struct StartCase {
  std::vector<std::string> args;
  std::string expected;
};

// Only the argument right after the program path counts, so an address behind a flag is ignored.
// The host must match as a whole, in either case, while a port or user part is allowed. An
// accepted argument is returned exactly as given, even with its surrounding blanks.
TEST(StartAddress, AcceptsOnlyAnHttpsFirstArgumentOnThePanelHost) {
  const std::string upper_host = [] {
    std::string h = settings::kPanelHost;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : h) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  const std::vector<StartCase> cases = {
      {{"shell"}, kPanel},
      {{}, kPanel},
      {{"shell", "https://" + kHost + "/app/other?x=1#f"}, "https://" + kHost + "/app/other?x=1#f"},
      {{"shell", "https://" + kHost + ":8443/p"}, "https://" + kHost + ":8443/p"},
      {{"shell", "https://user:pw@" + kHost + "/p"}, "https://user:pw@" + kHost + "/p"},
      {{"shell", "HTTPS://" + upper_host + "/Path"}, "HTTPS://" + upper_host + "/Path"},
      {{"shell", "  https://" + kHost + "/trimmed  "}, "  https://" + kHost + "/trimmed  "},
      {{"shell", "https://other.example/app/mirel-full"}, kPanel},
      {{"shell", "https://sub." + kHost + "/"}, kPanel},
      {{"shell", "http://" + kHost + "/app/mirel-full"}, kPanel},
      {{"shell", "https://"}, kPanel},
      {{"shell", "file:///etc/passwd"}, kPanel},
      {{"shell", "not an address"}, kPanel},
      {{"shell", ""}, kPanel},
      {{"shell", "--flag", "https://" + kHost + "/second"}, kPanel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    EXPECT_EQ(start_address_for(c.args), c.expected);
  }
}

// When both flags are present, the state query is chosen in either order, so nobody is signed out
// by such a call.
TEST(CliMode, WholeArgumentsOnlyAndStateWins) {
  struct Case {
    std::vector<std::string> args;
    CliMode expected;
  };
  const std::vector<Case> cases = {
      {{"shell"}, CliMode::none},
      {{"shell", "--tovek-signin-state"}, CliMode::signin_state},
      {{"shell", "--tovek-signout"}, CliMode::signout},
      {{"shell", "--tovek-signout", "--tovek-signin-state"}, CliMode::signin_state},
      {{"shell", "--tovek-signin-state", "--tovek-signout"}, CliMode::signin_state},
      {{"--tovek-signout"}, CliMode::signout},  // the program path is tested too
      {{"shell", "https://" + kHost + "/", "--tovek-signout"}, CliMode::signout},
      {{"shell", "--tovek-signout=1"}, CliMode::none},
      {{"shell", "--tovek-signout "}, CliMode::none},
      {{"shell", "--TOVEK-SIGNOUT"}, CliMode::none},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_mode_for(c.args), c.expected);
}

// The low ten bits of the identifier hold the language and the rest the sub-language: 0x0829 and
// 0x0429 both leave 0x29, which is 41. The neighbour 42 and 0x0409, which leaves 9, get the Latin
// title.
TEST(Title, PersianForEveryPersianSubLanguageOnly) {
  EXPECT_EQ(title_for_language(41), "اوروِلین");
  EXPECT_EQ(title_for_language(0x0429), "اوروِلین");  // fa-IR
  EXPECT_EQ(title_for_language(0x0829), "اوروِلین");  // another sub-language
  for (uint16_t id : {0, 1, 9, 0x0409, 0x0401, 0x0407, 42}) {
    EXPECT_EQ(title_for_language(id), "Orvelin") << id;
  }
}

// A variable that is set but empty counts as present and keeps its value; only a missing one
// becomes "1".
TEST(EnvironmentDefaults, SetsOnlyAbsentVariables) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "", 1);
  unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  apply_environment_defaults();
  EXPECT_STREQ(getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
  EXPECT_STREQ(getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");

  // The value is not judged either: "0" must survive a second call.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  apply_environment_defaults();
  EXPECT_STREQ(getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
}

}  // namespace
}  // namespace tovek::shell
