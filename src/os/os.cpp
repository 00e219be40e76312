#include "os.h"

#include <time.h>
#include <unistd.h>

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

std::string temp_dir() {
  std::optional<std::string> tmpdir = env_get("TMPDIR");
  if (tmpdir && !tmpdir->empty()) return *tmpdir;
  return "/tmp";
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
