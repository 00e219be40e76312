// Building and running the application.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "backend.h"
#include "embedded/page_api_js.h"
#include "main_thread.h"
#include "page_api.h"

namespace tovek::framework {

namespace detail {

void fatal(std::string_view message) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "tovek framework: %.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

namespace {

// Set by the first build attempt that gets this far and not cleared afterwards, so a failure later
// in build() also rules out another attempt.
std::atomic<bool> g_built{false};

// The default icon is copied: the toolkit keeps it beyond any caller's storage.
void set_default_icon(const Icon& icon) {
  // Without usable pixels the toolkit's own default stays in place.
  if (icon.rgba == nullptr || icon.width == 0 || icon.height == 0) return;
  // Widened before multiplying, so the product is computed in gsize. Four bytes per pixel: 256 by
  // 256 gives 262144 bytes.
  gsize size = gsize(icon.width) * icon.height * 4;
  // g_bytes_new makes the copy. The pixbuf then holds its own reference to the bytes, and GTK its
  // own to the pixbuf, so both local references are dropped here.
  GBytes* bytes = g_bytes_new(icon.rgba, size);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

// Runs as an idle callback inside the loop. Exceptions are caught here because they must not
// unwind through GLib's C frames; each kind of failure ends in fatal().
gboolean run_setup_cb(gpointer data) {
  auto& app = *static_cast<AppState*>(data);
  if (app.setup) {
    std::expected<void, std::string> result;
    try {
      result = app.setup(app.handle());
    } catch (const std::exception& e) {
      fatal(std::string("the setup step threw: ") + e.what());
    } catch (...) {
      fatal("the setup step threw");
    }
    if (!result) fatal("the setup step failed: " + result.error());
  }
  // Removes the idle source, so the setup step runs once.
  return G_SOURCE_REMOVE;
}

[[noreturn]] void end_process(int code) {
  // _exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  // Worker and blocking threads may still be running; static destructors
  // must not run under them.
  _exit(code);
}

}  // namespace
}  // namespace detail

// ---- AppHandle -------------------------------------------------------------------

const Context& AppHandle::context() const {
  return state_->context;
}

bool AppHandle::insert_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(state_->states_mutex);
  // emplace leaves an existing entry untouched and reports false, which gives manage() its "first
  // one stays" rule, even when two threads register the same type at once.
  return state_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(state_->states_mutex);
  auto it = state_->states.find(type);
  // The shared_ptr is copied under the lock, so the value stays alive for the caller after the
  // lock is released.
  return it == state_->states.end() ? nullptr : it->second;
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(state_->windows_mutex);
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return std::nullopt;
  return detail::WindowAccess::make(it->second);
}

std::vector<Window> AppHandle::windows() const {
  // The lock covers the whole copy, so the result is a snapshot; later changes to the map do not
  // show in it.
  std::lock_guard lock(state_->windows_mutex);
  std::vector<Window> out;
  for (auto& [label, state] : state_->windows) out.push_back(detail::WindowAccess::make(state));
  return out;
}

std::expected<Window, std::string> AppHandle::build_window(WindowSpec spec) const {
  // The closure borrows `spec` and `this` by reference, which holds because its result is needed
  // before this call can return.
  return run_on_main([&] { return detail::build_window(*state_, std::move(spec)); });
}

void AppHandle::warm_up_web_process(std::string_view host) const {
  run_on_main([&] {
    detail::AppState& app = *state_;
    // Leaving before `warmed` is set means that a call made without a web context does not use up
    // the single warm-up.
    if (app.warmed || app.web_context == nullptr) return;
    app.warmed = true;
    // The network process starts with the lookup.
    webkit_web_context_prefetch_dns(app.web_context, std::string(host).c_str());
    // A view's web process starts with its first load.
    app.warm_view = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, nullptr)));
    webkit_web_view_load_uri(app.warm_view, "about:blank");
  });
}

Runtime& AppHandle::runtime() const {
  return state_->runtime;
}

void AppHandle::exit(int code) const {
  // The exchange is atomic, so of several threads asking at once one wins, and the other codes are
  // dropped.
  if (state_->exiting.exchange(true)) return;  // the first request decides
  state_->exit_code = code;
  // Before run() has started the loop there is nothing to quit, so the process ends right here on
  // the calling thread, without closing windows.
  if (!state_->loop_running) detail::end_process(code);
  // GTK calls belong on the main thread, hence the post. run() then continues after gtk_main and
  // uses the stored code.
  post_to_main([] { gtk_main_quit(); });
}

// ---- App ---------------------------------------------------------------------------

void App::run() {
  auto state = handle_.state_;
  if (!on_main_thread()) detail::fatal("App::run must be called on the thread that built it");
  // Queued before the loop starts, at high priority, so setup comes ahead of ordinary idle work.
  // The raw pointer stays valid because the local `state` holds a reference throughout.
  g_idle_add_full(G_PRIORITY_HIGH, detail::run_setup_cb, state.get(), nullptr);
  // Set before gtk_main, so that an exit requested during setup quits the loop and still takes the
  // orderly path below.
  state->loop_running = true;
  gtk_main();
  state->loop_running = false;
  // Close the windows so their web processes end with them.
  detail::destroy_all_windows(*state);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  detail::end_process(state->exit_code);
}

// ---- AppBuilder ----------------------------------------------------------------------

struct AppBuilder::Parts {
  Context context;
  CommandHandler handler;
  SetupStep setup;
  bool exit_on_last_window_closed = true;
};

AppBuilder::AppBuilder(Context context) : parts_(std::make_unique<Parts>()) {
  parts_->context = std::move(context);
}
// Defaulted here, where Parts is complete; unique_ptr could not destroy it from the header, which
// only declares it.
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::command_handler(CommandHandler handler) {
  // Needs a builder that still owns its parts, as do the other setters; a move or a completed
  // hand-over in build() leaves parts_ null.
  parts_->handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  parts_->setup = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::exit_on_last_window_closed(bool on) {
  parts_->exit_on_last_window_closed = on;
  return *this;
}

std::expected<App, std::string> AppBuilder::build() {
  if (!parts_) return std::unexpected(std::string("the application builder was used up"));
  if (detail::g_built.exchange(true)) {
    return std::unexpected(std::string("the application is already built"));
  }
  // gtk_init_check returns false where gtk_init would end the process, so the caller can report
  // the missing display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display: ") + (display ? display : ""));
  }
  // From here on the calling thread counts as the main thread, and run() insists on being called
  // from it.
  detail::mark_main_thread();

  auto state = std::make_shared<detail::AppState>(std::move(parts_->context));
  state->self = state;
  state->handler = std::move(parts_->handler);
  state->setup = std::move(parts_->setup);
  state->exit_on_last_window_closed = parts_->exit_on_last_window_closed;
  // The settings have been moved out; a null parts_ makes a later build() answer "used up".
  parts_.reset();

  if (auto ready = detail::prepare_web_data(*state); !ready) return std::unexpected(ready.error());
  detail::set_default_icon(state->context.default_icon);
  detail::register_core_commands(*state);
  return App(state->handle());
}

std::string_view page_api_script() {
  return embedded::page_api_js_text;
}

}  // namespace tovek::framework
