#include "dispatcher.h"

#include <algorithm>
#include <array>

#include "page_checks.h"
#include "signin_commands.h"
#include "speech_commands.h"
#include "update_commands.h"
#include "window_commands.h"

namespace tovek::shell {
namespace {

// Adapts a command that computes its answer at once.
template <auto Compute>
void answer_with(framework::CommandCall call) {
  auto result = Compute(call);
  call.answer(std::move(result));
}

constexpr size_t kShortestName = 8;
constexpr size_t kLongestName = 24;

// Sorted by name length, so that selection compares only names of the
// caller's length.
constexpr auto kCommands = [] {
  std::array<ShellCommand, 17> commands = {{
      {"tts_available", CommandRun::inline_call, &answer_with<tts_available>},
      {"tts_speak", CommandRun::inline_call, &answer_with<tts_speak>},
      {"tts_stop", CommandRun::inline_call, &answer_with<tts_stop>},
      {"tovek_app_ready", CommandRun::inline_call, &answer_with<app_ready>},
      {"tovek_gate_open", CommandRun::inline_call, &answer_with<gate_show>},
      {"tovek_gate_show", CommandRun::inline_call, &answer_with<gate_show>},
      {"tovek_window_ctl", CommandRun::main_task, &answer_with<window_ctl>},
      {"tovek_open_window", CommandRun::task, &answer_with<open_window>},
      {"tovek_open_app_window", CommandRun::inline_call, &answer_with<open_app_window>},
      {"tovek_update_begin", CommandRun::inline_call, &answer_with<update_begin>},
      {"tovek_update_chunk", CommandRun::inline_call, &answer_with<update_chunk>},
      {"tovek_update_install", CommandRun::inline_call, &answer_with<update_install>},
      {"tovek_signin_state", CommandRun::inline_call, &signin_state},
      // These three judge their caller as it was when the call was
      // delivered, and start their own tasks.
      {"tovek_signin_mint", CommandRun::inline_call, &signin_mint},
      {"tovek_signin_share", CommandRun::inline_call, &signin_share},
      {"tovek_signin_forget", CommandRun::task, &signin_forget},
      {"tovek_signin_forget_here", CommandRun::inline_call, &signin_forget_here},
  }};
  std::ranges::sort(commands, {}, [](const ShellCommand& c) { return c.name.size(); });
  return commands;
}();

// For every name length, the range of kCommands holding names of that length.
struct Range {
  size_t begin = 0;
  size_t end = 0;
};
constexpr auto kByLength = [] {
  std::array<Range, kLongestName + 1> ranges{};
  for (size_t i = 0; i < kCommands.size(); ++i) {
    Range& r = ranges[kCommands[i].name.size()];
    if (r.begin == r.end) r.begin = i;
    r.end = i + 1;
  }
  return ranges;
}();

static_assert(std::ranges::all_of(kCommands, [](const ShellCommand& c) {
  return c.name.size() >= kShortestName && c.name.size() <= kLongestName;
}));

}  // namespace

const ShellCommand* find_shell_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  const Range& range = kByLength[name.size()];
  for (size_t i = range.begin; i < range.end; ++i) {
    if (kCommands[i].name == name) return &kCommands[i];
  }
  return nullptr;
}

bool dispatch_command(framework::CommandCall call) {
  const ShellCommand* command = find_shell_command(call.name());
  if (!command) return false;
  if (command->run == CommandRun::inline_call) {
    command->body(std::move(call));
    return true;
  }
  // The task owns the whole call; nothing keeps or waits for it here.
  framework::Runtime& runtime = call.app().runtime();
  framework::Task task = [call = std::move(call), body = command->body]() mutable {
    body(std::move(call));
  };
  if (command->run == CommandRun::main_task) {
    runtime.spawn_on_main(std::move(task));
  } else {
    runtime.spawn(std::move(task));
  }
  return true;
}

}  // namespace tovek::shell
