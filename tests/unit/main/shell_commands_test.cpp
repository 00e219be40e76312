// Rules of the shell's commands and setup step that need no window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "page_script.h"
#include "setup.h"
#include "speech_commands.h"
#include "update_commands.h"
#include "window_commands.h"

namespace tovek::shell {
namespace {

// The lookup returns a null pointer for an unknown name. The first list therefore uses ASSERT_NE,
// which leaves the test before the next line would dereference null.
TEST(Dispatcher, SelectsOnlyExactNames) {
  const std::vector<std::string> handled = {
      "tts_available",     "tts_speak",          "tts_stop",           "tovek_app_ready",
      "tovek_gate_open",   "tovek_gate_show",    "tovek_window_ctl",   "tovek_open_window",
      "tovek_open_app_window", "tovek_update_begin", "tovek_update_chunk", "tovek_update_install",
      "tovek_signin_state", "tovek_signin_mint",   "tovek_signin_share", "tovek_signin_forget",
      "tovek_signin_forget_here",
  };
  for (const auto& name : handled) {
    const ShellCommand* command = find_shell_command(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->name, name);
  }
  // These are near misses: other case, a blank at either end, one letter too few, extra text. The
  // last one is the eight letters of "tts_stop" plus a NUL, nine characters in all, which a
  // comparison of C strings would wrongly accept.
  const std::vector<std::string> not_handled = {
      "Tovek_app_ready", "tovek_app_ready ", " tovek_app_ready", "tovek_app_read", "TTS_STOP",
      "tts_sto",         "duvo_devtools",    "duvo_private_window", "duvo_set_options", "",
      "tovek_update_installer_now_please", std::string("tts_stop\0", 9),
  };
  for (const auto& name : not_handled) EXPECT_EQ(find_shell_command(name), nullptr) << name;
}

TEST(Dispatcher, RunsWindowCommandsAsTasks) {
  EXPECT_EQ(find_shell_command("tovek_window_ctl")->run, CommandRun::main_task);
  EXPECT_EQ(find_shell_command("tovek_open_window")->run, CommandRun::task);
  EXPECT_EQ(find_shell_command("tovek_open_app_window")->run, CommandRun::inline_call);
  EXPECT_EQ(find_shell_command("tovek_signin_forget")->run, CommandRun::task);
  // The sign-in commands that judge their caller do so on the delivering
  // thread, for the page that made the call, and start their tasks themselves.
  for (auto name : {"tovek_signin_state", "tovek_signin_mint", "tovek_signin_share",
                    "tovek_signin_forget_here"}) {
    EXPECT_EQ(find_shell_command(name)->run, CommandRun::inline_call) << name;
  }
  // Both names lead to the same function, so a change to one gate command changes the other as
  // well.
  EXPECT_EQ(find_shell_command("tovek_gate_open")->body, find_shell_command("tovek_gate_show")->body);
}

// Unwanted characters are dropped before the cut, not after: "a b" and fifty c's lose the blank
// first, and the 48 places then hold "ab" and 46 c's. Letters outside ASCII are dropped too, while
// the hyphen and the underscore stay. If nothing is left, the label falls back to "tovek-game".
TEST(WindowLabel, KeepsSafeCharactersUpToFortyEight) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "tovek-game"},
      {"!!! ...", "tovek-game"},
      {"game 1!", "game1"},
      {"tovek-battle-7", "tovek-battle-7"},
      {"private_x", "private_x"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"مرحبا-x", "-x"},
      {"a b" + std::string(50, 'c'), "ab" + std::string(46, 'c')},
  };
  for (const auto& [requested, expected] : cases) EXPECT_EQ(window_label_for(requested), expected);
}

TEST(FurtherWindowScript, PanelAddressPreludeThenPageScript) {
  std::string script = further_window_script("https://app.tovek.example/app/mirel-full?standalone=1");
  const std::string prelude = "window.__TK_PANEL_URL=\"https://app.tovek.example/app/mirel-full?standalone=1\";\n";
  EXPECT_EQ(script.substr(0, prelude.size()), prelude);
  EXPECT_EQ(script.substr(prelude.size()), page_script());
  // The search covers the appended page script as well, so this also fails if page_script() itself
  // ever mentions the name.
  EXPECT_EQ(script.find("__TK_BOOT_LANG"), std::string::npos);
}

TEST(MainWindowScript, StartAddressAndLanguageAsQuotedLiterals) {
  std::string script = main_window_script("https://h/\"a\\b\tc", "fa");
  const std::string prelude =
      "window.__TK_PANEL_URL=\"https://h/\\\"a\\\\b\\tc\";\nwindow.__TK_BOOT_LANG=\"fa\";\n";
  EXPECT_EQ(script.substr(0, prelude.size()), prelude);
  EXPECT_EQ(script.substr(prelude.size()), page_script());
  // An empty language still gets its assignment, unlike in the further windows, where the variable
  // is not set at all.
  const std::string empty_language = "window.__TK_PANEL_URL=\"x\";\nwindow.__TK_BOOT_LANG=\"\";\n";
  EXPECT_EQ(main_window_script("x", "").substr(0, empty_language.size()), empty_language);
}

