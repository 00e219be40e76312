// Web-view windows: what a window is built from, the handle through which it
// is driven from any thread, its events, and a narrow view of its web view for
// the few callers that need the engine itself.
//
// A handle stays valid after its window is gone; every operation then answers
// the error kWindowClosed. All toolkit work happens on the main thread: an
// operation called elsewhere is carried there and waited for, and one called
// on the main thread runs at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "url.h"

namespace tovek::framework {

namespace detail {
struct WindowState;
struct WindowAccess;
}  // namespace detail

// What every operation of a window that no longer exists answers.
inline constexpr std::string_view kWindowClosed = "window is closed";

// The web address a window loads, as the URL parser wrote it.
struct ExternalContent {
  url::Url address;
};
// A page of the embedded asset table ("index.html" or "/index.html"), served
// through the local asset protocol.
struct AssetContent {
  std::string path;
};
using WindowContent = std::variant<ExternalContent, AssetContent>;

// Logical pixels (the toolkit scales them on high-density screens).
struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowSpec {
  std::string label;  // unique within the process
  WindowContent content = AssetContent{"index.html"};
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool maximized = false;
  bool visible = true;
  bool focus = true;  // the window and its web view ask for the focus when shown
  // Run at document start in the top frame only, after the page API, on every
  // document the web view loads, in this order.
  std::vector<std::string> init_scripts;
  // On: drops over the web view are taken by the framework and reported as a
  // FilesDropped event instead of reaching the page. Off: the framework adds
  // nothing, and drags and drops behave as the engine and the page decide.
  bool drag_drop_handler = true;
};

// Window events, delivered on the main thread.
struct FocusChanged {
  bool focused = false;  // true when the window gained the focus
};
struct CloseRequested {};
struct Destroyed {};
struct Resized {
  LogicalSize inner_size;
};
struct Moved {
  int x = 0;
  int y = 0;
};
struct FilesDropped {
  std::vector<std::string> uris;
};
using WindowEvent =
    std::variant<FocusChanged, CloseRequested, Destroyed, Resized, Moved, FilesDropped>;

// The engine-level view of one window's web view. A cheap copyable handle;
// use it on the main thread only (inside Window::with_platform_webview or a
// handler installed from there). Once the web view is gone every call answers
// kWindowClosed.
class PlatformWebView {
 public:
  // Called after a failed top-level load with the web error status (see
  // web_error.h) and the failing address. Answer true when the failure was
  // handled, which suppresses the engine's own error page. Handlers run in
  // the order they were added; the first that answers true ends the round.
  using LoadFailedHandler = std::function<bool(int32_t status, std::string_view failing_uri)>;
  [[nodiscard]] std::expected<void, std::string> on_load_failed(LoadFailedHandler handler) const;

  // Navigations to an address the view cannot show (a scheme other than
  // http, https, the asset scheme, about, data and blob) are stopped before
  // they start, in every window and frame, so the page stays as it was and
  // no load fails. Those of the web view's own frames (not the ones that ask
  // for a new window) are then handed to these handlers, in the order they
  // were added. WebKitGTK does not say which frame a navigation is for, so
  // this includes the frames inside the page.
  using UnshowableHandler = std::function<void(const url::Url& address)>;
  [[nodiscard]] std::expected<void, std::string> on_unshowable_navigation(
      UnshowableHandler handler) const;

  // Shows `html` as if it had been loaded from `content_uri`; relative
  // references resolve against `base_uri`.
  [[nodiscard]] std::expected<void, std::string> load_alternate_html(
      std::string_view html, std::string_view content_uri, std::string_view base_uri) const;

  // Evaluates `script` in the top frame; `done` (optional) receives the value
  // as JSON text ("null" for undefined) or the engine's error message.
  using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;
  [[nodiscard]] std::expected<void, std::string> evaluate_script(std::string_view script,
                                                                 ScriptDone done = {}) const;

 private:
  friend struct detail::WindowAccess;
  explicit PlatformWebView(std::weak_ptr<detail::WindowState> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::WindowState> state_;
};

class Window {
 public:
  const std::string& label() const;
  bool is_closed() const;

  [[nodiscard]] std::expected<void, std::string> show() const;
  [[nodiscard]] std::expected<void, std::string> hide() const;
  // Raises the window and gives it and its web view the keyboard focus.
  [[nodiscard]] std::expected<void, std::string> focus() const;
  [[nodiscard]] std::expected<void, std::string> close() const;
  [[nodiscard]] std::expected<void, std::string> maximize() const;
  [[nodiscard]] std::expected<void, std::string> unmaximize() const;
  [[nodiscard]] std::expected<void, std::string> set_fullscreen(bool on) const;
  [[nodiscard]] std::expected<void, std::string> set_decorations(bool on) const;
  [[nodiscard]] std::expected<void, std::string> set_title(std::string_view title) const;
  // Positive, finite logical pixels; a size below the window's minimum gives
  // the minimum.
  [[nodiscard]] std::expected<void, std::string> set_inner_size(double width, double height) const;
  // Centers the window on the work area of the monitor it is on.
  [[nodiscard]] std::expected<void, std::string> center() const;

  [[nodiscard]] std::expected<bool, std::string> is_visible() const;
  [[nodiscard]] std::expected<bool, std::string> is_focused() const;
  [[nodiscard]] std::expected<bool, std::string> is_maximized() const;
  [[nodiscard]] std::expected<bool, std::string> is_fullscreen() const;
  [[nodiscard]] std::expected<bool, std::string> is_decorated() const;
  [[nodiscard]] std::expected<std::string, std::string> title() const;
  [[nodiscard]] std::expected<LogicalSize, std::string> inner_size() const;

  // The address of the document the web view last committed to (its current
  // page), "about:blank" before the first commit. Never a pending address.
  [[nodiscard]] std::expected<url::Url, std::string> url() const;
  // Starts loading `address`. A navigation asked for while browsing data are
  // still being cleared starts once the clearing has ended.
  [[nodiscard]] std::expected<void, std::string> navigate(const url::Url& address) const;
  // Removes every kind of website data (cookies, storage, caches) of the
  // application's web data. Off the main thread this waits until the data are
  // gone and answers the engine's failure; on the main thread it answers once
  // the clearing has started (navigations wait for it, see navigate).
  [[nodiscard]] std::expected<void, std::string> clear_all_browsing_data() const;

  // Adds a handler for this window's events (main thread).
  using EventHandler = std::function<void(const WindowEvent&)>;
  [[nodiscard]] std::expected<void, std::string> on_event(EventHandler handler) const;

  // Runs `fn` on the main thread with the window's web view and waits for it.
  [[nodiscard]] std::expected<void, std::string> with_platform_webview(
      const std::function<void(PlatformWebView)>& fn) const;

  friend bool operator==(const Window& a, const Window& b) { return a.state_ == b.state_; }

 private:
  friend struct detail::WindowAccess;
  explicit Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WindowState> state_;
};

}  // namespace tovek::framework
