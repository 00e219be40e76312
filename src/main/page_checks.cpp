#include "page_checks.h"

#include "startup.h"
#include "url.h"

namespace tovek::shell {

bool is_trusted_main_window(const framework::Window& window) {
  auto panel = url::parse(panel_address());
  auto current = window.url();
  if (!panel || !current) return false;
  if (current->scheme() != "https") return false;
  if (!current->host() || current->host() != panel->host()) return false;
  return window.label() == "main";
}

std::expected<nlohmann::json, std::string> app_ready(const framework::CommandCall& call) {
  auto window = call.calling_window();
  if (!window) return std::unexpected(window.error());
  if (!is_trusted_main_window(*window)) return std::unexpected(std::string(kReadyRefused));
  return nullptr;
}

std::expected<nlohmann::json, std::string> gate_show(const framework::CommandCall& call) {
  auto window = call.calling_window();
  if (!window) return std::unexpected(window.error());
  if (!is_trusted_main_window(*window)) return std::unexpected(std::string(kGateRefused));
  if (auto shown = window->show(); !shown) return std::unexpected(shown.error());
  return nullptr;
}

}  // namespace tovek::shell
