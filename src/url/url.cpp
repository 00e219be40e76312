// The basic URL parser, the host parser and the serializers of the WHATWG URL
// Standard (https://url.spec.whatwg.org/), written step by step after it. The
// states and the step numbers in the comments are the standard's, so that
// each branch can be found there; what a step does is said in our own words.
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
  // C0 control set ("Percent-encoded bytes"): the control
  // characters and DEL. Bytes above 0x7F are encoded by the caller.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7F] = true;
  if (set == EncodeSet::kC0Control) return t;
  if (set == EncodeSet::kFragment) {
    // Fragment set: the C0 set plus space, double quote, angle brackets, backtick.
    for (char c : {' ', '"', '<', '>', '`'}) t[static_cast<unsigned char>(c)] = true;
    return t;
  }
  // Query set: the C0 set plus space, double quote, "#" and angle brackets.
  for (char c : {' ', '"', '#', '<', '>'}) t[static_cast<unsigned char>(c)] = true;
  if (set == EncodeSet::kQuery) return t;
  if (set == EncodeSet::kSpecialQuery) {
    // Special-query set: the query set plus the single quote.
    t['\''] = true;
    return t;
  }
  // Path set: the query set plus "?", "^", backtick and curly braces.
  for (char c : {'?', '^', '`', '{', '}'}) t[static_cast<unsigned char>(c)] = true;
  if (set == EncodeSet::kPath) return t;
  // Userinfo set: the path set plus the URL delimiters "/", ":", ";", "=", "@",
  // the square brackets with the backslash between them, and "|".
  for (char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '|'})
    t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr std::array<AsciiTable, 6> kEncodeSets = {
    make_encode_table(EncodeSet::kC0Control), make_encode_table(EncodeSet::kFragment),
    make_encode_table(EncodeSet::kQuery),     make_encode_table(EncodeSet::kSpecialQuery),
    make_encode_table(EncodeSet::kPath),      make_encode_table(EncodeSet::kUserinfo),
};

// Percent-encodes one byte: "%" and two upper-case hex digits.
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

// Percent-decoding: each "%" with two hex digits becomes that byte; every
// other byte, a stray "%" too, is kept.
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

// Windows drive letter: a letter followed by ":" or "|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// A text that begins with a drive letter standing alone: nothing after it, or
// a slash, backslash, "?" or "#".
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// --- Hosts -----------------------------------------------------------------

// Forbidden host code points: NUL, tab, line breaks, space and
// the characters that delimit the other parts of a URL.
constexpr AsciiTable kForbiddenHost = [] {
  AsciiTable t{};
  for (char c :
       {'\0', '\t', '\n', '\r', ' ', '#', '/', ':', '<', '>', '?', '@', '[', '\\', ']', '^', '|'}) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}();

// Forbidden domain code points: the forbidden host ones plus every control
// character, "%" and DEL.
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

// IPv4 number parser ("Host parsing"): one dotted part in decimal, octal or hex.
// The standard also answers whether the part was written in an unusual radix;
// that only feeds validation errors, so only the number is kept here.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // 1. An empty part is no number.
  if (input.empty()) return std::nullopt;
  // 3. Decimal unless a prefix says otherwise.
  uint64_t radix = 10;
  // 4. A "0x" or "0X" prefix: drop it, read hex.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // 5. A leading zero with more after it: drop it, read octal.
    input.remove_prefix(1);
    radix = 8;
  }
  // 6. Nothing left after the prefix ("0x", "0"): zero.
  if (input.empty()) return 0;
  // 7. Any character that is no digit of the radix fails.
  // 8. The value of the digits; anything past 32 bits stays out of range.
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

// Ends-in-a-number check ("Host parsing"): whether the host's last label looks
// numeric, which makes the host an IPv4 address or a failure.
bool ends_in_a_number(std::string_view input) {
  // 1.-2. Split on dots; one trailing dot is ignored, but a lone dot is no
  // number.
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
    if (input.empty()) return false;
  }
  // 3. The last label.
  const size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // 4. Decimal digits only: a number.
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // 5. Otherwise a number when it reads as one in hex or octal.
  return parse_ipv4_number(last).has_value();
}

