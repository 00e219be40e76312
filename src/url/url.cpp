// The basic URL parser, the host parser and the serializers of the WHATWG URL
// Standard (https://url.spec.whatwg.org/), written step by step after it.
//
// The parser walks UTF-8 bytes rather than code points. That is exact for what
// it computes: every code point above U+007F lies in every percent-encode set,
// so percent-encoding its UTF-8 bytes one by one gives the standard's text, and
// every decision the state machine takes looks at ASCII only. Validation
// errors are not recorded: callers want the record or failure, nothing else.
// The state override (the URL API's setters) is not part of this layer.
#include "url.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

namespace tovek::url {

namespace {

constexpr int kEof = -1;

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alphanumeric(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// --- Percent-encoded bytes -------------------------------------------------

enum class EncodeSet : uint8_t { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

using AsciiTable = std::array<bool, 128>;

constexpr AsciiTable make_encode_table(EncodeSet set) {
  AsciiTable t{};
  // "The C0 control percent-encode set are the C0 controls and all code points
  // greater than U+007E (~)." (Above U+007F is handled by the caller.)
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7F] = true;
  if (set == EncodeSet::kC0Control) return t;
  if (set == EncodeSet::kFragment) {
    // "... and U+0020 SPACE, U+0022 ("), U+003C (<), U+003E (>), and U+0060 (`)."
    for (char c : {' ', '"', '<', '>', '`'}) t[static_cast<unsigned char>(c)] = true;
    return t;
  }
  // The query percent-encode set: "... and U+0020 SPACE, U+0022 ("), U+0023 (#),
  // U+003C (<), and U+003E (>)."
  for (char c : {' ', '"', '#', '<', '>'}) t[static_cast<unsigned char>(c)] = true;
  if (set == EncodeSet::kQuery) return t;
  if (set == EncodeSet::kSpecialQuery) {
    // "The special-query percent-encode set is the query percent-encode set and U+0027 (')."
    t['\''] = true;
    return t;
  }
  // "The path percent-encode set is the query percent-encode set and U+003F (?),
  // U+005E (^), U+0060 (`), U+007B ({), and U+007D (})."
  for (char c : {'?', '^', '`', '{', '}'}) t[static_cast<unsigned char>(c)] = true;
  if (set == EncodeSet::kPath) return t;
  // "The userinfo percent-encode set is the path percent-encode set and U+002F (/),
  // U+003A (:), U+003B (;), U+003D (=), U+0040 (@), U+005B ([) to U+005D (]),
  // inclusive, and U+007C (|)."
  for (char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '|'})
    t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr std::array<AsciiTable, 6> kEncodeSets = {
    make_encode_table(EncodeSet::kC0Control), make_encode_table(EncodeSet::kFragment),
    make_encode_table(EncodeSet::kQuery),     make_encode_table(EncodeSet::kSpecialQuery),
    make_encode_table(EncodeSet::kPath),      make_encode_table(EncodeSet::kUserinfo),
};

// "To percent-encode a byte byte, return a string consisting of U+0025 (%),
// followed by two ASCII upper hex digits representing byte."
void append_percent_encoded(unsigned char byte, std::string& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// UTF-8 percent-encode, one byte of the UTF-8 encoding at a time.
void append_encoded(unsigned char byte, EncodeSet set, std::string& out) {
  if (byte >= 0x80 || kEncodeSets[static_cast<size_t>(set)][byte]) {
    append_percent_encoded(byte, out);
  } else {
    out += static_cast<char>(byte);
  }
}

void append_encoded(std::string_view text, EncodeSet set, std::string& out) {
  for (char ch : text) append_encoded(static_cast<unsigned char>(ch), set, out);
}

// "percent-decode a byte sequence input".
std::string percent_decode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(input[i]);
    if (byte == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      output += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      output += static_cast<char>(byte);
    }
  }
  return output;
}

// --- UTF-8 -----------------------------------------------------------------

// Walks input with the Encoding Standard's UTF-8 decoder. Calls emit(begin,
// length) for every well-formed sequence and emit(npos, 0) for every error,
// which the decoder turns into U+FFFD. Returns whether there was an error.
template <typename Emit>
bool walk_utf8(std::string_view input, Emit&& emit) {
  bool had_error = false;
  size_t i = 0;
  while (i < input.size()) {
    const unsigned char lead = static_cast<unsigned char>(input[i]);
    size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead < 0x80) {
      emit(i, 1);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
      needed = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
      needed = 3;
    } else {
      had_error = true;
      emit(std::string_view::npos, 0);
      ++i;
      continue;
    }
    size_t seen = 0;
    while (seen < needed && i + 1 + seen < input.size()) {
      const unsigned char byte = static_cast<unsigned char>(input[i + 1 + seen]);
      if (byte < lower || byte > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed) {
      emit(i, needed + 1);
    } else {
      // The bytes read so far make one error; the offending byte is read again.
      had_error = true;
      emit(std::string_view::npos, 0);
    }
    i += seen + 1;
  }
  return had_error;
}

bool is_valid_utf8(std::string_view input) {
  for (unsigned char byte : input) {
    if (byte >= 0x80) return !walk_utf8(input, [](size_t, size_t) {});
  }
  return true;
}

// --- Schemes ---------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// --- Windows drive letters -------------------------------------------------

// "A Windows drive letter is two code points, of which the first is an ASCII
// alpha and the second is either U+003A (:) or U+007C (|)."
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// "its length is greater than or equal to 2; its first two code points are a
// Windows drive letter; its length is 2 or its third code point is U+002F (/),
// U+005C (\), U+003F (?), or U+0023 (#)."
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// --- Hosts -----------------------------------------------------------------

// "A forbidden host code point is U+0000 NULL, U+0009 TAB, U+000A LF, U+000D CR,
// U+0020 SPACE, U+0023 (#), U+002F (/), U+003A (:), U+003C (<), U+003E (>),
// U+003F (?), U+0040 (@), U+005B ([), U+005C (\), U+005D (]), U+005E (^), or
// U+007C (|)."
constexpr AsciiTable kForbiddenHost = [] {
  AsciiTable t{};
  for (char c :
       {'\0', '\t', '\n', '\r', ' ', '#', '/', ':', '<', '>', '?', '@', '[', '\\', ']', '^', '|'}) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}();

// "A forbidden domain code point is a forbidden host code point, a C0 control,
// U+0025 (%), or U+007F DELETE."
constexpr AsciiTable kForbiddenDomain = [] {
  AsciiTable t = kForbiddenHost;
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['%'] = true;
  t[0x7F] = true;
  return t;
}();

bool contains_forbidden(std::string_view s, const AsciiTable& table) {
  for (unsigned char c : s) {
    if (c < 0x80 && table[c]) return true;
  }
  return false;
}

// Splits on '.' into at most max_parts views; returns the number of parts, or
// max_parts + 1 when there are more.
size_t split_on_dots(std::string_view input, std::string_view* parts, size_t max_parts) {
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = input.find('.', start);
    if (count == max_parts) return max_parts + 1;
    parts[count++] = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) return count;
    start = dot + 1;
  }
}

