// The sign-in directory, the device lock and the signed-out marker on real
// files in a fresh temporary directory. Races between processes and the
// lock's full 3 s wait are in the integration tests.
#include "signin_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record.h"

namespace tovek::signin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into old_ before anything is changed, because setenv and unsetenv may
  // invalidate the pointer that getenv returned. Passing nullopt unsets the variable, which is not
  // the same as passing an empty text.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed again rather
    // than left behind as an empty text.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as empty text, so a test that needs the file to exist has to
// compare against some content or check for it separately.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the next call looks at it. Opening follows a symbolic link, and an existing file keeps its
  // identity while its content is replaced.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Sets the last-write time of `p` (not following a link) to now + offset.
void set_age(const fs::path& p, std::chrono::seconds offset_from_now) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  // Entry 0 is the access time and entry 1 the last-write time, so only the latter moves. An
  // offset of -21 s gives a file last written 21 seconds ago; a positive one lies in the future.
  times[1].tv_sec += offset_from_now.count();
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Each test gets its own root_, while dir_ lies three levels below it and does not exist yet.
// Tests that need it call make_dir first; the others leave it to the code under test to create it
// together with its parents.
class SigninDirFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and root_ may
    // only be taken from it afterwards.
    char pattern[] = "/tmp/signin-dir-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "a" / "b" / "tovek-signin-test";
  }
  void TearDown() override {
    std::error_code ec;
    // Links inside the tree are removed as links, and the error code overload keeps a failed
    // cleanup from throwing.
    fs::remove_all(root_, ec);
  }
  fs::path lock_path() const { return dir_ / kDeviceLockName; }
  fs::path marker_path() const { return dir_ / kSignedOutAtName; }
  // create_directories returns true only if it made something, so calling this when dir_ is
  // already there fails the test.
  void make_dir() const { ASSERT_TRUE(fs::create_directories(dir_)); }

  fs::path root_;
  fs::path dir_;
};

// ---- where the directory is -------------------------------------------------------

TEST(SigninDirName, HashOfHome) {
  // An unset, an empty and a non-UTF-8 home all share one name, so a name can be formed in every
  // case.
  EXPECT_EQ(signin_dir_name(std::nullopt), "tovek-signin-84222325");
  EXPECT_EQ(signin_dir_name(""), "tovek-signin-84222325");
  EXPECT_EQ(signin_dir_name("abc"), "tovek-signin-0541574b");
  EXPECT_EQ(signin_dir_name("/home/user"), "tovek-signin-09ba673d");
  // Not UTF-8: hashed as if unset.
  EXPECT_EQ(signin_dir_name("/home/\xFFuser"), "tovek-signin-84222325");
}

