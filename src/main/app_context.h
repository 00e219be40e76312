// The shell's application context: the product's configuration and package
// information, the default icon, the embedded assets, the permission
// manifests with the resolved capability, and the page API script, all from
// data fixed at build time.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "context.h"

namespace tovek::shell {

// The frontend assets compressed into the program.
framework::AssetTable embedded_asset_table();

// Builds the context from the embedded configuration. Runs once, on the
// context thread; a value that does not parse writes a message naming the
// error to the standard error stream and aborts the process.
framework::Context build_application_context(framework::AssetTable assets);

// The parts above, open to tests.

// The build-time texts the context is made of.
struct ContextSources {
  std::string_view product_json;
  std::string_view commands_json;
  std::string_view capability_json;
  std::string_view config_dir;  // base of product.json's relative paths
};
ContextSources embedded_context_sources();

[[nodiscard]] std::expected<framework::Context, std::string> try_build_application_context(
    framework::AssetTable assets, const ContextSources& sources);

// The context, or the message on the standard error stream and an abort.
framework::Context context_or_abort(std::expected<framework::Context, std::string> context);

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; an error says what is
// wrong and where.
[[nodiscard]] std::expected<framework::SemVer, std::string> parse_semver(std::string_view text);

// The shell's manifest by rule: for every command an "allow-" permission,
// then for every command a "deny-" permission, "_" written "-".
framework::Manifest app_manifest(std::span<const std::string> commands);

// "${panel_host}", "${sibling_host}" and "${platform_domain}" replaced by the
// build settings; any other placeholder is an error.
[[nodiscard]] std::expected<std::string, std::string> fill_placeholders(std::string_view text);

}  // namespace tovek::shell
