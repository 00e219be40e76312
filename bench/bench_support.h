// What the channel benchmarks share: a context whose window "bench" may call
// the given permissions from its local page, the bare engine channel the
// framework's channel is measured against, and running a script in a view.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "context.h"

namespace tovek::bench {

// Product and identifier name the web data of the run; `permissions` form the
// application's manifest and are all granted to the window "bench".
framework::Context bench_context(const std::string& product, const std::string& identifier,
                                 const std::vector<framework::Permission>& permissions);

// A window with a web view whose handler "bare" answers every message at
// once with the length of its "data" text ("ok" for anything else).
WebKitWebView* build_bare_view(WebKitWebContext* web_context);

// Called when a benchmark script fails; a figure with a failed run in it
// would mean nothing, so it must end the run.
using Failure = void (*)(const std::string& message);

// Runs `body` as an async function in `view` (from any thread but the main
// one) and answers its number.
double run_js(WebKitWebView* view, const std::string& body, Failure fail);

double median(std::vector<double> values);

// The benchmark proper, on a thread of its own once both pages have loaded.
using BenchBody = void (*)(framework::AppHandle app, WebKitWebView* framework_view,
                           WebKitWebView* bare_view);

// Builds the application from `context` with `handler`, runs `prepare` in its
// setup step, opens the window "bench" on the local page beside a bare view
// and then runs `body`. Never returns; a failure to build goes to `fail`.
[[noreturn]] void run_bench_app(framework::Context context, framework::CommandHandler handler,
                                BenchBody body, Failure fail,
                                std::function<void(framework::AppHandle)> prepare = {});

}  // namespace tovek::bench
