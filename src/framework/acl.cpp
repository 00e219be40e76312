/*
 * Turns a written capability into a table from command name to grants, then decides page commands
 * against that table. resolve_capability comes first: it checks the window patterns, parses the
 * remote patterns into one list of grants, and lets Resolver expand the permission references into
 * command names. check_command afterwards only looks names up and matches the caller, with denials
 * ahead of grants, so bad patterns come to light while resolving and not during a call. No state
 * is kept between calls; everything lives in the arguments and the returned table.
 */
#include "acl.h"

#include "command.h"

#include <algorithm>
#include <set>

namespace tovek::framework {
namespace {

// Window labels are ASCII letters, digits, "-" and "_"; a glob may add "*".
// Anything else could never match a label, so it is a mistake in the
// capability rather than a pattern.
bool is_glob_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '*';
}

// all_of holds for an empty text, so emptiness needs its own test. "tovek-battle-*" passes, while
// "main window" fails on the space.
std::expected<void, std::string> check_glob(std::string_view glob) {
  if (glob.empty()) return std::unexpected(std::string("empty window pattern"));
  if (!std::ranges::all_of(glob, is_glob_char)) {
    return std::unexpected("bad window pattern \"" + std::string(glob) + "\"");
  }
  return {};
}

// Collects the commands a permission reference stands for, in order and
// each once. `visiting` guards against sets that include themselves.
class Resolver {
 public:
  // Only a reference is kept, so the manifests must outlive the resolver.
  explicit Resolver(const std::map<std::string, Manifest, std::less<>>& manifests)
      : manifests_(manifests) {}

  // The first colon splits the reference: "core:default" looks up "default" in manifest "core",
  // while "allow-x" goes to the application's manifest. The whole reference travels along for the
  // error text.
  std::expected<void, std::string> add_reference(std::string_view reference) {
    size_t colon = reference.find(':');
    if (colon == std::string_view::npos) return add_from(kAppManifestName, reference, reference);
    return add_from(reference.substr(0, colon), reference.substr(colon + 1), reference);
  }

  // Both lists keep the order of first appearance. A command may stand in both; check_command
  // settles that in favour of the denial.
  std::vector<std::string> allowed;
  std::vector<std::string> denied;

 private:
  std::expected<void, std::string> add_from(std::string_view manifest_name, std::string_view name,
                                            std::string_view reference) {
    auto manifest_it = manifests_.find(manifest_name);
    if (manifest_it == manifests_.end()) {
      return std::unexpected("unknown permission \"" + std::string(reference) +
                             "\": no manifest \"" + std::string(manifest_name) + "\"");
    }
    const Manifest& manifest = manifest_it->second;
    // The key carries the manifest name, so sets of the same name in two manifests are not taken
    // for a cycle.
    std::string key = std::string(manifest_name) + ":" + std::string(name);
    // A failed insert means that this name is still being expanded further up the call stack;
    // without this stop the recursion would not end.
    if (!visiting_.insert(key).second) {
      return std::unexpected("permission set \"" + key + "\" includes itself");
    }
    auto result = add_named(manifest_name, manifest, name, reference);
    // Erased once the name is done, so only nesting counts as a cycle. If A lists B and C and both
    // list D, D is expanded twice without error, and add_once keeps its commands single.
    visiting_.erase(key);
    return result;
  }

  std::expected<void, std::string> add_named(std::string_view manifest_name,
                                             const Manifest& manifest, std::string_view name,
                                             std::string_view reference) {
    // "default" names the manifest's default set, whatever that set is called.
    if (name == "default" && manifest.default_set && *manifest.default_set != "default") {
      // Going through add_from guards the real set name too. A default set actually called
      // "default" skips this redirect, which would otherwise meet its own key and be reported as
      // including itself.
      return add_from(manifest_name, *manifest.default_set, reference);
    }
    // Sets are searched before permissions, so a set hides a permission with the same identifier.
    if (auto set = manifest.permission_sets.find(std::string(name));
        set != manifest.permission_sets.end()) {
      for (const std::string& member : set->second) {
        // A member without a prefix belongs to the set's own manifest.
        auto added = member.find(':') == std::string::npos ? add_from(manifest_name, member, member)
                                                           : add_reference(member);
        if (!added) return added;
      }
      return {};
    }
    // The first permission with the identifier counts; a later duplicate in the same manifest is
    // not reached.
    auto permission = std::ranges::find(manifest.permissions, name, &Permission::identifier);
    if (permission == manifest.permissions.end()) {
      return std::unexpected("unknown permission \"" + std::string(reference) + "\"");
    }
    for (const std::string& command : permission->allow) add_once(allowed, allowed_seen_, command);
    for (const std::string& command : permission->deny) add_once(denied, denied_seen_, command);
    return {};
  }

  // The set answers quickly whether a command was seen; the vector preserves the order, which the
  // set would lose.
  static void add_once(std::vector<std::string>& list, std::set<std::string>& seen,
                       const std::string& command) {
    if (seen.insert(command).second) list.push_back(command);
  }