constexpr uint64_t kIpv4Overflow = uint64_t{1} << 33;  // any value past 2^32 fails the same way

// "The IPv4 number parser takes an ASCII string input ... They return failure
// or a tuple of a number and a boolean." The boolean only feeds validation
// errors, so it is dropped here.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // 1. "If input is the empty string, then return failure."
  if (input.empty()) return std::nullopt;
  // 3. "Let R be 10."
  uint64_t radix = 10;
  // 4. "If input contains at least two code points and the first two code
  // points are either "0X" or "0x", then: ... Remove the first two code points
  // from input. Set R to 16."
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // 5. "Otherwise, if input contains at least two code points and the first
    // code point is U+0030 (0), then: ... Remove the first code point from
    // input. Set R to 8."
    input.remove_prefix(1);
    radix = 8;
  }
  // 6. "If input is the empty string, then return (0, true)."
  if (input.empty()) return 0;
  // 7. "If input contains a code point that is not a radix-R digit, then return failure."
  // 8. "Let output be the mathematical integer value that is represented by input
  // in radix-R notation".
  uint64_t output = 0;
  for (char c : input) {
    uint64_t digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && static_cast<uint64_t>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    output = output > UINT32_MAX ? kIpv4Overflow : output * radix + digit;
  }
  return output;
}

// "The ends in a number checker takes an ASCII string input".
bool ends_in_a_number(std::string_view input) {
  // 1. "Let parts be the result of strictly splitting input on U+002E (.)."
  // 2. "If the last item in parts is the empty string, then: If parts's size is
  // 1, then return false. Remove the last item from parts."
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
    if (input.empty()) return false;
  }
  // 3. "Let last be the last item in parts."
  const size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // 4. "If last is non-empty and contains only ASCII digits, then return true."
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // 5. "If parsing last as an IPv4 number does not return failure, then return true."
  return parse_ipv4_number(last).has_value();
}

// "The IPv4 parser takes an ASCII string input".
std::optional<uint32_t> parse_ipv4(std::string_view input) {
  // 1. "Let parts be the result of strictly splitting input on U+002E (.)."
  std::array<std::string_view, 5> parts;
  size_t count = split_on_dots(input, parts.data(), parts.size());
  if (count > parts.size()) return std::nullopt;  // more than 4 parts even after step 2
  // 2. "If the last item in parts is the empty string, then: ... If parts's size
  // is greater than 1, then remove the last item from parts."
  if (parts[count - 1].empty() && count > 1) --count;
  // 3. "If parts's size is greater than 4, IPv4-too-many-parts validation error,
  // return failure."
  if (count > 4) return std::nullopt;
  // 4.-5. "Let numbers be an empty list. For each part of parts: Let result be
  // the result of parsing part. If result is failure, ... return failure."
  std::array<uint64_t, 4> numbers{};
  for (size_t i = 0; i < count; ++i) {
    const auto result = parse_ipv4_number(parts[i]);
    if (!result) return std::nullopt;
    numbers[i] = *result;
  }
  // 7. "If any but the last item in numbers is greater than 255, then return failure."
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // 8. "If the last item in numbers is greater than or equal to 256^(5 − numbers's
  // size), then return failure."
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  // 9.-10. "Let ipv4 be the last item in numbers. Remove the last item from numbers."
  uint64_t ipv4 = numbers[count - 1];
  // 11.-12. "For each n of numbers: Increment ipv4 by n × 256^(3 − counter)."
  for (size_t counter = 0; counter + 1 < count; ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  return static_cast<uint32_t>(ipv4);
}

// "The IPv4 serializer".
std::string serialize_ipv4(uint32_t address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) output += '.';
  }
  return output;
}

using Ipv6Address = std::array<uint16_t, 8>;

