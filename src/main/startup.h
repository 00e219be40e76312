// Start-up decisions that hold for the whole run: which command-line mode
// runs, the start address, the display title and the environment defaults.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovek::shell {

enum class CliMode { none, signin_state, signout };

// A switch counts only when a whole argument (the program path included)
// equals it byte for byte; the state report wins when both are given.
CliMode cli_mode_for(std::span<const std::string> args);

// The panel address, or the first argument after the program path when it is
// an https address on the panel host (kept as the text given).
std::string start_address_for(std::span<const std::string> args);

// "اوروِلین" for a Persian interface language (primary id 41), else "Orvelin".
std::string title_for_language(uint16_t language_id);
// Asks the system for the interface language on every call.
std::string product_title();

// Sets the two WebKit rendering variables to "1" where they are absent.
void apply_environment_defaults();

}  // namespace tovek::shell
