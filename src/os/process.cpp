// Process start with posix_spawnp: an argument vector, never a shell string;
// each standard stream inherited, discarded or captured; nothing else of this
// process's descriptors leaks into the child.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os.h"
#include "os_internal.h"
#include "unique_fd.h"

extern char** environ;

namespace tovek::os {

namespace {

// Owners of the spawn attribute objects, so every early return frees them.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::unexpected<std::string> system_error(int error) {
  return std::unexpected(detail::system_error_text(error));
}

// Moves a descriptor above the standard streams. When this process runs
// without a standard stream, a new pipe can land on 0, 1 or 2, and the child's
// dup2 onto those numbers would then overwrite an end that it still needs.
int lift_above_standard_streams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int lifted = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return errno;
  fd = UniqueFd(lifted);
  return 0;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec so that no other child, started meanwhile by another
  // thread, holds an end and delays the end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return system_error(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (int error = lift_above_standard_streams(pipe.read)) return system_error(error);
  if (int error = lift_above_standard_streams(pipe.write)) return system_error(error);
  return pipe;
}

struct Child {
  pid_t pid = -1;
  UniqueFd out;  // read ends of captured streams
  UniqueFd err;
};

std::expected<Child, std::string> start(const std::string& program,
                                        const std::vector<std::string>& args, Stream in, Stream out,
                                        Stream err) {
  auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (holds_nul(program) || std::ranges::any_of(args, holds_nul)) {
    return std::unexpected(std::string(kNulInArgument));
  }
  FileActions file_actions;
  posix_spawn_file_actions_t* actions = &file_actions.actions;
  Child child;
  std::array<UniqueFd, 3> write_ends;  // kept open in this process until the child runs

  const std::array<Stream, 3> streams{in, out, err};
  for (int target = 0; target < 3; ++target) {
    Stream stream = streams[target];
    // An input cannot be captured; the child gets an empty one.
    if (target == STDIN_FILENO && stream == Stream::capture) stream = Stream::discard;
    int rc = 0;
    if (stream == Stream::discard) {
      rc = posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                            target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else if (stream == Stream::capture) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      rc = posix_spawn_file_actions_adddup2(actions, pipe->write.get(), target);
      write_ends[target] = std::move(pipe->write);
      (target == STDOUT_FILENO ? child.out : child.err) = std::move(pipe->read);
    }
    if (rc != 0) return system_error(rc);
  }
  // Descriptors of this process opened without close-on-exec (by any library)
  // stay out of the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1)) {
    return system_error(rc);
  }

  // The child starts with no signal blocked and every signal at its default,
  // whatever this thread blocks or this process ignores (SIGPIPE, often).
  SpawnAttributes spawn_attributes;
  posix_spawnattr_t* attributes = &spawn_attributes.attributes;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setsigdefault(attributes, &all);
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // glibc starts the child with vfork semantics and reports a failed exec
  // (a missing program, a denied path) as this call's error.
  int rc;
  {
    std::lock_guard lock(detail::environment_mutex());
    rc = posix_spawnp(&child.pid, program.c_str(), actions, attributes, argv.data(), environ);
  }
  if (rc != 0) return system_error(rc);
  return child;
}

// Reads both captured streams as they come, so that a child blocked on a full
// error pipe never waits for a reader stuck on its output pipe.
int read_all(Child& child, ProcessResult& result) {
  std::array<char, 65536> buffer;
  for (;;) {
    std::array<pollfd, 2> fds{};
    std::array<std::string*, 2> sinks{};
    std::array<UniqueFd*, 2> owners{};
    nfds_t count = 0;
    for (auto [fd, sink] :
         {std::pair{&child.out, &result.out}, std::pair{&child.err, &result.err}}) {
      if (!*fd) continue;
      fds[count] = pollfd{fd->get(), POLLIN, 0};
      sinks[count] = sink;
      owners[count] = fd;
      ++count;
    }
    if (count == 0) return 0;
    if (poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0) {
        owners[i]->reset();  // end of file
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
}

std::expected<int, std::string> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return system_error(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// ---- reaping detached children ------------------------------------------------

// Children whose reaper thread could not be started; collected at the next
// detached start instead, so they do not stay zombies for the whole run.
std::mutex unreaped_mutex;
std::vector<pid_t> unreaped;

void reap_finished_orphans() {
  std::lock_guard lock(unreaped_mutex);
  std::erase_if(unreaped, [](pid_t pid) {
    int status;
    pid_t rc = waitpid(pid, &status, WNOHANG);
    return rc == pid || (rc < 0 && errno == ECHILD);
  });
}

void* reaper_main(void* arg) {
  auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// One small detached thread per child waits for it. It blocks every signal so
// that no handler of the process ever runs on its small stack.
bool start_reaper(pid_t pid) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  sigset_t all;
  sigfillset(&all);
  bool ok = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
            pthread_attr_setstacksize(&attributes, 256 * 1024) == 0 &&
            pthread_attr_setsigmask_np(&attributes, &all) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attributes, reaper_main,
                            reinterpret_cast<void*>(static_cast<intptr_t>(pid))) == 0;
  pthread_attr_destroy(&attributes);
  return ok;
}

}  // namespace

std::expected<ProcessResult, std::string> run_and_wait(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const ProcessOptions& options) {
  auto child = start(program, args, options.in, options.out, options.err);
  if (!child) return std::unexpected(child.error());

  ProcessResult result;
  int read_error = read_all(*child, result);
  // Close what is left before waiting: a child still writing then ends with
  // SIGPIPE instead of blocking this wait for ever.
  child->out.reset();
  child->err.reset();
  auto exit_code = wait_for(child->pid);
  if (read_error != 0) return system_error(read_error);
  if (!exit_code) return std::unexpected(exit_code.error());
  result.exit_code = *exit_code;
  return result;
}

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  reap_finished_orphans();
  auto discard_capture = [](Stream s) { return s == Stream::capture ? Stream::discard : s; };
  auto child =
      start(program, args, options.in, discard_capture(options.out), discard_capture(options.err));
  if (!child) return std::unexpected(child.error());
  // The process is running: whatever happens to its reaper, the start
  // succeeded and must be reported as such, or a caller would start it again.
  if (!start_reaper(child->pid)) {
    std::lock_guard lock(unreaped_mutex);
    unreaped.push_back(child->pid);
  }
  return {};
}

}  // namespace tovek::os
