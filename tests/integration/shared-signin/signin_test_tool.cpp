// A small program that the sign-in tests start as separate processes, so that
// the lock meets real competitors and the vault meets a bus chosen per run.
//
//   hold DIR MS              take the lock, print "held", keep it MS ms
//   count DIR FILE N         N times under the lock: read FILE, add 1, write it
//   race DIR PROBE HOLD_MS LIMIT_MS
//                            take the lock within LIMIT_MS, then create PROBE
//                            exclusively (exit 3 when it exists: two holders)
//                            and keep it HOLD_MS ms
//   vault-read               "record", "none" or "error"
//   vault-store              stores standard input's text; "stored" or "error"
//   vault-delete             removes the entry; "deleted" or "error"
//
// "count" and "race" wait for standard input to close before they begin, so
// that a test can let all of them go at the same moment. Exit 4: lock busy.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "signin_context.h"
#include "signin_dir.h"
#include "vault.h"

namespace {

using namespace std::chrono_literals;
using tovek::signin::acquire_device_lock;
using tovek::signin::kLockTimeout;

constexpr int kExitOverlap = 3;
constexpr int kExitBusy = 4;
constexpr int kExitUsage = 64;

void wait_for_start() {
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0 || errno == EINTR) {
  }
}

int hold(const std::string& dir, int ms) {
  auto lock = acquire_device_lock(dir, kLockTimeout);
  if (!lock) return kExitBusy;
  std::cout << "held" << std::endl;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

int count(const std::string& dir, const std::string& file, int n) {
  wait_for_start();
  int busy = 0;
  for (int done = 0; done < n;) {
    auto lock = acquire_device_lock(dir, kLockTimeout);
    if (!lock) {
      // A turn lost to the others is no update; many in a row mean trouble.
      if (++busy > 20) return kExitBusy;
      continue;
    }
    long value = 0;
    std::ifstream(file) >> value;
    // Give a second holder every chance to read the same value.
    std::this_thread::sleep_for(1ms);
    std::ofstream(file, std::ios::trunc) << value + 1 << "\n";
    ++done;
  }
  return 0;
}

int race(const std::string& dir, const std::string& probe, int hold_ms, int limit_ms) {
  wait_for_start();
  auto lock = acquire_device_lock(dir, std::chrono::milliseconds(limit_ms));
  if (!lock) return kExitBusy;
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return kExitOverlap;
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  unlink(probe.c_str());
  return 0;
}

int vault_read() {
  const auto ctx = tovek::signin::make_signin_context();
  auto record = tovek::signin::read_shared_record(ctx);
  std::cout << (!record ? "error" : *record ? "record" : "none") << std::endl;
  return 0;
}

int vault_store() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto ctx = tovek::signin::make_signin_context();
  std::cout << (tovek::signin::vault_store(ctx, text) ? "stored" : "error") << std::endl;
  return 0;
}

int vault_delete() {
  const auto ctx = tovek::signin::make_signin_context();
  std::cout << (tovek::signin::vault_delete(ctx) ? "deleted" : "error") << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int code = kExitUsage;
  if (mode == "hold" && argc == 4)
    code = hold(argv[2], std::atoi(argv[3]));
  else if (mode == "count" && argc == 5)
    code = count(argv[2], argv[3], std::atoi(argv[4]));
  else if (mode == "race" && argc == 6) {
    code = race(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  } else if (mode == "vault-read" && argc == 2)
    code = vault_read();
  else if (mode == "vault-store" && argc == 2)
    code = vault_store();
  else if (mode == "vault-delete" && argc == 2)
    code = vault_delete();
  std::fflush(nullptr);
  // A vault call given up on may still be running on its own thread.
  std::_Exit(code);
}
