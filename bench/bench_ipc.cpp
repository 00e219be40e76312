// The page-to-native command channel against the bare engine channel it is
// built on, side by side in one run and one web context:
//
//   framework: window.__TOVEK_IPC__.invoke(...) -> key check, capability
//              check, JSON decoding, dispatch, answer on the main thread;
//   bare:      window.webkit.messageHandlers.bare.postMessage(...) answered
//              at once by a script message handler with reply.
//
// Workloads: a trivial call (round trip), and a call carrying a 1 MiB string
// that the command reads in place (and, as a third figure, copies). Rounds
// alternate between the two channels; each figure is the median of the
// rounds. Prints "NAME VALUE UNIT" lines and
// "ratio NAME VALUE" (framework / bare). Needs a display (tools/bench runs it
// under Xvfb).
#include <brotli/encode.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "backend.h"
#include "command.h"
#include "main_thread.h"
#include "page_api.h"
#include "bench_support.h"

using namespace tovek::framework;
using tovek::bench::bench_context;
using tovek::bench::build_bare_view;
using tovek::bench::median;
using tovek::bench::run_js;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_ipc: %s\n", message.c_str());
  std::fflush(nullptr);
  _exit(1);
}

const std::vector<Permission> kPermissions = {
    Permission{"allow-bench-noop", {"bench_noop"}, {}},
    Permission{"allow-bench-len", {"bench_len", "bench_len_copied"}, {}}};

constexpr int kRounds = 15;
constexpr int kTrivialCalls = 1000;
constexpr int kMegabyteCalls = 30;

bool handle(CommandCall call) {
  if (call.name() == "bench_noop") {
    call.resolve(nullptr);
    return true;
  }
  if (call.name() == "bench_len") {
    auto data = call.text_view("data");
    if (!data) {
      call.reject(data.error());
    } else {
      call.resolve(data->size());
    }
    return true;
  }
  if (call.name() == "bench_len_copied") {
    auto data = call.text("data");
    if (!data) {
      call.reject(data.error());
    } else {
      call.resolve(data->size());
    }
    return true;
  }
  return false;
}


// The loop both channels run: `call` is an expression awaited `n` times.
// Answers microseconds per call.
std::string timed_loop(const std::string& setup, const std::string& call, int n) {
  return setup + "; const t0 = performance.now(); for (let i = 0; i < " + std::to_string(n) +
         "; ++i) { await " + call + "; } return (performance.now() - t0) * 1000 / " +
         std::to_string(n) + ";";
}

void run_bench(AppHandle app, WebKitWebView* framework_view, WebKitWebView* bare_view) {
  const std::string mib = "const s = 'x'.repeat(1 << 20)";
  struct Workload {
    const char* name;
    std::string framework;
    std::string bare;
    int calls;
  };
  const Workload workloads[] = {
      {"ipc_roundtrip", timed_loop("", "window.__TOVEK_IPC__.invoke('bench_noop')", kTrivialCalls),
       timed_loop("const h = window.webkit.messageHandlers.bare", "h.postMessage('x')",
                  kTrivialCalls),
       kTrivialCalls},
      {"ipc_megabyte",
       timed_loop(mib, "window.__TOVEK_IPC__.invoke('bench_len', {data: s})", kMegabyteCalls),
       timed_loop(mib + "; const h = window.webkit.messageHandlers.bare",
                  "h.postMessage({data: s})", kMegabyteCalls),
       kMegabyteCalls},
      // The same, with the command taking its own copy of the text: what a
      // copy of a fresh megabyte costs the process comes on top.
      {"ipc_megabyte_copied",
       timed_loop(mib, "window.__TOVEK_IPC__.invoke('bench_len_copied', {data: s})",
                  kMegabyteCalls),
       timed_loop(mib + "; const h = window.webkit.messageHandlers.bare",
                  "h.postMessage({data: s})", kMegabyteCalls),
       kMegabyteCalls},
  };
  for (const Workload& w : workloads) {
    // Warm both paths up before measuring.
    run_js(framework_view, w.framework, fail);
    run_js(bare_view, w.bare, fail);
    std::vector<double> framework, bare;
    for (int round = 0; round < kRounds; ++round) {
      framework.push_back(run_js(framework_view, w.framework, fail));
      bare.push_back(run_js(bare_view, w.bare, fail));
    }
    double f = median(framework), b = median(bare);
    std::printf("%s_framework %.1f us\n", w.name, f);
    std::printf("%s_bare %.1f us\n", w.name, b);
    std::printf("ratio %s %.3f\n", w.name, f / b);
    std::fflush(stdout);
  }
  app.exit(0);
}

}  // namespace

int main() {
  tovek::bench::run_bench_app(bench_context("IPC Bench", "io.tovek.bench.ipc", kPermissions), handle,
                              run_bench, fail);
}