// The explicit directory is taken word for word, without a hashed name below it, even if it is
// relative. After it come the runtime directory, TMPDIR and at last /tmp, each with the name made
// from HOME. An empty explicit or runtime value is passed over like an unset one: row 2 has an
// empty explicit value and so ends up under /run/user/1.
TEST(SigninDir, ChoiceOfBase) {
  struct Case {
    std::optional<std::string> signin_dir, runtime, tmpdir, home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/x/explicit", "/run/user/1", "/t", "abc", "/x/explicit"},
      {"relative/dir", "/run/user/1", "/t", "abc", "relative/dir"},
      {"", "/run/user/1", "/t", "abc", "/run/user/1/tovek-signin-0541574b"},
      {std::nullopt, "/run/user/1", "/t", std::nullopt, "/run/user/1/tovek-signin-84222325"},
      {std::nullopt, "", "/t", "/home/user", "/t/tovek-signin-09ba673d"},
      {std::nullopt, std::nullopt, "/t", "/home/user", "/t/tovek-signin-09ba673d"},
      {std::nullopt, std::nullopt, std::nullopt, "abc", "/tmp/tovek-signin-0541574b"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // All four variables are pinned in every round, so nothing from the machine's own environment
    // decides a case; the guards put the old values back before the next round.
    ScopedEnv a("TOVEK_SIGNIN_DIR", c.signin_dir), b("XDG_RUNTIME_DIR", c.runtime),
        t("TMPDIR", c.tmpdir), h("HOME", c.home);
    EXPECT_EQ(signin_dir().native(), c.expected) << "case " << i;
  }
}

TEST_F(SigninDirFiles, ComputingTheDirectoryCreatesNothing) {
  ScopedEnv a("TOVEK_SIGNIN_DIR", std::nullopt), b("XDG_RUNTIME_DIR", root_.string());
  fs::path d = signin_dir();
  // Only the parent is compared, because HOME is not pinned here and the last part of the path
  // depends on it.
  EXPECT_EQ(d.parent_path(), root_);
  EXPECT_FALSE(fs::exists(d));
}

// ---- marker -------------------------------------------------------------------

TEST(SignedOutAtText, ParseRule) {
  // The text is trimmed, may start with one sign, and must then be ASCII digits to its end.
  // Everything else gives 0, including numbers out of range: 9223372036854775808, one above the
  // largest value, is neither clamped nor wrapped. A result of 0 therefore does not tell a bad
  // text from a written "0". The row with a NUL byte passes its length of 3, as the text would
  // otherwise end after the 4.
  struct Case {
    std::string text;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"  42 \n", 42},
      {"\t42\r\n\n", 42},
      {"\xC2\xA0"
       "42\xE2\x80\x83",
       42},  // no-break space, em space: Unicode white space
      {"+42", 42},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"4 2", 0},
      {"42x", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"4.2", 0},
      {"\xD9\xA4\xD9\xA2", 0},  // Arabic-Indic digits are not decimal digits here
      {"\xFF"
       "42",
       0},  // not UTF-8
      {std::string("4\0"
                   "2",
                   3),
       0},
      {"", 0},
      {" \n", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_signed_out_at(c.text), c.value) << "[" << c.text << "]";
}

// The result is the larger of the clock and the old value plus one. With the clock at 1000, an old
// value of 5000 gives 5001 and one of 999 gives 1000. The largest value has no successor, so there
// the sequence starts again from the clock.
TEST(SignedOutAtText, NextValueAlwaysGrows) {
  struct Case {
    int64_t now, old, next;
  };
  const std::vector<Case> cases = {
      {1000, 0, 1000},    {1000, 999, 1000},
      {1000, 1000, 1001},                           // same millisecond as the last sign-out
      {1000, 5000, 5001},                           // clock moved back
      {1000, -7, 1000},   {1000, INT64_MAX, 1000},  // old + 1 wraps to the smallest value
      {0, INT64_MAX, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_signed_out_at(c.now, c.old), c.next) << c.now << " after " << c.old;
  }
}

// A missing directory, a missing file and an empty file all read as 0, the same as never having
// signed out, so readers need no separate error path.
TEST_F(SigninDirFiles, MarkerReadsZeroWithoutDirectoryOrFile) {
  EXPECT_EQ(read_signed_out_at(dir_), 0);
  make_dir();
  EXPECT_EQ(read_signed_out_at(dir_), 0);
  write_file(marker_path(), "");
  EXPECT_EQ(read_signed_out_at(dir_), 0);
  write_file(marker_path(), " 1234567 \n");
  EXPECT_EQ(read_signed_out_at(dir_), 1234567);
}

TEST_F(SigninDirFiles, MarkerWriteCreatesPrivateDirectoryAndWritesNow) {
  // Without an earlier marker the clock value is stored as it is, so it must lie between the two
  // readings taken around the write.
  const int64_t before = now_ms();
  write_signed_out_at(dir_);
  const int64_t after = now_ms();
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string text = read_file(marker_path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const int64_t value = parse_signed_out_at(text);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

TEST_F(SigninDirFiles, MarkerWritesInOneMillisecondStillDiffer) {
  std::vector<int64_t> values;
  for (int i = 0; i < 50; ++i) {
    // Several of these writes can fall into one millisecond. Each must then build on the value
    // already in the file, not on the clock alone, or two sign-outs would look like one.
    write_signed_out_at(dir_);
    values.push_back(read_signed_out_at(dir_));
  }
  for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]) << "write " << i;
}