// "The IPv6 parser takes a scalar value string input".
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  // 1. "Let address be a new IPv6 address whose pieces are all 0."
  Ipv6Address address{};
  // 2. "Let pieceIndex be 0." 3. "Let compress be null." 4. "Let pointer be a pointer for input."
  int piece_index = 0;
  int compress = -1;
  size_t pointer = 0;
  const auto c = [&]() -> int {
    return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : kEof;
  };
  // 5. "If c is U+003A (:), then: If remaining does not start with U+003A (:),
  // ... return failure. Increase pointer by 2. Increase pieceIndex by 1 and
  // then set compress to pieceIndex."
  if (c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // 6. "While c is not the EOF code point:"
  while (c() != kEof) {
    // 6.1. "If pieceIndex is 8, ... return failure."
    if (piece_index == 8) return std::nullopt;
    // 6.2. "If c is U+003A (:), then: If compress is non-null, ... return failure.
    // Increase pointer and pieceIndex by 1, set compress to pieceIndex, and then continue."
    if (c() == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // 6.3. "Let value and length be 0."
    uint32_t value = 0;
    int length = 0;
    // 6.4. "While length is less than 4 and c is an ASCII hex digit, set value to
    // value × 0x10 + c interpreted as hexadecimal number, and increase pointer and length by 1."
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + hex_value(c());
      ++pointer;
      ++length;
    }
    // 6.5. "If c is U+002E (.), then:"
    if (c() == '.') {
      // 6.5.1. "If length is 0, ... return failure."
      if (length == 0) return std::nullopt;
      // 6.5.2. "Decrease pointer by length."
      pointer -= length;
      // 6.5.3. "If pieceIndex is greater than 6, ... return failure."
      if (piece_index > 6) return std::nullopt;
      // 6.5.4. "Let numbersSeen be 0."
      int numbers_seen = 0;
      // 6.5.5. "While c is not the EOF code point:"
      while (c() != kEof) {
        // 6.5.5.1. "Let ipv4Piece be null."
        int ipv4_piece = -1;
        // 6.5.5.2. "If numbersSeen is greater than 0, then: If c is a U+002E (.) and
        // numbersSeen is less than 4, then increase pointer by 1. Otherwise, ... return failure."
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        // 6.5.5.3. "If c is not an ASCII digit, ... return failure."
        if (!is_ascii_digit(c())) return std::nullopt;
        // 6.5.5.4. "While c is an ASCII digit:"
        while (is_ascii_digit(c())) {
          const int number = c() - '0';
          // "If ipv4Piece is null, then set ipv4Piece to number. Otherwise, if
          // ipv4Piece is 0, ... return failure. Otherwise, set ipv4Piece to
          // ipv4Piece × 10 + number."
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          // "If ipv4Piece is greater than 255, ... return failure."
          if (ipv4_piece > 255) return std::nullopt;
          // "Increase pointer by 1."
          ++pointer;
        }
        // 6.5.5.5. "Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece."
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        // 6.5.5.6. "Increase numbersSeen by 1."
        ++numbers_seen;
        // 6.5.5.7. "If numbersSeen is 2 or 4, then increase pieceIndex by 1."
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // 6.5.6. "If numbersSeen is not 4, ... return failure."
      if (numbers_seen != 4) return std::nullopt;
      // 6.5.7. "Break."
      break;
    } else if (c() == ':') {
      // 6.6. "Otherwise, if c is U+003A (:): Increase pointer by 1. If c is the
      // EOF code point, ... return failure."
      ++pointer;
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      // 6.7. "Otherwise, if c is not the EOF code point, ... return failure."
      return std::nullopt;
    }
    // 6.8. "Set address[pieceIndex] to value." 6.9. "Increase pieceIndex by 1."
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // 7. "If compress is non-null, then: Let swaps be pieceIndex − compress. Set
  // pieceIndex to 7. While pieceIndex is not 0 and swaps is greater than 0, swap
  // address[pieceIndex] with address[compress + swaps − 1], and then decrease
  // both pieceIndex and swaps by 1."
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. "Otherwise, if compress is null and pieceIndex is not 8, ... return failure."
    return std::nullopt;
  }
  // 9. "Return address."
  return address;
}

// "The IPv6 serializer", with the brackets the host serializer adds.
std::string serialize_ipv6(const Ipv6Address& address) {
  // "find the IPv6 address compressed piece index": the first longest run of
  // two or more zero pieces.
  int longest_index = -1, longest_size = 1, found_index = -1, found_size = 0;
  for (int i = 0; i < 8; ++i) {
    if (address[i] != 0) {
      if (found_size > longest_size) {
        longest_index = found_index;
        longest_size = found_size;
      }
      found_index = -1;
      found_size = 0;
    } else {
      if (found_index == -1) found_index = i;
      ++found_size;
    }
  }
  const int compress = found_size > longest_size ? found_index : longest_index;

  constexpr char kHex[] = "0123456789abcdef";
  std::string output = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // "If ignore0 is true and address[pieceIndex] is 0, then continue.
    // Otherwise, if ignore0 is true, set ignore0 to false."
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // "If compress is pieceIndex, then: Let separator be "::" if pieceIndex is 0;
    // otherwise U+003A (:). Append separator to output. Set ignore0 to true and continue."
    if (compress == i) {
      output += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // "Append address[pieceIndex], represented as the shortest possible lowercase
    // hexadecimal number, to output."
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (digit == 0 && leading && shift != 0) continue;
      leading = false;
      output += kHex[digit];
    }
    // "If pieceIndex is not 7, then append U+003A (:) to output."
    if (i != 7) output += ':';
  }
  output += ']';
  return output;
}

// "The opaque-host parser takes a scalar value string input".
std::optional<std::string> parse_opaque_host(std::string_view input) {
  // 1. "If input contains a forbidden host code point, ... return failure."
  if (contains_forbidden(input, kForbiddenHost)) return std::nullopt;
  // 4. "Return the result of running UTF-8 percent-encode on input using the C0
  // control percent-encode set."
  std::string output;
  output.reserve(input.size());
  append_encoded(input, EncodeSet::kC0Control, output);
  return output;
}

// ICU's UTS #46 processor with the flags the domain parser asks for:
// CheckBidi, CheckJoiners, Transitional_Processing false, and with beStrict
// also UseSTD3ASCIIRules. CheckHyphens and VerifyDnsLength are turned off by
// masking their error bits (ICU always checks them). The objects are
// immutable once opened, so one of each serves every thread.
const UIDNA* uts46(bool be_strict) {
  const auto open = [](bool strict) {
    uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                       UIDNA_NONTRANSITIONAL_TO_UNICODE;
    if (strict) options |= UIDNA_USE_STD3_RULES;
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) {
      // Only a build without ICU's data gets here.
      std::fprintf(stderr, "tovek url: cannot open ICU's UTS #46 processor: %s\n",
                   u_errorName(status));
      std::abort();
    }
    return idna;
  };
  static const UIDNA* const lenient = open(false);
  static const UIDNA* const strict = open(true);
  return be_strict ? strict : lenient;
}

