// Shows the offline page in the main window in place of the web view's own
// error page whenever a top-level navigation fails.
#pragma once

#include <string>

#include "window.h"

namespace tovek::shell {

// Runs on the main thread, once per web view; the hook lives as long as the
// web view. A cancelled navigation leaves the page as it is.
void install_offline_page_hook(const framework::PlatformWebView& view, std::string title,
                               std::string start_address);

}  // namespace tovek::shell
