/*
 * Gives the sign-in tests real processes and sockets to run against: commands with captured
 * output, a private D-Bus session with a keyring, an API server in python3 and a socket that
 * accepts but never replies. Child processes all go through one posix_spawnp wrapper; Background
 * owns the pid of a long-running one, while run_process reaps its own child. The start() functions
 * return an empty string on success and an error text otherwise, and poll with a deadline until
 * the service can be used. Starting the keyring also points this process's own session bus address
 * at the private bus, so it must come before anything here connects to the session bus.
 */
#include "signin_test_support.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace tovek::signin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A name in `changes` first drops the inherited variable and is then added back only if it has a
// value. So {"HOME", "/x"} replaces HOME, and {"DISPLAY", nullopt} leaves DISPLAY unset in the
// child.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while the
// result is used. The closing null ends the array, as exec requires.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL, signal 9, gives 128 + 9 =
// 137.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env,
            posix_spawn_file_actions_t* actions) {
  // Copies are needed because the argument arrays take non-const char pointers. They live until
  // posix_spawnp returns, by which time the child has its own.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_with(env);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(envs);
  pid_t pid = -1;
  if (posix_spawnp(&pid, c_args[0], actions, nullptr, c_args.data(), c_env.data()) != 0) return -1;
  return pid;
}

// Each byte gives two digits: 0xAF has 10 in its high half and 15 in its low half, which gives
// "af". The result is twice as long as `bytes`.
std::string random_hex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char b = static_cast<unsigned char>(in.get());
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// EXTERNAL identifies a client by the user id the socket reports, and the open policy lets the
// keyring daemon own its well-known name.
std::string bus_config(const fs::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

bool accepts_connections(const fs::path& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address and the size minus one keep the path null-terminated. The path has to fit
  // into sun_path, which is 108 bytes on Linux including the null.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Starts a dbus-daemon with no service directories (nothing is activated on
// demand) on `dir`/bus and waits for its socket.
std::string start_bus(const fs::path& dir, Background& bus) {
  write_file(dir / "bus.conf", bus_config(dir / "bus"));
  // --nofork keeps the daemon a direct child, so the pid held by `bus` is the daemon itself and
  // killing it ends the bus.
  bus = Background(
      {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
      {}, dir / "dbus.log");
  if (!bus.running()) return "dbus-daemon could not be started";
  // The socket file appears at bind(), before the daemon listens: wait
  // until a connection is taken.
  const auto give_up = Clock::now() + 10s;
  while (!accepts_connections(dir / "bus")) {
    if (Clock::now() > give_up) return "dbus-daemon did not open its socket";
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Returns null on any error, including a reply of another type than `reply_type` or none within
// 5000 ms. The caller owns the reply and must unref it; a floating `args` is consumed by the call.
GVariant* call_sync(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                    const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) g_error_free(error);
  return reply;
}

}  // namespace

// ---- processes ----------------------------------------------------------------------

Finished run_process(const std::vector<std::string>& argv, const EnvChanges& env,
                     std::chrono::milliseconds limit, Streams streams) {
  Finished result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec leaves the child only the copies made on 1 and 2. A stray write end in a child
  // would keep the reader from ever seeing end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams != Streams::closed) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addclose(&actions, 2);
  }
  const auto start = Clock::now();
  pid_t pid = spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write ends, or the loop below would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // With both read ends closed, a child that writes meets a broken pipe. The -1 marks stop the
  // later loop from closing the descriptors twice, and the zero count skips the read loop.
  if (streams == Streams::reader_gone) {
    for (auto& f : fds) {
      close(f.fd);
      f.fd = -1;
    }
    open_count = 0;
    // Nothing to read: wait for the end (or the limit) here.
    while (Clock::now() < start + limit) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        result.exit_code = status_code(status);
        return result;
      }
      std::this_thread::sleep_for(5ms);
    }
    // The killed child is reaped by the shared waitpid() at the end of the function.
    kill(pid, SIGKILL);
    result.timed_out = true;
  }
  while (open_count > 0) {
    // The time left is worked out anew in each round, so the limit covers the whole run and not
    // each wait for output.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll() ignores negative descriptors, so a finished stream is skipped. A pipe closed with
      // nothing left to read may report only POLLHUP, and read() then returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // Reaps the child whether it ended by itself or was killed. One killed at the limit gives 137
  // along with timed_out.
  waitpid(pid, &status, 0);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.exit_code = status_code(status);
  return result;
}

Background::Background(const std::vector<std::string>& argv, const EnvChanges& env,
                       const fs::path& output_file, int stdin_fd) {
  // A failed spawn leaves pid_ at -1, which wait() answers with -1 and kill_now() ignores.
  // `stdin_fd` is only duplicated, so the caller still has to close its own copy.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // File actions run in the order they were added, so descriptor 1 is already the output file.
  // Sharing it keeps stdout and stderr in one log without overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_ = spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
}

// The source is left at -1, so exactly one object kills and reaps the child.
Background::Background(Background&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
Background& Background::operator=(Background&& o) noexcept {
  if (this != &o) {
    // The process held so far must end before its pid is overwritten, or nobody could stop it any
    // more.
    kill_now();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}
Background::~Background() {
  kill_now();
}

int Background::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the number may be given to another process, so it is forgotten before a later
  // kill_now() could signal it.
  pid_ = -1;
  return status_code(status);
}

// SIGKILL cannot be caught, so waiting for the child needs no limit. A second call does nothing,
// which lets a stop() come before the destructor.
void Background::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// ---- files ------------------------------------------------------------------------

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp() replaces the six X characters in place, so `pattern` becomes the real path. On
  // failure path_ stays empty, and the destructor then removes nothing.
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string shown(std::string_view text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view s : secrets) {
    // One match withholds the whole text. Empty secrets are skipped because an empty string is
    // found in any text and would hide everything.
    if (!s.empty() && text.find(s) != std::string_view::npos) {
      return "<" + std::to_string(text.size()) + " bytes withheld: they hold a secret>";
    }
  }
  return "[" + std::string(text) + "]";
}

// A file that cannot be opened reads as an empty string, which requests() relies on when no call
// has been logged.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file on
  // return. Missing directories are not created.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---- keyring -------------------------------------------------------------------------

EnvChanges PrivateKeyring::child_env() const {
  // Home, data and runtime directories all lie under root_, which keeps the daemon away from the
  // user's own keyrings. The nullopt entries remove the display variables, so no prompt can open
  // on the desktop.
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_address()},
          {"HOME", (root_ / "home").string()},
          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
          {"XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()},
          {"XDG_CONFIG_HOME", (root_ / "home" / ".config").string()},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"GNOME_KEYRING_CONTROL", std::nullopt}};
}