  const std::map<std::string, Manifest, std::less<>>& manifests_;
  std::set<std::string> visiting_;
  std::set<std::string> allowed_seen_;
  std::set<std::string> denied_seen_;
};

// Window and page must both fit the same grant. A grant without a remote pattern covers local
// pages only, and one with a pattern never covers a local page.
bool grant_matches(const Grant& grant, const Caller& caller) {
  bool window_ok = std::ranges::any_of(grant.window_globs, [&](const std::string& glob) {
    return glob_matches(glob, caller.window_label);
  });
  if (!window_ok) return false;
  if (!grant.remote) return caller.origin == PageOrigin::local;
  // The null test must precede the dereference; a remote caller without an address matches no
  // grant.
  return caller.origin == PageOrigin::remote && caller.address != nullptr &&
         grant.remote->matches(*caller.address);
}

bool any_grant_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& table,
                       std::string_view command, const Caller& caller) {
  auto it = table.find(command);
  // A command without an entry yields false, which check_command reads as "not denied" in one
  // table and "not allowed" in the other.
  if (it == table.end()) return false;
  return std::ranges::any_of(it->second,
                             [&](const Grant& grant) { return grant_matches(grant, caller); });
}

// Names the page by its origin only: a committed address may carry a
// one-time ticket in its query, and refusals end up in pages and logs.
std::string describe_page(const Caller& caller) {
  if (caller.origin == PageOrigin::local) return "a local page";
  if (caller.address == nullptr) return "an unknown address";
  return caller.address->origin();
}

std::string refusal(std::string_view command, std::string_view verdict, const Caller& caller) {
  return "command " + std::string(command) + " " + std::string(verdict) + " on window " +
         std::string(caller.window_label) + " at " + describe_page(caller);
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy match with backtracking to the last "*": linear for the patterns
  // a capability holds, and never exponential.
  size_t p = 0;
  size_t t = 0;
  // `star` is the position of the last "*" met in the pattern, and `resume` the text position
  // where the run it covers currently ends.
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first covers an empty run. It is tested before the literal comparison, so a "*"
      // in the pattern is a wildcard even when the text has one there.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it. For
      // "a*c" on "abcc", the star grows over "b", then over the first "c", and the final "c"
      // completes the match.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text was too short: "main-*" does not match "main", because the
  // "-" remains.
  return p == pattern.size();
}

std::expected<ResolvedCapability, std::string> resolve_capability(
    const CapabilityFile& capability,
    const std::map<std::string, Manifest, std::less<>>& manifests) {
  // Prefixes every error with the capability's identifier; the first error ends the resolution and
  // no partial table is returned.
  auto fail = [&](const std::string& what) {
    return std::unexpected("capability \"" + capability.identifier + "\": " + what);
  };

  if (capability.windows.empty()) return fail("names no window");
  for (const std::string& glob : capability.windows) {
    if (auto ok = check_glob(glob); !ok) return fail(ok.error());
  }

  std::vector<Grant> grants;
  // Each grant carries the full window list, so every page kind is tied to the same windows.
  if (capability.local) grants.push_back(Grant{std::nullopt, capability.windows});
  for (const std::string& text : capability.remote) {
    auto pattern = url::UrlPattern::parse(text);
    if (!pattern) return fail("bad remote pattern \"" + text + "\": " + pattern.error());
    grants.push_back(Grant{std::move(*pattern), capability.windows});
  }
  if (grants.empty()) return fail("allows neither local pages nor any remote pattern");

  Resolver resolver(manifests);
  for (const std::string& reference : capability.permissions) {
    if (auto ok = resolver.add_reference(reference); !ok) return fail(ok.error());
  }

  ResolvedCapability resolved;
  // Allowed and denied commands get the same grants, so a denial reaches exactly the windows and
  // pages of this capability. With no permissions listed, both tables stay empty and check_command
  // refuses everything.
  for (const std::string& command : resolver.allowed) resolved.allowed[command] = grants;
  for (const std::string& command : resolver.denied) resolved.denied[command] = grants;
  return resolved;
}

// Whether any permission of any manifest names the command.
bool is_known_command(const PermissionAuthority& authority, std::string_view command) {
  // A full scan of all manifests, which check_command makes only once a call is already going to
  // be refused; it affects just the wording.
  for (const auto& [name, manifest] : authority.manifests) {
    for (const Permission& permission : manifest.permissions) {
      if (std::ranges::find(permission.allow, command) != permission.allow.end() ||
          std::ranges::find(permission.deny, command) != permission.deny.end()) {
        return true;
      }
    }
  }
  return false;
}

std::expected<void, std::string> check_command(const PermissionAuthority& authority,
                                               std::string_view command, const Caller& caller) {
  // A matching denial wins over every grant.
  if (any_grant_matches(authority.capability.denied, command, caller)) {
    return std::unexpected(refusal(command, "denied", caller));
  }
  if (any_grant_matches(authority.capability.allowed, command, caller)) return {};
  // A name that no manifest knows is refused as a command that does not exist.
  if (!is_known_command(authority, command)) return std::unexpected(command_not_found_text(command));
  return std::unexpected(refusal(command, "not allowed", caller));
}

}  // namespace tovek::framework
