// The property of the shell's command selection and argument decoding, shared
// by fuzz_dispatch and the unit test that replays what it has found. The input
// is a command name, a line feed and a body: JSON when it parses, otherwise
// raw bytes as a page's ArrayBuffer would arrive.
//
// The argument rules are restated here from the JSON value itself, apart from
// the framework's readers: members found by walking the object, numbers
// rounded bit by bit, the error texts written out.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command.h"
#include "dispatcher.h"

namespace tovek::shell::fuzzing {

// The shell's page commands, exactly.
inline constexpr std::array<std::string_view, 17> kShellCommandNames = {
    "tts_available",
    "tts_speak",
    "tts_stop",
    "tovek_app_ready",
    "tovek_gate_open",
    "tovek_gate_show",
    "tovek_window_ctl",
    "tovek_open_window",
    "tovek_open_app_window",
    "tovek_update_begin",
    "tovek_update_chunk",
    "tovek_update_install",
    "tovek_signin_state",
    "tovek_signin_mint",
    "tovek_signin_share",
    "tovek_signin_forget",
    "tovek_signin_forget_here",
};

enum class Reader { text, optional_text, optional_f64, optional_f32, optional_count };
inline constexpr std::array<Reader, 5> kReaders = {Reader::text, Reader::optional_text,
                                                   Reader::optional_f64, Reader::optional_f32,
                                                   Reader::optional_count};

// The body arguments the shell's commands read (the calling window and the
// managed state, which some read first, come from no body).
inline constexpr std::array<std::string_view, 14> kArgumentKeys = {
    "text",  "lang",     "rate",  "op",   "width",  "height", "url",
    "label", "filename", "total", "data", "access", "ticket", "title",
};

inline const char* reader_name(Reader reader) {
  switch (reader) {
    case Reader::text:
      return "text";
    case Reader::optional_text:
      return "optional_text";
    case Reader::optional_f64:
      return "optional_f64";
    case Reader::optional_f32:
      return "optional_f32";
    case Reader::optional_count:
      return "optional_count";
  }
  return "?";
}

// What a reader gave: an error, nothing (the argument absent or null) or a
// value, held as its text or as its number's bits (the count itself).
struct Reading {
  enum class Kind { error, absent, value };
  Kind kind = Kind::absent;
  std::string text;  // the error, or a text value
  uint64_t bits = 0;

  static Reading error(std::string message) { return {Kind::error, std::move(message), 0}; }
  static Reading absent() { return {}; }
  static Reading of(std::string value) { return {Kind::value, std::move(value), 0}; }
  static Reading of(double value) { return {Kind::value, {}, std::bit_cast<uint64_t>(value)}; }
  static Reading of(float value) { return {Kind::value, {}, std::bit_cast<uint32_t>(value)}; }
  static Reading of(uint64_t value) { return {Kind::value, {}, value}; }
  bool operator==(const Reading&) const = default;
};

inline framework::Body body_from_bytes(std::string_view bytes) {
  nlohmann::json json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) return json;
  return framework::Bytes(bytes.begin(), bytes.end());
}

// ---- the rules, restated -----------------------------------------------------

// The nearest double to a whole number of `magnitude` (ties to even), negated
// when `negative`.
inline double reference_double(uint64_t magnitude, bool negative) {
  const int width = 64 - std::countl_zero(magnitude);
  uint64_t kept = magnitude;
  int shift = 0;
  if (width > 53) {
    shift = width - 53;
    kept = magnitude >> shift;
    const uint64_t rest = magnitude & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;  // at most 2^53: exact
  }
  const double value = std::ldexp(static_cast<double>(kept), shift);
  return negative ? -value : value;
}

