// The page-to-native command channel against the bare engine channel it is
// built on, in the same web view, interleaved in one run:
//
//   framework: window.__TOVEK_IPC__.invoke(...) -> key check, capability
//              check, argument decoding, dispatch, answer on the main thread;
//   bare:      window.webkit.messageHandlers.bare.postMessage(...) answered
//              at once by a script message handler with reply of the same
//              view, doing the same work (reading the text, making the
//              result text).
//
// Workloads: a trivial call (round trip), a command answered from a runtime
// worker, `tovek_window_ctl` (the shell's own dispatcher), a text argument of
// 16 KiB, 63 KiB (just under the size where the page API changes its form),
// 1 MiB and 16 MiB that the command reads in place, and a text result of
// 64 KiB, 1 MiB and 16 MiB. The three queued workloads compare with the bare
// round trip.
//
// The page's timer has 1 ms resolution, so the native side times the calls:
// each handler notes when its call arrived, and the time between two calls
// of one loop is a whole round trip. One script runs short blocks of calls
// (at least kBlockMs each), the two channels in turn, who goes first
// alternating; a block's figure is its mean time per call, and each pair of
// blocks gives a ratio. The printed ratio is the median of those ratios; the
// printed times are the medians of the blocks' figures. Each loop looks its
// entry point up once (the page API object, the bare handler).
// Prints "NAME_framework VALUE us", "NAME_bare VALUE us" and
// "ratio NAME VALUE" (framework / bare); "ratio ipc_megabyte" repeats the
// 1 MiB argument's under the name earlier runs used. Needs a display
// (tools/bench runs it under Xvfb).
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"
#include "backend.h"
#include "bench_support.h"
#include "command.h"
#include "dispatcher.h"
#include "main_thread.h"
#include "runtime.h"

using namespace tovek::framework;
using tovek::bench::bench_context;
using tovek::bench::median;
using tovek::bench::run_js;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_ipc: %s\n", message.c_str());
  std::fflush(nullptr);
  _exit(1);
}

const std::vector<Permission> kPermissions = {
    Permission{"allow-bench", {"bench_noop", "bench_len", "bench_text", "bench_task"}, {}},
    Permission{"allow-tovek-window-ctl", {"tovek_window_ctl"}, {}}};

constexpr double kBlockMs = 4;        // the shortest block of calls of one channel
constexpr double kWorkloadMs = 3000;  // about how long the blocks of a workload take
constexpr int kFewestPairs = 15, kMostPairs = 151;
constexpr size_t kLargestText = size_t(1) << 24;

// The text both channels answer results from.
const std::string& result_source() {
  static const std::string text(kLargestText, 'x');
  return text;
}

// When each call reached its handler, in order, and where the script ended
// a block (main thread only).
enum class Arrival { framework, bare, block_end };
std::vector<std::pair<Arrival, gint64>> arrivals;

void note_arrival(Arrival what) {
  arrivals.emplace_back(what, g_get_monotonic_time());
}

bool handle(CommandCall call) {
  note_arrival(Arrival::framework);
  const std::string& name = call.name();
  if (name == "bench_noop") {
    call.resolve(nullptr);
  } else if (name == "bench_len") {
    auto data = call.text_view("data");
    if (!data) return call.reject(data.error()), true;
    call.resolve(data->size());
  } else if (name == "bench_text") {
    auto size = call.optional_count("size");
    if (!size || !*size || **size > kLargestText) return call.reject("bench_text: bad size"), true;
    call.resolve(std::string_view(result_source()).substr(0, **size));
  } else if (name == "bench_task") {
    Runtime& runtime = call.app().runtime();
    runtime.spawn([call = std::move(call)]() mutable { call.resolve(nullptr); });
  } else {
    return tovek::shell::dispatch_command(std::move(call));
  }
  return true;
}

// The bare channel: {data: text} is answered with the text's length,
// {size: n} with a text of n characters, a number (the end of a block of the
// benchmark) with null, anything else with "ok".
gboolean bare_message_cb(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
  const bool block_end = jsc_value_is_number(value);
  note_arrival(block_end ? Arrival::block_end : Arrival::bare);
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* result = nullptr;
  if (block_end) {
    result = jsc_value_new_null(context);
  } else if (jsc_value_is_object(value) && jsc_value_object_has_property(value, "size")) {
    JSCValue* size = jsc_value_object_get_property(value, "size");
    auto n = std::min(size_t(std::max(jsc_value_to_double(size), 0.0)), kLargestText);
    g_object_unref(size);
    GBytes* bytes = g_bytes_new_static(result_source().data(), n);
    result = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
  } else if (jsc_value_is_object(value)) {
    JSCValue* data = jsc_value_object_get_property(value, "data");
    GBytes* bytes = jsc_value_to_string_as_bytes(data);
    result = jsc_value_new_number(context, double(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    g_object_unref(data);
  } else {
    result = jsc_value_new_string(context, "ok");
  }
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

void add_bare_channel(WebKitWebView* view) {
  run_on_main([view] {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(manager, "script-message-with-reply-received::bare",
                     G_CALLBACK(bare_message_cb), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare",
                                                                           nullptr);
  });
}

struct Workload {
  std::string name;
  std::string setup;      // run before each loop, not timed
  std::string framework;  // an expression awaited once per call
  std::string bare;
  std::string check;  // what the first answer `r` of each must satisfy
};

// `pairs` pairs of blocks of `n` calls, one block of each channel, who goes
// first alternating; both first answers are checked before. The end of each
// block is posted to the bare handler as a number.
std::string block_loop(const Workload& w, int n, int pairs) {
  const std::string check = "if (!(" + w.check + ")) throw new Error('wrong answer: ' + " +
                            "String(r).slice(0, 80)); await h.postMessage(0);";
  const std::string calls = "; ++i) await ";
  return "const h = window.webkit.messageHandlers.bare; const ipc = window.__TOVEK_IPC__; " +
         w.setup + "; let r = await " + w.framework + "; " + check + " r = await " + w.bare +
         "; " + check + " for (let p = 0; p < " + std::to_string(pairs) +
         "; ++p) { for (let turn = 0; turn < 2; ++turn) {" +
         " if ((turn === 0) === (p % 2 === 0)) { for (let i = 0; i < " + std::to_string(n) +
         calls + w.framework + "; } else { for (let i = 0; i < " + std::to_string(n) + calls +
         w.bare + "; } await h.postMessage(0); } } return 0;";
}

struct Block {
  bool framework;
  double us_per_call;
};

// The blocks noted since the last call, each timed from its first call to
// its last; blocks of a single call (the checks) are left out.
std::vector<Block> take_blocks() {
  std::vector<std::pair<Arrival, gint64>> taken;
  run_on_main([&] { taken.swap(arrivals); });
  std::vector<Block> blocks;
  size_t first = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i].first != Arrival::block_end) continue;
    if (i >= first + 2) {
      size_t calls = i - first;
      for (size_t k = first; k < i; ++k) {
        if (taken[k].first != taken[first].first) fail("calls of both channels in one block");
      }
      blocks.push_back({taken[first].first == Arrival::framework,
                        double(taken[i - 1].second - taken[first].second) / double(calls - 1)});
    }
    first = i + 1;
  }
  return blocks;
}

