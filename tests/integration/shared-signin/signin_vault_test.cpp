// The vault against a real gnome-keyring in a private D-Bus session with a
// fresh home, and against buses where no secret service answers at all.
// Records here are made up; no assertion prints a token.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "record.h"
#include "signin_context.h"
#include "signin_test_support.h"
#include "vault.h"

namespace tovek::signin {
namespace {

using namespace std::chrono_literals;
using namespace tovek::signin::testing;

// Exercises the vault calls both in this process and in child processes: first against one real
// keyring session that a whole suite shares, then against three kinds of bus where no secret
// service answers. The shared session keeps its contents from test to test, so a test has to leave
// the identity's entry deleted for the next one to start from an empty vault; the test that locks
// the collection cannot, and therefore runs last. The fixture's secret-tool helpers look at the
// same store from outside the vault code, which shows what other programs would find there.
const std::string kTool = SIGNIN_TEST_TOOL;
const std::string kTokenA = "tokenAAAAAAAAAAAAAAAAAAA";
const std::string kTokenB = "tokenBBBBBBBBBBBBBBBBBBB";

// One keyring session serves all tests of the suite. Starting it also sets this process's bus
// address, so vault calls made directly in a test reach the same keyring as children run with
// child_env().
class KeyringVault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = new PrivateKeyring;
    // The error text is kept rather than asserted here; SetUp then fails every test with it, and a
    // fatal failure in SetUp keeps the test body from running against a missing keyring.
    setup_error_ = keyring_->start();
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << "no private keyring"; }

  SigninContext ctx() const { return make_signin_context(keyring_->root() / "signin"); }

  static SharedRecord record(const std::string& token) {
    auto r = SharedRecord::create("user-1", token);
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  // Runs `secret-tool`, as another program of the user would.
  static Finished secret_tool(const std::vector<std::string>& args, const std::string& input = "") {
    // The secret goes in on standard input, as a person would type it.
    std::vector<std::string> argv = {"sh", "-c", "printf '%s' \"$0\" | exec secret-tool \"$@\"",
                                     input};
    // sh takes the word after the script as $0, so `input` is what printf writes, and the
    // arguments appended here become "$@" for secret-tool. The pipe is needed because run_process
    // gives the child /dev/null as standard input. printf '%s' adds no newline, so the stored
    // secret is exactly `input`.
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, keyring_->child_env(), 20s);
  }
  // Counts the items by their header lines, which start with "[/". With two items the second
  // header follows a newline and is found by the loop, while the first stands at the very start of
  // the output and is added by the starts_with check.
  static int items_of_identity() {
    Finished f = secret_tool(
        {"search", "--all", "service", "ir.tovek.desktop.signin", "username", "shared"});
    int items = 0;
    for (size_t at = f.out.find("\n[/"); at != std::string::npos; at = f.out.find("\n[/", at + 1)) {
      ++items;
    }
    if (f.out.starts_with("[/")) ++items;
    return items;
  }

  static PrivateKeyring* keyring_;
  static std::string setup_error_;
};
PrivateKeyring* KeyringVault::keyring_ = nullptr;
std::string KeyringVault::setup_error_;

TEST_F(KeyringVault, StoreReadReplaceDelete) {
  const SigninContext c = ctx();
  // The result has two layers: the outer one tells whether the vault answered, the inner one
  // whether it held a valid record. An empty vault is therefore a success with nothing inside.
  auto none = read_shared_record(c);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  const SharedRecord a = record(kTokenA);
  ASSERT_TRUE(vault_store(c, a.to_json()).has_value());
  auto read_a = read_shared_record(c);
  ASSERT_TRUE(read_a.has_value()) << read_a.error();
  ASSERT_TRUE(read_a->has_value());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on failure, and with
  // them the token.
  EXPECT_TRUE(**read_a == a) << "read back another record";

  const SharedRecord b = record(kTokenB);
  ASSERT_TRUE(vault_store(c, b.to_json()).has_value());
  auto read_b = read_shared_record(c);
  ASSERT_TRUE(read_b.has_value() && read_b->has_value());
  EXPECT_TRUE(**read_b == b) << "the replaced record is still read";
  // Reading back b alone would not show that a is gone; a count of 1 shows that the second store
  // replaced the item instead of adding another beside it.
  EXPECT_EQ(items_of_identity(), 1);

  ASSERT_TRUE(vault_delete(c).has_value());
  auto gone = read_shared_record(c);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(items_of_identity(), 0);
  // Deleting what is not there is done too.
  EXPECT_TRUE(vault_delete(c).has_value());
}

