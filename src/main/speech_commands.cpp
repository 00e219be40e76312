#include "speech_commands.h"

#include <atomic>

#include "os.h"
#include "speech_rules.h"

namespace tovek::shell {
namespace {

constexpr char kTool[] = "spd-say";
constexpr std::string_view kNoBackend = "no tts backend";
constexpr std::string_view kTextNul = "tts_speak: text holds a NUL character";
constexpr std::string_view kLangNul = "tts_speak: lang holds a NUL character";

// The outcome of the first probe; neither flag ever goes back to false.
std::atomic<bool> tts_probed{false};
std::atomic<bool> tts_found{false};

// Runs `which spd-say` afresh; true when it ends with status 0.
bool find_tts_backend() {
  os::ProcessOptions quiet{.in = os::Stream::inherit, .out = os::Stream::discard, .err = os::Stream::discard};
  auto probe = os::run_and_wait("which", {kTool}, quiet);
  return probe && probe->exit_code == 0;
}

void stop_speech() { (void)os::run_and_wait(kTool, {"-C"}); }

}  // namespace

std::vector<std::string> speak_arguments(std::string_view text, const std::optional<std::string>& lang,
                                         std::optional<float> rate) {
  std::vector<std::string> args = {"-r", speech_rate_value(rate)};
  if (lang) {
    args.emplace_back("-l");
    args.emplace_back(speech_language_value(*lang));
  }
  args.emplace_back("--");
  args.emplace_back(text);
  return args;
}

std::expected<nlohmann::json, std::string> tts_available(const framework::CommandCall&) {
  if (!tts_probed.load()) {
    tts_found.store(find_tts_backend());
    tts_probed.store(true);
  }
  return tts_found.load();
}

std::expected<nlohmann::json, std::string> tts_speak(const framework::CommandCall& call) {
  auto text = call.text("text");
  if (!text) return std::unexpected(text.error());
  auto lang = call.optional_text("lang");
  if (!lang) return std::unexpected(lang.error());
  auto rate = call.optional_f32("rate");
  if (!rate) return std::unexpected(rate.error());

  // The tool's arguments are C strings, which a NUL would cut short: such a
  // text is refused whole, before anything runs. Only the cut text is handed
  // over, so only it is looked at.
  std::string_view cut = cut_speech_text(*text);
  if (cut.find('\0') != std::string_view::npos) return std::unexpected(std::string(kTextNul));
  if (*lang && (*lang)->find('\0') != std::string::npos) {
    return std::unexpected(std::string(kLangNul));
  }

  if (!find_tts_backend()) return std::unexpected(std::string(kNoBackend));
  if (is_blank(cut)) return nullptr;

  stop_speech();
  os::ProcessOptions quiet{.in = os::Stream::inherit, .out = os::Stream::discard, .err = os::Stream::discard};
  if (auto started = os::spawn_detached(kTool, speak_arguments(cut, *lang, *rate), quiet); !started) {
    return std::unexpected(started.error());
  }
  return nullptr;
}

std::expected<nlohmann::json, std::string> tts_stop(const framework::CommandCall&) {
  if (find_tts_backend()) stop_speech();
  return nullptr;
}

}  // namespace tovek::shell
