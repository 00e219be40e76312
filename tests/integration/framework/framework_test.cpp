// The framework in a real application: real GTK windows with WebKitGTK web
// views under Xvfb and a window manager, pages from the asset protocol and
// from a real HTTPS server on 127.0.0.1:443 (in a network namespace of the
// test's own), driven through the page API.
//
// The application runs for real on the main thread; the tests run on a
// second thread and reach it only through the framework's own handles.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "app.h"
#include "backend.h"
#include "harness.h"
#include "main_thread.h"
#include "os.h"
#include "web_error.h"

namespace tovek::framework::test {
namespace {

// Assigned once by the setup step in main, before the test thread starts, so the tests read it
// without a lock. It is empty until then.
std::optional<AppHandle> g_app;
// Borrowed from ServerEnvironment, which owns the server. It is set once the server is listening
// and may be used until that environment's TearDown.
HttpsServer* g_server = nullptr;

// Hands out a copy of the handle. The optional is not checked, so a call is valid only after the
// setup step has stored the handle.
AppHandle app() {
  return *g_app;
}

// For addresses the tests write themselves: one that does not parse is a mistake in the test, so
// the process ends at once and no result type has to be passed around.
url::Url parse_url(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed) std::abort();
  return *parsed;
}

// One application serves all the tests, so what a test leaves behind is visible to the next. The
// helpers open windows from the test thread, and TearDown closes them again.
class FrameworkTest : public testing::Test {
 protected:
  // Returns as soon as the window is built, without waiting for its page. Tests that look at a
  // load in progress need that; the others call wait_loaded themselves or use open_local or
  // open_remote.
  Window open(const std::string& label, WindowContent content,
              std::function<void(WindowSpec&)> adjust = {}) {
    WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.content = std::move(content);
    spec.inner_size = {640, 480};
    // Runs after the defaults are in place, so a test can override any of them, the label and
    // content included.
    if (adjust) adjust(spec);
    auto window = app().build_window(std::move(spec));
    if (!window) ADD_FAILURE() << window.error();
    return *window;
  }
  Window open_local(const std::string& label, const std::string& page = "index.html") {
    Window window = open(label, AssetContent{page});
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a Window cannot do. The window is handed back even if the load did not finish.
    EXPECT_TRUE(wait_loaded(window, "tovek-asset://localhost/" + page));
    return window;
  }
  // The path carries its own leading slash and may carry a query, so "/set-cookie?first" goes
  // straight after the origin. The full address is also what wait_loaded compares with.
  Window open_remote(const std::string& label, const std::string& path) {
    std::string address = g_server->origin() + path;
    Window window = open(label, ExternalContent{parse_url(address)});
    EXPECT_TRUE(wait_loaded(window, address));
    return window;
  }

  // Runs an expression in the page; answers {ok, value, type}.
  static nlohmann::json settle(const Window& window, const std::string& expression) {
    // The await stands inside the try, so a rejected promise lands in the catch and becomes ok:
    // false. Only that branch adds "type", which lets a test tell a plain string from an Error
    // object; a resolved answer has exactly two members.
    auto result = run_js(window, "try { return {ok: true, value: await (" + expression +
                                     ")}; } catch (e) { return {ok: false, value: e, type: "
                                     "typeof e}; }");
    // A script that could not be run takes the shape of a rejection, but without "type". The
    // caller's comparison then fails with the message in view.
    if (!result) return {{"ok", false}, {"value", "script error: " + result.error()}};
    return *result;
  }

