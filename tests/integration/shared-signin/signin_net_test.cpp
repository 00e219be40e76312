// The sign-in API client against a real HTTPS server on 127.0.0.1 with a CA
// made for this run. The server (signin_api_server.py) is told before each
// call how to answer and records every request it receives.
//
// Secrets used here are fake, but they are treated like real ones: no
// assertion prints them, and every test checks that none reached stderr.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces because it names
// the C library's global variable, which start() hands on to the Python process.
extern char** environ;

namespace tovek::signin {

// Names the failure in assertion messages (found by argument lookup).
void PrintTo(NetError e, std::ostream* os) {
  *os << (e == NetError::Refused       ? "Refused"
          : e == NetError::Unavailable ? "Unavailable"
                                       : "BadReply");
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// ---- the server process --------------------------------------------------------

class SigninServer {
 public:
  // Starts the Python script on a new temporary directory and waits for the file `port` to appear
  // there. That directory is the whole interface: scenarios go in and recorded requests come out
  // as files. `origin_` is set last, so it stays empty if any step fails.
  void start() {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/signin-net-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The texts are held in named strings because `argv` and the file actions only point into
    // them; they must live until the process has been spawned.
    const std::string script = SIGNIN_TEST_SERVER;
    const std::string dir = dir_.string();
    const std::string log = (dir_ / "server.log").string();
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(dir.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the action that opens the log as descriptor 1, since actions run in the order
    // they were added; standard error then joins the same log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Gives back an error number instead of setting errno. A child that fails only after it was
    // created is noticed by the wait loop below.
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "python3 could not be started";

    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir_ / "port")) {
      int status = 0;
      // With WNOHANG the result is 0 while the child still runs. Any other value means that it
      // ended or cannot be waited for, and the log is shown at once instead of after the full 20
      // s.
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the test server ended: " << read(log);
      ASSERT_LT(Clock::now(), give_up) << "the test server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The content of the file is appended unchanged, so it has to be the bare port number without
    // a newline.
    origin_ = "https://127.0.0.1:" + read((dir_ / "port").string());
  }

  void stop() {
    // The check matters because `pid_` starts as -1, and kill() with -1 would signal every process
    // this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the end of the server before its directory is deleted, so that it cannot write
      // there during the removal, and leaves no zombie.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  const std::string& origin() const { return origin_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // How the next requests are answered; forgets the requests seen so far.
  void answer(const json& scenario) {
    // Removing a file that does not exist is no error, so this also works before the first
    // request. A test that still needs the old records has to fetch them before it calls answer().
    fs::remove(dir_ / "requests.jsonl");
    // The unnamed stream is closed at the end of this statement, so the text is complete before
    // the rename. Renaming within one directory is atomic: the server sees the old scenario or the
    // new one, never half of one.
    std::ofstream(dir_ / "scenario.tmp") << scenario.dump();
    fs::rename(dir_ / "scenario.tmp", dir_ / "scenario.json");
  }

  std::vector<json> requests() const {
    std::vector<json> out;
    // If no request has come since the last answer(), the file does not exist, the loop does not
    // run and the result is empty. The tests rely on this to show that nothing was sent.
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::string origin_;
};

// The values of one header in a recorded request.
std::vector<std::string> header_values(const json& request, const std::string& name) {
  std::vector<std::string> values;
  // Headers are recorded as a list of name and value pairs, so a header sent twice gives two
  // values. Names are compared exactly, and the callers ask in lower case.
  for (const auto& pair : request.at("headers")) {
    if (pair.at(0) == name) values.push_back(pair.at(1).get<std::string>());
  }
  return values;
}

// Compares texts that hold secrets without printing either of them.
testing::AssertionResult same_secret(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the secret-bearing text differs (" << got.size()
                                     << " bytes, expected " << want.size() << ")";
}

// The failure of a call, so that an assertion never prints a result holding a secret.
template <class T>
std::optional<NetError> error_of(const std::expected<T, NetError>& result) {
  // Success becomes an empty optional, which is unequal to every NetError. Comparing with an
  // expected error therefore also fails when the call wrongly succeeded.
  if (result) return std::nullopt;
  return result.error();
}

// The ticket has 16 bytes, the shortest length that request_ticket() accepts.
json good_ticket_reply() {
  return {{"ticket", "0123456789abcdef"}};
}

// The body travels as text inside the scenario, not as nested JSON. That way a scenario can also
// carry bodies that are no JSON at all, as the ticket test does.
json reply(int status, const json& body) {
  return {{"status", status}, {"body", body.dump()}};
}

double seconds_since(Clock::time_point start) {
  return Seconds(Clock::now() - start).count();
}

// ---- fixture -------------------------------------------------------------------

class SigninApi : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libcurl takes a proxy from these; the tests must talk to loopback only.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      // HTTP_PROXY in capitals needs no entry, since libcurl ignores that spelling.
      unsetenv(name);
    }
    server_ = new SigninServer;
    // A fatal failure inside start() returns to this function and no further. SetUp() therefore
    // looks at the origin again and stops each test if it is empty.
    server_->start();
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Capturing begins before the assertion because TearDown() runs even after a failed SetUp()
    // and needs a capture to end.
    testing::internal::CaptureStderr();
    ASSERT_FALSE(server_->origin().empty());
  }
  void TearDown() override {
    const std::string err = testing::internal::GetCapturedStderr();
    for (const std::string& s : secrets_) {
      EXPECT_EQ(err.find(s), std::string::npos) << "a secret reached the standard error stream";
    }
  }

  // Registers a secret whose absence from stderr the test checks at its end.
  const std::string& secret(std::string value) {
    secrets_.push_back(std::move(value));
    return secrets_.back();
  }

  // The shipped client's settings, pointed at the test server and its CA.
  static HttpClient client() {
    // Every call builds a new client, and clients do not share connections. Tests about reuse or
    // about threads must therefore keep one client and pass it to each call.
    HttpClientSettings s = http_client().settings();
    s.origin = server_->origin();
    s.ca_file = server_->ca_file();
    return HttpClient(s);
  }

  static SigninServer* server_;
  std::deque<std::string> secrets_;  // references handed out stay valid
};

SigninServer* SigninApi::server_ = nullptr;

// ---- what is sent --------------------------------------------------------------

TEST_F(SigninApi, EachCallSendsItsPathHeadersAndBodyExactlyAsGiven) {
  // Texts go out as given: not trimmed, UTF-8 kept.
  const std::string refresh = secret(" rt-\xC3\xA4-0123456789 ");
  const std::string access = secret("acc.ess-0123456789");
  const std::string ticket = secret("0123456789abcdef");
  // One endpoint per entry: the call to make, a reply that lets it succeed, and the request the
  // server must have recorded. No value in `authorization` means that the header must be absent.
  struct Case {
    const char* name;
    std::function<void()> call;
    json reply;
    std::string path;
    json body;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"refresh",
       [&] { EXPECT_TRUE(refresh_session(client(), refresh)); },
       {{"token", "a"}, {"refreshToken", "b"}},
       "/api/auth/refresh",
       {{"refreshToken", refresh}},
       std::nullopt},
      {"ticket",
       [&] { EXPECT_TRUE(request_ticket(client(), access)); },
       good_ticket_reply(),
       "/api/sso/ticket",
       {{"panel", "duvo-desktop"}},
       "Bearer " + access},
      {"client session",
       [&] { EXPECT_TRUE(client_session(client(), ticket)); },
       {{"user", {{"id", "u1"}}}, {"token", "a"}, {"refreshToken", "b"}},
       "/api/sso/client-session",
       {{"ticket", ticket}},
       std::nullopt},
      {"logout",
       [&] { logout(client(), refresh); },
       json::object(),
       "/api/auth/logout",
       {{"refreshToken", refresh}, {"everywhere", true}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each call, which also clears the records, so exactly one request is expected
    // every time.
    server_->answer(reply(200, c.reply));
    c.call();
    const std::vector<json> got = server_->requests();
    ASSERT_EQ(got.size(), 1u);
    const json& r = got[0];
    EXPECT_EQ(r.at("method"), "POST");
    EXPECT_EQ(r.at("path"), c.path);
    // Comparing the whole list also catches a header that is sent twice.
    EXPECT_EQ(header_values(r, "content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(header_values(r, "user-agent"),
              std::vector<std::string>{"TovekDesktop-Signin/0.1.0"});
    // libcurl can add `Expect: 100-continue` to a POST by itself and would then wait for the
    // server's consent before sending the body.
    EXPECT_TRUE(header_values(r, "expect").empty());
    // The bodies are compared byte for byte. nlohmann::json sorts object keys and dumps without
    // spaces, so for logout the text must begin with `{"everywhere":true,"refreshToken":` whatever
    // order the table above uses.
    EXPECT_TRUE(same_secret(r.at("body").get<std::string>(), c.body.dump())) << "body";
    const std::vector<std::string> auth = header_values(r, "authorization");
    if (c.authorization) {
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_TRUE(same_secret(auth[0], *c.authorization));
    } else {
      EXPECT_TRUE(auth.empty());
    }
  }
}

// Only the test CA is added to the fallback settings, so the missing header is a property of those
// settings. Empty means that no such header was sent, not that it had an empty value.
TEST_F(SigninApi, TheFallbackClientSendsNoUserAgent) {
  HttpClientSettings s = fallback_client_settings(server_->origin());
  s.ca_file = server_->ca_file();
  server_->answer(reply(200, good_ticket_reply()));
  EXPECT_TRUE(request_ticket(HttpClient(s), secret("access-0123456789")));
  const std::vector<json> got = server_->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(header_values(got[0], "user-agent").empty());
}

TEST_F(SigninApi, AnAccessTokenThatIsNoHeaderValueIsNeverSent) {
  struct Case {
    std::string token;
    bool sent;
  };
  // A line break inside the token would end the Authorization header and let the rest pass as
  // another header. Control bytes are refused, while a tab and bytes above 0x7F may stand in a
  // header value. The explicit length 8 keeps the text after the NUL, where a plain literal would
  // end at "tok".
  const Case cases[] = {
      {"tok\r\nX-Injected: 1", false},
      {"tok\nX-Injected: 1", false},
      {"tok\rmore", false},
      {std::string("tok\0more", 8), false},
      {"tok\x01", false},
      {"tok\x7f", false},
      {"tok\tmore", true},
      {"tok-\xC3\xA4", true},
  };
  for (const Case& c : cases) {
    // The trace names only the kind of token, because the token itself counts as a secret.
    SCOPED_TRACE(c.sent ? "a valid header value" : "not a header value");
    const std::string& token = secret(c.token);
    server_->answer(reply(200, good_ticket_reply()));
    const auto got = request_ticket(client(), token);
    const std::vector<json> seen = server_->requests();
    if (c.sent) {
      EXPECT_TRUE(got.has_value());
      ASSERT_EQ(seen.size(), 1u);
      const std::vector<std::string> auth = header_values(seen[0], "authorization");
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_TRUE(same_secret(auth[0], "Bearer " + token));
    } else {
      // Reported like a failed connection; the empty record list is what shows that the token was
      // stopped before sending.
      EXPECT_EQ(error_of(got), NetError::Unavailable);
      EXPECT_TRUE(seen.empty());
    }
  }
}

// 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte where a hyphen follows here. If
// either text were sent, the refresh would succeed and the client session would end as BadReply,
// so Unavailable cannot come from the server's answer.
TEST_F(SigninApi, ATextThatIsNotUtf8CannotBeSentAndIsUnavailable) {
  server_->answer(reply(200, {{"token", "a"}, {"refreshToken", "b"}}));
  EXPECT_EQ(error_of(refresh_session(client(), secret("rt-\xFF-0123456789"))),
            NetError::Unavailable);
  EXPECT_EQ(error_of(client_session(client(), secret("T\xC3-0123456789abcdef"))),
            NetError::Unavailable);
  EXPECT_TRUE(server_->requests().empty());
}

// ---- statuses and bodies ---------------------------------------------------------

TEST_F(SigninApi, StatusDecidesBeforeTheBody) {
  struct Case {
    int status;
    std::optional<NetError> error;
  };
  // The success statuses tried are 200 and 201. Only 401 and 403 mean that the server refused the
  // credentials; redirects, other client errors and server errors all count as Unavailable.
  const Case cases[] = {
      {200, std::nullopt},          {201, std::nullopt},          {401, NetError::Refused},
      {403, NetError::Refused},     {302, NetError::Unavailable}, {404, NetError::Unavailable},
      {500, NetError::Unavailable}, {503, NetError::Unavailable},
  };
  const std::string& access = secret("access-0123456789");
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    // Every reply carries a body that would do, to show it is not looked at.
    json scenario = reply(c.status, good_ticket_reply());
    // Gives the 302 a target that exists, so that a client following redirects would send a second
    // request and be caught by the count below.
    scenario["headers"] = {{"Location", "/api/sso/ticket"}};
    server_->answer(scenario);
    const auto got = request_ticket(client(), access);
    if (c.error) {
      EXPECT_EQ(error_of(got), *c.error);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(same_secret(*got, "0123456789abcdef"));
    }
    // A redirect is not followed: one request reached the server, whatever came back.
    EXPECT_EQ(server_->requests().size(), 1u);
  }
}

TEST_F(SigninApi, RefusalsAndFailuresDoNotWaitForTheirBody) {
  const std::string& access = secret("access-0123456789");
  for (const auto& [status, error] :
       {std::pair{401, NetError::Refused}, std::pair{403, NetError::Refused},
        std::pair{500, NetError::Unavailable}}) {
    SCOPED_TRACE("status " + std::to_string(status));
    json scenario = reply(status, good_ticket_reply());
    // The head arrives but the body does not finish. Since the status settles these cases, the
    // call has to end well before the 8 s a body is allowed, and the 3 s below check that.
    scenario["body_mode"] = "stall";
    server_->answer(scenario);
    const auto start = Clock::now();
    EXPECT_EQ(error_of(request_ticket(client(), access)), error);
    EXPECT_LT(seconds_since(start), 3.0);
  }
}

TEST_F(SigninApi, TicketRepliesNeedAStringTicketOfSixteenBytes) {
  struct Case {
    const char* name;
    std::string body;  // raw reply text
    bool ok;
  };
  // The limit is tried from both sides, with 16 and 15 bytes. The last entry holds a complete
  // ticket but lacks the closing brace, so the whole reply has to parse and picking out the member
  // is not enough.
  const Case cases[] = {
      {"16 bytes", R"({"ticket":"0123456789abcdef"})", true},
      {"16 bytes among other members", R"({"x":[1,{"y":null}],"ticket":"0123456789abcdef"})", true},
      {"15 bytes", R"({"ticket":"0123456789abcde"})", false},
      {"empty", R"({"ticket":""})", false},
      {"a number", R"({"ticket":1234567890123456789})", false},
      {"missing", R"({"tickets":"0123456789abcdef"})", false},
      {"null", "null", false},
      {"an array", R"(["0123456789abcdef"])", false},
      {"a string", R"("0123456789abcdef")", false},
      {"not json", "<html>ticket</html>", false},
      {"empty body", "", false},
      {"cut short", R"({"ticket":"0123456789abcdef")", false},
  };
  const std::string& access = secret("access-0123456789");
  // The ticket comes back in several replies and is registered too, so that the check at the end
  // also covers secrets received and not only those sent.
  secret("0123456789abcdef");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->answer({{"status", 200}, {"body", c.body}});
    const auto got = request_ticket(client(), access);
    if (c.ok) {
      EXPECT_TRUE(got.has_value());
    } else {
      // BadReply tells a server that answered 200 with unusable content from one that was not
      // reached or failed.
      EXPECT_EQ(error_of(got), NetError::BadReply);
    }
  }
}

TEST_F(SigninApi, ClientSessionNeedsANonEmptyUserIdAndStringTokens) {
  struct Case {
    const char* name;
    json body;
    bool ok;
  };
  const json user = {{"id", "user_01"}, {"name", "ignored"}};
  // Only the user id must not be empty; tokens need to be strings but may be empty. The member
  // `name` shows that unknown members are ignored, and the last entry sends the bare JSON text
  // `null`.
  const Case cases[] = {
      {"complete", {{"user", user}, {"token", "at"}, {"refreshToken", "rt"}}, true},
      {"empty tokens", {{"user", user}, {"token", ""}, {"refreshToken", ""}}, true},
      {"empty user id", {{"user", {{"id", ""}}}, {"token", "at"}, {"refreshToken", "rt"}}, false},
      {"numeric user id", {{"user", {{"id", 7}}}, {"token", "at"}, {"refreshToken", "rt"}}, false},
      {"user not an object", {{"user", "user_01"}, {"token", "at"}, {"refreshToken", "rt"}}, false},
      {"id at top level", {{"id", "user_01"}, {"token", "at"}, {"refreshToken", "rt"}}, false},
      {"no token", {{"user", user}, {"refreshToken", "rt"}}, false},
      {"null refresh token", {{"user", user}, {"token", "at"}, {"refreshToken", nullptr}}, false},
      {"null", nullptr, false},
  };
  const std::string& ticket = secret("0123456789abcdef");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->answer(reply(200, c.body));
    const auto got = client_session(client(), ticket);
    if (!c.ok) {
      EXPECT_EQ(error_of(got), NetError::BadReply);
      // Has to skip the checks below, because a rejected body may lack the members that `at()`
      // would then throw on.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->user_id, "user_01");
    EXPECT_TRUE(same_secret(got->token, c.body.at("token").get<std::string>()));
    EXPECT_TRUE(same_secret(got->refresh_token, c.body.at("refreshToken").get<std::string>()));
  }
}

TEST_F(SigninApi, RefreshNeedsStringTokenAndRefreshTokenOfAnyLength) {
  struct Case {
    const char* name;
    json body;
    bool ok;
  };
  // "x" is accepted as a refresh token: the length is not judged here, unlike for a ticket, which
  // needs 16 bytes.
  const Case cases[] = {
      {"complete", {{"token", "at-1"}, {"refreshToken", "rt-1"}}, true},
      {"empty and short", {{"token", ""}, {"refreshToken", "x"}}, true},
      {"no refresh token", {{"token", "at-1"}}, false},
      {"numeric token", {{"token", 1}, {"refreshToken", "rt-1"}}, false},
      {"empty object", json::object(), false},
  };
  const std::string& refresh = secret("refresh-0123456789");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->answer(reply(200, c.body));
    const auto got = refresh_session(client(), refresh);
    if (!c.ok) {
      EXPECT_EQ(error_of(got), NetError::BadReply);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same_secret(got->token, c.body.at("token").get<std::string>()));
    EXPECT_TRUE(same_secret(got->refresh_token, c.body.at("refreshToken").get<std::string>()));
  }
  // The same kind of body that passed with 200 is now sent with 401, to show that the status comes
  // first for this call as well.
  server_->answer(reply(401, {{"token", "at-1"}, {"refreshToken", "rt-1"}}));
  EXPECT_EQ(error_of(refresh_session(client(), refresh)), NetError::Refused);
}

TEST_F(SigninApi, AnInterimHeadIsPassedOverForTheFinalOne) {
  json scenario = reply(200, good_ticket_reply());
  // The server sends a provisional head before the real one. A client that took the first head for
  // the answer would miss the 200 and the ticket that follow.
  scenario["interim"] = true;
  server_->answer(scenario);
  EXPECT_TRUE(request_ticket(client(), secret("access-0123456789")));
}

TEST_F(SigninApi, LogoutReturnsAtTheReplyHeadWithoutReadingTheBody) {
  json scenario = reply(200, json::object());
  scenario["body_mode"] = "stall";
  server_->answer(scenario);
  const auto start = Clock::now();
  logout(client(), secret("refresh-0123456789"));
  // logout() returns nothing to check, so the evidence is the elapsed time here and the request
  // the server recorded.
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(SigninApi, OneClientServesCallsFromManyThreadsAtOnce) {
  server_->answer(reply(200, {{"user", {{"id", "u"}}}, {"token", "a"}, {"refreshToken", "b"}}));
  const HttpClient shared = client();
  const std::string& ticket = secret("0123456789abcdef");
  constexpr int kThreads = 8;
  // Each thread writes its own int without a lock. A vector of bool would pack the flags into
  // shared bytes, and the writes would race.
  std::vector<int> ok(kThreads, 0);
  {
    // The threads are joined when this vector goes out of scope, so all results are written before
    // they are counted below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value, since the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] { ok[i] = client_session(shared, ticket).has_value() ? 1 : 0; });
    }
  }
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kThreads);
  EXPECT_EQ(server_->requests().size(), static_cast<size_t>(kThreads));
}