std::string text_of_size(size_t size) {
  return "const s = 'x'.repeat(" + std::to_string(size) + ")";
}

std::vector<Workload> workloads() {
  const std::string invoke = "ipc.invoke";
  const std::string bare_trivial = "h.postMessage('x')";
  std::vector<Workload> out = {
      {"ipc_roundtrip", "", invoke + "('bench_noop')", bare_trivial, "true"},
      {"ipc_task", "", invoke + "('bench_task')", bare_trivial, "true"},
      {"ipc_window_ctl", "", invoke + "('tovek_window_ctl', {op: 'framed'})", bare_trivial, "true"},
  };
  const std::pair<const char*, size_t> arguments[] = {{"ipc_arg_16k", 16 << 10},
                                                      {"ipc_arg_63k", 63 << 10},
                                                      {"ipc_arg_1m", 1 << 20},
                                                      {"ipc_arg_16m", 1 << 24}};
  for (auto [name, size] : arguments) {
    out.push_back({name, text_of_size(size), invoke + "('bench_len', {data: s})",
                   "h.postMessage({data: s})", "r === " + std::to_string(size)});
  }
  const std::pair<const char*, size_t> results[] = {
      {"ipc_result_64k", 64 << 10}, {"ipc_result_1m", 1 << 20}, {"ipc_result_16m", 1 << 24}};
  for (auto [name, size] : results) {
    std::string n = std::to_string(size);
    out.push_back({name, "", invoke + "('bench_text', {size: " + n + "})",
                   "h.postMessage({size: " + n + "})",
                   "typeof r === 'string' && r.length === " + n});
  }
  return out;
}

void run_bench(AppHandle app, WebKitWebView* view, WebKitWebView*) {
  add_bare_channel(view);
  // IPC_BENCH_ONLY=name1,name2 runs only those workloads (when tuning one).
  const char* only = std::getenv("IPC_BENCH_ONLY");
  for (const Workload& w : workloads()) {
    if (only != nullptr && !std::string_view(only).contains(w.name)) continue;
    // Warm both paths up and find how many calls make a block long enough.
    (void)take_blocks();
    run_js(view, block_loop(w, 3, 2), fail);
    double slowest = 0;
    for (const Block& block : take_blocks()) slowest = std::max(slowest, block.us_per_call);
    int n = std::max(2, int(std::ceil(kBlockMs * 1000 / std::max(slowest, 1.0))) + 1);
    int pairs = std::clamp(int(kWorkloadMs * 1000 / (2 * n * slowest)), kFewestPairs, kMostPairs);

    run_js(view, block_loop(w, n, pairs), fail);
    std::vector<Block> blocks = take_blocks();
    if (blocks.size() != size_t(2 * pairs)) fail(w.name + ": the calls came out of turn");
    std::vector<double> framework, bare, ratios;
    for (int p = 0; p < pairs; ++p) {
      const Block& one = blocks[2 * p];
      const Block& other = blocks[2 * p + 1];
      if (one.framework == other.framework) fail(w.name + ": two blocks of one channel in a row");
      const Block& f = one.framework ? one : other;
      const Block& b = one.framework ? other : one;
      framework.push_back(f.us_per_call);
      bare.push_back(b.us_per_call);
      ratios.push_back(f.us_per_call / b.us_per_call);
    }
    double ratio = median(ratios);
    std::printf("%s_framework %.1f us\n", w.name.c_str(), median(framework));
    std::printf("%s_bare %.1f us\n", w.name.c_str(), median(bare));
    std::printf("ratio %s %.3f\n", w.name.c_str(), ratio);
    if (w.name == "ipc_arg_1m") std::printf("ratio ipc_megabyte %.3f\n", ratio);
    std::fflush(stdout);
  }
  app.exit(0);
}

}  // namespace

int main() {
  tovek::bench::run_bench_app(bench_context("IPC Bench", "io.tovek.bench.ipc", kPermissions),
                              handle, run_bench, fail);
}
