/*
 * Builds the application context that the integration tests run against, answers their test
 * commands and drives live web views and a child HTTPS server from the test thread. The context
 * ties a table of command names to permissions and a capability, and calls that get through are
 * counted and dispatched by name. Page scripts start on the main thread and hand their result back
 * through a promise, on which the test thread blocks. The polling helpers are built on that round
 * trip. The HTTPS server reports readiness over a pipe; its certificate has to be trusted before
 * pages from it can load.
 */
#include "harness.h"

#include <brotli/encode.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "acl.h"
#include "backend.h"
#include "main_thread.h"
#include "os.h"
#include "page_api.h"

#ifndef TOVEK_TEST_HTTPS_SERVER
#error "TOVEK_TEST_HTTPS_SERVER must name https_server.py"
#endif

namespace tovek::framework::test {
namespace {

// Storage for the compressed assets: the table holds views of it.
std::vector<std::vector<uint8_t>>& compressed_store() {
  // Growing the outer vector moves the inner ones, and a moved vector keeps its heap buffer, so
  // spans handed out earlier stay valid. Removing or changing an entry would leave the asset table
  // with dangling views.
  static std::vector<std::vector<uint8_t>> store;
  return store;
}

std::span<const uint8_t> compress(std::string_view text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  // `size` goes in as the buffer's capacity and comes back as the compressed length, to which the
  // buffer is then cut.
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                             out.data())) {
    std::abort();
  }
  out.resize(size);
  compressed_store().push_back(std::move(out));
  return compressed_store().back();
}

constexpr char kIndexPage[] =
    "<!doctype html><html><head><title>index</title></head><body>index</body></html>";

// Frames of two origins report what they can reach to the top page.
constexpr char kFramesPage[] = R"(<!doctype html><html><body>
<script>
window.reports = [];
window.addEventListener('message', (e) => window.reports.push(e.data));
</script>
<iframe id="same" src="frame.html"></iframe>
<iframe id="cross" src="https://127.0.0.1/frame.html"></iframe>
</body></html>)";

// Maps each command to the permission that allows it. The table both declares the permissions in
// the application manifest and grants them in the capability, so a new command needs an entry here
// as well as a branch in handle_test_command.
const std::map<std::string, std::string, std::less<>> kTestCommands = {
    {"test_echo", "allow-test-echo"},
    {"test_long_text", "allow-test-long-text"},
    {"test_fail", "allow-test-fail"},
    {"test_async", "allow-test-async"},
    {"test_blocking", "allow-test-blocking"},
    {"test_drop", "allow-test-drop"},
    {"test_decline", "allow-test-decline"},
    {"test_args", "allow-test-args"},
    {"test_bytes", "allow-test-bytes"},
    {"test_window_ops", "allow-test-window-ops"},
    {"test_emit", "allow-test-emit"},
    {"test_clear_then_go", "allow-test-clear-then-go"},
};

// Guards g_counts, which the command handler writes and the tests read, possibly on different
// threads.
std::mutex g_counts_mutex;
std::map<std::string, int> g_counts;

}  // namespace

// The page tries the message channel with no key, with a wrong key and with a message that is not
// an object, and records each outcome as "resolved:..." or "rejected:...". Without a channel those
// three fields are missing from the report. The target '*' lets the report reach a parent of
// another origin, where /frames.html collects it in window.reports.
std::string frame_probe_page() {
  return R"(<!doctype html><html><body><script>
(async () => {
  const report = {
    origin: location.origin,
    hasApi: typeof window.__TOVEK_IPC__ !== 'undefined',
    initMarker: window.__INIT_MARKER__ === true,
  };
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tovek;
  report.hasChannel = !!channel;
  async function attempt(message) {
    try { return 'resolved:' + await channel.postMessage(message); }
    catch (e) { return 'rejected:' + String(e && e.message || e); }
  }
  if (channel) {
    report.noKey = await attempt({c: 'test_echo', a: '{}'});
    report.wrongKey = await attempt({k: '0'.repeat(32), c: 'test_echo', a: '{}'});
    report.notObject = await attempt('test_echo');
  }
  parent.postMessage(report, '*');
})();
</script></body></html>)";
}

