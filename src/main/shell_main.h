// The program's entry: command-line sign-in modes, or the windowed shell.
#pragma once

namespace tovek::shell {

// Never returns: a command-line mode ends the process with its code, and the
// windowed shell ends from inside the framework's event loop.
[[noreturn]] void shell_main(int argc, char** argv);

}  // namespace tovek::shell
