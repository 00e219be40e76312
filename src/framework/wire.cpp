#include "wire.h"

#include <jsc/jsc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace tovek::framework::detail {
namespace {

// A helper that the engine's string API lacks, a function defined in the
// context that holds the messages (a context of the native side, where no
// page script runs, so the built-ins it uses are the engine's own). It is
// kept for the context last used; the native side delivers every message
// on the main thread, in one context at a time.
class Helper {
 public:
  explicit Helper(const char* source) : source_(source) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  JSCValue* in(JSCContext* context) {
    if (context != context_) {
      if (function_ != nullptr) g_object_unref(function_);
      function_ = jsc_context_evaluate(context, source_, -1);
      context_ = context;
    }
    return function_;
  }

 private:
  const char* source_;
  JSCContext* context_ = nullptr;  // kept alive by function_
  JSCValue* function_ = nullptr;
};

// The engine's UTF-8 conversion stops at a lone surrogate, which UTF-8
// cannot hold. Such a text is made well-formed first, so that nothing after
// it is lost.
JSCValue* well_formed(JSCValue* value) {
  static Helper helper("(function (s) { return s.toWellFormed(); })");
  return jsc_value_function_call(helper.in(jsc_value_get_context(value)), JSC_TYPE_VALUE, value,
                                 G_TYPE_NONE);
}

// The UTF-16 units that the UTF-8 byte `byte` begins: one for ASCII and a
// lead byte, two for the lead of a four-byte sequence (a surrogate pair),
// none for a continuation byte.
size_t utf16_units(unsigned char byte) {
  return size_t((byte & 0xC0) != 0x80) + size_t(byte >= 0xF0);
}

// How many UTF-16 units the UTF-8 `text` holds; ASCII eight bytes at a time.
size_t utf16_length(std::string_view text) {
  size_t units = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) == 0) {
      units += 8;
      continue;
    }
    for (size_t k = i; k < i + 8; ++k) units += utf16_units(static_cast<unsigned char>(text[k]));
  }
  for (; i < text.size(); ++i) units += utf16_units(static_cast<unsigned char>(text[i]));
  return units;
}

std::string bytes_of(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_kind(char kind) {
  return kind == 'j' || kind == 'b' || kind == 'v';
}

std::string deeper_text(const ArgumentLimits& limits) {
  return "are nested deeper than " + std::to_string(limits.depth) + " levels";
}

std::string values_text(const ArgumentLimits& limits) {
  return "hold more than " + std::to_string(limits.values) + " values";
}

// What the JSON text of this number would read as. Engine numbers are
// doubles; below 2^53 a whole one is exactly its decimal integer. Above, the
// text holds the engine's shortest decimal form ("9223372036854776000" for
// 2^63), which is not the double's exact value: read that text itself.
nlohmann::json number(JSCValue* value) {
  double number = jsc_value_to_double(value);
  if (!std::isfinite(number)) return nullptr;  // as JSON.stringify writes it
  if (std::floor(number) != number) return number;
  if (std::fabs(number) < 9007199254740992.0) {
    if (number >= 0) return uint64_t(number);  // -0 too, written "0"
    return int64_t(number);
  }
  char* text = jsc_value_to_string(value);
  auto parsed = nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false);
  g_free(text);
  return parsed.is_discarded() ? nlohmann::json(number) : parsed;
}

// One walk over an engine value. Each array and object is visited once: a
// second meeting (a shared or cyclic value, which JSON text cannot express
// and which a walk would copy again each time) ends the copy. The wrappers
// of visited values are held until the end, so that the engine hands out the
// same wrapper for the same object and no address is reused meanwhile.
class ValueCopy {
 public:
  explicit ValueCopy(const ArgumentLimits& limits) : limits_(limits) {}
  ValueCopy(const ValueCopy&) = delete;
  ValueCopy& operator=(const ValueCopy&) = delete;
  ~ValueCopy() {
    for (JSCValue* value : held_) g_object_unref(value);
  }