TEST_F(KeyringVault, EntryOfAnotherProgramIsReadAndReplaced) {
  const SharedRecord theirs = record(kTokenA);
  // This entry carries just the two attributes service and username, so the vault has to find it
  // by these and cannot rely on anything its own store might add.
  Finished stored = secret_tool({"store", "--label=written elsewhere", "service",
                                 "ir.tovek.desktop.signin", "username", "shared"},
                                theirs.to_json());
  ASSERT_EQ(stored.exit_code, 0) << shown(stored.err, {kTokenA});

  const SigninContext c = ctx();
  auto read = read_shared_record(c);
  ASSERT_TRUE(read.has_value() && read->has_value()) << "the other program's entry was not found";
  EXPECT_TRUE(**read == theirs);

  const SharedRecord ours = record(kTokenB);
  ASSERT_TRUE(vault_store(c, ours.to_json()).has_value());
  EXPECT_EQ(items_of_identity(), 1);
  Finished looked_up =
      secret_tool({"lookup", "service", "ir.tovek.desktop.signin", "username", "shared"});
  EXPECT_TRUE(looked_up.out == ours.to_json()) << "another program reads something else";
  ASSERT_TRUE(vault_delete(c).has_value());
}

TEST_F(KeyringVault, DamagedEntryReadsAsNoRecordAndStays) {
  const SigninContext c = ctx();
  const std::vector<std::string> damaged = {
      "not json",
      R"({"v":2,"user_id":"user-1","refresh_token":"tokenAAAAAAAAAAAAAAAAAAA"})",
      R"([1,"user-1","tokenAAAAAAAAAAAAAAAAAAA",0,0])",
      R"({"v":1,"user_id":"user-1","refresh_token":"token with spaces here"})",
      R"({"v":1,"user_id":"user.1","refresh_token":"tokenAAAAAAAAAAAAAAAAAAA"})",
      "",
  };
  for (size_t i = 0; i < damaged.size(); ++i) {
    ASSERT_TRUE(vault_store(c, damaged[i]).has_value()) << "case " << i;
    auto read = read_shared_record(c);
    ASSERT_TRUE(read.has_value()) << "case " << i << ": " << read.error();
    EXPECT_FALSE(read->has_value()) << "case " << i;
    // read_shared_record gives the same empty answer for a damaged entry and for a deleted one, so
    // the raw secret is read to prove that the entry is still there, unchanged.
    auto entry = open_vault_entry(c);
    ASSERT_TRUE(entry.has_value());
    auto secret = entry->read_secret();
    ASSERT_TRUE(secret.has_value() && secret->has_value()) << "case " << i << ": entry removed";
    EXPECT_TRUE(**secret == damaged[i]) << "case " << i << ": entry changed";
  }
  ASSERT_TRUE(vault_delete(c).has_value());
}

TEST_F(KeyringVault, SecretSizeLimitInUtf16Units) {
  const SigninContext c = ctx();
  struct Case {
    std::string text;
    bool fits;
  };
  // The limit is 1280 UTF-16 units, not bytes or characters. An a-umlaut is 2 bytes in UTF-8 but 1
  // unit, so 1280 of them (2560 bytes) fit. An emoji is 4 bytes and 2 units, so 640 fit and 641
  // make 1282 units.
  std::string a_umlauts, a_umlauts_over, faces, faces_over;
  for (int i = 0; i < 1280; ++i) a_umlauts += "\xC3\xA4";
  a_umlauts_over = a_umlauts + "\xC3\xA4";
  for (int i = 0; i < 640; ++i) faces += "\xF0\x9F\x98\x80";
  faces_over = faces + "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {std::string(1280, 'x'), true},
      {std::string(1281, 'x'), false},
      {a_umlauts, true},
      {a_umlauts_over, false},
      {faces, true},
      {faces_over, false},
      {"\xFF", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(vault_store(c, cases[i].text).has_value(), cases[i].fits) << "case " << i;
  }
  // The longest valid token makes a record that no vault of the platform holds.
  const SharedRecord big = record(std::string(4096, 'T'));
  ASSERT_TRUE(vault_store(c, record(kTokenA).to_json()).has_value());
  // The token alone is 4096 units, so its JSON is over the limit although the record itself is
  // valid. The small record stored just before must survive the refusal.
  EXPECT_FALSE(vault_store(c, big.to_json()).has_value());
  auto kept = read_shared_record(c);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_TRUE((*kept)->refresh_token == kTokenA) << "a refused store changed the entry";
  ASSERT_TRUE(vault_delete(c).has_value());
}

