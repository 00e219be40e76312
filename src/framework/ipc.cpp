// The command channel between a web view's page and the native side (wire
// format: wire.h). Events go the other way as a script evaluated in the top
// frame that calls the page API's key-checked dispatcher.
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

#include "backend.h"
#include "main_thread.h"
#include "spin.h"
#include "wire.h"

namespace tovek::framework::detail {
namespace {

// A call without the right key gets this and nothing else: it must not learn
// whether the command exists or what it would need.
constexpr char kRefused[] = "command channel: call refused";
constexpr size_t kKeyBytes = kKeyLength / 2;

using WeakWindow = std::weak_ptr<WindowState>;

// Everything needed to answer one message. The call holding it may end on a
// worker after the answer went out; the engine's objects are still released
// on the main thread.
class ReplyChannel {
 public:
  ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel() {
    run_on_main_or_post([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void send(char tag, std::string_view text) {
    std::string message;
    message.reserve(text.size() + 1);
    message.push_back(tag);
    message.append(text);
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  // A result as an engine value: null, a boolean or a number as itself,
  // anything else in a one-element array; as JSON text when it cannot be one
  // (a text that is not UTF-8). A text carried this way reaches the page as
  // fast as a bare string; prefixed with a tag and cut off again in the page,
  // it would take half as long again.
  void send_value(const nlohmann::json& result) {
    JSCValue* value = value_of(context_, result);
    if (value == nullptr) {
      send('r', result_text(result));
      return;
    }
    if (result.is_null() || result.is_boolean() || result.is_number()) {
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
      return;
    }
    GPtrArray* items = g_ptr_array_new();
    g_ptr_array_add(items, value);
    JSCValue* array = jsc_value_new_array_from_garray(context_, items);
    g_ptr_array_unref(items);
    g_object_unref(value);
    webkit_script_message_reply_return_value(reply_, array);
    g_object_unref(array);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

void send_now(ReplyChannel& channel, const Answer& answer) {
  if (answer.kind == Answer::Kind::resolved_value) {
    channel.send_value(answer.value);
  } else {
    channel.send(answer.kind == Answer::Kind::resolved ? 'r' : 'e', answer.text);
  }
}

void send_on_main(std::shared_ptr<ReplyChannel> channel, Answer answer) {
  if (on_main_thread()) {
    send_now(*channel, answer);
    return;
  }
  post_to_main(
      [channel = std::move(channel), answer = std::move(answer)] { send_now(*channel, answer); });
}

// A call handed to a worker is often answered within microseconds, while
// the engine's own work after its message signal would hold a posted answer
// back for longer than that. The main thread therefore waits this long for
// such an answer and sends it from within the signal.
constexpr auto kAnswerWait = std::chrono::microseconds(50);

// One call's answer: exactly once, whoever answers first. While the handler
// runs, a dropped responder is only noted, since the framework still decides
// between "not found" (the handler declined) and "ended without an answer".
// An answer from another thread while the main thread is still dispatching
// or waiting for it is handed to the main thread instead of being posted.
struct CallTracker {
  explicit CallTracker(std::string command, std::shared_ptr<ReplyChannel> channel)
      : command(std::move(command)), channel(std::move(channel)) {}

  // False when an answer was already given.
  bool claim() {
    std::lock_guard lock(mutex);
    if (answered) return false;
    answered = true;
    return true;
  }

  void accept(Answer answer) {
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      if (answer.kind == Answer::Kind::dropped && in_dispatch) {
        dropped = true;
        return;
      }
      answered = true;
      if ((in_dispatch || main_waiting) && !on_main_thread()) {
        handed = std::move(answer);
        handed_over.store(true, std::memory_order_release);
        return;
      }
    }
    send(std::move(answer));
  }

  // The handler has returned: answer for it when it declined the call, or
  // when it handled the call and dropped it unanswered; when it handed the
  // call to a worker, wait a moment for the answer.
  void settle(bool handled, bool to_worker) {
    Answer answer;
    bool wait = false;
    {
      std::lock_guard lock(mutex);
      in_dispatch = false;
      if (handed) {
        answer = std::move(*handed);
      } else if (answered) {
        return;
      } else if (!handled) {
        answer = Answer{Answer::Kind::rejected, command_not_found_text(command), {}};
        answered = true;
      } else if (dropped) {
        answer = Answer{Answer::Kind::dropped, {}, {}};
        answered = true;
      } else if (to_worker) {
        main_waiting = wait = true;
      } else {
        return;  // on its way, posted when it comes
      }
    }
    if (wait) {
      auto until = std::chrono::steady_clock::now() + kAnswerWait;
      while (!handed_over.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() < until) {
        pause_briefly();
      }
      std::lock_guard lock(mutex);
      main_waiting = false;
      if (!handed) return;  // still on its way, posted when it comes
      answer = std::move(*handed);
    }
    send(std::move(answer));
  }

  void send(Answer answer) {
    if (answer.kind == Answer::Kind::dropped) {
      answer = Answer{Answer::Kind::rejected, dropped_call_text(command), {}};
    }
    send_on_main(channel, std::move(answer));
  }

  const std::string command;
  const std::shared_ptr<ReplyChannel> channel;
  std::mutex mutex;
  bool in_dispatch = true;
  bool main_waiting = false;
  bool dropped = false;
  bool answered = false;
  std::optional<Answer> handed;
  std::atomic<bool> handed_over{false};
};

std::string json_literal(std::string_view text) {
  // ASCII-only output keeps U+2028 and U+2029 out of script sources.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// `message` is the whole message of a call of kind 'v', which holds its
// arguments after the header.
void dispatch(AppState& app, const std::shared_ptr<WindowState>& window, const WireCall& wire,
              JSCValue* message, std::shared_ptr<ReplyChannel> channel) {
  std::string command(wire.command);
  auto tracker = std::make_shared<CallTracker>(command, channel);

  // The capability decides on the committed address, never a pending one.
  Caller caller{window->label, PageOrigin::remote, nullptr};
  if (window->committed_address && is_asset_address(*window->committed_address)) {
    caller.origin = PageOrigin::local;
  } else if (window->committed_address) {
    caller.address = &*window->committed_address;
  }
  if (auto allowed = check_command(app.context.permissions, command, caller); !allowed) {
    if (tracker->claim()) channel->send('e', allowed.error());
    return;
  }

  Body body;
  if (wire.kind == 'b') {
    std::string encoded(wire.payload);
    gsize length = 0;
    guchar* decoded = g_base64_decode(encoded.c_str(), &length);
    body = Bytes(decoded, decoded + length);
    g_free(decoded);
  } else {
    auto parsed = wire.kind == 'v' ? json_from_members(message) : json_from_text(wire.payload);
    if (!parsed) {
      if (tracker->claim())
        channel->send('e', "command " + command + ": the arguments " + parsed.error());
      return;
    }
    body = std::move(*parsed);
  }

  Responder responder([tracker](Answer answer) { tracker->accept(std::move(answer)); });
  CommandCall call(command, std::move(body), WindowAccess::make(window), app.handle(),
                   std::move(responder));

  bool handled = false;
  const size_t spawned = app.runtime.tasks_spawned();
  try {
    if (auto core = app.core_commands.find(command); core != app.core_commands.end()) {
      core->second.run(call);
      handled = true;
    } else if (app.handler) {
      handled = app.handler(std::move(call));
    }
  } catch (const std::exception& e) {
    fatal("command " + command + ": " + e.what());
  } catch (...) {
    fatal("command " + command + ": unknown exception");
  }
  // The call may still be here (core command, or a handler that declined).
  { CommandCall finished = std::move(call); }
  tracker->settle(handled, app.runtime.tasks_spawned() != spawned);
}

gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto channel = std::make_shared<ReplyChannel>(reply, jsc_value_get_context(value));
  auto window = static_cast<WeakWindow*>(data)->lock();
  std::shared_ptr<AppState> app = window ? window->app.lock() : nullptr;
  if (!window || !app || window->view == nullptr) {
    channel->send('e', kWindowClosed);
    return TRUE;
  }
  // Only a message with the key is read any further (text_with_key).
  std::optional<WireCall> call;
  std::optional<std::string> text;
  if ((text = text_with_key(value, window->key))) {
    call = parse_wire_call(*text, window->key);
    if (call && call->kind == 'v') call.reset();  // a value needs the array form
  } else if (jsc_value_is_array(value)) {
    JSCValue* header = jsc_value_object_get_property_at_index(value, 0);
    if ((text = text_with_key(header, window->key))) {
      call = parse_wire_call(*text, window->key);
      if (call && call->kind != 'v') call.reset();
    }
    g_object_unref(header);
  }
  if (!call) {
    channel->send('e', kRefused);
    return TRUE;
  }
  {
    // Main tasks the call spawns run when the delivery ends, while the
    // window still counts it.
    ++window->deliveries;
    Runtime::Delivery delivery(app->runtime);
    dispatch(*app, window, *call, value, std::move(channel));
  }
  --window->deliveries;
  return TRUE;
}

void free_weak_window(gpointer data, GClosure*) {
  delete static_cast<WeakWindow*>(data);
}

}  // namespace

std::string new_channel_key() {
  unsigned char random[kKeyBytes];
  size_t filled = 0;
  while (filled < sizeof random) {
    ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("no random bytes for the page API key");
    }
    filled += size_t(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : random) {
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 15]);
  }
  return key;
}

void install_channel(AppState& app, const std::shared_ptr<WindowState>& window,
                     WebKitUserContentManager* manager) {
  std::string signal = std::string("script-message-with-reply-received::") + kChannelName;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(message_cb), new WeakWindow(window),
                        free_weak_window, GConnectFlags(0));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannelName,
                                                                              nullptr)) {
    fatal("the message channel cannot be registered");
  }
  if (!app.context.config.page_api_global) return;
  // Each page API script is a function expression; its call hands it this
  // web view's key, which thereby lives only inside the page API's closure.
  std::string arguments =
      "(" + json_literal(window->key) + ", " + json_literal(kChannelName) + ");";
  for (std::string_view script : app.context.page_api_scripts) {
    std::string source = "(\n" + std::string(script) + "\n)" + arguments;
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
}

void emit_to_pages(AppState& app, const std::string& event, const std::string& event_literal,
                   const std::string& payload_literal) {
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(app.windows_mutex);
    for (auto& [label, window] : app.windows) windows.push_back(window);
  }
  for (auto& window : windows) {
    if (window->view == nullptr) continue;
    auto listening = window->listeners.find(event);
    if (listening == window->listeners.end() || listening->second.empty()) continue;
    std::string script = "window.__TOVEK_IPC__.__emit(" + json_literal(window->key) + "," +
                         event_literal + "," + payload_literal + ");";
    webkit_web_view_evaluate_javascript(window->view, script.data(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace tovek::framework::detail

namespace tovek::framework {

std::expected<void, std::string> AppHandle::emit(std::string_view event,
                                                 std::string_view json_payload) const {
  // Parsed to check it and to write it out safely for a script; ordered, so
  // that pages see the members in the order the caller wrote them.
  auto payload = nlohmann::ordered_json::parse(json_payload, nullptr, false);
  if (payload.is_discarded()) {
    return std::unexpected("emit " + std::string(event) + ": the payload is not JSON");
  }
  std::string name(event);
  std::string event_literal = detail::json_literal(event);
  std::string payload_literal =
      payload.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  run_on_main_or_post([state = state_, name = std::move(name),
                       event_literal = std::move(event_literal),
                       payload_literal = std::move(payload_literal)] {
    detail::emit_to_pages(*state, name, event_literal, payload_literal);
  });
  return {};
}

}  // namespace tovek::framework
