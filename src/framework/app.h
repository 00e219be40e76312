// The application: built once from the context, a command handler and a
// setup step; it owns the event loop on the main thread, the windows, the
// managed state, the runtime and the web data of the whole process.
//
//   auto app = AppBuilder(std::move(context)).command_handler(h).setup(s).build();
//   if (!app) { report(app.error()); abort(); }
//   app->run();  // never returns; AppHandle::exit ends the process
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "context.h"
#include "runtime.h"
#include "window.h"

namespace tovek::framework {

class CommandCall;  // command.h

namespace detail {
struct AppState;
struct AppAccess;
}  // namespace detail

// A cheap copyable handle of the running application, usable from any thread.
class AppHandle {
 public:
  const Context& context() const;
  const Config& config() const { return context().config; }
  const PackageInfo& package() const { return context().package; }

  // Registers `value` as the managed state of type T unless one is already
  // registered; answers whether it was registered (false: the old one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return insert_state(typeid(T), std::move(value));
  }
  // The managed state of type T, or nullptr when none was ever registered.
  // Managed state lives until the process ends.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  // The open window with this label.
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Builds a window (on the main thread); fails when the label is empty or
  // taken, the size is not positive, or the asset path is unknown.
  [[nodiscard]] std::expected<Window, std::string> build_window(WindowSpec spec) const;

  // Starts a web process (and the network process, with `host` looked up)
  // ahead of the first window, so that a caller that must do slow work
  // before it can build that window has them ready by then. The next
  // window built uses that process. Once only; later calls do nothing.
  void warm_up_web_process(std::string_view host) const;

  // Sends the event with `json_payload` (JSON text) to every page of every
  // window that listens to it. Fails only on a payload that is not JSON.
  [[nodiscard]] std::expected<void, std::string> emit(std::string_view event,
                                                      std::string_view json_payload) const;

  Runtime& runtime() const;

  // Ends the event loop, closes every window and ends the process with
  // `code`. From any thread; on a thread other than the main thread it
  // returns once the request is queued.
  void exit(int code) const;

 private:
  friend struct detail::AppState;
  friend class App;
  friend struct detail::AppAccess;
  explicit AppHandle(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}
  bool insert_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_state(std::type_index type) const;

  std::shared_ptr<detail::AppState> state_;
};

// Called on the main thread for every page call that passed the capability
// check and is no core command. Answer true when the call is handled (then it
// must be answered exactly once, here or later from any thread); answer false
// to leave it to the framework, which rejects it with command_not_found_text.
using CommandHandler = std::function<bool(CommandCall)>;
// Runs once on the main thread when the loop starts, before any window.
using SetupStep = std::function<std::expected<void, std::string>(AppHandle)>;

class App {
 public:
  AppHandle handle() const { return handle_; }
  // Runs the event loop on the calling (main) thread: first the setup step,
  // whose error aborts the process with the framework's report; then the
  // loop until AppHandle::exit, which ends the process. Never returns.
  [[noreturn]] void run();

 private:
  friend class AppBuilder;
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  AppHandle handle_;
};

class AppBuilder {
 public:
  explicit AppBuilder(Context context);
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& command_handler(CommandHandler handler);
  AppBuilder& setup(SetupStep step);
  // On by default: closing the last window ends the process with code 0, so
  // that no windowless process lingers.
  AppBuilder& exit_on_last_window_closed(bool on);

  // Makes the calling thread the main thread: opens the display, prepares the
  // web data and the asset protocol and registers the core command sets. Once
  // per process.
  [[nodiscard]] std::expected<App, std::string> build();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tovek::framework
