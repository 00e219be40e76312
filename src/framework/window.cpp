// Windows and their web views: building, signals, operations, and the
// platform web view facade.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>

#include "backend.h"
#include "main_thread.h"
#include "web_error.h"

namespace tovek::framework {
namespace detail {
namespace {

using WeakWindow = std::weak_ptr<WindowState>;

// GLib calls this when a signal connection goes away, either through a disconnect or when the
// instance is destroyed. It deletes the WeakWindow that connect() allocated, so each connection
// owns exactly one and no callback frees its own data.
void free_weak_window(gpointer data, GClosure*) {
  delete static_cast<WeakWindow*>(data);
}

// Connects `callback` with its own weak reference to the window, freed with
// the connection.
void connect(gpointer instance, const char* signal, GCallback callback,
             const std::shared_ptr<WindowState>& state) {
  // The state is passed as a weak reference so that a signal connection never keeps a WindowState
  // alive. The new WeakWindow belongs to the connection from here on and is released by
  // free_weak_window.
  g_signal_connect_data(instance, signal, callback, new WeakWindow(state), free_weak_window,
                        GConnectFlags(0));
}

// Turns a callback's user data back into a strong reference, which keeps the state alive until the
// callback returns even if a handler drops the other owners meanwhile. The result is null once the
// state is gone, so each caller has to test it.
std::shared_ptr<WindowState> lock(gpointer data) {
  return static_cast<WeakWindow*>(data)->lock();
}

// No exception may unwind through the toolkit.
template <class F>
void guarded(const char* what, F&& fn) {
  // GTK and WebKit are C code with no way to pass a C++ exception on, so application handlers run
  // inside this wrapper. The std::exception branch comes first because only there is a message
  // available to append to `what`.
  try {
    fn();
  } catch (const std::exception& e) {
    fatal(std::string(what) + ": " + e.what());
  } catch (...) {
    fatal(std::string(what) + ": unknown exception");
  }
}

// Delivers an event to the handlers in the order they were registered. Working on a copy also
// keeps the loop valid when a handler closes the window, since destroy_cb then clears
// state.event_handlers in the middle of it. A handler added during an event first hears the next
// one.
void fire(WindowState& state, const WindowEvent& event) {
  // A handler may add handlers; iterate over the ones present now.
  auto handlers = state.event_handlers;
  for (auto& handler : handlers) guarded("window event handler", [&] { handler(event); });
}

// ---- centering ----------------------------------------------------------------------

// What the window manager draws around the client area, as it says now.
constexpr char kFrameExtents[] = "_NET_FRAME_EXTENTS";
// States in which the window manager, not the window, decides the place.
constexpr GdkWindowState kPlacedStates = GdkWindowState(
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED);
// How long a centered window follows the window manager's late answers.
constexpr gint64 kCenterSettleTime = 2 * G_USEC_PER_SEC;

// The member order left, right, top, bottom is that of the _NET_FRAME_EXTENTS property.
// frame_extents() fills the struct by position, so reordering the members would silently swap the
// sides.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// Read from the X server, not from the toolkit's copy of the geometry: the
// toolkit's size may still be the one before a resize in flight, so the
// difference between it and the outer size would not be the frame. Without
// a window manager that says, there is no frame to account for.
FrameExtents frame_extents(GdkWindow* gdk_window) {
  FrameExtents frame;
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // Asks for four 32-bit items, 16 bytes in all. On failure nothing was allocated and the all-zero
  // frame is returned, which makes move_to_center() center the client area alone.
  if (gdk_property_get(gdk_window, gdk_atom_intern_static_string(kFrameExtents),
                       gdk_atom_intern_static_string("CARDINAL"), 0, 4 * 4, FALSE, &type, &format,
                       &length, &data) == FALSE) {
    return frame;
  }
  // The length asked for is in bytes; items of format 32 come back as C longs.
  if (format == 32 && length >= int(4 * sizeof(long))) {
    // With 8-byte longs the four items arrive as 32 bytes, which is why the length is checked
    // against sizeof(long) and the data is read as longs rather than as 32-bit integers.
    const auto* values = reinterpret_cast<const long*>(data);
    // The values come from another process, so each is held to 0..10000 before it is narrowed to
    // int and enters the centering arithmetic. A value of -5 becomes 0.
    auto clamp = [](long v) { return int(std::clamp(v, 0L, 10000L)); };
    frame = {clamp(values[0]), clamp(values[1]), clamp(values[2]), clamp(values[3])};
  }
  // The buffer is released outside the format check because a property of an unexpected format or
  // length is allocated as well.
  g_free(data);
  return frame;
}

// Moves the window's frame to the middle of its monitor's work area, for the
// size last asked for (the window will have it when the move is done).
bool move_to_center(WindowState& state, GdkWindow* gdk_window) {
  // Uses the monitor the window is on now, not the primary one. Without a monitor nothing is
  // moved, and the false return lets Window::center() report an error.
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (monitor == nullptr) return false;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  // A resize is only a request until configure_cb sees it applied, and until then
  // gtk_window_get_size() may still give the old size. Centering with that size would leave the
  // window off the middle once the resize lands.
  if (state.pending_size) {
    width = int(std::lround(state.pending_size->width));
    height = int(std::lround(state.pending_size->height));
  } else {
    gtk_window_get_size(state.window, &width, &height);
  }
  FrameExtents frame = frame_extents(gdk_window);
  // For a work area at (0, 40) of 1920x1040, a client size of 800x600 and a frame of 1, 1, 30, 2,
  // x is (1920 - 802) / 2 = 559 and y is 40 + (1040 - 632) / 2 = 244. A window larger than the
  // area gives an offset below the area's corner; the move then uses the corner itself, so the top
  // left stays on screen.
  int x = area.x + (area.width - (width + frame.left + frame.right)) / 2;
  int y = area.y + (area.height - (height + frame.top + frame.bottom)) / 2;
  // The frame's top left corner is the reference point of a move.
  gtk_window_move(state.window, std::max(area.x, x), std::max(area.y, y));
  return true;
}

// After a center(), the window manager may still be leaving full screen or
// maximized, changing the frame or applying a resize; each of those moves
// the window off the middle again, so each puts it back, for a while only.
void center_again(WindowState& state) {
  // center_until is a deadline on the monotonic clock, in microseconds, set by Window::center().
  // Once it has passed, the same signals leave the window where the user or the window manager put
  // it.
  if (state.window == nullptr || g_get_monotonic_time() > state.center_until) return;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(state.window));
  // While the window is maximized, full screen or minimized a move would be pointless. Leaving
  // that state raises another window-state event, and window_state_cb tries again then.
  if (gdk_window == nullptr || (gdk_window_get_state(gdk_window) & kPlacedStates) != 0) return;
  (void)move_to_center(state, gdk_window);
}

// ---- window signals ----------------------------------------------------------------

gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  // The event is a notice and not a question: handlers have no return value through which they
  // could keep the window open, and FALSE lets GTK go on to destroy it, which leads to destroy_cb.
  if (auto state = lock(data)) fire(*state, CloseRequested{});
  return FALSE;  // go on and destroy the window
}

gboolean focus_in_cb(GtkWidget*, GdkEventFocus*, gpointer data) {
  if (auto state = lock(data)) fire(*state, FocusChanged{true});
  return FALSE;
}

gboolean focus_out_cb(GtkWidget*, GdkEventFocus*, gpointer data) {
  if (auto state = lock(data)) fire(*state, FocusChanged{false});
  return FALSE;
}

// GTK sends this for moves, resizes and restacking alike, so the geometry is compared with the
// last one seen and only real changes become events. When both changed, Resized is fired before
// Moved.
gboolean configure_cb(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto state = lock(data);
  if (!state) return FALSE;
  int x = 0, y = 0, width = 0, height = 0;
  // Position and size are both read before any handler runs, because a Resized handler may close
  // the window and the Moved check below still needs the values.
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // The pending size is rounded the same way as in the resize request, so 800.4 matches a reported
  // width of 800. Once it matches, the toolkit's own size is right again and move_to_center() can
  // use it.
  if (state->pending_size && std::lround(state->pending_size->width) == width &&
      std::lround(state->pending_size->height) == height) {
    state->pending_size.reset();
  }
  if (width != state->last_width || height != state->last_height) {
    // The new size is stored before the handlers run, so that a nested configure event with the
    // same size is not reported twice.
    state->last_width = width;
    state->last_height = height;
    // A pure move (the user dragging) leaves a centered window where it is.
    center_again(*state);
    fire(*state, Resized{LogicalSize{double(width), double(height)}});
  }
  if (x != state->last_x || y != state->last_y) {
    state->last_x = x;
    state->last_y = y;
    fire(*state, Moved{x, y});
  }
  return FALSE;
}

gboolean window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (auto state = lock(data)) {
    // The flag follows what the window manager reports, not what set_fullscreen() asked for.
    // is_fullscreen() therefore changes only when this event arrives, not when the request is
    // made.
    state->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if ((event->changed_mask & kPlacedStates) != 0) center_again(*state);
  }
  return FALSE;
}

