#include "record.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "os.h"

namespace tovek::signin {
namespace {

constexpr size_t kUserIdMax = 64;
constexpr size_t kRefreshTokenMin = 16;
constexpr size_t kRefreshTokenMax = 4096;

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The record's own JSON string form; escaping is never needed for a valid
// record, but a hand-built invalid one still comes out as well-formed JSON.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the record's fields straight from the parser's events, so that the
// checks that a document tree would hide (a key given twice, the exact kind
// and range of each number) see the text itself. Values nested below the
// record's own container belong to skipped keys and are passed over whole.
class RecordReader {
 public:
  using json = nlohmann::json;

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  bool number_integer(json::number_integer_t n) {
    if (depth_ != 1) return other_value();
    Field f;
    if (!next_field(f)) return false;
    switch (f) {
      case Field::v:
        if (n < 0 || n > std::numeric_limits<uint8_t>::max()) return false;
        v_ = static_cast<uint8_t>(n);
        return true;
      case Field::updated_at:
        updated_at_ = n;
        return true;
      case Field::skipped:
        return true;
      default:
        return false;
    }
  }
  bool number_unsigned(json::number_unsigned_t n) {
    if (depth_ != 1) return other_value();
    Field f;
    if (!next_field(f)) return false;
    switch (f) {
      case Field::v:
        if (n > std::numeric_limits<uint8_t>::max()) return false;
        v_ = static_cast<uint8_t>(n);
        return true;
      case Field::updated_at:
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        updated_at_ = static_cast<int64_t>(n);
        return true;
      case Field::skipped:
        return true;
      default:
        return false;
    }
  }
  bool number_float(json::number_float_t, const json::string_t&) { return other_value(); }
  bool string(json::string_t& s) {
    if (depth_ != 1) return other_value();
    Field f;
    if (!next_field(f)) return false;
    switch (f) {
      case Field::user_id:
        user_id_ = std::move(s);
        return true;
      case Field::refresh_token:
        refresh_token_ = std::move(s);
        return true;
      case Field::skipped:
        return true;
      default:
        return false;
    }
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Shape::object); }
  bool start_array(std::size_t) { return open(Shape::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (depth_ != 1) return true;  // inside a skipped value
    if (!keys_seen_.insert(k).second) return false;
    if (k == "v")
      pending_ = Field::v;
    else if (k == "user_id")
      pending_ = Field::user_id;
    else if (k == "refresh_token")
      pending_ = Field::refresh_token;
    else if (k == "updated_at")
      pending_ = Field::updated_at;
    else
      pending_ = Field::skipped;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The parsed fields once the whole text was accepted; no rule checked yet.
  std::optional<SharedRecord> result() const {
    if (shape_ == Shape::array && elements_ < 3) return std::nullopt;
    if (!v_ || !user_id_ || !refresh_token_) return std::nullopt;
    SharedRecord r;
    r.v = *v_;
    r.user_id = *user_id_;
    r.refresh_token = *refresh_token_;
    r.updated_at = updated_at_.value_or(0);
    return r;
  }

 private:
  enum class Shape { none, object, array };
  enum class Field { v, user_id, refresh_token, updated_at, skipped };

  // The field that the value now arriving at the record's level fills.
  bool next_field(Field& f) {
    if (shape_ == Shape::object) {
      f = pending_;
      return true;
    }
    static constexpr Field kOrder[] = {Field::v, Field::user_id, Field::refresh_token,
                                       Field::updated_at};
    if (elements_ >= std::size(kOrder)) return false;  // a fifth element
    f = kOrder[elements_++];
    return true;
  }

  // A value that is neither a string nor an integer: only a skipped key
  // may hold it at the record's level; below it anything goes.
  bool other_value() {
    if (depth_ == 0) return false;  // the whole text is not a container
    if (depth_ >= 2) return true;
    Field f;
    return next_field(f) && f == Field::skipped;
  }

  bool open(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      Field f;
      if (!next_field(f) || f != Field::skipped) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Shape shape_ = Shape::none;
  int depth_ = 0;
  size_t elements_ = 0;  // array shape: elements read so far
  Field pending_ = Field::skipped;
  std::set<std::string> keys_seen_;
  std::optional<uint8_t> v_;
  std::optional<std::string> user_id_;
  std::optional<std::string> refresh_token_;
  std::optional<int64_t> updated_at_;
};

// JSON allows an escape of a lone surrogate ("\ud800"), which the parser
// refuses. No record field may hold one (the field rules allow ASCII only),
// but a skipped member may, in its key or its value. So each lone surrogate
// escape is rewritten as the escape of a code point at the top of plane 16's
// private use area (U+10F800 + its offset): distinct surrogates stay distinct
// keys, and every field that held one still breaks its rule. (Only a key that
// also spells that private-use code point itself could now read as the same
// key.) Anything that is not a well-formed escape is left to the parser.
std::string with_lone_surrogates_replaced(std::string_view text) {
  auto hex_unit = [&](size_t at) -> std::optional<unsigned> {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
    }
    return value;
  };
  auto is_high = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto is_low = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };

  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = hex_unit(i);
    if (!unit) {  // another escape: copied with the byte it escapes
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(*unit)) {
      if (auto next = hex_unit(i + 6); next && is_low(*next)) {
        out.append(text.substr(i, 12));  // a pair: one code point
        i += 12;
        continue;
      }
    }
    if (!is_high(*unit) && !is_low(*unit)) {
      out.append(text.substr(i, 6));
      i += 6;
      continue;
    }
    const unsigned stand_in = 0x10F800 + (*unit - 0xD800) - 0x10000;
    char pair[13];
    std::snprintf(pair, sizeof pair, "\\u%04X\\u%04X", 0xD800 + (stand_in >> 10),
                  0xDC00 + (stand_in & 0x3FF));
    out.append(pair, 12);
    i += 6;
  }
  return out;
}

}  // namespace

