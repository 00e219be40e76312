// A small application that the integration tests start as a process of its
// own, for what ends a process: exit codes, a failed setup, the last window
// closing, and web data that must outlive a run.
//
//   framework_probe exit-from-worker CODE   exit(CODE) from a runtime worker
//   framework_probe exit-from-main CODE     exit(CODE) on the main thread
//   framework_probe setup-error TEXT        the setup step fails with TEXT
//   framework_probe close-last-window       closes its only window
//   framework_probe visit URL CERT          prints the page's body text, exits 0
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app.h"
#include "backend.h"
#include "harness.h"
#include "main_thread.h"

using namespace tovek::framework;

namespace {

int usage() {
  std::fprintf(stderr, "usage: framework_probe MODE ARGS...\n");
  return 2;
}

WindowSpec local_window() {
  WindowSpec spec;
  spec.label = "main";
  spec.content = AssetContent{"index.html"};
  spec.inner_size = {400, 300};
  return spec;
}

// Prints the body of the window's page once its load has finished.
void print_body_when_loaded(AppHandle app, Window window) {
  auto& state = detail::WindowAccess::state(window);
  struct Data {
    AppHandle app;
    Window window;
  };
  g_signal_connect_data(
      state->view, "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* d = static_cast<Data*>(data);
        auto view = [&] {
          std::optional<PlatformWebView> out;
          (void)d->window.with_platform_webview([&](PlatformWebView v) { out = v; });
          return *out;
        }();
        (void)view.evaluate_script("document.body ? document.body.textContent : ''",
                                   [app = d->app](std::expected<std::string, std::string> r) {
                                     std::printf("body: %s\n", r ? r->c_str() : r.error().c_str());
                                     std::fflush(stdout);
                                     app.exit(0);
                                   });
      }),
      new Data{app, window}, +[](gpointer data, GClosure*) { delete static_cast<Data*>(data); },
      GConnectFlags(0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  std::string arg = argc > 2 ? argv[2] : "";
  std::string arg2 = argc > 3 ? argv[3] : "";

  auto app = AppBuilder(test::make_test_context())
                 .command_handler(test::handle_test_command)
                 .setup([=](AppHandle handle) -> std::expected<void, std::string> {
                   if (mode == "setup-error") return std::unexpected(arg);
                   if (mode == "visit") {
                     test::trust_certificate(handle, arg2);
                     auto address = tovek::url::parse(arg);
                     if (!address) return std::unexpected("bad address " + arg);
                     WindowSpec spec = local_window();
                     spec.content = ExternalContent{*address};
                     auto window = handle.build_window(spec);
                     if (!window) return std::unexpected(window.error());
                     print_body_when_loaded(handle, *window);
                     return {};
                   }
                   auto window = handle.build_window(local_window());
                   if (!window) return std::unexpected(window.error());
                   if (mode == "exit-from-worker") {
                     int code = std::stoi(arg);
                     handle.runtime().spawn([handle, code] { handle.exit(code); });
                   } else if (mode == "exit-from-main") {
                     handle.exit(std::stoi(arg));
                   } else if (mode == "close-last-window") {
                     std::thread([window = *window] {
                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                       std::printf("closing\n");
                       std::fflush(stdout);
                       (void)window.close();
                     }).detach();
                   } else {
                     return std::unexpected("unknown mode " + mode);
                   }
                   return {};
                 })
                 .build();
  if (!app) {
    std::fprintf(stderr, "framework_probe: %s\n", app.error().c_str());
    return 1;
  }
  app->run();
}
