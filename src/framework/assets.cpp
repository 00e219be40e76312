/*
 * Finds a packed asset by its path, unpacks its Brotli bytes into a new buffer and, separately,
 * names a MIME type from the path's extension. AssetTable::read looks up the entry and hands it to
 * decompress, so each read unpacks afresh and nothing is cached. mime_type_for does not consult
 * the table, so it answers for paths that have no asset too.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace tovek::framework {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Streams the whole Brotli input through the decoder. The table's entries
// come from the build, but a damaged one must still answer "no asset"
// rather than a truncated page, so anything other than a clean end of stream
// with no bytes left over is a failure.
std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> input) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::vector<uint8_t> out;
  // The unpacked size is not known beforehand, so output passes through this 16 KiB buffer; an
  // asset of 40000 bytes needs at least three rounds.
  std::array<uint8_t, 16 * 1024> chunk;
  // The decoder advances available_in and next_in itself, so they live outside the loop and each
  // round goes on where the last one stopped.
  size_t available_in = input.size();
  const uint8_t* next_in = input.data();
  for (;;) {
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    // next_out now points just past the bytes written. They are appended before the result is
    // examined, because the round that reports success may also deliver the last output.
    out.insert(out.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes behind the end of the stream count as damage.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// Only the last path segment is searched, so "/v1.2/readme" has no extension, while "/js/App.JS"
// gives "js" and "a.tar.gz" gives "gz".
std::string lower_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Extensions must be lower case and without the dot, since they are compared exactly with
// lower_extension's result.
constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"}, {"txt", "text/plain"},        {"svg", "image/svg+xml"},
    {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},       {"ico", "image/x-icon"},
    {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"wasm", "application/wasm"},
};

}  // namespace

// An unknown path and a damaged entry both come back as nullopt; an empty asset that unpacks
// properly is an empty vector.
std::optional<std::vector<uint8_t>> AssetTable::read(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return decompress(it->second);
}

std::string_view mime_type_for(std::string_view path) {
  std::string ext = lower_extension(path);
  for (const MimeEntry& entry : kMimeTypes) {
    if (entry.extension == ext) return entry.type;
  }
  // Reached for unlisted extensions and for paths without one, since the empty text equals no
  // table entry.
  return "application/octet-stream";
}

}  // namespace tovek::framework
