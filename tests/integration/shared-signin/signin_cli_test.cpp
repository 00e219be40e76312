// The shell's command-line sign-in modes, run as the real program against a
// real gnome-keyring in a private D-Bus session. The program runs in a network
// namespace of its own, so that the sign-out request to the built-in platform
// host goes nowhere (it fails at once, as with no network).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "record.h"
#include "signin_context.h"
#include "signin_dir.h"
#include "signin_test_support.h"
#include "vault.h"

namespace tovek::signin {
namespace {

using namespace std::chrono_literals;
using namespace tovek::signin::testing;
using Clock = std::chrono::steady_clock;

// The build defines both paths as macros: the shell under test, and the helper program that
// hold_lock() starts to occupy the device lock from another process.
const std::string kShell = SHELL_BINARY;
const std::string kTool = SIGNIN_TEST_TOOL;
// Goes into each valid stored record, and is handed to shown() with the captured output, so that a
// failing comparison prints through that helper.
const std::string kToken = "cliREFRESHtoken0123456789";
// Parses as JSON but holds a token that the shell does not accept. The cases expect it to count as
// no record: the state mode answers signed out, and sign-out answers "no record" although it does
// delete the entry.
const std::string kDamaged = R"({"v":1,"user_id":"u","refresh_token":"short"})";

enum class Stored { record, nothing, damaged };
// With `no_bus` only the shell loses the vault: env() gives it a bus address whose socket does not
// exist, while the test process can still look at the entry.
enum class Vault { keyring, no_bus };
// Tells whether the vault holds an entry after the run. `removed` also stands for the cases that
// stored nothing, since only the end state is compared.
enum class After { kept, removed };
// `unchanged` means that the signed-out-at file still has the exact bytes the test wrote;
// `advanced` means that it holds a time taken during the run.
enum class Marker { unchanged, advanced };

// One run of the shell and what it must leave behind. The cases below fill this aggregate by
// position, so a field that is inserted or moved shifts the values in the whole table; with
// neighbours of the same type, such as `out` and `err`, the compiler would not notice.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  Stored stored;
  Vault vault = Vault::keyring;
  bool lock_held_elsewhere = false;
  // No value and an empty value are different things here, hence the optional. The cases with "0"
  // and " 0 " expect the same results as those without the switch: turning shared sign-in off
  // stops neither mode from working.
  std::optional<std::string> shared_signin_switch;
  // Both streams are compared whole, so an additional warning, a missing newline or a line on the
  // wrong stream fails the case.
  std::string out;
  std::string err;
  int exit_code;
  After after;
  Marker marker;
};

// GoogleTest finds this by argument lookup and uses it to describe the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const CliCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr char kSignedIn[] = "shared sign-in: signed in\n";
constexpr char kSignedOut[] = "shared sign-in: signed out\n";
constexpr char kRemoved[] = "shared sign-in: signed out (record removed)\n";
constexpr char kNoRecord[] = "shared sign-in: signed out (no record)\n";
// This line and the next are expected on standard error together with exit code 2; the four above
// go to standard output with exit code 0.
constexpr char kBusy[] = "shared sign-in: sign-out failed (busy)\n";
constexpr char kNoVault[] = "shared sign-in: sign-out failed (no-vault)\n";

// Keeps one private keyring per test suite and one temporary directory per test. GoogleTest runs
// the suite setup separately for CliModes and for CliStreams, so each gets a keyring of its own
// through the same static pointer, one after the other.
class CliFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = new PrivateKeyring;
    // The error text is kept instead of asserted here, so that SetUp() can fail every test of the
    // suite with the reason; a fatal failure in SetUp() also keeps the test body from running.
    setup_error_ = keyring_->start();
  }
  static void TearDownTestSuite() { delete keyring_; }
  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  // Differs for each test, because GoogleTest builds a new fixture object, and with it a new
  // `tmp_`, every time.
  fs::path dir() const { return tmp_.path() / "signin"; }
  // Must name the same directory that env() passes to the shell in TOVEK_SIGNIN_DIR, or the test
  // would prepare and check another place than the one the shell works on.
  SigninContext ctx() const { return make_signin_context(dir()); }

  // Writes the entry from the test process, before the shell starts. Returning void is required by
  // the ASSERT macros, and a failure in here leaves only this helper, not the test that called it.
  void store(Stored what) const {
    if (what == Stored::nothing) return;
    // The damaged text goes into the vault as it is. Only for `Stored::record` is it replaced by
    // text that SharedRecord itself produced and therefore accepts.
    std::string text = kDamaged;
    if (what == Stored::record) {
      auto r = SharedRecord::create("cli-user", kToken);
      ASSERT_TRUE(r.has_value());
      text = r->to_json();
    }
    ASSERT_TRUE(vault_store(ctx(), text).has_value());
  }

  // Asks only whether some secret is there and never parses it, so a damaged entry counts as
  // stored. That is what lets the "StateWithDamagedEntry" case show that reading the state does
  // not clean the entry up.
  bool entry_stored() const {
    auto entry = open_vault_entry(ctx());
    EXPECT_TRUE(entry.has_value());
    // A failed open is turned into a failed read, so that `entry` is not dereferenced without a
    // value and both failures end in the same check.
    auto secret = entry ? entry->read_secret() : std::unexpected(std::string("no entry"));
    EXPECT_TRUE(secret.has_value());
    // Two layers: the outer value says that the read worked, the inner one that there was
    // something to read. An empty vault is a successful read without a secret and gives false with
    // no test failure.
    return secret && secret->has_value();
  }

  EnvChanges env(Vault vault, const std::optional<std::string>& shared_switch) const {
    EnvChanges e = keyring_->child_env();
    e["TOVEK_SIGNIN_DIR"] = dir().string();
    // Assigned even when there is no value, so that the case, and not whatever child_env() may
    // have put under this name, decides.
    e["TOVEK_SHARED_SIGNIN"] = shared_switch;
    // Has to come after child_env(), because it replaces the bus address of the private session.
    // The changed map goes to the child alone, which is why entry_stored() can still confirm that
    // the record was kept.
    if (vault == Vault::no_bus)
      e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp_.path() / "no-bus").string();
    return e;
  }

  Finished run_shell(const std::vector<std::string>& args, const EnvChanges& e,
                     Streams streams = Streams::captured) const {
    // A new network namespace has no route anywhere, yet Unix sockets that have a path stay
    // reachable, so a bus on such a socket still works. `--` ends the options of unshare itself;
    // it then executes the shell in its own place, so the exit code seen is the shell's.
    std::vector<std::string> argv = {"unshare", "--net", "--", kShell};
    argv.insert(argv.end(), args.begin(), args.end());
    // The 40 s bound a shell that hangs. CliModes stops at `timed_out` before it looks at the exit
    // code, which would mean nothing then.
    return run_process(argv, e, 40s, streams);
  }

  // Returns only after the helper has reported the lock as held; otherwise the shell could get
  // there first and the run would not be busy. The caller has to keep the returned object for as
  // long as the lock should stay taken.
  Background hold_lock() const {
    const fs::path out = tmp_.path() / "holder";
    // The helper keeps the lock for 8000 ms. This must be longer than the shell waits for the
    // lock, or the sign-out would succeed late instead of reporting busy.
    Background holder({kTool, "hold", dir().string(), "8000"}, {}, out);
    const auto give_up = Clock::now() + 5s;
    while (read_file(out).find("held") == std::string::npos && Clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    // Reached both when the word was seen and when the 5 s ran out, so the file is read once more
    // to tell which. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    EXPECT_NE(read_file(out).find("held"), std::string::npos);
    return holder;
  }

  TempDir tmp_{"signin-cli-test"};
  // Static because the suite setup runs before any fixture object exists.
  static PrivateKeyring* keyring_;
  static std::string setup_error_;
};
PrivateKeyring* CliFixture::keyring_ = nullptr;
std::string CliFixture::setup_error_;