// ---- who is trusted --------------------------------------------------------------

TEST_F(SigninApi, AServerOutsideTheTrustedCasIsUnavailableAndGetsNothing) {
  HttpClientSettings s = http_client().settings();
  s.origin = server_->origin();  // the system store does not hold the test CA
  server_->answer(reply(200, good_ticket_reply()));
  EXPECT_EQ(error_of(request_ticket(HttpClient(s), secret("access-0123456789"))),
            NetError::Unavailable);
  // The certificate is rejected during the TLS handshake, before the request with its token would
  // be written.
  EXPECT_TRUE(server_->requests().empty());
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel still completes
// the TCP handshake, but no TLS or HTTP byte ever comes back.
class MuteListener {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname() then reads back. The
  // condition stops at the first step that fails; a constructor cannot use ASSERT, so the failure
  // is recorded and the port stays 0.
  MuteListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "no listener on 127.0.0.1";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~MuteListener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // A listening socket is readable when a finished connection waits to be accepted. The timeout of
  // 0 makes this a pure look that neither blocks nor takes the connection.
  bool has_pending_connection() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SigninApi, APlainHttpOriginIsNeverContacted) {
  MuteListener listener;
  HttpClientSettings s = http_client().settings();
  s.origin = "http://127.0.0.1:" + std::to_string(listener.port());
  EXPECT_EQ(error_of(request_ticket(HttpClient(s), secret("access-0123456789"))),
            NetError::Unavailable);
  // Stronger than counting requests: not even a TCP connection was opened, so the token cannot
  // have left in plain text.
  EXPECT_FALSE(listener.has_pending_connection());
}

// ---- time limits -----------------------------------------------------------------

TEST_F(SigninApi, AConnectionWithoutTlsAnswerEndsAtTheConnectLimit) {
  MuteListener listener;
  HttpClientSettings s = client().settings();
  s.origin = "https://127.0.0.1:" + std::to_string(listener.port());
  const auto start = Clock::now();
  EXPECT_EQ(error_of(request_ticket(HttpClient(s), secret("access-0123456789"))),
            NetError::Unavailable);
  const double took = seconds_since(start);
  // Shows that TCP did connect. The failure then comes from waiting for the TLS answer and not
  // from a refused connection, which would have ended at once.
  EXPECT_TRUE(listener.has_pending_connection());
  EXPECT_GT(took, 3.5);
  // Lies clearly below the 8 s for a reply head, so it is the limit for connecting that ended the
  // call.
  EXPECT_LT(took, 5.5);
}

TEST_F(SigninApi, NoReplyHeadWithinEightSecondsIsUnavailable) {
  struct Case {
    const char* name;
    json scenario;
  };
  // The second case does send something, but its head never completes, so a few arriving bytes
  // must not extend the limit.
  const Case cases[] = {
      {"never answers", {{"silent", true}}},
      {"head never ends", {{"status", 200}, {"partial_head", true}}},
  };
  const std::string& access = secret("access-0123456789");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->answer(c.scenario);
    const auto start = Clock::now();
    EXPECT_EQ(error_of(request_ticket(client(), access)), NetError::Unavailable);
    const double took = seconds_since(start);
    EXPECT_GT(took, 7.5);
    EXPECT_LT(took, 9.5);
    // The request did arrive, unlike in the connect test, and it was not repeated after the time
    // ran out.
    EXPECT_EQ(server_->requests().size(), 1u);
  }
}

