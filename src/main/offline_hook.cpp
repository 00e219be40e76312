#include "offline_hook.h"

#include "offline_page.h"

namespace tovek::shell {
namespace {

// The offline page is shown as a document of its own, with no origin of the
// panel's: it only carries the retry address back to the start.
constexpr std::string_view kOfflinePageUri = "about:blank";

}  // namespace

void install_offline_page_hook(const framework::PlatformWebView& view, std::string title,
                               std::string start_address) {
  (void)view.on_load_failed([view, title = std::move(title), start_address = std::move(start_address)](
                                int32_t status, std::string_view) {
    // The engine's own error page stays off for every failure, the cancelled
    // ones included, which keep whatever the web view shows.
    if (status != kWebErrorCancelled) {
      (void)view.load_alternate_html(build_offline_page(title, start_address, status), kOfflinePageUri,
                                     kOfflinePageUri);
    }
    return true;
  });
}

}  // namespace tovek::shell
