/*
 * Builds the shell's application context from its embedded sources and holds the result to fixed
 * expectations, then tests single steps of that build by themselves: placeholder filling, version
 * parsing and icon conversion. Tests of the finished product read one const context through
 * context(), so none can disturb another. The permission tests follow the data along its path: the
 * command list becomes the manifest, manifest and capability become grants, and check_command
 * turns grants into a verdict. The bad-source cases start from the real sources and spoil one spot
 * each, so the expected message points to that spot.
 */
#include "app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "build_settings.h"
#include "embedded_config.h"
#include "icon_image.h"
#include "page_api.h"

namespace tovek::shell {
namespace {

namespace fs = std::filesystem;
using framework::Caller;
using framework::Context;
using framework::PageOrigin;

// The twenty page commands in the manifest's order.
const std::vector<std::string> kCommands = {
    "duvo_devtools",
    "duvo_private_window",
    "duvo_set_options",
    "tovek_app_ready",
    "tovek_gate_open",
    "tovek_gate_show",
    "tovek_open_app_window",
    "tovek_open_window",
    "tovek_signin_forget",
    "tovek_signin_forget_here",
    "tovek_signin_mint",
    "tovek_signin_share",
    "tovek_signin_state",
    "tovek_update_begin",
    "tovek_update_chunk",
    "tovek_update_install",
    "tovek_window_ctl",
    "tts_available",
    "tts_speak",
    "tts_stop",
};

// A file that cannot be opened is recorded as a failure, but the function still returns, with an
// empty vector. It uses EXPECT because gtest's ASSERT macros work only in functions returning
// void. A caller that indexes into the bytes has to check the size itself.
std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Built on the first call and kept for the rest of the process, so pointers and references into
// it, such as default_icon.rgba, stay usable across tests.
const Context& context() {
  static const Context built = build_application_context(embedded_asset_table());
  return built;
}

// The rest must bring its own leading slash, since it is joined directly to the host:
// panel("/any/path") ends in "/any/path" and plain panel() in "/".
std::string panel(std::string_view rest = "/") {
  return "https://" + std::string(settings::kPanelHost) + std::string(rest);
}

// --- configuration and package ------------------------------------------------

TEST(ApplicationContext, CarriesTheProductsConfiguration) {
  const framework::Config& config = context().config;
  EXPECT_EQ(config.product_name, "Tovek-mirel-full");
  EXPECT_EQ(config.version, "1.3.0");
  EXPECT_EQ(config.identifier, "io.tovek.desktop.mirel-full");
  EXPECT_EQ(config.publisher, std::nullopt);
  EXPECT_EQ(config.frontend_dist, "../dist-stub");
  EXPECT_TRUE(config.page_api_global);

  const std::vector<std::string> names = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png",
                                          "icon.ico"};
  // Has to be an ASSERT, as the loop below indexes bundle_icons by the positions of names. The
  // order of the icons is therefore part of the expectation too.
  ASSERT_EQ(config.bundle_icons.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    fs::path icon(config.bundle_icons[i]);
    EXPECT_TRUE(icon.is_absolute()) << icon;
    EXPECT_EQ(icon.filename(), names[i]);
    // Paths compare element by element as written, without touching the disk. An icon path that
    // reaches the same folder through ".." would fail here, so the configuration must carry the
    // plain form.
    EXPECT_EQ(icon.parent_path(), fs::path(TOVEK_TEST_ICON_DIR)) << icon;
    EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
  }
}

TEST(ApplicationContext, CarriesThePackageInformation) {
  const framework::PackageInfo& package = context().package;
  EXPECT_EQ(package.name, "Tovek-mirel-full");
  EXPECT_EQ(package.version.major, 1u);
  EXPECT_EQ(package.version.minor, 3u);
  EXPECT_EQ(package.version.patch, 0u);
  EXPECT_EQ(package.version.pre_release, "");
  EXPECT_EQ(package.version.build_metadata, "");
  EXPECT_EQ(package.authors, "Tovek");
  EXPECT_EQ(package.description, "Tovek desktop standalone \u2014 mirel-full");
  // The size counts bytes, not characters. The text has 37 characters, and its dash takes three
  // bytes in UTF-8, so 36 + 3 = 39. A mangled encoding would change this number.
  EXPECT_EQ(package.description.size(), 39u);
  EXPECT_EQ(package.package_name, "tovek_mirel_full");
}

TEST(ApplicationContext, CarriesTheOnePageApiScript) {
  ASSERT_EQ(context().page_api_scripts.size(), 1u);
  EXPECT_EQ(context().page_api_scripts[0], framework::page_api_script());
  EXPECT_FALSE(context().page_api_scripts[0].empty());
}

TEST(ApplicationContext, DefaultIconIsTheIconFilesFirstImage) {
  const framework::Icon& icon = context().default_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_NE(icon.rgba, nullptr);

  // Converted afresh from the committed file, the 16 x 16 image comes first.
  auto ico = read_file(fs::path(TOVEK_TEST_ICON_DIR) / "icon.ico");
  // 22 bytes are the 6-byte file header plus one 16-byte directory entry, the least that makes the
  // reads of bytes 6 and 7 valid.
  ASSERT_GE(ico.size(), 22u);
  EXPECT_EQ(ico[6], 16);  // first directory entry: width
  EXPECT_EQ(ico[7], 16);  //                        height
  // The same converter produces the expected pixels, so this comparison shows that the built-in
  // icon matches the committed file. Whether the conversion itself is right is settled by the
  // IconConversion tests, which use known pixels.
  auto expected = config::first_icon_image_rgba(ico);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  // 1024 is 16 x 16 pixels of 4 bytes. The icon holds a bare pointer without a length, so this
  // range relies on the width and height expected above.
  EXPECT_EQ(std::vector<uint8_t>(icon.rgba, icon.rgba + 1024), *expected);
  // The artwork's corner is transparent and its middle opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // Row 8, column 8 is pixel 8 * 16 + 8 = 136. Its four bytes start at 544, and the alpha is the
  // last of them, at 547.
  EXPECT_EQ(icon.rgba[(8 * 16 + 8) * 4 + 3], 255);
}

// --- embedded assets ------------------------------------------------------------

TEST(EmbeddedAssets, ServeTheDecompressedPlaceholderPageOnly) {
  const framework::AssetTable table = embedded_asset_table();
  const auto page = read_file(fs::path(TOVEK_TEST_DIST_DIR) / "index.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(table.read("/index.html"), page);
  EXPECT_EQ(table.read("/index.html"), page);  // a second read decompresses again
  // Lookup is by exact key. "/" does not fall back to the index page, and the name without its
  // leading slash is a different key.
  for (const char* other : {"/", "/favicon.ico", "/index.htm", "index.html", "/dist-stub"}) {
    EXPECT_EQ(table.read(other), std::nullopt) << other;
  }
  EXPECT_EQ(config::embedded_assets().size(), 1u);
  // Stored compressed: the stream is smaller than the page.
  EXPECT_LT(config::embedded_assets()[0].brotli.size(), page.size());
  EXPECT_TRUE(context().assets.contains("/index.html"));
  EXPECT_TRUE(context().assets.csp_hashes_all.empty());
  EXPECT_TRUE(context().assets.csp_hashes_by_page.empty());
}

TEST(EmbeddedAssets, PlaceholderPageShowsNothing) {
  const auto bytes = read_file(fs::path(TOVEK_TEST_DIST_DIR) / "index.html");
  const std::string page(bytes.begin(), bytes.end());
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<!--\n"));
  EXPECT_TRUE(page.ends_with("\n-->\n<html><body></body></html>\n"));
  // Six lines of comment text between the marks.
  size_t open = page.find("<!--\n") + 5;
  // The opening mark is five characters long with its newline, hence the + 5 above. The closing
  // search starts at the newline before the mark, which leaves that newline out of the comment, so
  // six lines hold only five newlines.
  size_t close = page.find("\n-->\n");
  std::string comment = page.substr(open, close - open);
  EXPECT_EQ(std::ranges::count(comment, '\n'), 5);
  EXPECT_NE(comment.find("/app/"), std::string::npos);
  EXPECT_NE(comment.find("standalone=1"), std::string::npos);
}

// --- the shell's manifest -------------------------------------------------------

TEST(AppManifest, FortyPermissionsAllowFirstThenDeny) {
  const auto& manifests = context().permissions.manifests;
  auto it = manifests.find(framework::kAppManifestName);
  ASSERT_NE(it, manifests.end());
  const framework::Manifest& manifest = it->second;
  EXPECT_TRUE(context().permissions.has_app_manifest);
  EXPECT_EQ(manifest.default_set, std::nullopt);
  EXPECT_TRUE(manifest.permission_sets.empty());
  // Stops the test on a wrong count, because the loop below reads up to index 19 + 20 = 39.
  ASSERT_EQ(manifest.permissions.size(), 40u);

  for (size_t i = 0; i < kCommands.size(); ++i) {
    std::string dashed = kCommands[i];
    std::ranges::replace(dashed, '_', '-');
    const framework::Permission& allow = manifest.permissions[i];
    // The deny half starts after the twenty allow entries. For "tts_stop", the last command at
    // index 19, the pair is "allow-tts-stop" at 19 and "deny-tts-stop" at 39.
    const framework::Permission& deny = manifest.permissions[i + 20];
    EXPECT_EQ(allow.identifier, "allow-" + dashed);
    EXPECT_EQ(allow.allow, std::vector<std::string>{kCommands[i]});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(deny.identifier, "deny-" + dashed);
    EXPECT_TRUE(deny.allow.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{kCommands[i]});
  }
  // Their order is also the order of the identifiers as texts.
  EXPECT_TRUE(std::ranges::is_sorted(manifest.permissions, {}, &framework::Permission::identifier));
}

TEST(AppManifest, EveryUnderscoreBecomesADash) {
  const std::vector<std::string> one = {"tovek_signin_forget_here"};
  // With a list of one, the deny entry sits at index 1. The distance between the two halves is the
  // length of the list, not a fixed twenty.
  framework::Manifest manifest = app_manifest(one);
  ASSERT_EQ(manifest.permissions.size(), 2u);
  EXPECT_EQ(manifest.permissions[0].identifier, "allow-tovek-signin-forget-here");
  EXPECT_EQ(manifest.permissions[1].identifier, "deny-tovek-signin-forget-here");
  EXPECT_EQ(manifest.permissions[0].allow, one);  // the command keeps its underscores
  EXPECT_EQ(manifest.permissions[1].deny, one);
}

// --- the resolved capability ----------------------------------------------------

std::vector<std::string> core_default_commands() {
  // The core commands that the capability's "core:default" grants, read
  // through the same resolution with a capability granting only that set.
  framework::CapabilityFile only_core{.identifier = "core-only",
                                      .windows = {"main"},
                                      .local = true,
                                      .remote = {},
                                      .permissions = {"core:default"}};
  // Reuses the manifests of the real context, so the list follows the framework's own default set
  // and no copy of it has to be maintained here.
  auto resolved = framework::resolve_capability(only_core, context().permissions.manifests);
  EXPECT_TRUE(resolved.has_value()) << resolved.error();
  std::vector<std::string> out;
  // The EXPECT above does not leave the function, so a failed resolution must be kept from being
  // dereferenced. The result is then an empty list, which
  // EveryGrantedCommandHasTheFourGrantsInOrder reports.
  if (resolved) {
    for (const auto& [name, grants] : resolved->allowed) out.push_back(name);
  }
  return out;
}

TEST(Capability, EveryGrantedCommandHasTheFourGrantsInOrder) {
  const auto& allowed = context().permissions.capability.allowed;
  const auto core = core_default_commands();
  EXPECT_FALSE(core.empty());
  std::set<std::string> expected(kCommands.begin(), kCommands.end());
  // The capability should grant the union of the shell's commands and the core defaults. Comparing
  // sets catches a missing name as well as an extra one, and the size check further down catches a
  // name present in both lists, which the union would swallow.
  expected.insert(core.begin(), core.end());
  std::set<std::string> actual;
  for (const auto& [name, grants] : allowed) actual.insert(name);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(allowed.size(), kCommands.size() + core.size());  // no core name clashes with ours

  const std::string sibling = "https://" + std::string(settings::kSiblingHost) + "/";
  const std::string sub = "https://x." + std::string(settings::kPlatformDomain) + "/";
  // Compared as a whole vector with each grant's globs, so reordering the windows in the
  // capability breaks this test even though the same windows are admitted.
  const std::vector<std::string> windows = {"main", "tovek-battle-*", "private-*"};
  for (const auto& [name, grants] : allowed) {
    // One grant for local pages comes first, then one for each of three remote patterns: the panel
    // host, the sibling host and the platform's subdomains. The checks below address them by these
    // positions.
    ASSERT_EQ(grants.size(), 4u) << name;
    EXPECT_FALSE(grants[0].remote.has_value()) << name;
    // The patterns are dereferenced right after this, so a grant without one must end the test
    // here.
    ASSERT_TRUE(grants[1].remote && grants[2].remote && grants[3].remote) << name;
    // Each pattern admits its own host and none of the others' hosts.
    EXPECT_TRUE(grants[1].remote->matches(panel()));
    EXPECT_FALSE(grants[1].remote->matches(sub));
    EXPECT_TRUE(grants[2].remote->matches(sibling));
    EXPECT_FALSE(grants[2].remote->matches(sub));
    EXPECT_TRUE(grants[3].remote->matches(sub));
    for (const auto& grant : grants) EXPECT_EQ(grant.window_globs, windows) << name;
  }
}

TEST(Capability, DeniesNothing) {
  EXPECT_TRUE(context().permissions.capability.denied.empty());
}

// One row of the access table: a window label, the address of the page in it, and the verdict. The
// verdict is expected to be the same for each command tried.
struct Call {
  std::string label;
  std::optional<std::string> address;  // nullopt: a local page
  bool allowed;
};

// Access needs both halves to fit: the window's label must match a glob and its page must be local
// or match a remote pattern. The rows vary one half while the other stays acceptable, apart from
// the sibling page in "tovek-game", which shows that a good address does not rescue a wrong label.
TEST(Capability, AdmitsTheShellsWindowsOnLocalAndPlatformPagesOnly) {
  const std::string domain = settings::kPlatformDomain;
  const std::string sibling = settings::kSiblingHost;
  // For addresses, the scheme must be https and an added port is refused, while path, query and
  // fragment do not matter. The subdomain pattern takes one or several labels, as in "a.b.", but
  // not the bare domain, and the text before the domain must end in a dot. For labels, the star
  // may match nothing, so "tovek-battle-" passes, while "tovek-battl" falls short of the prefix
  // and "Main" fails on case.
  const std::vector<Call> calls = {
      {"main", panel("/app/mirel-full?standalone=1&sv=1.3.0.18"), true},
      {"main", panel("/any/path?q=1#frag"), true},
      {"main", "http://" + std::string(settings::kPanelHost) + "/", false},
      {"main", "https://" + domain + "/", false},  // the bare domain
      {"main", "https://a.b." + domain + "/deep/path", true},
      {"main", "https://www." + domain + "/", true},
      {"main", "https://" + std::string(settings::kPanelHost) + ":8443/", false},
      {"main", "https://" + sibling + "/browse", true},
      {"main", "https://" + domain + ".evil.example/", false},
      {"main", "https://eviltovek" + domain + "/", false},
      {"main", "https://other.example/", false},
      {"main", std::nullopt, true},
      {"tovek-battle-", panel(), true},
      {"tovek-battle-42", std::nullopt, true},
      {"private-", "https://" + sibling + "/", true},
      {"private-x", "https://w." + domain + "/", true},
      {"tovek-game", panel(), false},
      {"tovek-game", std::nullopt, false},
      {"tovek-game", "https://" + sibling + "/", false},
      {"tovek-battl", panel(), false},
      {"Main", panel(), false},
  };
  for (const Call& call : calls) {
    // Declared outside the if because the Caller below keeps a pointer to this URL. It has to live
    // until the last check_command of the row.
    std::optional<url::Url> parsed;
    if (call.address) {
      parsed = url::parse(*call.address);
      ASSERT_TRUE(parsed.has_value()) << *call.address;
    }
    // A local page has no URL to offer, so origin and pointer must be chosen together: local goes
    // with null, remote with the parsed address.
    Caller caller{call.label, call.address ? PageOrigin::remote : PageOrigin::local,
                  parsed ? &*parsed : nullptr};
    // Two page commands and one core command stand for the two sources of grants. The core name is
    // looked up at run time, so the test does not depend on which commands the framework puts in
    // its default set.
    for (const std::string& command : {std::string("tovek_window_ctl"),
                                       std::string("duvo_devtools"), core_default_commands()[0]}) {
      auto result = check_command(context().permissions, command, caller);
      EXPECT_EQ(result.has_value(), call.allowed)
          << command << " on " << call.label << " at " << call.address.value_or("local");
    }
  }
}

TEST(Capability, CommandsOutsideEveryManifestAreRefusedAsNotFound) {
  auto parsed = url::parse(panel());
  ASSERT_TRUE(parsed.has_value());
  // This label and address are admitted for known commands, so the refusals below can only come
  // from the command name.
  Caller caller{"main", PageOrigin::remote, &*parsed};
  // Names are matched exactly: a trailing space or a change of case makes an unknown command. The
  // empty name is refused with the same wording, leaving two spaces in a row in "command  not
  // found".
  for (std::string command : {"tovek_format_disk", "tovek_window_ctl ", "TOVEK_WINDOW_CTL", ""}) {
    auto result = check_command(context().permissions, command, caller);
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_EQ(result.error(), "command " + command + " not found");
  }
}

// --- building from sources, and its failures ----------------------------------

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  // Only the first occurrence is replaced. For the "json" case that is the outermost brace, which
  // becomes "{{".
  size_t at = out.find(from);
  // Without this, a search text that no longer occurs in the source would leave it intact, and the
  // case would fail later with a confusing "expected an error". When the sources are reworded,
  // this line names the search text to update.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(BuildContext, BadSourcesFailWithAMessageNamingTheError) {
  const ContextSources real = embedded_context_sources();
  // A single spoiled build. The fields product, commands and capability hold a full replacement
  // text for that source, and names is a piece of text that the error must contain.
  struct Case {
    const char* what;
    // Unset: the real file.
    std::optional<std::string> product = std::nullopt;
    std::optional<std::string> commands = std::nullopt;
    std::optional<std::string> capability = std::nullopt;
    const char* names;
  };
  // The last two rows reach the same kind of error from opposite sides: one asks for a permission
  // that no command creates, the other removes the command whose permission the capability still
  // asks for. The removal takes the comma and line break along, so the list stays valid JSON and
  // the failure arises only when the capability is resolved. It therefore depends on the layout of
  // the command list.
  const std::vector<Case> cases = {
      {.what = "version",
       .product = replaced(real.product_json, "\"1.3.0\"", "\"1.3\""),
       .names = "version"},
      {.what = "json",
       .product = replaced(real.product_json, "{", "{{"),
       .names = "not valid JSON"},
      {.what = "unknown key",
       .product = replaced(real.product_json, "\"windows\"", "\"window\""),
       .names = "unknown key \"window\""},
      {.what = "duplicate key",
       .product =
           replaced(real.product_json, "\"windows\": []", "\"windows\": [], \"windows\": []"),
       .names = "given twice"},
      {.what = "a window",
       .product = replaced(real.product_json, "\"windows\": []", "\"windows\": [{}]"),
       .names = "windows"},
      {.what = "a policy",
       .product = replaced(real.product_json, "\"content_security_policy\": null",
                           "\"content_security_policy\": \"default-src 'self'\""),
       .names = "content_security_policy"},
      {.what = "wrong type",
       .product =
           replaced(real.product_json, "\"page_api_global\": true", "\"page_api_global\": 1"),
       .names = "page_api_global"},
      {.what = "command listed twice",
       .commands = replaced(real.commands_json, "\"tts_stop\"", "\"tts_stop\", \"tts_stop\""),
       .names = "listed twice"},
      {.what = "bad command name",
       .commands = replaced(real.commands_json, "\"tts_stop\"", "\"tts-stop\""),
       .names = "tts-stop"},
      {.what = "bad glob",
       .capability = replaced(real.capability_json, "\"private-*\"", "\"private window\""),
       .names = "private window"},
      {.what = "bad pattern",
       .capability =
           replaced(real.capability_json, "https://${sibling_host}", "https://${sibling_host}:444"),
       .names = ":444"},
      {.what = "unknown placeholder",
       .capability = replaced(real.capability_json, "${sibling_host}", "${sister_host}"),
       .names = "sister_host"},
      {.what = "unknown permission",
       .capability = replaced(real.capability_json, "\"allow-tts-stop\"", "\"allow-tts-stopp\""),
       .names = "allow-tts-stopp"},
      {.what = "command not in the list",
       .commands = replaced(real.commands_json, ",\n  \"tts_stop\"", ""),
       .names = "allow-tts-stop"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one case's damage never reaches the next.
    ContextSources sources = real;
    if (c.product) sources.product_json = *c.product;
    if (c.commands) sources.commands_json = *c.commands;
    if (c.capability) sources.capability_json = *c.capability;
    // The variant that returns the error is needed here, since aborting would end the whole test
    // run at the first case.
    auto built = try_build_application_context(embedded_asset_table(), sources);
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_NE(built.error().find(c.names), std::string::npos) << c.what << ": " << built.error();
  }
}

// The statement runs in a child process, so the abort does not end the test program. The expected
// text is a regular expression matched against the child's stderr. gtest runs suites whose names
// end in DeathTest before the others.
TEST(BuildContextDeathTest, AFailureWritesItsMessageAndAborts) {
  EXPECT_DEATH(context_or_abort(std::unexpected(std::string("product.json: version: bad"))),
               "failed to build the application context: product.json: version: bad");
}

TEST(FillPlaceholders, UsesTheBuildSettings) {
  EXPECT_EQ(fill_placeholders("https://${panel_host}"),
            "https://" + std::string(settings::kPanelHost));
  EXPECT_EQ(fill_placeholders("https://*.${platform_domain}"),
            "https://*." + std::string(settings::kPlatformDomain));
  // The same placeholder twice in a row shows that filling goes on after a replacement and does
  // not stop at the first one.
  EXPECT_EQ(fill_placeholders("${sibling_host}${sibling_host}"),
            std::string(settings::kSiblingHost) + settings::kSiblingHost);
  // A dollar sign opens a placeholder only when the brace follows it directly, so this text passes
  // through unchanged.
  EXPECT_EQ(fill_placeholders("no placeholders $ {x}"), "no placeholders $ {x}");
  // An unclosed brace, an empty name, a wrong case and a stray space each make an error. A
  // misspelt placeholder thus stops the build and does not survive into a URL pattern.
  for (const char* bad : {"${panel_host", "${}", "${PANEL_HOST}", "${panel_host }"}) {
    EXPECT_FALSE(fill_placeholders(bad).has_value()) << bad;
  }
}

// --- semantic versions ----------------------------------------------------------

TEST(ParseSemver, AcceptsTheStandardForms) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // Only the first hyphen separates the pre-release, so "x-y-z.--" keeps its own hyphens, and a
  // hyphen after the plus sign belongs to the build metadata. The last row is 2^64 - 1, the
  // largest value a uint64_t holds.
  const Case cases[] = {
      {"1.3.0", 1, 3, 0, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+001", 1, 0, 0, "", "001"},  // build metadata may have leading zeros
      {"1.2.3-rc.1+build.5", 1, 2, 3, "rc.1", "build.5"},
      {"1.2.3-rc+a-b", 1, 2, 3, "rc", "a-b"},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build_metadata, c.build) << c.text;
  }
}

TEST(ParseSemver, RefusesEverythingElseSayingWhy) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // "-1.3.0" is expected to fail on its shape, not as a negative number, because the hyphen starts
  // the pre-release and leaves no version before it. Numeric pre-release identifiers may not have
  // a leading zero, unlike the build metadata accepted above. The last row is one more than the
  // largest uint64_t and must be refused, not wrapped round to 0.
  const Case cases[] = {
      {"", "MAJOR.MINOR.PATCH"},
      {"1.3", "MAJOR.MINOR.PATCH"},
      {"1.3.0.18", "MAJOR.MINOR.PATCH"},
      {"1..0", "minor version is missing"},
      {"01.3.0", "leading zero"},
      {"1.03.0", "leading zero"},
      {"1.3.x", "not a number"},
      {"v1.3.0", "not a number"},
      {" 1.3.0", "not a number"},
      {"1.3.0 ", "not a number"},
      {"-1.3.0", "MAJOR.MINOR.PATCH"},
      {"1.3.0-", "empty identifier"},
      {"1.3.0+", "empty identifier"},
      {"1.3.0-a..b", "empty identifier"},
      {"1.3.0-01", "leading zero"},
      {"1.3.0-a_b", "a_b"},
      {"1.3.0+b_c", "b_c"},
      {"18446744073709551616.0.0", "too large"},
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_FALSE(v.has_value()) << '"' << c.text << '"';
    EXPECT_NE(v.error().find(c.reason), std::string::npos) << c.text << ": " << v.error();
    // The message must also quote the input. Searching with the quotation marks keeps the check
    // meaningful for the empty text, which on its own would be found in any message.
    EXPECT_NE(v.error().find('"' + std::string(c.text) + '"'), std::string::npos) << v.error();
  }
}

