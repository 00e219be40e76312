// The page-to-native command channel against the bare engine channel it is
// built on, side by side in one run and one web context:
//
//   framework: window.__TOVEK_IPC__.invoke(...) -> key check, capability
//              check, JSON decoding, dispatch, answer on the main thread;
//   bare:      window.webkit.messageHandlers.bare.postMessage(...) answered
//              at once by a script message handler with reply.
//
// Workloads: a trivial call (round trip), and a call carrying a 1 MiB string
// that the command reads in place (and, as a third figure, copies). Rounds
// alternate between the two channels; each figure is the median of the
// rounds. Prints "NAME VALUE UNIT" lines and
// "ratio NAME VALUE" (framework / bare). Needs a display (tools/bench runs it
// under Xvfb).
#include <brotli/encode.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "backend.h"
#include "command.h"
#include "main_thread.h"
#include "page_api.h"

using namespace tovek::framework;

namespace {

constexpr int kRounds = 15;
constexpr int kTrivialCalls = 1000;
constexpr int kMegabyteCalls = 30;

constexpr char kPage[] = "<!doctype html><html><body>bench</body></html>";

std::vector<uint8_t> g_compressed;

Context bench_context() {
  Context context;
  context.config.product_name = "IPC Bench";
  context.config.version = "1.0.0";
  context.config.identifier = "io.tovek.bench.ipc";
  g_compressed.resize(BrotliEncoderMaxCompressedSize(sizeof kPage - 1));
  size_t size = g_compressed.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                        sizeof kPage - 1, reinterpret_cast<const uint8_t*>(kPage), &size,
                        g_compressed.data());
  g_compressed.resize(size);
  context.assets = AssetTable({{"/index.html", std::span<const uint8_t>(g_compressed)}});

  Manifest manifest;
  manifest.permissions = {Permission{"allow-bench-noop", {"bench_noop"}, {}},
                          Permission{"allow-bench-len", {"bench_len", "bench_len_copied"}, {}}};
  context.permissions.has_app_manifest = true;
  context.permissions.manifests.emplace(std::string(kAppManifestName), manifest);
  context.permissions.manifests.emplace(std::string(kCoreManifestName), core_manifest());
  CapabilityFile capability{
      "bench", {"bench"}, true, {}, {"core:default", "allow-bench-noop", "allow-bench-len"}};
  auto resolved = resolve_capability(capability, context.permissions.manifests);
  if (!resolved) {
    std::fprintf(stderr, "bench capability: %s\n", resolved.error().c_str());
    std::exit(1);
  }
  context.permissions.capability = std::move(*resolved);
  context.page_api_scripts = {page_api_script()};
  return context;
}

bool handle(CommandCall call) {
  if (call.name() == "bench_noop") {
    call.resolve(nullptr);
    return true;
  }
  if (call.name() == "bench_len") {
    auto data = call.text_view("data");
    if (!data) {
      call.reject(data.error());
    } else {
      call.resolve(data->size());
    }
    return true;
  }
  if (call.name() == "bench_len_copied") {
    auto data = call.text("data");
    if (!data) {
      call.reject(data.error());
    } else {
      call.resolve(data->size());
    }
    return true;
  }
  return false;
}

// The bare channel: answers every message at once with the length of its
// "data" text (or "ok" for anything else).
gboolean bare_message_cb(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  std::string answer = "ok";
  if (jsc_value_is_object(value)) {
    JSCValue* data = jsc_value_object_get_property(value, "data");
    if (jsc_value_is_string(data)) {
      GBytes* bytes = jsc_value_to_string_as_bytes(data);
      answer = std::to_string(g_bytes_get_size(bytes));
      g_bytes_unref(bytes);
    }
    g_object_unref(data);
  }
  JSCValue* result = jsc_value_new_string(context, answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

WebKitWebView* build_bare_view(WebKitWebContext* web_context) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(bare_message_cb),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, kPage, "https://bare.invalid/");
  return view;
}

struct JsRequest {
  std::promise<double> result;
};

