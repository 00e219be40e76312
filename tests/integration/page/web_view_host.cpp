/*
 * Serves pages from an in-process HTTP server and drives a real web view against it, with both
 * running on the default GLib main context. Nothing here blocks outright: a wait goes through
 * spin_until, which keeps dispatching sources so that requests, load events and script results can
 * arrive. A WebView reads the PageServer's port once, to use it as its proxy, and installs its
 * user scripts before the view is created. After that, load() and call() start an asynchronous
 * operation and spin until a callback has updated the state they watch. Problems are recorded as
 * gtest failures, so a test can go on with an empty or null result.
 */
#include "web_view_host.h"

#include <gtest/gtest.h>

#include <optional>

#include "page_script.h"
#include "quoted_literal.h"

namespace tovek::test {
namespace {

using Clock = std::chrono::steady_clock;

// Does no work itself; firing is enough to end a blocking loop iteration. It must return
// G_SOURCE_CONTINUE, because the source has to stay alive until spin_until removes it by its id.
gboolean wake_cb(gpointer) {
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The static local runs the lambda on the first call only and remembers the outcome, so a missing
// display is explained once.
void init_toolkit() {
  static const bool ready = [] {
    if (!gtk_init_check(nullptr, nullptr)) {
      ADD_FAILURE() << "GTK could not open the display (DISPLAY unset or Xvfb not running)";
      return false;
    }
    return true;
  }();
  // Checked on each call, so later tests fail too when the first start did not succeed.
  // ASSERT_TRUE compiles only in a function that returns void.
  ASSERT_TRUE(ready);
}

// The condition is tested before the first iteration, so one that already holds returns true
// without dispatching anything, even with a zero timeout. `done` runs on the calling thread
// between dispatches.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // A periodic wake-up so that `done` is looked at even when nothing else
  // happens in the loop.
  const guint wake = g_timeout_add(5, wake_cb, nullptr);
  const auto deadline = Clock::now() + timeout;
  bool reached = done();
  while (!reached && Clock::now() < deadline) {
    // TRUE blocks until some source is ready. The 5 ms timer bounds that block, so the deadline is
    // also looked at regularly in an otherwise silent loop.
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  // Without this, each call would leave another 5 ms timer in the default context.
  g_source_remove(wake);
  return reached;
}

void spin_for(std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  // The extra second lets the condition end the wait and not the timeout: for 10 ms the condition
  // turns true at 10 ms, while the limit is 1010 ms.
  spin_until([&] { return Clock::now() >= until; }, duration + std::chrono::seconds(1));
}

// ---------------------------------------------------------------------------
// PageServer

PageServer::PageServer() {
  server_ = soup_server_new(nullptr, nullptr);
  // A null path makes this the handler for all paths. It receives a raw `this`, so the object must
  // stay at one address, which the deleted copy operations ensure.
  soup_server_add_handler(server_, nullptr, handle_cb, this, nullptr);
  GError* error = nullptr;
  // Loopback only: the view reaches every host through this server as its proxy.
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 asks the system for a free port, so test processes running side by side do not collide.
  // The port actually chosen is read back below.
  g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, 0);
  if (!soup_server_listen(server_, address, static_cast<SoupServerListenOptions>(0), &error)) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << error->message;
    g_error_free(error);
    return;
  }
  GSList* uris = soup_server_get_uris(server_);
  if (uris != nullptr)
    port_ = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

// Stops listening before the reference is dropped, so no new connection reaches a handler that
// holds `this`. A view that uses this server as its proxy needs it for as long as it loads pages.
PageServer::~PageServer() {
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

std::string PageServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void PageServer::add(std::string path, Response response) {
  std::lock_guard lock(mutex_);
  // The empty host before the space marks a page for any host: "/a" is stored under " /a", while
  // add_for_host with "one.test" stores "one.test /a". Adding the same key again replaces the
  // page.
  pages_[" " + path] = std::move(response);
}

void PageServer::add_for_host(const std::string& host, const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  pages_[host + " " + path] = std::move(response);
}

std::vector<Request> PageServer::requests() const {
  // The caller gets a copy, which it can walk without the lock while further requests are
  // appended.
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t PageServer::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // Matches the whole path: a request for "/a?x=1" counts for "/a", one for "/a/" does not.
  for (const auto& request : requests_) n += request.path == path ? 1 : 0;
  return n;
}

void PageServer::handle_cb(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                           gpointer self_ptr) {
  auto* self = static_cast<PageServer*>(self_ptr);
  // For a proxied request the address is the absolute one the view asked for.
  GUri* uri = soup_server_message_get_uri(message);
  Request request;
  request.host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  request.path = g_uri_get_path(uri) != nullptr ? g_uri_get_path(uri) : "";
  request.query = g_uri_get_query(uri) != nullptr ? g_uri_get_query(uri) : "";
  // Held until the handler returns, because `page` may point into pages_ and an add() from another
  // thread could replace that entry.
  std::lock_guard lock(self->mutex_);
  self->requests_.push_back(request);

  const Response* page = nullptr;
  // A page for the exact host wins over one for any host. With both "one.test /a" and " /a"
  // stored, one.test gets the first and two.test the second.
  if (auto it = self->pages_.find(request.host + " " + request.path); it != self->pages_.end()) {
    page = &it->second;
  } else if (auto any = self->pages_.find(" " + request.path); any != self->pages_.end()) {
    page = &any->second;
  }
  // Comes after the logging, so icon requests still show up in requests(), and before the
  // fallback, so HTML is not served as an icon. A page added under this path is never used.
  if (request.path == "/favicon.ico") {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  // Returning without a pause would let libsoup finish the reply. Nothing here resumes the
  // message.
  if (page != nullptr && page->stall) {
    soup_server_message_pause(message);
    return;
  }
  // Declared outside the `if` because `page` may point to it until the response has been set.
  Response fallback;
  if (page == nullptr) {
    fallback.body = "<!doctype html><title>" + request.path + "</title><p>" + request.path;
    page = &fallback;
  }
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  // Keeps the view from reusing an earlier answer, so repeated visits reach the server and count()
  // sees them. Headers are appended, so a page's own Cache-Control is sent in addition to this
  // one.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : page->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The body has to be copied: libsoup sends it after this handler returns, when `fallback` is
  // gone and the map entry may have been replaced.
  soup_server_message_set_response(message, page->content_type.c_str(), SOUP_MEMORY_COPY,
                                   page->body.data(), page->body.size());
}

// ---------------------------------------------------------------------------
// Scripts

std::string ipc_stand_in_script(const IpcStandIn& ipc) {
  // The settings are passed as the argument of the script's function. JSON is a valid JavaScript
  // expression, so `answer` can be any JSON value without quoting by hand.
  const nlohmann::json config = {{"present", ipc.present},
                                 {"throws", ipc.throws},
                                 {"rejects", ipc.rejects},
                                 {"answer", ipc.answer},
                                 {"hold", ipc.hold}};
  // Records every call (arguments copied at call time) and answers like the
  // framework would: asynchronously, with a promise.
  return "(function (config) {\n"
         "  var calls = [];\n"
         "  var held = [];\n"
         "  Object.defineProperty(window, '__ipcCalls', { value: calls });\n"
         "  window.__ipcRelease = function () { held.splice(0).forEach(function (f) { f(); }); };\n"
         "  if (!config.present) return;\n"
         "  function later(settle) {\n"
         "    if (config.hold) held.push(settle); else Promise.resolve().then(settle);\n"
         "  }\n"
         "  window.__TOVEK_IPC__ = {\n"
         "    invoke: function (name, args) {\n"
         "      calls.push({ name: name, args: JSON.parse(JSON.stringify(args)) });\n"
         "      if (config.throws) throw new Error('page API unavailable');\n"
         "      return new Promise(function (resolve, reject) {\n"
         "        later(function () {\n"
         "          if (name !== 'tts_available') resolve(null);\n"
         "          else if (config.rejects) reject('command tts_available not allowed');\n"
         "          else resolve(config.answer);\n"
         "        });\n"
         "      });\n"
         "    },\n"
         "    listen: function () { return Promise.resolve(function () {}); }\n"
         "  };\n"
         "})(" +
         config.dump() + ");\n";
}

std::string shell_init_script(const std::optional<std::string>& panel_url) {
  std::string script;
  // Tests for presence, not content: an empty address still writes the line. The address becomes
  // part of script source, hence the quoting, and the line precedes the page script so that the
  // script finds the global when it runs.
  if (panel_url) script = "window.__TK_PANEL_URL=" + shell::quoted_literal(*panel_url) + ";\n";
  script += shell::page_script();
  return script;
}

// ---------------------------------------------------------------------------
// WebView

namespace {

void add_script(WebKitUserContentManager* manager, const std::string& source, Frames frames) {
  // The null lists mean no restriction by address. Document start puts the script ahead of the
  // page's own scripts, and scripts added earlier run earlier. The manager keeps its own
  // reference.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(),
                             frames == Frames::all ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                   : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Lives on the stack of WebView::call, which must not return normally while the callback is
// pending. An empty `error` means that `json` holds the result.
struct CallState {
  bool done = false;
  std::string json;
  std::string error;
};

void call_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<CallState*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    state->error = error != nullptr ? error->message : "no value";
    if (error != nullptr) g_error_free(error);
  } else {
    // undefined has no JSON form, so a body without a `return` is reported as null and the later
    // parse still works.
    if (jsc_value_is_undefined(value)) {
      state->json = "null";
    } else {
      char* text = jsc_value_to_json(value, 0);
      state->json = text != nullptr ? text : "null";
      g_free(text);
    }
    g_object_unref(value);
  }
  // Set last, since this is what ends the wait in call().
  state->done = true;
}

}  // namespace

WebView::WebView(PageServer& server, ViewOptions options) {
  init_toolkit();
  // A context of its own per view: no cache, no storage shared between tests.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
  WebKitNetworkProxySettings* proxy_settings =
      webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         proxy_settings);
  webkit_network_proxy_settings_free(proxy_settings);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Added first so that they can prepare or replace globals before the page API object and page
  // script see them.
  for (const auto& early : options.early_scripts) add_script(manager, early, Frames::all);
  // Same order as a shell window: the page API object first, then the
  // globals prelude with the page script.
  add_script(manager, ipc_stand_in_script(options.ipc), Frames::top_only);
  add_script(manager, shell_init_script(options.panel_url), options.frames);

  // The context and the content manager can only be given at construction, so proxy and scripts
  // are set up beforehand. The view takes its own references, and the local ones are dropped right
  // after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_unref(context);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed_cb), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  // The container takes over the new view's floating reference, so the window owns view_ and
  // destroying the window releases it.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  last_activity_ = Clock::now();
}

WebView::~WebView() {
  // Must come before the window is destroyed: view_ is still valid here, and load events during
  // teardown must not reach this object.
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
  // Lets the work queued by the teardown run before the next test starts.
  spin_for(std::chrono::milliseconds(10));
}

void WebView::load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<WebView*>(self_ptr);
  // Any load event restarts the quiet time, but only a commit is listed in committed_. A load
  // abandoned earlier, such as one to a stalled page, leaves no entry.
  self->last_activity_ = Clock::now();
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    self->committed_.emplace_back(uri != nullptr ? uri : "");
  }
}