// The frame may get its real extents only after the window was centered, for example when
// decorations are switched. The new extents shift the middle, so the position is computed again.
// These events arrive only because build_window() adds GDK_PROPERTY_CHANGE_MASK.
gboolean property_notify_cb(GtkWidget*, GdkEventProperty* event, gpointer data) {
  if (event->atom == gdk_atom_intern_static_string(kFrameExtents)) {
    if (auto state = lock(data)) center_again(*state);
  }
  return FALSE;
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto state = lock(data);
  // GTK may emit "destroy" more than once for a widget. The null window pointer marks the first
  // pass as done, so Destroyed is fired a single time.
  if (!state || state->window == nullptr) return;
  // The pointers are cleared before anything else, so that a Destroyed handler calling a Window
  // method gets kWindowClosed from on_window() instead of reaching a widget that is being torn
  // down.
  state->window = nullptr;
  state->view = nullptr;
  state->listeners.clear();
  auto app = state->app.lock();
  bool last = false;
  if (app) {
    // The mutex is held for the map update only. It is released before Destroyed is fired, since a
    // handler may well call something that takes windows_mutex itself.
    std::lock_guard lock(app->windows_mutex);
    auto it = app->windows.find(state->label);
    // The entry is removed only if it still refers to this very state, so another window
    // registered under the same label would stay in the map.
    if (it != app->windows.end() && it->second == state) app->windows.erase(it);
    last = app->windows.empty();
  }
  fire(*state, Destroyed{});
  // Handlers may capture Window objects, which hold the state strongly. Dropping them here breaks
  // such cycles so that the state can be freed.
  state->event_handlers.clear();
  state->load_failed_handlers.clear();
  state->unshowable_handlers.clear();
  // The exiting check keeps an exit already in progress, which destroys the windows one by one,
  // from asking for another exit when the last of them goes.
  if (app && last && app->exit_on_last_window_closed && !app->exiting) app->handle().exit(0);
}

