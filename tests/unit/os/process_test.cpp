// Process start against the real system: real programs, real pipes, real
// descriptors. The programs used (sh, printf, head, tr, readlink) are part of
// every Debian base system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os.h"

namespace tovek::os {
namespace {

using Args = std::vector<std::string>;

ProcessOptions capture_both() {
  return {.in = Stream::inherit, .out = Stream::capture, .err = Stream::capture};
}

ProcessResult run_ok(const std::string& program, const Args& args, const ProcessOptions& options) {
  auto result = run_and_wait(program, args, options);
  EXPECT_TRUE(result.has_value()) << program << ": " << result.error();
  ProcessResult failed;
  failed.exit_code = -1;
  return result.value_or(failed);
}

// What a descriptor of this process points at ("/dev/null", "pipe:[123]").
std::string fd_target(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "(closed)" : target.string();
}

TEST(RunAndWait, ExitStatusOfTheChild) {
  struct Case {
    std::string program;
    Args args;
    int exit_code;
  };
  const Case cases[] = {
      {"true", {}, 0},
      {"false", {}, 1},
      {"sh", {"-c", "exit 42"}, 42},
      {"sh", {"-c", "exit 255"}, 255},
      {"sh", {"-c", "kill -TERM $$"}, 128 + 15},
      {"sh", {"-c", "kill -KILL $$"}, 128 + 9},
      {"/bin/true", {}, 0},  // a path, not searched
  };
  for (const Case& c : cases) {
    auto result = run_and_wait(c.program, c.args);
    ASSERT_TRUE(result.has_value()) << c.program << ": " << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.program << " " << testing::PrintToString(c.args);
  }
}

TEST(RunAndWait, ProgramThatCannotStartGivesTheSystemText) {
  const std::filesystem::path not_executable =
      std::filesystem::path(testing::TempDir()) / "tovek-not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read);

  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"tovek-no-such-program", "No such file or directory"},
      {"/nonexistent/dir/true", "No such file or directory"},
      {"", "No such file or directory"},
      {not_executable.string(), "Permission denied"},
      {"/tmp", "Permission denied"},  // a directory
  };
  for (const Case& c : cases) {
    auto result = run_and_wait(c.program, {}, capture_both());
    ASSERT_FALSE(result.has_value()) << '"' << c.program << "\" started";
    EXPECT_EQ(result.error(), c.error) << c.program;
    auto detached = spawn_detached(c.program, {});
    ASSERT_FALSE(detached.has_value()) << '"' << c.program << "\" started detached";
    EXPECT_EQ(detached.error(), c.error) << c.program;
  }
  std::filesystem::remove(not_executable);
}

// The system reads each argument up to its first NUL; what stood after it
// would be lost without a word, so nothing starts.
TEST(RunAndWait, ANulInTheProgramOrAnArgumentStartsNothing) {
  const std::filesystem::path marker = std::filesystem::path(testing::TempDir()) / "tovek-nul-ran";
  std::filesystem::remove(marker);
  using namespace std::string_literals;
  const std::string touch = "touch " + marker.string();
  struct Case {
    std::string program;
    Args args;
  };
  const Case cases[] = {
      {"sh", {"-c", touch + "\0; echo more"s}},
      {"sh", {"-c", touch, "\0"s}},
      {"sh\0 -c ignored"s, {"-c", touch}},
  };
  for (const Case& c : cases) {
    auto result = run_and_wait(c.program, c.args, capture_both());
    ASSERT_FALSE(result.has_value()) << "started " << testing::PrintToString(c.args);
    EXPECT_EQ(result.error(), kNulInArgument);
    auto detached = spawn_detached(c.program, c.args);
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error(), kNulInArgument);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a cut command ran";
}

TEST(RunAndWait, ArgumentsArriveWholeAndUninterpreted) {
  const Args args = {"[%s]\\n", "a b", "", "$HOME", "; echo x", "*", "'\"", "tab\there", "ü"};
  ProcessResult result = run_ok("printf", args, capture_both());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "[a b]\n[]\n[$HOME]\n[; echo x]\n[*]\n['\"]\n[tab\there]\n[ü]\n");
  EXPECT_EQ(result.err, "");
}

TEST(RunAndWait, CapturesOutputAndErrorApart) {
  ProcessResult result =
      run_ok("sh", {"-c", "printf out1; printf err1 >&2; printf out2; exit 3"}, capture_both());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "out1out2");
  EXPECT_EQ(result.err, "err1");
}

// Both streams far beyond a pipe's buffer, the error stream first: a reader
// that drained the output before the error would wait for ever here.
TEST(RunAndWait, LargeOutputOnBothStreamsDoesNotStall) {
  constexpr size_t kSize = 4 * 1024 * 1024;
  const std::string n = std::to_string(kSize);
  const std::string script = "head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n +
                             " /dev/zero | tr '\\0' o; head -c " + n +
                             " /dev/zero | tr '\\0' E >&2";
  ProcessResult result = run_ok("sh", {"-c", script}, capture_both());
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.out.size(), kSize);
  ASSERT_EQ(result.err.size(), 2 * kSize);
  EXPECT_EQ(result.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(result.err.find_first_not_of('e'), kSize);
  EXPECT_EQ(result.err.find_first_not_of('E', kSize), std::string::npos);
}

