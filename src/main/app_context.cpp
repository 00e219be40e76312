#include "app_context.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "build_settings.h"
#include "embedded_config.h"
#include "page_api.h"

namespace tovek::shell {
namespace {

using nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;

// --- strict JSON reading ----------------------------------------------------
// The configuration is written by hand, so a typo must fail the build's
// program at once rather than leave a setting at a silent default: duplicate
// and unknown keys are errors, and every value must have its exact type.

Result<json> parse_json(std::string_view text, std::string_view file) {
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.empty() &&
        !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string(file) + ": not valid JSON");
  if (!duplicate.empty()) {
    return std::unexpected(std::string(file) + ": key \"" + duplicate + "\" given twice");
  }
  return value;
}

class ObjectReader {
 public:
  ObjectReader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Every key present must be one of `known`.
  Result<void> only(std::initializer_list<std::string_view> known) const {
    if (!object_.is_object()) return std::unexpected(where_ + ": not an object");
    for (const auto& [key, value] : object_.items()) {
      if (std::ranges::find(known, key) == known.end()) {
        return std::unexpected(where_ + ": unknown key \"" + key + "\"");
      }
    }
    return {};
  }

  Result<std::string> text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_string()) return wrong(key, "a text");
    return value->get<std::string>();
  }

  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    if (find(key) == nullptr) return std::optional<std::string>();
    return text(key);
  }

  Result<bool> boolean(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_boolean()) return wrong(key, "true or false");
    return value->get<bool>();
  }

  Result<std::vector<std::string>> texts(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_array()) return wrong(key, "a list of texts");
    std::vector<std::string> out;
    for (const json& item : *value) {
      if (!item.is_string()) return wrong(key, "a list of texts");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  Result<ObjectReader> object(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_object()) return wrong(key, "an object");
    return ObjectReader(*value, where_ + "." + std::string(key));
  }

  const json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  std::unexpected<std::string> wrong(std::string_view key, std::string_view expected) const {
    return std::unexpected(where_ + ": \"" + std::string(key) + "\" must be " +
                           std::string(expected));
  }

 private:
  const json& object_;
  std::string where_;
};

// --- product.json -------------------------------------------------------------

struct Product {
  framework::Config config;
  framework::PackageInfo package;
};

Result<Product> read_product(std::string_view text, std::string_view config_dir) {
  auto parsed = parse_json(text, "product.json");
  if (!parsed) return std::unexpected(parsed.error());
  ObjectReader top(*parsed, "product.json");
  if (auto ok = top.only({"product_name", "version", "identifier", "publisher", "frontend_dist",
                          "bundle_icons", "windows", "content_security_policy", "page_api_global",
                          "package"});
      !ok) {
    return std::unexpected(ok.error());
  }

  Product product;
  framework::Config& config = product.config;
  auto name = top.text("product_name");
  if (!name) return std::unexpected(name.error());
  auto version = top.text("version");
  if (!version) return std::unexpected(version.error());
  auto identifier = top.text("identifier");
  if (!identifier) return std::unexpected(identifier.error());
  auto publisher = top.optional_text("publisher");
  if (!publisher) return std::unexpected(publisher.error());
  auto dist = top.text("frontend_dist");
  if (!dist) return std::unexpected(dist.error());
  auto icons = top.texts("bundle_icons");
  if (!icons) return std::unexpected(icons.error());
  auto api_global = top.boolean("page_api_global");
  if (!api_global) return std::unexpected(api_global.error());
  auto package = top.object("package");
  if (!package) return std::unexpected(package.error());

  // The framework builds every window in code and serves no policy header:
  // a value here would be ignored, so it must not be written at all.
  const json* windows = top.find("windows");
  if (windows == nullptr || !windows->is_array() || !windows->empty()) {
    return top.wrong("windows", "an empty list (the shell creates its windows in code)");
  }
  const json* csp = top.find("content_security_policy");
  if (csp == nullptr || !csp->is_null()) {
    return top.wrong("content_security_policy", "null");
  }

  config.product_name = std::move(*name);
  config.version = std::move(*version);
  config.identifier = std::move(*identifier);
  config.publisher = std::move(*publisher);
  config.frontend_dist = std::move(*dist);
  config.page_api_global = *api_global;
  for (const std::string& icon : *icons) {
    std::filesystem::path path(icon);
    if (path.is_relative()) path = std::filesystem::path(config_dir) / path;
    config.bundle_icons.push_back(path.lexically_normal().string());
  }

  if (auto ok = package->only({"authors", "description", "package_name"}); !ok) {
    return std::unexpected(ok.error());
  }
  auto authors = package->text("authors");
  auto description = package->text("description");
  auto package_name = package->text("package_name");
  if (!authors) return std::unexpected(authors.error());
  if (!description) return std::unexpected(description.error());
  if (!package_name) return std::unexpected(package_name.error());

  auto semver = parse_semver(config.version);
  if (!semver) return std::unexpected("product.json: version: " + semver.error());
  product.package = framework::PackageInfo{
      .name = config.product_name,
      .version = std::move(*semver),
      .authors = std::move(*authors),
      .description = std::move(*description),
      .package_name = std::move(*package_name),
  };
  return product;
}