// ---- web view signals --------------------------------------------------------------

void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // Worth a line: the page is gone, and with it its listeners and calls.
  auto state = lock(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  std::fprintf(stderr, "tovek framework: the page of window %s %s\n",
               state ? state->label.c_str() : "?", why);
  if (state) state->listeners.clear();
}

GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Pages never open windows of their own: a popup would share no channel
  // and escape the capability's window rules.
  return nullptr;
}

// Each request is denied at once without asking the user. Returning TRUE tells WebKit that the
// request has been answered, so its default handling does not run.
gboolean permission_request_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto state = lock(data);
  if (!state) return;
  if (event == WEBKIT_LOAD_STARTED) {
    // The flag belongs to a single load. A TLS failure that was handled may not be followed by
    // "load-failed", so without this reset a later, unrelated failure could be taken for the old
    // one.
    state->tls_failure_reported = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    // At commit the view's address is that of the new document, after redirects. It is what
    // Window::url() returns, so a navigation that has only started does not show there yet.
    const char* uri = webkit_web_view_get_uri(view);
    state->committed_address = url::parse(uri != nullptr ? uri : "about:blank");
    // A new document: the old one's listeners went with it.
    state->listeners.clear();
  }
}

// Lists the schemes that the view itself may load. An address such as mailto:someone falls outside
// the list, and decide_policy_cb then hands it to the unshowable handlers.
bool showable_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == kAssetScheme || scheme == "about" ||
         scheme == "data" || scheme == "blob";
}

// Decided before the load, so that an address the view cannot show never
// becomes a failed load (which would replace the page with an error page).
gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Response decisions are of a different class, so the cast below would be wrong for them. FALSE
  // leaves them to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto address = url::parse(uri != nullptr ? uri : "");
  if (address && showable_scheme(address->scheme())) return FALSE;  // the engine decides
  // From here the navigation is dropped and the current page stays. Only an address that parses
  // and was meant for this view reaches the handlers; an unparsable one or one meant for a new
  // window ends silently.
  webkit_policy_decision_ignore(decision);
  if (!address || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  if (auto state = lock(data)) {
    auto handlers = state->unshowable_handlers;
    for (auto& handler : handlers) {
      guarded("unshowable navigation handler", [&] { handler(*address); });
    }
  }
  return TRUE;
}

// Asks the load failure handlers in order until one returns true, so an earlier handler hides the
// failure from later ones. The result goes back to WebKit, where true means that no default error
// page is shown. A missing address is passed as an empty string, and the view handed to handlers
// is valid only during the call.
bool report_load_failure(WindowState& state, int32_t status, const char* failing_uri) {
  auto handlers = state.load_failed_handlers;
  bool handled = false;
  std::string_view uri = failing_uri != nullptr ? failing_uri : "";
  for (auto& handler : handlers) {
    guarded("load failure handler", [&] { handled = handler(status, uri); });
    if (handled) break;
  }
  return handled;
}

gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto state = lock(data);
  if (!state) return FALSE;
  // When load_failed_tls_cb answers FALSE, WebKit goes on to emit "load-failed" for the same load.
  // The stored answer is returned here, so handlers hear of one failure once and with the
  // certificate's status.
  if (state->tls_failure_reported) {
    // Already reported with its certificate's status; answer as then.
    state->tls_failure_reported = false;
    return state->tls_failure_handled;
  }
  // The domain is compared by its text. A timed out socket, for example, arrives as
  // "g-io-error-quark" with G_IO_ERROR_TIMED_OUT and becomes kWebErrorTimeout, 7.
  int32_t status = error != nullptr
                       ? web_error_status(g_quark_to_string(error->domain), error->code)
                       : int32_t{kWebErrorUnknown};
  return report_load_failure(*state, status, failing_uri);
}

// Runs before the general failure signal and sees the certificate flags, which the GError there
// does not carry. Flags for both an unknown issuer and an expired certificate give
// kWebErrorCertificateExpired.
gboolean load_failed_tls_cb(WebKitWebView*, gchar* failing_uri, GTlsCertificate*,
                            GTlsCertificateFlags errors, gpointer data) {
  auto state = lock(data);
  if (!state) return FALSE;
  bool handled =
      report_load_failure(*state, web_error_status_for_certificate(uint32_t(errors)), failing_uri);
  state->tls_failure_reported = true;
  state->tls_failure_handled = handled;
  return handled;
}

// ---- drag and drop (only with the framework's handler on) ------------------------

