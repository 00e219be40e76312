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
constexpr std::string_view kNotRegular = "installer path is not a regular file";
constexpr auto kExitDelay = std::chrono::milliseconds(900);

std::string system_error(int error) { return strerror(error); }

// mkdir -p for the parents, then the download directory itself, private to
// this user. The temporary directory is shared by every user of the machine,
// so a directory that is a link or belongs to someone else is refused, and
// one of ours that others may enter or write to is made private first:
// otherwise another user could plant or swap the installer that is then
// started. The checks and the change go through one descriptor of the
// directory, so they hold for the directory that is used.
std::expected<os::UniqueFd, std::string> open_private_directory(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  os::UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return std::unexpected(system_error(errno));
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0) return std::unexpected(system_error(errno));
  if (info.st_uid != ::geteuid()) return std::unexpected(system_error(EPERM));
  if ((info.st_mode & 07777) != 0700 && ::fchmod(directory.get(), 0700) != 0) {
    return std::unexpected(system_error(errno));
  }
  return directory;
}

// Opens the installer file for writing without ever waiting: a FIFO, a
// device or a socket planted at its path would otherwise block this thread
// (the main thread) in open or write. Only a regular file is used.
std::expected<os::UniqueFd, std::string> open_installer(int directory, const char* name,
                                                        int flags) {
  os::UniqueFd file(
      ::openat(directory, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0700));
  if (!file) {
    // ENXIO: a FIFO without a reader, or a device that is not there.
    if (errno == ENXIO) return std::unexpected(std::string(kNotRegular));
    return std::unexpected(system_error(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegular));
  // Back to blocking writes: a regular file never waits for a reader.
  if (::fcntl(file.get(), F_SETFL, flags & O_APPEND) != 0) {
    return std::unexpected(system_error(errno));
  }
  return file;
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

std::string update_directory() {
  return os::absolute_path("tovek-update", os::temp_dir());
}

std::expected<nlohmann::json, std::string> update_begin(const framework::CommandCall& call) {
  auto state = call.state<UpdateState>();
  if (!state) return std::unexpected(state.error());
  auto filename = call.text("filename");
  if (!filename) return std::unexpected(filename.error());
  auto total = call.optional_count("total");
  if (!total) return std::unexpected(total.error());

  auto name = installer_name(*filename);
  if (!name) return std::unexpected(std::string(name.error()));
  std::string directory_path = update_directory();
  auto directory = open_private_directory(directory_path);
  if (!directory) return std::unexpected(directory.error());

  std::string path = directory_path + "/" + *name;
  {
    // Executable by its owner only: an AppImage is started as the file itself.
    // Emptied only once it is known to be a regular file.
    auto file = open_installer(directory->get(), name->c_str(), O_CREAT);
    if (!file) return std::unexpected(file.error());
    if (::ftruncate(file->get(), 0) != 0) return std::unexpected(system_error(errno));
    if (::fchmod(file->get(), 0700) != 0) return std::unexpected(system_error(errno));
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
    auto file = open_installer(AT_FDCWD, s.file->c_str(), O_APPEND);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_all(file->get(), *bytes); !written) {
      return std::unexpected(written.error());
    }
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