bool is_token_text(std::string_view text) {
  for (char c : text) {
    if (is_ascii_alnum(c)) continue;
    switch (c) {
      case '+':
      case '-':
      case '.':
      case '/':
      case '=':
      case '_':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool is_user_id(std::string_view text) {
  if (text.empty() || text.size() > kUserIdMax) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_refresh_token(std::string_view text) {
  return text.size() >= kRefreshTokenMin && text.size() <= kRefreshTokenMax && is_token_text(text);
}

bool SharedRecord::is_valid() const {
  return v == 1 && is_user_id(user_id) && is_refresh_token(refresh_token);
}

std::optional<SharedRecord> SharedRecord::create(std::string user_id, std::string refresh_token) {
  if (!is_user_id(user_id) || !is_refresh_token(refresh_token)) return std::nullopt;
  SharedRecord r;
  r.user_id = std::move(user_id);
  r.refresh_token = std::move(refresh_token);
  r.updated_at = now_ms();
  return r;
}

std::string SharedRecord::to_json() const {
  std::string out = "{\"v\":";
  out += std::to_string(static_cast<unsigned>(v));
  out += ",\"user_id\":";
  out += json_string(user_id);
  out += ",\"refresh_token\":";
  out += json_string(refresh_token);
  out += ",\"updated_at\":";
  out += std::to_string(updated_at);
  out += '}';
  return out;
}

std::optional<SharedRecord> parse_shared_record(std::string_view text) {
  // The parser takes a NUL byte for the end of its input; in JSON text it is
  // never allowed (not even inside a string), so it ends nothing here.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Only JSON white space may precede the value; the parser would pass over
  // a byte-order mark at the start.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const std::string json_text = with_lone_surrogates_replaced(text);
  RecordReader reader;
  // strict: the value must be followed by nothing but JSON white space.
  bool accepted = nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &reader,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!accepted) return std::nullopt;
  std::optional<SharedRecord> record = reader.result();
  if (!record || !record->is_valid()) return std::nullopt;
  return record;
}

int64_t now_ms_from_ticks(uint64_t ticks_since_1601) {
  constexpr uint64_t kUnixEpochTicks = 116444736000000000;
  constexpr uint64_t kTicksPerSecond = 10'000'000;
  constexpr uint64_t kTicksPerMs = 10'000;
  if (ticks_since_1601 <= kUnixEpochTicks) return 0;
  uint64_t d = ticks_since_1601 - kUnixEpochTicks;
  return static_cast<int64_t>((d / kTicksPerSecond) * 1000 + (d % kTicksPerSecond) / kTicksPerMs);
}

int64_t now_ms() {
  return now_ms_from_ticks(os::system_time_ticks_1601());
}

}  // namespace tovek::signin