gboolean drag_motion_cb(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
  // The drag source has to be told on each motion that a drop is acceptable here; without this
  // status the drop would be refused. TRUE marks the position as a drop zone.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

void drag_leave_cb(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean drag_drop_cb(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  GdkAtom target = gdk_atom_intern_static_string("text/uri-list");
  // The data is only requested here. It arrives later in drag_data_received_cb, which is also
  // where the drag is finished.
  gtk_drag_get_data(widget, context, target, time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void drag_data_received_cb(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer user_data) {
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  FilesDropped dropped;
  // The result is null when the selection holds no URI list. The list then stays empty, the drag
  // is finished as unsuccessful, and FilesDropped is still fired with no entries.
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) dropped.uris.emplace_back(*uri);
    g_strfreev(uris);
  }
  // The third argument is FALSE because the drop is a copy: the source must not delete its files.
  // The drag is finished before the handlers run, so a slow handler does not keep the source
  // waiting.
  gtk_drag_finish(context, !dropped.uris.empty(), FALSE, time);
  if (auto state = lock(user_data)) fire(*state, dropped);
}

void install_drop_handler(WebKitWebView* view, const std::shared_ptr<WindowState>& state) {
  // Connected before the web view's own class handlers run, and stopping the
  // emission, so the engine never sees the drop (nor navigates to it).
  connect(view, "drag-motion", G_CALLBACK(drag_motion_cb), state);
  connect(view, "drag-leave", G_CALLBACK(drag_leave_cb), state);
  connect(view, "drag-drop", G_CALLBACK(drag_drop_cb), state);
  connect(view, "drag-data-received", G_CALLBACK(drag_data_received_cb), state);
}

// Accepts 1 to 100000 in each direction. The upper bound keeps the later lround() and int
// conversions in range, and the finite check rejects NaN and infinity.
bool valid_size(LogicalSize size) {
  return std::isfinite(size.width) && std::isfinite(size.height) && size.width >= 1 &&
         size.height >= 1 && size.width <= 100000 && size.height <= 100000;
}

// The toolkit takes titles as C strings, which end at the first NUL.
constexpr std::string_view kTitleNul = "the title holds a NUL character";
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::string label_error(std::string_view label, std::string_view what) {
  return "window \"" + std::string(label) + "\": " + std::string(what);
}

}  // namespace

// Validates everything that can fail before the first GTK or WebKit object is created, so the
// error returns have nothing to undo. The state, script manager, view and window are then built in
// that order, signals are connected, the window is registered, and the load starts last.
std::expected<Window, std::string> build_window(AppState& app, WindowSpec spec) {
  if (spec.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (!valid_size(spec.inner_size)) return std::unexpected(label_error(spec.label, "invalid size"));
  if (spec.min_inner_size && !valid_size(*spec.min_inner_size)) {
    return std::unexpected(label_error(spec.label, "invalid minimum size"));
  }
  if (holds_nul(spec.title)) return std::unexpected(label_error(spec.label, kTitleNul));
  std::string uri;
  if (const auto* external = std::get_if<ExternalContent>(&spec.content)) {
    uri = external->address.href();
  } else {
    std::string path = std::get<AssetContent>(spec.content).path;
    // Asset paths are looked up with a leading slash, so "index.html" becomes "/index.html" and an
    // empty path becomes "/".
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    if (!app.context.assets.contains(path)) {
      return std::unexpected(label_error(spec.label, "no asset " + path));
    }
    uri = asset_uri(path);
  }
  {
    std::lock_guard lock(app.windows_mutex);
    if (app.windows.contains(spec.label)) {
      return std::unexpected(label_error(spec.label, "a window with this label already exists"));
    }
  }

  auto state = std::make_shared<WindowState>(spec.label, app.self);
  state->key = new_channel_key();
  state->min_size = spec.min_inner_size;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_channel(app, state, manager);
  // Scripts are added before the view loads anything, so they run at the start of the first
  // document too and of each later one, but in the top frame only and not in embedded frames.
  for (const std::string& source : spec.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  // A warmed-up view lends its running web process to this one.
  auto* view = WEBKIT_WEB_VIEW(
      app.warm_view != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", app.warm_view, "web-context",
                         app.web_context, "user-content-manager", manager, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                         "user-content-manager", manager, nullptr));
  // The view holds its own reference to the manager, so the one from its creation is given up
  // here.
  g_object_unref(manager);
  if (app.warm_view != nullptr) {
    // The warm view serves a single window. Its reference is dropped only after the new view has
    // been created with it, and the null pointer sends later windows down the other branch.
    g_object_unref(app.warm_view);
    app.warm_view = nullptr;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), int(std::lround(spec.inner_size.width)),
                              int(std::lround(spec.inner_size.height)));
  if (spec.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = int(std::lround(spec.min_inner_size->width));
    geometry.min_height = int(std::lround(spec.min_inner_size->height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focus);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // The pointers are set before the signals are connected, because the callbacks and on_window()
  // take a null window to mean a closed one.
  state->window = GTK_WINDOW(window);
  state->view = view;

  connect(window, "delete-event", G_CALLBACK(delete_event_cb), state);
  connect(window, "destroy", G_CALLBACK(destroy_cb), state);
  connect(window, "focus-in-event", G_CALLBACK(focus_in_cb), state);
  connect(window, "focus-out-event", G_CALLBACK(focus_out_cb), state);
  connect(window, "configure-event", G_CALLBACK(configure_cb), state);
  connect(window, "window-state-event", G_CALLBACK(window_state_cb), state);
  // A GDK window receives property changes only if asked to. Without this mask property_notify_cb
  // would never hear of new frame extents.
  gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
  connect(window, "property-notify-event", G_CALLBACK(property_notify_cb), state);
  g_signal_connect(view, "create", G_CALLBACK(create_cb), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_request_cb), nullptr);
  connect(view, "load-changed", G_CALLBACK(load_changed_cb), state);
  connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), state);
  connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), state);
  connect(view, "load-failed", G_CALLBACK(load_failed_cb), state);
  connect(view, "load-failed-with-tls-errors", G_CALLBACK(load_failed_tls_cb), state);
  if (spec.drag_drop_handler) install_drop_handler(view, state);

  {
    // Registration comes after the signals are connected, so a window found in the map already has
    // the destroy_cb that will take it out again.
    std::lock_guard lock(app.windows_mutex);
    app.windows.emplace(spec.label, state);
  }

  // Asking before the window is shown lets it appear maximized at once instead of first at its
  // normal size.
  if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) {
    gtk_widget_show(window);
    if (spec.focus) {
      gtk_widget_grab_focus(GTK_WIDGET(view));
      gtk_window_present(GTK_WINDOW(window));
    }
  }
  // Loading starts after the signals are connected, so the handlers see the first load's policy
  // decision, commit or failure as well.
  webkit_web_view_load_uri(view, uri.c_str());
  return WindowAccess::make(state);
}

void destroy_all_windows(AppState& app) {
  // Works on a copy because each destruction runs destroy_cb, which takes windows_mutex and erases
  // from the map. Holding the lock or iterating over the map itself would not survive that.
  std::vector<std::shared_ptr<WindowState>> all;
  {
    std::lock_guard lock(app.windows_mutex);
    for (auto& [label, state] : app.windows) all.push_back(state);
  }
  for (auto& state : all) {
    // A Destroyed handler of an earlier window may already have closed this one, hence the check
    // for each window.
    if (state->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state->window));
  }
}

}  // namespace detail