// ICU 72 carries the IDNA mapping table of Unicode 15.0. These are the code
// points it knows whose status the table of Unicode 17.0 changed: each is
// mapped to the one code point shown, or ignored (0). All the targets are
// valid in the older table, so mapping them first and handing the result to
// ICU gives the newer table's result. (One code point, U+1806, went from
// disallowed to valid and cannot be patched this way; characters assigned
// after Unicode 15.0 are unknown to ICU 72 and stay disallowed.)
struct IdnaUpdate {
  char32_t from;
  char32_t to;
};
constexpr IdnaUpdate kIdnaUpdates[] = {
    {0x04C0, 0x04CF},  {0x10A0, 0x2D00},  {0x10A1, 0x2D01},  {0x10A2, 0x2D02},   {0x10A3, 0x2D03},
    {0x10A4, 0x2D04},  {0x10A5, 0x2D05},  {0x10A6, 0x2D06},  {0x10A7, 0x2D07},   {0x10A8, 0x2D08},
    {0x10A9, 0x2D09},  {0x10AA, 0x2D0A},  {0x10AB, 0x2D0B},  {0x10AC, 0x2D0C},   {0x10AD, 0x2D0D},
    {0x10AE, 0x2D0E},  {0x10AF, 0x2D0F},  {0x10B0, 0x2D10},  {0x10B1, 0x2D11},   {0x10B2, 0x2D12},
    {0x10B3, 0x2D13},  {0x10B4, 0x2D14},  {0x10B5, 0x2D15},  {0x10B6, 0x2D16},   {0x10B7, 0x2D17},
    {0x10B8, 0x2D18},  {0x10B9, 0x2D19},  {0x10BA, 0x2D1A},  {0x10BB, 0x2D1B},   {0x10BC, 0x2D1C},
    {0x10BD, 0x2D1D},  {0x10BE, 0x2D1E},  {0x10BF, 0x2D1F},  {0x10C0, 0x2D20},   {0x10C1, 0x2D21},
    {0x10C2, 0x2D22},  {0x10C3, 0x2D23},  {0x10C4, 0x2D24},  {0x10C5, 0x2D25},   {0x115F, 0x0000},
    {0x1160, 0x0000},  {0x17B4, 0x0000},  {0x17B5, 0x0000},  {0x180E, 0x0000},   {0x1E9E, 0x00DF},
    {0x2061, 0x0000},  {0x2062, 0x0000},  {0x2063, 0x0000},  {0x206A, 0x0000},   {0x206B, 0x0000},
    {0x206C, 0x0000},  {0x206D, 0x0000},  {0x206E, 0x0000},  {0x206F, 0x0000},   {0x2132, 0x214E},
    {0x2183, 0x2184},  {0x3164, 0x0000},  {0xFFA0, 0x0000},  {0x1D173, 0x0000},  {0x1D174, 0x0000},
    {0x1D175, 0x0000}, {0x1D176, 0x0000}, {0x1D177, 0x0000}, {0x1D178, 0x0000},  {0x1D179, 0x0000},
    {0x1D17A, 0x0000}, {0x2F868, 0x36FC}, {0x2F874, 0x5F53}, {0x2F91F, 0x243AB}, {0x2F95F, 0x7AEE},
    {0x2F9BF, 0x45D7},
};

std::optional<char32_t> idna_update(char32_t code_point) {
  const auto* end = std::end(kIdnaUpdates);
  const auto* it = std::lower_bound(std::begin(kIdnaUpdates), end, code_point,
                                    [](const IdnaUpdate& u, char32_t cp) { return u.from < cp; });
  if (it == end || it->from != code_point) return std::nullopt;
  return it->to;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Applies kIdnaUpdates to valid UTF-8.
std::string apply_idna_updates(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  walk_utf8(domain, [&](size_t start, size_t length) {
    const unsigned char lead = static_cast<unsigned char>(domain[start]);
    char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (domain[start + i] & 0x3F);
    const auto update = length > 1 ? idna_update(cp) : std::nullopt;
    if (!update) {
      out.append(domain, start, length);
    } else if (*update != 0) {
      append_utf8(*update, out);
    }
  });
  return out;
}

// One UTS #46 conversion of `domain` by ICU: the ASCII result and ICU's
// error bits. The first buffer holds what the longest common labels make (a
// one-character label of two bytes becomes "xn--" and three letters), so the
// conversion runs again only for the rare mappings that expand further.
struct IcuResult {
  std::string ascii;
  uint32_t errors = 0;
};
std::optional<IcuResult> icu_to_ascii(const UIDNA* idna, std::string_view domain) {
  if (domain.size() > INT32_MAX / 4 - 16) return std::nullopt;
  std::string output(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               output.data(), static_cast<int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      output.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    output.resize(static_cast<size_t>(length));
    return IcuResult{std::move(output), info.errors};
  }
  return std::nullopt;
}

// ICU rewrites its whole output buffer for each label it turns into
// Punycode, so one call on a host of many such labels costs time quadratic
// in its length. Long hosts are therefore converted in groups of whole
// labels, cut at ASCII dots: mapping and normalization never reach across
// one, and every label is checked on its own, except that the bidi rule
// applies to all labels once any label holds right-to-left text. Each group
// carries a probe label that keeps that one domain-wide fact visible (see
// lenient_to_ascii_in_groups).
constexpr size_t kIcuGroupBytes = 2048;
constexpr uint32_t kIgnoredWhenLenient =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Converts `group` followed by the label `probe` and answers the group's
// own ASCII form with the error bits of the whole.
std::optional<IcuResult> icu_group_to_ascii(std::string_view group, std::string_view probe,
                                            std::string_view probe_ascii) {
  std::string input(group);
  input += '.';
  input += probe;
  auto result = icu_to_ascii(uts46(false), input);
  if (!result) return std::nullopt;
  // Labels are converted one by one, so the probe's own form ends the output.
  if (!result->ascii.ends_with(probe_ascii)) return std::nullopt;
  result->ascii.resize(result->ascii.size() - probe_ascii.size());
  return result;
}

std::optional<std::string> lenient_to_ascii_in_groups(std::string_view domain) {
  // "1" (a European digit first) breaks the bidi rule only in a domain that
  // holds right-to-left text; U+05D0 (Hebrew alef) makes any domain one that
  // does while passing the rule itself. So with "1" appended a group reports
  // a bidi error exactly when it holds right-to-left text, and with U+05D0
  // appended exactly when one of its labels breaks the rule.
  constexpr std::string_view kLtrProbe = "1";
  constexpr std::string_view kRtlProbe = "\xD7\x90";
  constexpr std::string_view kRtlProbeAscii = ".xn--4db";
  std::vector<std::string_view> groups;
  for (size_t start = 0; start <= domain.size();) {
    size_t dot = domain.find('.', std::min(domain.size(), start + kIcuGroupBytes));
    if (dot == std::string_view::npos) dot = domain.size();
    groups.push_back(domain.substr(start, dot - start));
    start = dot + 1;
  }
  std::string ascii;
  ascii.reserve(domain.size() * 3);
  bool right_to_left = false;
  for (size_t i = 0; i < groups.size(); ++i) {
    auto result = icu_group_to_ascii(groups[i], kLtrProbe, ".1");
    if (!result) return std::nullopt;
    const uint32_t errors = result->errors & ~kIgnoredWhenLenient;
    if ((errors & ~static_cast<uint32_t>(UIDNA_ERROR_BIDI)) != 0) return std::nullopt;
    right_to_left = right_to_left || errors != 0;
    if (i > 0) ascii += '.';
    ascii += result->ascii;
  }
  if (right_to_left) {
    for (std::string_view group : groups) {
      auto result = icu_group_to_ascii(group, kRtlProbe, kRtlProbeAscii);
      if (!result || (result->errors & ~kIgnoredWhenLenient) != 0) return std::nullopt;
    }
  }
  return ascii;
}

// "domain parser ToASCII": Unicode ToASCII with CheckHyphens, UseSTD3ASCIIRules
// and VerifyDnsLength set to beStrict, CheckBidi and CheckJoiners true,
// Transitional_Processing and IgnoreInvalidPunycode false. The input is valid
// UTF-8.
std::optional<std::string> unicode_to_ascii(std::string_view input, bool be_strict) {
  const std::string domain = apply_idna_updates(input);
  if (!be_strict && domain.size() > kIcuGroupBytes) return lenient_to_ascii_in_groups(domain);
  auto result = icu_to_ascii(uts46(be_strict), domain);
  if (!result) return std::nullopt;
  uint32_t errors = result->errors;
  if (!be_strict) errors &= ~kIgnoredWhenLenient;
  if (errors != 0) return std::nullopt;
  return std::move(result->ascii);
}

// "The host parser takes a scalar value string input with an optional boolean
// isOpaque". Returns the serialized host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  // 1. "If input starts with U+005B ([), then: If input does not end with U+005D
  // (]), ... return failure. Return the result of IPv6 parsing input with its
  // leading U+005B ([) and trailing U+005D (]) removed."
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // 2. "If isOpaque is true, then return the result of opaque-host parsing input."
  if (is_opaque) return parse_opaque_host(input);
  // 5. "Let domain be the result of running UTF-8 decode without BOM on the
  // percent-decoding of input." Bytes that do not decode become U+FFFD, which
  // the domain parser refuses, so failing here at once is the same.
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  // 6.-7. "Let asciiDomain be the result of running domain parser with domain
  // and false. If asciiDomain is failure, then return failure."
  auto ascii_domain = domain_to_ascii(domain, false);
  if (!ascii_domain) return std::nullopt;
  // 8. "If asciiDomain ends in a number: ... Return the result of IPv4 parsing asciiDomain."
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  // 9. "Return asciiDomain."
  return ascii_domain;
}

