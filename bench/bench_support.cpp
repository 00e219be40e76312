/*
 * Hosts a benchmark body inside a running application with two web views, one of the framework and
 * one bare, that show the same small page. run_bench_app builds the application and opens both
 * windows in its setup step, then starts a thread that waits for the two pages and calls the body.
 * The body drives a view through run_js, which hands a script to the main thread and blocks until
 * the answer comes back. bench_context supplies the context such an application starts from, with
 * the caller's permissions granted.
 */
#include "bench_support.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "acl.h"
#include "backend.h"
#include "main_thread.h"
#include "page_api.h"

namespace tovek::bench {
namespace {

using namespace tovek::framework;

constexpr char kPage[] = "<!doctype html><html><body>bench</body></html>";

// The compressed page the context's asset table points into.
std::vector<uint8_t>& compressed_page() {
  // Static because the asset table holds only a span into these bytes, so they must neither move
  // nor be freed while a context is in use.
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(sizeof kPage - 1));
    size_t size = out.size();
    // size goes in as the room available and comes out as the bytes written. The input length
    // leaves out the terminating NUL of kPage.
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                          sizeof kPage - 1, reinterpret_cast<const uint8_t*>(kPage), &size,
                          out.data());
    out.resize(size);
    return out;
  }();
  return bytes;
}

// Answers an object whose data is a string with its UTF-8 length as text, so {data: 'abc'} gives
// "3"; other messages get "ok".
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

// One script call in flight. run_js gives up ownership when it starts the call, and the completion
// callback frees it.
struct JsRequest {
  std::promise<double> result;
  Failure fail;
};

}  // namespace

Context bench_context(const std::string& product, const std::string& identifier,
                      const std::vector<Permission>& permissions) {
  Context context;
  context.config.product_name = product;
  context.config.version = "1.0.0";
  context.config.identifier = identifier;
  context.assets = AssetTable({{"/index.html", std::span<const uint8_t>(compressed_page())}});

  Manifest manifest;
  manifest.permissions = permissions;
  context.permissions.has_app_manifest = true;
  context.permissions.manifests.emplace(std::string(kAppManifestName), manifest);
  context.permissions.manifests.emplace(std::string(kCoreManifestName), core_manifest());
  CapabilityFile capability{"bench", {"bench"}, true, {}, {"core:default"}};
  // Defining a permission in the manifest does not grant it; its identifier must also be listed
  // here, before the capability is resolved against both manifests.
  for (const Permission& permission : permissions) capability.permissions.push_back(permission.identifier);
  auto resolved = resolve_capability(capability, context.permissions.manifests);
  if (!resolved) {
    std::fprintf(stderr, "bench capability: %s\n", resolved.error().c_str());
    std::exit(1);
  }
  context.permissions.capability = std::move(*resolved);
  context.page_api_scripts = {page_api_script()};
  return context;
}

WebKitWebView* build_bare_view(WebKitWebContext* web_context) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The signal
  // detail and the registered name must match.
  g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(bare_message_cb),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", manager, nullptr));
  // The view keeps its own reference to the manager.
  g_object_unref(manager);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, kPage, "https://bare.invalid/");
  return view;
}

// Call it from any thread but the main one, whose loop has to deliver the result this waits for.
// The body is a function body, so it needs a return; an answer that is not a number becomes NAN.
double run_js(WebKitWebView* view, const std::string& body, Failure fail) {
  auto request = std::make_unique<JsRequest>();
  request->fail = fail;
  auto future = request->result.get_future();
  run_on_main([&] {
    webkit_web_view_call_async_javascript_function(
        view, body.data(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<JsRequest> request(static_cast<JsRequest*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          // fail must not return, since value is null here and is used below.
          if (value == nullptr) request->fail(std::string("bench script failed: ") + error->message);
          request->result.set_value(jsc_value_is_number(value) ? jsc_value_to_double(value) : NAN);
          g_object_unref(value);
        },
        request.release());
  });
  return future.get();
}

// Needs at least one value. With an even count it takes the upper middle one: 4, 1, 3, 2 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run_bench_app(Context context, CommandHandler handler, BenchBody body, Failure fail,
                   std::function<void(AppHandle)> prepare) {
  auto app =
      AppBuilder(std::move(context))
          .command_handler(std::move(handler))
          .setup([body, fail, prepare = std::move(prepare)](
                     AppHandle handle) -> std::expected<void, std::string> {
            if (prepare) prepare(handle);
            WindowSpec spec;
            // The same label as in the capability of bench_context; change both together.
            spec.label = "bench";
            spec.content = AssetContent{"index.html"};
            spec.inner_size = {640, 480};
            auto window = handle.build_window(spec);
            if (!window) return std::unexpected(window.error());
            WebKitWebView* framework_view = detail::WindowAccess::state(*window)->view;
            WebKitWebView* bare_view = build_bare_view(detail::AppAccess::state(handle)->web_context);
            // A thread of its own, because the body blocks in run_js while the main thread must go
            // on to run the loop. Captures are copies, as setup returns before the thread ends.
            std::thread([=] {
              for (WebKitWebView* view : {framework_view, bare_view}) {
                while (run_js(view, "return document.readyState === 'complete' ? 1 : 0", fail) != 1) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
              }
              body(handle, framework_view, bare_view);
            }).detach();
            return {};
          })
          .build();
  if (!app) fail(app.error());
  app->run();
}

}  // namespace tovek::bench