// --- icon conversion --------------------------------------------------------------

struct IconFixture {
  // The defaults describe a file that the converter accepts, so a test names only the fields it
  // wants to spoil. These fields go into the headers as given, without being checked against each
  // other.
  uint32_t side = 16;
  uint16_t bits = 32;
  uint32_t compression = 0;
  int32_t dib_height = 32;  // colour rows plus mask rows
  bool as_png = false;
  size_t cut = 0;  // bytes cut from the end

  // File order: rows bottom-up, each pixel blue, green, red, alpha.
  static uint8_t blue(uint32_t x, uint32_t) { return static_cast<uint8_t>(x); }
  // Green depends on the row alone and blue on the column alone, so a missed row flip or a swapped
  // axis shows up in the values. Red is the column with the top bit set, 128 to 143 for 16
  // columns, and cannot be mistaken for blue.
  static uint8_t green(uint32_t, uint32_t file_row) { return static_cast<uint8_t>(file_row); }
  static uint8_t red(uint32_t x, uint32_t) { return static_cast<uint8_t>(0x80 | x); }
  // At 16 x 16 this gives each pixel its own value, from 0 up to 15 * 16 + 15 = 255.
  static uint8_t alpha(uint32_t x, uint32_t file_row) {
    return static_cast<uint8_t>(file_row * 16 + x);
  }