std::string PrivateKeyring::start() {
  char pattern[] = "/tmp/signin-keyring-XXXXXX";
  if (!mkdtemp(pattern)) return "no temporary directory";
  root_ = pattern;
  fs::create_directories(root_ / "home");
  fs::create_directory(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);

  // The bus has to run first, because the keyring daemon registers its name there.
  if (std::string e = start_bus(root_, bus_); !e.empty()) return e;

  // The password goes in on standard input and is never written anywhere.
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return "no pipe";
  keyring_ =
      Background({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                 child_env(), root_ / "keyring.log", in[0]);
  close(in[0]);
  // 16 bytes give 32 characters. The password is gone when start() returns, so a collection locked
  // later cannot be unlocked with it again.
  const std::string password = random_hex(16);
  (void)!write(in[1], password.data(), password.size());
  // Closing the write end marks the end of the password. Close-on-exec kept this end out of the
  // daemon, which could otherwise wait for more input forever.
  close(in[1]);
  if (!keyring_.running()) return "gnome-keyring-daemon could not be started";

  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
  GError* error = nullptr;
  // GLib takes the address from the environment when it first connects and then shares that
  // connection, so the variable has to be set before this call.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no bus";
    if (error) g_error_free(error);
    return "the private bus cannot be reached: " + text;
  }
  // This same connection serves libsecret in this process; the bus going
  // away at stop() must not end the test process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  const auto give_up = Clock::now() + 15s;
  // Ready takes two steps: the service name has an owner, and the "default" alias leads to a
  // collection. The service answers "/" while there is none, and storing a secret would then have
  // no place to go.
  for (;;) {
    bool ready = false;
    if (GVariant* owner =
            call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)")) {
      gboolean has = FALSE;
      g_variant_get(owner, "(b)", &has);
      g_variant_unref(owner);
      if (has) {
        if (GVariant* alias = call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.Secret.Service", "ReadAlias",
                                        g_variant_new("(s)", "default"), "(o)")) {
          const char* path = nullptr;
          // "&o" borrows the string from the reply, so `path` is compared before `alias` is
          // released.
          g_variant_get(alias, "(&o)", &path);
          ready = path && std::strcmp(path, "/") != 0;
          g_variant_unref(alias);
        }
      }
    }
    if (ready) break;
    if (Clock::now() > give_up) {
      g_object_unref(bus);
      return "the keyring did not come up: " + read_file(root_ / "keyring.log");
    }
    std::this_thread::sleep_for(20ms);
  }
  g_object_unref(bus);  // GLib keeps the shared connection alive
  return {};
}