// --- commands.json -----------------------------------------------------------

Result<std::vector<std::string>> read_commands(std::string_view text) {
  auto parsed = parse_json(text, "commands.json");
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array() || parsed->empty()) {
    return std::unexpected(std::string("commands.json: must be a non-empty list of names"));
  }
  std::vector<std::string> commands;
  std::set<std::string> seen;
  for (const json& item : *parsed) {
    if (!item.is_string()) return std::unexpected(std::string("commands.json: names are texts"));
    std::string name = item.get<std::string>();
    bool well_formed = !name.empty() && std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!well_formed) return std::unexpected("commands.json: bad command name \"" + name + "\"");
    if (!seen.insert(name).second) {
      return std::unexpected("commands.json: \"" + name + "\" listed twice");
    }
    commands.push_back(std::move(name));
  }
  return commands;
}

// --- capability.json ---------------------------------------------------------

Result<framework::CapabilityFile> read_capability(std::string_view text) {
  auto parsed = parse_json(text, "capability.json");
  if (!parsed) return std::unexpected(parsed.error());
  ObjectReader top(*parsed, "capability.json");
  if (auto ok =
          top.only({"identifier", "description", "windows", "local", "remote", "permissions"});
      !ok) {
    return std::unexpected(ok.error());
  }
  auto identifier = top.text("identifier");
  auto description = top.optional_text("description");
  auto windows = top.texts("windows");
  auto local = top.boolean("local");
  auto remote = top.texts("remote");
  auto permissions = top.texts("permissions");
  if (!identifier) return std::unexpected(identifier.error());
  if (!description) return std::unexpected(description.error());
  if (!windows) return std::unexpected(windows.error());
  if (!local) return std::unexpected(local.error());
  if (!remote) return std::unexpected(remote.error());
  if (!permissions) return std::unexpected(permissions.error());

  framework::CapabilityFile capability{
      .identifier = std::move(*identifier),
      .windows = std::move(*windows),
      .local = *local,
      .remote = {},
      .permissions = std::move(*permissions),
  };
  for (const std::string& pattern : *remote) {
    auto filled = fill_placeholders(pattern);
    if (!filled) return std::unexpected("capability.json: " + filled.error());
    capability.remote.push_back(std::move(*filled));
  }
  return capability;
}

// --- semantic versions -------------------------------------------------------

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return std::unexpected(std::string(what) + " version is missing");
  if (!std::ranges::all_of(part, is_digit)) {
    return std::unexpected(std::string(what) + " version \"" + std::string(part) +
                           "\" is not a number");
  }
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected(std::string(what) + " version \"" + std::string(part) +
                           "\" has a leading zero");
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) {
    return std::unexpected(std::string(what) + " version \"" + std::string(part) +
                           "\" is too large");
  }
  return value;
}