  // The image is built before the file around it, because the directory entry has to state the
  // image's size.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> image;
    // Both helpers write the low byte first, as the icon format requires, whatever the byte order
    // of the machine.
    auto put16 = [](std::vector<uint8_t>& v, uint16_t n) {
      v.push_back(n & 0xff);
      v.push_back(n >> 8);
    };
    auto put32 = [](std::vector<uint8_t>& v, uint32_t n) {
      for (int i = 0; i < 4; ++i) v.push_back((n >> (8 * i)) & 0xff);
    };
    if (as_png) {
      // The signature and the start of the first chunk only. There is no picture to decode, so the
      // converter has to recognise the format from its opening bytes.
      image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    } else {
      // The bitmap header, which begins with its own length: 20 bytes up to and including the
      // compression field, then five zero fields of 4 bytes make 40.
      put32(image, 40);
      put32(image, side);
      // The cast keeps the bit pattern, so a height of -16 is stored as 0xfffffff0 and reads back
      // as negative.
      put32(image, static_cast<uint32_t>(dib_height));
      put16(image, 1);
      put16(image, bits);
      put32(image, compression);
      for (int i = 0; i < 5; ++i) put32(image, 0);
      for (uint32_t row = 0; row < side; ++row) {
        for (uint32_t x = 0; x < side; ++x) {
          // Four bytes are written per pixel whatever bits says. The 24-bit case thus differs from
          // the valid file only in its header.
          image.insert(image.end(), {blue(x, row), green(x, row), red(x, row), alpha(x, row)});
        }
      }
      // The mask has one bit per pixel, and its rows are padded to 4 bytes. 16 pixels need 2 bytes
      // and are padded, 32 pixels fill the 4 exactly, so side * 4 holds for both sizes used here.
      image.insert(image.end(), side * 4, 0);  // AND mask: 16 rows of 4 bytes
    }
    std::vector<uint8_t> file;
    put16(file, 0);
    put16(file, 1);
    put16(file, 1);
    file.push_back(static_cast<uint8_t>(side));
    file.push_back(static_cast<uint8_t>(side));
    file.insert(file.end(), {0, 0});
    put16(file, 1);
    // The directory entry says 32 bits even when the bitmap header says otherwise, so a refusal
    // that mentions 24 bits must have read the bitmap header.
    put16(file, 32);
    put32(file, static_cast<uint32_t>(image.size()));
    // The image starts right after the 6-byte header and the single 16-byte entry.
    put32(file, 22);
    file.insert(file.end(), image.begin(), image.end());
    // Cut last, after the entry has recorded the full size, so the entry then promises more bytes
    // than the file has.
    file.resize(file.size() - cut);
    return file;
  }
};