namespace {

using detail::WindowState;

std::unexpected<std::string> closed() {
  return std::unexpected(std::string(kWindowClosed));
}

// Runs `fn` with the live window on the main thread, or answers kWindowClosed.
template <class F>
auto on_window(const std::shared_ptr<WindowState>& state, F&& fn)
    -> std::invoke_result_t<F&, WindowState&> {
  using R = std::invoke_result_t<F&, WindowState&>;
  // The lambda needs an explicit return type because closed() and fn give different types. The
  // window is tested on the main thread, the same thread on which destroy_cb clears it, so it
  // cannot vanish between the test and the call.
  return run_on_main([&]() -> R {
    if (state == nullptr || state->window == nullptr) return closed();
    return fn(*state);
  });
}

std::expected<void, std::string> ok() {
  return {};
}

// A load during a clear could have its fresh data wiped, so the address waits until the last clear
// is done. Only one address is kept: with two navigations during a clear, the later one wins.
void start_navigation(WindowState& state, const std::string& uri) {
  if (state.clears_in_flight > 0) {
    state.deferred_navigation = uri;
    return;
  }
  webkit_web_view_load_uri(state.view, uri.c_str());
}

// Carried through WebKit's asynchronous clear as user data. The window is held weakly so that a
// clear in flight does not keep a closed window's state alive.
struct ClearRequest {
  std::weak_ptr<WindowState> window;
  std::function<void(std::optional<std::string>)> done;
};

void clear_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership back from start_clear(), so the request is freed on each path out of this
  // function.
  std::unique_ptr<ClearRequest> request(static_cast<ClearRequest*>(data));
  GError* error = nullptr;
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  std::optional<std::string> failure;
  if (error != nullptr) {
    failure = error->message;
    g_error_free(error);
  }
  if (auto state = request->window.lock()) {
    // The counter goes down for failed clears too, otherwise a deferred navigation would wait
    // forever. With two clears in flight the first completion leaves 1 and loads nothing; the
    // second reaches 0 and starts the deferred load.
    if (--state->clears_in_flight == 0 && state->deferred_navigation && state->view != nullptr) {
      // The address is moved out and the slot emptied before loading, so that a later clear does
      // not repeat this navigation.
      std::string uri = std::move(*state->deferred_navigation);
      state->deferred_navigation.reset();
      webkit_web_view_load_uri(state->view, uri.c_str());
    }
  }
  if (request->done) request->done(std::move(failure));
}

// Must run on the main thread with a live view. The time span of 0 means data of any age, and each
// increment of clears_in_flight is matched by one decrement in clear_done_cb.
void start_clear(const std::shared_ptr<WindowState>& state,
                 std::function<void(std::optional<std::string>)> done) {
  WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(state->view);
  ++state->clears_in_flight;
  webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, clear_done_cb,
                                    new ClearRequest{state, std::move(done)});
}

struct ScriptRequest {
  PlatformWebView::ScriptDone done;
};

void script_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptRequest> request(static_cast<ScriptRequest*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Without a callback the outcome is of no interest, but the error or the value still has to be
  // released.
  if (!request->done) {
    if (error != nullptr) g_error_free(error);
    if (value != nullptr) g_object_unref(value);
    return;
  }
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "script failed";
    if (error != nullptr) g_error_free(error);
    request->done(std::unexpected(std::move(message)));
    return;
  }
  // JSON has no undefined, so a script without a result is reported as "null". The same text is
  // used when the value has no JSON form, such as a function.
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  request->done(std::move(json));
}

}  // namespace

// ---- Window ---------------------------------------------------------------------------

const std::string& Window::label() const {
  return state_->label;
}

bool Window::is_closed() const {
  // Read on the main thread because destroy_cb changes the pointer there.
  return run_on_main([&] { return state_->window == nullptr; });
}

std::expected<void, std::string> Window::show() const {
  return on_window(state_, [](WindowState& s) {
    gtk_widget_show(GTK_WIDGET(s.window));
    return ok();
  });
}

std::expected<void, std::string> Window::hide() const {
  return on_window(state_, [](WindowState& s) {
    gtk_widget_hide(GTK_WIDGET(s.window));
    return ok();
  });
}

std::expected<void, std::string> Window::focus() const {
  return on_window(state_, [](WindowState& s) {
    gtk_window_present_with_time(s.window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(s.view));
    return ok();
  });
}

