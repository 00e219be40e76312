#include "update_rules.h"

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
      // At a group boundary, runs of four alphabet bytes (nearly all of a
      // chunk) give three bytes at a time.
      if (pending == 0) {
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