TEST_F(SigninDirFiles, MarkerAfterClockMovedBackAndAfterLargest) {
  make_dir();
  // One day ahead in milliseconds, as if the clock had been set back after the last sign-out. The
  // next value must be exactly one higher, not the smaller current time.
  const int64_t future = now_ms() + 86'400'000;
  write_file(marker_path(), std::to_string(future) + "\n");
  write_signed_out_at(dir_);
  EXPECT_EQ(read_file(marker_path()), std::to_string(future + 1) + "\n");

  // Adding one to the largest value would wrap, so the write has to fall back to the clock.
  write_file(marker_path(), "9223372036854775807\n");
  const int64_t before = now_ms();
  write_signed_out_at(dir_);
  EXPECT_GE(read_signed_out_at(dir_), before);
  EXPECT_LE(read_signed_out_at(dir_), now_ms());
}

TEST_F(SigninDirFiles, MarkerLinkIsNeitherReadNorWrittenThrough) {
  make_dir();
  const fs::path victim = root_ / "victim";
  write_file(victim, "77\n");
  // The target holds a valid 77, so a read that followed the link would return 77 instead of 0,
  // and a write that followed it would change the text compared below.
  fs::create_symlink(victim, marker_path());
  EXPECT_EQ(read_signed_out_at(dir_), 0);
  write_signed_out_at(dir_);
  EXPECT_EQ(read_file(victim), "77\n");
}

// ---- the directory must be this user's own ---------------------------------------

TEST_F(SigninDirFiles, DirectoryThatIsALinkIsRefused) {
  const fs::path elsewhere = root_ / "elsewhere";
  ASSERT_TRUE(fs::create_directories(elsewhere));
  // A valid marker in the link's target makes a followed link visible as 99.
  write_file(elsewhere / kSignedOutAtName, "99\n");
  // The parents must exist before the link can be made; dir_ itself must not.
  fs::create_directories(dir_.parent_path());
  fs::create_directory_symlink(elsewhere, dir_);

  auto lock = acquire_device_lock(dir_, 100ms);
  ASSERT_FALSE(lock.has_value());
  // A refused directory has to be reported differently from a lock that someone else holds, since
  // waiting would not help here.
  EXPECT_NE(lock.error(), kLockBusy);
  EXPECT_EQ(read_signed_out_at(dir_), 0);
  // A trailing "/" must not make the link count either.
  EXPECT_EQ(read_signed_out_at(dir_.string() + "/"), 0);
  // The write reports nothing to its caller, so its refusal only shows in the untouched target
  // below.
  write_signed_out_at(dir_);
  EXPECT_FALSE(fs::exists(elsewhere / kDeviceLockName));
  EXPECT_EQ(read_file(elsewhere / kSignedOutAtName), "99\n");
}

TEST_F(SigninDirFiles, DirectoryOfAnotherUserIsRefused) {
  // Root is needed for chown, and it also makes the test stricter: root passes ordinary permission
  // checks, so only a look at the owner can cause the refusal.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  make_dir();
  // The marker is written while the directory is still ours; its 99 would show up if the owner
  // were ignored.
  write_file(marker_path(), "99\n");
  ASSERT_EQ(chown(dir_.c_str(), 4242, 4242), 0);

  auto lock = acquire_device_lock(dir_, 100ms);
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error(), kLockBusy);
  EXPECT_FALSE(fs::exists(lock_path()));
  EXPECT_EQ(read_signed_out_at(dir_), 0);
  write_signed_out_at(dir_);
  EXPECT_EQ(read_file(marker_path()), "99\n");
}

