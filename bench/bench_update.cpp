// The installer transfer of an update against the bare engine channel, side
// by side in one run and one web context:
//
//   shell: a page sends a 64 MiB installer in 1 MiB pieces, base64 text, with
//          window.__TOVEK_IPC__.invoke('tovek_update_begin' / 'tovek_update_chunk')
//          through the capability check to the shell's own dispatcher and
//          update commands, which decode each piece and append it to the file
//          under the temporary directory (a private one for this run);
//   bare:  the same 64 texts posted with
//          window.webkit.messageHandlers.bare.postMessage({data}) and answered
//          at once with their length.
//
// The installer is made by the page from a fixed generator; every shell
// round's file is read back and compared byte for byte with what the same
// generator gives here, so that no figure counts a transfer that lost data.
// Each round is one transfer on each channel, who goes first alternating;
// the figures are the medians of the rounds, in MB (10^6 bytes of installer)
// per second, and the ratio is the median of the rounds' ratios, so that a
// change in the machine's load between rounds cancels out. Prints
// "NAME VALUE UNIT" lines and "ratio update_transfer VALUE" (shell time /
// bare time). Needs a display (tools/bench runs it under Xvfb).
#include <brotli/encode.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "backend.h"
#include "command.h"
#include "dispatcher.h"
#include "main_thread.h"
#include "page_api.h"
#include "update_commands.h"
#include "bench_support.h"

using namespace tovek::framework;
using tovek::bench::bench_context;
using tovek::bench::build_bare_view;
using tovek::bench::median;
using tovek::bench::run_js;

namespace {

constexpr int kRounds = 11;
constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr size_t kChunks = 64;
constexpr size_t kInstallerBytes = kChunkBytes * kChunks;
constexpr char kInstallerName[] = "tovek-bench-installer.AppImage";

// The private temporary directory of this run, removed however the run ends.
std::string g_temp_dir;

void remove_temp_dir() {
  std::error_code ignored;
  if (!g_temp_dir.empty()) std::filesystem::remove_all(g_temp_dir, ignored);
}

[[noreturn]] void fail(const std::string& message) {
  remove_temp_dir();
  std::fprintf(stderr, "bench_update: %s\n", message.c_str());
  std::fflush(nullptr);
  _exit(1);
}

// Only the two transfer commands, for the bench window's local page.
const std::vector<Permission> kPermissions = {
    Permission{"allow-update-transfer", {"tovek_update_begin", "tovek_update_chunk"}, {}}};

// The installer's bytes: xorshift32 words, least significant byte first. The
// page's script below writes the same generator in its own 32-bit arithmetic.
std::vector<uint8_t> expected_installer() {
  std::vector<uint8_t> bytes(kInstallerBytes);
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    for (size_t b = 0; b < 4; ++b) bytes[i + b] = static_cast<uint8_t>(x >> (8 * b));
  }
  return bytes;
}

// Leaves the 64 base64 pieces in window.__benchChunks; answers their total length.
std::string make_chunks_script() {
  return "const chunkBytes = " + std::to_string(kChunkBytes) +
         ", count = " + std::to_string(kChunks) +
         R"(;
    let x = 0x9E3779B9 | 0;
    const bytes = new Uint8Array(chunkBytes);
    const chunks = [];
    for (let c = 0; c < count; ++c) {
      for (let i = 0; i < chunkBytes; i += 4) {
        x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
        bytes[i] = x; bytes[i + 1] = x >>> 8; bytes[i + 2] = x >>> 16; bytes[i + 3] = x >>> 24;
      }
      let binary = '';
      for (let i = 0; i < chunkBytes; i += 0x8000) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      }
      chunks.push(btoa(binary));
    }
    window.__benchChunks = chunks;
    return chunks.reduce((n, s) => n + s.length, 0);)";
}

