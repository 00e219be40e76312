// The sign-in API calls on libcurl.
//
// libcurl has no limit for "the reply head has arrived", and its overall
// timeout cannot be moved once a transfer runs, so each call drives its own
// multi handle: the header callback notes when the final head ends (and stops
// the transfer there when the body is not wanted), and the loop below and the
// progress callback both enforce the head and body deadlines.
#include "net.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "session_url.h"

namespace tovek::signin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kUserAgent[] = "TovekDesktop-Signin/0.1.0";
constexpr milliseconds kConnectLimit{4000};
constexpr milliseconds kHeadLimit{8000};
constexpr milliseconds kFallbackHeadLimit{30000};
// Counted from the end of the reply head, whatever the client.
constexpr milliseconds kBodyLimit{8000};
// Longest sleep between two looks at the deadlines.
constexpr milliseconds kPollStep{50};

[[noreturn]] void transfer_library_failed(const char* what) {
  // Without it no handle works; a sound installation never gets here.
  std::fprintf(stderr, "[tovek-signin] the transfer library %s\n", what);
  std::abort();
}

// libcurl, loaded on first use: the library and what it links (two TLS
// stacks, LDAP, SSH) took about 6 ms to load, which every start of the shell
// paid before its window, with shared sign-in off too. The header still
// gives every type; the names in parentheses are the functions, not the
// type-checking macros of the same names.
struct Curl {
  decltype(&(curl_global_init)) global_init;
  decltype(&(curl_easy_init)) easy_init;
  decltype(&(curl_easy_cleanup)) easy_cleanup;
  decltype(&(curl_easy_setopt)) easy_setopt;
  decltype(&(curl_easy_getinfo)) easy_getinfo;
  decltype(&(curl_slist_append)) slist_append;
  decltype(&(curl_slist_free_all)) slist_free_all;
  decltype(&(curl_multi_init)) multi_init;
  decltype(&(curl_multi_cleanup)) multi_cleanup;
  decltype(&(curl_multi_add_handle)) multi_add_handle;
  decltype(&(curl_multi_remove_handle)) multi_remove_handle;
  decltype(&(curl_multi_perform)) multi_perform;
  decltype(&(curl_multi_info_read)) multi_info_read;
  decltype(&(curl_multi_poll)) multi_poll;
};

// The library, loaded and initialized once.
const Curl& curl() {
  static const Curl loaded = [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) transfer_library_failed("could not be loaded");
    Curl c{};
    auto bind = [library](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
      if (function == nullptr) transfer_library_failed("lacks a function it needs");
    };
    bind(c.global_init, "curl_global_init");
    bind(c.easy_init, "curl_easy_init");
    bind(c.easy_cleanup, "curl_easy_cleanup");
    bind(c.easy_setopt, "curl_easy_setopt");
    bind(c.easy_getinfo, "curl_easy_getinfo");
    bind(c.slist_append, "curl_slist_append");
    bind(c.slist_free_all, "curl_slist_free_all");
    bind(c.multi_init, "curl_multi_init");
    bind(c.multi_cleanup, "curl_multi_cleanup");
    bind(c.multi_add_handle, "curl_multi_add_handle");
    bind(c.multi_remove_handle, "curl_multi_remove_handle");
    bind(c.multi_perform, "curl_multi_perform");
    bind(c.multi_info_read, "curl_multi_info_read");
    bind(c.multi_poll, "curl_multi_poll");
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) transfer_library_failed("could not be initialized");
    return c;
  }();
  return loaded;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl().multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Each call drives a multi handle of its own; between calls a client keeps
// its multi handles, since each holds what later calls can reuse: its open
// connections and the CA store parsed from the bundle.
constexpr size_t kIdleEnginesKept = 4;

}  // namespace

struct HttpClient::Engines {
  std::mutex mutex;
  std::vector<Multi> idle;

  Multi take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Multi m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    return Multi(curl().multi_init());
  }
  void give_back(Multi m) {
    std::lock_guard lock(mutex);
    if (m && idle.size() < kIdleEnginesKept) idle.push_back(std::move(m));
  }
};

namespace {

// Whether the body of the reply is wanted at all.
enum class Want { Body, HeadOnly };

// State shared with the callbacks of one transfer.
struct Transfer {
  CURL* easy = nullptr;
  Want want = Want::Body;
  Clock::time_point head_deadline;
  std::optional<Clock::time_point> body_deadline;  // set when the final head ended
  long status = 0;
  std::string body;
  bool stopped_at_head = false;
  bool deadline_passed = false;
  bool too_large = false;
  bool request_sent = false;  // the request head went out on a connection