// Dot-separated identifiers; numeric ones in a pre-release carry no leading zero.
Result<void> check_identifiers(std::string_view list, std::string_view what, bool numeric_rule) {
  size_t start = 0;
  for (;;) {
    size_t dot = list.find('.', start);
    std::string_view id = list.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return std::unexpected(std::string(what) + " has an empty identifier");
    if (!std::ranges::all_of(id, is_identifier_char)) {
      return std::unexpected(std::string(what) + " identifier \"" + std::string(id) +
                             "\" has a character other than letters, digits and \"-\"");
    }
    if (numeric_rule && id.size() > 1 && id[0] == '0' && std::ranges::all_of(id, is_digit)) {
      return std::unexpected(std::string(what) + " identifier \"" + std::string(id) +
                             "\" has a leading zero");
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<framework::SemVer> parse_semver(std::string_view text) {
  auto fail = [&](const std::string& what) {
    return std::unexpected("\"" + std::string(text) + "\" is not a semantic version: " + what);
  };
  framework::SemVer version;
  std::string_view core = text;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto ok = check_identifiers(version.build_metadata, "build metadata", false); !ok) {
      return fail(ok.error());
    }
  }
  if (size_t minus = core.find('-'); minus != std::string_view::npos) {
    version.pre_release = std::string(core.substr(minus + 1));
    core = core.substr(0, minus);
    if (auto ok = check_identifiers(version.pre_release, "pre-release", true); !ok) {
      return fail(ok.error());
    }
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = core.find('.', start);
    parts.push_back(core.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  auto major = parse_number(parts[0], "major");
  if (!major) return fail(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return fail(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return fail(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

framework::Manifest app_manifest(std::span<const std::string> commands) {
  auto identifier = [](std::string_view prefix, std::string name) {
    std::ranges::replace(name, '_', '-');
    return std::string(prefix) + name;
  };
  framework::Manifest manifest;
  for (const std::string& command : commands) {
    manifest.permissions.push_back({identifier("allow-", command), {command}, {}});
  }
  for (const std::string& command : commands) {
    manifest.permissions.push_back({identifier("deny-", command), {}, {command}});
  }
  return manifest;
}

Result<std::string> fill_placeholders(std::string_view text) {
  struct Setting {
    std::string_view name;
    std::string_view value;
  };
  static constexpr Setting kSettings[] = {
      {"panel_host", settings::kPanelHost},
      {"sibling_host", settings::kSiblingHost},
      {"platform_domain", settings::kPlatformDomain},
  };
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("${", at);
    if (open == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      return std::unexpected("unclosed placeholder in \"" + std::string(text) + "\"");
    }
    std::string_view name = text.substr(open + 2, close - open - 2);
    auto setting = std::ranges::find(kSettings, name, &Setting::name);
    if (setting == std::end(kSettings)) {
      return std::unexpected("unknown placeholder \"${" + std::string(name) + "}\" in \"" +
                             std::string(text) + "\"");
    }
    out += setting->value;
    at = close + 1;
  }
  return out;
}

framework::AssetTable embedded_asset_table() {
  std::map<std::string, std::span<const uint8_t>, std::less<>> entries;
  for (const config::EmbeddedAsset& asset : config::embedded_assets()) {
    entries.emplace(std::string(asset.path), asset.brotli);
  }
  return framework::AssetTable(std::move(entries));
}

ContextSources embedded_context_sources() {
  return ContextSources{
      .product_json = config::product_json_text,
      .commands_json = config::commands_json_text,
      .capability_json = config::capability_json_text,
      .config_dir = config::config_dir(),
  };
}

Result<framework::Context> try_build_application_context(framework::AssetTable assets,
                                                         const ContextSources& sources) {
  auto product = read_product(sources.product_json, sources.config_dir);
  if (!product) return std::unexpected(product.error());

  auto commands = read_commands(sources.commands_json);
  if (!commands) return std::unexpected(commands.error());
  framework::PermissionAuthority authority;
  authority.has_app_manifest = true;
  authority.manifests.emplace(framework::kAppManifestName, app_manifest(*commands));
  authority.manifests.emplace(framework::kCoreManifestName, framework::core_manifest());

  auto capability = read_capability(sources.capability_json);
  if (!capability) return std::unexpected(capability.error());
  auto resolved = framework::resolve_capability(*capability, authority.manifests);
  if (!resolved) return std::unexpected(resolved.error());
  authority.capability = std::move(*resolved);

  const auto icon = config::default_icon_rgba();
  return framework::Context{
      .config = std::move(product->config),
      .package = std::move(product->package),
      .default_icon = {icon.data(), config::kDefaultIconSide, config::kDefaultIconSide},
      .assets = std::move(assets),
      .permissions = std::move(authority),
      .page_api_scripts = {framework::page_api_script()},
  };
}

framework::Context context_or_abort(Result<framework::Context> context) {
  if (!context) {
    std::fprintf(stderr, "failed to build the application context: %s\n", context.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*context);
}

framework::Context build_application_context(framework::AssetTable assets) {
  return context_or_abort(
      try_build_application_context(std::move(assets), embedded_context_sources()));
}

}  // namespace tovek::shell
