// Helpers for the shared sign-in tests against real components: processes
// with captured output, and a private D-Bus session with an unlocked
// gnome-keyring in a fresh home, torn down with the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovek::signin::testing {

namespace fs = std::filesystem;

// Environment changes for a child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// captured: both read by the test; closed: the child starts without them;
// reader_gone: both are pipes whose reading end is already closed.
enum class Streams { captured, closed, reader_gone };

struct Finished {
  int exit_code = -1;      // the exit status, or 128 + the signal's number
  bool timed_out = false;  // killed after the time limit
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

// Runs a program to its end (killed after `limit`), stdin from /dev/null.
Finished run_process(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60),
                     Streams streams = Streams::captured);

// A program left running in the background; stopped (SIGKILL) when dropped.
class Background {
 public:
  Background() = default;
  Background(const std::vector<std::string>& argv, const EnvChanges& env,
             const fs::path& output_file, int stdin_fd = -1);
  Background(Background&& o) noexcept;
  Background& operator=(Background&& o) noexcept;
  ~Background();
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the end; the exit status or 128 + signal; -1 when not started.
  int wait();
  void kill_now();

 private:
  pid_t pid_ = -1;
};

// A fresh directory under /tmp, removed when dropped.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The text itself when it holds none of `secrets`, otherwise a note that it
// was withheld: failure messages must not carry a token even from a test.
std::string shown(std::string_view text, std::initializer_list<std::string_view> secrets);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view text);

// A dbus-daemon of its own on a socket path (reachable from other network
// namespaces too) with gnome-keyring's secret service, unlocked by a random
// password, in a fresh HOME whose default collection exists. `start` also
// points this process at the bus (DBUS_SESSION_BUS_ADDRESS) and keeps GLib
// from ending the process when the bus goes away at `stop`.
class PrivateKeyring {
 public:
  PrivateKeyring() = default;
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;
  ~PrivateKeyring() { stop(); }

  // An empty text when all is up, else what went wrong.
  [[nodiscard]] std::string start();
  void stop();

  const fs::path& root() const { return root_; }
  std::string bus_address() const { return "unix:path=" + (root_ / "bus").string(); }
  // The environment a child needs to find this session's keyring.
  EnvChanges child_env() const;
  // Locks the login collection (unlocking it again would need a prompt,
  // which this session cannot show).
  [[nodiscard]] std::string lock_default_collection();

 private:
  fs::path root_;
  Background bus_;
  Background keyring_;
};

// A second bus with no secret service on it at all.
class EmptyBus {
 public:
  [[nodiscard]] std::string start(const fs::path& dir);
  std::string address() const { return address_; }

 private:
  Background bus_;
  std::string address_;
};

// A unix socket that accepts connections and never says a word: a bus that
// hangs. Served on a thread of its own until dropped.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path);
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  ~SilentSocket();
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread server_;
};

// The stand-in sign-in API server (signin_api_server.py) on 127.0.0.1 with a
// CA made for the run. Told before each call how to answer (a JSON scenario:
// "status", "body", "silent", ...); records every request it receives.
class ApiServer {
 public:
  ApiServer() = default;
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  ~ApiServer() { stop(); }

  [[nodiscard]] std::string start();
  void stop();
  const std::string& origin() const { return origin_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // How the next requests are answered; forgets the requests seen so far.
  void answer(std::string_view scenario_json);
  // The requests received since `answer`, one JSON text each.
  std::vector<std::string> requests() const;

 private:
  fs::path dir_;
  Background process_;
  std::string origin_;
};

}  // namespace tovek::signin::testing