// The output is split at white space and the last piece is read as an unsigned 32-bit decimal
// number, with a leading plus allowed. 1065 is 0x429, whose low ten bits are 41, the Persian
// language, so 1065 and 41 both give "fa". 4294967295 still fits and 4294967296 does not.
TEST(BootLanguage, LastPieceOfRegOutput) {
  auto reg = [](const std::string& value) {
    return "\r\nHKEY_CURRENT_USER\\Software\\tovek\\Tovek-mirel-full\r\n"
           "    Installer Language    REG_SZ    " + value + "\r\n\r\n";
  };
  // The two kinds of failure differ: no value means that no number could be read, while an empty
  // string means a number that names no known language. boot_language goes on to the next maker
  // only in the first case.
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {reg("1065"), "fa"},  {reg("1033"), "en"},     {reg("1025"), "ar"},
      {reg("1031"), ""},    {reg("41"), "fa"},       {reg("+1065"), "fa"},
      {reg("0x429"), std::nullopt},                  {reg("-1065"), std::nullopt},
      {reg("+"), std::nullopt},                      {reg("4294967295"), ""},
      {reg("4294967296"), std::nullopt},             {reg("1065x"), std::nullopt},
      {"", std::nullopt},   {" \r\n\t ", std::nullopt}, {"1065", "fa"},
      {"1065\xC2\xA0", "fa"},                        // a no-break space is white space
      {"\xEF\xBC\x91\xEF\xBC\x90\xEF\xBC\x96\xEF\xBC\x95", std::nullopt},  // full-width digits
      {"1065\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(boot_language_from_reg_output(c.output), c.expected);
  }
}

// The publisher comes first when there is one, followed by the second dot-separated part of the
// identifier. "nodots" has no second part and adds nothing, but "io..x" has an empty one, which is
// kept as a candidate.
TEST(BootLanguage, MakerCandidates) {
  framework::Config config;
  config.identifier = "io.tovek.desktop.mirel-full";
  EXPECT_EQ(maker_candidates(config), std::vector<std::string>{"tovek"});
  config.publisher = "Acme";
  EXPECT_EQ(maker_candidates(config), (std::vector<std::string>{"Acme", "tovek"}));
  config.publisher.reset();
  config.identifier = "nodots";
  EXPECT_TRUE(maker_candidates(config).empty());
  config.identifier = "io..x";
  EXPECT_EQ(maker_candidates(config), std::vector<std::string>{""});
  config.identifier = "io.tovek";
  EXPECT_EQ(maker_candidates(config), std::vector<std::string>{"tovek"});
}

// A stand-in for the registry tool, first on PATH: it logs its arguments, one
// call a line, prints the file named after the key (backslashes as "_") when
// there is one, writes to its error stream and fails, as the real tool does
// for a missing key; the shell must look at its standard output only.
class FakeRegTool : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so it needs a writable buffer, and the
    // string holds the real path afterwards.
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "tovek-reg-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* path = getenv("PATH");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid after the
    // variable changes. The optional keeps an unset PATH apart from an empty one, so that TearDown
    // can restore either.
    saved_path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    // The fake directory comes first so that its "reg" is the one found. The system directories
    // must stay, as the script itself calls cat and tr.
    setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_REG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    unsetenv("FAKE_REG_DIR");
    std::filesystem::remove_all(dir_);
  }

  // An empty directory again, for the next case of a table.
  void start_over() {
    // This removes the tool along with the old answers and the call log, so install_tool has to be
    // called again afterwards.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
  void install_tool() {
    // The key is the second argument: HKCU\Software\tovek\x is answered from the file
    // HKCU_Software_tovek_x. The error line ends in 1065 on purpose for the check: a shell that
    // read the error stream too would take that number and report "fa" where no answer exists.
    write("reg",
          "#!/bin/sh\n"
          "for a in \"$@\"; do printf '<%s>' \"$a\"; done >> \"$FAKE_REG_DIR/calls\"\n"
          "echo >> \"$FAKE_REG_DIR/calls\"\n"
          "cat \"$FAKE_REG_DIR/$(printf '%s' \"$2\" | tr '\\\\' '_')\" 2>/dev/null\n"
          "echo 'ERROR: 1065' >&2\n"
          "exit 1\n");
    // A file made by ofstream has no execute permission, and without it the tool could not be
    // started.
    ASSERT_EQ(chmod((dir_ / "reg").c_str(), 0700), 0);
  }
  void answer(const std::string& key_file, const std::string& output) { write(key_file, output); }
  // If the tool never ran there is no log; opening it fails, the loop does not start and the list
  // is empty.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path dir_;

 private:
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. That must happen before the tool runs, since Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(dir_ / name) << text;
  }
  std::optional<std::string> saved_path_;
};

std::string reg_output(const std::string& value) {
  return "\r\nHKEY_CURRENT_USER\\Software\\x\r\n    Installer Language    REG_SZ    " + value +
         "\r\n\r\n";
}

