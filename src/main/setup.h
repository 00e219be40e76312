// The setup step the framework runs once when its loop starts: the update
// state, the sign-in start, the boot language, the main window with its page
// scripts and offline page, and the sign-in watch.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app.h"

namespace tovek::shell {

[[nodiscard]] std::expected<void, std::string> setup_app(framework::AppHandle app,
                                                         std::string title,
                                                         const std::string& start_address);

// Where the maker's name comes from, in order: the publisher when set, then
// the second dot-separated segment of the identifier.
std::vector<std::string> maker_candidates(const framework::Config& config);

// "fa", "en", "ar" or "" from the "Installer Language" registry value, read
// with the `reg` tool for each maker candidate in turn.
std::string boot_language(const framework::Config& config);

// The language for one output of `reg`: nullopt when its last piece is no
// decimal number (the search goes on), else "fa", "en", "ar" or "".
std::optional<std::string> boot_language_from_reg_output(std::string_view output);

// The main window's globals prelude followed by the page script.
std::string main_window_script(std::string_view start_address, std::string_view boot_language);

}  // namespace tovek::shell
