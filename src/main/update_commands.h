// The update installer commands: the page names an installer, sends it in
// base64 pieces that are appended to a file under the temporary directory,
// and has it started; the application then ends 0.9 s later.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "command.h"

namespace tovek::shell {

// The one download of the process, owned by the framework's state store.
struct UpdateState {
  std::mutex lock;                  // guards the three fields together
  std::optional<std::string> file;  // the installer being written
  uint64_t total = 0;               // announced size; 0: not announced
  uint64_t received = 0;            // bytes appended since the last begin
};

inline constexpr std::string_view kUpdateProgressEvent = "tovek://update-progress";

std::expected<nlohmann::json, std::string> update_begin(const framework::CommandCall& call);
std::expected<nlohmann::json, std::string> update_chunk(const framework::CommandCall& call);
std::expected<nlohmann::json, std::string> update_install(const framework::CommandCall& call);

// {"received":R,"total":T,"percent":P} to every listening page of every window.
[[nodiscard]] std::expected<void, std::string> emit_update_progress(
    const framework::AppHandle& app, uint64_t received, uint64_t total, int32_t percent);

// "tovek-update" under the temporary directory.
std::string update_directory();

// How an installer is started, chosen by its file name: ".exe" and ".msi"
// through `cmd` with `start`, ".appimage" as the file itself, anything else
// handed to `xdg-open`.
struct InstallerStart {
  std::string program;
  std::vector<std::string> args;
};
InstallerStart installer_start_for(const std::string& path);

}  // namespace tovek::shell
