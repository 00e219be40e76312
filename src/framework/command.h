// One page command call as the framework delivers it: the command name, its
// body, the calling window, the application and a responder that answers the
// page exactly once. Also the typed readers of named arguments and the
// framework's own error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "app.h"
#include "window.h"

namespace tovek::framework {

// Raw bytes that a page sent (an ArrayBuffer or typed array) instead of an object.
using Bytes = std::vector<uint8_t>;
// The named arguments (any JSON value; only an object has members) or raw bytes.
using Body = std::variant<nlohmann::json, Bytes>;

// ---- the framework's texts ------------------------------------------------------
std::string command_not_found_text(std::string_view command);
// Argument errors name the command and the argument.
std::string argument_missing_text(std::string_view command, std::string_view argument);
std::string argument_type_text(std::string_view command, std::string_view argument,
                               std::string_view expected);
std::string argument_bytes_text(std::string_view command, std::string_view argument);
std::string no_calling_window_text(std::string_view command);
std::string missing_state_text(std::string_view command, const std::type_info& type);
// The answer to a call whose responder was dropped unanswered.
std::string dropped_call_text(std::string_view command);

// ---- named arguments of a body ---------------------------------------------------
// The readers behind CommandCall's, usable on a body without a call (and so
// without a running application); `command` is the name the error texts give.
// JSON types are checked exactly and null counts as absent; see CommandCall.
// read_text's view lives as long as `body`.
[[nodiscard]] std::expected<std::string_view, std::string> read_text(const Body& body,
                                                                     std::string_view command,
                                                                     std::string_view key);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_text(
    const Body& body, std::string_view command, std::string_view key);
[[nodiscard]] std::expected<std::optional<double>, std::string> read_optional_f64(
    const Body& body, std::string_view command, std::string_view key);
[[nodiscard]] std::expected<std::optional<float>, std::string> read_optional_f32(
    const Body& body, std::string_view command, std::string_view key);
[[nodiscard]] std::expected<std::optional<uint64_t>, std::string> read_optional_count(
    const Body& body, std::string_view command, std::string_view key);

// One answer to a page: resolved with JSON text, resolved with a value
// (results made mostly of long texts, which reach the page faster as engine
// values than as JSON text to parse), rejected with a message, or dropped
// (the responder died unanswered; the framework then rejects).
struct Answer {
  enum class Kind { resolved, resolved_value, rejected, dropped };
  Kind kind = Kind::dropped;
  std::string text;      // JSON text when resolved, the message when rejected
  nlohmann::json value;  // the result when resolved_value
};

// Whether `value` goes to the page as an engine value rather than JSON text:
// null, a boolean, a number, or a result made mostly of long texts.
bool is_sent_as_value(const nlohmann::json& value);
// The JSON text a result is sent as; invalid UTF-8 in it reads as U+FFFD.
std::string result_text(const nlohmann::json& value);

// Answers a call once. Move-only; may be moved to and answered on any thread.
// Later answers after the first are ignored.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Responder(Sink sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();  // unanswered: delivers Answer::Kind::dropped

  void resolve(nlohmann::json value);
  void reject(std::string message);
  // True once answered, and for a responder that was moved from.
  bool answered() const { return !sink_; }

 private:
  void deliver(Answer answer);
  Sink sink_;
};

class CommandCall {
 public:
  CommandCall(std::string name, Body body, std::optional<Window> window, AppHandle app,
              Responder responder);
  CommandCall(CommandCall&&) noexcept = default;
  CommandCall& operator=(CommandCall&&) noexcept = default;
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  const std::string& name() const { return name_; }
  const Body& body() const { return body_; }
  // The window whose page made the call; nullopt when it came from no window.
  const std::optional<Window>& window() const { return window_; }
  const AppHandle& app() const { return app_; }
  Responder& responder() { return responder_; }

  // ---- named arguments: JSON types checked exactly, null counts as absent ----
  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  // As text(), without the copy: the view lives as long as this call. For
  // long arguments, whose copy costs more than carrying them here did.
  [[nodiscard]] std::expected<std::string_view, std::string> text_view(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(
      std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<double>, std::string> optional_f64(
      std::string_view key) const;
  // Any JSON number, converted to the nearest 32-bit float.
  [[nodiscard]] std::expected<std::optional<float>, std::string> optional_f32(
      std::string_view key) const;
  // A whole number from 0 to 2^64 - 1 (negative or fractional: an error).
  [[nodiscard]] std::expected<std::optional<uint64_t>, std::string> optional_count(
      std::string_view key) const;

  // ---- values the framework supplies -----------------------------------------
  [[nodiscard]] std::expected<Window, std::string> calling_window() const;
  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, std::string> state() const {
    if (auto value = app_.state<T>()) return value;
    return std::unexpected(missing_state_text(name_, typeid(T)));
  }

  // ---- answering ------------------------------------------------------------
  void resolve(nlohmann::json value) { responder_.resolve(std::move(value)); }
  void reject(std::string message) { responder_.reject(std::move(message)); }
  void answer(std::expected<nlohmann::json, std::string> result);

 private:
  std::string name_;
  Body body_;
  std::optional<Window> window_;
  AppHandle app_;
  Responder responder_;
};

}  // namespace tovek::framework