std::string PrivateKeyring::lock_default_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return "no bus";
  }
  std::string result;
  GVariant* alias = call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service", "ReadAlias",
                              g_variant_new("(s)", "default"), "(o)");
  if (!alias) {
    result = "no default collection";
  } else {
    const char* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    // The null ends the list for "^ao". `path` still belongs to `alias`, which is therefore
    // released only after the Lock call.
    const char* paths[] = {path, nullptr};
    GVariant* locked =
        call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                  "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths), "(aoo)");
    if (!locked)
      result = "Lock failed";
    else
      g_variant_unref(locked);
    g_variant_unref(alias);
  }
  g_object_unref(bus);
  return result;
}

// Both daemons are dead before their directory goes, so neither can write into it again. Clearing
// root_ makes a second call harmless.
void PrivateKeyring::stop() {
  keyring_.kill_now();
  bus_.kill_now();
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
  root_.clear();
}

// Nothing owns the secrets name on this bus. Unlike the keyring's start(), it leaves this
// process's environment alone and only records the address.
std::string EmptyBus::start(const fs::path& dir) {
  fs::create_directories(dir);
  if (std::string e = start_bus(dir, bus_); !e.empty()) return e;
  address_ = "unix:path=" + (dir / "bus").string();
  return {};
}

// ---- a socket that never answers --------------------------------------------------------

SilentSocket::SilentSocket(const fs::path& path) : path_(path) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 16);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  server_ = std::thread([this] {
    // Accepted connections are kept until the end, because closing one would give the client an
    // end of file instead of silence.
    std::vector<int> accepted;
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted.push_back(fd);  // kept open, never read or written
      }
    }
    for (int fd : accepted) close(fd);
  });
}

SilentSocket::~SilentSocket() {
  // The byte wakes the poll() that otherwise waits without limit. The thread must be joined before
  // the descriptors it uses are closed.
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
  if (server_.joinable()) server_.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
  std::error_code ec;
  // Closing a Unix socket leaves its file behind, so the file is removed separately.
  fs::remove(path_, ec);
}

// ---- the stand-in API server --------------------------------------------------------------

std::string ApiServer::start() {
  char pattern[] = "/tmp/signin-api-XXXXXX";
  if (!mkdtemp(pattern)) return "no temporary directory";
  dir_ = pattern;
  process_ = Background({"python3", SIGNIN_TEST_SERVER, dir_.string()}, {}, dir_ / "server.log");
  if (!process_.running()) return "python3 could not be started";
  const auto give_up = Clock::now() + 20s;
  // The port file is the server's sign that it is up.
  while (!fs::exists(dir_ / "port")) {
    if (Clock::now() > give_up)
      return "the API server did not start: " + read_file(dir_ / "server.log");
    std::this_thread::sleep_for(20ms);
  }
  origin_ = "https://127.0.0.1:" + read_file(dir_ / "port");
  return {};
}

void ApiServer::stop() {
  process_.kill_now();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  dir_.clear();
}

// Deleting the log first makes requests() count only calls made since the latest answer(). The
// rename swaps the scenario in one step, so a reader finds the old or the new text, never half of
// it.
void ApiServer::answer(std::string_view scenario_json) {
  std::error_code ec;
  fs::remove(dir_ / "requests.jsonl", ec);
  write_file(dir_ / "scenario.tmp", scenario_json);
  fs::rename(dir_ / "scenario.tmp", dir_ / "scenario.json");
}

std::vector<std::string> ApiServer::requests() const {
  std::vector<std::string> out;
  // The log holds one request per line, returned unparsed. A missing log gives an empty list.
  std::istringstream in(read_file(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace tovek::signin::testing