  void TearDown() override {
    // Without this, a label such as "main" would stay taken and the next test's window would be
    // refused. Windows a test has closed itself need nothing more, and the results are dropped.
    for (const Window& window : app().windows()) (void)window.close();
  }
};

// ---- the command channel ------------------------------------------------------------------

TEST_F(FrameworkTest, ALocalPageCallsCommandsAndGetsResultsAndErrorsBack) {
  Window window = open_local("main");
  // The value is the result when the promise resolves and the rejection itself when it does not,
  // so one comparison covers both outcomes.
  struct Case {
    const char* expression;
    bool resolves;
    nlohmann::json value;
  };
  // The byte rows check that a view is sent by its own range: Uint16Array([1, 2]).subarray(1) is
  // one element of two bytes, 2 and 0, giving size 2 and sum 2. Sending the whole buffer would
  // give size 4 and sum 3. In the expected values a braced list such as {1, "x"} is an array,
  // while a list made up of pairs that start with a string is an object.
  const Case cases[] = {
      {"__TOVEK_IPC__.invoke('test_echo', {a: [1, 'x'], b: null})",
       true,
       {{"a", {1, "x"}}, {"b", nullptr}}},
      {"__TOVEK_IPC__.invoke('test_echo')", true, nlohmann::json::object()},
      {"__TOVEK_IPC__.invoke('test_echo', 'text')", true, "text"},
      {"__TOVEK_IPC__.invoke('test_echo', {s: 'اوروِلین \\u2028 😀'})",
       true,
       {{"s", "اوروِلین \u2028 😀"}}},
      {"__TOVEK_IPC__.invoke('test_fail')", false, "test_fail: as asked"},
      {"__TOVEK_IPC__.invoke('test_long_text')", true, std::string(4000, 'x') + "\uFFFD"},
      {"__TOVEK_IPC__.invoke('test_decline')", false, "command test_decline not found"},
      {"__TOVEK_IPC__.invoke('test_unknown')", false, "command test_unknown not found"},
      {"__TOVEK_IPC__.invoke('test_secret')", false,
       "command test_secret not allowed on window main at a local page"},
      {"__TOVEK_IPC__.invoke('test_args', {s: 'x', n: 2.5, c: 3, extra: true})",
       true,
       {{"s", "x"}, {"n", 2.5}, {"c", 3}}},
      {"__TOVEK_IPC__.invoke('test_args', {s: 5})", false,
       R"(command test_args: argument "s" must be a string)"},
      {"__TOVEK_IPC__.invoke('test_args', {n: 1})", false,
       R"(command test_args: missing argument "s")"},
      {"__TOVEK_IPC__.invoke('test_args', {s: 'x', c: -1})", false,
       R"(command test_args: argument "c" must be a whole number from 0 to 18446744073709551615)"},
      {"__TOVEK_IPC__.invoke('test_args', new Uint8Array([1]))", false,
       R"(command test_args: argument "s" cannot be read from a raw bytes body)"},
      {"__TOVEK_IPC__.invoke('test_async')", true, {{"on_main", false}}},
      {"__TOVEK_IPC__.invoke('test_blocking')", true, 42},
      {"__TOVEK_IPC__.invoke('test_drop')", false, "command test_drop ended without an answer"},
      {"__TOVEK_IPC__.invoke('test_bytes', new Uint8Array([1, 2, 250]))",
       true,
       {{"size", 3}, {"sum", 253}}},
      {"__TOVEK_IPC__.invoke('test_bytes', new Uint16Array([1, 2]).subarray(1))",
       true,
       {{"size", 2}, {"sum", 2}}},
      {"__TOVEK_IPC__.invoke('test_bytes', new ArrayBuffer(4))", true, {{"size", 4}, {"sum", 0}}},
      {"__TOVEK_IPC__.invoke(42)", false,
       "the command name must be a string without NUL characters"},
      {"__TOVEK_IPC__.invoke('test_echo\\0x')", false,
       "the command name must be a string without NUL characters"},
      // Calls without arguments to more names than the page API keeps texts
      // for, twice each: every answer names its own command.
      {"(async () => { let wrong = 0; for (const round of [0, 1]) {"
       " for (let i = 0; i < 300; ++i) { const error = await"
       " __TOVEK_IPC__.invoke('test_unknown_' + i).catch((e) => e);"
       " if (error !== 'command test_unknown_' + i + ' not found') ++wrong; } }"
       " return wrong; })()",
       true,
       0},
      {"__TOVEK_IPC__.invoke('core_app_name')", true, "Framework Test"},
      {"__TOVEK_IPC__.invoke('core_app_version')", true, "0.9.1"},
      {"__TOVEK_IPC__.invoke('core_window_label')", true, "main"},
      {"__TOVEK_IPC__.invoke('core_webview_url')", true, kIndexUri},
  };
  // All the cases share one window and run in order. The checks are EXPECTs, so a failing case
  // does not hide those after it, and each message names its expression.
  for (const Case& c : cases) {
    nlohmann::json got = settle(window, c.expression);
    EXPECT_EQ(got["ok"], c.resolves) << c.expression << " -> " << got;
    EXPECT_EQ(got["value"], c.value) << c.expression << " -> " << got;
    // Only a rejection carries a type. Pages get the error as a bare string, not as an Error
    // object.
    if (!c.resolves) {
      EXPECT_EQ(got["type"], "string") << c.expression;
    }
  }
  // A value JSON cannot carry is refused in the page, still as a string.
  nlohmann::json big = settle(window, "__TOVEK_IPC__.invoke('test_echo', {n: 1n})");
  EXPECT_EQ(big["ok"], false);
  // JSON.stringify throws a TypeError on a BigInt. Passed on as it is, that error would show here
  // as "object".
  EXPECT_EQ(big["type"], "string");
}

TEST_F(FrameworkTest, LargeArgumentsArriveWholeWhateverTheirShape) {
  // The long text ends in non-Latin letters, a NUL and "end", so a cut at the NUL or a wrong byte
  // count loses the tail. 2 ** 63 is one more than a signed 64-bit integer holds. Sorting is
  // needed because JSON.stringify follows insertion order: the flat record is written data, n, f,
  // t, z and comes back data, f, n, t, z.
  Window window = open_local("main");
  // Flat records of long texts and other large values take other paths on
  // the wire than small ones; the command sees the same values.
  auto got = run_js(window, R"(
    const long = 'x'.repeat(70000) + 'اوروِلین' + '\u0000' + 'end';
    // Members come back in key order (the native side keeps objects sorted).
    const canon = (v) => Array.isArray(v) ? v.map(canon)
        : v && typeof v === 'object'
            ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canon(v[k])])) : v;
    const same = (a, b) => JSON.stringify(canon(a)) === JSON.stringify(canon(b));
    const flat = {data: long, n: 2 ** 63, f: 0.5, t: true, z: null};
    const nested = {list: [long, {deep: long}], n: -1};
    const echoedFlat = await __TOVEK_IPC__.invoke('test_echo', flat);
    const echoedNested = await __TOVEK_IPC__.invoke('test_echo', nested);
    const decoded = await __TOVEK_IPC__.invoke('test_args', {s: long, n: 1.25, c: 7});
    return {flat: same(echoedFlat, flat), nested: same(echoedNested, nested),
            decoded: decoded.s === long && decoded.n === 1.25 && decoded.c === 7};)");
  ASSERT_TRUE(got.has_value()) << got.error();
  // The comparisons are made in the page and only three booleans come back, so this check does not
  // depend on how run_js itself carries large values.
  EXPECT_EQ(*got, (nlohmann::json{{"flat", true}, {"nested", true}, {"decoded", true}}));
}

TEST_F(FrameworkTest, ManyCallsInFlightAreEachAnsweredOnce) {
  // Of the 300 calls, i % 3 makes 100 echoes, 100 plain asynchronous calls and 100 lingering ones,
  // so answers can come back out of order. An echo counts only if it returns its own i, which
  // catches answers handed to the wrong call. A call without an answer would keep Promise.all from
  // settling.
  Window window = open_local("main");
  auto got = run_js(window, R"(
    const calls = [];
    for (let i = 0; i < 300; ++i) {
      const kind = i % 3;
      calls.push(kind === 0 ? __TOVEK_IPC__.invoke('test_echo', {i})
                            : __TOVEK_IPC__.invoke('test_async', {linger: kind === 2}));
    }
    const results = await Promise.all(calls);
    return results.filter((r, i) => i % 3 ? r.on_main === false : r.i === i).length;)");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, 300);
}

TEST_F(FrameworkTest, WorkRunOrPostedOnTheMainThreadRunsThereFromAnyThread) {
  // The work may only be posted, and the thread that posted it is joined before the result is
  // read. The answer therefore has to come through the promise and not from the call's return.
  std::promise<bool> released;
  std::thread([&] { run_on_main_or_post([&] { released.set_value(on_main_thread()); }); }).join();
  auto future = released.get_future();
  // The wait is bounded, so posted work that never runs is reported as a failure instead of
  // hanging the whole run.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());
  bool at_once = false;
  // When the caller is already on the main thread, the work has to run inside the call. Work put
  // off to a later turn of the loop would leave at_once false when it is read below.
  run_on_main([&] { run_on_main_or_post([&] { at_once = on_main_thread(); }); });
  EXPECT_TRUE(at_once);
}

TEST_F(FrameworkTest, AnHttpsPageCallsCommandsOnlyFromAGrantedWindow) {
  // All three windows show the same page from the same origin and differ only in their label, so a
  // difference in the answers can come only from the window's grant.
  Window main = open_remote("main", "/page.html");
  Window granted = open_remote("win-remote", "/page.html");
  Window stranger = open_remote("stranger", "/page.html");

  EXPECT_EQ(settle(main, "__TOVEK_IPC__.invoke('test_echo', {x: 1})"),
            (nlohmann::json{{"ok", true}, {"value", {{"x", 1}}}}));
  EXPECT_EQ(settle(granted, "__TOVEK_IPC__.invoke('core_window_label')")["value"], "win-remote");

  // Taken after the allowed echo above. An unchanged count shows that the refused call did not get
  // as far as the handler, which the error text alone would not prove.
  int before = handled_count("test_echo");
  nlohmann::json refused = settle(stranger, "__TOVEK_IPC__.invoke('test_echo', {x: 1})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["value"],
            "command test_echo not allowed on window stranger at https://127.0.0.1");
  EXPECT_EQ(handled_count("test_echo"), before);
}