void WebView::settle(std::chrono::milliseconds quiet) {
  // Counted from now, so that a navigation the page has only just asked for
  // has the whole quiet time to begin.
  last_activity_ = Clock::now();
  // Both conditions matter, since a slow load can go without events for longer than `quiet`. With
  // 400 ms, if a load finishes at 250 ms and a script navigates at 500 ms, the count starts again
  // at 500. `quiet` has to stay well under the 15 second limit.
  const bool idle = spin_until(
      [&] { return !webkit_web_view_is_loading(view_) && Clock::now() - last_activity_ >= quiet; },
      std::chrono::seconds(15));
  EXPECT_TRUE(idle) << "the view kept loading";
}

std::string WebView::load(const std::string& uri, std::chrono::milliseconds quiet) {
  last_activity_ = Clock::now();
  webkit_web_view_load_uri(view_, uri.c_str());
  // The load has started once the view says so; only then can it be idle.
  spin_until([&] { return webkit_web_view_is_loading(view_); }, std::chrono::seconds(5));
  settle(quiet);
  // `this->` is needed because the parameter hides the method. The result can differ from the
  // requested address when the page has navigated on.
  return this->uri();
}

void WebView::load_alternate_html(const std::string& html, const std::string& content_uri) {
  last_activity_ = Clock::now();
  // The document is handed over directly, so it does not pass through the PageServer or its
  // request log; `content_uri` is the address the view reports for it.
  webkit_web_view_load_alternate_html(view_, html.c_str(), content_uri.c_str(), nullptr);
  spin_until([&] { return webkit_web_view_is_loading(view_); }, std::chrono::seconds(5));
  settle();
}

