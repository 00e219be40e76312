// Page commands that act on windows and processes: `tovek_window_ctl` on the
// calling window, `tovek_open_window` for further windows of this process on
// the panel host, and `tovek_open_app_window` for a further instance.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "command.h"

namespace tovek::shell {

std::expected<nlohmann::json, std::string> window_ctl(const framework::CommandCall& call);
std::expected<nlohmann::json, std::string> open_window(const framework::CommandCall& call);
std::expected<nlohmann::json, std::string> open_app_window(const framework::CommandCall& call);

// The label a further window gets: only ASCII letters, digits, "-" and "_",
// at most 48 of them, "tovek-game" when nothing is left.
std::string window_label_for(std::string_view requested);

// The globals prelude of further windows followed by the page script.
std::string further_window_script(std::string_view panel_href);

}  // namespace tovek::shell