std::expected<void, std::string> Window::close() const {
  // The lambda holds its own strong reference, since the posted task below may run after this
  // Window object is gone.
  return on_window(state_, [state = state_](WindowState& s) {
    // Like the close button, but at once: afterwards the window is gone. A
    // page call of this window being delivered (a command closing its own
    // window) still needs the web view, so the window then goes first thing
    // on the loop's next turn.
    if (s.destroy_posted) return ok();
    // Destroying a widget directly does not raise "delete-event", so CloseRequested is fired by
    // hand here to match the close button.
    detail::fire(s, CloseRequested{});
    if (s.deliveries > 0) {
      s.destroy_posted = true;
      post_to_main(
          [state] {
            // The window may have been destroyed in some other way between posting and running, so
            // it is checked again.
            if (state->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state->window));
          },
          MainPriority::ahead);
    } else if (s.window != nullptr) {
      // The check just above is needed because a CloseRequested handler may itself have closed the
      // window.
      gtk_widget_destroy(GTK_WIDGET(s.window));
    }
    return ok();
  });
}

std::expected<void, std::string> Window::maximize() const {
  return on_window(state_, [](WindowState& s) {
    gtk_window_maximize(s.window);
    return ok();
  });
}

std::expected<void, std::string> Window::unmaximize() const {
  return on_window(state_, [](WindowState& s) {
    gtk_window_unmaximize(s.window);
    return ok();
  });
}

std::expected<void, std::string> Window::set_fullscreen(bool on) const {
  return on_window(state_, [on](WindowState& s) {
    if (on) {
      gtk_window_fullscreen(s.window);
    } else {
      gtk_window_unfullscreen(s.window);
    }
    return ok();
  });
}

std::expected<void, std::string> Window::set_decorations(bool on) const {
  return on_window(state_, [on](WindowState& s) {
    gtk_window_set_decorated(s.window, on);
    return ok();
  });
}

std::expected<void, std::string> Window::set_title(std::string_view title) const {
  // Checked before going to the main thread, so a bad title is reported as such even when the
  // window is already closed.
  if (detail::holds_nul(title)) return std::unexpected(std::string(detail::kTitleNul));
  std::string text(title);
  return on_window(state_, [&](WindowState& s) {
    gtk_window_set_title(s.window, text.c_str());
    return ok();
  });
}

std::expected<void, std::string> Window::set_inner_size(double width, double height) const {
  if (!detail::valid_size(LogicalSize{width, height})) {
    return std::unexpected(std::string("invalid window size"));
  }
  return on_window(state_, [&](WindowState& s) {
    LogicalSize size{width, height};
    // With a minimum of 400x300, a request for 300x500 is remembered as 400x500. Remembering
    // 300x500 would leave pending_size set for good, as configure_cb would never see that size,
    // and centering would use a wrong width.
    if (s.min_size) {
      // The toolkit keeps the minimum anyway; remember what it will do.
      size.width = std::max(size.width, s.min_size->width);
      size.height = std::max(size.height, s.min_size->height);
    }
    s.pending_size = size;
    gtk_window_resize(s.window, int(std::lround(size.width)), int(std::lround(size.height)));
    return ok();
  });
}

std::expected<void, std::string> Window::center() const {
  return on_window(state_, [](WindowState& s) -> std::expected<void, std::string> {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window));
    if (gdk_window == nullptr) {
      // Not on screen yet: let the toolkit place it when it appears.
      gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
      return ok();
    }
    if (!detail::move_to_center(s, gdk_window)) {
      return std::unexpected(std::string("the window is on no monitor"));
    }
    // Starts the period in which center_again() repeats the move, two seconds from now. Calling
    // center() again starts it anew.
    s.center_until = g_get_monotonic_time() + detail::kCenterSettleTime;
    return ok();
  });
}

std::expected<bool, std::string> Window::is_visible() const {
  return on_window(state_, [](WindowState& s) -> std::expected<bool, std::string> {
    return gtk_widget_get_visible(GTK_WIDGET(s.window)) != FALSE;
  });
}

std::expected<bool, std::string> Window::is_focused() const {
  return on_window(state_, [](WindowState& s) -> std::expected<bool, std::string> {
    return gtk_window_is_active(s.window) != FALSE;
  });
}

std::expected<bool, std::string> Window::is_maximized() const {
  return on_window(state_, [](WindowState& s) -> std::expected<bool, std::string> {
    return gtk_window_is_maximized(s.window) != FALSE;
  });
}

std::expected<bool, std::string> Window::is_fullscreen() const {
  return on_window(state_,
                   [](WindowState& s) -> std::expected<bool, std::string> { return s.fullscreen; });
}

std::expected<bool, std::string> Window::is_decorated() const {
  return on_window(state_, [](WindowState& s) -> std::expected<bool, std::string> {
    return gtk_window_get_decorated(s.window) != FALSE;
  });
}

std::expected<std::string, std::string> Window::title() const {
  return on_window(state_, [](WindowState& s) -> std::expected<std::string, std::string> {
    const char* title = gtk_window_get_title(s.window);
    return std::string(title != nullptr ? title : "");
  });
}

