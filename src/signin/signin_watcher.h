// Notices a sign-out made by another of the platform's desktop apps (a newer
// "signed-out-at" marker) and then clears this app's browsing data and
// reloads the start address, where the panel shows its sign-in wall.
#pragma once

#include <string>

#include "window.h"

namespace tovek::shell {

// One check; true while the main window still answers.
bool check_signed_out_elsewhere(const framework::Window& window, const std::string& start_address);

// The watcher thread's body: a check every 1.5 s (the first after 1.5 s),
// until a check answers false.
void run_signin_watcher(framework::Window window, std::string start_address);

// The main window's event handler: a check whenever the window gains focus.
framework::Window::EventHandler on_main_window_event(framework::Window window,
                                                     std::string start_address);

}  // namespace tovek::shell