// Each call compresses the three pages again and adds them to the store, which lives until the
// program ends. A capability that cannot be resolved aborts the run.
Context make_test_context() {
  Context context;
  context.config.product_name = "Framework Test";
  context.config.version = "0.9.1";
  context.config.identifier = "io.tovek.test.framework";
  context.package.name = "Framework Test";
  // A 2 x 2 icon: red, green / blue, half-transparent white.
  static const uint8_t kIcon[] = {255, 0, 0,   255, 0,   255, 0,   255,
                                  0,   0, 255, 255, 255, 255, 255, 128};
  // Four bytes per pixel, row by row: 2 x 2 x 4 = 16 bytes. The array is static, so the bytes stay
  // valid even for an icon that merely refers to them.
  context.default_icon = Icon{kIcon, 2, 2};
  static const std::string frame = frame_probe_page();
  context.assets = AssetTable({{"/index.html", compress(kIndexPage)},
                               {"/frames.html", compress(kFramesPage)},
                               {"/frame.html", compress(frame)}});

  Manifest app_manifest;
  for (const auto& [command, permission] : kTestCommands) {
    app_manifest.permissions.push_back(Permission{permission, {command}, {}});
  }
  // A command the capability does not grant: refused before any handler.
  app_manifest.permissions.push_back(Permission{"allow-test-secret", {"test_secret"}, {}});
  context.permissions.has_app_manifest = true;
  // Both manifests must be in the map before resolve_capability runs below, since it is given this
  // map to look the granted permissions up in.
  context.permissions.manifests.emplace(std::string(kAppManifestName), app_manifest);
  context.permissions.manifests.emplace(std::string(kCoreManifestName), core_manifest());

  CapabilityFile capability;
  capability.identifier = "framework-test";
  capability.windows = {"main", "win-*"};
  capability.local = true;
  // The same text that HttpsServer::origin() gives for port 443; for another port, origin() adds
  // the port number.
  capability.remote = {"https://127.0.0.1"};
  capability.permissions = {"core:default"};
  for (const auto& [command, permission] : kTestCommands)
    capability.permissions.push_back(permission);
  auto resolved = resolve_capability(capability, context.permissions.manifests);
  if (!resolved) {
    std::fprintf(stderr, "test capability: %s\n", resolved.error().c_str());
    std::abort();
  }
  context.permissions.capability = std::move(*resolved);
  context.page_api_scripts = {page_api_script()};
  return context;
}

int handled_count(const std::string& command) {
  std::lock_guard lock(g_counts_mutex);
  // Indexing inserts a zero for a command not seen before, so asking about one that never arrived
  // answers 0.
  return g_counts[command];
}

