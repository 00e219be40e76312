// Reads the first image of an icon file, which must be a 16 x 16 bitmap of
// 32 bits a pixel, and turns it into straight RGBA rows from top to bottom.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tovek::config {

[[nodiscard]] std::expected<std::vector<uint8_t>, std::string> first_icon_image_rgba(
    std::span<const uint8_t> ico);

}  // namespace tovek::config
