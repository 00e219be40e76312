// The framework's own commands, which the page API itself relies on, and
// their manifest. A capability grants them all with "core:default".
#include <algorithm>

#include "backend.h"

namespace tovek::framework {
namespace detail {
namespace {

// Event names reach the page inside a script literal; they are kept to a
// plain alphabet anyway so that they read the same in every log.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '/' || c == '.';
  });
}

// Reads {event, id} for listen and unlisten.
struct ListenArgs {
  Window window;
  std::string event;
  uint64_t id;
};

std::expected<ListenArgs, std::string> listen_args(CommandCall& call) {
  auto window = call.calling_window();
  if (!window) return std::unexpected(window.error());
  auto event = call.text("event");
  if (!event) return std::unexpected(event.error());
  auto id = call.optional_count("id");
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(argument_missing_text(call.name(), "id"));
  if (!valid_event_name(*event)) {
    return std::unexpected(
        argument_type_text(call.name(), "event", "an event name of letters, digits and -_:/."));
  }
  return ListenArgs{*window, std::move(*event), **id};
}

void event_listen(CommandCall& call) {
  auto args = listen_args(call);
  if (!args) return call.reject(args.error());
  auto& state = *WindowAccess::state(args->window);
  if (state.window == nullptr) return call.reject(std::string(kWindowClosed));
  state.listeners[args->event].insert(args->id);
  call.resolve(nullptr);
}

void event_unlisten(CommandCall& call) {
  auto args = listen_args(call);
  if (!args) return call.reject(args.error());
  auto& state = *WindowAccess::state(args->window);
  if (auto it = state.listeners.find(args->event); it != state.listeners.end()) {
    it->second.erase(args->id);
    if (it->second.empty()) state.listeners.erase(it);
  }
  call.resolve(nullptr);
}

// Answers `query` on the calling window.
template <class Query>
void window_query(CommandCall& call, Query query) {
  auto window = call.calling_window();
  if (!window) return call.reject(window.error());
  auto value = query(*window);
  if (!value) return call.reject(value.error());
  call.resolve(*value);
}

void window_label(CommandCall& call) {
  window_query(
      call, [](const Window& w) -> std::expected<std::string, std::string> { return w.label(); });
}
void window_title(CommandCall& call) {
  window_query(call, [](const Window& w) { return w.title(); });
}
void window_inner_size(CommandCall& call) {
  window_query(call, [](const Window& w) -> std::expected<nlohmann::json, std::string> {
    auto size = w.inner_size();
    if (!size) return std::unexpected(size.error());
    return nlohmann::json{{"width", size->width}, {"height", size->height}};
  });
}
void window_is_visible(CommandCall& call) {
  window_query(call, [](const Window& w) { return w.is_visible(); });
}
void window_is_focused(CommandCall& call) {
  window_query(call, [](const Window& w) { return w.is_focused(); });
}
void window_is_maximized(CommandCall& call) {
  window_query(call, [](const Window& w) { return w.is_maximized(); });
}
void window_is_fullscreen(CommandCall& call) {
  window_query(call, [](const Window& w) { return w.is_fullscreen(); });
}
void window_is_decorated(CommandCall& call) {
  window_query(call, [](const Window& w) { return w.is_decorated(); });
}

void webview_url(CommandCall& call) {
  window_query(call, [](const Window& w) -> std::expected<std::string, std::string> {
    auto address = w.url();
    if (!address) return std::unexpected(address.error());
    return address->href();
  });
}

void app_name(CommandCall& call) {
  call.resolve(call.app().config().product_name);
}
void app_version(CommandCall& call) {
  call.resolve(call.app().config().version);
}
void app_identifier(CommandCall& call) {
  call.resolve(call.app().config().identifier);
}

// The core sets in the order the framework registers them.
constexpr CoreCommand kEvents[] = {
    {"core_event_listen", event_listen},
    {"core_event_unlisten", event_unlisten},
};
constexpr CoreCommand kWindows[] = {
    {"core_window_label", window_label},
    {"core_window_title", window_title},
    {"core_window_inner_size", window_inner_size},
    {"core_window_is_visible", window_is_visible},
    {"core_window_is_focused", window_is_focused},
    {"core_window_is_maximized", window_is_maximized},
    {"core_window_is_fullscreen", window_is_fullscreen},
    {"core_window_is_decorated", window_is_decorated},
};
constexpr CoreCommand kWebViews[] = {
    {"core_webview_url", webview_url},
};
constexpr CoreCommand kApplication[] = {
    {"core_app_name", app_name},
    {"core_app_version", app_version},
    {"core_app_identifier", app_identifier},
};

template <class F>
void for_each_core_command(F&& fn) {
  for (const auto& command : kEvents) fn(command);
  for (const auto& command : kWindows) fn(command);
  for (const auto& command : kWebViews) fn(command);
  for (const auto& command : kApplication) fn(command);
}

// "core_event_listen" -> "allow-event-listen"
std::string permission_for(std::string_view command) {
  std::string name(command.substr(std::string_view("core_").size()));
  std::ranges::replace(name, '_', '-');
  return "allow-" + name;
}

}  // namespace

void register_core_commands(AppState& app) {
  for_each_core_command(
      [&](const CoreCommand& command) { app.core_commands.emplace(command.name, command); });
}

}  // namespace detail

Manifest core_manifest() {
  Manifest manifest;
  std::vector<std::string> set;
  detail::for_each_core_command([&](const detail::CoreCommand& command) {
    std::string identifier = detail::permission_for(command.name);
    manifest.permissions.push_back(Permission{identifier, {command.name}, {}});
    set.push_back(std::move(identifier));
  });
  manifest.default_set = "default";
  manifest.permission_sets.emplace("default", std::move(set));
  return manifest;
}

}  // namespace tovek::framework