  bool past_deadline(Clock::time_point now) const {
    return body_deadline ? now >= *body_deadline : now >= head_deadline;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;

  long code = 0;
  curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // An interim head (100 Continue and the like): the final one follows.
  if (code >= 100 && code < 200) return length;

  t->status = code;
  t->body_deadline = Clock::now() + kBodyLimit;
  if (t->want == Want::HeadOnly || code < 200 || code > 299) {
    // The body is never read for these; stop the transfer here.
    t->stopped_at_head = true;
    return 0;
  }
  // A declared length over the limit ends the call before any of the body.
  curl_off_t declared = -1;
  if (curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared > static_cast<curl_off_t>(kReplyBodyLimit)) {
    t->too_large = true;
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // A fast sender keeps libcurl delivering without a look at the clock in
  // between, so the deadline is checked here too.
  if (t->past_deadline(Clock::now())) {
    t->deadline_passed = true;
    return 0;  // abort the transfer
  }
  if (length > kReplyBodyLimit - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, length);
  return length;
}

// Tells when the request has been handed to a connection. Nothing of what
// it is shown is kept or written anywhere: the request holds secrets.
int on_debug(CURL*, curl_infotype type, char*, size_t, void* user) {
  if (type == CURLINFO_HEADER_OUT) static_cast<Transfer*>(user)->request_sent = true;
  return 0;
}

// libcurl answers a kept connection that died before its reply by sending
// the request again on a new one. A request that has gone out once never
// goes out twice (the server may have acted on it): once it is sent, no new
// connection is opened, and the call fails instead.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  if (static_cast<Transfer*>(user)->request_sent) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->past_deadline(Clock::now())) {
    t->deadline_passed = true;
    return 1;  // abort the transfer
  }
  return 0;
}

// A header value may hold tab and visible bytes, never another control
// character: a line break would let the value add headers of its own.
bool is_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// The JSON text of a request body; nullopt when a text is not valid UTF-8 and
// so cannot be sent as it was given.
std::optional<std::string> json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool apply_common_options(CURL* h, const HttpClientSettings& s) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl().easy_setopt(h, option, value) == CURLE_OK;
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's own CONNECT reply must not pass for the server's head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!s.user_agent.empty()) set(CURLOPT_USERAGENT, s.user_agent.c_str());
  if (s.connect_limit) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_limit->count()));
  if (!s.ca_file.empty()) set(CURLOPT_CAINFO, s.ca_file.c_str());
  return ok;
}

// Sends one POST and receives its reply: the status, and for a wanted 2xx
// reply the body as far as it came. Every failure before the end of the
// reply head is Unavailable.
std::expected<Reply, NetError> exchange(const HttpClient& client, std::string_view path,
                                        const nlohmann::json& body,
                                        std::optional<std::string_view> bearer, Want want) {
  const HttpClientSettings& s = client.settings();
  const auto start = Clock::now();

  const std::optional<std::string> body_text = json_text(body);
  if (!body_text) return std::unexpected(NetError::Unavailable);
  if (bearer && !is_header_value(*bearer)) return std::unexpected(NetError::Unavailable);

  curl_slist* raw = nullptr;
  auto append = [&raw](const std::string& line) {
    curl_slist* next = curl().slist_append(raw, line.c_str());
    if (next) raw = next;
    return next != nullptr;
  };
  bool ok = append("Content-Type: application/json");
  // No "Expect: 100-continue" round trip before the body.
  ok = append("Expect:") && ok;
  if (bearer) ok = append("Authorization: Bearer " + std::string(*bearer)) && ok;
  Slist headers(raw);
  if (!ok) return std::unexpected(NetError::Unavailable);

  // Declared after the texts and the header list that they point into, so
  // that the handles go first. The multi handle goes back to the client
  // for the next call, with the connection it may keep.
  struct Lent {
    HttpClient::Engines& engines;
    Multi multi;
    ~Lent() { engines.give_back(std::move(multi)); }
  } lent{client.engines(), client.engines().take()};
  Easy easy(curl().easy_init());
  if (!easy || !lent.multi) return std::unexpected(NetError::Unavailable);
  CURLM* multi = lent.multi.get();

  Transfer t;
  t.easy = easy.get();
  t.want = want;
  t.head_deadline = start + s.head_limit;

  const std::string url = s.origin + std::string(path);
  CURL* h = easy.get();
  ok = apply_common_options(h, s);
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl().easy_setopt(h, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text->size()));
  set(CURLOPT_POSTFIELDS, body_text->c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_VERBOSE, 1L);  // for on_debug only, which shows nothing
  set(CURLOPT_DEBUGFUNCTION, on_debug);
  set(CURLOPT_DEBUGDATA, &t);
  set(CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, &t);
  if (!ok) return std::unexpected(NetError::Unavailable);
  if (curl().multi_add_handle(multi, h) != CURLM_OK) {
    return std::unexpected(NetError::Unavailable);
  }

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl().multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    const auto now = Clock::now();
    if (t.past_deadline(now)) {
      t.deadline_passed = true;
      break;
    }
    const auto deadline = t.body_deadline ? *t.body_deadline : t.head_deadline;
    const auto wait = std::min(kPollStep, std::chrono::ceil<milliseconds>(deadline - now));
    if (curl().multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl().multi_remove_handle(multi, h);

  // No final head: the request got no reply.
  if (!t.body_deadline) return std::unexpected(NetError::Unavailable);

  Reply reply;
  reply.status = t.status;
  if (t.stopped_at_head) return reply;
  reply.body = std::move(t.body);
  if (t.too_large) {
    reply.body_end = BodyEnd::TooLarge;
  } else if (t.deadline_passed) {
    reply.body_end = BodyEnd::TimedOut;
  } else if (!finished || result != CURLE_OK) {
    reply.body_end = BodyEnd::ReadError;
  }
  return reply;
}

