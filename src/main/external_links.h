// Hands the main window's mail and telephone links to the desktop: the web
// view cannot show them, and the desktop's handler for them is the program
// that can.
#pragma once

#include "window.h"

namespace tovek::shell {

// Runs on the main thread, once, with the main window's web view: every
// stopped navigation to a "mailto:" or "tel:" address is started as
// `xdg-open ADDRESS`; other addresses the view cannot show stay ignored.
void install_external_link_hook(const framework::PlatformWebView& view);

}  // namespace tovek::shell