class CliModes : public CliFixture, public ::testing::WithParamInterface<CliCase> {};

// Prepares vault, marker and lock, runs the shell once, then checks the streams, the exit code and
// the state left behind. The state is checked on its own, so a line that claims a removal is not
// enough.
TEST_P(CliModes, OneLineOnTheRightStreamAndTheExitCode) {
  const CliCase& c = GetParam();
  store(c.stored);
  fs::create_directories(dir());
  // A tiny time that no real clock gives any more. Left alone, it still reads "5\n"; if a sign-out
  // should have moved it, 5 lies far below `before` and the check fails.
  write_file(dir() / kSignedOutAtName, "5\n");
  // Declared outside the `if`, so that the lock holder lives until the end of the test and not
  // just to the end of that statement.
  Background holder;
  if (c.lock_held_elsewhere) holder = hold_lock();

  const int64_t before = now_ms();
  Finished f = run_shell(c.args, env(c.vault, c.shared_signin_switch));
  ASSERT_FALSE(f.timed_out);
  EXPECT_EQ(f.exit_code, c.exit_code);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts raw, and the output could
  // contain the token.
  EXPECT_TRUE(f.out == c.out) << "stdout " << shown(f.out, {kToken});
  EXPECT_TRUE(f.err == c.err) << "stderr " << shown(f.err, {kToken});

  EXPECT_EQ(entry_stored(), c.after == After::kept);
  if (c.marker == Marker::advanced) {
    // The new time has to lie between the clock readings before and after the run. With 1000
    // before and 1500 now, 1200 passes, while 5 or a time in seconds instead of milliseconds
    // fails.
    EXPECT_GE(read_signed_out_at(dir()), before);
    EXPECT_LE(read_signed_out_at(dir()), now_ms());
  } else {
    EXPECT_EQ(read_file(dir() / kSignedOutAtName), "5\n");
  }
  // The shell must not leave its lock file behind. With a holder elsewhere the file belongs to
  // that process and is still there, so nothing is checked.
  if (!c.lock_held_elsewhere) {
    EXPECT_FALSE(fs::exists(dir() / kDeviceLockName));
  }
  // The keyring outlives this test, so the entry is taken out for the next case. Deleting must
  // also succeed when nothing is stored, as after the `removed` cases.
  ASSERT_TRUE(vault_delete(ctx()).has_value());
}

