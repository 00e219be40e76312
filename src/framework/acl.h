// Permission manifests, the resolved capability and the check applied to
// every page command before any handler runs. Pure: no window needed.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url_pattern.h"

namespace tovek::framework {

struct Permission {
  std::string identifier;          // "allow-tovek-window-ctl"
  std::vector<std::string> allow;  // commands allowed
  std::vector<std::string> deny;   // commands denied
};

struct Manifest {
  std::optional<std::string> default_set;  // identifier of a default set, if any
  std::vector<Permission> permissions;     // in declaration order
  // Named permission sets: set identifier -> permission identifiers.
  std::map<std::string, std::vector<std::string>> permission_sets;
};

// Where a page calls from.
enum class PageOrigin { local, remote };

struct Grant {
  // nullopt: local pages (the asset protocol); otherwise a remote URL pattern.
  std::optional<url::UrlPattern> remote;
  std::vector<std::string> window_globs;  // "main", "tovek-battle-*", ...
};

struct ResolvedCapability {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // by command name
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// The application's own manifest; a capability names its permissions without a
// prefix ("allow-x").
inline constexpr std::string_view kAppManifestName = "__app-acl__";

// The framework's manifest of its core commands, stored under
// kCoreManifestName; a capability grants its default set as "core:default".
inline constexpr std::string_view kCoreManifestName = "core";
Manifest core_manifest();

// A capability as written (placeholders already filled in).
struct CapabilityFile {
  std::string identifier;
  std::vector<std::string> windows;  // window label globs
  bool local = false;                // pages of the local asset protocol
  std::vector<std::string> remote;   // URL patterns, see url::UrlPattern
  // "allow-x" (a permission or set of the application's manifest) or
  // "manifest:name"; "manifest:default" is that manifest's default set.
  std::vector<std::string> permissions;
};

struct PermissionAuthority {
  bool has_app_manifest = false;
  std::map<std::string, Manifest, std::less<>> manifests;  // by manifest name
  ResolvedCapability capability;
};

// "*" matches any run of characters (the empty run too); every other
// character matches itself.
bool glob_matches(std::string_view pattern, std::string_view text);

// The calling page: local (served by the asset protocol) or a parsed remote
// address (the web view's committed address).
struct Caller {
  std::string_view window_label;
  PageOrigin origin = PageOrigin::remote;
  const url::Url* address = nullptr;  // set for remote pages
};

// Resolves the capability against the manifests into the table of commands
// and their grants: every command that a granted permission allows (or
// denies) gets the capability's grants once, in order: local pages first,
// then each remote pattern. Every glob and pattern is parsed here; an
// unknown permission or a bad glob or pattern is an error naming it.
[[nodiscard]] std::expected<ResolvedCapability, std::string> resolve_capability(
    const CapabilityFile& capability,
    const std::map<std::string, Manifest, std::less<>>& manifests);

// Allowed, or the framework's refusal text naming the command.
[[nodiscard]] std::expected<void, std::string> check_command(const PermissionAuthority& authority,
                                                             std::string_view command,
                                                             const Caller& caller);

}  // namespace tovek::framework