// The child reports where its standard streams point; inherited streams point
// where this process's do.
TEST(RunAndWait, StreamsAreInheritedDiscardedOrCaptured) {
  struct Case {
    ProcessOptions options;
    int fd;              // the child's stream to look at
    std::string target;  // what it points at; "" = same as this process's
  };
  const Case cases[] = {
      {{.in = Stream::discard, .out = Stream::capture, .err = Stream::inherit}, 0, "/dev/null"},
      {{.in = Stream::capture, .out = Stream::capture, .err = Stream::inherit}, 0, "/dev/null"},
      {{.in = Stream::inherit, .out = Stream::capture, .err = Stream::inherit}, 0, ""},
      {{.in = Stream::inherit, .out = Stream::discard, .err = Stream::capture}, 1, "/dev/null"},
      {{.in = Stream::inherit, .out = Stream::inherit, .err = Stream::capture}, 1, ""},
      {{.in = Stream::inherit, .out = Stream::capture, .err = Stream::discard}, 2, "/dev/null"},
      {{.in = Stream::inherit, .out = Stream::capture, .err = Stream::inherit}, 2, ""},
  };
  for (const Case& c : cases) {
    // Report on whichever stream is captured in this case.
    const bool report_on_out = c.options.out == Stream::capture;
    // Read the link before any redirection: dash redirects in the shell
    // process itself, which would change the very descriptor looked at.
    const std::string script = "t=$(readlink /proc/$$/fd/" + std::to_string(c.fd) +
                               "); echo \"$t\"" + (report_on_out ? "" : " >&2") +
                               "; echo seen; echo seen >&2";
    ProcessResult result = run_ok("sh", {"-c", script}, c.options);
    const std::string& report = report_on_out ? result.out : result.err;
    const std::string expected = c.target.empty() ? fd_target(c.fd) : c.target;
    EXPECT_EQ(report, expected + "\nseen\n") << "child fd " << c.fd;
    // A stream that is not captured leaves nothing in the result.
    if (c.options.out != Stream::capture) {
      EXPECT_EQ(result.out, "");
    }
    if (c.options.err != Stream::capture) {
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST(RunAndWait, DiscardedInputReadsAsEmpty) {
  ProcessResult result =
      run_ok("sh", {"-c", "cat; echo end"},
             {.in = Stream::discard, .out = Stream::capture, .err = Stream::capture});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "end\n");
}

// A descriptor this process opened without close-on-exec does not reach the
// child; one opened with it does not either.
TEST(RunAndWait, ChildSeesOnlyItsStandardStreams) {
  const int leaky = open("/dev/null", O_RDONLY);
  const int cloexec = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GT(leaky, 2);
  ASSERT_GT(cloexec, 2);
  ASSERT_EQ(fd_target(leaky), "/dev/null");  // open here, so the check below can fail
  const std::string script = "for fd in 3 4 5 6 7 8 9 " + std::to_string(leaky) + " " +
                             std::to_string(cloexec) +
                             "; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; echo checked";
  ProcessResult result = run_ok("sh", {"-c", script}, capture_both());
  EXPECT_EQ(result.out, "checked\n");
  close(leaky);
  close(cloexec);
}

TEST(RunAndWait, ChildInheritsTheEnvironmentAsSet) {
  env_set("TOVEK_OS_CHILD_VARIABLE", "from the parent");
  ProcessResult result = run_ok(
      "sh", {"-c", "printf '%s|%s' \"$TOVEK_OS_CHILD_VARIABLE\" \"${TOVEK_OS_UNSET-unset}\""},
      capture_both());
  unsetenv("TOVEK_OS_CHILD_VARIABLE");
  EXPECT_EQ(result.out, "from the parent|unset");
}

// Whatever this process ignores, the child starts with default dispositions:
// with SIGPIPE ignored here, "yes" would otherwise loop on write errors.
TEST(RunAndWait, ChildStartsWithDefaultSignalDispositions) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  std::string own;
  for (std::ifstream status("/proc/self/status");
       std::getline(status, own) && !own.starts_with("SigIgn:");) {
  }
  ASSERT_NE(std::stoull(own.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << own;
  ProcessResult result =
      run_ok("sh", {"-c", "grep -i '^SigIgn' /proc/self/status"}, capture_both());
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(result.out.starts_with("SigIgn:")) << result.out;
  const unsigned long long ignored = std::stoull(result.out.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result.out;
}

TEST(SpawnDetached, ReturnsAtOnceAndLeavesNoZombie) {
  const std::filesystem::path pid_file =
      std::filesystem::path(testing::TempDir()) / ("tovek-detached-" + std::to_string(getpid()));
  std::filesystem::remove(pid_file);
  // The child writes its pid only after the call has returned, so the call
  // cannot have waited for it.
  auto started = spawn_detached(
      "sh",
      {"-c", "sleep 0.2; echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", pid_file.string()},
      {.in = Stream::discard, .out = Stream::capture, .err = Stream::capture});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_FALSE(std::filesystem::exists(pid_file));

  // Polling against a generous deadline: a zombie never goes away, a reaped
  // child soon does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<pid_t> pid;
  while (!pid && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pid_file);
    pid_t value = 0;
    if (in >> value)
      pid = value;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(pid.has_value()) << "the detached child never ran";
  const std::filesystem::path proc = "/proc/" + std::to_string(*pid);
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string state;
  if (std::ifstream stat{proc / "stat"}) std::getline(stat, state);
  EXPECT_FALSE(std::filesystem::exists(proc)) << "child left behind: " << state;
  std::filesystem::remove(pid_file);
}

}  // namespace
}  // namespace tovek::os
