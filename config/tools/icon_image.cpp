/*
 * Walks an icon file from its header through the first directory entry to the bitmap that entry
 * points at, then copies the pixels out as RGBA. Each stage checks its lengths before the next one
 * reads, because u16 and u32 test no bounds themselves. The first rule that fails ends the walk
 * with its text as the error. Later directory entries are not looked at.
 */
#include "icon_image.h"

#include <algorithm>
#include <array>

namespace tovek::config {
namespace {

constexpr uint32_t kSide = 16;
constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr size_t kInfoHeaderSize = 40;  // the classic bitmap info header
constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint16_t u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t u32(std::span<const uint8_t> b, size_t at) {
  // The bytes are widened before shifting, since a plain byte promotes to int and its top bit
  // shifted by 24 would land in the sign.
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::unexpected<std::string> fail(std::string what) {
  return std::unexpected(std::move(what));
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> first_icon_image_rgba(
    std::span<const uint8_t> ico) {
  if (ico.size() < kHeaderSize + kEntrySize) return fail("too short for an icon file");
  if (u16(ico, 0) != 0 || u16(ico, 2) != 1) return fail("not an icon file");
  if (u16(ico, 4) == 0) return fail("holds no image");

  // First directory entry: width and height bytes, then size and offset.
  const size_t entry = kHeaderSize;
  // A byte cannot hold 256, so 0 stands for it and the refusal below names the real size.
  const uint32_t width = ico[entry] == 0 ? 256 : ico[entry];
  const uint32_t height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
  const uint32_t size = u32(ico, entry + 8);
  const uint32_t offset = u32(ico, entry + 12);
  if (width != kSide || height != kSide) {
    return fail("first image is " + std::to_string(width) + "x" + std::to_string(height) +
                ", expected 16x16");
  }
  // Subtracting after the first test cannot wrap, while a 32-bit sum could: offset 22 plus size
  // 0xFFFFFFF0 gives 6.
  if (offset > ico.size() || size > ico.size() - offset) {
    return fail("first image lies outside the file");
  }
  std::span<const uint8_t> image = ico.subspan(offset, size);
  // Tested before the header is read, or the signature would pass for a huge header size and give
  // a misleading error.
  if (image.size() >= kPngSignature.size() &&
      std::ranges::equal(image.first(kPngSignature.size()), kPngSignature)) {
    return fail("first image is stored as PNG, expected a bitmap");
  }
  if (image.size() < kInfoHeaderSize) return fail("first image is too short for a bitmap");

  const uint32_t header_size = u32(image, 0);
  const auto dib_width = static_cast<int32_t>(u32(image, 4));
  const auto dib_height = static_cast<int32_t>(u32(image, 8));  // colour rows + mask rows
  const uint16_t planes = u16(image, 12);
  const uint16_t bit_count = u16(image, 14);
  const uint32_t compression = u32(image, 16);
  // The upper bound keeps the subspan at header_size valid; longer headers than 40 bytes are
  // skipped whole.
  if (header_size < kInfoHeaderSize || header_size > image.size()) {
    return fail("first image has no bitmap header");
  }
  // The height must be +32, so a top-down bitmap, whose height is negative, is refused and the row
  // flip below holds.
  if (dib_width != static_cast<int32_t>(kSide) || dib_height != static_cast<int32_t>(2 * kSide)) {
    return fail("first image's bitmap is not 16x16");
  }
  if (planes != 1 || bit_count != 32) {
    return fail("first image has " + std::to_string(bit_count) + " bits a pixel, expected 32");
  }
  if (compression != 0) return fail("first image is a compressed bitmap");

  const size_t stride = kSide * 4;
  std::span<const uint8_t> pixels = image.subspan(header_size);
  // Needs 64 * 16 = 1024 bytes; mask rows after them are neither required nor read.
  if (pixels.size() < stride * kSide) return fail("first image's pixels are cut short");

  // Bitmap rows run bottom-up in blue, green, red, alpha order; the alpha is
  // straight already, so only rows and channels move.
  std::vector<uint8_t> rgba(stride * kSide);
  for (uint32_t y = 0; y < kSide; ++y) {
    // Row 0 of the result comes from byte 960, the last stored row, and row 15 from byte 0.
    const uint8_t* src = pixels.data() + (kSide - 1 - y) * stride;
    uint8_t* dst = rgba.data() + y * stride;
    for (uint32_t x = 0; x < kSide; ++x) {
      dst[4 * x + 0] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x + 0];
      dst[4 * x + 3] = src[4 * x + 3];
    }
  }
  return rgba;
}

}  // namespace tovek::config
