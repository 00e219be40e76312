// The speech commands, through the system's speech tool `spd-say`:
// `tts_available` (probed once per process), `tts_speak` and `tts_stop`.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command.h"

namespace tovek::shell {

std::expected<nlohmann::json, std::string> tts_available(const framework::CommandCall& call);
std::expected<nlohmann::json, std::string> tts_speak(const framework::CommandCall& call);
std::expected<nlohmann::json, std::string> tts_stop(const framework::CommandCall& call);

// The speak run's arguments after "spd-say": "-r" N, "-l" L when a language
// was given, then "--" and the text, so that a text beginning with "-" is
// never read as an option.
std::vector<std::string> speak_arguments(std::string_view text, const std::optional<std::string>& lang,
                                         std::optional<float> rate);

}  // namespace tovek::shell
