#include "update_rules.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tovek::shell {
namespace {

constexpr size_t kMaxInstallerName = 128;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::ranges::equal(tail, suffix, [](char a, char b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

// 0..63 for the alphabet, kSkip for white space, kEnd for "=", kBad otherwise.
constexpr uint8_t kSkip = 0xFD, kEnd = 0xFE, kBad = 0xFF;
constexpr std::array<uint8_t, 256> kBase64Table = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<uint8_t>(i);
    t['a' + i] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  for (char c : {'\t', '\n', '\r', ' '}) t[static_cast<uint8_t>(c)] = kSkip;
  t['='] = kEnd;
  return t;
}();

// For the byte at place 0..3 of a group of four: its six bits already where
// the group's three output bytes hold them, in memory order of a
// little-endian word (first output byte lowest), or kNotAlphabet. A whole
// group is then four lookups or-ed together and one store, with no shifts.
constexpr uint32_t kNotAlphabet = 0x8000'0000u;
using PlacedTable = std::array<uint32_t, 256>;
constexpr std::array<PlacedTable, 4> kPlaced = [] {
  std::array<PlacedTable, 4> tables{};
  for (int place = 0; place < 4; ++place) {
    for (int byte = 0; byte < 256; ++byte) {
      uint32_t value = kBase64Table[byte];
      if (value >= 64) {
        tables[place][byte] = kNotAlphabet;
        continue;
      }
      uint32_t group = value << (18 - 6 * place);  // big-endian 24-bit group
      tables[place][byte] = (group >> 16) | (group & 0xFF00u) | ((group & 0xFFu) << 16);
    }
  }
  return tables;
}();

// Writes the group's three bytes and one spare byte that the next write
// overwrites or the final length cuts off.
void store_group(uint8_t* out, uint32_t placed) {
  if constexpr (std::endian::native == std::endian::big) placed = std::byteswap(placed);
  std::memcpy(out, &placed, sizeof placed);
}

#if defined(__x86_64__)
// Sixteen alphabet bytes at a time into twelve output bytes, with SSSE3 byte
// shuffles as lookup tables (the method of Muła and Lemire): the high and low
// nibble of each byte pick two bit sets that share a bit only for bytes
// outside the alphabet, and the high nibble (with "/" apart) picks the offset
// that turns a byte into its 6-bit value. Stops before the first block that
// holds anything but the alphabet, which the caller then takes byte by byte,
// and while fewer than 24 bytes are left, so that the 16-byte store (12
// bytes and 4 spare) stays inside the output's reserved length.
__attribute__((target("ssse3"))) const uint8_t* decode_blocks_ssse3(const uint8_t* in,
                                                                     const uint8_t* end,
                                                                     uint8_t*& out) {
  const __m128i low_sets = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i high_sets = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  while (end - in >= 24) {
    __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
    __m128i shared = _mm_and_si128(_mm_shuffle_epi8(low_sets, _mm_and_si128(text, nibble)),
                                   _mm_shuffle_epi8(high_sets, high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(shared, _mm_setzero_si128())) != 0xFFFF) break;
    __m128i offset = _mm_shuffle_epi8(offsets, _mm_add_epi8(_mm_cmpeq_epi8(text, slash), high));
    __m128i values = _mm_add_epi8(text, offset);
    // Pairs of 6-bit values into 12 bits, pairs of those into 24 bits.
    __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups, pack));
    out += 12;
    in += 16;
  }
  return in;
}

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");
#endif

}  // namespace

std::expected<std::string, std::string_view> installer_name(std::string_view filename) {
  auto last_separator = filename.find_last_of("/\\");
  auto last_part =
      last_separator == std::string_view::npos ? filename : filename.substr(last_separator + 1);

  std::string name;
  name.reserve(last_part.size());
  std::ranges::copy_if(last_part, std::back_inserter(name), is_name_char);

  auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::unexpected(kBadInstallerName);
  name = name.substr(first, name.find_last_not_of('.') - first + 1);

  if (name.size() > kMaxInstallerName) return std::unexpected(kBadInstallerName);
  if (!installer_kind(name)) return std::unexpected(kUnsupportedInstallerKind);
  return name;
}

std::optional<InstallerKind> installer_kind(std::string_view name) {
  if (ends_with_ignoring_case(name, ".exe")) return InstallerKind::exe;
  if (ends_with_ignoring_case(name, ".msi")) return InstallerKind::msi;
  if (ends_with_ignoring_case(name, ".appimage")) return InstallerKind::appimage;
  if (ends_with_ignoring_case(name, ".deb")) return InstallerKind::deb;
  return std::nullopt;
}

std::expected<std::string, std::string_view> decode_base64(std::string_view text) {
  // The output is reserved once for the longest possible result and written
  // in place, not zero-filled first; the slack of 3 bytes holds the spare
  // byte of the last group's store.
  std::string out;
  bool bad = false;
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* buffer, size_t) {
    auto* next = reinterpret_cast<uint8_t*>(buffer);
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const auto* const end = in + text.size();
    uint32_t bits = 0;
    int pending = 0;
    while (in != end) {
      // At a group boundary, runs of alphabet bytes (nearly all of a chunk)
      // give several bytes at a time.
      if (pending == 0) {
#if defined(__x86_64__)
        if (kHasSsse3) in = decode_blocks_ssse3(in, end, next);
#endif
        while (end - in >= 4) {
          uint32_t placed =
              kPlaced[0][in[0]] | kPlaced[1][in[1]] | kPlaced[2][in[2]] | kPlaced[3][in[3]];
          if (placed & kNotAlphabet) break;
          store_group(next, placed);
          next += 3;
          in += 4;
        }
        if (in == end) break;
      }
      // White space, "=", a bad byte, the tail, or a group that white space
      // has shifted: one byte.
      uint8_t value = kBase64Table[*in++];
      if (value < 64) {
        bits = (bits << 6) | value;
        pending += 6;
        if (pending >= 8) {
          pending -= 8;
          *next++ = static_cast<uint8_t>(bits >> pending);
        }
      } else if (value == kEnd) {
        break;
      } else if (value != kSkip) {
        bad = true;
        break;
      }
    }
    return bad ? 0 : static_cast<size_t>(next - reinterpret_cast<uint8_t*>(buffer));
  });
  if (bad) return std::unexpected(kBadBase64);
  return out;
}

int32_t progress_percent(uint64_t received, uint64_t total) {
  if (total == 0) return -1;
  double percent = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<int32_t>(std::min(percent, 100.0));
}

}  // namespace tovek::shell
