// The framework's core manifest and how a capability grants it.
#include <gtest/gtest.h>

#include <algorithm>

#include "acl.h"
#include "page_api.h"

namespace tovek::framework {
namespace {

// Checks the built-in manifest from two sides: its own shape, where each permission allows one
// command and the default set lists them all, and what a capability holding "core:default" gets
// from it. The first test reads the manifest directly, the second sends it through
// resolve_capability. Each builds its own copy with core_manifest(), so the tests share no state.
TEST(CoreManifest, EveryCommandHasOneAllowPermissionInTheDefaultSet) {
  Manifest core = core_manifest();
  ASSERT_TRUE(core.default_set.has_value());
  const auto& set = core.permission_sets.at(*core.default_set);
  // Must stop the test on a mismatch: the loop indexes set with positions taken from permissions,
  // so a shorter set would be read past its end.
  ASSERT_EQ(set.size(), core.permissions.size());
  for (size_t i = 0; i < core.permissions.size(); ++i) {
    const Permission& p = core.permissions[i];
    // Compared by position, so the default set must also keep the order of the permissions.
    EXPECT_EQ(set[i], p.identifier);
    ASSERT_EQ(p.allow.size(), 1u) << p.identifier;
    EXPECT_TRUE(p.deny.empty());
    // "core_event_listen" is allowed by "allow-event-listen".
    std::string expected = "allow-" + p.allow[0].substr(5);
    std::ranges::replace(expected, '_', '-');
    EXPECT_EQ(p.identifier, expected);
    // substr(5) above drops five characters whatever they are, so the prefix needs a check of its
    // own.
    EXPECT_TRUE(p.allow[0].starts_with("core_")) << p.allow[0];
  }
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : core.permissions) out.push_back(p.allow[0]);
    return out;
  }();
  // What the page API itself calls must be there.
  EXPECT_NE(std::ranges::find(names, "core_event_listen"), names.end());
  EXPECT_NE(std::ranges::find(names, "core_event_unlisten"), names.end());
  EXPECT_NE(std::ranges::find(names, "core_app_version"), names.end());
}

TEST(CoreManifest, CoreDefaultResolvesToEveryCoreCommand) {
  std::map<std::string, Manifest, std::less<>> manifests;
  manifests.emplace(std::string(kCoreManifestName), core_manifest());
  CapabilityFile capability;
  capability.identifier = "test";
  capability.windows = {"main"};
  capability.local = true;
  capability.permissions = {"core:default"};
  auto resolved = resolve_capability(capability, manifests);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // Every permission allows one command, so equal counts also mean that no two permissions allow
  // the same one.
  EXPECT_EQ(resolved->allowed.size(), core_manifest().permissions.size());
  EXPECT_TRUE(resolved->allowed.contains("core_event_listen"));
  EXPECT_TRUE(resolved->denied.empty());
}

TEST(PageApiScript, IsOneFunctionExpressionNamingTheGlobal) {
  std::string_view script = page_api_script();
  // Comments may come first; the code is one parenthesised function.
  EXPECT_NE(script.find("(function tovekPageApi(key, channel)"), std::string_view::npos);
  auto last = script.find_last_not_of(" \n");
  ASSERT_NE(last, std::string_view::npos);
  EXPECT_EQ(script[last], ')');
  EXPECT_NE(script.find("'__TOVEK_IPC__'"), std::string_view::npos);
}

}  // namespace
}  // namespace tovek::framework
