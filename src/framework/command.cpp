#include "command.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>

namespace tovek::framework {
namespace {

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace

std::string result_text(const nlohmann::json& value) {
  // Text from outside may hold invalid UTF-8; replace it rather than throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string argument_missing_text(std::string_view command, std::string_view argument) {
  return "command " + std::string(command) + ": missing argument " + quoted(argument);
}

std::string argument_type_text(std::string_view command, std::string_view argument,
                               std::string_view expected) {
  return "command " + std::string(command) + ": argument " + quoted(argument) + " must be " +
         std::string(expected);
}

std::string argument_bytes_text(std::string_view command, std::string_view argument) {
  return "command " + std::string(command) + ": argument " + quoted(argument) +
         " cannot be read from a raw bytes body";
}

std::string no_calling_window_text(std::string_view command) {
  return "command " + std::string(command) +
         ": missing argument \"window\" (the call came from no window)";
}

std::string missing_state_text(std::string_view command, const std::type_info& type) {
  return "command " + std::string(command) + ": state " + type_display_name(type) +
         " is not managed";
}

std::string dropped_call_text(std::string_view command) {
  return "command " + std::string(command) + " ended without an answer";
}

// ---- Responder -------------------------------------------------------------------

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) deliver(Answer{Answer::Kind::dropped, {}, {}});
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) deliver(Answer{Answer::Kind::dropped, {}, {}});
}

namespace {

// Texts of this many bytes in all make a value worth carrying as one; with
// more values than kMaxValueNodes, building them one by one would cost more
// than the page's JSON.parse.
constexpr size_t kMinValueText = 1024;
constexpr size_t kMaxValueNodes = 64;

// Adds the nodes and text bytes of `value` to the counts; false once past
// kMaxValueNodes.
bool count_value(const nlohmann::json& value, size_t& nodes, size_t& text) {
  if (++nodes > kMaxValueNodes) return false;
  if (value.is_string()) {
    text += value.get_ref<const std::string&>().size();
  } else if (value.is_structured()) {
    for (const auto& item : value) {
      if (!count_value(item, nodes, text)) return false;
    }
    if (value.is_object()) {
      for (const auto& item : value.items()) text += item.key().size();
    }
  }
  return true;
}

}  // namespace

bool is_sent_as_value(const nlohmann::json& value) {
  // A reply of one of these costs the engine less than any text.
  if (value.is_null() || value.is_boolean() || value.is_number()) return true;
  size_t nodes = 0, text = 0;
  return count_value(value, nodes, text) && text >= kMinValueText;
}

void Responder::resolve(nlohmann::json value) {
  if (!sink_) return;
  if (is_sent_as_value(value)) {
    deliver(Answer{Answer::Kind::resolved_value, {}, std::move(value)});
  } else {
    deliver(Answer{Answer::Kind::resolved, result_text(value), {}});
  }
}

void Responder::reject(std::string message) {
  if (sink_) deliver(Answer{Answer::Kind::rejected, std::move(message), {}});
}

void Responder::deliver(Answer answer) {
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(answer));
}

// ---- named arguments of a body --------------------------------------------------

namespace {

// The member `key`, nullptr when absent or null; an error for a bytes body.
std::expected<const nlohmann::json*, std::string> find_member(const Body& body,
                                                              std::string_view command,
                                                              std::string_view key) {
  const auto* json = std::get_if<nlohmann::json>(&body);
  if (json == nullptr) return std::unexpected(argument_bytes_text(command, key));
  if (!json->is_object()) return nullptr;
  auto it = json->find(key);
  if (it == json->end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::expected<std::string_view, std::string> read_text(const Body& body, std::string_view command,
                                                       std::string_view key) {
  auto found = find_member(body, command, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(argument_missing_text(command, key));
  if (!(*found)->is_string()) return std::unexpected(argument_type_text(command, key, "a string"));
  return std::string_view((*found)->get_ref<const std::string&>());
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const Body& body,
                                                                          std::string_view command,
                                                                          std::string_view key) {
  auto found = find_member(body, command, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::nullopt;
  if (!(*found)->is_string()) return std::unexpected(argument_type_text(command, key, "a string"));
  return (*found)->get<std::string>();
}

std::expected<std::optional<double>, std::string> read_optional_f64(const Body& body,
                                                                    std::string_view command,
                                                                    std::string_view key) {
  auto found = find_member(body, command, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::nullopt;
  if (!(*found)->is_number()) return std::unexpected(argument_type_text(command, key, "a number"));
  return (*found)->get<double>();
}

std::expected<std::optional<float>, std::string> read_optional_f32(const Body& body,
                                                                   std::string_view command,
                                                                   std::string_view key) {
  auto value = read_optional_f64(body, command, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  return static_cast<float>(**value);
}

std::expected<std::optional<uint64_t>, std::string> read_optional_count(const Body& body,
                                                                        std::string_view command,
                                                                        std::string_view key) {
  auto found = find_member(body, command, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::nullopt;
  const nlohmann::json& value = **found;
  auto wrong = [&] {
    return std::unexpected(
        argument_type_text(command, key, "a whole number from 0 to 18446744073709551615"));
  };
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    // The parser keeps "-0" as a signed zero; every other signed value is negative.
    if (value.get<int64_t>() == 0) return uint64_t{0};
    return wrong();
  }
  if (value.is_number_float()) {
    // Pages write large whole numbers in exponent form ("1e+21") or as
    // doubles; a whole value below 2^64 is still a count.
    double number = value.get<double>();
    if (!std::isfinite(number) || number < 0 || std::floor(number) != number ||
        number >= 18446744073709551616.0) {
      return wrong();
    }
    return static_cast<uint64_t>(number);
  }
  return wrong();
}

// ---- CommandCall -----------------------------------------------------------------

CommandCall::CommandCall(std::string name, Body body, std::optional<Window> window, AppHandle app,
                         Responder responder)
    : name_(std::move(name)),
      body_(std::move(body)),
      window_(std::move(window)),
      app_(std::move(app)),
      responder_(std::move(responder)) {}

std::expected<std::string, std::string> CommandCall::text(std::string_view key) const {
  auto view = read_text(body_, name_, key);
  if (!view) return std::unexpected(view.error());
  return std::string(*view);
}

std::expected<std::string_view, std::string> CommandCall::text_view(std::string_view key) const {
  return read_text(body_, name_, key);
}

std::expected<std::optional<std::string>, std::string> CommandCall::optional_text(
    std::string_view key) const {
  return read_optional_text(body_, name_, key);
}

std::expected<std::optional<double>, std::string> CommandCall::optional_f64(
    std::string_view key) const {
  return read_optional_f64(body_, name_, key);
}

std::expected<std::optional<float>, std::string> CommandCall::optional_f32(
    std::string_view key) const {
  return read_optional_f32(body_, name_, key);
}

std::expected<std::optional<uint64_t>, std::string> CommandCall::optional_count(
    std::string_view key) const {
  return read_optional_count(body_, name_, key);
}

std::expected<Window, std::string> CommandCall::calling_window() const {
  if (!window_) return std::unexpected(no_calling_window_text(name_));
  return *window_;
}

void CommandCall::answer(std::expected<nlohmann::json, std::string> result) {
  if (result) {
    responder_.resolve(std::move(*result));
  } else {
    responder_.reject(std::move(result.error()));
  }
}

}  // namespace tovek::framework
