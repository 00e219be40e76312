#include "panel.h"

#include <string_view>

#include "build_settings.h"
#include "url.h"

namespace tovek::panel {
namespace {

constexpr std::string_view kPanelPathAndQuery = "/app/mirel-full?standalone=1&sv=1.3.0.18";

}  // namespace

std::string panel_address() {
  return std::string("https://") + settings::kPanelHost + std::string(kPanelPathAndQuery);
}

bool is_trusted_main_window(const framework::Window& window) {
  auto panel = url::parse(panel_address());
  auto current = window.url();
  if (!panel || !current) return false;
  if (current->scheme() != "https") return false;
  if (!current->host() || current->host() != panel->host()) return false;
  return window.label() == "main";
}

}  // namespace tovek::panel
