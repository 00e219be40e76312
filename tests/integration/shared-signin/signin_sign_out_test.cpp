// The shared sign-out against a real gnome-keyring in a private D-Bus session
// and the stand-in sign-in API server on 127.0.0.1. Tokens are made up and
// still never printed.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net.h"
#include "record.h"
#include "sign_out.h"
#include "signin_context.h"
#include "signin_dir.h"
#include "signin_test_support.h"
#include "vault.h"

namespace tovek::signin {
namespace {

using namespace std::chrono_literals;
using namespace tovek::signin::testing;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kTool = SIGNIN_TEST_TOOL;
const std::string kToken = "refreshTOKEN0123456789-_";

// The keyring, the API server and their start error are static and shared by the whole suite,
// while the temporary directory is new for each test. So marker and lock files never carry over
// from one test to the next, but a vault entry does unless the test removes it.
class SharedSignOut : public ::testing::Test {
 protected:
  // A start error is kept as text, and SetUp then fails each test with it. The server is started
  // only once the keyring is up.
  static void SetUpTestSuite() {
    keyring_ = new PrivateKeyring;
    server_ = new ApiServer;
    setup_error_ = keyring_->start();
    if (setup_error_.empty()) setup_error_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete keyring_;
  }
  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    // Besides setting a plain 200 reply, answer() deletes the request log, so each test counts its
    // calls from zero.
    server_->answer(R"({"status": 200, "body": "{}"})");
  }

  fs::path dir() const { return tmp_.path() / "signin"; }

  SigninContext ctx(std::string origin = "") const {
    HttpClientSettings settings;
    settings.origin = origin.empty() ? server_->origin() : origin;
    settings.user_agent = "TovekDesktop-Signin/0.1.0";
    settings.connect_limit = 4s;
    settings.head_limit = 8s;
    settings.ca_file = server_->ca_file();
    return SigninContext{vault_identity(), dir(), kLockTimeout, HttpClient(settings)};
  }

  void store_record() const {
    auto r = SharedRecord::create("user-7", kToken);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(vault_store(ctx(), r->to_json()).has_value());
  }
  // The stored text, if any entry is there at all.
  std::optional<std::string> stored_text() const {
    // A vault that cannot be opened or read fails the test, whereas a missing secret is a plain
    // nullopt that the caller may expect.
    auto entry = open_vault_entry(ctx());
    EXPECT_TRUE(entry.has_value());
    if (!entry) return std::nullopt;
    auto secret = entry->read_secret();
    EXPECT_TRUE(secret.has_value());
    return secret ? *secret : std::nullopt;
  }

  void expect_one_logout_call() const {
    std::vector<std::string> requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    json r = json::parse(requests[0]);
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/auth/logout");
    // With exceptions turned off, a malformed body becomes a discarded value. It compares unequal
    // below and fails the check instead of throwing.
    json body = json::parse(r["body"].get<std::string>(), nullptr, false);
    // EXPECT_TRUE on the comparison keeps the token out of the failure text; EXPECT_EQ would print
    // both bodies.
    EXPECT_TRUE(body == json({{"refreshToken", kToken}, {"everywhere", true}}))
        << "the logout body is not the refresh token and everywhere";
    for (const auto& header : r["headers"]) {
      EXPECT_NE(header[0], "authorization") << "the logout call carries a bearer header";
    }
  }