// --- Input preparation -----------------------------------------------------

// Steps 1.2-3 of the basic URL parser: "Remove any leading and trailing C0
// control or space from input", "Remove all ASCII tab or newline from input",
// and the scalar value string the standard starts from: bytes that are not
// UTF-8 become U+FFFD. Returns a view of the input itself when nothing needs
// to change, which is the common case.
std::string_view prepare_input(std::string_view input, std::string& storage) {
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  input = input.substr(begin, end - begin);

  bool has_tab_or_newline = false;
  bool has_non_ascii = false;
  for (unsigned char c : input) {
    has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
    has_non_ascii = has_non_ascii || c >= 0x80;
  }
  const bool valid_utf8 = !has_non_ascii || is_valid_utf8(input);
  if (!has_tab_or_newline && valid_utf8) return input;

  storage.reserve(input.size() + 8);
  walk_utf8(input, [&](size_t start, size_t length) {
    if (start == std::string_view::npos) {
      storage += "\xEF\xBF\xBD";
    } else if (length != 1 ||
               (input[start] != '\t' && input[start] != '\n' && input[start] != '\r')) {
      storage.append(input, start, length);
    }
  });
  return storage;
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

}  // namespace

// --- The basic URL parser --------------------------------------------------

// The path of a URL that has no opaque path is a list of segments; it is kept
// as its serialization, "/" before each segment, which is what every reader
// wants and costs one string instead of one per segment.
class Parser {
 public:
  static std::optional<Url> parse(std::string_view raw_input, const Url* base);

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  static bool path_has_one_segment(const Url& url) {
    return !url.path_.empty() && url.path_.find('/', 1) == std::string::npos;
  }
  static std::string_view first_segment(const std::string& path) {
    if (path.empty()) return {};
    const size_t end = path.find('/', 1);
    return std::string_view(path).substr(1, end == std::string::npos ? end : end - 1);
  }
  static void append_segment(Url& url, std::string_view segment) {
    url.path_ += '/';
    url.path_ += segment;
  }
  // "To shorten a url's path".
  static void shorten_path(Url& url) {
    // 3. "If url's scheme is "file", path's size is 1, and path[0] is a
    // normalized Windows drive letter, then return."
    if (url.scheme_ == "file" && path_has_one_segment(url) &&
        is_normalized_windows_drive_letter(first_segment(url.path_))) {
      return;
    }
    // 4. "Remove path's last item, if any."
    const size_t slash = url.path_.rfind('/');
    if (slash != std::string::npos) url.path_.resize(slash);
  }
};

