#include "external_links.h"

#include "os.h"
#include "panel.h"

namespace tovek::shell {

void install_external_link_hook(const framework::Window& main_window) {
  (void)main_window.with_platform_webview([&main_window](framework::PlatformWebView view) {
    // The handler lives as long as the window's web view.
    (void)view.on_unshowable_navigation([window = main_window](const url::Url& address) {
      if (address.scheme() != "mailto" && address.scheme() != "tel") return;
      if (!panel::is_trusted_main_window(window)) return;
      // The address as the parser wrote it begins with its scheme, so the
      // handler can never take it for an option. Nobody waits for an answer:
      // a desktop without a handler leaves the page as it is.
      os::ProcessOptions quiet{
          .in = os::Stream::inherit, .out = os::Stream::discard, .err = os::Stream::discard};
      (void)os::spawn_detached("xdg-open", {address.href()}, quiet);
    });
  });
}

}  // namespace tovek::shell