TEST_F(FrameworkTest, FramesAndScriptsWithoutTheKeyCannotReachACommand) {
  Window window = open("main", AssetContent{"frames.html"}, [](WindowSpec& spec) {
    spec.init_scripts = {"window.__INIT_MARKER__ = true;"};
  });
  ASSERT_TRUE(wait_loaded(window, kFramesUri));
  int before = handled_count("test_echo");
  // The frames report in their own time, so the test waits until both reports are in. A script run
  // that fails in the meantime counts as not ready yet.
  ASSERT_TRUE(wait_until([&] {
    auto n = run_js(window, "return window.reports.length");
    return n && *n == 2;
  }));
  auto reports = run_js(window, "return window.reports");
  ASSERT_TRUE(reports.has_value());
  // A set, so that the comparison at the end proves one report from each kind of frame, remote and
  // local. Two reports from the same origin would leave a single entry.
  std::set<std::string> origins;
  for (const auto& report : *reports) {
    origins.insert(report["origin"]);
    SCOPED_TRACE(report.dump());
    EXPECT_FALSE(report["hasApi"]);      // the page API is top-frame only
    EXPECT_FALSE(report["initMarker"]);  // so are the window's scripts
    EXPECT_TRUE(report["hasChannel"]);   // the engine lets every frame post...
    // A refusal is a normal reply and not a rejected promise: the reports hold "resolved:"
    // followed by the same text that the top frame's direct post gets below.
    for (const char* attempt : {"noKey", "wrongKey", "notObject"}) {
      // ...and the native side refuses all of it.
      EXPECT_EQ(report[attempt], "resolved:ecommand channel: call refused") << attempt;
    }
  }
  EXPECT_EQ(origins, (std::set<std::string>{"https://127.0.0.1", "tovek-asset://localhost"}));

  // The top frame's own scripts fare no better without the key.
  auto direct = run_js(window, R"(
    return await window.webkit.messageHandlers.tovek.postMessage(
        {k: 'f'.repeat(32), c: 'test_echo', a: '{}'});)");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, "ecommand channel: call refused");
  // The direct post names test_echo, so had it been accepted the count would be one higher.
  EXPECT_EQ(handled_count("test_echo"), before);

  // The global can be neither replaced nor redefined, and keeps working.
  auto locked = run_js(window, R"(
    const before = window.__TOVEK_IPC__;
    try { window.__TOVEK_IPC__ = {invoke: () => 'fake'}; } catch (e) {}
    try { delete window.__TOVEK_IPC__; } catch (e) {}
    let redefined = true;
    try { Object.defineProperty(window, '__TOVEK_IPC__', {value: 1}); } catch (e) { redefined = false; }
    try { window.__TOVEK_IPC__.invoke = () => 'fake'; } catch (e) {}
    const d = Object.getOwnPropertyDescriptor(window, '__TOVEK_IPC__');
    return {same: window.__TOVEK_IPC__ === before, redefined, writable: d.writable,
            configurable: d.configurable, frozen: Object.isFrozen(before),
            echo: await window.__TOVEK_IPC__.invoke('test_echo', 5)};)");
  // Each attempt has its own try because writing to a read-only property throws in strict code and
  // is ignored elsewhere; either is fine here. Only defineProperty must throw, which gives
  // redefined: false. The echo of 5 shows that the real invoke is still in place, since a replaced
  // one would answer "fake".
  ASSERT_TRUE(locked.has_value()) << locked.error();
  EXPECT_EQ(*locked, (nlohmann::json{{"same", true},
                                     {"redefined", false},
                                     {"writable", false},
                                     {"configurable", false},
                                     {"frozen", true},
                                     {"echo", 5}}));
}

TEST_F(FrameworkTest, InitScriptsRunAfterThePageApiOnEveryDocument) {
  // The first script records the type of the page API at that moment: "object" if it is already
  // there, "undefined" if it came later. The second script pushes onto the array the first one
  // made, so it would throw if the two ran in the other order.
  Window window = open("main", AssetContent{"index.html"}, [](WindowSpec& spec) {
    spec.init_scripts = {"window.__order = ['first:' + typeof window.__TOVEK_IPC__];",
                         "window.__order.push('second');"};
  });
  ASSERT_TRUE(wait_loaded(window, kIndexUri));
  EXPECT_EQ(*run_js(window, "return window.__order"), (nlohmann::json{"first:object", "second"}));
  // The second document is on another origin and has a fresh global object. Exactly two entries
  // again means both scripts ran once more, and only once.
  ASSERT_TRUE(window.navigate(parse_url(g_server->origin() + "/page.html")));
  ASSERT_TRUE(wait_loaded(window, g_server->origin() + "/page.html"));
  EXPECT_EQ(*run_js(window, "return window.__order"), (nlohmann::json{"first:object", "second"}));
}

// ---- events --------------------------------------------------------------------------

TEST_F(FrameworkTest, EventsReachOnlyThePagesListeningToThem) {
  // The three pages stand for the three cases: listening to ping, never having listened to it, and
  // having stopped. All of them listen to a sentinel emitted after the ping. Once a page has the
  // sentinel, the ping would have arrived too, so its absence can be checked without a fixed
  // delay.
  Window listening = open_local("main");
  Window other = open_local("win-other");
  Window stopped = open_local("win-stopped");
  // listen returns the function that stops listening, and its registered promise settles once the
  // native side has dealt with the request. Without awaiting it, an event emitted right afterwards
  // could miss the listener.
  const char* listen_ping = R"(
    window.got = [];
    await __TOVEK_IPC__.listen('ping', (e) => got.push(e)).registered;
    await __TOVEK_IPC__.listen('sentinel', (e) => got.push(e)).registered;
    return true;)";
  ASSERT_EQ(*run_js(listening, listen_ping), true);
  ASSERT_EQ(*run_js(other, R"(
    window.got = [];
    await __TOVEK_IPC__.listen('sentinel', (e) => got.push(e)).registered;
    return true;)"),
            true);
  ASSERT_EQ(*run_js(stopped, R"(
    window.got = [];
    const off = __TOVEK_IPC__.listen('ping', (e) => got.push(e));
    await off.registered;
    off();
    off();  // a second call changes nothing
    await __TOVEK_IPC__.listen('sentinel', (e) => got.push(e)).registered;
    return true;)"),
            true);

  ASSERT_TRUE(app().emit("ping", R"({"n": 1, "s": "\u2028</script>"})"));
  // Emitted from a page, through a command on the main thread.
  ASSERT_EQ(
      settle(other, "__TOVEK_IPC__.invoke('test_emit', {event: 'sentinel', payload: '[2]'})")["ok"],
      true);
  // Each window is waited for separately, since they are separate web views and one having its
  // events says nothing about the others.
  for (const Window* w : {&listening, &other, &stopped}) {
    EXPECT_TRUE(wait_until([&] {
      auto n = run_js(*w, "return got.filter((e) => e.event === 'sentinel').length");
      return n && *n == 1;
    })) << w->label();
  }
  // The whole list is compared, which also fixes the order (ping before sentinel) and that each
  // came once. The braces in {2} make an array, matching the payload [2].
  EXPECT_EQ(*run_js(listening, "return got"),
            (nlohmann::json{{{"event", "ping"}, {"payload", {{"n", 1}, {"s", "\u2028</script>"}}}},
                            {{"event", "sentinel"}, {"payload", {2}}}}));
  EXPECT_EQ(*run_js(other, "return got.map((e) => e.event)"), (nlohmann::json{"sentinel"}));
  EXPECT_EQ(*run_js(stopped, "return got.map((e) => e.event)"), (nlohmann::json{"sentinel"}));

  // A new document starts with no listeners, on both sides.
  ASSERT_TRUE(listening.navigate(parse_url(kIndexUri)));
  // The window already shows this address, so wait_loaded alone could be satisfied by the old
  // document. Waiting until window.got is gone proves that the new document has replaced it.
  ASSERT_TRUE(wait_until([&] {
    auto fresh = run_js(listening, "return typeof window.got");
    return fresh && *fresh == "undefined";
  }));
  ASSERT_TRUE(wait_loaded(listening, kIndexUri));
  ASSERT_TRUE(app().emit("ping", "{}"));
  // The old document had registered two events, ping and sentinel. Both registrations must be gone
  // from the window's state, or events would still be sent to a page that has no handler for them.
  EXPECT_EQ(detail::WindowAccess::state(listening)->listeners.size(), 0u);
}

