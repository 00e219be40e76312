// The three page checks, built on the trusted-caller check of the panel.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>

#include "command.h"
#include "window.h"

namespace tovek::shell {

inline constexpr std::string_view kReadyRefused = "ready: not the application's own page";
inline constexpr std::string_view kGateRefused = "gate: not the application's own page";

// `tovek_app_ready`: null for the trusted main window, else the refusal.
std::expected<nlohmann::json, std::string> app_ready(const framework::CommandCall& call);
// `tovek_gate_open` and `tovek_gate_show`: shows the trusted main window.
std::expected<nlohmann::json, std::string> gate_show(const framework::CommandCall& call);

}  // namespace tovek::shell