// Publisher and identifier together give two makers to ask, "Acme" and then "tovek", which is the
// order the expected calls rely on.
framework::Config config_with_publisher() {
  framework::Config config;
  config.product_name = "Tovek-mirel-full";
  config.identifier = "io.tovek.desktop.mirel-full";
  config.publisher = "Acme";
  return config;
}

TEST_F(FakeRegTool, QueriesEachMakerUntilANumberParses) {
  const std::string acme = "HKCU_Software_Acme_Tovek-mirel-full";
  const std::string tovek = "HKCU_Software_tovek_Tovek-mirel-full";
  const std::string acme_call =
      "<query><HKCU\\Software\\Acme\\Tovek-mirel-full></v><Installer Language>";
  const std::string tovek_call =
      "<query><HKCU\\Software\\tovek\\Tovek-mirel-full></v><Installer Language>";
  struct Case {
    std::string name;
    // Without a value no answer file is written, so the tool prints nothing on standard output, as
    // for a missing key.
    std::optional<std::string> acme_output, tovek_output;
    std::string expected;
    std::vector<std::string> expected_calls;
  };
  const std::vector<Case> cases = {
      // A number ends the search even when it names no known language.
      {"known-but-other", reg_output("1031"), reg_output("1065"), "", {acme_call}},
      {"first-found", reg_output("1025"), reg_output("1065"), "ar", {acme_call}},
      {"key-missing", std::nullopt, reg_output("1065"), "fa", {acme_call, tovek_call}},
      {"hexadecimal", reg_output("0x429"), reg_output("1033"), "en", {acme_call, tovek_call}},
      {"nothing-anywhere", std::nullopt, std::nullopt, "", {acme_call, tovek_call}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    install_tool();
    if (c.acme_output) answer(acme, *c.acme_output);
    if (c.tovek_output) answer(tovek, *c.tovek_output);
    EXPECT_EQ(boot_language(config_with_publisher()), c.expected);
    // The log shows what the result alone cannot: that the second maker was left alone once the
    // first had given a number.
    EXPECT_EQ(calls(), c.expected_calls);
  }
}

// The backslash after the maker is written even when no product name follows, hence the trailing
// underscore in the answer file's name.
TEST_F(FakeRegTool, KeyEndsAfterTheMakerWithoutAProductName) {
  install_tool();
  answer("HKCU_Software_tovek_", reg_output("1033"));
  framework::Config config;
  config.identifier = "io.tovek.desktop.mirel-full";
  EXPECT_EQ(boot_language(config), "en");
  EXPECT_EQ(calls(),
            std::vector<std::string>{"<query><HKCU\\Software\\tovek\\></v><Installer Language>"});
}

TEST_F(FakeRegTool, NoToolMeansNoLanguage) {
  // PATH holds only the empty test directory: "reg" cannot be started.
  setenv("PATH", dir_.c_str(), 1);
  // A tool that cannot be started counts as one without an answer. TearDown puts the real PATH
  // back.
  EXPECT_EQ(boot_language(config_with_publisher()), "");
}

// The ending is compared without regard to case for exe and msi, and it needs its dot: a file
// named just "exe" goes to xdg-open like other kinds.
TEST(InstallerStart, ProgramAndArgumentsByKind) {
  struct Case {
    std::string path;
    std::string program;
    std::vector<std::string> args;
  };
  const std::string dir = "/tmp/tovek-update/";
  // The empty argument after "start" is the window title. The start command takes a first quoted
  // argument as the title, so without it a quoted path such as "Setup 1.exe" would be swallowed.
  const std::vector<Case> cases = {
      {dir + "Setup 1.exe", "cmd", {"/C", "start", "", dir + "Setup 1.exe", "/S", "/UPDATE", "/R"}},
      {dir + "SETUP.MSI", "cmd", {"/C", "start", "", dir + "SETUP.MSI", "/S", "/UPDATE", "/R"}},
      {dir + "Tovek.AppImage", dir + "Tovek.AppImage", {}},
      {dir + "pkg.deb", "xdg-open", {dir + "pkg.deb"}},
      {dir + "a.b", "xdg-open", {dir + "a.b"}},
      {"/d.AppImage/pkg.deb", "xdg-open", {"/d.AppImage/pkg.deb"}},  // the last name decides
      {"exe", "xdg-open", {"exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    InstallerStart start = installer_start_for(c.path);
    EXPECT_EQ(start.program, c.program);
    EXPECT_EQ(start.args, c.args);
  }
}

// The rate is passed even when none was given, as 0, but -l appears only with a language, be it an
// empty one. The "--" keeps a text such as " -x " from being read as an option.
TEST(SpeakArguments, RateLanguageThenTextAfterTheEndOfOptions) {
  EXPECT_EQ(speak_arguments("hi", std::nullopt, std::nullopt),
            (std::vector<std::string>{"-r", "0", "--", "hi"}));
  EXPECT_EQ(speak_arguments(" -x ", std::string("fa-IR"), 0.5f),
            (std::vector<std::string>{"-r", "-50", "-l", "fa", "--", " -x "}));
  EXPECT_EQ(speak_arguments("t", std::string(""), 2.0f),
            (std::vector<std::string>{"-r", "100", "-l", "", "--", "t"}));
}

}  // namespace
}  // namespace tovek::shell