// Members of a JSON object; anything but an object has none.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::expected<nlohmann::json, NetError> call(const HttpClient& client, std::string_view path,
                                             const nlohmann::json& body,
                                             std::optional<std::string_view> bearer = {}) {
  const std::expected<Reply, NetError> reply = exchange(client, path, body, bearer, Want::Body);
  if (!reply) return std::unexpected(reply.error());
  return read_json_reply(*reply);
}

constexpr size_t kMinTicketBytes = 16;

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), engines_(std::make_shared<Engines>()) {}

HttpClientSettings fallback_client_settings(std::string origin) {
  HttpClientSettings s;
  s.origin = std::move(origin);
  s.head_limit = kFallbackHeadLimit;
  return s;
}

HttpClient http_client() {
  HttpClientSettings s;
  s.origin = signin_origin();
  s.user_agent = kUserAgent;
  s.connect_limit = kConnectLimit;
  s.head_limit = kHeadLimit;

  // The settings are tried on a scratch handle; every call later applies them
  // to its own handle in the same way.
  Easy probe(curl().easy_init());
  if (!probe || !apply_common_options(probe.get(), s)) {
    return HttpClient(fallback_client_settings(std::move(s.origin)));
  }
  return HttpClient(std::move(s));
}

std::expected<nlohmann::json, NetError> read_json_reply(const Reply& reply) {
  if (reply.status == 401 || reply.status == 403) return std::unexpected(NetError::Refused);
  if (reply.status < 200 || reply.status > 299) return std::unexpected(NetError::Unavailable);
  if (reply.body_end != BodyEnd::Complete) return std::unexpected(NetError::BadReply);
  // The JSON reader stops at a NUL byte as if the text ended there; a body
  // holding one is no JSON text.
  if (reply.body.find('\0') != std::string::npos) return std::unexpected(NetError::BadReply);
  nlohmann::json value = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(NetError::BadReply);
  return value;
}

std::expected<RefreshedSession, NetError> refresh_session(const HttpClient& client,
                                                          std::string_view refresh_token) {
  const auto value = call(client, "/api/auth/refresh", {{"refreshToken", refresh_token}});
  if (!value) return std::unexpected(value.error());
  auto token = string_member(*value, "token");
  auto refresh = string_member(*value, "refreshToken");
  if (!token || !refresh) return std::unexpected(NetError::BadReply);
  return RefreshedSession{std::move(*token), std::move(*refresh)};
}

std::expected<std::string, NetError> request_ticket(const HttpClient& client,
                                                    std::string_view access_token) {
  const auto value = call(client, "/api/sso/ticket", {{"panel", "duvo-desktop"}}, access_token);
  if (!value) return std::unexpected(value.error());
  auto ticket = string_member(*value, "ticket");
  if (!ticket || ticket->size() < kMinTicketBytes) return std::unexpected(NetError::BadReply);
  return std::move(*ticket);
}

std::expected<ClientSession, NetError> client_session(const HttpClient& client,
                                                      std::string_view ticket) {
  const auto value = call(client, "/api/sso/client-session", {{"ticket", ticket}});
  if (!value) return std::unexpected(value.error());
  const nlohmann::json* user = member(*value, "user");
  auto user_id = user ? string_member(*user, "id") : std::nullopt;
  auto token = string_member(*value, "token");
  auto refresh = string_member(*value, "refreshToken");
  if (!user_id || user_id->empty() || !token || !refresh) {
    return std::unexpected(NetError::BadReply);
  }
  return ClientSession{std::move(*user_id), std::move(*token), std::move(*refresh)};
}

void logout(const HttpClient& client, std::string_view refresh_token) {
  // The outcome does not matter to the sign-out: the reply is dropped unread.
  (void)exchange(client, "/api/auth/logout",
                 {{"refreshToken", refresh_token}, {"everywhere", true}}, std::nullopt,
                 Want::HeadOnly);
}

}  // namespace tovek::signin