  TempDir tmp_{"signin-sign-out-test"};
  static PrivateKeyring* keyring_;
  static ApiServer* server_;
  static std::string setup_error_;
};
PrivateKeyring* SharedSignOut::keyring_ = nullptr;
ApiServer* SharedSignOut::server_ = nullptr;
std::string SharedSignOut::setup_error_;

TEST_F(SharedSignOut, NoRecordMakesNoCallAndStillAdvancesTheMarker) {
  const int64_t before = now_ms();
  auto result = shared_sign_out(ctx());
  ASSERT_TRUE(result.has_value()) << result.error().word();
  EXPECT_FALSE(result->removed);
  EXPECT_TRUE(server_->requests().empty());
  // The marker is a time in milliseconds, so it must lie between a clock reading taken before the
  // sign-out and one taken after it.
  EXPECT_GE(read_signed_out_at(dir()), before);
  EXPECT_LE(read_signed_out_at(dir()), now_ms());
  EXPECT_FALSE(fs::exists(dir() / kDeviceLockName));
}

TEST_F(SharedSignOut, RecordIsSignedOutWhateverTheServerAnswers) {
  ::testing::internal::CaptureStderr();
  for (int status : {200, 401, 403, 500}) {
    SCOPED_TRACE("server answers " + std::to_string(status));
    // Each round has to store the record again, because the round before it removed the entry.
    store_record();
    server_->answer(json({{"status", status}, {"body", "{\"error\":1}"}}).dump());
    write_file(dir() / kSignedOutAtName, "5\n");
    auto result = shared_sign_out(ctx());
    ASSERT_TRUE(result.has_value()) << result.error().word();
    EXPECT_TRUE(result->removed);
    expect_one_logout_call();
    EXPECT_FALSE(stored_text().has_value()) << "the record is still stored";
    // Any current time in milliseconds is far above 5, so a larger value shows that this round's
    // sign-out wrote the marker.
    EXPECT_GT(read_signed_out_at(dir()), 5);
    EXPECT_FALSE(fs::exists(dir() / kDeviceLockName));
  }
  // The sign-out itself logs nothing; its callers write their own line.
  const std::string err = ::testing::internal::GetCapturedStderr();
  // If the token did reach stderr, shown() prints only the length of the text.
  EXPECT_TRUE(err.empty()) << "stderr " << shown(err, {kToken});
}

TEST_F(SharedSignOut, UnreachableServerDoesNotStopTheSignOut) {
  store_record();
  const int64_t before = now_ms();
  // Nothing listens on port 1 of the loopback address.
  auto result = shared_sign_out(ctx("https://127.0.0.1:1"));
  ASSERT_TRUE(result.has_value()) << result.error().word();
  // The flag is true although the logout call failed, so it speaks of the local record and not of
  // the server's answer.
  EXPECT_TRUE(result->removed);
  EXPECT_FALSE(stored_text().has_value());
  EXPECT_GE(read_signed_out_at(dir()), before);
}

TEST_F(SharedSignOut, SilentServerIsWaitedForAtMostTheReplyHeadLimit) {
  store_record();
  server_->answer(R"({"silent": true})");
  const auto start = Clock::now();
  auto result = shared_sign_out(ctx());
  const auto took = Clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error().word();
  EXPECT_TRUE(result->removed);
  // 8 s is the head_limit set in ctx(), and 3 s more leave room for the vault work, so the bound
  // is 11 s.
  EXPECT_LT(took, 8s + 3s);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(stored_text().has_value());
}

TEST_F(SharedSignOut, DamagedEntryIsRemovedWithoutACall) {
  ASSERT_TRUE(vault_store(ctx(), "not a record").has_value());
  auto result = shared_sign_out(ctx());
  ASSERT_TRUE(result.has_value()) << result.error().word();
  // The entry is deleted all the same, as the stored_text() check shows. The flag stays false
  // because the text held no readable record, which also means there was no token to send.
  EXPECT_FALSE(result->removed);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(stored_text().has_value());
  EXPECT_GT(read_signed_out_at(dir()), 0);
}

TEST_F(SharedSignOut, TwoSignOutsInARowLeaveDifferentMarkers) {
  ASSERT_TRUE(shared_sign_out(ctx()).has_value());
  const int64_t first = read_signed_out_at(dir());
  ASSERT_TRUE(shared_sign_out(ctx()).has_value());
  // Both sign-outs can fall within the same millisecond, so a bare clock reading could repeat. The
  // second marker must still be strictly larger.
  EXPECT_GT(read_signed_out_at(dir()), first);
}

TEST_F(SharedSignOut, LockHeldElsewhereIsBusyAndChangesNothing) {
  store_record();
  fs::create_directories(dir());
  write_file(dir() / kSignedOutAtName, "5\n");
  const fs::path out = tmp_.path() / "holder";
  Background holder({kTool, "hold", dir().string(), "6000"}, {}, out);
  const auto give_up = Clock::now() + 5s;
  // The sign-out may start only after the other process reports the lock as held; otherwise it
  // could take the lock first and succeed. The 5 s limit keeps a broken helper from hanging the
  // test.
  while (read_file(out).find("held") == std::string::npos && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  const auto start = Clock::now();
  auto result = shared_sign_out(ctx());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SigninStatus::busy());
  // Busy must be the result of waiting for the lock, not of a single failed try.
  EXPECT_GE(Clock::now() - start, 3s);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(stored_text().has_value()) << "the record went although the lock was not held";
  EXPECT_EQ(read_file(dir() / kSignedOutAtName), "5\n");
  // The entry lives in the suite's shared keyring, so leaving it would hand a stored record to the
  // next test.
  ASSERT_TRUE(vault_delete(ctx()).has_value());
}

// Last in this file's order: the collection stays locked afterwards.
TEST_F(SharedSignOut, VaultThatCannotBeReadIsNoVaultAndLeavesTheMarker) {
  store_record();
  fs::create_directories(dir());
  write_file(dir() / kSignedOutAtName, "5\n");
  // The record has to be stored before this call, while the collection is still open for writing.
  ASSERT_EQ(keyring_->lock_default_collection(), "");
  auto result = shared_sign_out(ctx());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SigninStatus::no_vault());
  EXPECT_TRUE(server_->requests().empty());
  // Comparing the exact text shows that the marker file was not rewritten, even with a similar
  // value.
  EXPECT_EQ(read_file(dir() / kSignedOutAtName), "5\n");
  EXPECT_FALSE(fs::exists(dir() / kDeviceLockName));
}

}  // namespace
}  // namespace tovek::signin
