// Hands the panel's mail and telephone links to the desktop: the web view
// cannot show them, and the desktop's handler for them is the program that
// can.
#pragma once

#include "window.h"

namespace tovek::shell {

// Runs on the main thread, once, with the main window: every stopped
// navigation to a "mailto:" or "tel:" address, while the window shows the
// panel (the trusted-caller check), is started as `xdg-open ADDRESS`; other
// addresses the view cannot show, and those of any other page, stay ignored.
void install_external_link_hook(const framework::Window& main_window);

}  // namespace tovek::shell