// IPv4 parser ("Host parsing"): one to four dotted numbers into a 32-bit address.
std::optional<uint32_t> parse_ipv4(std::string_view input) {
  // 1. Split on dots.
  std::array<std::string_view, 5> parts;
  size_t count = split_on_dots(input, parts.data(), parts.size());
  if (count > parts.size()) return std::nullopt;  // more than 4 parts even after step 2
  // 2. One trailing dot is ignored.
  if (parts[count - 1].empty() && count > 1) --count;
  // 3. More than four parts fail.
  if (count > 4) return std::nullopt;
  // 4.-5. Each part must read as a number.
  std::array<uint64_t, 4> numbers{};
  for (size_t i = 0; i < count; ++i) {
    const auto result = parse_ipv4_number(parts[i]);
    if (!result) return std::nullopt;
    numbers[i] = *result;
  }
  // 7. Every part but the last is one byte.
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // 8. The last part fills the bytes that are left, and no more.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  // 9.-10. Start from the last part.
  uint64_t ipv4 = numbers[count - 1];
  // 11.-12. Put the leading parts in the high bytes, in order.
  for (size_t counter = 0; counter + 1 < count; ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  return static_cast<uint32_t>(ipv4);
}

// IPv4 serializer: four decimal bytes with dots.
std::string serialize_ipv4(uint32_t address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) output += '.';
  }
  return output;
}

using Ipv6Address = std::array<uint16_t, 8>;

// IPv6 parser ("Host parsing"): eight 16-bit pieces, "::" for a run of zeros,
// and an optional dotted IPv4 tail.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  // 1. All pieces start at zero.
  Ipv6Address address{};
  // 2.-4. The piece being filled, where "::" stood (none yet, -1), the position.
  int piece_index = 0;
  int compress = -1;
  size_t pointer = 0;
  const auto c = [&]() -> int {
    return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : kEof;
  };
  // 5. A leading colon must be "::"; it marks the compression at piece 1.
  if (c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // 6. Read pieces to the end.
  while (c() != kEof) {
    // 6.1. No room for a ninth piece.
    if (piece_index == 8) return std::nullopt;
    // 6.2. A second colon in a row is "::": only one is allowed; remember where.
    if (c() == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // 6.3. A new piece.
    uint32_t value = 0;
    int length = 0;
    // 6.4. Up to four hex digits.
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + hex_value(c());
      ++pointer;
      ++length;
    }
    // 6.5. A dot: the digits just read begin an IPv4 tail.
    if (c() == '.') {
      // 6.5.1. The tail cannot start with the dot.
      if (length == 0) return std::nullopt;
      // 6.5.2. Read those digits again, as decimal.
      pointer -= length;
      // 6.5.3. The tail needs the last two pieces free.
      if (piece_index > 6) return std::nullopt;
      // 6.5.4. No dotted number read yet.
      int numbers_seen = 0;
      // 6.5.5. Read dotted numbers to the end.
      while (c() != kEof) {
        // 6.5.5.1. No digit of this number yet (-1).
        int ipv4_piece = -1;
        // 6.5.5.2. After the first number, a dot must separate it from the next,
        // and there are at most four.
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        // 6.5.5.3. Each number starts with a digit.
        if (!is_ascii_digit(c())) return std::nullopt;
        // 6.5.5.4. Its decimal digits:
        while (is_ascii_digit(c())) {
          const int number = c() - '0';
          // No leading zeros; otherwise accumulate.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          // One byte at most.
          if (ipv4_piece > 255) return std::nullopt;
          // Next digit.
          ++pointer;
        }
        // 6.5.5.5. Shift the byte into the current piece.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        // 6.5.5.6. One more number read.
        ++numbers_seen;
        // 6.5.5.7. Two bytes fill a piece.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // 6.5.6. The tail has exactly four numbers.
      if (numbers_seen != 4) return std::nullopt;
      // 6.5.7. The tail ends the address.
      break;
    } else if (c() == ':') {
      // 6.6. A colon ends the piece; the address cannot end on it.
      ++pointer;
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      // 6.7. Anything else after the digits fails.
      return std::nullopt;
    }
    // 6.8.-6.9. Store the piece and move to the next.
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // 7. With "::", move the pieces read after it to the end of the address;
  // the zeros between stand for the compressed run.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Without "::", all eight pieces must be given.
    return std::nullopt;
  }
  // 9. Done.
  return address;
}

// IPv6 serializer ("Host serializing"), with the brackets the host serializer adds.
std::string serialize_ipv6(const Ipv6Address& address) {
  // The piece where "::" goes: the first of the longest runs of two or more
  // zero pieces.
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
    // Skip the rest of the compressed run.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The run itself: "::" at the start, else one more ":" after the previous one.
    if (compress == i) {
      output += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // The piece in lower-case hex without leading zeros.
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (digit == 0 && leading && shift != 0) continue;
      leading = false;
      output += kHex[digit];
    }
    // A colon between pieces.
    if (i != 7) output += ':';
  }
  output += ']';
  return output;
}