TEST_F(FrameworkTest, EmitRefusesAPayloadThatIsNotJsonAndListenABadName) {
  Window window = open_local("main");
  // The payload is checked at the call, so the caller gets the error and no page has to deal with
  // broken text.
  auto sent = app().emit("ping", "{not json");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "emit ping: the payload is not JSON");
  // The name reaches the page as a"b. listen itself still returns normally; the refusal shows up
  // as a rejection of the registered promise.
  nlohmann::json bad = settle(window, "__TOVEK_IPC__.listen('a\"b', () => {}).registered");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["value"],
            "command core_event_listen: argument \"event\" must be an event name of letters, "
            "digits and -_:/.");
}

// ---- windows ---------------------------------------------------------------------------

TEST_F(FrameworkTest, AClosedWindowAnswersEveryOperationWithAnError) {
  Window window = open_local("main");
  // Attached before the close, so that both closing events are caught.
  EventLog log;
  log.attach(window);
  ASSERT_TRUE(window.close());
  // Nothing is waited for from here on: when close returns to the test thread, the window must
  // already be marked closed, its events delivered and its label released.
  EXPECT_TRUE(window.is_closed());
  EXPECT_EQ(log.count<CloseRequested>(), 1);
  EXPECT_EQ(log.count<Destroyed>(), 1);
  EXPECT_FALSE(app().window("main").has_value());

  const std::string closed(kWindowClosed);
  // Reduces results of different value types to one string, so all operations fit the same table.
  // A call that wrongly succeeds shows as "ok".
  auto error_of = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  // Getters, setters and handler registration alike must answer with the same text. A new
  // operation on Window needs a row here to be held to that rule.
  const std::pair<const char*, std::function<std::string()>> operations[] = {
      {"show", [&] { return error_of(window.show()); }},
      {"hide", [&] { return error_of(window.hide()); }},
      {"focus", [&] { return error_of(window.focus()); }},
      {"close", [&] { return error_of(window.close()); }},
      {"maximize", [&] { return error_of(window.maximize()); }},
      {"unmaximize", [&] { return error_of(window.unmaximize()); }},
      {"fullscreen", [&] { return error_of(window.set_fullscreen(true)); }},
      {"decorations", [&] { return error_of(window.set_decorations(false)); }},
      {"set_title", [&] { return error_of(window.set_title("x")); }},
      {"set_inner_size", [&] { return error_of(window.set_inner_size(500, 400)); }},
      {"center", [&] { return error_of(window.center()); }},
      {"is_visible", [&] { return error_of(window.is_visible()); }},
      {"is_focused", [&] { return error_of(window.is_focused()); }},
      {"is_maximized", [&] { return error_of(window.is_maximized()); }},
      {"is_fullscreen", [&] { return error_of(window.is_fullscreen()); }},
      {"is_decorated", [&] { return error_of(window.is_decorated()); }},
      {"title", [&] { return error_of(window.title()); }},
      {"inner_size", [&] { return error_of(window.inner_size()); }},
      {"url", [&] { return error_of(window.url()); }},
      {"navigate", [&] { return error_of(window.navigate(parse_url(kIndexUri))); }},
      {"clear", [&] { return error_of(window.clear_all_browsing_data()); }},
      {"on_event", [&] { return error_of(window.on_event([](const WindowEvent&) {})); }},
      {"platform", [&] { return error_of(window.with_platform_webview([](PlatformWebView) {})); }},
  };
  for (const auto& [name, operation] : operations) EXPECT_EQ(operation(), closed) << name;
  EXPECT_EQ(window.label(), "main");  // the label stays readable

  // The label is free again.
  Window again = open_local("main");
  EXPECT_FALSE(again.is_closed());
  // Equality is about the window and not its label: both handles say "main", but the first belongs
  // to the closed window.
  EXPECT_FALSE(again == window);
}

TEST_F(FrameworkTest, APlatformWebViewKeptPastItsWindowAnswersErrors) {
  Window window = open_local("main");
  // Optional because the platform view is handed out only inside the callback. The copy put here
  // outlives the window on purpose.
  std::optional<PlatformWebView> kept;
  ASSERT_TRUE(window.with_platform_webview([&](PlatformWebView view) { kept = view; }));
  ASSERT_TRUE(window.close());
  EXPECT_EQ(kept->evaluate_script("1").error(), kWindowClosed);
  EXPECT_EQ(kept->load_alternate_html("<p>", "about:blank", "").error(), kWindowClosed);
  EXPECT_EQ(kept->on_load_failed([](int32_t, std::string_view) { return true; }).error(),
            kWindowClosed);
}

TEST_F(FrameworkTest, MainThreadCallersNeverWaitOnThemselves) {
  // Waiting for the main thread while on the main thread would never end, so a mistake here shows
  // as a call without an answer and not as a wrong value.
  Window window = open_local("main");
  // The command runs on the main thread and drives its window from there.
  EXPECT_EQ(settle(window, "__TOVEK_IPC__.invoke('test_window_ops')")["value"],
            (nlohmann::json{{"on_main", true},
                            {"title", "from the main thread"},
                            {"url", kIndexUri},
                            {"visible", true},
                            {"nested", 7}}));
  // From another thread, nested hand-overs run on the main thread in one go.
  EXPECT_EQ(run_on_main([] { return run_on_main([] { return on_main_thread(); }); }), true);
}

TEST_F(FrameworkTest, BuildingAWindowRefusesWhatCannotBeBuilt) {
  Window existing = open_local("main");
  // Every case starts from a buildable spec labelled "w" and spoils one thing, so the error can
  // only be about that. An empty label leaves nothing to quote, hence the one message without the
  // window "..." prefix.
  struct Case {
    const char* what;
    std::function<void(WindowSpec&)> adjust;
    const char* error;
  };
  const Case cases[] = {
      {"empty label", [](WindowSpec& s) { s.label = ""; }, "a window needs a label"},
      {"taken label", [](WindowSpec& s) { s.label = "main"; },
       "window \"main\": a window with this label already exists"},
      {"unknown asset", [](WindowSpec& s) { s.content = AssetContent{"missing.html"}; },
       "window \"w\": no asset /missing.html"},
      {"zero size",
       [](WindowSpec& s) {
         // One bad dimension is enough; the height of 100 is fine.
         s.inner_size = {0, 100};
       },
       "window \"w\": invalid size"},
      {"NaN size",
       [](WindowSpec& s) {
         // NaN compares false with every number, so a check of the form "width <= 0" would let it
         // through.
         s.inner_size = {NAN, 100};
       },
       "window \"w\": invalid size"},
      {"bad minimum",
       [](WindowSpec& s) {
         s.min_inner_size = LogicalSize{-1, 10};
       },
       "window \"w\": invalid minimum size"},
      {"NUL in the title", [](WindowSpec& s) { s.title = std::string("cut\0here", 8); },
       "window \"w\": the title holds a NUL character"},
  };
  for (const Case& c : cases) {
    WindowSpec spec;
    spec.label = "w";
    c.adjust(spec);
    auto built = app().build_window(spec);
    // This has to stop the test, because the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_EQ(built.error(), c.error) << c.what;
  }
  // Only "main" is left, so a refused build leaves no window behind in the application's list.
  EXPECT_EQ(app().windows().size(), 1u);
}

