#include "signin_log.h"

#include <unistd.h>

#include <cerrno>

namespace tovek::signin {

std::string signin_log_line(std::string_view message) {
  std::string line;
  line.reserve(kSigninLogPrefix.size() + message.size() + 1);
  line += kSigninLogPrefix;
  line += message;
  line += '\n';
  return line;
}

void signin_log(std::string_view message) {
  const std::string line = signin_log_line(message);
  // One write keeps the line whole against other writers; a short write (a
  // full pipe) is finished rather than dropped half-way.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tovek::signin