TEST_F(SigninApi, ABodyThatStallsEndsEightSecondsAfterALateHead) {
  // The head comes after 3 s, within its limit; the body then stalls. The
  // body's 8 s count from the head, so the call ends after about 11 s.
  json scenario = reply(200, good_ticket_reply());
  scenario["head_delay"] = 3;
  scenario["body_mode"] = "stall";
  server_->answer(scenario);
  const auto start = Clock::now();
  // BadReply and not Unavailable, because a head with status 200 had already come and only the
  // body failed.
  EXPECT_EQ(error_of(request_ticket(client(), secret("access-0123456789"))), NetError::BadReply);
  const double took = seconds_since(start);
  // 3 s until the head plus 8 s for the body make 11 s. If the 8 s were counted from the start of
  // the call, it would end too early for this bound.
  EXPECT_GT(took, 10.5);
  EXPECT_LT(took, 12.5);
}

// ---- connections -----------------------------------------------------------------

TEST_F(SigninApi, CallsInARowShareOneConnection) {
  // The start hand-off's two calls, on a server that keeps connections open:
  // the second goes over the first one's connection, with no new handshake.
  json scenario = reply(200, {{"token", "access-0123456789"}, {"refreshToken", "r"}});
  scenario["keep_alive"] = true;
  server_->answer(scenario);
  const HttpClient shared = client();
  ASSERT_TRUE(refresh_session(shared, secret("refresh-0123456789abcdef")).has_value());
  // Fetched now because the next answer() deletes the records, and the connection number is needed
  // for the comparison below.
  const auto first = server_->requests();
  scenario = reply(200, good_ticket_reply());
  scenario["keep_alive"] = true;
  server_->answer(scenario);
  ASSERT_TRUE(request_ticket(shared, secret("access-0123456789")).has_value());
  // Made by a new client while the server still keeps the first connection open, so the different
  // connection number below is due to the client.
  ASSERT_TRUE(request_ticket(client(), secret("access-0123456789")).has_value());
  const auto later = server_->requests();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].at("connection"), first[0].at("connection")) << "a second handshake";
  // Another client (another operation) has connections of its own.
  EXPECT_NE(later[1].at("connection"), first[0].at("connection"));
}