std::optional<Url> Parser::parse(std::string_view raw_input, const Url* base) {
  std::string storage;
  // 1.-3. See prepare_input.
  const std::string_view input = prepare_input(raw_input, storage);
  const ptrdiff_t length = static_cast<ptrdiff_t>(input.size());

  Url url;
  // 4. "Let state be state override if given, or scheme start state otherwise."
  State state = State::SchemeStart;
  // 6. "Let buffer be the empty string."
  std::string buffer;
  // 7. "Let atSignSeen, insideBrackets, and passwordTokenSeen be false."
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Whether url's scheme is special, kept in step with url.scheme_.
  bool special = false;

  // 9. "Keep running the following state machine by switching on state. If after
  // a run pointer points to the EOF code point, go to the next step. Otherwise,
  // increase pointer by 1 and continue with the state machine."
  for (ptrdiff_t pointer = 0;; ++pointer) {
    const int c = pointer < length ? static_cast<unsigned char>(input[pointer]) : kEof;
    const auto remaining_starts_with = [&](char ch) {
      return pointer + 1 < length && input[pointer + 1] == ch;
    };

    switch (state) {
      case State::SchemeStart:
        // 1. "If c is an ASCII alpha, append c, lowercased, to buffer, and set
        // state to scheme state."
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          // 2. "Otherwise, if state override is not given, set state to no scheme
          // state and decrease pointer by 1."
          state = State::NoScheme;
          --pointer;
        }
        break;

      case State::Scheme:
        // 1. "If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or U+002E (.),
        // append c, lowercased, to buffer."
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // 2.2. "Set url's scheme to buffer."
          url.scheme_ = std::move(buffer);
          special = is_special_scheme(url.scheme_);
          // 2.4. "Set buffer to the empty string."
          buffer.clear();
          if (url.scheme_ == "file") {
            // 2.5. "If url's scheme is "file", then: ... Set state to file state."
            state = State::File;
          } else if (special && base && base->scheme_ == url.scheme_) {
            // 2.6. "Otherwise, if url is special, base is non-null, and base's scheme
            // is url's scheme: ... Set state to special relative or authority state."
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            // 2.7. "Otherwise, if url is special, set state to special authority slashes state."
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            // 2.8. "Otherwise, if remaining starts with an U+002F (/), set state to
            // path or authority state and increase pointer by 1."
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            // 2.9. "Otherwise, set url's path to the empty string and set state to
            // opaque path state."
            url.opaque_path_ = true;
            url.path_.clear();
            state = State::OpaquePath;
          }
        } else {
          // 3. "Otherwise, if state override is not given, set buffer to the empty
          // string, state to no scheme state, and start over (from the first code
          // point in input)."
          buffer.clear();
          state = State::NoScheme;
          pointer = -1;
        }
        break;

      case State::NoScheme:
        // 1. "If base is null, or base has an opaque path and c is not U+0023 (#),
        // missing-scheme-non-relative-URL validation error, return failure."
        if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_ && c == '#') {
          // 2. "Otherwise, if base has an opaque path and c is U+0023 (#), set url's
          // scheme to base's scheme, url's path to base's path, url's query to base's
          // query, url's fragment to the empty string, and set state to fragment state."
          url.scheme_ = base->scheme_;
          special = is_special_scheme(url.scheme_);
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          // 3. "Otherwise, if base's scheme is not "file", set state to relative
          // state and decrease pointer by 1."
          state = State::Relative;
          --pointer;
        } else {
          // 4. "Otherwise, set state to file state and decrease pointer by 1."
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // 1. "If c is U+002F (/) and remaining starts with U+002F (/), then set state
        // to special authority ignore slashes state and increase pointer by 1."
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          // 2. "Otherwise, ... set state to relative state and decrease pointer by 1."
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        // 1. "If c is U+002F (/), then set state to authority state."
        if (c == '/') {
          state = State::Authority;
        } else {
          // 2. "Otherwise, set state to path state, and decrease pointer by 1."
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        // 2. "Set url's scheme to base's scheme."
        url.scheme_ = base->scheme_;
        special = is_special_scheme(url.scheme_);
        if (c == '/') {
          // 3. "If c is U+002F (/), then set state to relative slash state."
          state = State::RelativeSlash;
        } else if (special && c == '\\') {
          // 4. "Otherwise, if url is special and c is U+005C (\), ... set state to
          // relative slash state."
          state = State::RelativeSlash;
        } else {
          // 5.1. "Set url's username to base's username, url's password to base's
          // password, url's host to base's host, url's port to base's port, url's path
          // to a clone of base's path, and url's query to base's query."
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            // 5.2. "If c is U+003F (?), then set url's query to the empty string, and
            // state to query state."
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            // 5.3. "Otherwise, if c is U+0023 (#), set url's fragment to the empty
            // string and state to fragment state."
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            // 5.4. "Otherwise, if c is not the EOF code point: Set url's query to null.
            // Shorten url's path. Set state to path state and decrease pointer by 1."
            url.query_.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          // 1. "If url is special and c is U+002F (/) or U+005C (\), then: ... Set
          // state to special authority ignore slashes state."
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          // 2. "Otherwise, if c is U+002F (/), then set state to authority state."
          state = State::Authority;
        } else {
          // 3. "Otherwise, set url's username to base's username, url's password to
          // base's password, url's host to base's host, url's port to base's port,
          // state to path state, and then, decrease pointer by 1."
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // 1. "If c is U+002F (/) and remaining starts with U+002F (/), then set state
        // to special authority ignore slashes state and increase pointer by 1."
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          // 2. "Otherwise, ... set state to special authority ignore slashes state
          // and decrease pointer by 1."
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // 1. "If c is neither U+002F (/) nor U+005C (\), then set state to authority
        // state and decrease pointer by 1."
        // 2. "Otherwise, special-scheme-missing-following-solidus validation error."
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // 1.2. "If atSignSeen is true, then prepend "%40" to buffer."
          if (at_sign_seen) buffer.insert(0, "%40");
          // 1.3. "Set atSignSeen to true."
          at_sign_seen = true;
          // 1.4. "For each codePoint in buffer:"
          for (char code_point : buffer) {
            // 1.4.1. "If codePoint is U+003A (:) and passwordTokenSeen is false,
            // then set passwordTokenSeen to true and continue."
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            // 1.4.2.-4. "Let encodedCodePoints be the result of running UTF-8
            // percent-encode codePoint using the userinfo percent-encode set. If
            // passwordTokenSeen is true, then append encodedCodePoints to url's
            // password. Otherwise, append encodedCodePoints to url's username."
            append_encoded(static_cast<unsigned char>(code_point), EncodeSet::kUserinfo,
                           password_token_seen ? url.password_ : url.username_);
          }
          // 1.5. "Set buffer to the empty string."
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // 2.1. "If atSignSeen is true and buffer is the empty string, host-missing
          // validation error, return failure."
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // 2.2. "Decrease pointer by buffer's code point length + 1, set buffer to
          // the empty string, and set state to host state." (Bytes here, which
          // walk back over the same text.)
          pointer -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          // 3. "Otherwise, append c to buffer."
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          // 2.1. "If buffer is the empty string, host-missing validation error,
          // return failure."
          if (buffer.empty()) return std::nullopt;
          // 2.3.-4. "Let host be the result of host parsing buffer with url is not
          // special. If host is failure, then return failure."
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          // 2.5. "Set url's host to host, buffer to the empty string, and state to port state."
          url.host_ = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // 3. "... then decrease pointer by 1, and:"
          --pointer;
          // 3.1. "If url is special and buffer is the empty string, host-missing
          // validation error, return failure."
          if (special && buffer.empty()) return std::nullopt;
          // 3.3.-4. "Let host be the result of host parsing buffer with url is not
          // special. If host is failure, then return failure."
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          // 3.5. "Set url's host to host, buffer to the empty string, and state to
          // path start state."
          url.host_ = std::move(host);
          buffer.clear();
          state = State::PathStart;
        } else {
          // 4.1. "If c is U+005B ([), then set insideBrackets to true."
          if (c == '[') inside_brackets = true;
          // 4.2. "If c is U+005D (]), then set insideBrackets to false."
          if (c == ']') inside_brackets = false;
          // 4.3. "Append c to buffer."
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          // 1. "If c is an ASCII digit, append c to buffer."
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // 2.1. "If buffer is not the empty string:"
          if (!buffer.empty()) {
            // 2.1.1. "Let port be the mathematical integer value that is represented
            // by buffer in radix-10".
            // 2.1.2. "If port is not a 16-bit unsigned integer, port-out-of-range
            // validation error, return failure."
            uint32_t port = 0;
            for (char digit : buffer) {
              port = port * 10 + static_cast<uint32_t>(digit - '0');
              if (port > 0xFFFF) return std::nullopt;
            }
            // 2.1.3. "Set url's port to null, if port is url's scheme's default port;
            // otherwise to port."
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<uint16_t>(port);
            }
            // 2.1.4. "Set buffer to the empty string."
            buffer.clear();
          }
          // 2.3. "Set state to path start state and decrease pointer by 1."
          state = State::PathStart;
          --pointer;
        } else {
          // 3. "Otherwise, port-invalid validation error, return failure."
          return std::nullopt;
        }
        break;

      case State::File:
        // 1. "Set url's scheme to "file"." 2. "Set url's host to the empty string."
        url.scheme_ = "file";
        special = true;
        url.host_.emplace();
        if (c == '/' || c == '\\') {
          // 3. "If c is U+002F (/) or U+005C (\), then: ... Set state to file slash state."
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          // 4.1. "Set url's host to base's host, url's path to a clone of base's
          // path, and url's query to base's query."
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            // 4.2. "If c is U+003F (?), then set url's query to the empty string and
            // state to query state."
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            // 4.3. "Otherwise, if c is U+0023 (#), set url's fragment to the empty
            // string and state to fragment state."
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            // 4.4.1. "Set url's query to null."
            url.query_.reset();
            // 4.4.2. "If the code point substring from pointer to the end of input
            // does not start with a Windows drive letter, then shorten url's path."
            if (!starts_with_windows_drive_letter(input.substr(pointer))) {
              shorten_path(url);
            } else {
              // 4.4.3. "Otherwise: ... Set url's path to « »."
              url.path_.clear();
            }
            // 4.4.4. "Set state to path state and decrease pointer by 1."
            state = State::Path;
            --pointer;
          }
        } else {
          // 5. "Otherwise, set state to path state, and decrease pointer by 1."
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          // 1. "If c is U+002F (/) or U+005C (\), then: ... Set state to file host state."
          state = State::FileHost;
        } else {
          // 2.1. "If base is non-null and base's scheme is "file", then:"
          if (base && base->scheme_ == "file") {
            // 2.1.1. "Set url's host to base's host."
            url.host_ = base->host_;
            // 2.1.2. "If the code point substring from pointer to the end of input
            // does not start with a Windows drive letter and base's path[0] is a
            // normalized Windows drive letter, then append base's path[0] to url's path."
            const std::string_view base_first = first_segment(base->path_);
            if (!starts_with_windows_drive_letter(input.substr(pointer)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base_first)) {
              append_segment(url, base_first);
            }
          }
          // 2.2. "Set state to path state, and decrease pointer by 1."
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        // 1. "If c is the EOF code point, U+002F (/), U+005C (\), U+003F (?), or
        // U+0023 (#), then decrease pointer by 1 and then:"
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // 1.1. "If state override is not given and buffer is a Windows drive
            // letter, ... set state to path state." (buffer is kept for the path.)
            state = State::Path;
          } else if (buffer.empty()) {
            // 1.2. "Otherwise, if buffer is the empty string, then: Set url's host to
            // the empty string. ... Set state to path start state."
            url.host_.emplace();
            state = State::PathStart;
          } else {
            // 1.3.1.-2. "Let host be the result of host parsing buffer with url is not
            // special. If host is failure, then return failure."
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            // 1.3.3. "If host is "localhost", then set host to the empty string."
            if (*host == "localhost") host->clear();
            // 1.3.4. "Set url's host to host."
            url.host_ = std::move(host);
            // 1.3.6. "Set buffer to the empty string and state to path start state."
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          // 2. "Otherwise, append c to buffer."
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          // 1. "If url is special, then: ... Set state to path state. If c is neither
          // U+002F (/) nor U+005C (\), then decrease pointer by 1."
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          // 2. "Otherwise, if state override is not given and c is U+003F (?), set
          // url's query to the empty string and state to query state."
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          // 3. "Otherwise, if state override is not given and c is U+0023 (#), set
          // url's fragment to the empty string and state to fragment state."
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // 4. "Otherwise, if c is not the EOF code point: Set state to path state.
          // If c is not U+002F (/), then decrease pointer by 1."
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;

      case State::Path:
        // 1. "If one of the following is true: c is the EOF code point or U+002F (/);
        // url is special and c is U+005C (\); state override is not given and c is
        // U+003F (?) or U+0023 (#) then:"
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot_segment(buffer)) {
            // 1.2. "If buffer is a double-dot URL path segment, then: Shorten url's
            // path. If neither c is U+002F (/), nor url is special and c is U+005C
            // (\), append the empty string to url's path."
            shorten_path(url);
            if (!slash) append_segment(url, "");
          } else if (is_single_dot_segment(buffer)) {
            // 1.3. "Otherwise, if buffer is a single-dot URL path segment and if
            // neither c is U+002F (/), nor url is special and c is U+005C (\), append
            // the empty string to url's path."
            if (!slash) append_segment(url, "");
          } else {
            // 1.4.1. "If url's scheme is "file", url's path is empty, and buffer is a
            // Windows drive letter, then replace the second code point in buffer with
            // U+003A (:)."
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            // 1.4.2. "Append buffer to url's path."
            append_segment(url, buffer);
          }
          // 1.5. "Set buffer to the empty string."
          buffer.clear();
          if (c == '?') {
            // 1.6. "If c is U+003F (?), then set url's query to the empty string and
            // state to query state."
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            // 1.7. "If c is U+0023 (#), then set url's fragment to the empty string and
            // state to fragment state."
            url.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          // 2.3. "UTF-8 percent-encode c using the path percent-encode set and append
          // the result to buffer."
          append_encoded(static_cast<unsigned char>(c), EncodeSet::kPath, buffer);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          // 1. "If c is U+003F (?), then set url's query to the empty string and state
          // to query state."
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          // 2. "Otherwise, if c is U+0023 (#), then set url's fragment to the empty
          // string and state to fragment state."
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // 3. "Otherwise, if c is U+0020 SPACE: If remaining starts with U+003F (?)
          // or U+0023 (#), then append "%20" to url's path. Otherwise, append
          // U+0020 SPACE to url's path."
          if (remaining_starts_with('?') || remaining_starts_with('#')) {
            url.path_ += "%20";
          } else {
            url.path_ += ' ';
          }
        } else if (c != kEof) {
          // 4.3. "UTF-8 percent-encode c using the C0 control percent-encode set and
          // append the result to url's path."
          append_encoded(static_cast<unsigned char>(c), EncodeSet::kC0Control, url.path_);
        }
        break;

      case State::Query:
        // With UTF-8 as the only encoding, "percent-encode after encoding" is a
        // per-byte operation, so the query is encoded as it is read rather than
        // collected in buffer first.
        if (c == '#' || c == kEof) {
          // 2.4. "If c is U+0023 (#), then set url's fragment to the empty string and
          // state to fragment state."
          if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          // 2.1. "Let queryPercentEncodeSet be the special-query percent-encode set if
          // url is special; otherwise the query percent-encode set."
          append_encoded(static_cast<unsigned char>(c),
                         special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery, *url.query_);
        }
        break;

      case State::Fragment:
        // 1.3. "UTF-8 percent-encode c using the fragment percent-encode set and append
        // the result to url's fragment."
        if (c != kEof) {
          append_encoded(static_cast<unsigned char>(c), EncodeSet::kFragment, *url.fragment_);
        }
        break;
    }

    if (pointer >= length) break;
  }
  // 10. "Return url."
  return url;
}