TEST_F(FrameworkTest, WindowStateChangesReachTheWindowManager) {
  // The minimum size is used further down, where a smaller size is asked for.
  Window window = open("main", AssetContent{"index.html"}, [](WindowSpec& spec) {
    spec.min_inner_size = LogicalSize{480, 360};
  });
  ASSERT_TRUE(wait_loaded(window, kIndexUri));
  EventLog log;
  log.attach(window);
  // A read that fails counts as no match, so wait_until simply tries again.
  auto is = [](const std::expected<bool, std::string>& r, bool want) { return r && *r == want; };

  ASSERT_TRUE(window.maximize());
  // Maximizing and going fullscreen are requests that the window manager carries out later, so the
  // state is polled. Decorations, title and visibility are read straight after the call and must
  // be right at once.
  EXPECT_TRUE(wait_until([&] { return is(window.is_maximized(), true); }));
  ASSERT_TRUE(window.unmaximize());
  EXPECT_TRUE(wait_until([&] { return is(window.is_maximized(), false); }));
  ASSERT_TRUE(window.set_fullscreen(true));
  EXPECT_TRUE(wait_until([&] { return is(window.is_fullscreen(), true); }));
  ASSERT_TRUE(window.set_fullscreen(false));
  EXPECT_TRUE(wait_until([&] { return is(window.is_fullscreen(), false); }));
  ASSERT_TRUE(window.set_decorations(false));
  EXPECT_TRUE(is(window.is_decorated(), false));
  ASSERT_TRUE(window.set_decorations(true));
  EXPECT_TRUE(is(window.is_decorated(), true));
  ASSERT_TRUE(window.set_title("renamed"));
  EXPECT_EQ(*window.title(), "renamed");
  // The length is given because the constructor would otherwise stop at the NUL: 3 letters, the
  // NUL and 4 letters make 8.
  auto cut = window.set_title(std::string("cut\0here", 8));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "the title holds a NUL character");
  // The refused title must leave the earlier one in place and not a cut "cut".
  EXPECT_EQ(*window.title(), "renamed");
  ASSERT_TRUE(window.hide());
  EXPECT_TRUE(is(window.is_visible(), false));
  ASSERT_TRUE(window.show());
  EXPECT_TRUE(is(window.is_visible(), true));

  // Exact comparison of doubles works here because the sizes asked for are whole numbers.
  auto size_is = [&](double w, double h) {
    auto size = window.inner_size();
    return size && size->width == w && size->height == h;
  };
  ASSERT_TRUE(window.set_inner_size(700, 500));
  EXPECT_TRUE(wait_until([&] { return size_is(700, 500); }));
  // At least one and not exactly one, because a single change of size may be reported in several
  // steps.
  EXPECT_GE(log.count<Resized>(), 1);
  ASSERT_TRUE(window.set_inner_size(100, 100));  // below the minimum
  // A size that is valid but too small is raised to the minimum, here from 100 x 100 to 480 x 360,
  // and the call still succeeds. Only sizes that make no sense, as in the next checks, are
  // refused.
  EXPECT_TRUE(wait_until([&] { return size_is(480, 360); }));
  EXPECT_EQ(window.set_inner_size(0, 100).error(), "invalid window size");
  EXPECT_EQ(window.set_inner_size(INFINITY, 100).error(), "invalid window size");

  // Centered: the frame's middle is the work area's middle.
  ASSERT_TRUE(window.set_inner_size(800, 600));
  ASSERT_TRUE(window.center());
  auto offset = [&] {
    // GTK and GDK calls belong on the main thread. Doing all of them in one hand-over also means
    // that the frame and the work area are read at the same moment.
    return run_on_main([&] {
      auto& state = detail::WindowAccess::state(window);
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(state->window));
      GdkRectangle frame, area;
      // The frame extents include the window manager's borders and title bar, which the inner size
      // leaves out. They are what has to be in the middle.
      gdk_window_get_frame_extents(gdk, &frame);
      gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk),
                               &area);
      // For example, a frame at x = 240 that is 800 wide has its middle at 640, and so has a work
      // area from 0 to 1280: offset 0. Halving odd widths drops half a pixel, which is one reason
      // the check below allows an offset of up to 2.
      return std::pair{std::abs((frame.x + frame.width / 2) - (area.x + area.width / 2)),
                       std::abs((frame.y + frame.height / 2) - (area.y + area.height / 2))};
    });
  };
  // Size and position are checked together, because a position that was right for the previous
  // size must not count. On failure the offsets are measured anew for the message.
  EXPECT_TRUE(wait_until([&] {
    auto [dx, dy] = offset();
    return size_is(800, 600) && dx <= 2 && dy <= 2;
  })) << offset().first
      << "," << offset().second;
}

TEST_F(FrameworkTest, FocusMovesBetweenWindowsWithItsEvents) {
  Window first = open_local("main");
  Window second = open_local("win-second");
  EventLog first_log, second_log;
  first_log.attach(first);
  second_log.attach(second);
  // A failed read counts as not focused, so the polling goes on.
  auto focused = [](const Window& w) {
    auto r = w.is_focused();
    return r && *r;
  };
  // Despite its name it looks for either change: a gain when want is true, a loss when it is
  // false. It searches the whole log and says nothing about order.
  auto gained = [](const EventLog& log, bool want) {
    for (const auto& e : log.events()) {
      if (auto* f = std::get_if<FocusChanged>(&e); f && f->focused == want) return true;
    }
    return false;
  };
  ASSERT_TRUE(first.focus());
  // The second window was opened last and may already have the focus. Bringing the first one
  // forward and waiting for it makes the next step a real move, with a loss on one side and a gain
  // on the other.
  ASSERT_TRUE(wait_until([&] { return focused(first); }));
  ASSERT_TRUE(second.focus());
  EXPECT_TRUE(wait_until([&] { return focused(second) && !focused(first); }));
  // The events are polled on their own, since the state and its event need not become visible to
  // this thread together.
  EXPECT_TRUE(wait_until([&] { return gained(second_log, true) && gained(first_log, false); }));
}

TEST_F(FrameworkTest, TheCurrentAddressIsTheCommittedOneNeverAPendingOne) {
  // /slow answers after a second: long enough to look while it is pending.
  Window window = open("main", ExternalContent{parse_url(g_server->origin() + "/slow")});
  // Nothing has been committed yet, so the view still reports the blank page although the window
  // was built with another address.
  EXPECT_EQ(window.url()->href(), "about:blank");
  ASSERT_TRUE(wait_loaded(window, g_server->origin() + "/slow"));
  ASSERT_TRUE(window.navigate(parse_url(g_server->origin() + "/slow?again")));
  // Long enough for the navigation to be under way and well short of the second the server takes,
  // so the old address is read while the new one is pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(window.url()->href(), g_server->origin() + "/slow");
  EXPECT_TRUE(wait_loaded(window, g_server->origin() + "/slow?again"));
}

