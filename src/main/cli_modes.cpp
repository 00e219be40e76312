#include "cli_modes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

#include "sign_out.h"
#include "signin_context.h"
#include "vault.h"

namespace tovek::shell {
namespace {

constexpr int kExitDone = 0;
constexpr int kExitSignOutFailed = 2;

// The line that a mode ends with, where it goes and the exit code.
struct CliOutcome {
  enum class Stream { out, err };
  Stream stream = Stream::out;
  std::string line;  // line feed included
  int exit_code = 0;
};

// A caller may start the program with a standard stream closed. Its number
// must not be handed to the first file or socket opened later (the vault's
// bus connection, the HTTP client), or the line would be written into that;
// so it is filled with the null device and the line is dropped there.
void fill_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// One write of the whole line. A reader that went away (a closed pipe) or any
// other write failure drops the line; it never changes the exit code.
void write_line(const CliOutcome& outcome) {
  const int fd = outcome.stream == CliOutcome::Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  const char* p = outcome.line.data();
  size_t left = outcome.line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void begin_mode() {
  fill_missing_standard_streams();
  // A closed pipe must not end the process by a signal: the exit code is
  // the mode's, whether or not the line was read.
  std::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void end_mode(int exit_code) {
  std::fflush(nullptr);
  // No static destruction: a vault call that was given up on may still be
  // finishing on a thread of its own.
  std::_Exit(exit_code);
}

CliOutcome signin_state_outcome(bool record_stored) {
  return CliOutcome{
      .stream = CliOutcome::Stream::out,
      .line = std::string("shared sign-in: ") + (record_stored ? "signed in" : "signed out") + "\n",
      .exit_code = kExitDone};
}

CliOutcome signout_outcome(const std::expected<signin::SignedOut, signin::SigninStatus>& result) {
  if (result) {
    return CliOutcome{.stream = CliOutcome::Stream::out,
                      .line = std::string("shared sign-in: signed out (") +
                              (result->removed ? "record removed" : "no record") + ")\n",
                      .exit_code = kExitDone};
  }
  return CliOutcome{.stream = CliOutcome::Stream::err,
                    .line = "shared sign-in: sign-out failed (" + result.error().word() + ")\n",
                    .exit_code = kExitSignOutFailed};
}

}  // namespace

void cli_signin_state() {
  begin_mode();
  std::optional<signin::SigninContext> ctx(signin::make_signin_context());
  // Only a record counts; no record and an unreadable vault alike are
  // "signed out", and the vault's detail is not shown.
  auto record = signin::read_shared_record(*ctx);
  const CliOutcome outcome = signin_state_outcome(record && record->has_value());
  write_line(outcome);
  ctx.reset();
  end_mode(outcome.exit_code);
}

void cli_signout() {
  begin_mode();
  std::optional<signin::SigninContext> ctx(signin::make_signin_context());
  const CliOutcome outcome = signout_outcome(signin::shared_sign_out(*ctx));
  write_line(outcome);
  ctx.reset();
  end_mode(outcome.exit_code);
}

}  // namespace tovek::shell