// True means the command was taken, even when it was answered with a rejection; false means it was
// not. The count goes up before the name is looked at, so declined and unknown commands are
// counted too.
bool handle_test_command(CommandCall call) {
  {
    std::lock_guard lock(g_counts_mutex);
    ++g_counts[call.name()];
  }
  // The name may refer into `call`, so a branch that moves the call away must not read it
  // afterwards.
  const std::string& name = call.name();
  if (name == "test_echo") {
    // Expects a JSON body: std::get throws if the body holds bytes instead.
    call.resolve(std::get<nlohmann::json>(call.body()));
  } else if (name == "test_long_text") {
    // Long enough to go as an engine value, and ending in a byte that is no UTF-8.
    call.resolve(std::string(4000, 'x') + "\xff");
  } else if (name == "test_fail") {
    call.reject("test_fail: as asked");
  } else if (name == "test_async") {
    // {linger: true}: the worker keeps the call a while after answering, so
    // that it is dropped there once the answer has gone out on the main thread.
    bool linger = std::get<nlohmann::json>(call.body()).value("linger", false);
    // The handle is taken first because the next statement moves `call` into the worker's lambda.
    AppHandle app = call.app();
    app.runtime().spawn([call = std::move(call), linger]() mutable {
      call.resolve({{"on_main", on_main_thread()}});
      if (linger) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  } else if (name == "test_blocking") {
    AppHandle app = call.app();
    // The call travels through two lambdas: into the spawned task, then into the continuation of
    // the blocking job. The job yields 41 and the continuation answers 42; an empty value means
    // the job gave no result, and the call is rejected.
    app.runtime().spawn([app, call = std::move(call)]() mutable {
      auto job = app.runtime().spawn_blocking([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 41;
      });
      job.then([call = std::move(call)](std::optional<int> value) mutable {
        if (value) {
          call.resolve(*value + 1);
        } else {
          call.reject("worker");
        }
      });
    });
  } else if (name == "test_drop") {
    // Handled, yet never answered: the framework must answer for it.
  } else if (name == "test_decline") {
    return false;
  } else if (name == "test_args") {
    auto s = call.text("s");
    // The comma operator rejects the call and then returns true, because a rejected call still
    // counts as handled.
    if (!s) return call.reject(s.error()), true;
    auto n = call.optional_f64("n");
    if (!n) return call.reject(n.error()), true;
    auto c = call.optional_count("c");
    if (!c) return call.reject(c.error()), true;
    // Absent optional arguments get visible defaults: {"s": "a"} is answered with s "a", n -1 and
    // c 0.
    call.resolve({{"s", *s}, {"n", n->value_or(-1)}, {"c", c->value_or(0)}});
  } else if (name == "test_bytes") {
    const auto* bytes = std::get_if<Bytes>(&call.body());
    if (bytes == nullptr) return call.reject("test_bytes: not bytes"), true;
    uint64_t sum = 0;
    // The sum is 64 bits wide, so it does not wrap at 255: bytes 1, 2 and 255 give size 3 and sum
    // 258.
    for (uint8_t b : *bytes) sum += b;
    call.resolve({{"size", bytes->size()}, {"sum", sum}});
  } else if (name == "test_window_ops") {
    // Runs on the main thread: every operation must answer at once.
    auto window = call.calling_window();
    if (!window) return call.reject(window.error()), true;
    auto set = window->set_title("from the main thread");
    auto title = window->title();
    auto address = window->url();
    auto visible = window->is_visible();
    auto size = window->inner_size();
    // run_on_main waits for its result, so a call made on the main thread has to run its function
    // in place; queueing it and waiting would hang here. The 7 shows that both levels returned.
    int nested = run_on_main([] { return run_on_main([] { return 7; }); });
    if (!set || !title || !address || !visible || !size)
      return call.reject("an operation failed"), true;
    call.resolve({{"on_main", on_main_thread()},
                  {"title", *title},
                  {"url", address->href()},
                  {"visible", *visible},
                  {"nested", nested}});
  } else if (name == "test_emit") {
    auto event = call.text("event");
    if (!event) return call.reject(event.error()), true;
    auto payload = call.text("payload");
    if (!payload) return call.reject(payload.error()), true;
    auto sent = call.app().emit(*event, *payload);
    if (!sent) return call.reject(sent.error()), true;
    call.resolve(nullptr);
  } else if (name == "test_clear_then_go") {
    // On the main thread: the clearing runs asynchronously, and the
    // navigation asked for right after it must wait for it.
    auto window = call.calling_window();
    auto target = call.text("url");
    if (!window || !target) return call.reject("bad call"), true;
    auto address = url::parse(*target);
    if (!address) return call.reject("bad url"), true;
    auto cleared = window->clear_all_browsing_data();
    auto went = window->navigate(*address);
    if (!cleared || !went) return call.reject("failed"), true;
    call.resolve(nullptr);
  } else {
    // Same answer as for test_decline: the caller learns that nobody took the command.
    return false;
  }
  return true;
}

void trust_certificate(const AppHandle& app, const std::string& cert_pem_path) {
  auto& state = *detail::AppAccess::state(app);
  // The lambda may capture by reference because run_on_main returns only after it has run. Call
  // this before loading a page from the server, whose self-signed certificate would otherwise fail
  // verification.
  run_on_main([&] {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_pem_path.c_str(), &error);
    if (cert == nullptr) {
      std::fprintf(stderr, "certificate: %s\n", error->message);
      std::abort();
    }
    webkit_web_context_allow_tls_certificate_for_host(state.web_context, cert, "127.0.0.1");
    // Gives up the reference that the constructor call returned to this function.
    g_object_unref(cert);
  });
}

// ---- HttpsServer -------------------------------------------------------------------

HttpsServer::HttpsServer() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovek-https.XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a null byte.
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  dir_ = buffer.data();
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";
  docroot_ = dir_ + "/www";
  std::filesystem::create_directories(docroot_);
  // The address is given as a subjectAltName because TLS clients match an IP address against that
  // entry. "-nodes" leaves the key unencrypted, so it can be loaded without a passphrase. Only the
  // error output is captured, for the message below.
  auto made = os::run_and_wait(
      "openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_, "-days",
       "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      {os::Stream::discard, os::Stream::discard, os::Stream::capture});
  if (!made || made->exit_code != 0) {
    std::fprintf(stderr, "openssl failed: %s\n", made ? made->err.c_str() : made.error().c_str());
    std::abort();
  }
}

HttpsServer::~HttpsServer() {
  // The check matters: pid_ is -1 until a server starts, and kill(-1, ...) would signal every
  // process the user may signal. Waiting reaps the child and makes sure it is gone before its
  // directory is removed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool HttpsServer::start(int port) {
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The server's standard output becomes the pipe, over which it announces that it is ready.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::string port_text = std::to_string(port);
    execlp("python3", "python3", TOVEK_TEST_HTTPS_SERVER, cert_.c_str(), key_.c_str(),
           port_text.c_str(), docroot_.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and buffered output copied from
    // the parent; the pipe then closes and the parent sees an empty line.
    _exit(127);
  }
  // The parent must close its own write end, or the read loop below would never see end of file if
  // the child died early.
  close(out[1]);
  // Stored before readiness is known, so the destructor also stops a child whose start was
  // reported as failed.
  pid_ = pid;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // A line "ready 8443" gives port 8443: the text after the six characters of "ready ". The port
  // comes from the server's line, not from the argument.
  if (!line.starts_with("ready ")) return false;
  port_ = std::stoi(line.substr(6));
  return true;
}

std::string HttpsServer::origin() const {
  // Browsers leave the default port 443 out of an origin, so this form can be compared with
  // location.origin. It is meaningful only after a successful start.
  return port_ == 443 ? "https://127.0.0.1" : "https://127.0.0.1:" + std::to_string(port_);
}

void HttpsServer::write_file(const std::string& name, const std::string& content) const {
  // Replaces an existing file. A name with a subdirectory needs that directory to exist, since the
  // stream does not create it.
  std::ofstream(docroot_ + "/" + name, std::ios::binary) << content;
}

// ---- driving pages -------------------------------------------------------------------

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The deadline is checked only between calls of `done`, so a slow `done` can run past it.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so a condition that came true during the final sleep still counts, and a zero
  // timeout still checks once.
  return done();
}