  bool copy(JSCValue* value, nlohmann::json& out, size_t depth) {
    if (++values_ > limits_.values) return fail(values_text(limits_));
    if (jsc_value_is_null(value) || jsc_value_is_undefined(value)) {
      out = nullptr;
    } else if (jsc_value_is_boolean(value)) {
      out = jsc_value_to_boolean(value) != FALSE;
    } else if (jsc_value_is_number(value)) {
      out = number(value);
    } else if (jsc_value_is_string(value)) {
      out = text_of(value);
    } else if (jsc_value_is_function(value) || !jsc_value_is_object(value)) {
      return fail("hold a value that is not JSON");
    } else {
      if (depth >= limits_.depth) return fail(deeper_text(limits_));
      if (!visit(value)) return fail("hold one object in two places");
      return jsc_value_is_array(value) ? copy_array(value, out, depth + 1)
                                       : copy_object(value, out, depth + 1);
    }
    return true;
  }

  // The items of the array `message` after its first, a member's name and
  // its value in turn, as the object they make (which counts as a value, as
  // in its JSON text).
  bool copy_members(JSCValue* message, nlohmann::json& out) {
    if (++values_ > limits_.values) return fail(values_text(limits_));
    const double length = length_of(message);
    if (!(length - 1 <= 2 * double(limits_.values - values_))) return fail(values_text(limits_));
    if (!(length >= 1) || std::fmod(length, 2) != 1) return fail("are not names and values in turn");
    out = nlohmann::json::object();
    for (guint i = 1; i < guint(length); i += 2) {
      JSCValue* name = jsc_value_object_get_property_at_index(message, i);
      std::optional<std::string> text;
      if (jsc_value_is_string(name)) text = text_of(name);
      g_object_unref(name);
      if (!text) return fail("hold a member name that is not a text");
      if (out.contains(*text)) return fail("name a member twice");
      JSCValue* item = jsc_value_object_get_property_at_index(message, i + 1);
      bool ok = copy(item, out[*text], 1);
      g_object_unref(item);
      if (!ok) return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  static double length_of(JSCValue* array) {
    JSCValue* length_value = jsc_value_object_get_property(array, "length");
    double length = jsc_value_to_double(length_value);
    g_object_unref(length_value);
    return length;
  }

  bool visit(JSCValue* value) {
    if (!seen_.insert(value).second) return false;
    held_.push_back(JSC_VALUE(g_object_ref(value)));
    return true;
  }

  bool copy_array(JSCValue* value, nlohmann::json& out, size_t depth) {
    const double length = length_of(value);
    // A sparse array claims its length without holding the items: refuse it
    // before walking there.
    if (!(length <= double(limits_.values - values_))) return fail(values_text(limits_));
    out = nlohmann::json::array();
    out.get_ref<nlohmann::json::array_t&>().reserve(size_t(length));
    for (guint i = 0; i < guint(length); ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      bool ok = copy(item, out.emplace_back(), depth);
      g_object_unref(item);
      if (!ok) return false;
    }
    return true;
  }

  bool copy_object(JSCValue* value, nlohmann::json& out, size_t depth) {
    out = nlohmann::json::object();
    gchar** names = jsc_value_object_enumerate_properties(value);
    bool ok = true;
    for (gchar** name = names; ok && name != nullptr && *name != nullptr; ++name) {
      JSCValue* member = member_of(value, *name);
      ok = copy(member, out[*name], depth);
      g_object_unref(member);
    }
    g_strfreev(names);
    return ok;
  }

  // Property access would read "__proto__" as the prototype; that name is
  // read as the member itself.
  static JSCValue* member_of(JSCValue* object, const char* name) {
    if (std::string_view(name) != "__proto__") return jsc_value_object_get_property(object, name);
    static Helper helper(
        "(function (o, k) { return Object.getOwnPropertyDescriptor(o, k).value; })");
    return jsc_value_function_call(helper.in(jsc_value_get_context(object)), JSC_TYPE_VALUE, object,
                                   G_TYPE_STRING, name, G_TYPE_NONE);
  }

  const ArgumentLimits& limits_;
  size_t values_ = 0;
  std::unordered_set<JSCValue*> seen_;
  std::vector<JSCValue*> held_;
  std::string error_;
};

// nlohmann's own builder, with the limits counted on the way.
class LimitedBuilder {
 public:
  using json = nlohmann::json;
  LimitedBuilder(json& out, const ArgumentLimits& limits) : builder_(out, false), limits_(limits) {}

  bool null() { return count() && builder_.null(); }
  bool boolean(bool value) { return count() && builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) {
    return count() && builder_.number_integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return count() && builder_.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return count() && builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return count() && builder_.string(value); }
  bool binary(json::binary_t& value) { return count() && builder_.binary(value); }
  bool start_object(size_t size) { return open() && builder_.start_object(size); }
  bool key(json::string_t& value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(size_t size) { return open() && builder_.start_array(size); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <class Exception>
  bool parse_error(size_t position, const std::string& token, const Exception& e) {
    if (error_.empty()) error_ = "are not valid JSON";
    return builder_.parse_error(position, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  bool count() { return ++values_ <= limits_.values || fail(values_text(limits_)); }
  bool open() { return count() && (++depth_ <= limits_.depth || fail(deeper_text(limits_))); }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  const ArgumentLimits& limits_;
  size_t values_ = 0;
  size_t depth_ = 0;
  std::string error_;
};

// Whether the string `value` holds more than `units` UTF-16 units: a string
// has an index for each of them. Unlike reading its length, this asks the
// engine for no value of its own.
bool longer_than(JSCValue* value, size_t units) {
  return jsc_value_object_has_property(value, std::to_string(units).c_str()) != FALSE;
}

// Whether `text` is UTF-8 (a NUL counts as a character); ASCII is checked
// eight bytes at a time.
bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size(), i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes the length and the range of the second byte, which
    // rules out overlong forms, surrogates and code points past U+10FFFF.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > size || bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// From this length on a text is not checked before the engine reads it:
// the engine reads a text that is not UTF-8 as an empty one, which the value
// then shows, and a pass of our own would cost a good part of the reading.
constexpr size_t kCheckedByTheEngine = 1024;

JSCValue* text_value(JSCContext* context, const std::string& text) {
  bool long_text = text.size() >= kCheckedByTheEngine;
  if (!long_text && !is_utf8(text)) return nullptr;
  // The engine copies the bytes; they need to live only through this call.
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* out = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  if (long_text && !longer_than(out, 0)) {
    g_object_unref(out);
    return nullptr;
  }
  return out;
}

}  // namespace

JSCValue* value_of(JSCContext* context, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return jsc_value_new_boolean(context, value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // As its JSON text reads: null for what that cannot hold.
      double number = value.get<double>();
      return std::isfinite(number) ? jsc_value_new_number(context, number)
                                   : jsc_value_new_null(context);
    }
    case nlohmann::json::value_t::string:
      return text_value(context, value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
      guint index = 0;
      for (const auto& item : value) {
        JSCValue* converted = value_of(context, item);
        if (converted == nullptr) {
          g_object_unref(array);
          return nullptr;
        }
        jsc_value_object_set_property_at_index(array, index++, converted);
        g_object_unref(converted);
      }
      return array;
    }
    case nlohmann::json::value_t::object: {
      JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
      for (const auto& [name, item] : value.items()) {
        // The engine takes member names as C strings: a NUL would cut one.
        bool whole = is_utf8(name) && name.find('\0') == std::string::npos;
        JSCValue* converted = whole ? value_of(context, item) : nullptr;
        if (converted == nullptr) {
          g_object_unref(object);
          return nullptr;
        }
        // Defined, not set: a member named "__proto__" stays a member.
        jsc_value_object_define_property_data(
            object, name.c_str(),
            JSCValuePropertyFlags(JSC_VALUE_PROPERTY_CONFIGURABLE | JSC_VALUE_PROPERTY_ENUMERABLE |
                                  JSC_VALUE_PROPERTY_WRITABLE),
            converted);
        g_object_unref(converted);
      }
      return object;
    }
    default:
      return jsc_value_new_null(context);
  }
}

namespace {

// Messages up to this many UTF-16 units are copied whole before the key is
// compared: asking the engine anything about a text costs more than copying
// a short one, and the copy stays small.
constexpr size_t kShortMessage = 64 * 1024;

// `text`, the engine conversion of the string `value`, made whole if a lone
// surrogate cut it short (making the text well-formed costs more than the
// conversion itself, so only a text that needs it pays for it).
std::string whole_text(JSCValue* value, std::string text) {
  if (!longer_than(value, utf16_length(text))) return text;
  JSCValue* whole = well_formed(value);
  text = bytes_of(whole);
  g_object_unref(whole);
  return text;
}

bool starts_with_key(std::string_view text, std::string_view key) {
  return text.size() > kKeyLength && keys_equal(text.substr(0, kKeyLength), key);
}

}  // namespace

std::string text_of(JSCValue* value) {
  return whole_text(value, bytes_of(value));
}

std::optional<std::string> text_with_key(JSCValue* value, const std::string& key) {
  if (!jsc_value_is_string(value) || key.size() != kKeyLength) return std::nullopt;
  if (!longer_than(value, kShortMessage)) {
    // A cut can only shorten the key's part, which is ASCII, and then it
    // does not match.
    std::string text = bytes_of(value);
    if (!starts_with_key(text, key)) return std::nullopt;
    return whole_text(value, std::move(text));
  }
  // A long one: the engine compares the key (without an early exit), and
  // the text is copied only when it matches.
  static Helper helper(
      "(function (m, key) {"
      "  let diff = 0;"
      "  for (let i = 0; i < key.length; ++i) diff |= m.charCodeAt(i) ^ key.charCodeAt(i);"
      "  return diff === 0;"
      "})");
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* key_value = jsc_value_new_string(context, key.c_str());
  JSCValue* arguments[] = {value, key_value};
  JSCValue* matches = jsc_value_function_callv(helper.in(context), 2, arguments);
  bool keyed = jsc_value_to_boolean(matches) != FALSE;
  g_object_unref(matches);
  g_object_unref(key_value);
  if (!keyed) return std::nullopt;
  return whole_text(value, bytes_of(value));
}

std::optional<WireCall> parse_wire_call(std::string_view text, std::string_view key) {
  if (text.size() < kKeyLength + 1 || key.size() != kKeyLength) return std::nullopt;
  if (!keys_equal(text.substr(0, kKeyLength), key)) return std::nullopt;
  char kind = text[kKeyLength];
  if (!is_kind(kind)) return std::nullopt;
  std::string_view rest = text.substr(kKeyLength + 1);
  size_t end = rest.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  WireCall call{rest.substr(0, end), kind, rest.substr(end + 1)};
  if (kind == 'v' && !call.payload.empty()) return std::nullopt;
  return call;
}

std::expected<nlohmann::json, std::string> json_from_value(JSCValue* value,
                                                           const ArgumentLimits& limits) {
  nlohmann::json out;
  ValueCopy walk(limits);
  if (!walk.copy(value, out, 0)) return std::unexpected(walk.error());
  return out;
}

std::expected<nlohmann::json, std::string> json_from_members(JSCValue* message,
                                                             const ArgumentLimits& limits) {
  nlohmann::json out;
  ValueCopy walk(limits);
  if (!walk.copy_members(message, out)) return std::unexpected(walk.error());
  return out;
}

std::expected<nlohmann::json, std::string> json_from_text(std::string_view text,
                                                          const ArgumentLimits& limits) {
  if (text == "{}") return nlohmann::json::object();  // most calls: no arguments
  nlohmann::json out;
  LimitedBuilder builder(out, limits);
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok || out.is_discarded()) {
    return std::unexpected(builder.error().empty() ? std::string("are not valid JSON")
                                                   : builder.error());
  }
  return out;
}

}  // namespace tovek::framework::detail
