// Pure rules of the update installer commands: the installer name, its kind,
// the lenient base64 decoding of chunks and the progress percentage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::shell {

enum class InstallerKind { exe, msi, appimage, deb };

inline constexpr std::string_view kBadInstallerName = "bad installer name";
inline constexpr std::string_view kUnsupportedInstallerKind = "unsupported installer kind";
inline constexpr std::string_view kBadBase64 = "bad base64";

// The page's file name reduced to a safe installer name: the last path part,
// only [A-Za-z0-9._-], no "." at either end, 1 to 128 bytes, of a known kind.
[[nodiscard]] std::expected<std::string, std::string_view> installer_name(std::string_view filename);

// The kind by the name's ending, ASCII case ignored; nullopt for any other.
std::optional<InstallerKind> installer_kind(std::string_view name);

// Standard-alphabet base64, one pass: white space skipped, the first "="
// ends decoding, leftover bits dropped; any other byte fails. The bytes come
// back in a std::string (its buffer can be reserved without being filled).
[[nodiscard]] std::expected<std::string, std::string_view> decode_base64(
    std::string_view text);

// -1 when total is 0; otherwise received/total as a whole percentage, halves
// away from zero, capped at 100.
int32_t progress_percent(uint64_t received, uint64_t total);

}  // namespace tovek::shell