TEST_F(KeyringVault, ItemsOfOtherIdentitiesAreLeftAlone) {
  // Each of the two items differs from the vault's identity in one attribute only, so a read or
  // delete that matched on service alone or on username alone would hit one of them.
  for (auto [service, user] : std::vector<std::pair<std::string, std::string>>{
           {"ir.tovek.desktop.signin", "other"}, {"another.service", "shared"}}) {
    Finished f = secret_tool({"store", "--label=other", "service", service, "username", user},
                             record(kTokenA).to_json());
    ASSERT_EQ(f.exit_code, 0);
  }
  const SigninContext c = ctx();
  auto read = read_shared_record(c);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  // Nothing of the vault's own is stored at this point; the call is made to see that the lookups
  // below still succeed after it.
  ASSERT_TRUE(vault_delete(c).has_value());
  Finished other =
      secret_tool({"lookup", "service", "ir.tovek.desktop.signin", "username", "other"});
  EXPECT_EQ(other.exit_code, 0) << "an item of another user was removed";
  Finished foreign = secret_tool({"lookup", "service", "another.service", "username", "shared"});
  EXPECT_EQ(foreign.exit_code, 0) << "an item of another service was removed";
}

TEST_F(KeyringVault, ToolInAnotherProcessSeesTheSameEntry) {
  const SigninContext c = ctx();
  ASSERT_TRUE(vault_store(c, record(kTokenA).to_json()).has_value());
  Finished read = run_process({kTool, "vault-read"}, keyring_->child_env(), 20s);
  EXPECT_EQ(read.out, "record\n");
  ASSERT_TRUE(vault_delete(c).has_value());
  read = run_process({kTool, "vault-read"}, keyring_->child_env(), 20s);
  EXPECT_EQ(read.out, "none\n");
}

// The service carries a write out only 7 s after it was sent, past the
// call's 5 s bound (a relay on the bus holds the message back). The caller
// cannot take the sent message back, so it waits for the call to end and
// reports what happened: the write landed.
TEST_F(KeyringVault, AWriteThatLandsAfterTheBoundIsReportedAsDone) {
  // Declared before the relay so that it is destroyed after it: the relay is killed first, then
  // its directory goes.
  TempDir tmp("signin-slow-bus");
  const fs::path relay = tmp.path() / "bus";
  Background slow_bus(
      {"python3", SLOW_WRITE_BUS, relay.string(), (keyring_->root() / "bus").string(), "7"}, {},
      tmp.path() / "relay.log");
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(relay.string() + ".ready")) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the relay did not start";
    std::this_thread::sleep_for(20ms);
  }
  EnvChanges env = keyring_->child_env();
  // Only children started with `env` go through the relay. The vault calls made in this process
  // keep using the keyring's own bus and are not held back.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + relay.string();
  ASSERT_TRUE(vault_delete(ctx()).has_value());

  // Whatever the caller answered, the vault is looked at only once the
  // held-back write has surely reached the service.
  auto settled_read = [&](std::chrono::milliseconds elapsed) {
    // Waits until 8.5 s after the call began, past the relay's 7 s. A call that took 7.1 s leaves
    // 1.4 s to sleep; one that took longer than 8.5 s would give a negative wait, which max turns
    // into 0.
    std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(0ms, 8500ms - elapsed));
    auto read = read_shared_record(ctx());
    EXPECT_TRUE(read.has_value());
    return read && read->has_value();
  };
  Finished store = run_process({"sh", "-c", "printf '%s' \"$1\" | exec \"$0\" vault-store", kTool,
                                record(kTokenA).to_json()},
                               env, 60s);
  // 6 s lies between the call's 5 s bound and the 7 s delay: a caller that gave up at its bound
  // would end too early to pass.
  EXPECT_GT(store.elapsed, 6s) << "the call ended before the service carried the write out";
  EXPECT_EQ(store.out, "stored\n");
  EXPECT_TRUE(settled_read(store.elapsed)) << "the stored record is not there";

  Finished removed = run_process({kTool, "vault-delete"}, env, 60s);
  EXPECT_GT(removed.elapsed, 6s) << "the call ended before the service carried the removal out";
  EXPECT_EQ(removed.out, "deleted\n");
  EXPECT_FALSE(settled_read(removed.elapsed)) << "the removed record is still there";
}

