// The properties the shared sign-in fuzzers check, shared with the unit test
// that replays the inputs they have found. Each check takes the fuzzer's raw
// bytes and returns "" when the property holds, otherwise what broke. The
// texts name fields and rules, never values: the inputs are test data, but a
// record's or a reply's values look like secrets in a log all the same.
//
// Where a rule is simple enough, the check restates it here and compares,
// so that a wrong refusal shows up as well as a wrong acceptance.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "net.h"
#include "record.h"
#include "session_url.h"
#include "signin_dir.h"
#include "url.h"
#include "utf8_reference.h"

namespace tovek::signin::fuzzing {

using nlohmann::json;

// ---- the shared sign-in record ----

inline bool is_record_user_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

inline bool is_record_refresh_token(std::string_view s) {
  if (s.size() < 16 || s.size() > 4096) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("+-./=_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A JSON reader of its own for the record rules, written from the JSON
// grammar rather than with the library the shell uses: a reference that
// parsed with that library would share its faults (it skips a byte-order
// mark and refuses a lone surrogate escape, which JSON allows).
class ReferenceJson {
 public:
  explicit ReferenceJson(std::string_view text) : s_(text) {}

  // A JSON string as code points; a lone surrogate escape stays a lone
  // surrogate, so that keys compare as the text wrote them.
  std::optional<std::u32string> string() {
    if (!take('"')) return std::nullopt;
    std::u32string out;
    size_t run = i_;  // start of the raw bytes not yet decoded
    auto flush = [&](size_t end) {
      const tovek::fuzzing::Utf8Decoded d = tovek::fuzzing::decode_utf8(s_.substr(run, end - run));
      if (!d.well_formed) return false;
      out += d.text;
      return true;
    };
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (!flush(i_)) return std::nullopt;
        ++i_;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (!flush(i_)) return std::nullopt;
      ++i_;
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back(U'"');
          break;
        case '\\':
          out.push_back(U'\\');
          break;
        case '/':
          out.push_back(U'/');
          break;
        case 'b':
          out.push_back(U'\b');
          break;
        case 'f':
          out.push_back(U'\f');
          break;
        case 'n':
          out.push_back(U'\n');
          break;
        case 'r':
          out.push_back(U'\r');
          break;
        case 't':
          out.push_back(U'\t');
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          char32_t cp = *unit;
          // A high surrogate escape followed by a low one is one code point.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const size_t back = i_;
            i_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              i_ = back;
            }
          }
          out.push_back(cp);
          break;
        }
        default:
          return std::nullopt;
      }
      run = i_;
    }
    return std::nullopt;
  }

  // A number token: its integer value when it has no fraction or exponent
  // and fits 64 signed bits; `integer` says whether it was written as one.
  struct Number {
    bool integer = false;
    std::optional<__int128> value;  // for an integer form, nullopt when too large
  };
  std::optional<Number> number() {
    const size_t begin = i_;
    const bool negative = take('-');
    if (i_ >= s_.size() || !is_digit(s_[i_])) return std::nullopt;
    Number n;
    n.integer = true;
    __int128 magnitude = 0;
    bool too_large = false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && is_digit(s_[i_])) {
        magnitude = magnitude * 10 + (s_[i_++] - '0');
        if (magnitude > (static_cast<__int128>(1) << 64)) too_large = true, magnitude = 0;
      }
    }
    if (take('.')) {
      n.integer = false;
      if (!digits()) return std::nullopt;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      n.integer = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return std::nullopt;
    }
    if (n.integer && !too_large) n.value = negative ? -magnitude : magnitude;
    return i_ > begin ? std::optional<Number>(n) : std::nullopt;
  }

  // Passes over one whole value of any kind, checking its grammar, without
  // recursion (the fuzzer nests deeply).
  bool skip_value() {
    std::string open;  // the containers entered, innermost last
    for (;;) {
      ws();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        ws();
        if (!take(c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == '-' || is_digit(c)) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // After a value: close containers or go on to the next member.
      for (;;) {
        if (open.empty()) return true;
        ws();
        const char inner = open.back();
        if (take(',')) {
          if (inner == '{' && !member_key()) return false;
          break;
        }
        if (!take(inner == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // `"key" :` inside an object.
  std::optional<std::u32string> key() {
    ws();
    auto k = string();
    if (!k) return std::nullopt;
    ws();
    if (!take(':')) return std::nullopt;
    return k;
  }

  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_end() const { return i_ == s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool digits() {
    const size_t begin = i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return i_ > begin;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool member_key() { return key().has_value(); }
  std::optional<char32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A record field's text: ASCII only here, since the field rules allow no
// other character; nullopt for anything else.
inline std::optional<std::string> ascii_text(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c >= 0x80) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The record rules applied to the text with the reader above: one object
// (no key twice at its level, "updated_at" optional, other keys skipped with
// any value) or array of three or four elements, JSON white space around it,
// the exact types, then the field rules.
inline std::optional<SharedRecord> reference_record(std::string_view text) {
  ReferenceJson in(text);
  std::optional<int64_t> v, updated_at;
  std::optional<std::u32string> user_id, token;
  // One field value at the record's level: the wrong type refuses the text.
  enum class Kind { v, user_id, token, updated_at };
  auto field = [&](Kind kind) -> bool {
    in.ws();
    if (kind == Kind::user_id || kind == Kind::token) {
      auto s = in.string();
      if (!s) return false;
      (kind == Kind::user_id ? user_id : token) = std::move(*s);
      return true;
    }
    auto n = in.number();
    if (!n || !n->integer || !n->value) return false;
    const __int128 value = *n->value;
    if (kind == Kind::v) {
      if (value < 0 || value > 255) return false;
      v = static_cast<int64_t>(value);
      return true;
    }
    if (value < std::numeric_limits<int64_t>::min() ||
        value > std::numeric_limits<int64_t>::max()) {
      return false;
    }
    updated_at = static_cast<int64_t>(value);
    return true;
  };

  in.ws();
  if (in.take('{')) {
    std::set<std::u32string> keys;
    in.ws();
    if (!in.take('}')) {
      for (;;) {
        auto key = in.key();
        if (!key || !keys.insert(*key).second) return std::nullopt;
        bool ok;
        if (*key == U"v")
          ok = field(Kind::v);
        else if (*key == U"user_id")
          ok = field(Kind::user_id);
        else if (*key == U"refresh_token")
          ok = field(Kind::token);
        else if (*key == U"updated_at")
          ok = field(Kind::updated_at);
        else
          ok = in.skip_value();
        if (!ok) return std::nullopt;
        in.ws();
        if (in.take('}')) break;
        if (!in.take(',')) return std::nullopt;
      }
    }
  } else if (in.take('[')) {
    constexpr Kind kOrder[] = {Kind::v, Kind::user_id, Kind::token, Kind::updated_at};
    size_t count = 0;
    in.ws();
    if (!in.take(']')) {
      for (;;) {
        if (count == std::size(kOrder) || !field(kOrder[count])) return std::nullopt;
        ++count;
        in.ws();
        if (in.take(']')) break;
        if (!in.take(',')) return std::nullopt;
      }
    }
    if (count < 3) return std::nullopt;
  } else {
    return std::nullopt;
  }
  in.ws();
  if (!in.at_end() || !v || !user_id || !token) return std::nullopt;

  const auto user_text = ascii_text(*user_id);
  const auto token_text = ascii_text(*token);
  if (!user_text || !token_text) return std::nullopt;
  SharedRecord r;
  r.v = static_cast<uint8_t>(*v);
  r.user_id = *user_text;
  r.refresh_token = *token_text;
  r.updated_at = updated_at.value_or(0);
  if (r.v != 1 || !is_record_user_id(r.user_id) || !is_record_refresh_token(r.refresh_token)) {
    return std::nullopt;
  }
  return r;
}

inline std::string record_difference(const SharedRecord& a, const SharedRecord& b) {
  if (a.v != b.v) return "v";
  if (a.user_id != b.user_id) return "user_id";
  if (a.refresh_token != b.refresh_token) return "refresh_token";
  if (a.updated_at != b.updated_at) return "updated_at";
  return {};
}

inline std::string check_shared_record(std::string_view input) {
  const std::optional<SharedRecord> got = parse_shared_record(input);
  const std::optional<SharedRecord> want = reference_record(input);
  if (got && !want) return "accepted a text that the record rules refuse";
  if (!got && want) return "refused a text that the record rules accept";
  if (!got) return {};
  if (auto field = record_difference(*got, *want); !field.empty()) {
    return "read " + field + " differently from the record rules";
  }
  if (!got->is_valid()) return "accepted a record that is_valid refuses";
  const std::optional<SharedRecord> again = parse_shared_record(got->to_json());
  if (!again) return "to_json of an accepted record does not parse";
  if (auto field = record_difference(*got, *again); !field.empty()) {
    return "to_json of an accepted record parses with another " + field;
  }
  return {};
}

// ---- the next path and the percent-encoder ----

inline constexpr std::string_view kPanelOrigin = "https://app.tovek.example";
inline constexpr std::string_view kPanelHost = "app.tovek.example";
// A page of the panel against which a browser resolves the path.
inline constexpr std::string_view kPanelPage = "https://app.tovek.example/a/b/c?q=1#f";

inline bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

inline int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the URL leads other than to the panel's own origin, or "".
inline std::string leaves_panel(const std::optional<url::Url>& u) {
  if (!u) return "does not parse";
  if (u->scheme() != "https") return "changes the scheme";
  if (u->host() != std::optional<std::string>(kPanelHost)) return "leads to another host";
  if (!u->username().empty() || !u->password().empty()) return "gains credentials";
  if (!u->port_string().empty()) return "gains a port";
  return {};
}

// What is wrong with `next` as a same-origin path, or "".
inline std::string next_path_problem(std::string_view next) {
  if (next.empty() || next.front() != '/') return "normalize_next does not give a path";
  if (next.starts_with("//")) return "normalize_next begins with //";
  if (auto why = leaves_panel(url::parse(std::string(kPanelOrigin) + std::string(next)));
      !why.empty()) {
    return "the panel origin followed by normalize_next " + why;
  }
  const std::optional<url::Url> page = url::parse(kPanelPage);
  if (!page) return "the panel page does not parse";
  if (auto why = leaves_panel(url::parse(next, &*page)); !why.empty()) {
    return "normalize_next resolved against a panel page " + why;
  }
  return {};
}

inline std::string check_next_path(std::string_view input) {
  return next_path_problem(normalize_next(input));
}

// What is wrong with `encoded` as the percent-encoding of `input`, or "".
inline std::string percent_encoding_problem(std::string_view input, std::string_view encoded) {
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (is_unreserved(c)) {
      decoded.push_back(static_cast<char>(c));
      continue;
    }
    if (c != '%' || encoded.size() - i < 3) {
      return "percent_encode writes a byte outside the unreserved set and %XX";
    }
    const int high = upper_hex_value(encoded[i + 1]);
    const int low = upper_hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return "percent_encode writes % without two upper-case hex digits";
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (is_unreserved(byte)) return "percent_encode encodes an unreserved byte";
    decoded.push_back(static_cast<char>(byte));
    i += 2;
  }
  if (decoded != input) return "percent_encode does not decode back to its input";
  return {};
}

inline std::string check_percent_encode(std::string_view input) {
  return percent_encoding_problem(input, percent_encode(input));
}

inline std::string check_session_url_parts(std::string_view input) {
  if (auto problem = check_next_path(input); !problem.empty()) return problem;
  return check_percent_encode(input);
}

// ---- the JSON reply reader ----

// The input: a little-endian 32-bit status, one byte choosing how the body
// ended, then the body.
inline Reply reply_from_bytes(std::string_view input) {
  uint32_t status = 0;
  for (size_t i = 0; i < 4 && i < input.size(); ++i) {
    status |= static_cast<uint32_t>(static_cast<unsigned char>(input[i])) << (8 * i);
  }
  Reply reply;
  reply.status = static_cast<int32_t>(status);
  const unsigned end = input.size() > 4 ? static_cast<unsigned char>(input[4]) % 3 : 0;
  reply.body_end = end == 0 ? BodyEnd::Complete : end == 1 ? BodyEnd::TimedOut : BodyEnd::ReadError;
  if (input.size() > 5) reply.body = std::string(input.substr(5));
  return reply;
}

// What is wrong with `got` as the reading of `reply`, or "".
inline std::string reply_problem(const Reply& reply, const std::expected<json, NetError>& got) {
  const auto expect_error = [&](NetError want, const char* rule) -> std::string {
    if (got) return std::string(rule) + ": read a value";
    if (got.error() != want) return std::string(rule) + ": another error";
    return {};
  };
  if (reply.status == 401 || reply.status == 403) return expect_error(NetError::Refused, "401/403");
  if (reply.status < 200 || reply.status > 299) {
    return expect_error(NetError::Unavailable, "a status that is not 2xx");
  }
  if (reply.body_end != BodyEnd::Complete) {
    return expect_error(NetError::BadReply, "a body not read whole");
  }
  // JSON text never holds a raw NUL byte, which the library's lexer takes for
  // the end of its input.
  const bool is_json = reply.body.find('\0') == std::string::npos && json::accept(reply.body);
  if (!is_json) return expect_error(NetError::BadReply, "a body that is not one JSON value");
  if (!got) return "a 2xx JSON body: refused";
  if (*got != json::parse(reply.body)) return "a 2xx JSON body: read as another value";
  return {};
}

inline std::string check_json_reply(std::string_view input) {
  const Reply reply = reply_from_bytes(input);
  return reply_problem(reply, read_json_reply(reply));
}

// ---- the marker text ----

// The marker rule restated: UTF-8, trimmed of White_Space, an optional sign
// and decimal digits that fit signed 64 bits; anything else is 0.
inline int64_t reference_signed_out_at(std::string_view bytes) {
  const tovek::fuzzing::Utf8Decoded decoded = tovek::fuzzing::decode_utf8(bytes);
  if (!decoded.well_formed) return 0;
  std::u32string_view text = decoded.text;
  while (!text.empty() && tovek::fuzzing::is_unicode_white_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && tovek::fuzzing::is_unicode_white_space(text.back())) {
    text.remove_suffix(1);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == U'+' || text.front() == U'-')) {
    negative = text.front() == U'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulated as a negative number, whose range holds every int64 value.
  int64_t value = 0;
  for (char32_t c : text) {
    if (c < U'0' || c > U'9') return 0;
    const int digit = static_cast<int>(c - U'0');
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<int64_t>::min()) return 0;
  return -value;
}

// White space a marker text may carry, chosen by a byte of the input.
inline constexpr std::string_view kMarkerSpace[] = {
    "",       " ",      "\n",     "\r\n",   "\t",     "\v\f",   "\u00a0", "\u0085",
    "\u1680", "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

inline std::string check_signed_out_at(std::string_view input) {
  if (parse_signed_out_at(input) != reference_signed_out_at(input)) {
    return "the text reads otherwise than the marker rule";
  }
  uint64_t bits = 0;
  for (size_t i = 0; i < 8 && i < input.size(); ++i) {
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(input[i])) << (8 * i);
  }
  const auto value = static_cast<int64_t>(bits);
  const std::string digits = std::to_string(value);
  const auto space = [&](size_t at) {
    const size_t n = std::size(kMarkerSpace);
    return std::string(
        kMarkerSpace[at < input.size() ? static_cast<unsigned char>(input[at]) % n : 0]);
  };
  const std::string texts[] = {
      digits,
      digits + "\n",  // as the writer leaves it
      space(8) + digits + space(9),
      value >= 0 ? "+" + digits : digits,
  };
  for (const std::string& text : texts) {
    if (parse_signed_out_at(text) != value) return "a written value does not read back";
  }
  return {};
}

}  // namespace tovek::signin::fuzzing