TEST_F(FrameworkTest, ClearingBrowsingDataRemovesCookiesBeforeTheNextNavigation) {
  const std::string origin = g_server->origin();
  Window window = open_remote("main", "/set-cookie?first");
  ASSERT_TRUE(window.navigate(parse_url(origin + "/show-cookie")));
  ASSERT_TRUE(wait_loaded(window, origin + "/show-cookie"));
  // Shows that the cookie was stored and is sent back. Without this, the empty body after the
  // clearing would prove nothing.
  EXPECT_EQ(*run_js(window, "return document.body.textContent"), "probe=first");

  // Off the main thread the call returns once the data are gone.
  ASSERT_TRUE(window.clear_all_browsing_data());
  // The query makes this address differ from the one already shown, so wait_loaded cannot be
  // satisfied by the page from before the clearing.
  ASSERT_TRUE(window.navigate(parse_url(origin + "/show-cookie?after-clear")));
  ASSERT_TRUE(wait_loaded(window, origin + "/show-cookie?after-clear"));
  EXPECT_EQ(*run_js(window, "return document.body.textContent"), "");

  // On the main thread the clearing runs on; the navigation waits for it.
  ASSERT_TRUE(window.navigate(parse_url(origin + "/set-cookie?second")));
  ASSERT_TRUE(wait_loaded(window, origin + "/set-cookie?second"));
  // The command answers the page that called it, and only then is the new page waited for; the
  // address to go to travels as an argument.
  ASSERT_EQ(settle(window, "__TOVEK_IPC__.invoke('test_clear_then_go', {url: '" + origin +
                               "/show-cookie?main'})")["ok"],
            true);
  ASSERT_TRUE(wait_loaded(window, origin + "/show-cookie?main"));
  EXPECT_EQ(*run_js(window, "return document.body.textContent"), "");
}

// An address the view cannot show never starts loading: no failure, no
// error page, the document stays; the stopped addresses go to the handler.
TEST_F(FrameworkTest, NavigationsToSchemesTheViewCannotShowLeaveThePageAlone) {
  Window window = open_local("main");
  // Shared because the handlers stay with the web view, which TearDown closes only after this
  // function's locals are gone.
  auto failures = std::make_shared<int>(0);
  auto stopped = std::make_shared<std::vector<std::string>>();
  ASSERT_TRUE(window.with_platform_webview([failures, stopped](PlatformWebView view) {
    ASSERT_TRUE(view.on_load_failed([failures](int32_t, std::string_view) {
      ++*failures;
      return false;
    }));
    ASSERT_TRUE(view.on_unshowable_navigation(
        [stopped](const url::Url& address) { stopped->push_back(address.href()); }));
  }));
  // A mark on the page's global object. It disappears with the document, so finding it later
  // proves that the document was not replaced.
  ASSERT_TRUE(run_js(window, "window.stays = 'here'; return 1"));
  const std::string page = window.url()->href();
  const std::vector<std::string> addresses = {"mailto:a@example.test", "tel:+1", "zoommtg://x/y"};
  for (const std::string& address : addresses) {
    size_t before = stopped->size();
    // dump turns the address into a quoted JSON string, which is also a valid JavaScript literal.
    ASSERT_TRUE(run_js(window, "location.href = " + nlohmann::json(address).dump() + "; return 1"));
    // Waiting after each address keeps the order of the list fixed, so it can be compared as a
    // whole, and keeps one navigation from overtaking another.
    ASSERT_TRUE(wait_until([&] { return stopped->size() > before; })) << address;
  }
  // A frame of the page: stopped as well (the engine does not say whose it is).
  ASSERT_TRUE(run_js(window,
                     "const f = document.createElement('iframe'); f.src = 'tel:+2';"
                     " document.body.appendChild(f); return 1"));
  // Three addresses from the page and one from the frame: four entries.
  ASSERT_TRUE(wait_until([&] { return stopped->size() == addresses.size() + 1; }));
  std::vector<std::string> expected = addresses;
  expected.push_back("tel:+2");
  EXPECT_EQ(*stopped, expected);
  // A failure that must not happen cannot be waited for; it can only be given time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(*failures, 0);
  auto stays = run_js(window, "return window.stays");
  ASSERT_TRUE(stays) << stays.error();
  EXPECT_EQ(*stays, "here");
  EXPECT_EQ(window.url()->href(), page);
  // What the view can show still loads.
  ASSERT_TRUE(run_js(window, "location.href = 'about:blank#shown'; return 1"));
  // The address is read twice and may be an error, so it is checked before use.
  ASSERT_TRUE(wait_until([&] { return window.url() && window.url()->scheme() == "about"; }));
  // The count is unchanged, so an address the view can show was not reported as stopped.
  EXPECT_EQ(stopped->size(), expected.size());
}

TEST_F(FrameworkTest, LoadFailuresReachTheHandlerWithTheirWebErrorStatus) {
  HttpsServer untrusted;  // its own certificate, which nobody trusts
  // ServerEnvironment has the application trust only the certificate of the server on port 443.
  // This server has another one, so its handshake is expected to be rejected.
  ASSERT_TRUE(untrusted.start(8443));
  Window window = open_local("main");
  struct Failure {
    int32_t status;
    std::string uri;
  };
  // Appended on the main thread, read here.
  auto failures = std::make_shared<SharedList<Failure>>();
  ASSERT_TRUE(window.with_platform_webview([failures](PlatformWebView view) {
    // The handler keeps its own copy of the view, because it runs long after this callback has
    // returned and needs the view to show the replacement page.
    ASSERT_TRUE(view.on_load_failed([failures, view](int32_t status, std::string_view uri) {
      failures->push({status, std::string(uri)});
      // As the shell does: a cancelled load leaves the page alone. (Showing a
      // page for it would cancel the next navigation in turn.)
      if (status == kWebErrorOperationCanceled) return true;
      (void)view.load_alternate_html("<p id=offline>offline " + std::to_string(status) + "</p>",
                                     uri, "");
      return true;
    }));
  }));
  // The status of the first failure of `uri` recorded after the first
  // `before` ones. A slow machine may record others in between, such as the
  // cancelled rest of a page shown in place of an earlier failure.
  const auto status_of = [&](size_t before, const std::string& uri) -> std::optional<int32_t> {
    std::optional<int32_t> status;
    // The outcome of the wait is not needed: if the time runs out, status is still empty and the
    // caller sees that.
    wait_until([&] {
      // One snapshot per round, since the main thread may append while this loop runs.
      const auto all = failures->items();
      for (size_t i = before; i < all.size() && !status; ++i) {
        if (all[i].uri == uri) status = all[i].status;
      }
      return status.has_value();
    });
    return status;
  };
  struct Case {
    std::string address;
    int32_t status;
  };
  const Case cases[] = {
      {"https://127.0.0.1:4999/nothing-listens", 12},  // cannot connect
      {"https://127.0.0.1:8443/page.html", 5},         // certificate is invalid (unknown issuer)
  };
  for (const Case& c : cases) {
    // On a loaded machine the engine sometimes ends a handshake it rejected
    // as a cancellation inside its network stack: still a failed load
    // (aborted), shown like any other; a later try sees the real cause.
    std::optional<int32_t> status;
    // Stops as soon as the expected status is seen and gives up after five tries. If the first try
    // ends as aborted and the second as 5, the loop runs twice and the final check sees 5.
    for (int attempt = 0; attempt < 5 && status != c.status; ++attempt) {
      // Read before navigating, so that a record of the same address from an earlier try is not
      // taken for this one.
      size_t before = failures->size();
      ASSERT_TRUE(window.navigate(parse_url(c.address)));
      status = status_of(before, c.address);
      // Aborted is the only other status that allows a further try; anything else, or none at all
      // (printed as -1), ends the test here.
      ASSERT_TRUE(status == c.status || status == kWebErrorConnectionAborted)
          << c.address << " " << status.value_or(-1);
      // The page shown in its place counts as that address.
      ASSERT_TRUE(wait_until([&] {
        // The replacement page carries the status in its text, for example "offline 12". Waiting
        // for the current number rules out a page left from an earlier try, and it keeps the next
        // navigation from interrupting a replacement that is still loading.
        auto text = run_js(window,
                           "const p = document.getElementById('offline'); "
                           "return p ? p.textContent : null");
        return text && *text == "offline " + std::to_string(*status);
      })) << c.address;
      EXPECT_EQ(window.url()->href(), c.address);
    }
    EXPECT_EQ(status, c.status) << c.address;
  }

  // A load replaced by a newer navigation fails as "operation canceled".
  size_t before = failures->size();
  ASSERT_TRUE(window.navigate(parse_url(g_server->origin() + "/slow?cancelled")));
  // Gives the slow load time to start; it must be in progress, and not finished, when the next
  // navigation replaces it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(window.navigate(parse_url(g_server->origin() + "/page.html")));
  EXPECT_EQ(status_of(before, g_server->origin() + "/slow?cancelled"), 14);
}