// Opaque-host parser ("Host parsing"): the host of a non-special URL, kept as
// written but percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  // 1. No forbidden host code point.
  if (contains_forbidden(input, kForbiddenHost)) return std::nullopt;
  // 4. Encode controls and non-ASCII bytes.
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

// The UTS #46 ToASCII step of the domain parser, with the flags the
// standard picks: hyphen, STD3 and DNS-length checks only when strict; bidi
// and joiner checks always; nontransitional; invalid Punycode refused. The
// input is valid UTF-8.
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

// Host parser ("Host parsing"): an IPv6 address in brackets, an opaque host for
// a non-special URL, or a domain that may turn out to be an IPv4 address.
// Returns the serialized host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  // 1. Brackets hold an IPv6 address; the closing one must end the input.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // 2. Non-special URLs keep an opaque host.
  if (is_opaque) return parse_opaque_host(input);
  // 5. Percent-decode, then read as UTF-8. A byte that is not UTF-8 would
  // become U+FFFD, which the domain parser refuses, so failing here at once
  // gives the same result.
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  // 6.-7. The domain in its ASCII form, or failure.
  auto ascii_domain = domain_to_ascii(domain, false);
  if (!ascii_domain) return std::nullopt;
  // 8. A numeric last label makes it an IPv4 address, or a failure.
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  // 9. Otherwise the ASCII domain is the host.
  return ascii_domain;
}

// --- Input preparation -----------------------------------------------------

