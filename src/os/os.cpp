#include "os.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os_internal.h"

namespace tovek::os {

namespace detail {

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string system_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r: returns the text, which may or may not be in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace detail

std::optional<std::string> env_get(const char* name) {
  std::lock_guard lock(detail::environment_mutex());
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void env_set(const char* name, const std::string& value) {
  std::lock_guard lock(detail::environment_mutex());
  if (setenv(name, value.c_str(), 1) != 0) {
    // Names are the shell's own constants; failing here means a bad name or
    // exhausted memory, neither of which the shell can carry on from.
    std::fprintf(stderr, "env_set(%s): %s\n", name, detail::system_error_text(errno).c_str());
    std::abort();
  }
}

std::expected<std::string, std::string> current_exe_path() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::unexpected(detail::system_error_text(errno));
    // readlink does not say when it truncated; a full buffer may have.
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string absolute_path(std::string_view path, std::string_view base) {
  std::string joined;
  if (path.empty() || path.front() != '/') {
    joined = base;
    joined += '/';
  }
  joined += path;
  std::string clean = "/";
  for (size_t start = 0; start < joined.size();) {
    size_t end = std::min(joined.find('/', start), joined.size());
    std::string_view segment = std::string_view(joined).substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      if (clean.size() > 1) clean += '/';
      clean += segment;
    }
    start = end + 1;
  }
  return clean;
}

std::string temp_dir() {
  // Taken once: a later change of directory does not move the downloads.
  static const std::optional<std::string> working_directory = []() -> std::optional<std::string> {
    std::string path(4096, '\0');
    if (getcwd(path.data(), path.size()) == nullptr || path.front() != '/') return std::nullopt;
    path.resize(std::strlen(path.c_str()));
    return path;
  }();
  std::optional<std::string> tmpdir = env_get("TMPDIR");
  if (!tmpdir || tmpdir->empty()) return "/tmp";
  if (tmpdir->front() != '/' && !working_directory) return "/tmp";
  return absolute_path(*tmpdir, working_directory.value_or("/"));
}

uint64_t system_time_ticks_1601() {
  // 100 ns ticks between 1601-01-01 and 1970-01-01.
  constexpr int64_t kUnixEpochTicks = 116444736000000000;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t ticks = static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100 + kUnixEpochTicks;
  return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

}  // namespace tovek::os