// Three rules run through the table. The state mode ends with 0 and changes nothing, even without
// a vault. A sign-out that fails ends with 2 and leaves both record and marker alone, while one
// that finds no record still advances the marker. With both switches the state mode wins in either
// order. The names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CliModes,
                         ::testing::Values(CliCase{"StateWithRecord",
                                                   {"--tovek-signin-state"},
                                                   Stored::record,
                                                   Vault::keyring,
                                                   false,
                                                   std::nullopt,
                                                   kSignedIn,
                                                   "",
                                                   0,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{"StateWithoutRecord",
                                                   {"--tovek-signin-state"},
                                                   Stored::nothing,
                                                   Vault::keyring,
                                                   false,
                                                   std::nullopt,
                                                   kSignedOut,
                                                   "",
                                                   0,
                                                   After::removed,
                                                   Marker::unchanged},
                                           CliCase{"StateWithDamagedEntry",
                                                   {"--tovek-signin-state"},
                                                   Stored::damaged,
                                                   Vault::keyring,
                                                   false,
                                                   std::nullopt,
                                                   kSignedOut,
                                                   "",
                                                   0,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{"StateWithoutVault",
                                                   {"--tovek-signin-state"},
                                                   Stored::record,
                                                   Vault::no_bus,
                                                   false,
                                                   std::nullopt,
                                                   kSignedOut,
                                                   "",
                                                   0,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{"StateWithSharedSigninOff",
                                                   {"--tovek-signin-state"},
                                                   Stored::record,
                                                   Vault::keyring,
                                                   false,
                                                   "0",
                                                   kSignedIn,
                                                   "",
                                                   0,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{"StateWhileLockHeld",
                                                   {"--tovek-signin-state"},
                                                   Stored::record,
                                                   Vault::keyring,
                                                   true,
                                                   std::nullopt,
                                                   kSignedIn,
                                                   "",
                                                   0,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{"SignOutWithRecord",
                                                   {"--tovek-signout"},
                                                   Stored::record,
                                                   Vault::keyring,
                                                   false,
                                                   std::nullopt,
                                                   kRemoved,
                                                   "",
                                                   0,
                                                   After::removed,
                                                   Marker::advanced},
                                           CliCase{"SignOutWithoutRecord",
                                                   {"--tovek-signout"},
                                                   Stored::nothing,
                                                   Vault::keyring,
                                                   false,
                                                   std::nullopt,
                                                   kNoRecord,
                                                   "",
                                                   0,
                                                   After::removed,
                                                   Marker::advanced},
                                           CliCase{"SignOutWithDamagedEntry",
                                                   {"--tovek-signout"},
                                                   Stored::damaged,
                                                   Vault::keyring,
                                                   false,
                                                   std::nullopt,
                                                   kNoRecord,
                                                   "",
                                                   0,
                                                   After::removed,
                                                   Marker::advanced},
                                           CliCase{"SignOutWithSharedSigninOff",
                                                   {"--tovek-signout"},
                                                   Stored::record,
                                                   Vault::keyring,
                                                   false,
                                                   " 0 ",
                                                   kRemoved,
                                                   "",
                                                   0,
                                                   After::removed,
                                                   Marker::advanced},
                                           CliCase{"SignOutWhileLockHeld",
                                                   {"--tovek-signout"},
                                                   Stored::record,
                                                   Vault::keyring,
                                                   true,
                                                   std::nullopt,
                                                   "",
                                                   kBusy,
                                                   2,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{"SignOutWithoutVault",
                                                   {"--tovek-signout"},
                                                   Stored::record,
                                                   Vault::no_bus,
                                                   false,
                                                   std::nullopt,
                                                   "",
                                                   kNoVault,
                                                   2,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{"BothSwitchesStateFirst",
                                                   {"--tovek-signin-state", "--tovek-signout"},
                                                   Stored::record,
                                                   Vault::keyring,
                                                   false,
                                                   std::nullopt,
                                                   kSignedIn,
                                                   "",
                                                   0,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{"BothSwitchesSignOutFirst",
                                                   {"--tovek-signout", "--tovek-signin-state"},
                                                   Stored::record,
                                                   Vault::keyring,
                                                   false,
                                                   std::nullopt,
                                                   kSignedIn,
                                                   "",
                                                   0,
                                                   After::kept,
                                                   Marker::unchanged},
                                           CliCase{
                                               "SwitchAfterAnAddress",
                                               {"https://app.tovek.example/x", "--tovek-signout"},
                                               Stored::nothing,
                                               Vault::keyring,
                                               false,
                                               std::nullopt,
                                               kNoRecord,
                                               "",
                                               0,
                                               After::removed,
                                               Marker::advanced}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- when the caller provides no streams, or stops reading -------------------------------

class CliStreams : public CliFixture {};

// The three runs build on each other: the state query must leave the record for the sign-out to
// remove, and the lock is taken only after that sign-out, which would otherwise be busy.
TEST_F(CliStreams, MissingStreamsDropTheLineAndKeepTheExitCode) {
  store(Stored::record);
  Finished state =
      run_shell({"--tovek-signin-state"}, env(Vault::keyring, std::nullopt), Streams::closed);
  EXPECT_EQ(state.exit_code, 0);
  EXPECT_TRUE(entry_stored());

  Finished out = run_shell({"--tovek-signout"}, env(Vault::keyring, std::nullopt), Streams::closed);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(entry_stored()) << "the sign-out did not happen without streams";
  // Unlike in CliModes no marker was written beforehand, so a positive time can only come from
  // this sign-out.
  EXPECT_GT(read_signed_out_at(dir()), 0);

  Background holder = hold_lock();
  Finished busy =
      run_shell({"--tovek-signout"}, env(Vault::keyring, std::nullopt), Streams::closed);
  // With the streams closed the exit code is all the caller gets. The record is already gone by
  // now, yet the answer is 2 and not the 0 of "no record": a busy lock decides first.
  EXPECT_EQ(busy.exit_code, 2);
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. The shell
// has to survive that, and the sign-out must still have removed the record.
TEST_F(CliStreams, ReaderThatWentAwayDoesNotChangeTheExitCode) {
  store(Stored::record);
  Finished state =
      run_shell({"--tovek-signin-state"}, env(Vault::keyring, std::nullopt), Streams::reader_gone);
  EXPECT_EQ(state.exit_code, 0) << "128 + 13 would be a broken pipe";
  Finished out =
      run_shell({"--tovek-signout"}, env(Vault::keyring, std::nullopt), Streams::reader_gone);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(entry_stored());
}

}  // namespace
}  // namespace tovek::signin
