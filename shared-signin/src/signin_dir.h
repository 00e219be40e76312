// The sign-in directory that the platform's desktop apps of one user share,
// with its two files: "device.lock", held by one process at a time while it
// changes the shared sign-in, and "signed-out-at", a marker whose number grows
// at every shared sign-out. Also the process-wide `LAST_SIGNED_OUT_AT`.
//
// Promises: the directory is created with mode 0700 and used only when it is
// a real directory of this user (not a link), so that a predictable name in a
// shared temporary directory cannot be taken over; neither file is opened
// through a link. The lock rests on exclusive file creation alone and so
// excludes threads and processes alike; a lock file left stale (more than 20 s
// old) is removed only while it is still that same stale file, and a holder
// removes only its own file, so two holders never coexist among the apps
// that use this code. Any thread.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::signin {

inline constexpr char kDeviceLockName[] = "device.lock";
inline constexpr char kSignedOutAtName[] = "signed-out-at";
// The failure text of `acquire_device_lock` when the time limit passed.
inline constexpr char kLockBusy[] = "busy";

// The marker value that this process has already dealt with.
inline std::atomic<int64_t> LAST_SIGNED_OUT_AT{0};

// "TOVEK_SIGNIN_DIR" when set and not empty; otherwise "XDG_RUNTIME_DIR" (when
// set and not empty) or the temporary directory, joined with `signin_dir_name`
// of "HOME". Creates nothing.
std::filesystem::path signin_dir();
// "tovek-signin-" and the low 32 bits of the 64-bit FNV-1a hash of `home`
// (no bytes when unset or not UTF-8) as 8 lower-case hex digits.
std::string signin_dir_name(const std::optional<std::string>& home);

// A held device lock; dropping it removes the lock file, if it is still ours.
class DeviceLock {
 public:
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return held_; }
  // Releases now rather than when dropped.
  void release();

 private:
  friend std::expected<DeviceLock, std::string> acquire_device_lock(
      const std::filesystem::path& dir, std::chrono::milliseconds limit);
  DeviceLock(std::filesystem::path path, dev_t device, ino_t inode, timespec written);

  std::filesystem::path path_;
  bool held_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  timespec written_{};  // the file's last-write time when it was made
};

// Creates the directory if needed and takes the lock, trying every 40 ms
// until `limit` has passed (at least once). Fails with `kLockBusy` when the
// limit passed, or with an error text (directory unusable, creation failed).
[[nodiscard]] std::expected<DeviceLock, std::string> acquire_device_lock(
    const std::filesystem::path& dir, std::chrono::milliseconds limit);

// The marker's value; 0 for any failure.
int64_t read_signed_out_at(const std::filesystem::path& dir);
// The marker text rule: UTF-8, trimmed of Unicode white space, an optional
// sign and decimal digits that fit signed 64 bits; anything else is 0.
int64_t parse_signed_out_at(std::string_view bytes);
// The next marker value: the larger of `now` and `old` + 1 (wrapping).
int64_t next_signed_out_at(int64_t now, int64_t old);
// Advances the marker to `next_signed_out_at(now_ms(), old)`, creating the
// directory if needed. Failures are silent: a sign-out counts all the same.
void write_signed_out_at(const std::filesystem::path& dir);

}  // namespace tovek::signin