TEST_F(SigninApi, AKeptConnectionThatDiesNeverGetsTheRequestSentAgain) {
  // The server takes the second request and closes the connection without a
  // reply. It may have acted on it, so the request is not sent again on a
  // new connection: the call fails.
  json scenario = reply(200, good_ticket_reply());
  scenario["keep_alive"] = true;
  server_->answer(scenario);
  // Both calls must use this one client, so that the second goes over the connection kept from the
  // first.
  const HttpClient shared = client();
  ASSERT_TRUE(request_ticket(shared, secret("access-0123456789")).has_value());
  // Left to itself, libcurl repeats a request when a reused connection closes before any reply
  // byte, which is exactly what the server does here; the client has to prevent that.
  server_->answer({{"close_without_reply", true}});
  EXPECT_EQ(error_of(request_ticket(shared, secret("access-0123456789"))), NetError::Unavailable);
  EXPECT_EQ(server_->requests().size(), 1u) << "the request was sent again";
}

// The most memory this process has held at once, in KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line looks like "VmHWM:  12345 kB". Six characters are skipped, stol() passes over the
    // blanks and stops at the unit, giving 12345. The result is -1 if there is no such line.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(SigninApi, ABodyFarOverTheSizeLimitEndsTheCallAtOnce) {
  // 512 MiB sent as fast as loopback carries it, with and without a declared
  // length: the call ends as a bad reply as soon as the body passes the
  // limit, long before its 8 s, holding no more than the limit.
  struct Case {
    const char* name;
    bool declare_length;
  };
  const std::string& refresh = secret("refresh-0123456789abcdef");
  for (const Case c : {Case{"declared length", true}, Case{"ends with the connection", false}}) {
    SCOPED_TRACE(c.name);
    server_->answer({{"status", 200},
                     {"body_mode", "flood"},
                     {"flood_bytes", 512 << 20},
                     {"declare_length", c.declare_length}});
    // The kernel only ever raises this mark, so the difference shows new growth alone. Holding the
    // entire body would add about 524288 KiB, far over the 32768 allowed below.
    const long peak_before = peak_resident_kib();
    const auto start = Clock::now();
    EXPECT_EQ(error_of(refresh_session(client(), refresh)), NetError::BadReply);
    // Without a declared length the excess shows only while the body is being read, so the client
    // has to count as it reads and stop there.
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_LT(peak_resident_kib() - peak_before, 32 * 1024) << "KiB more at the peak";
  }
}