TEST(IconConversion, FlipsRowsAndSwapsBlueAndRed) {
  auto rgba = config::first_icon_image_rgba(IconFixture{}.bytes());
  ASSERT_TRUE(rgba.has_value()) << rgba.error();
  ASSERT_EQ(rgba->size(), 1024u);
  // Top-left of the image is the first pixel of the file's last row.
  EXPECT_EQ(std::vector<uint8_t>(rgba->begin(), rgba->begin() + 4),
            (std::vector<uint8_t>{0x80, 15, 0, 240}));
  // Bottom-right is the last pixel of the file's first row.
  EXPECT_EQ(std::vector<uint8_t>(rgba->end() - 4, rgba->end()),
            (std::vector<uint8_t>{0x8f, 0, 15, 15}));
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const uint8_t* p = rgba->data() + (y * 16 + x) * 4;
      // The file stores the bottom row first. The pixel at x = 5, y = 3 comes from file row 12 and
      // must read red 0x85, green 12, blue 5, alpha 12 * 16 + 5 = 197.
      const uint32_t file_row = 15 - y;
      // ASSERT ends the test at the first wrong pixel, where EXPECT could print up to 1024
      // failures for one mistake.
      ASSERT_EQ(p[0], IconFixture::red(x, file_row)) << x << "," << y;
      ASSERT_EQ(p[1], IconFixture::green(x, file_row)) << x << "," << y;
      ASSERT_EQ(p[2], IconFixture::blue(x, file_row)) << x << "," << y;
      ASSERT_EQ(p[3], IconFixture::alpha(x, file_row)) << x << "," << y;
    }
  }
}

