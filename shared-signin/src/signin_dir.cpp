#include "signin_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "os.h"
#include "record.h"
#include "signin_context.h"
#include "unique_fd.h"

namespace tovek::signin {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using os::UniqueFd;

constexpr auto kStaleAfter = 20s;
constexpr auto kPollInterval = 40ms;
// How long a release waits for a takeover in progress (which takes
// microseconds) before it goes on without the directory lock.
constexpr auto kReleaseGuardWait = 200ms;
constexpr auto kReleaseGuardStep = 5ms;

constexpr char kNotPrivateDir[] = "the sign-in directory is a link or not a directory";
constexpr char kForeignDir[] = "the sign-in directory belongs to another user";

std::string system_text(int error) {
  return std::system_category().message(error);
}

enum class Create { no, yes };

// Opens the sign-in directory, first creating it (mode 0700, its parents as
// usual) when asked. Only a real directory of this user is used: with the
// temporary directory as the base, its name is predictable, and another user
// could otherwise plant a link or a directory of their own there.
std::expected<UniqueFd, std::string> open_signin_dir(const fs::path& dir, Create create) {
  std::string p = dir.native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();  // a trailing "/" would follow a link
  if (create == Create::yes) {
    fs::path parent = fs::path(p).parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(ec ? ec.message() : system_text(errno));
    }
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(kNotPrivateDir);
    return std::unexpected(system_text(err));
  }
  UniqueFd dfd(fd);
  struct stat st {};
  if (::fstat(dfd.get(), &st) != 0) return std::unexpected(system_text(errno));
  if (st.st_uid != ::geteuid()) return std::unexpected(kForeignDir);
  return dfd;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::chrono::nanoseconds as_duration(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// More than 20 s since its last write, by the system clock; a file dated in
// the future is live.
bool is_stale(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto written = as_duration(st.st_mtim);
  auto current = as_duration(now);
  return current >= written && current - written > kStaleAfter;
}

// The same file as before, unchanged: inode numbers are reused at once on
// some file systems, the last-write time of a newer lock file differs.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// An advisory lock on the directory itself, held only while one process
// checks a lock file and removes it. Two processes that both judged one file
// stale take turns here; the second finds a fresh lock file and leaves it. The
// kernel drops it with its holder, so it can never be left stale.
class DirGuard {
 public:
  explicit DirGuard(int dfd) : dfd_(dfd) {
    if (::flock(dfd, LOCK_EX | LOCK_NB) == 0)
      state_ = State::held;
    else
      state_ = errno == EWOULDBLOCK ? State::taken : State::unsupported;
  }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  ~DirGuard() {
    if (state_ == State::held) ::flock(dfd_, LOCK_UN);
  }
  // Held, or not to be had on this file system (some network file systems
  // refuse it): then the removal goes on with its checks alone rather than
  // leaving a stale file for ever.
  bool may_remove() const { return state_ != State::taken; }
  bool taken_by_another() const { return state_ == State::taken; }

 private:
  enum class State { held, taken, unsupported };
  int dfd_;
  State state_;
};

// Removes the lock file when it is stale and is still the same file once the
// directory lock is held. True when it was removed.
bool remove_if_stale(int dfd) {
  struct stat seen {};
  if (::fstatat(dfd, kDeviceLockName, &seen, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!is_stale(seen)) return false;
  DirGuard guard(dfd);
  if (!guard.may_remove()) return false;
  struct stat again {};
  if (::fstatat(dfd, kDeviceLockName, &again, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!same_file(seen, again) || !is_stale(again)) return false;
  return ::unlinkat(dfd, kDeviceLockName, 0) == 0;
}

int64_t read_marker_at(int dfd) {
  int fd = ::openat(dfd, kSignedOutAtName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return parse_signed_out_at(text);
}

}  // namespace

std::string signin_dir_name(const std::optional<std::string>& home) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  if (home && is_utf8(*home)) {
    for (unsigned char byte : *home) {
      hash ^= byte;
      hash *= 0x100000001b3ULL;
    }
  }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<uint32_t>(hash));
  return std::string("tovek-signin-") + digits;
}

fs::path signin_dir() {
  if (auto explicit_dir = os::env_get("TOVEK_SIGNIN_DIR"); explicit_dir && !explicit_dir->empty()) {
    return fs::path(*explicit_dir);
  }
  std::string base;
  if (auto runtime = os::env_get("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    base = *runtime;
  } else {
    base = os::temp_dir();
  }
  return fs::path(base) / signin_dir_name(os::env_get("HOME"));
}

// The lock file kept open for as long as the lock is held: its time is
// renewed through the open descriptor, and while it is open the kernel never
// gives its inode number to another file, so device and inode alone tell
// whether the name still leads to it.
struct DeviceLock::Keeper {
  UniqueFd dir;
  UniqueFd file;
  dev_t device = 0;
  ino_t inode = 0;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool lost = false;
  std::thread thread;

  bool names_our_file() const {
    struct stat st {};
    return ::fstatat(dir.get(), kDeviceLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == device && st.st_ino == inode;
  }

  // With `mutex` held. Once lost, always lost.
  bool renew() {
    if (lost) return false;
    if (!names_our_file() || ::futimens(file.get(), nullptr) != 0 || !names_our_file()) {
      lost = true;
    }
    return !lost;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, kLockRenewInterval, [&] { return stopping; })) (void)renew();
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

DeviceLock::DeviceLock(fs::path path, std::shared_ptr<Keeper> keeper)
    : path_(std::move(path)), held_(true), keeper_(std::move(keeper)) {}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path_(std::move(other.path_)),
      held_(std::exchange(other.held_, false)),
      keeper_(std::move(other.keeper_)) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, false);
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

DeviceLock::~DeviceLock() {
  release();
}

bool DeviceLock::confirm() {
  if (!held_ || !keeper_) return false;
  std::lock_guard lock(keeper_->mutex);
  return keeper_->renew();
}

void DeviceLock::release() {
  if (!held_) return;
  held_ = false;
  std::shared_ptr<Keeper> keeper = std::move(keeper_);
  keeper->stop();
  const int dfd = keeper->dir.get();
  // Removing only our own file keeps a holder that was taken over (its file
  // judged stale while it could not renew it) from removing the lock of the
  // process that took over.
  std::optional<DirGuard> guard;
  for (auto waited = 0ms;; waited += kReleaseGuardStep) {
    guard.emplace(dfd);
    if (!guard->taken_by_another() || waited >= kReleaseGuardWait) break;
    guard.reset();
    std::this_thread::sleep_for(kReleaseGuardStep);
  }
  if (keeper->names_our_file()) ::unlinkat(dfd, kDeviceLockName, 0);
}

std::expected<DeviceLock, std::string> acquire_device_lock(const fs::path& dir,
                                                           std::chrono::milliseconds limit) {
  auto dfd = open_signin_dir(dir, Create::yes);
  if (!dfd) return std::unexpected(dfd.error());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int fd = ::openat(dfd->get(), kDeviceLockName,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      UniqueFd file(fd);
      // The holder's id is for people looking at the file; a failed write
      // does not make the lock any less held.
      (void)write_all(file.get(), std::to_string(::getpid()) + "\n");
      struct stat st {};
      if (::fstat(file.get(), &st) != 0) {
        int err = errno;
        ::unlinkat(dfd->get(), kDeviceLockName, 0);
        return std::unexpected(system_text(err));
      }
      auto keeper = std::make_shared<DeviceLock::Keeper>();
      keeper->device = st.st_dev;
      keeper->inode = st.st_ino;
      keeper->file = std::move(file);
      keeper->dir = std::move(*dfd);
      try {
        keeper->thread = std::thread([k = keeper.get()] { k->run(); });
      } catch (const std::system_error& e) {
        ::unlinkat(keeper->dir.get(), kDeviceLockName, 0);
        return std::unexpected(std::string("the lock could not be kept: ") + e.what());
      }
      return DeviceLock(dir / kDeviceLockName, std::move(keeper));
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST) return std::unexpected(system_text(err));
    if (remove_if_stale(dfd->get())) continue;
    if (std::chrono::steady_clock::now() - start >= limit) return std::unexpected(kLockBusy);
    std::this_thread::sleep_for(kPollInterval);
  }
}

int64_t parse_signed_out_at(std::string_view bytes) {
  if (!is_utf8(bytes)) return 0;
  std::string_view text = trim_white_space(bytes);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // from_chars takes a "-" but not a "+".
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

int64_t next_signed_out_at(int64_t now, int64_t old) {
  const auto after_old = static_cast<int64_t>(static_cast<uint64_t>(old) + 1);
  return std::max(now, after_old);
}

int64_t read_signed_out_at(const fs::path& dir) {
  auto dfd = open_signin_dir(dir, Create::no);
  if (!dfd) return 0;
  return read_marker_at(dfd->get());
}

void write_signed_out_at(const fs::path& dir) {
  auto dfd = open_signin_dir(dir, Create::yes);
  if (!dfd) return;
  const int64_t value = next_signed_out_at(now_ms(), read_marker_at(dfd->get()));
  int fd = ::openat(dfd->get(), kSignedOutAtName,
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  UniqueFd file(fd);
  (void)write_all(file.get(), std::to_string(value) + "\n");
}

}  // namespace tovek::signin