// --- Url -------------------------------------------------------------------

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

// "The URL serializer".
std::string Url::href() const {
  std::string output;
  output.reserve(scheme_.size() + username_.size() + password_.size() +
                 (host_ ? host_->size() : 0) + path_.size() + (query_ ? query_->size() : 0) +
                 (fragment_ ? fragment_->size() : 0) + 16);
  // 1. "Let output be url's scheme and U+003A (:) concatenated."
  output += scheme_;
  output += ':';
  // 2. "If url's host is non-null:"
  if (host_) {
    // 2.1. "Append "//" to output."
    output += "//";
    // 2.2. "If url includes credentials, then: Append url's username to output. If
    // url's password is not the empty string, then append U+003A (:), followed by
    // url's password, to output. Append U+0040 (@) to output."
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) {
        output += ':';
        output += password_;
      }
      output += '@';
    }
    // 2.3. "Append url's host, serialized, to output."
    output += *host_;
    // 2.4. "If url's port is non-null, append U+003A (:) followed by url's port,
    // serialized, to output."
    if (port_) {
      output += ':';
      output += std::to_string(*port_);
    }
  }
  // 3. "If url's host is null, url does not have an opaque path, url's path's size
  // is greater than 1, and url's path[0] is the empty string, then append U+002F (/)
  // followed by U+002E (.) to output."
  if (!host_ && !opaque_path_ && path_.starts_with("//")) output += "/.";
  // 4. "Append the result of URL path serializing url to output."
  output += path_;
  // 5. "If url's query is non-null, append U+003F (?), followed by url's query, to output."
  if (query_) {
    output += '?';
    output += *query_;
  }
  // 6. "If exclude fragment is false and url's fragment is non-null, then append
  // U+0023 (#), followed by url's fragment, to output."
  if (fragment_) {
    output += '#';
    output += *fragment_;
  }
  return output;
}