namespace {

// Lives on the heap while a script runs: run_js creates it, and js_done_cb takes it over and frees
// it.
struct JsRequest {
  std::promise<std::expected<nlohmann::json, std::string>> result;
};

void js_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<JsRequest> request(static_cast<JsRequest*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    request->result.set_value(std::unexpected(std::string(error ? error->message : "failed")));
    if (error) g_error_free(error);
    return;
  }
  // JSON null stands for an undefined result as well as for a value that has no JSON form.
  nlohmann::json json = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      // Parsing with exceptions turned off yields a discarded value on bad text, so nothing is
      // thrown through the C code that called this callback.
      json = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
  }
  g_object_unref(value);
  request->result.set_value(std::move(json));
}

}  // namespace

// Must not be called on the main thread: it blocks there while js_done_cb needs the same thread's
// loop to run, and would end in the timeout.
std::expected<nlohmann::json, std::string> run_js(const Window& window, const std::string& body) {
  auto request = std::make_unique<JsRequest>();
  auto future = request->result.get_future();
  bool started = run_on_main([&] {
    auto& state = detail::WindowAccess::state(window);
    // With the view gone, the request has not been released yet, so the unique_ptr frees it and no
    // callback will come.
    if (state->view == nullptr) return false;
    webkit_web_view_call_async_javascript_function(state->view, body.data(), gssize(body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, js_done_cb,
                                                   request.release());
    return true;
  });
  if (!started) return std::unexpected(std::string(kWindowClosed));
  // After a timeout the callback still owns the request and may set the promise later; the result
  // is then dropped with it.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return std::unexpected(std::string("script timed out"));
  }
  return future.get();
}

// Checks the address first, so that a finished document at a different address is not taken for
// the new one. A prefix that also fits the page being left can be met by that page. A script error
// counts as not loaded yet, and polling goes on until wait_until's default timeout.
bool wait_loaded(const Window& window, const std::string& prefix) {
  return wait_until([&] {
    auto address = window.url();
    if (!address || !address->href().starts_with(prefix)) return false;
    auto state = run_js(window, "return document.readyState");
    return state && *state == "complete";
  });
}

// The callback holds the shared record, not `this`, so it can run after the log is destroyed.
// Several windows may be attached to one log, and their events then share a single list. Events
// from before the call are not recorded.
void EventLog::attach(const Window& window) {
  auto attached =
      window.on_event([record = record_](const WindowEvent& event) { record->push(event); });
  if (!attached) std::abort();
}

}  // namespace tovek::framework::test
