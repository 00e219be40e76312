// The embedded asset table: asset path -> Brotli stream, fixed at build time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::framework {

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` maps "/index.html" to its Brotli-compressed bytes (views of
  // build-time storage).
  explicit AssetTable(std::map<std::string, std::span<const uint8_t>, std::less<>> entries)
      : entries_(std::move(entries)) {}

  // Decompresses the asset at `path` afresh on every call; nullopt when the
  // table has no such path (or the stream is damaged).
  std::optional<std::vector<uint8_t>> read(std::string_view path) const;
  bool contains(std::string_view path) const { return entries_.find(path) != entries_.end(); }

  // Content-security-policy hashes of the pages; empty in this build.
  std::vector<std::string> csp_hashes_all;
  std::map<std::string, std::vector<std::string>> csp_hashes_by_page;

 private:
  std::map<std::string, std::span<const uint8_t>, std::less<>> entries_;
};

// The MIME type the asset protocol answers for a path ("text/html", ...).
std::string_view mime_type_for(std::string_view path);

}  // namespace tovek::framework