// "The origin of a URL url", in the serialization of an origin.
std::string Url::origin() const {
  if (scheme_ == "blob") {
    // 2. "Let pathURL be the result of parsing the result of URL path serializing url."
    const auto path_url = parse(path_);
    // 3. "If pathURL is failure, then return a new opaque origin."
    // 4. "If pathURL's scheme is "http", "https", or "file", then return pathURL's origin."
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https" ||
                     path_url->scheme_ == "file")) {
      return path_url->origin();
    }
    // 5. "Return a new opaque origin."
    return "null";
  }
  // "Return the tuple origin (url's scheme, url's host, url's port, null)."
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    std::string output = scheme_ + "://" + host_.value_or("");
    if (port_) {
      output += ':';
      output += std::to_string(*port_);
    }
    return output;
  }
  // "file": "When in doubt, return a new opaque origin." Otherwise: "Return a new
  // opaque origin."
  return "null";
}

std::string Url::protocol() const {
  return scheme_ + ":";
}

std::string Url::host_and_port() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const {
  return host_.value_or("");
}

std::string Url::port_string() const {
  return port_ ? std::to_string(*port_) : std::string();
}

// "The URL path serializer".
std::string Url::pathname() const {
  return path_;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  return Parser::parse(input, base);
}

// "The domain parser algorithm, given a scalar value string domain and a
// boolean beStrict" (formerly "domain to ASCII").
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // Bytes that are not UTF-8 would be U+FFFD, which ToASCII refuses.
  if (!is_valid_utf8(domain)) return std::nullopt;
  // 3. "If beStrict is true: If strictResult is a failure value, then return
  // failure. Return strictResult." (Steps 1-2 only signal a validation error.)
  if (be_strict) return unicode_to_ascii(domain, true);
  std::optional<std::string> result;
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    // 5. "If domain is an ASCII string, then set result to domain, lowercased."
    result.emplace(domain);
    for (char& c : *result) c = ascii_lower(c);
  } else {
    // 6. "Otherwise: Set result to the result of running domain parser ToASCII
    // with domain and false. If result is a failure value, then return failure."
    result = unicode_to_ascii(domain, false);
    if (!result) return std::nullopt;
  }
  // 7. "If result is the empty string, then return failure."
  // 8. "If result contains a forbidden domain code point, then return failure."
  if (result->empty() || contains_forbidden(*result, kForbiddenDomain)) return std::nullopt;
  // 9. "Return result."
  return result;
}

}  // namespace tovek::url
