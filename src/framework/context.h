// The application context: everything the framework needs, besides the
// shell's code, to build and run the application. Built once, immutable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acl.h"
#include "assets.h"

namespace tovek::framework {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;     // empty when none
  std::string build_metadata;  // empty when none
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;                     // reverse-domain form
  std::optional<std::string> publisher;       // the maker's name, when set
  std::string frontend_dist;                  // relative to the configuration
  std::vector<std::string> bundle_icons;      // absolute paths, in order
  bool page_api_global = true;                // expose the page API object
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A straight RGBA image, rows top to bottom, alpha not premultiplied.
struct Icon {
  const uint8_t* rgba = nullptr;  // points into storage fixed at build time
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Context {
  Config config;
  PackageInfo package;
  Icon default_icon;
  AssetTable assets;
  PermissionAuthority permissions;
  // Scripts injected at document start into every top frame, before the page's
  // own scripts; the first one is the page API. Views of build-time storage.
  std::vector<std::string_view> page_api_scripts;
};

}  // namespace tovek::framework