TEST_F(SigninDirFiles, ExistingDirectoryOfOursIsUsed) {
  make_dir();
  auto lock = acquire_device_lock(dir_, 100ms);
  EXPECT_TRUE(lock.has_value());
}

TEST_F(SigninDirFiles, RelativeDirectoryIsUsedFromTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  {
    // The guard ends while root_ is still the working directory, so the relative path means the
    // same place when the lock is taken and when it is released.
    auto lock = acquire_device_lock("rel/signin", 100ms);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_TRUE(fs::exists(root_ / "rel" / "signin" / kDeviceLockName));
  }
  EXPECT_FALSE(fs::exists(root_ / "rel" / "signin" / kDeviceLockName));
  fs::current_path(old);
}

// ---- lock ------------------------------------------------------------------------

TEST_F(SigninDirFiles, LockFileHoldsThePidAndGoesWithTheGuard) {
  {
    auto lock = acquire_device_lock(dir_, 3s);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(lock->path(), lock_path());
    // The content is the process id and a line feed; other tests compare against it to see whose
    // file is in place.
    EXPECT_EQ(read_file(lock_path()), std::to_string(getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Leaving the block is enough: the guard's destructor removes the file without a call to
  // release.
  EXPECT_FALSE(fs::exists(lock_path()));
}

// The lock belongs to the guard, not to the process, so a second attempt from the same process has
// to wait out its limit and then fail as busy. The upper bound of 1 s shows that it also stops
// soon after its 200 ms.
TEST_F(SigninDirFiles, LockExcludesThisProcessToo) {
  auto first = acquire_device_lock(dir_, 3s);
  ASSERT_TRUE(first.has_value());
  const auto start = Clock::now();
  auto second = acquire_device_lock(dir_, 200ms);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kLockBusy);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1s);
  // No limit: a single attempt.
  auto third = acquire_device_lock(dir_, 0ms);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), kLockBusy);

  first->release();
  EXPECT_FALSE(first->held());
  // The temporary guard is destroyed at the end of this statement, which frees the lock again.
  EXPECT_TRUE(acquire_device_lock(dir_, 0ms).has_value());
}