// Steps 1-3 of the basic URL parser: trim control characters and spaces
// from both ends, drop every tab and line break, and replace bytes that are
// not UTF-8 with U+FFFD (the standard starts from a string of scalar
// values). Returns a view of the input itself when nothing needs to change,
// which is the common case.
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
  // Shortening a path: drop the last segment.
  static void shorten_path(Url& url) {
    // 3. A file URL keeps a lone drive letter ("C:").
    if (url.scheme_ == "file" && path_has_one_segment(url) &&
        is_normalized_windows_drive_letter(first_segment(url.path_))) {
      return;
    }
    // 4. Otherwise remove the last segment, if there is one.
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
  // 4. Without a state override, parsing begins in the scheme start state.
  State state = State::SchemeStart;
  // 6. The text collected for the part being read.
  std::string buffer;
  // 7. Authority flags: an "@" seen, inside "[...]", a ":" seen in userinfo.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Whether url's scheme is special, kept in step with url.scheme_.
  bool special = false;

  // 9. The state machine ("URL parsing"), one character per turn, including one
  // turn at the end of the input (kEof); states step the pointer back to
  // read a character again.
  for (ptrdiff_t pointer = 0;; ++pointer) {
    const int c = pointer < length ? static_cast<unsigned char>(input[pointer]) : kEof;
    const auto remaining_starts_with = [&](char ch) {
      return pointer + 1 < length && input[pointer + 1] == ch;
    };

    switch (state) {
      case State::SchemeStart:
        // 1. A letter starts a scheme, lower-cased.
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          // 2. Anything else: no scheme; read the character again.
          state = State::NoScheme;
          --pointer;
        }
        break;

      case State::Scheme:
        // 1. Letters, digits, "+", "-" and "." continue the scheme, lower-cased.
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // 2.2. A ":" ends the scheme.
          url.scheme_ = std::move(buffer);
          special = is_special_scheme(url.scheme_);
          // 2.4. Start a new buffer.
          buffer.clear();
          if (url.scheme_ == "file") {
            // 2.5. file URLs have states of their own.
            state = State::File;
          } else if (special && base && base->scheme_ == url.scheme_) {
            // 2.6. The base's special scheme again: relative or absolute, the
            // slashes decide.
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            // 2.7. Another special scheme: an authority follows.
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            // 2.8. Non-special with "/" next: a path, or "//" and an authority.
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            // 2.9. Non-special without "/": an opaque path ("mailto:x").
            url.opaque_path_ = true;
            url.path_.clear();
            state = State::OpaquePath;
          }
        } else {
          // 3. Not a scheme after all: read the input again from its start
          // without one.
          buffer.clear();
          state = State::NoScheme;
          pointer = -1;
        }
        break;

      case State::NoScheme:
        // 1. Without a scheme the input needs a base, and a base with an opaque
        // path takes only a fragment.
        if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_ && c == '#') {
          // 2. A fragment against an opaque-path base: copy the base up to its
          // query and read the fragment.
          url.scheme_ = base->scheme_;
          special = is_special_scheme(url.scheme_);
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          // 3. Resolve against a non-file base.
          state = State::Relative;
          --pointer;
        } else {
          // 4. Resolve against a file base.
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // 1. "//": an authority follows.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          // 2. Otherwise relative to the base; read the character again.
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        // 1. A second "/": an authority follows.
        if (c == '/') {
          state = State::Authority;
        } else {
          // 2. Otherwise a path that starts with "/".
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        // 2. The base's scheme.
        url.scheme_ = base->scheme_;
        special = is_special_scheme(url.scheme_);
        if (c == '/') {
          // 3. A "/" may begin an authority or an absolute path.
          state = State::RelativeSlash;
        } else if (special && c == '\\') {
          // 4. So may a backslash in a special URL.
          state = State::RelativeSlash;
        } else {
          // 5.1. Otherwise start from the base: its userinfo, host, port, path
          // and query.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            // 5.2. "?" replaces the base's query.
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            // 5.3. "#" keeps the base's query and reads a fragment.
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            // 5.4. A relative path: no query, drop the base's last segment, and
            // read the path.
            url.query_.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          // 1. Special, and a second slash (or backslash): an authority follows.
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          // 2. Non-special "//": an authority follows.
          state = State::Authority;
        } else {
          // 3. Otherwise an absolute path on the base's userinfo, host and port.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // 1. The expected "//".
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          // 2. Missing slashes are tolerated; read the character again.
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // 1. The first character that is no slash or backslash starts the authority.
        // 2. Further slashes are skipped.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // 1.2. An earlier "@" belongs to the userinfo, encoded.
          if (at_sign_seen) buffer.insert(0, "%40");
          // 1.3. Remember it.
          at_sign_seen = true;
          // 1.4. Split the buffer into username and password:
          for (char code_point : buffer) {
            // 1.4.1. The first ":" separates them.
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            // 1.4.2.-4. Everything else is encoded with the userinfo set and
            // goes to the password after that ":", to the username before it.
            append_encoded(static_cast<unsigned char>(code_point), EncodeSet::kUserinfo,
                           password_token_seen ? url.password_ : url.username_);
          }
          // 1.5. Start a new buffer.
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // 2.1. Userinfo with no host after it fails.
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // 2.2. The end of the authority: read the text after the last "@"
          // again as the host. (The buffer counts bytes here, and so does the
          // pointer.)
          pointer -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          // 3. Collect the authority.
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          // 2.1. A port needs a host before it.
          if (buffer.empty()) return std::nullopt;
          // 2.3.-4. Parse the host (opaque unless special).
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          // 2.5. Keep it and read the port.
          url.host_ = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // 3. The host ends here; the delimiter is read again.
          --pointer;
          // 3.1. A special URL needs a host.
          if (special && buffer.empty()) return std::nullopt;
          // 3.3.-4. Parse the host (opaque unless special).
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          // 3.5. Keep it and read the path.
          url.host_ = std::move(host);
          buffer.clear();
          state = State::PathStart;
        } else {
          // 4.1.-4.2. Track brackets: a ":" inside them is part of an IPv6
          // address, not the start of a port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // 4.3. Collect the host.
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          // 1. Collect digits.
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // 2.1. At the port's end, when digits were given:
          if (!buffer.empty()) {
            // 2.1.1.-2. Their decimal value, which must fit in 16 bits.
            uint32_t port = 0;
            for (char digit : buffer) {
              port = port * 10 + static_cast<uint32_t>(digit - '0');
              if (port > 0xFFFF) return std::nullopt;
            }
            // 2.1.3. The scheme's default port is not kept.
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<uint16_t>(port);
            }
            // 2.1.4. Start a new buffer.
            buffer.clear();
          }
          // 2.3. The path follows; read the delimiter again.
          state = State::PathStart;
          --pointer;
        } else {
          // 3. Any other character in a port fails.
          return std::nullopt;
        }
        break;

      case State::File:
        // 1.-2. A file URL, with an empty host until one is read.
        url.scheme_ = "file";
        special = true;
        url.host_.emplace();
        if (c == '/' || c == '\\') {
          // 3. A slash or backslash: a host or an absolute path follows.
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          // 4.1. Relative to a file base: start from its host, path and query.
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            // 4.2. "?" replaces the base's query.
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            // 4.3. "#" keeps the base's query and reads a fragment.
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            // 4.4.1. A relative path: no query.
            url.query_.reset();
            // 4.4.2. Drop the base's last segment, unless the rest of the input
            // starts with a drive letter of its own.
            if (!starts_with_windows_drive_letter(input.substr(pointer))) {
              shorten_path(url);
            } else {
              // 4.4.3. A drive letter: the base's path is not used at all.
              url.path_.clear();
            }
            // 4.4.4. Read the path.
            state = State::Path;
            --pointer;
          }
        } else {
          // 5. No file base: a path.
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          // 1. A second slash or backslash: a host follows.
          state = State::FileHost;
        } else {
          // 2.1. One slash against a file base:
          if (base && base->scheme_ == "file") {
            // 2.1.1. keep the base's host,
            url.host_ = base->host_;
            // 2.1.2. and its drive letter, unless the input names one itself.
            const std::string_view base_first = first_segment(base->path_);
            if (!starts_with_windows_drive_letter(input.substr(pointer)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base_first)) {
              append_segment(url, base_first);
            }
          }
          // 2.2. Read the path.
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        // 1. At the end of the host (input end, slash, backslash, "?" or "#"),
        // read the delimiter again and:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // 1.1. a drive letter is no host but the path's first segment (the
            // buffer is kept for the path);
            state = State::Path;
          } else if (buffer.empty()) {
            // 1.2. nothing read: an empty host;
            url.host_.emplace();
            state = State::PathStart;
          } else {
            // 1.3.1.-2. otherwise parse the host,
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            // 1.3.3. "localhost" counts as the empty host,
            if (*host == "localhost") host->clear();
            // 1.3.4. and keep it.
            url.host_ = std::move(host);
            // 1.3.6. Then the path.
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          // 2. Collect the host.
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          // 1. A special URL always has a path; its leading slash is implied.
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          // 2. Non-special: "?" right after the host starts the query,
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          // 3. "#" the fragment,
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // 4. and anything else the path.
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;

      case State::Path:
        // 1. A segment ends at the input's end, a slash (a backslash in a special
        // URL), "?" or "#":
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot_segment(buffer)) {
            // 1.2. ".." (also written with "%2e") goes up one segment; at the
            // path's end it leaves an empty last segment.
            shorten_path(url);
            if (!slash) append_segment(url, "");
          } else if (is_single_dot_segment(buffer)) {
            // 1.3. "." is dropped; at the path's end it leaves an empty last
            // segment.
            if (!slash) append_segment(url, "");
          } else {
            // 1.4.1. A file URL's leading drive letter is written with ":".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            // 1.4.2. Any other segment is added.
            append_segment(url, buffer);
          }
          // 1.5. Start a new segment.
          buffer.clear();
          if (c == '?') {
            // 1.6. "?" ends the path and starts the query,
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            // 1.7. "#" the fragment.
            url.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          // 2.3. Collect the segment, encoded with the path set.
          append_encoded(static_cast<unsigned char>(c), EncodeSet::kPath, buffer);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          // 1. "?" ends the opaque path and starts the query,
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          // 2. "#" the fragment.
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // 3. A space is kept, but encoded right before "?" or "#", so that the
          // path never ends in a bare space once its query or fragment is gone.
          if (remaining_starts_with('?') || remaining_starts_with('#')) {
            url.path_ += "%20";
          } else {
            url.path_ += ' ';
          }
        } else if (c != kEof) {
          // 4.3. Everything else, encoded with the C0 control set.
          append_encoded(static_cast<unsigned char>(c), EncodeSet::kC0Control, url.path_);
        }
        break;

      case State::Query:
        // With UTF-8 as the only encoding, encoding the query is a per-byte
        // operation, so the query is encoded as it is read rather than collected
        // in the buffer first.
        if (c == '#' || c == kEof) {
          // 2.4. "#" ends the query and starts the fragment.
          if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          // 2.1. Encoded with the special-query set in special URLs, the query
          // set in others.
          append_encoded(static_cast<unsigned char>(c),
                         special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery, *url.query_);
        }
        break;

      case State::Fragment:
        // 1.3. Everything up to the end, encoded with the fragment set.
        if (c != kEof) {
          append_encoded(static_cast<unsigned char>(c), EncodeSet::kFragment, *url.fragment_);
        }
        break;
    }

    if (pointer >= length) break;
  }
  // 10. The record.
  return url;
}

