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
void env_set(const char* name, const std::string& value);

// ---- processes -------------------------------------------------------------
enum class Stream { inherit, discard, capture };

struct ProcessOptions {
  Stream in = Stream::inherit;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
};

struct ProcessResult {
  int exit_code = 0;     // the exit status, or 128 + signal number
  std::string out;       // captured standard output (when captured)
  std::string err;       // captured standard error (when captured)
};

// Starts `program` (a name found through PATH, or a path when it holds "/")
// with `args` (argv[1..]). Errors are the system's own text
// ("No such file or directory").
[[nodiscard]] std::expected<ProcessResult, std::string> run_and_wait(
    const std::string& program, const std::vector<std::string>& args,
    const ProcessOptions& options = {});

// Starts the process and releases it at once; it is reaped in the background
// so that no zombie remains. Capture is not available here.
[[nodiscard]] std::expected<void, std::string> spawn_detached(
    const std::string& program, const std::vector<std::string>& args,
    const ProcessOptions& options = {});

// ---- paths ---------------------------------------------------------------------
// The path of the running program file (/proc/self/exe).
[[nodiscard]] std::expected<std::string, std::string> current_exe_path();
// The temporary directory: TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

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