TEST_F(FrameworkTest, PagesCannotOpenWindowsAndPermissionRequestsAreDenied) {
  Window window = open_remote("main", "/page.html");
  // window.open returns null when no window was made. The comparison is made in the page, so only
  // a boolean comes back.
  EXPECT_EQ(*run_js(window, "return window.open('https://127.0.0.1/page.html') === null"), true);
  // Time for an unwanted window to appear before the windows are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(app().windows().size(), 1u);
  // Asked from an HTTPS page, because browsers offer notifications only in secure contexts. The
  // answer comes without anyone being asked.
  EXPECT_EQ(*run_js(window, "return await Notification.requestPermission()"), "denied");
}

TEST_F(FrameworkTest, TheAssetProtocolServesTheTableAndNothingElse) {
  Window local = open_local("main");
  // fetch resolves even for a 404 and rejects only when no response may be read. The helper keeps
  // the two apart: a number for an answer, "failed" for none.
  auto got = run_js(local, R"(
    const status = async (u) => { try { return (await fetch(u)).status; } catch (e) { return 'failed'; } };
    const page = await fetch('index.html');
    return {index: page.status, type: page.headers.get('content-type'),
            body: await page.text(), contentType: document.contentType,
            missing: await status('missing.html'),
            otherHost: await status('tovek-asset://elsewhere/index.html')};)");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["index"], 200);
  EXPECT_TRUE((*got)["type"].get<std::string>().starts_with("text/html")) << *got;
  EXPECT_EQ((*got)["body"],
            "<!doctype html><html><head><title>index</title></head><body>index</body></html>");
  EXPECT_EQ((*got)["contentType"], "text/html");
  EXPECT_EQ((*got)["missing"], 404);
  // Another host is another origin: not readable from here at all.
  EXPECT_EQ((*got)["otherHost"], "failed");

  // A remote page can neither read the application's assets nor show them.
  Window remote = open_remote("win-remote", "/page.html");
  // Tries three ways to reach the asset: reading it, showing it as an image and showing it in a
  // frame. A blocked frame may fire no event at all, so a timer answers "refused" after 1.5
  // seconds. If load fires first, the timer's later call does nothing, since a promise settles
  // only once.
  auto reach = run_js(remote, R"(
    const out = {};
    try { await fetch('tovek-asset://localhost/index.html'); out.fetch = 'read'; }
    catch (e) { out.fetch = 'refused'; }
    out.image = await new Promise((done) => {
      const image = new Image();
      image.onload = () => done('loaded');
      image.onerror = () => done('refused');
      image.src = 'tovek-asset://localhost/index.html';
    });
    out.frame = await new Promise((done) => {
      const frame = document.createElement('iframe');
      frame.onload = () => done('loaded');
      frame.src = 'tovek-asset://localhost/index.html';
      document.body.appendChild(frame);
      setTimeout(() => done('refused'), 1500);
    });
    return out;)");
  ASSERT_TRUE(reach.has_value()) << reach.error();
  EXPECT_EQ(*reach,
            (nlohmann::json{{"fetch", "refused"}, {"image", "refused"}, {"frame", "refused"}}));
}

TEST_F(FrameworkTest, TheDropHandlerIsConnectedOnlyWhenAskedFor) {
  // The default spec is used here, so this window has the drop handler; the other turns it off.
  Window with = open_local("main");
  Window without = open("win-nodrop", AssetContent{"index.html"},
                        [](WindowSpec& spec) { spec.drag_drop_handler = false; });
  ASSERT_TRUE(wait_loaded(without, kIndexUri));
  // Counts the handlers connected to a signal of the web view: each found one
  // is blocked so that the next search finds the next, then all are freed.
  auto handlers_of = [](const Window& w, const char* signal) {
    return run_on_main([&] {
      auto* view = detail::WindowAccess::state(w)->view;
      guint id = g_signal_lookup(signal, G_OBJECT_TYPE(view));
      std::vector<gulong> found;
      // The search matches only unblocked handlers and returns 0 when none is left, which ends the
      // loop.
      while (gulong handler = g_signal_handler_find(
                 view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), id, 0,
                 nullptr, nullptr, nullptr)) {
        g_signal_handler_block(view, handler);
        found.push_back(handler);
      }
      for (gulong handler : found) g_signal_handler_unblock(view, handler);
      return found.size();
    });
  };
  for (const char* signal : {"drag-motion", "drag-leave", "drag-drop", "drag-data-received"}) {
    // The view may have handlers of its own for these signals, so the count itself says little.
    // Two views that differ only in this setting must differ by exactly one handler per signal.
    EXPECT_EQ(handlers_of(with, signal), handlers_of(without, signal) + 1) << signal;
  }
}