// --- Url -------------------------------------------------------------------

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

// URL serializer ("URL serializing").
std::string Url::href() const {
  std::string output;
  output.reserve(scheme_.size() + username_.size() + password_.size() +
                 (host_ ? host_->size() : 0) + path_.size() + (query_ ? query_->size() : 0) +
                 (fragment_ ? fragment_->size() : 0) + 16);
  // 1. Scheme and ":".
  output += scheme_;
  output += ':';
  // 2. With a host:
  if (host_) {
    // 2.1. "//",
    output += "//";
    // 2.2. the userinfo when there is any ("user:pass@", "user@"),
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) {
        output += ':';
        output += password_;
      }
      output += '@';
    }
    // 2.3. the host,
    output += *host_;
    // 2.4. and ":" and the port when there is one.
    if (port_) {
      output += ':';
      output += std::to_string(*port_);
    }
  }
  // 3. Without a host, a path that starts with an empty segment gets "/."
  // before it, or it would read back as a host.
  if (!host_ && !opaque_path_ && path_.starts_with("//")) output += "/.";
  // 4. The path.
  output += path_;
  // 5. "?" and the query, when there is one (even empty).
  if (query_) {
    output += '?';
    output += *query_;
  }
  // 6. "#" and the fragment, when there is one (even empty).
  if (fragment_) {
    output += '#';
    output += *fragment_;
  }
  return output;
}