TEST(IconConversion, RefusesAnythingButA16By16TrueColourBitmap) {
  struct Case {
    const char* what;
    IconFixture fixture;
    const char* reason;
  };
  // The 32-pixel case doubles the height field too, so it is a consistent icon of the wrong size.
  // A negative height marks rows stored from the top down, which the row flip would turn upside
  // down. The last case removes the 64 mask bytes and 100 bytes of pixels, leaving 986 of 1150
  // bytes while the entry still claims the image ends at 1150.
  const Case cases[] = {
      {"32 px", {.side = 32, .dib_height = 64}, "32x32"},
      {"24 bpp", {.bits = 24}, "24 bits"},
      {"compressed", {.compression = 3}, "compressed"},
      {"png", {.as_png = true}, "PNG"},
      {"top-down rows", {.dib_height = -16}, "not 16x16"},
      {"pixels cut", {.cut = 64 + 100}, "outside the file"},
  };
  for (const Case& c : cases) {
    auto rgba = config::first_icon_image_rgba(c.fixture.bytes());
    ASSERT_FALSE(rgba.has_value()) << c.what;
    EXPECT_NE(rgba.error().find(c.reason), std::string::npos) << c.what << ": " << rgba.error();
  }
  // Four bytes end before the 6-byte header is complete, so the converter has to check the length
  // before it reads the image count.
  const std::vector<uint8_t> tiny = {0, 0, 1, 0};
  EXPECT_FALSE(config::first_icon_image_rgba(tiny).has_value());
  std::vector<uint8_t> cursor = IconFixture{}.bytes();
  cursor[2] = 2;  // type 2 is a cursor file
  EXPECT_FALSE(config::first_icon_image_rgba(cursor).has_value());
}

}  // namespace
}  // namespace tovek::shell
