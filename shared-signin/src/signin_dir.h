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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

// How often a holder renews its lock file's last-write time: well inside the
// 20 s after which any app may take a lock file for stale.
inline constexpr std::chrono::seconds kLockRenewInterval{3};

// A held device lock; dropping it removes the lock file, if it is still ours.
// While held, a thread of its own renews the file's last-write time every
// `kLockRenewInterval` (its content stays as written), so that however long
// the holder's server and vault calls take, no app that follows the 20 s
// rule can judge the lock stale.
class DeviceLock {
 public:
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return held_; }
  // Renews the file now and checks that the lock file is still the one this
  // lock made. False once any renewal failed or the file was taken over:
  // the holder can no longer prove it holds the lock and must leave the
  // record alone. Holders ask it right before each change of the record.
  [[nodiscard]] bool confirm();
  // Releases now rather than when dropped.
  void release();

 private:
  struct Keeper;
  friend std::expected<DeviceLock, std::string> acquire_device_lock(
      const std::filesystem::path& dir, std::chrono::milliseconds limit);
  DeviceLock(std::filesystem::path path, std::shared_ptr<Keeper> keeper);

  std::filesystem::path path_;
  bool held_ = false;
  std::shared_ptr<Keeper> keeper_;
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
