/*
 * Checks that an asset table finds brotli streams by exact path and decompresses them on read, and
 * that a path's extension picks its media type. The helpers compress test bytes and wrap them in a
 * one-entry table, and the tests compare what read returns, with nullopt standing for no asset.
 * The table holds a span and not a copy, so the compressed vector has to outlive each read.
 */
#include "assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::framework {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<uint8_t> brotli(const std::vector<uint8_t>& input) {
  // Sized for the worst case, so that one compression call is enough.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()));
  // Passed in as the buffer's capacity and overwritten with the number of bytes produced, which
  // the resize below then trims to.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

AssetTable table_of(std::string_view path, const std::vector<uint8_t>& stream) {
  return AssetTable({{std::string(path), std::span<const uint8_t>(stream)}});
}

TEST(AssetTable, ReadsTheDecompressedAssetAtItsExactPath) {
  const auto page = bytes_of("<!doctype html>\n<html><body></body></html>\n");
  const auto stream = brotli(page);
  const AssetTable table = table_of("/index.html", stream);

  EXPECT_TRUE(table.contains("/index.html"));
  EXPECT_EQ(table.read("/index.html"), page);
  // Each is one small step away from the stored path. Lookup does no case folding, adds no leading
  // slash, collapses no double slash and strips no query.
  for (const char* other : {"/", "", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/",
                            "/index.html?x", "//index.html"}) {
    EXPECT_FALSE(table.contains(other)) << other;
    EXPECT_EQ(table.read(other), std::nullopt) << other;
  }
}

TEST(AssetTable, DecompressesAfreshOnEveryRead) {
  const auto page = bytes_of("first contents of the page, long enough to be a real stream");
  auto stream = brotli(page);
  const AssetTable table = table_of("/index.html", stream);
  EXPECT_EQ(table.read("/index.html"), page);

  // The table holds a view of the stream: once the stream changes, the next
  // read must see it, which it can only if it decompresses again.
  const auto other = bytes_of("a second, different page");
  auto replaced = brotli(other);
  // Guarantees that the copy below stays inside the first stream's storage.
  ASSERT_LE(replaced.size(), stream.size());
  std::ranges::copy(replaced, stream.begin());
  stream.resize(replaced.size());  // no reallocation: the view keeps its data pointer
  // The first table's span keeps the old length, so a second table is needed to read the shorter
  // stream properly.
  const AssetTable shrunk = table_of("/index.html", stream);
  EXPECT_EQ(shrunk.read("/index.html"), other);
  EXPECT_NE(table.read("/index.html"), page);
}

TEST(AssetTable, LargeAssetsComeBackWhole) {
  // Several times the decoder's output chunk, and poorly compressible.
  std::vector<uint8_t> big(300 * 1024);
  // A fixed seed gives the same bytes on every run. The top byte of the state is used because the
  // low bits of such a generator repeat after short periods.
  uint32_t state = 12345;
  for (auto& b : big) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 24);
  }
  const auto stream = brotli(big);
  EXPECT_EQ(table_of("/app.js", stream).read("/app.js"), big);

  const std::vector<uint8_t> empty;
  // An empty asset is still an asset: read returns an empty vector, not nullopt. The temporary
  // stream lives until the end of the full expression, long enough for the read.
  EXPECT_EQ(table_of("/empty.txt", brotli(empty)).read("/empty.txt"), empty);
}

TEST(AssetTable, DamagedStreamsHaveNoAsset) {
  const auto page = bytes_of(std::string(2000, 'x') + "tail of the page that must not be lost");
  const auto stream = brotli(page);
  ASSERT_GT(stream.size(), 4u);

  std::vector<uint8_t> truncated(stream.begin(), stream.end() - 2);
  std::vector<uint8_t> trailing = stream;
  trailing.push_back(0x00);
  std::vector<uint8_t> garbage = bytes_of("this is not brotli at all");
  std::vector<uint8_t> nothing;
  // Cut short, followed by an extra byte, not brotli, and zero bytes long: none may yield partial
  // contents. The last differs from a compressed empty asset, whose stream does have bytes.
  for (const auto* damaged : {&truncated, &trailing, &garbage, &nothing}) {
    EXPECT_EQ(table_of("/index.html", *damaged).read("/index.html"), std::nullopt)
        << damaged->size() << " bytes";
  }
}

TEST(MimeTypeFor, ByExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* type;
  };
  // What counts is the text after the last dot of the last path segment: "archive.tar.gz" is
  // judged by "gz" and "dir.html/file" has no extension. Unlisted, missing and empty extensions
  // share the octet-stream fallback.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/INDEX.HTM", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/app.mjs", "text/javascript"},
      {"/style.CSS", "text/css"},
      {"/data.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/photo.jpeg", "image/jpeg"},
      {"/font.woff2", "font/woff2"},
      {"/module.wasm", "application/wasm"},
      {"/README", "application/octet-stream"},
      {"/dir.html/file", "application/octet-stream"},  // the dot is in a folder
      {"/archive.tar.gz", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tovek::framework