// One whole transfer through the page API; answers milliseconds. A call that
// fails, or a last answer other than the installer's size, fails the script.
std::string shell_transfer_script() {
  return std::string(R"(
    const ipc = window.__TOVEK_IPC__;
    const t0 = performance.now();
    await ipc.invoke('tovek_update_begin', {filename: ')") +
         kInstallerName + "', total: " + std::to_string(kInstallerBytes) + R"(});
    let received = 0;
    for (const data of window.__benchChunks) received = await ipc.invoke('tovek_update_chunk', {data});
    const ms = performance.now() - t0;
    if (received !== )" +
         std::to_string(kInstallerBytes) + R"() throw new Error('received ' + received);
    return ms;)";
}

// The same texts over the bare channel; answers milliseconds.
constexpr char kBareTransferScript[] = R"(
    const h = window.webkit.messageHandlers.bare;
    const chunks = window.__benchChunks;
    let answered = 0;
    const t0 = performance.now();
    for (const data of chunks) answered += Number(await h.postMessage({data}));
    const ms = performance.now() - t0;
    if (answered !== chunks.reduce((n, s) => n + s.length, 0)) throw new Error('lost text');
    return ms;)";


// The written installer must be the installer: its size, then every byte.
void verify_written(tovek::shell::UpdateState& state, const std::vector<uint8_t>& expected) {
  std::string path;
  uint64_t received = 0;
  {
    std::lock_guard lock(state.lock);
    if (!state.file) fail("no installer file after the transfer");
    path = *state.file;
    received = state.received;
  }
  if (received != expected.size())
    fail("the commands counted " + std::to_string(received) + " bytes");
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size != expected.size()) fail("the installer file has the wrong size");
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
  if (written != expected) fail("the installer file differs from the installer");
}

// FNV-1a, for a line on the standard error stream that names what was checked.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3u;
  return hash;
}

void run_bench(AppHandle app, WebKitWebView* shell_view, WebKitWebView* bare_view) {
  const std::vector<uint8_t> expected = expected_installer();
  const double base64_length = 4.0 * std::ceil(kChunkBytes / 3.0) * kChunks;
  for (WebKitWebView* view : {shell_view, bare_view}) {
    if (run_js(view, make_chunks_script(), fail) != base64_length) fail("the page made other pieces");
  }
  auto state = app.state<tovek::shell::UpdateState>();

  // Warm both paths up, then alternate.
  run_js(shell_view, shell_transfer_script(), fail);
  verify_written(*state, expected);
  run_js(bare_view, kBareTransferScript, fail);
  std::vector<double> shell, bare, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double shell_ms = 0, bare_ms = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        shell_ms = run_js(shell_view, shell_transfer_script(), fail);
        verify_written(*state, expected);
      } else {
        bare_ms = run_js(bare_view, kBareTransferScript, fail);
      }
    }
    shell.push_back(shell_ms);
    bare.push_back(bare_ms);
    ratios.push_back(shell_ms / bare_ms);
  }
  std::fprintf(stderr, "bench_update: %d transfers of %zu bytes verified (fnv1a %016llx)\n",
               kRounds + 1, expected.size(), static_cast<unsigned long long>(fnv1a(expected)));

  const double megabytes = static_cast<double>(kInstallerBytes) / 1e6;
  const double shell_ms = median(shell), bare_ms = median(bare);
  std::printf("update_transfer_shell %.1f MB/s\n", megabytes / (shell_ms / 1000));
  std::printf("update_transfer_bare %.1f MB/s\n", megabytes / (bare_ms / 1000));
  std::printf("ratio update_transfer %.3f\n", median(ratios));
  std::fflush(stdout);

  remove_temp_dir();
  app.exit(0);
}

}  // namespace

int main() {
  // The update commands write under the temporary directory: a private one.
  std::string base = std::filesystem::temp_directory_path().string() + "/tovek-bench-update.XXXXXX";
  if (mkdtemp(base.data()) == nullptr) fail("no temporary directory");
  g_temp_dir = base;
  setenv("TMPDIR", g_temp_dir.c_str(), 1);

  tovek::bench::run_bench_app(
      bench_context("Update Bench", "io.tovek.bench.update", kPermissions),
      tovek::shell::dispatch_command, run_bench, fail,
      [](AppHandle app) { (void)app.manage(std::make_shared<tovek::shell::UpdateState>()); });
}