std::expected<LogicalSize, std::string> Window::inner_size() const {
  return on_window(state_, [](WindowState& s) -> std::expected<LogicalSize, std::string> {
    int width = 0, height = 0;
    gtk_window_get_size(s.window, &width, &height);
    return LogicalSize{double(width), double(height)};
  });
}

std::expected<url::Url, std::string> Window::url() const {
  return on_window(state_, [](WindowState& s) -> std::expected<url::Url, std::string> {
    if (!s.committed_address) {
      return std::unexpected(std::string("the current address does not parse"));
    }
    return *s.committed_address;
  });
}

std::expected<void, std::string> Window::navigate(const url::Url& address) const {
  std::string uri = address.href();
  return on_window(state_, [&](WindowState& s) {
    start_navigation(s, uri);
    return ok();
  });
}

std::expected<void, std::string> Window::clear_all_browsing_data() const {
  // The completion callback runs on the main loop, so waiting here on the main thread would block
  // the very loop that has to deliver it. The call therefore only starts the clear and does not
  // report its outcome.
  if (on_main_thread()) {
    return on_window(state_, [&](WindowState&) {
      start_clear(state_, nullptr);
      return ok();
    });
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> failure;
  };
  // Shared with the completion callback, which may still be unlocking the mutex when the waiting
  // thread returns.
  auto wait = std::make_shared<Wait>();
  auto started = on_window(state_, [&](WindowState&) {
    start_clear(state_, [wait](std::optional<std::string> failure) {
      std::lock_guard lock(wait->mutex);
      wait->failure = std::move(failure);
      wait->done = true;
      wait->cv.notify_all();
    });
    return ok();
  });
  // If the window was closed no clear was started, so no callback would ever end the wait below.
  if (!started) return started;
  std::unique_lock lock(wait->mutex);
  // The predicate covers a clear that finishes before this thread starts to wait, as well as
  // spurious wakeups.
  wait->cv.wait(lock, [&] { return wait->done; });
  if (wait->failure) return std::unexpected(std::move(*wait->failure));
  return {};
}

std::expected<void, std::string> Window::on_event(EventHandler handler) const {
  return on_window(state_, [&](WindowState& s) {
    s.event_handlers.push_back(std::move(handler));
    return ok();
  });
}

std::expected<void, std::string> Window::with_platform_webview(
    const std::function<void(PlatformWebView)>& fn) const {
  return on_window(state_, [&](WindowState&) {
    // fn runs on the main thread under guarded(). It may keep the facade, whose methods answer
    // kWindowClosed after the window has gone.
    detail::guarded("platform web view function",
                    [&] { fn(detail::WindowAccess::platform(state_)); });
    return ok();
  });
}

// ---- PlatformWebView ---------------------------------------------------------------

std::expected<void, std::string> PlatformWebView::on_load_failed(LoadFailedHandler handler) const {
  // The facade holds the state weakly. If it is gone, lock() gives null and on_window() answers
  // kWindowClosed.
  auto state = state_.lock();
  return on_window(state, [&](WindowState& s) {
    s.load_failed_handlers.push_back(std::move(handler));
    return ok();
  });
}

std::expected<void, std::string> PlatformWebView::on_unshowable_navigation(
    UnshowableHandler handler) const {
  auto state = state_.lock();
  return on_window(state, [&](WindowState& s) {
    s.unshowable_handlers.push_back(std::move(handler));
    return ok();
  });
}

std::expected<void, std::string> PlatformWebView::load_alternate_html(
    std::string_view html, std::string_view content_uri, std::string_view base_uri) const {
  // Copies are made because WebKit wants NUL-terminated strings and a string_view need not be
  // terminated. An empty base is passed as null, which selects WebKit's default base address.
  std::string page(html), content(content_uri), base(base_uri);
  auto state = state_.lock();
  return on_window(state, [&](WindowState& s) {
    webkit_web_view_load_alternate_html(s.view, page.c_str(), content.c_str(),
                                        base.empty() ? nullptr : base.c_str());
    return ok();
  });
}

std::expected<void, std::string> PlatformWebView::evaluate_script(std::string_view script,
                                                                  ScriptDone done) const {
  std::string source(script);
  auto state = state_.lock();
  return on_window(state, [&](WindowState& s) {
    // The length is passed explicitly, so the script text needs no terminator. The ScriptRequest
    // belongs to script_done_cb, which frees it. Success here means only that the script was
    // handed over; its result or error reaches `done` later.
    webkit_web_view_evaluate_javascript(s.view, source.data(), gssize(source.size()), nullptr,
                                        nullptr, nullptr, script_done_cb,
                                        new ScriptRequest{std::move(done)});
    return ok();
  });
}

}  // namespace tovek::framework
