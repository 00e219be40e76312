#include "update_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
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

std::expected<std::vector<uint8_t>, std::string_view> decode_base64(std::string_view text) {
  // Sized once for the longest possible output, written through a pointer and
  // cut to length at the end: one pass, no growth checks in the loop.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  uint8_t* next = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const auto* const end = in + text.size();
  uint32_t bits = 0;
  int pending = 0;
  while (in != end) {
    // At a group boundary, four alphabet bytes in a row (nearly all of a
    // chunk) give three bytes at once. Their lookups are independent, where
    // one byte at a time waits on the previous byte's shift.
    if (pending == 0 && end - in >= 4) {
      uint32_t a = kBase64Table[in[0]];
      uint32_t b = kBase64Table[in[1]];
      uint32_t c = kBase64Table[in[2]];
      uint32_t d = kBase64Table[in[3]];
      if ((a | b | c | d) < 64) [[likely]] {
        uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        next[0] = static_cast<uint8_t>(group >> 16);
        next[1] = static_cast<uint8_t>(group >> 8);
        next[2] = static_cast<uint8_t>(group);
        next += 3;
        in += 4;
        continue;
      }
    }
    // White space, "=", a bad byte, the tail, or a group that white space has
    // shifted: one byte.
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
      return std::unexpected(kBadBase64);
    }
  }
  out.resize(static_cast<size_t>(next - out.data()));
  return out;
}

int32_t progress_percent(uint64_t received, uint64_t total) {
  if (total == 0) return -1;
  double percent = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<int32_t>(std::min(percent, 100.0));
}

}  // namespace tovek::shell