// The origin of a URL ("Origin"), serialized.
std::string Url::origin() const {
  if (scheme_ == "blob") {
    // 2. A blob URL's path is itself a URL;
    const auto path_url = parse(path_);
    // 3.-4. when it parses and is http, https or file, its origin is the one.
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https" ||
                     path_url->scheme_ == "file")) {
      return path_url->origin();
    }
    // 5. Otherwise opaque.
    return "null";
  }
  // Network schemes: scheme, host and port.
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    std::string output = scheme_ + "://" + host_.value_or("");
    if (port_) {
      output += ':';
      output += std::to_string(*port_);
    }
    return output;
  }
  // file URLs and every other scheme: an opaque origin. (For file the
  // standard leaves the choice to the implementation; opaque is the safe one.)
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

// URL path serializer: the path is already kept in its serialized form.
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

// Domain parser ("Host parsing"; formerly called domain to ASCII).
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // Bytes that are not UTF-8 would be U+FFFD, which ToASCII refuses.
  if (!is_valid_utf8(domain)) return std::nullopt;
  // 3. Strict: the strict ToASCII result as it is. (Steps 1-2 only report a
  // validation error.)
  if (be_strict) return unicode_to_ascii(domain, true);
  std::optional<std::string> result;
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    // 5. An ASCII domain is only lower-cased.
    result.emplace(domain);
    for (char& c : *result) c = ascii_lower(c);
  } else {
    // 6. Any other goes through the lenient ToASCII.
    result = unicode_to_ascii(domain, false);
    if (!result) return std::nullopt;
  }
  // 7.-8. The result must be non-empty and free of forbidden domain code points.
  if (result->empty() || contains_forbidden(*result, kForbiddenDomain)) return std::nullopt;
  // 9. Done.
  return result;
}

}  // namespace tovek::url
