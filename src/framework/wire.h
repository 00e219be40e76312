// The wire format of the command channel (internal to the framework).
//
// A page call is one string: the web view's key (32 hex digits), one kind
// letter ('j': the arguments follow as JSON text; 'b': raw bytes follow as
// base64), the command name, a NUL, and the payload. One string crosses the
// engine's message serialisation much faster than an object would.
//
// A flat record of long texts comes as an array instead: that header with
// the kind 'v' and nothing after the NUL, then each member's name and value
// in turn, which the page API read itself. Copying a long string out of a
// value costs one conversion; JSON text would cost three more.
//
// The answer is one string too: 'r' and the result's JSON text, or 'e' and
// the rejection message. A result of null, a boolean or a number comes as
// that engine value itself (cheaper for the engine than any text), and a
// result made mostly of long texts as a one-element array holding it.
//
// Whatever arrives is bounded before it is copied: a long message is copied
// only once its first characters carry the key (a short one may be copied to
// compare them), and the arguments of a call (either form) are read within
// `kLimits`, a call past them being refused with a text that names the limit.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

typedef struct _JSCValue JSCValue;
typedef struct _JSCContext JSCContext;

namespace tovek::framework::detail {

// 128 random bits as hex: out of reach of guessing, and short, since every
// character of a message costs the engine's copies a little.
inline constexpr size_t kKeyLength = 32;

// Far beyond what an honest page sends, and small enough that reading up to
// them keeps the main thread well under a second.
struct ArgumentLimits {
  size_t depth = 1000;      // nesting levels of arrays and objects
  size_t values = 1 << 20;  // values in all (members and items count one each)
};
inline constexpr ArgumentLimits kLimits;

struct WireCall {
  std::string_view command;
  char kind = 'j';           // 'j', 'b' or 'v'
  std::string_view payload;  // JSON text or base64; empty for 'v'
};

// The call in `text`, or nullopt when it is malformed or its key is not
// `key` (compared in constant time).
std::optional<WireCall> parse_wire_call(std::string_view text, std::string_view key);

// The UTF-8 text of the engine value `value` (as text_of) when it is a
// string that starts with `key`; nullopt otherwise. A message without the
// key costs at most the copy of a short one: a longer one is compared first.
std::optional<std::string> text_with_key(JSCValue* value, const std::string& key);

// The UTF-8 text of an engine string value, whole: a lone surrogate (which
// UTF-8 cannot hold) reads as U+FFFD in its place.
std::string text_of(JSCValue* value);

// The JSON value of `value`, a plain value of the engine: null, booleans,
// numbers, texts, arrays and plain objects, read as their JSON text would
// read. The error says why it cannot be: past a limit of `limits`, an
// object met twice (shared or cyclic), or no JSON value at all. Texts end
// with the reason, to follow "the arguments ".
std::expected<nlohmann::json, std::string> json_from_value(JSCValue* value,
                                                           const ArgumentLimits& limits = kLimits);

// The arguments of a call of kind 'v': the items of the array `message`
// after its header, names and values in turn, as the JSON object they make,
// read as json_from_value reads values; the error as there.
std::expected<nlohmann::json, std::string> json_from_members(JSCValue* message,
                                                             const ArgumentLimits& limits = kLimits);

// `value` as an engine value of `context`: null, booleans, numbers, texts,
// arrays and objects. nullptr when a text is not valid UTF-8 (the engine
// would read it as empty).
JSCValue* value_of(JSCContext* context, const nlohmann::json& value);

// The JSON value of JSON text, within `limits`; the error as above.
std::expected<nlohmann::json, std::string> json_from_text(std::string_view text,
                                                          const ArgumentLimits& limits = kLimits);

}  // namespace tovek::framework::detail