// Runs `body` as an async function and answers its number (NaN on failure).
double run_js(WebKitWebView* view, const std::string& body) {
  auto request = std::make_unique<JsRequest>();
  auto future = request->result.get_future();
  run_on_main([&] {
    webkit_web_view_call_async_javascript_function(
        view, body.data(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<JsRequest> request(static_cast<JsRequest*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            // A figure with a failed run in it would mean nothing.
            std::fprintf(stderr, "bench script failed: %s\n", error->message);
            std::fflush(nullptr);
            _exit(1);
          }
          request->result.set_value(jsc_value_is_number(value) ? jsc_value_to_double(value) : NAN);
          g_object_unref(value);
        },
        request.release());
  });
  return future.get();
}

// The loop both channels run: `call` is an expression awaited `n` times.
// Answers microseconds per call.
std::string timed_loop(const std::string& setup, const std::string& call, int n) {
  return setup + "; const t0 = performance.now(); for (let i = 0; i < " + std::to_string(n) +
         "; ++i) { await " + call + "; } return (performance.now() - t0) * 1000 / " +
         std::to_string(n) + ";";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run_bench(AppHandle app, WebKitWebView* framework_view, WebKitWebView* bare_view) {
  // Both documents loaded.
  for (WebKitWebView* view : {framework_view, bare_view}) {
    while (run_js(view, "return document.readyState === 'complete' ? 1 : 0") != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::string mib = "const s = 'x'.repeat(1 << 20)";
  struct Workload {
    const char* name;
    std::string framework;
    std::string bare;
    int calls;
  };
  const Workload workloads[] = {
      {"ipc_roundtrip", timed_loop("", "window.__TOVEK_IPC__.invoke('bench_noop')", kTrivialCalls),
       timed_loop("const h = window.webkit.messageHandlers.bare", "h.postMessage('x')",
                  kTrivialCalls),
       kTrivialCalls},
      {"ipc_megabyte",
       timed_loop(mib, "window.__TOVEK_IPC__.invoke('bench_len', {data: s})", kMegabyteCalls),
       timed_loop(mib + "; const h = window.webkit.messageHandlers.bare",
                  "h.postMessage({data: s})", kMegabyteCalls),
       kMegabyteCalls},
      // The same, with the command taking its own copy of the text: what a
      // copy of a fresh megabyte costs the process comes on top.
      {"ipc_megabyte_copied",
       timed_loop(mib, "window.__TOVEK_IPC__.invoke('bench_len_copied', {data: s})",
                  kMegabyteCalls),
       timed_loop(mib + "; const h = window.webkit.messageHandlers.bare",
                  "h.postMessage({data: s})", kMegabyteCalls),
       kMegabyteCalls},
  };
  for (const Workload& w : workloads) {
    // Warm both paths up before measuring.
    run_js(framework_view, w.framework);
    run_js(bare_view, w.bare);
    std::vector<double> framework, bare;
    for (int round = 0; round < kRounds; ++round) {
      framework.push_back(run_js(framework_view, w.framework));
      bare.push_back(run_js(bare_view, w.bare));
    }
    double f = median(framework), b = median(bare);
    std::printf("%s_framework %.1f us\n", w.name, f);
    std::printf("%s_bare %.1f us\n", w.name, b);
    std::printf("ratio %s %.3f\n", w.name, f / b);
    std::fflush(stdout);
  }
  app.exit(0);
}

}  // namespace

int main() {
  auto app = AppBuilder(bench_context())
                 .command_handler(handle)
                 .setup([](AppHandle handle) -> std::expected<void, std::string> {
                   WindowSpec spec;
                   spec.label = "bench";
                   spec.content = AssetContent{"index.html"};
                   spec.inner_size = {640, 480};
                   auto window = handle.build_window(spec);
                   if (!window) return std::unexpected(window.error());
                   WebKitWebView* framework_view = detail::WindowAccess::state(*window)->view;
                   WebKitWebView* bare_view =
                       build_bare_view(detail::AppAccess::state(handle)->web_context);
                   std::thread(run_bench, handle, framework_view, bare_view).detach();
                   return {};
                 })
                 .build();
  if (!app) {
    std::fprintf(stderr, "bench_ipc: %s\n", app.error().c_str());
    return 1;
  }
  app->run();
}
