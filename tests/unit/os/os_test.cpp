// Environment, paths, time and language against the real system.
#include "os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace tovek::os {
namespace {

// Sets (or removes, for nullopt) a variable for one test and puts the old
// value back afterwards.
class ScopedEnv {
 public:
  // The old value is read in the initializer list, before apply() changes the variable, so the
  // destructor can restore it. The name is kept as a bare pointer and must outlive the guard.
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), saved_(env_get(name)) {
    apply(value);
  }
  // A saved nullopt removes the variable again instead of leaving it set to an empty string.
  ~ScopedEnv() { apply(saved_); }
  // A copy would restore the same variable a second time, perhaps after a later guard had changed
  // it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // An empty string is a value and gets set; only nullopt removes the variable.
  void apply(const std::optional<std::string>& value) {
    if (value) {
      env_set(name_, *value);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(Environment, AbsentIsToldFromEmpty) {
  const char* name = "TOVEK_OS_TEST_VARIABLE";
  {
    // Each guard has its own block, so the variable is restored before the next guard saves it.
    ScopedEnv absent(name, std::nullopt);
    EXPECT_EQ(env_get(name), std::nullopt);
  }
  {
    ScopedEnv empty(name, "");
    ASSERT_TRUE(env_get(name).has_value());
    EXPECT_EQ(*env_get(name), "");
  }
  {
    // The value may itself hold "=", since only the first one in an environment entry ends the
    // name.
    ScopedEnv set(name, "a value with = and spaces");
    EXPECT_EQ(env_get(name), "a value with = and spaces");
  }
  // With all three guards gone the variable is back as it was before the test, so this expects it
  // to be absent from the environment the test program starts in.
  EXPECT_EQ(env_get(name), std::nullopt);
}

TEST(Environment, SetReplacesAnExistingValue) {
  const char* name = "TOVEK_OS_TEST_VARIABLE";
  // The guard restores what it saved, not what it set, so it also undoes the direct env_set below.
  ScopedEnv first(name, "first");
  env_set(name, "second");
  EXPECT_EQ(env_get(name), "second");
}

TEST(TempDir, FollowsTmpdirUnlessAbsentOrEmpty) {
  // The working directory is the base expected for a relative TMPDIR: "rel/tmp" becomes here +
  // "/rel/tmp", and "." becomes the directory itself.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  for (const Case& c :
       {Case{std::nullopt, "/tmp"}, Case{"", "/tmp"},
        Case{"/var/tmp/tovek test", "/var/tmp/tovek test"}, Case{"/var/tmp/", "/var/tmp"},
        Case{"//var//tmp", "/var/tmp"}, Case{"/", "/"}, Case{"rel/tmp", here + "/rel/tmp"},
        Case{"./rel//tmp/", here + "/rel/tmp"}, Case{".", here}}) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(temp_dir(), c.expected) << "TMPDIR=" << c.tmpdir.value_or("(absent)");
  }
}

TEST(AbsolutePath, JoinsRelativePathsAndDropsEmptyAndDotSegments) {
  struct Case {
    std::string path, base, expected;
  };
  // Only whole "." segments and empty ones go, so "a..b/.c" stays intact. ".." is kept: "../up" in
  // "/x/y" gives "/x/y/../up", because cutting "y" from the text would name another place if "y"
  // were a symbolic link. An absolute path ignores the base.
  for (const Case& c :
       {Case{"a", "/x", "/x/a"}, Case{"a//b/./c/", "/x", "/x/a/b/c"},
        Case{"tovek-update", "/", "/tovek-update"}, Case{"tovek-update", "/x/", "/x/tovek-update"},
        Case{"/abs//p/", "/x", "/abs/p"}, Case{"", "/x/", "/x"}, Case{".", "/x", "/x"},
        Case{"./", "/", "/"}, Case{"../up", "/x/y", "/x/y/../up"},
        Case{"a..b/.c", "/x", "/x/a..b/.c"}}) {
    EXPECT_EQ(absolute_path(c.path, c.base), c.expected) << c.path << " in " << c.base;
  }
}

TEST(CurrentExePath, NamesThisTestProgram) {
  auto path = current_exe_path();
  ASSERT_TRUE(path.has_value()) << path.error();
  ASSERT_FALSE(path->empty());
  EXPECT_EQ(path->front(), '/');
  // This ties the test to the name of its executable; renaming the build target means changing it
  // here too.
  EXPECT_TRUE(path->ends_with("/os_unit_tests")) << *path;
  struct stat by_path {};
  struct stat running {};
  // stat follows the /proc link to the running file. Inode numbers are unique only within one file
  // system, so the device is compared as well.
  ASSERT_EQ(stat(path->c_str(), &by_path), 0);
  ASSERT_EQ(stat("/proc/self/exe", &running), 0);
  EXPECT_EQ(by_path.st_ino, running.st_ino);
  EXPECT_EQ(by_path.st_dev, running.st_dev);
}

TEST(SystemTime, TicksSince1601AgreeWithUnixTime) {
  constexpr uint64_t kTicksPerSecond = 10000000;
  // 369 years with 89 leap days are 134,774 days, times 86,400 seconds.
  constexpr uint64_t kSecondsFrom1601To1970 = 11644473600;
  // The precise clock: time() reads a coarse one, which may lag behind it.
  const auto unix_now = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  const uint64_t before = unix_now();
  // The reading is taken between two Unix readings. All three are cut to whole seconds, so the
  // bounds hold even when a second ends between the calls.
  const uint64_t ticks = system_time_ticks_1601();
  const uint64_t after = unix_now();
  const uint64_t unix_seconds = ticks / kTicksPerSecond - kSecondsFrom1601To1970;
  EXPECT_GE(unix_seconds, before);
  EXPECT_LE(unix_seconds, after);
  // Sub-second precision is kept (not whole seconds times 10^7) in at least
  // one of a few readings.
  bool fractional = false;
  // Any non-zero remainder turns into true. One reading could fall exactly on a second, hence the
  // retries.
  for (int i = 0; i < 5 && !fractional; ++i)
    fractional = system_time_ticks_1601() % kTicksPerSecond;
  EXPECT_TRUE(fractional);
}

TEST(Language, TableOfNames) {
  struct Case {
    const char* name;
    uint16_t id;
  };
  // Only the language part decides the id, so territory, codeset and modifier change nothing.
  // Several names may share one id, as "sr" and "hr" do with 26. The language part must match
  // whole: "fars" gives 0 although it begins with "fa".
  const Case cases[] = {
      // Locale names in every shape: territory, codeset, modifier, BCP 47, case.
      {"fa", 41},
      {"fa_IR", 41},
      {"fa_IR.UTF-8", 41},
      {"fa_IR.UTF-8@euro", 41},
      {"fa-IR", 41},
      {"FA", 41},
      {"Fa_ir", 41},
      {"fa@latin", 41},
      {"fa.UTF-8", 41},
      {"en_US.UTF-8", 9},
      {"en_GB", 9},
      {"ar_EG.UTF-8", 1},
      {"de_DE@euro", 7},
      {"zh_TW.Big5", 4},
      {"zh-Hans-CN", 4},
      {"pt_BR", 22},
      {"sr_RS@latin", 26},
      {"hr_HR", 26},
      {"nb_NO.UTF-8", 20},
      {"nn_NO", 20},
      {"no", 20},
      {"he_IL", 13},
      {"ja_JP.eucJP", 17},
      {"ko_KR", 18},
      {"ru_RU.KOI8-R", 25},
      {"ro", 24},
      {"mk", 47},
      {"gl_ES", 86},
      {"fil_PH", 100},
      {"ckb_IQ", 146},
      {"uk_UA", 34},
      {"ur_PK", 32},
      {"tr", 31},
      {"ml_IN", 76},
      // Nothing that names a known language gives 0.
      {"C", 0},
      {"C.UTF-8", 0},
      {"POSIX", 0},
      {"", 0},
      {"_IR", 0},
      {"f", 0},
      {"fars", 0},
      {"xx_YY", 0},
      {"eo", 0},  // a real language without a primary id of its own
      {"f1", 0},
      {"\xd9\x81\xd8\xa7", 0},  // non-ASCII letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(language_id_for(c.name), c.id) << '"' << c.name << '"';
  }
}

// ui_language_id reads the same variables as gettext, LANGUAGE first.
TEST(Language, InterfaceLanguageFromTheEnvironment) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    uint16_t id;
  };
  // The first variable with a non-empty value decides. An empty LANGUAGE is passed over, so LC_ALL
  // gives 9, but "C" in LC_ALL is an answer of its own and gives 0 without falling through to the
  // "fa_IR" in LANG. In the list "fa:en" the first entry wins.
  const Case cases[] = {
      {std::nullopt, "fa_IR.UTF-8", std::nullopt, std::nullopt, 41},
      {std::nullopt, std::nullopt, std::nullopt, "ar_SA.UTF-8", 1},
      {std::nullopt, std::nullopt, "de_DE.UTF-8", "fa_IR.UTF-8", 7},
      {"fa:en", "en_US.UTF-8", std::nullopt, std::nullopt, 41},
      {"", "en_US.UTF-8", std::nullopt, "fa_IR", 9},
      {std::nullopt, "C", std::nullopt, "fa_IR", 0},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // All four variables are set or removed in each round, so the locale of whoever runs the tests
    // can't leak into a case.
    ScopedEnv language("LANGUAGE", c.language);
    ScopedEnv lc_all("LC_ALL", c.lc_all);
    ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(ui_language_id(), c.id)
        << "LANGUAGE=" << c.language.value_or("-") << " LC_ALL=" << c.lc_all.value_or("-")
        << " LC_MESSAGES=" << c.lc_messages.value_or("-") << " LANG=" << c.lang.value_or("-");
  }
}

}  // namespace
}  // namespace tovek::os