std::string WebView::uri() const {
  const char* uri = webkit_web_view_get_uri(view_);
  // The view has no address before its first load, and a std::string must not be built from null.
  return uri != nullptr ? uri : "";
}

nlohmann::json WebView::call(std::string_view body, const nlohmann::json& args,
                             std::chrono::milliseconds timeout) {
  // The helpers are placed in front of `body` in the same function, so their names are taken. The
  // random id keeps concurrent settle() calls apart: the first and second arrivals post the marker
  // again, the third removes the listener and resolves.
  const std::string wrapped =
      "const args = JSON.parse(argsJson);\n"
      "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
      // Resolves once every message the page has queued so far, and every
      // message those cause within the same page, has been delivered: a
      // marker posted three times in a row, each after the last arrived.
      "const settle = () => new Promise((resolve) => {\n"
      "  const id = 'settle-' + Math.random();\n"
      "  let rounds = 0;\n"
      "  const onMessage = (e) => {\n"
      "    if (!e.data || e.data.settle !== id) return;\n"
      "    if (++rounds < 3) { window.postMessage({ settle: id }, '*'); return; }\n"
      "    window.removeEventListener('message', onMessage);\n"
      "    resolve();\n"
      "  };\n"
      "  window.addEventListener('message', onMessage);\n"
      "  window.postMessage({ settle: id }, '*');\n"
      "});\n" +
      std::string(body);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // Sends all arguments as one JSON string, so nested values need no mapping to GVariant types.
  // The default nullptr arrives in the page as null.
  g_variant_builder_add(&builder, "{sv}", "argsJson", g_variant_new_string(args.dump().c_str()));
  CallState state;
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  // -1 means the source is null-terminated. The null world name selects the page's own world,
  // where globals such as __ipcCalls are visible. A promise returned by the body is awaited before
  // the callback runs.
  webkit_web_view_call_async_javascript_function(view_, wrapped.c_str(), -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 cancellable, call_done_cb, &state);
  if (!spin_until([&] { return state.done; }, timeout)) {
    // The callback still points at `state`: cancel and wait for it to run.
    g_cancellable_cancel(cancellable);
    spin_until([&] { return state.done; }, std::chrono::seconds(30));
    ADD_FAILURE() << "no answer from the page within the time limit";
    return nullptr;
  }
  // Covers exceptions as well as rejected promises. A script may also return null legitimately;
  // only the recorded failure tells the two apart.
  if (!state.error.empty()) {
    ADD_FAILURE() << "script error: " << state.error;
    return nullptr;
  }
  return nlohmann::json::parse(state.json);
}

}  // namespace tovek::test
