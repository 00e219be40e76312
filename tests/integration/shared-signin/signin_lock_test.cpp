// The device lock between real processes: a holder elsewhere, a holder that
// died, a lock file dated in the future, eight processes doing
// read-modify-write under the lock, and many processes going for one stale
// file at the same moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "signin_context.h"
#include "signin_dir.h"
#include "signin_test_support.h"

namespace tovek::signin {
namespace {

using namespace std::chrono_literals;
using namespace tovek::signin::testing;
using Clock = std::chrono::steady_clock;

const std::string kTool = SIGNIN_TEST_TOOL;

void set_age(const fs::path& p, std::chrono::seconds offset_from_now) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec += offset_from_now.count();
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class LockProcesses : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "signin"; }
  fs::path lock_file() const { return dir() / kDeviceLockName; }

  // Starts `hold` in the background and waits until it holds the lock.
  Background start_holder(int ms) {
    const fs::path out = tmp_.path() / ("holder-" + std::to_string(holders_++));
    Background holder({kTool, "hold", dir().string(), std::to_string(ms)}, {}, out);
    const auto give_up = Clock::now() + 5s;
    while (read_file(out).find("held") == std::string::npos && Clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(read_file(out).find("held"), std::string::npos) << "the holder never held the lock";
    return holder;
  }

  TempDir tmp_{"signin-lock-test"};
  int holders_ = 0;
};

TEST_F(LockProcesses, HolderElsewhereMakesUsBusyAfterTheLimit) {
  Background holder = start_holder(10'000);
  const auto start = Clock::now();
  auto lock = acquire_device_lock(dir(), kLockTimeout);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), kLockBusy);
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 3s + 500ms);
  EXPECT_EQ(read_file(lock_file()), std::to_string(holder.pid()) + "\n");
}

TEST_F(LockProcesses, ReleasedElsewhereIsTakenWhileWaiting) {
  Background holder = start_holder(600);
  const auto start = Clock::now();
  auto lock = acquire_device_lock(dir(), kLockTimeout);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(LockProcesses, DeadHoldersFileIsTakenOnceStale) {
  Background holder = start_holder(60'000);
  holder.kill_now();  // dies holding: the file stays behind
  ASSERT_TRUE(fs::exists(lock_file()));

  set_age(lock_file(), -19s);
  auto young = acquire_device_lock(dir(), 200ms);
  ASSERT_FALSE(young.has_value()) << "a 19 s old file is live";

  set_age(lock_file(), -21s);
  const auto start = Clock::now();
  auto lock = acquire_device_lock(dir(), kLockTimeout);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_LT(Clock::now() - start, 200ms);
  EXPECT_EQ(read_file(lock_file()), std::to_string(getpid()) + "\n");
}

TEST_F(LockProcesses, FutureDatedFileIsWaitedForTheWholeLimit) {
  fs::create_directories(dir());
  write_file(lock_file(), "1\n");
  set_age(lock_file(), 3600s);
  const auto start = Clock::now();
  auto lock = acquire_device_lock(dir(), kLockTimeout);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), kLockBusy);
  EXPECT_GE(Clock::now() - start, 3s);
  EXPECT_EQ(read_file(lock_file()), "1\n");
}

// Starts `n` tool processes with `args`, lets them go at once (their standard
// input closes) and answers their exit codes.
std::vector<int> run_together(int n, const std::vector<std::string>& args, const fs::path& logs) {
  int go[2];
  EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
  std::vector<Background> workers;
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    workers.emplace_back(argv, EnvChanges{}, logs / ("worker-" + std::to_string(i)), go[0]);
    EXPECT_TRUE(workers.back().running());
  }
  close(go[0]);
  close(go[1]);
  std::vector<int> codes;
  for (Background& w : workers) codes.push_back(w.wait());
  return codes;
}

TEST_F(LockProcesses, EightProcessesLoseNoUpdate) {
  constexpr int kProcesses = 8;
  constexpr int kEach = 25;
  const fs::path counter = tmp_.path() / "counter";
  write_file(counter, "0\n");
  std::vector<int> codes = run_together(
      kProcesses, {"count", dir().string(), counter.string(), std::to_string(kEach)}, tmp_.path());
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(codes[i], 0) << "worker " << i;
  EXPECT_EQ(read_file(counter), std::to_string(kProcesses * kEach) + "\n");
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(LockProcesses, ProcessesRacingForOneStaleFileNeverHoldItTogether) {
  // A careless takeover lets two holders overlap only when two processes
  // interleave within microseconds. More processes than cores, all let go at
  // once, each trying only once (no wait: the race is in the first moment),
  // over many rounds make that near certain for such a takeover.
  constexpr int kRounds = 150;
  const int processes = static_cast<int>(std::thread::hardware_concurrency()) + 8;
  const fs::path probe = tmp_.path() / "inside";
  fs::create_directories(dir());
  for (int round = 0; round < kRounds; ++round) {
    write_file(lock_file(), "1\n");
    set_age(lock_file(), -30s);
    std::vector<int> codes =
        run_together(processes, {"race", dir().string(), probe.string(), "3", "0"}, tmp_.path());
    int holders = 0;
    for (int i = 0; i < processes; ++i) {
      ASSERT_NE(codes[i], 3) << "two holders at once in round " << round;
      ASSERT_TRUE(codes[i] == 0 || codes[i] == 4) << "worker " << i << " ended with " << codes[i];
      holders += codes[i] == 0;
    }
    ASSERT_GE(holders, 1) << "nobody took the stale lock in round " << round;
    ASSERT_FALSE(fs::exists(lock_file())) << "round " << round;
  }
}

}  // namespace
}  // namespace tovek::signin
