// The two command-line sign-in modes. "--tovek-signin-state" reports whether
// a shared sign-in record is stored; "--tovek-signout" signs the shared
// session out. Each builds its own sign-in context, writes exactly one line
// (one write, line feed only) to the standard output or error stream, drops
// the context and ends the process with its exit code; no window, no sign-in
// log line, and the shared sign-in switch is not consulted. A missing stream
// drops the line and leaves the exit code as it is.
#pragma once

namespace tovek::shell {

// Ends the process with code 0: "shared sign-in: signed in" or "... signed out".
[[noreturn]] void cli_signin_state();
// Ends the process with code 0 (signed out) or 2 (failed, the status word on
// the standard error stream).
[[noreturn]] void cli_signout();

}  // namespace tovek::shell
