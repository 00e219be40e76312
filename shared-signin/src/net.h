// The sign-in API client: four blocking HTTPS calls to the platform's sign-in
// server (rotate a refresh token, get a one-time ticket, turn a ticket into a
// client session, sign a refresh token out everywhere).
//
// Promises: https only, no redirects followed, no retries; at most 8 s for the
// reply head (connecting included, itself limited to 4 s) and 8 s for a 2xx
// body counted from the start of its read, and at most `kReplyBodyLimit`
// bytes of body. Tokens and tickets never reach a
// log or an error: failures are the three `NetError` kinds and nothing more.
// A client may be used from any thread; every call has its own transfer, and
// calls in a row reuse the connection of the one before when it is still open.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::signin {

// The failure of one sign-in API call.
enum class NetError {
  Refused,      // the server answered 401 or 403
  Unavailable,  // not sent, no reply head in time, or any other non-2xx status
  BadReply,     // a 2xx reply whose body was not read in time, is not JSON, or lacks a member
};

// What `refresh_session` returns: the new access token and the rotated refresh token.
struct RefreshedSession {
  std::string token;
  std::string refresh_token;
};

// What `client_session` returns.
struct ClientSession {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};

// The settings of one client. The shipped program only ever gets them from
// `http_client()`; tests build their own to reach a loopback server.
struct HttpClientSettings {
  // Sign-in server origin, "https://host[:port]", without path or trailing slash.
  std::string origin;
  // Empty: no User-Agent header.
  std::string user_agent;
  // nullopt: libcurl's own connect limit (bounded by `head_limit` anyway).
  std::optional<std::chrono::milliseconds> connect_limit;
  // From the start of the request to the end of the reply head.
  std::chrono::milliseconds head_limit{8000};
  // A CA bundle (PEM) to trust instead of the system store. Empty in the
  // shipped program, which trusts the system store only.
  std::string ca_file;
};

// A blocking HTTP client for the sign-in API. Cheap to copy; copies share
// its idle connections and its parsed CA store, so that calls made one after
// the other (the start hand-off's two) need one TLS handshake and one
// reading of the CA bundle. A request goes out at most once: should a kept
// connection turn out dead after the request was handed to it, the call
// fails rather than sending the request again on a new one.
class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings);
  const HttpClientSettings& settings() const { return settings_; }
  const std::string& origin() const { return settings_.origin; }

  // The idle transfer engines of this client and its copies (opaque).
  struct Engines;
  Engines& engines() const { return *engines_; }

 private:
  HttpClientSettings settings_;
  std::shared_ptr<Engines> engines_;
};

// The sign-in client: origin of the panel address, User-Agent
// "TovekDesktop-Signin/0.1.0", connect limit 4 s, request limit 8 s. When the
// transfer library refuses those settings, the fallback client: no
// User-Agent, no connect limit, request limit 30 s.
HttpClient http_client();
// The fallback client's settings for `origin`.
HttpClientSettings fallback_client_settings(std::string origin);

// POST "/api/auth/refresh" {"refreshToken"}; needs string "token" and "refreshToken".
[[nodiscard]] std::expected<RefreshedSession, NetError> refresh_session(
    const HttpClient& client, std::string_view refresh_token);

// POST "/api/sso/ticket" with "Authorization: Bearer <access token>" and
// {"panel":"duvo-desktop"}; needs a string "ticket" of at least 16 bytes.
[[nodiscard]] std::expected<std::string, NetError> request_ticket(const HttpClient& client,
                                                                  std::string_view access_token);

// POST "/api/sso/client-session" {"ticket"}; needs a non-empty string
// "user"."id" and strings "token" and "refreshToken".
[[nodiscard]] std::expected<ClientSession, NetError> client_session(const HttpClient& client,
                                                                    std::string_view ticket);

// POST "/api/auth/logout" {"refreshToken", "everywhere": true}. Waits for the
// reply head at most (8 s) and discards the reply unread; every outcome is
// ignored by design, so there is nothing to return.
void logout(const HttpClient& client, std::string_view refresh_token);

// ---- reply reading (used by the calls above; public so its table can be tested) ----

// The largest reply body that a call takes in (1 MiB). The replies of the
// sign-in paths hold a few tokens, some KiB at most; a longer body is no
// reply of theirs, and reading it on would only cost memory and time.
inline constexpr size_t kReplyBodyLimit = size_t{1} << 20;

// How the body of a 2xx reply ended.
enum class BodyEnd { Complete, TimedOut, ReadError, TooLarge };

// A reply as far as it was received. For a non-2xx status the body is never read.
struct Reply {
  long status = 0;
  std::string body;
  BodyEnd body_end = BodyEnd::Complete;
};

// 401/403: Refused; other non-2xx: Unavailable; 2xx: the body parsed as one
// JSON value, BadReply when it was not read whole or is not JSON.
[[nodiscard]] std::expected<nlohmann::json, NetError> read_json_reply(const Reply& reply);

}  // namespace tovek::signin
