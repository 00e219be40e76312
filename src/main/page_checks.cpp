#include "page_checks.h"

#include "panel.h"

namespace tovek::shell {

std::expected<nlohmann::json, std::string> app_ready(const framework::CommandCall& call) {
  auto window = call.calling_window();
  if (!window) return std::unexpected(window.error());
  if (!panel::is_trusted_main_window(*window)) return std::unexpected(std::string(kReadyRefused));
  return nullptr;
}

std::expected<nlohmann::json, std::string> gate_show(const framework::CommandCall& call) {
  auto window = call.calling_window();
  if (!window) return std::unexpected(window.error());
  if (!panel::is_trusted_main_window(*window)) return std::unexpected(std::string(kGateRefused));
  if (auto shown = window->show(); !shown) return std::unexpected(shown.error());
  return nullptr;
}

}  // namespace tovek::shell
