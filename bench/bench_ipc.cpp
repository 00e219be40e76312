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
// round trip. Every figure is a loop of enough calls to last at least
// kFigureMs (the page's timer has 1 ms resolution), run in turns with its
// bare counterpart; each printed figure is the median over kRounds rounds.
// Each loop looks its entry point up once (the page API object, the bare
// handler) and then calls it.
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

constexpr int kRounds = 11;
constexpr double kFigureMs = 150;
constexpr size_t kLargestText = size_t(1) << 24;

// The text both channels answer results from.
const std::string& result_source() {
  static const std::string text(kLargestText, 'x');
  return text;
}

bool handle(CommandCall call) {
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
// {size: n} with a text of n characters, anything else with "ok".
gboolean bare_message_cb(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* result = nullptr;
  if (jsc_value_is_object(value) && jsc_value_object_has_property(value, "size")) {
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

// A loop of `n` calls of `call`; answers milliseconds in all.
std::string timed_loop(const Workload& w, const std::string& call, int n) {
  return "const h = window.webkit.messageHandlers.bare; const ipc = window.__TOVEK_IPC__; " +
         w.setup + "; const first = await " + call + "; const r = first; if (!(" + w.check +
         ")) throw new Error('wrong answer: ' + String(first).slice(0, 80));" +
         " const t0 = performance.now(); for (let i = 0; i < " + std::to_string(n) +
         "; ++i) { await " + call + "; } return performance.now() - t0;";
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
    // Warm both paths up, and find how many calls make a figure long enough.
    int n = 3;
    for (;;) {
      double ms = std::min(run_js(view, timed_loop(w, w.framework, n), fail),
                           run_js(view, timed_loop(w, w.bare, n), fail));
      if (ms >= kFigureMs) break;
      n = int(std::ceil(n * std::min(8.0, 1.2 * kFigureMs / std::max(ms, 1.0))));
    }
    std::vector<double> framework, bare;
    for (int round = 0; round < kRounds; ++round) {
      // Who goes first alternates, so neither gains from the other's leftovers.
      bool framework_first = round % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        bool is_framework = (turn == 0) == framework_first;
        double ms = run_js(view, timed_loop(w, is_framework ? w.framework : w.bare, n), fail);
        if (ms < kFigureMs / 2)
          fail(w.name + ": a figure of " + std::to_string(ms) + " ms is too short");
        (is_framework ? framework : bare).push_back(ms * 1000 / n);
      }
    }
    double f = median(framework), b = median(bare);
    std::printf("%s_framework %.1f us\n", w.name.c_str(), f);
    std::printf("%s_bare %.1f us\n", w.name.c_str(), b);
    std::printf("ratio %s %.3f\n", w.name.c_str(), f / b);
    if (w.name == "ipc_arg_1m") std::printf("ratio ipc_megabyte %.3f\n", f / b);
    std::fflush(stdout);
  }
  app.exit(0);
}

}  // namespace

int main() {
  tovek::bench::run_bench_app(bench_context("IPC Bench", "io.tovek.bench.ipc", kPermissions),
                              handle, run_bench, fail);
}
