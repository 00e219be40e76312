// The shell's one command handler: selects a page command by its exact name
// and runs it inline or as a task on the framework's runtime. A name it does
// not know is left to the framework, which answers command-not-found.
#pragma once

#include <string_view>

#include "command.h"

namespace tovek::shell {

// How a command runs: inline, before the dispatcher returns; as a task on a
// runtime worker; or as a task on the runtime's main lane, after the
// dispatcher has returned, for a command whose work is all on the main thread
// anyway (on a worker it would hop there for every step and back again).
enum class CommandRun { inline_call, task, main_task };

struct ShellCommand {
  std::string_view name;
  CommandRun run;
  // Takes the call and answers it exactly once, now or later.
  void (*body)(framework::CommandCall call);
};

// The command of that exact name (bytes, case-sensitive), or nullptr.
const ShellCommand* find_shell_command(std::string_view name);

// The handler registered with the framework: true when the name is one of
// the shell's commands (whatever the command's outcome), false otherwise.
bool dispatch_command(framework::CommandCall call);

}  // namespace tovek::shell