TEST_F(SigninApi, ABodyJustWithinTheSizeLimitIsRead) {
  // A reply of the limit's size, padded with JSON white space, still reads.
  json scenario = reply(200, good_ticket_reply());
  std::string body = scenario["body"];
  // The reply text is 29 bytes long, so the limit minus 29 spaces bring it to exactly the limit.
  // White space after the value is valid JSON, so only the size can decide.
  body += std::string(kReplyBodyLimit - body.size(), ' ');
  scenario["body"] = body;
  server_->answer(scenario);
  const auto got = request_ticket(client(), secret("access-0123456789"));
  ASSERT_TRUE(got.has_value()) << "refused a body of the limit's size";
  // One byte over the limit, and still valid JSON with a good ticket, so the refusal below can
  // only come from the size.
  body += " ";
  scenario["body"] = body;
  server_->answer(scenario);
  EXPECT_EQ(error_of(request_ticket(client(), secret("access-0123456789"))), NetError::BadReply);
}

TEST_F(SigninApi, ASlowReplyWithinBothLimitsIsRead) {
  // Head after 6 s, body over 6 s more: 12 s in all, yet each part is in time.
  json scenario = reply(200, good_ticket_reply());
  scenario["head_delay"] = 6;
  // The body arrives in 4 pieces spread over 6 s. A single limit of 8 s for the whole call would
  // cut this reply off; one for each part lets it through.
  scenario["body_mode"] = "trickle";
  scenario["trickle_seconds"] = 6;
  scenario["pieces"] = 4;
  server_->answer(scenario);
  const auto start = Clock::now();
  const auto got = request_ticket(client(), secret("access-0123456789"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(same_secret(*got, "0123456789abcdef"));
  // Makes sure that the server really was that slow; a quick reply would have passed the checks
  // above without testing the limits.
  EXPECT_GT(seconds_since(start), 11.5);
}

}  // namespace
}  // namespace tovek::signin