// The nearest float to `value` (ties to even; beyond the float range,
// infinity), from the double's own bits.
inline float reference_float(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const auto sign = [&](float f) { return negative ? -f : f; };
  if (biased == 0x7ff) {
    return fraction != 0 ? std::numeric_limits<float>::quiet_NaN()
                         : sign(std::numeric_limits<float>::infinity());
  }
  if (biased == 0 && fraction == 0) return sign(0.0f);
  // value = significand * 2^exponent, significand a whole number.
  const uint64_t significand = biased != 0 ? fraction | (uint64_t{1} << 52) : fraction;
  const int exponent = biased != 0 ? biased - 1075 : -1074;
  const int top = 63 - std::countl_zero(significand) + exponent;  // floor(log2 |value|)
  // The float's step at that magnitude: 24 significant bits, at least 2^-149.
  const int step = std::max(top - 23, -149);
  const int shift = step - exponent;  // > 0: a double has more bits than a float
  uint64_t kept = 0;
  if (shift < 64) {
    kept = significand >> shift;
    const uint64_t rest = significand & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
  }
  if (kept == 0) return sign(0.0f);
  const int kept_top = 63 - std::countl_zero(kept) + step;
  if (kept_top >= 128) return sign(std::numeric_limits<float>::infinity());
  return sign(std::ldexp(static_cast<float>(kept), step));  // kept <= 2^24: exact
}

// A whole number from 0 to 2^64 - 1 held in a double, from its bits.
inline std::optional<uint64_t> reference_count_of_double(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0 && fraction == 0) return uint64_t{0};  // either zero
  if (negative || biased == 0x7ff || biased == 0) return std::nullopt;
  const uint64_t significand = fraction | (uint64_t{1} << 52);
  const int exponent = biased - 1075;
  if (exponent >= 0) {
    if (53 + exponent > 64) return std::nullopt;
    return significand << exponent;
  }
  if (-exponent > 52) return std::nullopt;  // below 1, and not zero
  if ((significand & ((uint64_t{1} << -exponent) - 1)) != 0) return std::nullopt;
  return significand >> -exponent;
}

inline std::string reference_missing(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + ": missing argument \"" + std::string(key) + "\"";
}

inline std::string reference_wrong_type(std::string_view command, std::string_view key,
                                        std::string_view expected) {
  return "command " + std::string(command) + ": argument \"" + std::string(key) + "\" must be " +
         std::string(expected);
}

inline Reading reference_reading(const framework::Body& body, std::string_view command,
                                 std::string_view key, Reader reader) {
  const auto* json = std::get_if<nlohmann::json>(&body);
  if (json == nullptr) {
    return Reading::error("command " + std::string(command) + ": argument \"" + std::string(key) +
                          "\" cannot be read from a raw bytes body");
  }
  // The member by walking the object; null counts as absent.
  const nlohmann::json* member = nullptr;
  if (json->type() == nlohmann::json::value_t::object) {
    for (const auto& item : json->items()) {
      if (item.key() == key) member = &item.value();
    }
  }
  if (member != nullptr && member->type() == nlohmann::json::value_t::null) member = nullptr;

  if (member == nullptr) {
    if (reader == Reader::text) return Reading::error(reference_missing(command, key));
    return Reading::absent();
  }
  using Type = nlohmann::json::value_t;
  const Type type = member->type();
  switch (reader) {
    case Reader::text:
    case Reader::optional_text:
      if (type != Type::string)
        return Reading::error(reference_wrong_type(command, key, "a string"));
      return Reading::of(*member->get_ptr<const std::string*>());
    case Reader::optional_f64:
    case Reader::optional_f32: {
      double number = 0;
      if (type == Type::number_unsigned) {
        number = reference_double(*member->get_ptr<const uint64_t*>(), false);
      } else if (type == Type::number_integer) {
        const int64_t whole = *member->get_ptr<const int64_t*>();
        number = reference_double(
            whole < 0 ? uint64_t{0} - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole),
            whole < 0);
      } else if (type == Type::number_float) {
        number = *member->get_ptr<const double*>();
      } else {
        return Reading::error(reference_wrong_type(command, key, "a number"));
      }
      if (reader == Reader::optional_f32) return Reading::of(reference_float(number));
      return Reading::of(number);
    }
    case Reader::optional_count: {
      std::optional<uint64_t> count;
      if (type == Type::number_unsigned) {
        count = *member->get_ptr<const uint64_t*>();
      } else if (type == Type::number_integer) {
        const int64_t whole = *member->get_ptr<const int64_t*>();
        if (whole >= 0) count = static_cast<uint64_t>(whole);
      } else if (type == Type::number_float) {
        count = reference_count_of_double(*member->get_ptr<const double*>());
      }
      if (!count) {
        return Reading::error(
            reference_wrong_type(command, key, "a whole number from 0 to 18446744073709551615"));
      }
      return Reading::of(*count);
    }
  }
  return Reading::error(std::string("unknown reader"));
}

