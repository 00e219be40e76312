/*
 * Polls the sign-out marker on a timer thread and again on window focus. Both paths run the same
 * check and share LAST_SIGNED_OUT_AT, the marker already accounted for; a newer one is recorded
 * before the window is cleared and sent to the start address.
 */
#include "signin_watcher.h"

#include <chrono>
#include <thread>
#include <variant>

#include "signin_dir.h"
#include "signin_log.h"
#include "url.h"

namespace tovek::shell {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(1500);

}  // namespace

bool check_signed_out_elsewhere(const framework::Window& window, const std::string& start_address) {
  const int64_t marker = signin::read_signed_out_at(signin::signin_dir());
  // Strictly newer: with 100 stored, reading 100 does nothing and 101 clears the window.
  if (marker > signin::LAST_SIGNED_OUT_AT.load()) {
    signin::LAST_SIGNED_OUT_AT.exchange(marker);
    signin::signin_log(
        "signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    (void)window.clear_all_browsing_data();
    // A failed navigation answers false, which ends the watcher loop; an unparsable address falls
    // through to the probe below.
    if (auto address = url::parse(start_address)) return window.navigate(*address).has_value();
  }
  return window.url().has_value();
}

void run_signin_watcher(framework::Window window, std::string start_address) {
  do {
    std::this_thread::sleep_for(kWatchInterval);
  } while (check_signed_out_elsewhere(window, start_address));
}

framework::Window::EventHandler on_main_window_event(framework::Window window,
                                                     std::string start_address) {
  return [window = std::move(window), start_address = std::move(start_address)](
             const framework::WindowEvent& event) {
    auto* focus = std::get_if<framework::FocusChanged>(&event);
    // Losing focus is ignored, and a false answer here does not stop the watcher thread.
    if (focus && focus->focused) (void)check_signed_out_elsewhere(window, start_address);
  };
}

}  // namespace tovek::shell
