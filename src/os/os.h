// Operating-system services of the shell: environment, processes, paths,
// time and the user's interface language, in their Linux form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::os {

// ---- environment ----------------------------------------------------------
// nullopt when the variable is absent; a present variable may be empty.
std::optional<std::string> env_get(const char* name);
// Sets (or replaces) a variable of this process; every process started later
// inherits it. `name` must be a valid variable name (not empty, no "="); an
// invalid name is a programming error and aborts.
void env_set(const char* name, const std::string& value);

// ---- processes -------------------------------------------------------------
inline constexpr std::string_view kNulInArgument = "an argument holds a NUL character";

// How a standard stream of a started process is connected: shared with this
// process, connected to /dev/null, or (output and error only) read into the
// result. A standard input marked `capture` gets an empty input, as `discard`.
enum class Stream { inherit, discard, capture };

struct ProcessOptions {
  Stream in = Stream::inherit;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
};

struct ProcessResult {
  int exit_code = 0;  // the exit status, or 128 + signal number
  std::string out;    // captured standard output (when captured)
  std::string err;    // captured standard error (when captured)
};

// Starts `program` (a name found through PATH, or a path when it holds "/")
// with `args` (argv[1..]), never through a shell, and waits for it to end.
// The child inherits the environment and the three standard streams as the
// options say, and no other descriptor of this process. A program or argument
// holding a NUL character is refused, since the system would cut it there
// (kNulInArgument). Captured output and
// error are read together, so a child filling both cannot stall. Errors are the
// system's own text ("No such file or directory").
[[nodiscard]] std::expected<ProcessResult, std::string> run_and_wait(
    const std::string& program, const std::vector<std::string>& args,
    const ProcessOptions& options = {});

// Starts the process like run_and_wait and releases it at once; it is reaped
// in the background so that no zombie remains. A program that cannot be started
// is reported here, with the system's text. Nobody reads a detached process's
// output, so `capture` counts as `discard` here.
[[nodiscard]] std::expected<void, std::string> spawn_detached(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const ProcessOptions& options = {});

// ---- paths ---------------------------------------------------------------------
// The path of the running program file (/proc/self/exe).
[[nodiscard]] std::expected<std::string, std::string> current_exe_path();
// The temporary directory, absolute and clean: TMPDIR when set and not empty
// (a relative one taken from the working directory the process had when it
// first asked), else "/tmp".
std::string temp_dir();
// `path` against the absolute directory `base` when it is relative, without
// "." segments, repeated "/" or a trailing "/": "a//b/./c/" in "/x" gives
// "/x/a/b/c". ".." stays, since a link may stand before it.
std::string absolute_path(std::string_view path, std::string_view base);

// ---- time ----------------------------------------------------------------------
// System time as 100-nanosecond ticks since 1601-01-01 (Windows file time).
uint64_t system_time_ticks_1601();

// ---- language -------------------------------------------------------------------
// The user's interface language as a Windows language identifier (primary
// language in the low 10 bits): fa 41, en 9, ar 1, ...; 0 when unknown.
uint16_t ui_language_id();
// The table behind ui_language_id, for one language name ("fa_IR.UTF-8",
// "en", "C"); 0 when unknown.
uint16_t language_id_for(std::string_view language_name);

}  // namespace tovek::os