TEST_F(SigninDirFiles, MovedGuardReleasesOnce) {
  auto lock = acquire_device_lock(dir_, 1s);
  ASSERT_TRUE(lock.has_value());
  // Moving hands over the duty to release. The old guard must stop holding, or its destructor
  // would release the lock a second time.
  DeviceLock moved = std::move(*lock);
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(moved.held());
  EXPECT_TRUE(fs::exists(lock_path()));
  moved.release();
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(SigninDirFiles, StaleFileIsTakenOverAtOnce) {
  make_dir();
  write_file(lock_path(), "999999\n");
  // The age is set after writing, because the write itself would make the file young again.
  set_age(lock_path(), -21s);
  const auto start = Clock::now();
  auto lock = acquire_device_lock(dir_, 3s);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  // Far below the 3 s limit, so the takeover did not come from waiting.
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(read_file(lock_path()), std::to_string(getpid()) + "\n");
}

TEST_F(SigninDirFiles, YoungAndFutureFilesAreWaitedFor) {
  make_dir();
  // A file 19 s old is still under the 20 s limit and stays so during the 150 ms wait. One dated
  // an hour ahead has a negative age and counts as live, not as stale. In each round the other
  // holder's content must survive.
  for (auto offset : {-19s, -1s, 0s, 3600s}) {
    write_file(lock_path(), "999999\n");
    set_age(lock_path(), offset);
    auto lock = acquire_device_lock(dir_, 150ms);
    ASSERT_FALSE(lock.has_value()) << "offset " << offset.count();
    EXPECT_EQ(lock.error(), kLockBusy);
    EXPECT_EQ(read_file(lock_path()), "999999\n");
  }
}

TEST_F(SigninDirFiles, LockFileLinkIsNotFollowed) {
  make_dir();
  // The target is never created, so the link dangles. Opening the lock path for creation through
  // the link would bring the target into being, which the checks on it below would notice.
  const fs::path victim = root_ / "victim";
  fs::create_symlink(victim, lock_path());
  auto live = acquire_device_lock(dir_, 100ms);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error(), kLockBusy);
  EXPECT_FALSE(fs::exists(victim));

  // A stale link is removed like a stale file; what it points at is not touched.
  set_age(lock_path(), -30s);
  auto lock = acquire_device_lock(dir_, 1s);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_FALSE(fs::is_symlink(lock_path()));
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(SigninDirFiles, ReleaseLeavesALockFileThatIsNotOurs) {
  auto lock = acquire_device_lock(dir_, 1s);
  ASSERT_TRUE(lock.has_value());
  // Our file was judged stale and replaced by another holder's, which comes
  // later (in life at least 20 s; here enough to tell the times apart).
  ASSERT_TRUE(fs::remove(lock_path()));
  // A new file may be given the inode number of the one just removed, so the gap makes sure that
  // at least the times differ.
  std::this_thread::sleep_for(50ms);
  write_file(lock_path(), "424242\n");
  lock->release();
  EXPECT_EQ(read_file(lock_path()), "424242\n");
}

// Age of a file's last write by the system clock.
std::chrono::nanoseconds age_of(const fs::path& path) {
  struct stat st {};
  // ASSERT cannot be used in a function that returns a value, so a failed stat is recorded and the
  // function goes on with a zeroed struct.
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative and is evened out by the sum: now 10.1 s and a write at
  // 8.9 s give 2 s - 0.8 s = 1.2 s.
  return std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
}

TEST_F(SigninDirFiles, AHeldLockFileNeverTurnsStale) {
  // Made to look 19 s old, the file is renewed within the renewal interval,
  // its content unchanged, so that no app can judge a live lock stale.
  auto lock = acquire_device_lock(dir_, 1s);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  set_age(lock_path(), -19s);
  // Nothing is called on the guard during this sleep, so the renewal has to happen on its own.
  // Without it the file would be the interval plus 19.5 s old, well over the bound checked next.
  std::this_thread::sleep_for(kLockRenewInterval + 500ms);
  EXPECT_LT(age_of(lock_path()), kLockRenewInterval + 1s);
  EXPECT_EQ(read_file(lock_path()), std::to_string(getpid()) + "\n");
  EXPECT_TRUE(lock->confirm());
  lock->release();
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(SigninDirFiles, ConfirmRenewsAndFailsOnceTheFileIsNoLongerOurs) {
  auto lock = acquire_device_lock(dir_, 1s);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  set_age(lock_path(), -10s);
  // Besides checking ownership, confirm renews the file at once: the age drops from 10 s to under
  // 1 s with no sleep in between.
  EXPECT_TRUE(lock->confirm());
  EXPECT_LT(age_of(lock_path()), 1s);
  // Another process took the file over: from then on the lock proves nothing,
  // and releasing it leaves the other's file alone.
  ASSERT_TRUE(fs::remove(lock_path()));
  write_file(lock_path(), "424242\n");
  EXPECT_FALSE(lock->confirm());
  // Asking again must not bring the lock back; the loss is final for this guard.
  EXPECT_FALSE(lock->confirm());
  lock->release();
  EXPECT_EQ(read_file(lock_path()), "424242\n");
}

TEST_F(SigninDirFiles, ParentThatIsAFileIsAnError) {
  write_file(root_ / "file", "x");
  // No directory can be made below a regular file, so this has to come back as an error of its own
  // and not as busy.
  auto lock = acquire_device_lock(root_ / "file" / "signin", 100ms);
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error(), kLockBusy);
}

}  // namespace
}  // namespace tovek::signin
