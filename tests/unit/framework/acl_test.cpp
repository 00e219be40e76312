/*
 * Pins down how a glob matches a window label, how a capability resolves against manifests into
 * grants per command, and how a caller is then checked against those grants. The fixtures build on
 * each other: test_manifests supplies permissions and sets, test_capability lists the references
 * to look up, and test_authority keeps the resolved result beside the manifests it came from.
 * Failures travel as the error string of a std::expected, so the negative cases compare or search
 * that text. Fixtures are returned by value, so a test may alter its copy without affecting
 * another.
 */
#include "acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::framework {
namespace {

// The glob has to account for the label from its first character to its last, with case
// significant. "main" fails on both "mai" and "main2", and "tovek-battle-*" fails on
// "x-tovek-battle-1" because nothing in the glob stands for the leading "x-". An empty glob
// matches just the empty label.
TEST(GlobMatches, WholeLabelWithStarForAnyRun) {
  struct Case {
    const char* glob;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"tovek-battle-*", "tovek-battle-", true},  // "*" matches the empty run
      {"tovek-battle-*", "tovek-battle-7", true},
      {"tovek-battle-*", "tovek-battle-a-b_c", true},
      {"tovek-battle-*", "tovek-battl", false},
      {"tovek-battle-*", "tovek-game", false},
      {"tovek-battle-*", "Tovek-battle-1", false},
      {"tovek-battle-*", "x-tovek-battle-1", false},
      {"private-*", "private-", true},
      {"private-*", "private-win", true},
      {"private-*", "private", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcb", false},
      {"a*c", "abcbc", true},  // needs backtracking past the first "c"
      {"*-*", "-", true},
      {"**x", "x", true},
      {"a?", "ab", false},  // "?" is an ordinary character
      {"a?", "a?", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_matches(c.glob, c.label), c.matches) << c.glob << " vs " << c.label;
  }
}

TEST(GlobMatches, LongRunsStayFast) {
  // A classic blow-up for naive backtracking; must answer at once.
  std::string label(5000, 'a');
  // The eight literal a's can be laid over 5000 positions in a huge number of ways, and each way
  // fails at the final "b". A matcher that retried every combination would not finish.
  std::string glob = "*a*a*a*a*a*a*a*a*b";
  EXPECT_FALSE(glob_matches(glob, label));
  // Without the final "b" the same glob matches: eight characters are taken literally and the
  // stars share the other 4992.
  EXPECT_TRUE(glob_matches("*a*a*a*a*a*a*a*a*", label));
}

// --- resolution --------------------------------------------------------------

Manifest app_manifest_of(const std::vector<std::string>& commands) {
  // Each command yields two permissions: "ping" gives "allow-ping" with ping in the allowed list
  // and "deny-ping" with ping in the denied list. No default set is named here, so the default
  // reference is exercised through the core manifest.
  Manifest m;
  for (const auto& c : commands) m.permissions.push_back({"allow-" + c, {c}, {}});
  for (const auto& c : commands) m.permissions.push_back({"deny-" + c, {}, {c}});
  return m;
}

std::map<std::string, Manifest, std::less<>> test_manifests() {
  Manifest core;
  // The default is stored as the name of a set, so "core:default" and "core:standard" have to
  // resolve to the same commands.
  core.default_set = "standard";
  core.permissions = {
      {"allow-name", {"core_name"}, {}},
      {"allow-version", {"core_version", "core_name"}, {}},
      {"allow-close", {"core_close"}, {}},
  };
  // "standard" overlaps on purpose: core_name comes in through allow-name, through allow-version
  // and again through the nested "info". The two loop sets include each other, so expanding either
  // one needs cycle detection to end. "with-app" holds a prefixed reference, which leads out of
  // core into the application's manifest.
  core.permission_sets = {
      {"standard", {"allow-name", "allow-version", "info"}},
      {"info", {"allow-version"}},
      {"loop-a", {"loop-b"}},
      {"loop-b", {"loop-a"}},
      {"with-app", {"__app-acl__:allow-ping"}},
  };
  std::map<std::string, Manifest, std::less<>> manifests;
  manifests.emplace(kAppManifestName, app_manifest_of({"ping", "pong"}));
  manifests.emplace(kCoreManifestName, core);
  return manifests;
}

CapabilityFile test_capability(std::vector<std::string> permissions) {
  // One local origin plus two remote patterns means three grants per command. Tests index those
  // grants by position, so the order of the remote patterns matters as much as their number.
  return CapabilityFile{
      .identifier = "test",
      .windows = {"main", "tovek-battle-*"},
      .local = true,
      .remote = {"https://app.tovek.example", "https://*.tovek.example"},
      .permissions = std::move(permissions),
  };
}

std::vector<std::string> keys(const std::map<std::string, std::vector<Grant>, std::less<>>& m) {
  // A std::map iterates in key order, so the result is sorted whatever order the permissions were
  // listed in. Expected lists therefore have to be written alphabetically.
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(ResolveCapability, ReferencesReachAppPermissionsSetsAndTheDefaultSet) {
  struct Case {
    std::vector<std::string> permissions;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
  };
  // A bare name and one prefixed with "__app-acl__" reach the same manifest. Allowing and denying
  // ping together leaves it in both maps: resolution does not cancel one against the other, that
  // is left to the check. An empty permission list is valid and grants nothing.
  const Case cases[] = {
      {{"allow-ping"}, {"ping"}, {}},
      {{"__app-acl__:allow-pong"}, {"pong"}, {}},
      {{"core:default"}, {"core_name", "core_version"}, {}},
      {{"core:standard"}, {"core_name", "core_version"}, {}},
      {{"core:allow-close"}, {"core_close"}, {}},
      {{"core:with-app"}, {"ping"}, {}},
      {{"deny-ping"}, {}, {"ping"}},
      {{"allow-ping", "deny-ping"}, {"ping"}, {"ping"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_capability(test_capability(c.permissions), test_manifests());
    // The message is streamed just when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(keys(resolved->allowed), c.allowed) << testing::PrintToString(c.permissions);
    EXPECT_EQ(keys(resolved->denied), c.denied) << testing::PrintToString(c.permissions);
  }
}

TEST(ResolveCapability, EveryCommandGetsTheGrantsOnceLocalFirstThenEachPattern) {
  // core_name is reached three times (two permissions and a nested set).
  auto resolved = resolve_capability(
      test_capability({"core:default", "core:allow-name", "allow-ping"}), test_manifests());
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // The three commands are core_name and core_version from the default set, and ping from the
  // application.
  ASSERT_EQ(resolved->allowed.size(), 3u);
  url::Url panel = *url::parse("https://app.tovek.example/x");
  url::Url sub = *url::parse("https://a.b.tovek.example/");
  for (const auto& [command, grants] : resolved->allowed) {
    // Were grants appended once per path to a command, core_name would have more than three here.
    ASSERT_EQ(grants.size(), 3u) << command;
    EXPECT_FALSE(grants[0].remote.has_value());
    ASSERT_TRUE(grants[1].remote.has_value());
    ASSERT_TRUE(grants[2].remote.has_value());
    // The first pattern names one exact host, so it takes the panel address and refuses the
    // subdomain. The second starts with a star, which covers "a.b" in a.b.tovek.example and so
    // spans more than one host label.
    EXPECT_TRUE(grants[1].remote->matches(panel));
    EXPECT_FALSE(grants[1].remote->matches(sub));
    EXPECT_TRUE(grants[2].remote->matches(sub));
    for (const Grant& g : grants) {
      // Each grant carries the full list of window globs. Grants multiply by origin, not by
      // window.
      EXPECT_EQ(g.window_globs, (std::vector<std::string>{"main", "tovek-battle-*"}));
    }
  }
}

TEST(ResolveCapability, WithoutLocalPagesOnlyThePatternsAreGranted) {
  CapabilityFile capability = test_capability({"allow-ping"});
  // With the local grant gone the two patterns move up to positions 0 and 1, so no empty slot is
  // left in front of them.
  capability.local = false;
  auto resolved = resolve_capability(capability, test_manifests());
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  const auto& grants = resolved->allowed.at("ping");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_TRUE(grants[0].remote.has_value());
  EXPECT_TRUE(grants[1].remote.has_value());
}

TEST(ResolveCapability, MistakesAreErrorsNamingTheCulprit) {
  struct Case {
    const char* what;
    CapabilityFile capability;
    const char* names;
  };
  // Starts from a capability that resolves and applies one change to it, so a failure can be put
  // down to that change alone.
  auto with = [](auto change) {
    CapabilityFile c = test_capability({"allow-ping"});
    change(c);
    return c;
  };
  const Case cases[] = {
      {"unknown app permission", test_capability({"allow-nothing"}), "allow-nothing"},
      {"unknown manifest", test_capability({"nope:default"}), "nope"},
      {"unknown core permission", test_capability({"core:allow-fly"}), "core:allow-fly"},
      {"set cycle", test_capability({"core:loop-a"}), "includes itself"},
      {"bad glob", with([](CapabilityFile& c) { c.windows.push_back("main window"); }),
       "main window"},
      {"empty glob", with([](CapabilityFile& c) { c.windows.push_back(""); }), "empty window"},
      {"no window", with([](CapabilityFile& c) { c.windows.clear(); }), "no window"},
      {"http pattern", with([](CapabilityFile& c) { c.remote.push_back("http://x.example"); }),
       "http://x.example"},
      {"pattern with path",
       with([](CapabilityFile& c) { c.remote.push_back("https://x.example/app"); }),
       "https://x.example/app"},
      {"no origin at all", with([](CapabilityFile& c) {
         // Both origins have to go. Switching off local pages alone is still valid, as the
         // previous test shows, because the remote patterns remain.
         c.local = false;
         c.remote.clear();
       }),
       "neither local"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_capability(c.capability, test_manifests());
    ASSERT_FALSE(resolved.has_value()) << c.what;
    EXPECT_NE(resolved.error().find(c.names), std::string::npos)
        << c.what << ": " << resolved.error();
    // Every error also has to name the capability it arose in, whichever reference or field was at
    // fault.
    EXPECT_NE(resolved.error().find("capability \"test\""), std::string::npos) << c.what;
  }
}

TEST(ResolveCapability, CoreDefaultWithoutADefaultSetIsAnError) {
  auto manifests = test_manifests();
  // The "standard" set itself stays in the manifest; what is lost is the link from "default" to
  // it. The error has to quote the whole reference, prefix included.
  manifests.at(std::string(kCoreManifestName)).default_set.reset();
  auto resolved = resolve_capability(test_capability({"core:default"}), manifests);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().find("core:default"), std::string::npos) << resolved.error();
}

TEST(ResolveCapability, BareNamesNeedTheApplicationsManifest) {
  auto manifests = test_manifests();
  // erase takes an iterator here and must not be given end(), so this relies on test_manifests
  // containing the application entry.
  manifests.erase(manifests.find(kAppManifestName));
  auto resolved = resolve_capability(test_capability({"allow-ping"}), manifests);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().find("__app-acl__"), std::string::npos) << resolved.error();
}

// --- the check -----------------------------------------------------------------

PermissionAuthority test_authority(std::vector<std::string> permissions) {
  PermissionAuthority authority;
  authority.has_app_manifest = true;
  authority.manifests = test_manifests();
  // Resolves against the authority's own manifests, so the commands granted and the names known to
  // the check come from one source.
  auto resolved = resolve_capability(test_capability(std::move(permissions)), authority.manifests);
  // EXPECT is needed because ASSERT returns without a value and would not compile in a function
  // that returns one. The capability is then taken over only if there is one.
  EXPECT_TRUE(resolved.has_value()) << resolved.error();
  if (resolved) authority.capability = std::move(*resolved);
  return authority;
}

struct Page {
  std::string label;
  std::optional<std::string> address;  // nullopt: a local page
};

std::expected<void, std::string> check(const PermissionAuthority& authority,
                                       std::string_view command, const Page& page) {
  // Declared outside the if because the caller below holds a plain pointer to it, which has to
  // stay valid until check_command returns.
  std::optional<url::Url> parsed;
  if (page.address) {
    parsed = url::parse(*page.address);
    EXPECT_TRUE(parsed.has_value()) << *page.address;
  }
  // The origin follows from whether the page has an address, not from whether it parsed. An
  // address that failed to parse would be passed as remote with a null pointer, never as local.
  Caller caller{page.label, page.address ? PageOrigin::remote : PageOrigin::local,
                parsed ? &*parsed : nullptr};
  return check_command(authority, command, caller);
}

TEST(CheckCommand, NeedsAnAllowedCommandAMatchingWindowAndAGrantedPage) {
  const PermissionAuthority authority = test_authority({"allow-ping", "core:default"});
  struct Case {
    const char* command;
    Page page;
    bool allowed;
  };
  // Each refusal breaks one condition and keeps the others, so it shows which one is enforced. The
  // bare host tovek.example fails because the star pattern needs something before
  // ".tovek.example", and the http address fails although its host is granted.
  const Case cases[] = {
      {"ping", {"main", std::nullopt}, true},
      {"ping", {"tovek-battle-", "https://app.tovek.example/app?x#y"}, true},
      {"core_version", {"main", "https://deep.sub.tovek.example/"}, true},
      {"pong", {"main", std::nullopt}, false},        // in the manifest, never granted
      {"core_close", {"main", std::nullopt}, false},  // outside the default set
      {"unknown", {"main", std::nullopt}, false},
      {"", {"main", std::nullopt}, false},
      {"ping", {"other", std::nullopt}, false},
      {"ping", {"", std::nullopt}, false},
      {"ping", {"main", "https://elsewhere.example/"}, false},
      {"ping", {"main", "https://tovek.example/"}, false},
      {"ping", {"main", "http://app.tovek.example/"}, false},
      {"PING", {"main", std::nullopt}, false},  // names are exact
  };
  for (const Case& c : cases) {
    auto result = check(authority, c.command, c.page);
    EXPECT_EQ(result.has_value(), c.allowed)
        << c.command << " on " << c.page.label << " at " << c.page.address.value_or("local");
  }
}

TEST(CheckCommand, RemoteCallerWithoutAnAddressIsRefused) {
  const PermissionAuthority authority = test_authority({"allow-ping"});
  // ping has a local grant on this window, so this also shows that a remote caller with no address
  // does not fall back to it.
  Caller caller{"main", PageOrigin::remote, nullptr};
  auto result = check_command(authority, "ping", caller);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "command ping not allowed on window main at an unknown address");
}

TEST(CheckCommand, ANameNoManifestKnowsIsNotFound) {
  const PermissionAuthority authority = test_authority({"allow-ping"});
  // Near misses in case, trailing space and length, checked on a window and page where ping itself
  // is granted. The reply differs from that for a known command without a grant, which is "not
  // allowed".
  for (std::string_view name : {"Ping", "ping ", "pin", "nothing_at_all"}) {
    auto result = check(authority, name, {"main", std::nullopt});
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "command " + std::string(name) + " not found");
  }
}

TEST(CheckCommand, AMatchingDenialWinsOverTheGrant) {
  // Both ping permissions resolve with the same windows and origins, so the grant and the denial
  // match this caller equally and precedence decides. pong shows that a denial is confined to its
  // own command.
  const PermissionAuthority authority = test_authority({"allow-ping", "deny-ping", "allow-pong"});
  auto denied = check(authority, "ping", {"main", std::nullopt});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "command ping denied on window main at a local page");
  EXPECT_TRUE(check(authority, "pong", {"main", std::nullopt}).has_value());
}

TEST(CheckCommand, RefusalNamesCommandWindowAndOnlyTheOrigin) {
  const PermissionAuthority authority = test_authority({"allow-ping"});
  // The query stands for a one-time ticket: it must not show up in the text.
  auto refused =
      check(authority, "ping", {"tovek-game", "https://app.tovek.example/api?ticket=SECRET#f"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "command ping not allowed on window tovek-game at https://app.tovek.example");

  // pong is in the manifest but was not granted, hence "not allowed" rather than "not found".
  auto local = check(authority, "pong", {"main", std::nullopt});
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error(), "command pong not allowed on window main at a local page");
}

}  // namespace
}  // namespace tovek::framework