// Last in this file's order: the collection stays locked afterwards.
TEST_F(KeyringVault, LockedCollectionIsAnErrorNotAHang) {
  const SigninContext c = ctx();
  ASSERT_TRUE(vault_store(c, record(kTokenA).to_json()).has_value());
  ASSERT_EQ(keyring_->lock_default_collection(), "");
  using Clock = std::chrono::steady_clock;
  // With a limit of 5 s per call this allows 12 s.
  const auto bound = kVaultCallLimit * 2 + 2s;  // open and one call, each bounded

  auto start = Clock::now();
  auto read = read_shared_record(c);
  EXPECT_LT(Clock::now() - start, bound);
  EXPECT_FALSE(read.has_value()) << "a locked vault read as if it were empty or open";

  start = Clock::now();
  EXPECT_FALSE(vault_delete(c).has_value()) << "a locked entry counted as deleted";
  EXPECT_LT(Clock::now() - start, bound);

  start = Clock::now();
  EXPECT_FALSE(vault_store(c, record(kTokenB).to_json()).has_value());
  EXPECT_LT(Clock::now() - start, bound);
}

// ---- no secret service at all ----------------------------------------------------------

struct Unreachable {
  const char* name;
  std::chrono::milliseconds at_most;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Unreachable; without it, failures would show the struct as raw bytes.
void PrintTo(const Unreachable& u, std::ostream* os) {
  *os << u.name;
}

class NoSecretService : public ::testing::TestWithParam<Unreachable> {};

TEST_P(NoSecretService, ReadAndStoreFailWithinTheBound) {
  TempDir tmp("signin-nobus");
  EmptyBus empty;
  // Optional because constructing a SilentSocket already starts serving; only the silent case does
  // so. Like `empty`, it is declared after `tmp` and so stops before the directory is removed.
  std::optional<SilentSocket> silent;
  std::string address;
  const std::string name = GetParam().name;
  if (name == "NoBus") {
    address = "unix:path=" + (tmp.path() / "nothing-here").string();
  } else if (name == "BusWithoutService") {
    ASSERT_EQ(empty.start(tmp.path() / "bus"), "");
    address = empty.address();
  } else {
    silent.emplace(tmp.path() / "silent");
    address = silent->address();
  }
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                    {"TOVEK_SIGNIN_DIR", (tmp.path() / "signin").string()},
                    {"DISPLAY", std::nullopt}};
  Finished read = run_process({kTool, "vault-read"}, env, 30s);
  EXPECT_EQ(read.out, "error\n");
  EXPECT_LT(read.elapsed, GetParam().at_most);
  // The vault stores text that is no record too, so the "error" expected here comes from the bus
  // and not from the "x".
  Finished store = run_process({"sh", "-c", "printf x | exec \"$0\" vault-store", kTool}, env, 30s);
  EXPECT_EQ(store.out, "error\n");
  EXPECT_LT(store.elapsed, GetParam().at_most);
}

// The names choose the branch in the test, where any name other than the first two gets the silent
// socket, so a new kind of bus needs a branch of its own. They also become part of the test names,
// which allow no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Buses, NoSecretService,
                         ::testing::Values(Unreachable{"NoBus", 2s},
                                           Unreachable{"BusWithoutService", 2s},
                                           // Waited for up to the call limit, then given up.
                                           Unreachable{"SilentBus", kVaultCallLimit + 2s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovek::signin
