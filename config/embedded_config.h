// Build-time data of the application, compiled into the program: the texts
// of the configuration files, the frontend assets compressed with Brotli and
// the default window icon. Nothing here is read from a file at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "embedded/capability_json.h"
#include "embedded/commands_json.h"
#include "embedded/product_json.h"

namespace tovek::config {

// One file of the frontend directory: "/index.html" and its Brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const uint8_t> brotli;
};

// Every file of the frontend directory, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

inline constexpr uint32_t kDefaultIconSide = 16;
inline constexpr size_t kDefaultIconBytes = kDefaultIconSide * kDefaultIconSide * 4;

// The first image of icons/icon.ico as straight RGBA, rows top to bottom.
std::span<const uint8_t, kDefaultIconBytes> default_icon_rgba();

// The absolute path of the configuration directory on the build machine;
// relative paths in product.json are taken from here.
std::string_view config_dir();

}  // namespace tovek::config
