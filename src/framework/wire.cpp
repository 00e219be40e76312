#include "wire.h"

#include <jsc/jsc.h>

#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

namespace tovek::framework::detail {
namespace {

// Helpers that the engine's string API lacks, defined once in the context
// that holds the message (a context of the native side, where no page script
// runs, so the built-ins they use are the engine's own).
JSCValue* helper(JSCContext* context, const char* name, const char* source) {
  JSCValue* function = jsc_context_get_value(context, name);
  if (jsc_value_is_function(function)) return function;
  g_object_unref(function);
  function = jsc_context_evaluate(context, source, -1);
  jsc_context_set_value(context, name, function);
  return function;
}

// The engine's UTF-8 conversion stops at a lone surrogate; the text is made
// well-formed first so that nothing after it is lost.
JSCValue* well_formed(JSCValue* value) {
  JSCValue* function = helper(jsc_value_get_context(value), "__tovek_well_formed",
                              "(function (s) { return s.toWellFormed(); })");
  JSCValue* out = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_object_unref(function);
  return out;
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

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool visit(JSCValue* value) {
    if (!seen_.insert(value).second) return false;
    held_.push_back(JSC_VALUE(g_object_ref(value)));
    return true;
  }

  bool copy_array(JSCValue* value, nlohmann::json& out, size_t depth) {
    JSCValue* length_value = jsc_value_object_get_property(value, "length");
    double length = jsc_value_to_double(length_value);
    g_object_unref(length_value);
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
    JSCValue* function =
        helper(jsc_value_get_context(object), "__tovek_own_member",
               "(function (o, k) { return Object.getOwnPropertyDescriptor(o, k).value; })");
    JSCValue* out = jsc_value_function_call(function, JSC_TYPE_VALUE, object, G_TYPE_STRING, name,
                                            G_TYPE_NONE);
    g_object_unref(function);
    return out;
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

}  // namespace

std::string text_of(JSCValue* value) {
  JSCValue* whole = well_formed(value);
  std::string out = bytes_of(whole);
  g_object_unref(whole);
  return out;
}

bool starts_with_key(JSCValue* value, std::string_view key) {
  if (!jsc_value_is_string(value) || key.size() != kKeyLength) return false;
  JSCValue* function = helper(jsc_value_get_context(value), "__tovek_head",
                              "(function (s, n) { return s.slice(0, n); })");
  JSCValue* head_value = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_INT,
                                                 int(kKeyLength + 1), G_TYPE_NONE);
  g_object_unref(function);
  std::string head = bytes_of(head_value);
  g_object_unref(head_value);
  return head.size() == kKeyLength + 1 && keys_equal(head.substr(0, kKeyLength), key) &&
         is_kind(head[kKeyLength]);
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

std::expected<nlohmann::json, std::string> json_from_text(std::string_view text,
                                                          const ArgumentLimits& limits) {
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
