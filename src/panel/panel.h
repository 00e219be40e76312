// The panel this shell shows: its built-in address, and the one check that
// tells whether a window is the shell's own main window showing it. Both the
// shell's commands and its sign-in commands rely on them.
#pragma once

#include <string>

#include "window.h"

namespace tovek::panel {

// "https://" + panel host + the fixed panel path and query.
std::string panel_address();

// True for the window labelled "main" whose current page is an https address
// on the panel host. Parses the panel address and asks the web view afresh on
// every call; any failure gives false.
bool is_trusted_main_window(const framework::Window& window);

}  // namespace tovek::panel
