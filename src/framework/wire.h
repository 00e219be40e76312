// The wire format of the command channel (internal to the framework).
//
// A page call is one string: the web view's key (64 hex digits), one kind
// letter ('j': the arguments follow as JSON text; 'b': raw bytes follow as
// base64), the command name, a NUL, and the payload. One string crosses the
// engine's message serialisation much faster than an object would.
//
// Large arguments come as a two-element array instead: that header with the
// kind 'v' and nothing after the NUL, then the arguments as a plain JSON
// value (the page's JSON.parse of its own JSON text). Copying a long string
// out of a value costs one conversion; JSON text would cost three more.
//
// The answer is one string too: 'r' and the result's JSON text, or 'e' and
// the rejection message.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

typedef struct _JSCValue JSCValue;

namespace tovek::framework::detail {

inline constexpr size_t kKeyLength = 64;

struct WireCall {
  std::string_view command;
  char kind = 'j';           // 'j', 'b' or 'v'
  std::string_view payload;  // JSON text or base64; empty for 'v'
};

// The call in `text`, or nullopt when it is malformed or its key is not
// `key` (compared in constant time).
std::optional<WireCall> parse_wire_call(std::string_view text, std::string_view key);

// The UTF-8 text of an engine string value.
std::string text_of(JSCValue* value);

// The JSON value of `value` (a plain JSON value of the engine). Values that
// cannot be copied faithfully member by member go through the engine's JSON
// text instead; nullopt when even that fails.
std::optional<nlohmann::json> json_from_value(JSCValue* value);

}  // namespace tovek::framework::detail
