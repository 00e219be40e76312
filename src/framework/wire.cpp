#include "wire.h"

#include <jsc/jsc.h>

#include <cmath>
#include <string>

namespace tovek::framework::detail {

std::string text_of(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

namespace {

// JSON from JSON.stringify is rarely this deep; a walk that goes deeper
// hands over to the engine's JSON text.
constexpr int kMaxDepth = 512;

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

// False when the value cannot be carried over faithfully: too deep, or a
// "__proto__" member, which the engine's property access would not read as
// the member itself.
bool copy(JSCValue* value, nlohmann::json& out, int depth) {
  if (depth > kMaxDepth) return false;
  if (jsc_value_is_null(value) || jsc_value_is_undefined(value)) {
    out = nullptr;
  } else if (jsc_value_is_boolean(value)) {
    out = jsc_value_to_boolean(value) != FALSE;
  } else if (jsc_value_is_number(value)) {
    out = number(value);
  } else if (jsc_value_is_string(value)) {
    out = text_of(value);
  } else if (jsc_value_is_array(value)) {
    out = nlohmann::json::array();
    JSCValue* length_value = jsc_value_object_get_property(value, "length");
    auto length = guint(jsc_value_to_int32(length_value));
    g_object_unref(length_value);
    for (guint i = 0; i < length; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      bool ok = copy(item, out.emplace_back(), depth + 1);
      g_object_unref(item);
      if (!ok) return false;
    }
  } else if (jsc_value_is_object(value)) {
    out = nlohmann::json::object();
    gchar** names = jsc_value_object_enumerate_properties(value);
    bool ok = true;
    for (gchar** name = names; ok && name != nullptr && *name != nullptr; ++name) {
      if (std::string_view(*name) == "__proto__") {
        ok = false;
        break;
      }
      JSCValue* member = jsc_value_object_get_property(value, *name);
      ok = copy(member, out[*name], depth + 1);
      g_object_unref(member);
    }
    g_strfreev(names);
    if (!ok) return false;
  } else {
    return false;
  }
  return true;
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::optional<WireCall> parse_wire_call(std::string_view text, std::string_view key) {
  if (text.size() < kKeyLength + 1 || key.size() != kKeyLength) return std::nullopt;
  if (!keys_equal(text.substr(0, kKeyLength), key)) return std::nullopt;
  char kind = text[kKeyLength];
  if (kind != 'j' && kind != 'b' && kind != 'v') return std::nullopt;
  std::string_view rest = text.substr(kKeyLength + 1);
  size_t end = rest.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  WireCall call{rest.substr(0, end), kind, rest.substr(end + 1)};
  if (kind == 'v' && !call.payload.empty()) return std::nullopt;
  return call;
}

std::optional<nlohmann::json> json_from_value(JSCValue* value) {
  nlohmann::json out;
  if (copy(value, out, 0)) return out;
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace tovek::framework::detail