// ---- the framework's readers -------------------------------------------------

template <class T>
Reading as_reading(const std::expected<std::optional<T>, std::string>& got) {
  if (!got) return Reading::error(got.error());
  if (!*got) return Reading::absent();
  return Reading::of(**got);
}

inline Reading framework_reading(const framework::Body& body, std::string_view command,
                                 std::string_view key, Reader reader) {
  switch (reader) {
    case Reader::text: {
      auto got = framework::read_text(body, command, key);
      if (!got) return Reading::error(got.error());
      return Reading::of(std::string(*got));
    }
    case Reader::optional_text:
      return as_reading(framework::read_optional_text(body, command, key));
    case Reader::optional_f64:
      return as_reading(framework::read_optional_f64(body, command, key));
    case Reader::optional_f32:
      return as_reading(framework::read_optional_f32(body, command, key));
    case Reader::optional_count:
      return as_reading(framework::read_optional_count(body, command, key));
  }
  return Reading::error("unknown reader");
}

// ---- the property -------------------------------------------------------------

// What is wrong with `got` as the reading of `key` for `command`, or "".
inline std::string reading_problem(const Reading& got, const Reading& want,
                                   std::string_view command, std::string_view key) {
  using Kind = Reading::Kind;
  if (got.kind == Kind::error) {
    if (want.kind != Kind::error) return "refused a value the rules read";
    if (got.text.find("command " + std::string(command)) == std::string::npos ||
        got.text.find("\"" + std::string(key) + "\"") == std::string::npos) {
      return "the error names not the command and the argument";
    }
    if (got.text != want.text) return "another error than the rules give";
    return {};
  }
  if (want.kind == Kind::error) return "read a value the rules refuse";
  if (got.kind != want.kind) return "absent and present mixed up";
  // Numbers bit for bit, so that -0 and 0 differ.
  if (got != want) return "another value than the rules";
  return {};
}

inline std::string check_dispatch(std::string_view input) {
  const size_t line_end = input.find('\n');
  const std::string_view name = input.substr(0, line_end);
  const std::string_view body_bytes =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  const ShellCommand* found = find_shell_command(name);
  const bool known = std::ranges::find(kShellCommandNames, name) != kShellCommandNames.end();
  if (known && found == nullptr) return "a shell command's exact name selected nothing";
  if (!known && found != nullptr) return "a name that is no shell command selected one";
  if (found != nullptr && (found->name != name || found->body == nullptr)) {
    return "the name selected another command";
  }

  // The readers are pure functions of the body, so the order in which a
  // command calls them changes nothing: every reader runs on every key the
  // commands read, on the empty key and on the body's own keys.
  const framework::Body body = body_from_bytes(body_bytes);
  std::vector<std::string> keys(kArgumentKeys.begin(), kArgumentKeys.end());
  keys.emplace_back();
  if (const auto* json = std::get_if<nlohmann::json>(&body); json != nullptr && json->is_object()) {
    size_t taken = 0;
    for (const auto& item : json->items()) {
      if (++taken > 16) break;
      keys.push_back(item.key());
    }
  }
  for (const std::string& key : keys) {
    for (const Reader reader : kReaders) {
      const std::string problem =
          reading_problem(framework_reading(body, name, key, reader),
                          reference_reading(body, name, key, reader), name, key);
      if (!problem.empty()) {
        return std::string(reader_name(reader)) + " on a key of " + std::to_string(key.size()) +
               " bytes: " + problem;
      }
    }
  }
  return {};
}

}  // namespace tovek::shell::fuzzing
