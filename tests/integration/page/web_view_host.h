// A small host for driving the shell's page scripts in a real WebKitGTK web
// view: an in-process HTTP server on 127.0.0.1 that also acts as the view's
// HTTP proxy (so any host name reaches it without DNS, and every origin is a
// real one), and a web view with the same user scripts a shell window gets.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::test {

// Starts GTK once per process; needs a display (the test runs under Xvfb).
void init_toolkit();

// Runs the main loop until `done` answers true or `timeout` passes; answers
// whether `done` became true.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the main loop for `duration`.
void spin_for(std::chrono::milliseconds duration);

struct Response {
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;  // never answer: the load stays pending until abandoned
};

struct Request {
  std::string host;   // as the client named it, without the port
  std::string path;   // percent-encoded, as sent
  std::string query;  // without "?", empty when none
};

// Serves pages by path (optionally only for one host). A path without a page
// answers a small HTML document naming it, so any address can be visited.
// Runs in the default main context; safe to query from any thread.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  void add(std::string path, Response response);
  void add_for_host(const std::string& host, const std::string& path, Response response);

  std::vector<Request> requests() const;
  // Requests for `path` so far (any host, any query).
  size_t count(std::string_view path) const;

 private:
  static void handle_cb(SoupServer* server, SoupServerMessage* message, const char* path,
                        GHashTable* query, gpointer self);

  SoupServer* server_ = nullptr;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;               // guards pages_ and requests_
  std::map<std::string, Response> pages_;  // "host path" or " path"
  std::vector<Request> requests_;
};

// How the stand-in for the framework's page API answers tts_available.
struct IpcStandIn {
  bool present = true;           // false: no window.__TOVEK_IPC__ at all
  bool throws = false;           // invoke() throws
  bool rejects = false;          // the probe's promise rejects with a refusal text
  nlohmann::json answer = true;  // the value the probe's promise resolves with
  bool hold = false;             // answers wait for window.__ipcRelease()
};

enum class Frames { top_only, all };

struct ViewOptions {
  IpcStandIn ipc;
  // The start address that the globals prelude gives as __TK_PANEL_URL;
  // none: the prelude has no such line at all.
  std::optional<std::string> panel_url;
  // Where the prelude and page script run. The shell injects them into the
  // top frame only; `all` checks the script's own frame test.
  Frames frames = Frames::top_only;
  // Extra test-only user scripts that run before everything else, in every
  // frame.
  std::vector<std::string> early_scripts;
};

class WebView {
 public:
  WebView(PageServer& server, ViewOptions options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  WebKitWebView* view() const { return view_; }

  // Loads `uri` and waits until the view has been idle (not loading, no new
  // navigation) for `quiet`; answers the address the view then shows.
  std::string load(const std::string& uri,
                   std::chrono::milliseconds quiet = std::chrono::milliseconds(400));
  void load_alternate_html(const std::string& html, const std::string& content_uri);
  // Waits until nothing has loaded for `quiet`.
  void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(400));
  std::string uri() const;
  // Navigations committed since the view was made, in order.
  const std::vector<std::string>& committed() const { return committed_; }

  // Runs an async function body in the page's world with `args` (any JSON)
  // bound to the name `args`; answers its result as JSON. Fails the test on
  // a script error or when no answer comes within `timeout`. The body may use
  // `sleep(ms)` and `settle()`, which waits until the messages the page has
  // posted to itself, and those they caused, have been delivered.
  nlohmann::json call(std::string_view body, const nlohmann::json& args = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  static void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<std::string> committed_;
  std::chrono::steady_clock::time_point last_activity_;
};

// The user script that stands in for the framework's page API object.
std::string ipc_stand_in_script(const IpcStandIn& ipc);
// The globals prelude and the shell's page script, as a shell window gets it.
std::string shell_init_script(const std::optional<std::string>& panel_url);

}  // namespace tovek::test
