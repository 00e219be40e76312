#include "startup.h"

#include <algorithm>

#include "os.h"
#include "panel.h"
#include "url.h"

namespace tovek::shell {

namespace {

constexpr std::string_view kSigninStateSwitch = "--tovek-signin-state";
constexpr std::string_view kSignoutSwitch = "--tovek-signout";
constexpr uint16_t kPersianLanguage = 41;
constexpr uint16_t kPrimaryLanguageMask = 0x3FF;

bool has_argument(std::span<const std::string> args, std::string_view wanted) {
  return std::ranges::any_of(args, [&](const std::string& a) { return a == wanted; });
}

}  // namespace

CliMode cli_mode_for(std::span<const std::string> args) {
  if (has_argument(args, kSigninStateSwitch)) return CliMode::signin_state;
  if (has_argument(args, kSignoutSwitch)) return CliMode::signout;
  return CliMode::none;
}

std::string start_address_for(std::span<const std::string> args) {
  std::string panel = panel::panel_address();
  if (args.size() < 2) return panel;
  const std::string& candidate = args[1];
  auto given = url::parse(candidate);
  auto built_in = url::parse(panel);
  if (!given || !built_in) return panel;
  if (given->scheme() != "https") return panel;
  if (!given->host() || given->host() != built_in->host()) return panel;
  return candidate;
}

std::string title_for_language(uint16_t language_id) {
  if ((language_id & kPrimaryLanguageMask) == kPersianLanguage) return "اوروِلین";
  return "Orvelin";
}

std::string product_title() { return title_for_language(os::ui_language_id()); }

void apply_environment_defaults() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (!os::env_get(name)) os::env_set(name, "1");
  }
}

}  // namespace tovek::shell