TEST_F(FrameworkTest, WindowsGetTheContextsDefaultIcon) {
  Window window = open_local("main");
  auto pixels = run_on_main([&] {
    auto& state = detail::WindowAccess::state(window);
    GdkPixbuf* icon = gtk_window_get_icon(state->window);
    // A window without an icon of its own answers null, and the first of the default icons stands
    // in for it. g_list_free releases only the list, so the icon itself stays valid for the reads
    // below.
    if (icon == nullptr) {
      GList* icons = gtk_window_get_default_icon_list();
      icon = icons != nullptr ? GDK_PIXBUF(icons->data) : nullptr;
      g_list_free(icons);
    }
    std::vector<int> out;
    // The loop below reads 2 rows of 2 pixels with 4 bytes each, so size and alpha must match
    // first. Otherwise the list stays empty and the comparison at the end fails.
    if (icon == nullptr || gdk_pixbuf_get_width(icon) != 2 || gdk_pixbuf_get_height(icon) != 2 ||
        !gdk_pixbuf_get_has_alpha(icon)) {
      return out;
    }
    const guint8* data = gdk_pixbuf_read_pixels(icon);
    int stride = gdk_pixbuf_get_rowstride(icon);
    // Rows are addressed by the stride and not by 2 * 4 = 8 bytes, because a pixbuf may pad its
    // rows.
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 8; ++x) out.push_back(data[y * stride + x]);
    }
    return out;
  });
  // Four bytes per pixel, red, green, blue and alpha: red and green in the first row, then blue
  // and a half transparent white (alpha 128 of 255).
  EXPECT_EQ(pixels, (std::vector<int>{255, 0, 0, 255, 0, 255, 0, 255,  //
                                      0, 0, 255, 255, 255, 255, 255, 128}));
}

// ---- processes -----------------------------------------------------------------------------

os::ProcessResult run_probe(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
  // Arguments for the env tool: first the NAME=value settings, then the program, then its own
  // arguments. The settings apply to the probe alone and leave this process's environment as it
  // is.
  std::vector<std::string> argv = env;
  argv.push_back(TOVEK_TEST_PROBE);
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = os::run_and_wait("env", argv,
                                 {os::Stream::discard, os::Stream::capture, os::Stream::capture});
  // A probe that could not be run is recorded as a failure and an empty result is returned, so
  // callers can go on to their own checks.
  if (!result) {
    ADD_FAILURE() << result.error();
    return {};
  }
  return *result;
}

TEST(FrameworkProcess, ExitEndsTheProcessWithItsCodeFromAnyThread) {
  // Exit ends the whole process, so it has to be tried in a probe and not in the application that
  // runs these tests. The code is passed as text and must come back as the probe's exit code.
  struct Case {
    const char* mode;
    const char* code;
    int expected;
  };
  for (const Case& c : {Case{"exit-from-worker", "37", 37}, Case{"exit-from-worker", "0", 0},
                        Case{"exit-from-main", "3", 3}}) {
    auto result = run_probe({c.mode, c.code});
    EXPECT_EQ(result.exit_code, c.expected) << c.mode << " " << c.code << ": " << result.err;
  }
}

TEST(FrameworkProcess, ASetupErrorAbortsWithTheFrameworksReport) {
  auto result = run_probe({"setup-error", "the probe refused: 42"});
  // The form shells use for a process ended by a signal: with SIGABRT being 6 on Linux, this is
  // 134.
  EXPECT_EQ(result.exit_code, 128 + SIGABRT);
  // Searched for anywhere in the error output, since the libraries may print lines of their own
  // around it.
  EXPECT_NE(result.err.find("tovek framework: the setup step failed: the probe refused: 42"),
            std::string::npos)
      << result.err;
}

TEST(FrameworkProcess, ClosingTheLastWindowEndsTheProcess) {
  // Needs a probe, because the application of these tests turns this behaviour off in main.
  auto result = run_probe({"close-last-window"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // An exact match, so the probe printed its line once and nothing else.
  EXPECT_EQ(result.out, "closing\n");
}

TEST(FrameworkProcess, CookiesSurviveARestart) {
  // A writable array, because mkdtemp replaces the X's in place with the name it picked.
  char dir_template[] = "/tmp/tovek-cookies.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string home = dir_template;
  // Home, data and cache all lie in the temporary directory, so the two runs share their stored
  // data and do not touch those of the user running the tests.
  const std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                        "XDG_CACHE_HOME=" + home + "/cache"};
  const std::string origin = g_server->origin();
  // The probe is a separate process and does not share this application's trust in the server, so
  // it is given the path of the certificate.
  auto first = run_probe({"visit", origin + "/set-cookie?kept", g_server->cert_path()}, env);
  // Stops here on failure: without a stored cookie the second run would have nothing to show.
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "body: \"set\"\n");
  auto second = run_probe({"visit", origin + "/show-cookie", g_server->cert_path()}, env);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "body: \"probe=kept\"\n");
  // Another home has no such cookie: the first run's data did the work.
  auto elsewhere = run_probe({"visit", origin + "/show-cookie", g_server->cert_path()},
                             {"HOME=" + home, "XDG_DATA_HOME=" + home + "/other",
                              "XDG_CACHE_HOME=" + home + "/other-cache"});
  EXPECT_EQ(elsewhere.out, "body: \"\"\n");
  std::filesystem::remove_all(home);
}

}  // namespace

// The HTTPS server of every test, on 127.0.0.1:443 of the test's namespace.
class ServerEnvironment : public testing::Environment {
 public:
  // Runs inside RUN_ALL_TESTS on the test thread, before the first test. The application's handle
  // is stored by then, so app() can be used.
  void SetUp() override {
    server_ = std::make_unique<HttpsServer>();
    server_->write_file("page.html", "<!doctype html><html><body>page</body></html>");
    server_->write_file("frame.html", frame_probe_page());
    if (!server_->start(443)) {
      std::fprintf(stderr, "cannot serve on 127.0.0.1:443; run under with_display.sh --netns\n");
      // Ends the process, since the tests that load remote pages depend on this server; one clear
      // message is better than a failure for each of them.
      std::abort();
    }
    // Published only after the start has succeeded, so a test that sees the pointer sees a server
    // that is listening.
    g_server = server_.get();
    // The server uses a certificate of its own, which the web views would otherwise reject. It has
    // to be accepted before the first test opens a remote page.
    trust_certificate(app(), server_->cert_path());
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace tovek::framework::test

int main(int argc, char** argv) {
  using namespace tovek::framework;
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs neither a display nor the port, so it is answered before the server
  // environment is added and the application is built.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // GoogleTest takes ownership of the environment and deletes it, so it must not be deleted here.
  testing::AddGlobalTestEnvironment(new test::ServerEnvironment);

  // Tests close all their windows between one another, so the application must not end with its
  // last window. The setup step is where the handle first becomes available, and that is where the
  // tests are started.
  auto app = AppBuilder(test::make_test_context())
                 .command_handler(test::handle_test_command)
                 .exit_on_last_window_closed(false)
                 .setup([](AppHandle handle) -> std::expected<void, std::string> {
                   // Stored before the thread is started, which makes it visible to the tests
                   // running there.
                   test::g_app = handle;
                   // The tests get a thread of their own because the main thread has to keep
                   // serving the windows they drive. Nobody joins the thread: when the tests are
                   // done, exit ends the process with GoogleTest's result as its code.
                   std::thread([handle] { handle.exit(RUN_ALL_TESTS()); }).detach();
                   return {};
                 })
                 .build();
  if (!app) {
    std::fprintf(stderr, "cannot build the test application: %s\n", app.error().c_str());
    return 1;
  }
  // Keeps the main thread in the application while the tests run on the other thread, until that
  // thread calls exit.
  app->run();
}
