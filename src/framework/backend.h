// Inside the framework: the application's and the windows' state and the
// toolkit objects behind the public handles. Not a public header: it is the
// one place where GTK and WebKit types meet the framework's own.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "app.h"
#include "command.h"
#include "context.h"
#include "runtime.h"
#include "window.h"

namespace tovek::framework::detail {

// The local asset protocol: tovek-asset://localhost/PATH.
inline constexpr char kAssetScheme[] = "tovek-asset";
inline constexpr char kAssetHost[] = "localhost";
// The name of every web view's message channel (each has its own manager).
inline constexpr char kChannelName[] = "tovek";

void mark_main_thread();

// Ends the process at once with one message: for failures that cannot
// happen in a sound build, and for exceptions that reach a toolkit callback.
[[noreturn]] void fatal(std::string_view message);

struct AppState;

struct WindowState {
  WindowState(std::string label, std::weak_ptr<AppState> app)
      : label(std::move(label)), app(std::move(app)) {}

  const std::string label;
  const std::weak_ptr<AppState> app;

  // Everything below belongs to the main thread.
  GtkWindow* window = nullptr;  // null once the window is destroyed
  WebKitWebView* view = nullptr;
  std::string key;  // the page API key of this web view
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> pending_size;  // asked for, not yet configured
  // Until this time (monotonic, microseconds) a centered window is centered
  // again whenever its size, frame or state changes: the window manager
  // answers a state change and a resize some time after they were asked for.
  gint64 center_until = 0;
  // The address of the document last committed to; nullopt only when the
  // engine reported one the URL parser refuses.
  std::optional<url::Url> committed_address = url::parse("about:blank");
  bool fullscreen = false;
  int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
  std::vector<Window::EventHandler> event_handlers;
  std::vector<PlatformWebView::LoadFailedHandler> load_failed_handlers;
  std::vector<PlatformWebView::UnshowableHandler> unshowable_handlers;
  // Events the current document listens to: event name -> listener ids.
  std::map<std::string, std::set<uint64_t>, std::less<>> listeners;
  // Browsing-data clearings still running, and the navigation held back
  // until they end.
  int clears_in_flight = 0;
  std::optional<std::string> deferred_navigation;
  // The load being reported failed through its certificate already.
  bool tls_failure_reported = false;
  bool tls_failure_handled = false;
  // Page calls of this web view being delivered: its message signal is
  // under way, so the window must outlive it; a close asked for meanwhile
  // is posted once.
  int deliveries = 0;
  bool destroy_posted = false;
};

struct CoreCommand {
  const char* name;
  void (*run)(CommandCall& call);  // on the main thread
};

struct AppState {
  explicit AppState(Context context) : context(std::move(context)) {}

  const Context context;
  CommandHandler handler;
  SetupStep setup;
  bool exit_on_last_window_closed = true;
  Runtime runtime;

  std::mutex states_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  // A view without a window whose web process the next window's view
  // shares (AppHandle::warm_up_web_process); owned, dropped once used.
  WebKitWebView* warm_view = nullptr;
  bool warmed = false;
  std::string data_dir;
  std::string cache_dir;
  std::map<std::string, CoreCommand, std::less<>> core_commands;

  std::atomic<bool> loop_running{false};
  std::atomic<bool> exiting{false};
  std::atomic<int> exit_code{0};
  std::weak_ptr<AppState> self;

  AppHandle handle() { return AppHandle(self.lock()); }
};

struct WindowAccess {
  static Window make(std::shared_ptr<WindowState> state) { return Window(std::move(state)); }
  static const std::shared_ptr<WindowState>& state(const Window& window) { return window.state_; }
  static PlatformWebView platform(std::weak_ptr<WindowState> state) {
    return PlatformWebView(std::move(state));
  }
  static std::shared_ptr<WindowState> state(const PlatformWebView& view) {
    return view.state_.lock();
  }
};

struct AppAccess {
  static const std::shared_ptr<AppState>& state(const AppHandle& app) { return app.state_; }
};

// window.cpp (main thread)
[[nodiscard]] std::expected<Window, std::string> build_window(AppState& app, WindowSpec spec);
void destroy_all_windows(AppState& app);

// ipc.cpp (main thread)
std::string new_channel_key();
// Registers the message channel on `manager` and adds the page API scripts.
void install_channel(AppState& app, const std::shared_ptr<WindowState>& window,
                     WebKitUserContentManager* manager);
void emit_to_pages(AppState& app, const std::string& event, const std::string& event_literal,
                   const std::string& payload_literal);

// web_data.cpp (main thread)
[[nodiscard]] std::expected<void, std::string> prepare_web_data(AppState& app);
std::string asset_uri(std::string_view path);
bool is_asset_address(const url::Url& address);

// core_commands.cpp
void register_core_commands(AppState& app);

}  // namespace tovek::framework::detail
