#include "update_commands.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "os.h"
#include "unique_fd.h"
#include "update_rules.h"

namespace tovek::shell {
namespace {

constexpr std::string_view kNoDownload = "no download in progress";
constexpr std::string_view kIncomplete = "incomplete download";
constexpr std::string_view kSizeMismatch = "size mismatch";
constexpr std::string_view kStartFailed = "Failed to start installer: ";
constexpr auto kExitDelay = std::chrono::milliseconds(900);

std::string system_error(int error) { return strerror(error); }

// mkdir -p for the parents, then the download directory itself, private to
// this user. The temporary directory is shared by every user of the machine,
// so a directory that is a link or belongs to someone else is refused: its
// owner could otherwise plant or swap the installer that is then started.
std::expected<void, std::string> make_private_directory(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(system_error(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(system_error(ELOOP));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(system_error(ENOTDIR));
  if (info.st_uid != ::geteuid()) return std::unexpected(system_error(EPERM));
  return {};
}

// Writes all of `bytes`, going on after short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  return {};
}

// Paths are bytes; pages get UTF-8 text, with U+FFFD for what is not.
std::string as_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t offset = 0; offset < length;) {
    const int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes.data(), offset, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(offset - start));
    }
  }
  return out;
}

void exit_after_installer_start(framework::AppHandle app) {
  std::this_thread::sleep_for(kExitDelay);
  app.exit(0);
}

}  // namespace

InstallerStart installer_start_for(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  switch (installer_kind(name).value_or(InstallerKind::deb)) {
    case InstallerKind::exe:
    case InstallerKind::msi:
      return {"cmd", {"/C", "start", "", path, "/S", "/UPDATE", "/R"}};
    case InstallerKind::appimage:
      return {path, {}};
    case InstallerKind::deb:
      break;
  }
  return {"xdg-open", {path}};
}

std::string update_directory() { return os::temp_dir() + "/tovek-update"; }

std::expected<nlohmann::json, std::string> update_begin(const framework::CommandCall& call) {
  auto state = call.state<UpdateState>();
  if (!state) return std::unexpected(state.error());
  auto filename = call.text("filename");
  if (!filename) return std::unexpected(filename.error());
  auto total = call.optional_count("total");
  if (!total) return std::unexpected(total.error());

  auto name = installer_name(*filename);
  if (!name) return std::unexpected(std::string(name.error()));
  std::string directory = update_directory();
  if (auto made = make_private_directory(directory); !made) return std::unexpected(made.error());

  std::string path = directory + "/" + *name;
  {
    // Executable by its owner only: an AppImage is started as the file itself.
    os::UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!file) return std::unexpected(system_error(errno));
    if (::fchmod(file.get(), 0700) != 0) return std::unexpected(system_error(errno));
  }  // closed before the state changes

  std::lock_guard lock((*state)->lock);
  (*state)->file = path;
  (*state)->total = total->value_or(0);
  (*state)->received = 0;
  return as_text(path);
}

std::expected<nlohmann::json, std::string> update_chunk(const framework::CommandCall& call) {
  const framework::AppHandle& app = call.app();
  auto state = call.state<UpdateState>();
  if (!state) return std::unexpected(state.error());
  auto data = call.text_view("data");
  if (!data) return std::unexpected(data.error());

  auto bytes = decode_base64(*data);
  if (!bytes) return std::unexpected(std::string(bytes.error()));

  uint64_t received = 0;
  uint64_t total = 0;
  {
    UpdateState& s = **state;
    std::lock_guard lock(s.lock);
    if (!s.file) return std::unexpected(std::string(kNoDownload));
    os::UniqueFd file(::open(s.file->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::unexpected(system_error(errno));
    if (auto written = write_all(file.get(), *bytes); !written) return std::unexpected(written.error());
    s.received += bytes->size();
    received = s.received;
    total = s.total;
  }
  (void)emit_update_progress(app, received, total, progress_percent(received, total));
  return received;
}

std::expected<nlohmann::json, std::string> update_install(const framework::CommandCall& call) {
  const framework::AppHandle& app = call.app();
  auto state = call.state<UpdateState>();
  if (!state) return std::unexpected(state.error());

  std::string path;
  uint64_t total = 0;
  uint64_t received = 0;
  {
    std::lock_guard lock((*state)->lock);
    if (!(*state)->file) return std::unexpected(std::string(kNoDownload));
    path = *(*state)->file;
    total = (*state)->total;
    received = (*state)->received;
  }

  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 ||
      static_cast<uint64_t>(info.st_size) != received) {
    return std::unexpected(std::string(kIncomplete));
  }
  if (total != 0 && total != received) return std::unexpected(std::string(kSizeMismatch));

  InstallerStart start = installer_start_for(path);
  os::ProcessOptions streams{.in = os::Stream::inherit, .out = os::Stream::discard, .err = os::Stream::discard};
  if (auto started = os::spawn_detached(start.program, start.args, streams); !started) {
    return std::unexpected(std::string(kStartFailed) + started.error());
  }
  try {
    std::thread(exit_after_installer_start, app).detach();
  } catch (const std::system_error&) {
    // The installer runs and expects this program gone: end without the
    // delay rather than stay; the page still gets its answer first.
    app.exit(0);
  }
  return as_text(path);
}

std::expected<void, std::string> emit_update_progress(const framework::AppHandle& app,
                                                      uint64_t received, uint64_t total,
                                                      int32_t percent) {
  // Written by hand: the members must stand in this order.
  std::string payload = "{\"received\":" + std::to_string(received) +
                        ",\"total\":" + std::to_string(total) +
                        ",\"percent\":" + std::to_string(percent) + "}";
  return app.emit(kUpdateProgressEvent, payload);
}

}  // namespace tovek::shell
