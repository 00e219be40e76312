// The desktop bridge and the launcher guard, run for real in a WebKitGTK web
// view. Only the framework's page API object is a stand-in (it records the
// commands the bridge calls); origins, frames, session storage and
// navigations are the browser's own.
#include "page_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.h"
#include "web_view_host.h"

namespace tovek::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The trust and scope tables below are built from the configured domain instead of a literal, so
// their expectations follow the build's setting. Rows that need a near miss derive it by adding
// text before or after this value.
const std::string kDomain = settings::kPlatformDomain;

// Collects the pongs the page receives while it pings itself.
constexpr std::string_view kPingSelf = R"js(
  const pongs = [];
  window.addEventListener('message', (e) => {
    if (e.data && e.data.type === 'tovek.tts.pong') pongs.push(e.origin);
  });
  window.postMessage({ type: 'tovek.tts.ping' }, '*');
  await settle();
  return { pongs, calls: window.__ipcCalls };
)js";

// Posts one message to the page itself and answers the commands it caused.
constexpr std::string_view kPostAndCollect = R"js(
  window.__ipcCalls.length = 0;
  window.postMessage(args, '*');
  await settle();
  return window.__ipcCalls;
)js";

// Each test gets a fresh fixture, so request counts and added routes start anew. The views are
// locals of the test bodies while the server is a member, so a view is destroyed before the server
// it loads from.
class PageScript : public testing::Test {
 protected:
  // The path lies under /app/, which the guard needs before it regards an address as a panel
  // start. The query matters too: the address limiter's parameter then follows an ampersand, as in
  // /app/panel?a=1&b=2&tkb=1.
  std::string start() const { return server.origin() + "/app/panel?a=1&b=2"; }
  std::string at(const std::string& path) const { return server.origin() + path; }

  ViewOptions options(IpcStandIn ipc = {}) const {
    ViewOptions result;
    result.ipc = std::move(ipc);
    result.panel_url = start();
    return result;
  }

  // The stored record is itself JSON text, so a caller that wants the count must parse the
  // returned string a second time. When nothing is stored the result is JSON null, and taking a
  // std::string from it would throw; tests that expect no record compare with nullptr instead.
  json bounce_record(WebView& view) {
    return view.call("return sessionStorage.getItem('tovek.scope.bounce');");
  }

  PageServer server;
};

// ---------------------------------------------------------------------------
// Desktop bridge

TEST_F(PageScript, BridgeMarksEveryDocumentAsRunningInTheShell) {
  WebView view(server, options());
  view.load(start());
  EXPECT_EQ(view.call("return [window.__TOVEK_DESKTOP__, window.__TOVEK_DESKTOP_BRIDGE_INSTALLED__,"
                      " window.__TK_SCOPE_GUARD__, typeof window.__tkScopeTarget];"),
            json::parse(R"([true, true, true, "function"])"));
  // A page that never uses speech causes no command call.
  EXPECT_EQ(view.call("await settle(); return window.__ipcCalls;"), json::array());
}

// The probe's answer is judged by JavaScript truthiness, not by comparison with true: 1, "yes" and
// an empty object give a pong, while 0, empty text and null do not. A rejected promise and an
// exception thrown by the page API both count as no speech.
TEST_F(PageScript, PingIsAnsweredOnlyWhenSpeechIsAvailable) {
  struct Row {
    const char* name;
    IpcStandIn ipc;
    bool pong;
    // A call that rejects or throws is still recorded, so those rows expect 1. It is 0 just where
    // the page API is absent, since there is nothing to call.
    size_t probe_calls;
  };
  IpcStandIn missing;
  missing.present = false;
  IpcStandIn throws;
  throws.throws = true;
  IpcStandIn rejects;
  rejects.rejects = true;
  auto answering = [](json value) {
    IpcStandIn ipc;
    ipc.answer = std::move(value);
    return ipc;
  };
  const Row rows[] = {
      {"true", answering(true), true, 1},
      {"a true value (1)", answering(1), true, 1},
      {"a true value (\"yes\")", answering("yes"), true, 1},
      {"a true value (object)", answering(json::object()), true, 1},
      {"false", answering(false), false, 1},
      {"0", answering(0), false, 1},
      {"empty text", answering(""), false, 1},
      {"null", answering(nullptr), false, 1},
      {"refused by the framework", rejects, false, 1},
      {"page API throws", throws, false, 1},
      {"no page API", missing, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A document keeps its probe result, so rows sharing one document would all see the first
    // row's answer.
    WebView view(server, options(row.ipc));
    view.load(start());
    const json result = view.call(kPingSelf);
    // The page pings itself, so the pong must carry the page's own origin. Comparing whole arrays
    // also catches a ping that is answered twice.
    EXPECT_EQ(result["pongs"], row.pong ? json::array({server.origin()}) : json::array());
    ASSERT_EQ(result["calls"].size(), row.probe_calls);
    if (row.probe_calls == 1) {
      EXPECT_EQ(result["calls"][0], json::parse(R"({"name":"tts_available","args":{}})"));
    }
  }
}

// The answer to tts_available is remembered for the life of the document. Three pings therefore
// leave one recorded call, and the next document starts with an empty record and asks again.
TEST_F(PageScript, ProbeRunsOncePerDocument) {
  WebView view(server, options());
  view.load(start());
  // kPingSelf does not clear the recorded calls, which is what lets the total over three rounds be
  // checked. Each round also adds another pong listener, so pongs are not compared here.
  for (int i = 0; i < 3; ++i) view.call(kPingSelf);
  const json calls = view.call("return window.__ipcCalls;");
  EXPECT_EQ(calls.size(), 1u);
  // A new document probes afresh.
  view.load(at("/app/panel/next"));
  view.call(kPingSelf);
  EXPECT_EQ(view.call("return window.__ipcCalls.map((c) => c.name);"),
            json::array({"tts_available"}));
}

// Text is cut to 400 units first and trimmed afterwards, and text that ends up blank is not
// spoken. A language that is not a string becomes fa-IR, but an empty string is passed on. A rate
// must be a number above 0 and at most 2; otherwise it becomes 1 and is not clamped, so 2.5 gives
// 1 and not 2.
TEST_F(PageScript, SpeakPassesTextLanguageAndRateByTheRules) {
  const std::string x500(500, 'x');
  const std::string spaces400(400, ' ');
  // With 390 spaces and 16 letters the text is 406 units long. Cutting at 400 leaves ten letters,
  // and trimming then gives "abcdefghij". Trimming first would have kept all 16, so this row pins
  // the order of the two steps.
  const std::string spaces390(390, ' ');
  struct Row {
    const char* name;
    json message;
    json spoken;  // the tts_speak arguments, or null when nothing is spoken
  };
  // All three arguments are spelled out in each expectation, so a default that the bridge failed
  // to fill in shows up as a missing key.
  auto speak = [](json text, json lang, json rate) {
    return json{{"text", std::move(text)}, {"lang", std::move(lang)}, {"rate", std::move(rate)}};
  };
  const json no = nullptr;
  const Row rows[] = {
      {"plain",
       {{"type", "tovek.tts.speak"}, {"text", "سلام دنیا"}},
       speak("سلام دنیا", "fa-IR", 1)},
      {"cut to 400",
       {{"type", "tovek.tts.speak"}, {"text", x500}},
       speak(std::string(400, 'x'), "fa-IR", 1)},
      {"trimmed", {{"type", "tovek.tts.speak"}, {"text", "  hi \n\t"}}, speak("hi", "fa-IR", 1)},
      {"unicode spaces trimmed",
       {{"type", "tovek.tts.speak"}, {"text", "\u00a0\u2003hi\u3000"}},
       speak("hi", "fa-IR", 1)},
      {"cut before trim",
       {{"type", "tovek.tts.speak"}, {"text", spaces390 + "abcdefghijklmnop"}},
       speak("abcdefghij", "fa-IR", 1)},
      {"first 400 blank", {{"type", "tovek.tts.speak"}, {"text", spaces400 + "tail"}}, no},
      {"empty text", {{"type", "tovek.tts.speak"}, {"text", ""}}, no},
      {"text not a text", {{"type", "tovek.tts.speak"}, {"text", 42}}, no},
      {"text missing", {{"type", "tovek.tts.speak"}}, no},
      {"lang given",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"lang", "en-US"}},
       speak("a", "en-US", 1)},
      {"lang empty", {{"type", "tovek.tts.speak"}, {"text", "a"}, {"lang", ""}}, speak("a", "", 1)},
      {"lang not a text",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"lang", 7}},
       speak("a", "fa-IR", 1)},
      {"lang null",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"lang", nullptr}},
       speak("a", "fa-IR", 1)},
      {"rate 2", {{"type", "tovek.tts.speak"}, {"text", "a"}, {"rate", 2}}, speak("a", "fa-IR", 2)},
      {"rate 0.05",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"rate", 0.05}},
       speak("a", "fa-IR", 0.05)},
      {"rate tiny",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"rate", 1e-9}},
       speak("a", "fa-IR", 1e-9)},
      {"rate 0", {{"type", "tovek.tts.speak"}, {"text", "a"}, {"rate", 0}}, speak("a", "fa-IR", 1)},
      {"rate -1",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"rate", -1}},
       speak("a", "fa-IR", 1)},
      {"rate 2.5",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"rate", 2.5}},
       speak("a", "fa-IR", 1)},
      {"rate a text",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"rate", "1.5"}},
       speak("a", "fa-IR", 1)},
      {"rate true",
       {{"type", "tovek.tts.speak"}, {"text", "a"}, {"rate", true}},
       speak("a", "fa-IR", 1)},
      {"type in capitals", {{"type", "tovek.tts.SPEAK"}, {"text", "a"}}, no},
      {"other prefix", {{"type", "tovek.ttsx.speak"}, {"text", "a"}}, no},
      {"unknown tovek.tts type", {{"type", "tovek.tts.say"}, {"text", "a"}}, no},
      {"type not a text", {{"type", 1}, {"text", "a"}}, no},
      {"data a bare text", "tovek.tts.speak", no},
      {"data null", nullptr, no},
  };
  // The rows share one document, so the probe runs once, in the first row. That row speaks with no
  // ping before it, which shows that a speak message starts the probe itself and goes ahead once
  // the answer is in.
  WebView view(server, options());
  view.load(start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const json calls = view.call(kPostAndCollect, row.message);
    json spoken = json::array();
    for (const auto& call : calls) {
      // The first row's calls also contain tts_available, so the other commands are filtered out
      // before comparing.
      if (call["name"] == "tts_speak") spoken.push_back(call["args"]);
    }
    // A rejected message must yield an empty list, and an accepted one a list of exactly one, so
    // speaking twice fails as well.
    EXPECT_EQ(spoken, row.spoken.is_null() ? json::array() : json::array({row.spoken}));
  }
}

TEST_F(PageScript, SpeakCutsInUtf16CodeUnitsAndRejectsNonFiniteRates) {
  // Cases JSON cannot carry: a cut through a surrogate pair, NaN and infinity.
  WebView view(server, options());
  view.load(start());
  // The first text is 399 letters plus an emoji of two code units, 401 in all, so the cut at 400
  // keeps the emoji's first half, 0xD83D. It is inspected inside the page because a lone surrogate
  // does not travel well as JSON. Settling after the first speak also finishes the probe;
  // otherwise the four rate messages, posted back to back, would be dropped.
  const json result = view.call(R"js(
    const spoken = () => window.__ipcCalls.filter((c) => c.name === 'tts_speak').map((c) => c.args);
    window.postMessage({ type: 'tovek.tts.speak', text: 'a'.repeat(399) + '\u{1F600}' }, '*');
    await settle();
    const cut = spoken()[0].text;
    window.__ipcCalls.length = 0;
    for (const rate of [NaN, Infinity, -Infinity, Number.MIN_VALUE]) {
      window.postMessage({ type: 'tovek.tts.speak', text: 'r', rate }, '*');
    }
    await settle();
    return { length: cut.length, last: cut.charCodeAt(399), rates: spoken().map((a) => a.rate) };
  )js");
  EXPECT_EQ(result["length"], 400);
  EXPECT_EQ(result["last"], 0xD83D);
  // NaN and both infinities fall back to 1. Number.MIN_VALUE is the smallest value above 0, so it
  // is within the range and passes through as 5e-324.
  EXPECT_EQ(result["rates"], json::parse("[1, 1, 1, 5e-324]"));
}

// Unlike ping and speak, stop does not start a probe. The first row would find speech if it asked,
// yet no call is recorded.
TEST_F(PageScript, StopCallsOnlyOnceSpeechIsKnownToBeAvailable) {
  struct Row {
    const char* name;
    json answer;
    bool ping_first;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"stop before any probe", true, false, {}},
      {"stop after speech was found", true, true, {"tts_available", "tts_stop"}},
      {"stop after no speech was found", false, true, {"tts_available"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IpcStandIn ipc;
    ipc.answer = row.answer;
    WebView view(server, options(ipc));
    view.load(start());
    // The calls made by this ping are deliberately left in the record, so the expected lists of
    // the later rows begin with tts_available.
    if (row.ping_first) view.call(kPingSelf);
    const json calls = view.call(R"js(
      window.postMessage({ type: 'tovek.tts.stop' }, '*');
      await settle();
      return window.__ipcCalls;
    )js");
    std::vector<std::string> names;
    for (const auto& call : calls) {
      names.push_back(call["name"]);
      if (call["name"] == "tts_stop") {
        EXPECT_EQ(call["args"], json::object());
      }
    }
    EXPECT_EQ(names, row.calls);
  }
}

// A speak that arrives during the probe is lost, not queued, while the ping that started the probe
// still gets its pong. The later speak succeeds on the same document, so the drop leaves nothing
// blocked behind it.
TEST_F(PageScript, SpeakWhileTheProbeIsOutstandingIsDropped) {
  IpcStandIn ipc;
  ipc.hold = true;  // the probe answers only when the test says so
  WebView view(server, options(ipc));
  view.load(start());
  // Ping and speak are posted without a wait between them, so the speak is handled while the held
  // probe has no answer. The first release answers that probe; the text "spoken" is posted after
  // this has settled and must be the sole text to reach tts_speak.
  const json result = view.call(R"js(
    const pongs = [];
    window.addEventListener('message', (e) => {
      if (e.data && e.data.type === 'tovek.tts.pong') pongs.push(e.origin);
    });
    window.postMessage({ type: 'tovek.tts.ping' }, '*');
    window.postMessage({ type: 'tovek.tts.speak', text: 'dropped' }, '*');
    await settle();
    const whileOutstanding = window.__ipcCalls.map((c) => c.name);
    window.__ipcRelease();
    await settle();
    window.postMessage({ type: 'tovek.tts.speak', text: 'spoken' }, '*');
    await settle();
    window.__ipcRelease();
    await settle();
    return {
      whileOutstanding,
      pongs,
      spoken: window.__ipcCalls.filter((c) => c.name === 'tts_speak').map((c) => c.args.text),
    };
  )js");
  EXPECT_EQ(result["whileOutstanding"], json::array({"tts_available"}));
  EXPECT_EQ(result["pongs"], json::array({server.origin()}));
  EXPECT_EQ(result["spoken"], json::array({"spoken"}));
}

TEST_F(PageScript, MessagesAreTrustedByOriginHost) {
  // The page lies on a host that no rule trusts, so only equality admits its
  // own origin. Each row delivers a real MessageEvent carrying that origin
  // to the bridge's real listener.
  struct Row {
    std::string origin;
    bool trusted;
  };
  // The near misses pin the host rule. A subdomain needs the dot, so "evil" glued to the domain
  // fails; the domain must end the host, so a further suffix, an extra letter or a trailing dot
  // fails. Capitals pass because host names are compared in lower case. A bare domain is not an
  // origin and is refused.
  const Row rows[] = {
      {"http://page.test", true},
      {"http://page.test:8080", false},
      {"https://page.test", false},
      {"https://" + kDomain, true},
      {"https://app." + kDomain, true},
      {"http://a.b." + kDomain + ":8443", true},
      {"https://APP." + kDomain, true},
      {"https://evil" + kDomain, false},
      {"https://" + kDomain + ".evil.test", false},
      {"https://" + kDomain + ".", false},
      {"https://" + kDomain + "x", false},
      {"http://localhost:5173", true},
      {"http://localhost.evil.test", false},
      {"http://127.0.0.1:9", true},
      {"http://127.0.0.2", false},
      {"http://[::1]:80", false},
      {"null", false},
      {"", false},
      {kDomain, false},
  };
  WebView view(server, options());
  view.load("http://page.test/app/panel");
  ASSERT_EQ(view.call("return window.origin;"), "http://page.test");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    // An event from postMessage gets its origin from the browser, so the test constructs the event
    // to choose one. The spoken text repeats the origin, so an entry left over from another row
    // could not pass for this row's.
    const json spoken = view.call(R"js(
      window.__ipcCalls.length = 0;
      window.dispatchEvent(new MessageEvent('message', {
        data: { type: 'tovek.tts.speak', text: 'from ' + args },
        origin: args,
      }));
      await settle();
      return window.__ipcCalls.filter((c) => c.name === 'tts_speak').map((c) => c.args.text);
    )js",
                                  row.origin);
    EXPECT_EQ(spoken, row.trusted ? json::array({"from " + row.origin}) : json::array());
  }
}

TEST_F(PageScript, FramesOfOtherOriginsAreAnsweredOnlyWhenTrusted) {
  // Each frame pings and speaks to its parent, and tells the parent about any
  // pong it gets back.
  const std::string frame_page = R"html(<!doctype html><script>
    var name = location.host || 'sandboxed';
    window.addEventListener('message', function (e) {
      if (e.data && e.data.type === 'tovek.tts.pong') {
        parent.postMessage({ kind: 'pong-seen', frame: name, origin: e.origin }, '*');
      }
    });
    parent.postMessage({ type: 'tovek.tts.ping' }, '*');
    parent.postMessage({ type: 'tovek.tts.speak', text: 'from ' + name }, '*');
  </script>)html";
  server.add("/frame", {frame_page, "text/html", {}});
  const std::string loopback_host = "127.0.0.1:" + std::to_string(server.port());

  WebView view(server, options());
  view.load("http://page.test/app/panel");
  view.call(kPingSelf);  // speech is known to be there before any frame speaks
  // Four frames are added: a subdomain of the platform, a foreign host, the loopback server and a
  // sandboxed one with an opaque origin. The loop waits up to 5 seconds for the two expected
  // pongs, and the extra 300 ms gives an unwanted one time to appear. Both lists are sorted since
  // frames may load in any order.
  const json result = view.call(R"js(
    const seen = [];
    window.addEventListener('message', (e) => {
      if (e.data && e.data.kind === 'pong-seen') seen.push(e.data.frame + ' <- ' + e.data.origin);
    });
    window.__ipcCalls.length = 0;
    for (const src of args.frames) {
      const frame = document.createElement('iframe');
      frame.src = src;
      document.body.appendChild(frame);
    }
    const sandboxed = document.createElement('iframe');
    sandboxed.sandbox = 'allow-scripts';
    sandboxed.srcdoc = args.page;
    document.body.appendChild(sandboxed);
    // Positive answers first, then a while for any that should not come.
    for (let i = 0; i < 100 && seen.length < 2; i++) await sleep(50);
    await sleep(300);
    await settle();
    return {
      seen: seen.sort(),
      spoken: window.__ipcCalls.filter((c) => c.name === 'tts_speak').map((c) => c.args.text).sort(),
    };
  )js",
                                json{{"frames",
                                      {"http://sub." + kDomain + "/frame", "http://evil.test/frame",
                                       server.origin() + "/frame"}},
                                     {"page", frame_page}});
  // The origin after the arrow is that of the answering page, not of the frame. The foreign and
  // the sandboxed frame must be missing from the pongs and from the spoken texts alike.
  EXPECT_EQ(result["seen"], json::array({loopback_host + " <- http://page.test",
                                         "sub." + kDomain + " <- http://page.test"}));
  EXPECT_EQ(result["spoken"], json::array({"from " + loopback_host, "from sub." + kDomain}));
}

TEST_F(PageScript, OpaqueOriginPageTrustsNullAndAnswersToAnyOrigin) {
  // A document served with a sandbox policy has an opaque origin: its own
  // messages and those of its sandboxed frames come from "null", and a pong
  // can only reach them with the target origin "*".
  server.add("/opaque", {"<!doctype html><p>opaque",
                         "text/html",
                         {{"Content-Security-Policy", "sandbox allow-scripts"}}});
  WebView view(server, options());
  view.load("http://page.test/opaque");
  // This is the string "null", the browser's serialisation of an opaque origin, and not a JSON
  // null. Two different opaque origins serialise alike, so a comparison of origin text also admits
  // the sandboxed frame added below.
  ASSERT_EQ(view.call("return window.origin;"), "null");
  EXPECT_EQ(view.call(kPingSelf)["pongs"], json::array({"null"}));

  const json seen = view.call(R"js(
    const seen = [];
    window.addEventListener('message', (e) => {
      if (e.data && e.data.kind === 'pong-seen') seen.push(e.data.origin);
    });
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.srcdoc = `<script>
      window.addEventListener('message', function (e) {
        if (e.data && e.data.type === 'tovek.tts.pong') {
          parent.postMessage({ kind: 'pong-seen', origin: e.origin }, '*');
        }
      });
      parent.postMessage({ type: 'tovek.tts.ping' }, '*');
    </scr` + `ipt>`;
    document.body.appendChild(frame);
    for (let i = 0; i < 100 && seen.length < 1; i++) await sleep(50);
    await sleep(300);
    await settle();
    return seen;
  )js");
  EXPECT_EQ(seen, json::array({"null"}));
}

// The installed flags must stop a second run before it changes anything. The test replaces the
// guard's function with a sentinel and supplies a start address first, so a guard that ran again
// would overwrite the one and navigate to the other.
TEST_F(PageScript, RunningTheScriptTwiceInstallsOneListenerAndOneGuard) {
  // The page sits on the launcher's entry page but its prelude gave no start
  // address, so the guard ran and left it alone.
  ViewOptions no_start = options();
  no_start.panel_url.reset();
  WebView view(server, no_start);
  ASSERT_EQ(view.load(at("/")), at("/"));

  // The indirect eval runs the script in global scope, as an injected script would run, and not
  // inside the function that wraps this call. The two pings are settled separately so that the
  // second finds the probe finished.
  const json result = view.call(R"js(
    const pongs = [];
    window.addEventListener('message', (e) => {
      if (e.data && e.data.type === 'tovek.tts.pong') pongs.push(1);
    });
    const sentinel = () => 'sentinel';
    window.__tkScopeTarget = sentinel;
    window.__TK_PANEL_URL = args.start;
    (0, eval)(args.script);
    // A second bridge would have a listener and a probe of its own: every
    // ping would be answered twice and probed twice.
    window.postMessage({ type: 'tovek.tts.ping' }, '*');
    await settle();
    window.postMessage({ type: 'tovek.tts.ping' }, '*');
    await settle();
    return {
      pongs: pongs.length,
      probes: window.__ipcCalls.length,
      sameGuardFunction: window.__tkScopeTarget === sentinel,
      bounce: sessionStorage.getItem('tovek.scope.bounce'),
    };
  )js",
                                json{{"start", start()}, {"script", shell::page_script()}});
  // Two pings from one bridge give two pongs and one probe. A second bridge would make that four
  // pongs and two probes.
  EXPECT_EQ(result["pongs"], 2);
  EXPECT_EQ(result["probes"], 1);
  EXPECT_EQ(result["sameGuardFunction"], true);
  EXPECT_EQ(result["bounce"], nullptr);
  // A return started by the second run would be finished by now, so the address check cannot pass
  // merely because the navigation was still under way.
  view.settle();
  EXPECT_EQ(view.uri(), at("/"));

  // Without its once-guard the same run does return the window: the check
  // above would have seen it.
  view.call("delete window.__TK_SCOPE_GUARD__; (0, eval)(args);", shell::page_script());
  // The start address set in the earlier call is still on this document's window, so removing the
  // once-flag is enough for the guard to act.
  view.settle();
  EXPECT_EQ(view.uri(), start());
}

// ---------------------------------------------------------------------------
// Launcher guard: the decision function

TEST_F(PageScript, ScopeTargetDecidesWhereToReturn) {
  // The decision function takes all its addresses as arguments, so the test can use https
  // addresses on the platform domain although the view itself shows a loopback page.
  const std::string s = "https://app." + kDomain + "/app/mirel?lang=fa&v=2";
  const std::string o = "https://app." + kDomain;
  struct Row {
    std::string start;
    std::string here;
    std::string referrer;
    std::string expected;
  };
  // Paths are compared as written, with case and escapes significant: /Home and /%68ome are not
  // entry pages. Query names are decoded and must match in full, so ne%78t counts as next but
  // nexty does not. A panel path matches up to a slash or its end, which makes /app/mirelx a
  // different panel from /app/mirel. This is a vector because the loop below appends to it.
  std::vector<Row> rows = {
      // Launcher entry pages of the start's origin.
      {s, o + "/", "", s},
      {s, o, "", s},
      {s, o + "/index.html", "", s},
      {s, o + "/index.htm", "", s},
      {s, o + "/home", "", s},
      {s, o + "/#top", "", s},
      {s, o + "/?x=1", "", s},
      {s, o + "/home/", "", ""},
      {s, o + "/Home", "", ""},
      {s, o + "/%68ome", "", ""},
      {s, o + "/index.php", "", ""},
      // Sign-in and hand-off routes are left alone, whatever the value.
      {s, o + "/?nexty=1", "", s},
      {s, o + "/?x=next", "", s},
      {s, o + "/?a=1&next", "", ""},
      {s, o + "/?ne%78t=1", "", ""},
      // Inside the own panel.
      {s, o + "/app/mirel", "", ""},
      {s, o + "/app/mirel/", "", ""},
      {s, o + "/app/mirel/deep/er?x=1", "", ""},
      {s, o + "/app/mirel/deep", o + "/", ""},
      // A path that only continues the panel's name is another panel.
      {s, o + "/app/mirelx", "", ""},
      {s, o + "/app/mirelx", o + "/", s},
      // Another panel: sent back only when the launcher's entry led there.
      {s, o + "/app/other", "", ""},
      {s, o + "/app/other", o + "/", s},
      {s, o + "/app/other", o + "/home", s},
      {s, o + "/app/other", o + "/index.html?from=grid", s},
      {s, o + "/app/other", o + "/app/third", ""},
      {s, o + "/app/other", "https://other.example/", ""},
      {s, o + "/app/other", "http://app." + kDomain + "/", ""},
      {s, o + "/app/other", "not an address", ""},
      {s, o + "/app/other?next=1", o + "/", ""},
      // Other origins.
      {s, "https://other.example/", "", ""},
      {s, "http://app." + kDomain + "/", "", ""},
      {s, o + ":8443/", "", ""},
      {s, "https://sub.app." + kDomain + "/", "", ""},
      // Starts that are not on a panel path, and the browser panel.
      {o + "/", o + "/", "", ""},
      {o + "/app/", o + "/", "", ""},
      {o + "/app//x", o + "/", "", ""},
      {o + "/apps/x", o + "/", "", ""},
      {o + "/APP/x", o + "/", "", ""},
      {o + "/app/browser", o + "/", "", ""},
      {o + "/app/browser/tab?u=1", o + "/home", "", ""},
      {o + "/app/browser", o + "/app/other", o + "/", ""},
      {o + "/app/browserx", o + "/", "", o + "/app/browserx"},
      // Unparsable addresses leave the window alone.
      {"", o + "/", "", ""},
      {"app/mirel", o + "/", "", ""},
      {s, "", "", ""},
      {s, "::", "", ""},
      // The answer is the start as the URL parser writes it.
      {"HTTPS://APP." + kDomain + ":443/app/mirel?q=a b#f", o + "/", "",
       o + "/app/mirel?q=a%20b#f"},
  };
  // The mere presence of one of these names keeps the window where it is. The first row gives it
  // no value, the second puts it behind another parameter on a different entry page.
  for (const char* keep :
       {"auth", "next", "redirect", "share", "tovek_sso", "signin", "login", "ticket"}) {
    rows.push_back({s, o + "/?" + std::string(keep) + "=", "", ""});
    rows.push_back({s, o + "/home?x=1&" + std::string(keep) + "=yes", "", ""});
  }

  WebView view(server, options());
  view.load(start());
  json table = json::array();
  for (const auto& row : rows) table.push_back({row.start, row.here, row.referrer});
  const json answers =
      view.call("return args.map((r) => window.__tkScopeTarget(r[0], r[1], r[2]));", table);
  // The loop below indexes both lists in step, so a difference in length has to end the test here.
  ASSERT_EQ(answers.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(answers[i], rows[i].expected) << "start " << rows[i].start << "\nhere "
                                            << rows[i].here << "\nreferrer " << rows[i].referrer;
  }
  // Pure: asking changed nothing.
  EXPECT_EQ(bounce_record(view), nullptr);
  EXPECT_EQ(view.uri(), start());
}

// ---------------------------------------------------------------------------
// Launcher guard: the runner in real navigations

TEST_F(PageScript, GuardReturnsTheTopWindowFromTheLauncher) {
  struct Row {
    std::string path;
    bool returned;
  };
  const Row rows[] = {
      {"/", true},           {"/index.html", true},   {"/index.htm", true},
      {"/home", true},       {"/?next=/x", false},    {"/?tovek_sso=1", false},
      {"/app/panel", false}, {"/app/panel/x", false}, {"/app/other", false},
      {"/elsewhere", false}, {"/app/panelx", false},
  };
  // The rows share one view and so one session storage, which makes the limiter's count carry over
  // from row to row.
  WebView view(server, options());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    view.load(start());
    // Four rows expect a return, but the limiter allows three within 15 seconds; with the count
    // left in place, /home would stay on the launcher. The start is loaded first so that this runs
    // on the origin whose storage is meant.
    view.call("sessionStorage.removeItem('tovek.scope.bounce');");
    EXPECT_EQ(view.load(at(row.path)), row.returned ? start() : at(row.path));
  }
}

// If the launcher's page stayed in the history, going back from the panel would land on it and the
// guard would return the window once more, so the user could not get past it.
TEST_F(PageScript, GuardReplacesTheHistoryEntry) {
  WebView view(server, options());
  view.load(at("/app/panel/first"));
  ASSERT_EQ(view.load(at("/")), start());
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view.view());
  // first, then the start in place of the launcher's page: no third entry.
  EXPECT_EQ(webkit_back_forward_list_get_length(history), 2u);
  WebKitBackForwardListItem* back = webkit_back_forward_list_get_back_item(history);
  // Assert before use, as the item is null when there is nothing to go back to. The item and the
  // list belong to the web view and are not released here.
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(webkit_back_forward_list_item_get_uri(back), at("/app/panel/first").c_str());
}

TEST_F(PageScript, GuardFollowsTheReferrerOfTheLauncherEntry) {
  struct Row {
    std::string from;
    bool returned;
  };
  // "/?next=x" is itself left alone (a sign-in route) but is the launcher's
  // entry page as a referrer.
  const Row rows[] = {{"/?next=x", true}, {"/elsewhere", false}, {"/app/panel", false}};
  WebView view(server, options());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    ASSERT_EQ(view.load(at(row.from)), at(row.from));
    // The navigation starts inside the page so that /app/other gets this page as its referrer. The
    // call does not wait for the new page, hence the settle before the address is read.
    view.call("location.href = '/app/other';");
    view.settle();
    EXPECT_EQ(view.uri(), row.returned ? start() : at("/app/other"));
  }
}

TEST_F(PageScript, BounceLimiterAllowsThreeReturnsWithin15Seconds) {
  WebView view(server, options());
  const std::string shown[] = {start(), start(), start(), at("/")};
  // The fourth visit is refused and leaves the count at 3.
  const int counts[] = {1, 2, 3, 3};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(view.load(at("/")), shown[i]);
    // The record can be read after a return as well as after a refusal, because the start and the
    // launcher page share an origin and therefore the same session storage.
    const json record = json::parse(bounce_record(view).get<std::string>());
    EXPECT_EQ(record["n"], counts[i]);
  }
  // 15 s after the last return counting starts again; the record is written
  // as n, then t.
  view.call(
      "sessionStorage.setItem('tovek.scope.bounce',"
      " JSON.stringify({ n: 3, t: Date.now() - 15001 }));");
  // The stored time is 15001 ms old, just past the window, so a count of 3 no longer blocks the
  // return.
  EXPECT_EQ(view.load(at("/")), start());
  const std::string text = bounce_record(view).get<std::string>();
  EXPECT_TRUE(text.starts_with("{\"n\":1,\"t\":")) << text;
  const json after = view.call("const r = JSON.parse(args); return Date.now() - r.t;", text);
  // The age must lie between 0 and 10 seconds. That proves the time was written anew, since the
  // old one would be more than 15 seconds back.
  EXPECT_GE(after.get<double>(), 0);
  EXPECT_LT(after.get<double>(), 10000);
}

TEST_F(PageScript, BounceLimiterReadsTheStoredRecord) {
  struct Row {
    const char* name;
    std::string stored;  // JavaScript expression for the stored text
    std::string shown;   // "start", "launcher" or "fallback"
    int n;               // count stored afterwards (0: not looked at)
  };
  // The count is converted to a 32-bit integer: 3.9 becomes 3, and 4294967299 is 2^32 + 3 and
  // wraps to 3. A count or time that is not a number makes counting start again at 1, as does JSON
  // that holds no record. Text that is not JSON at all hands over to the address limiter, hence
  // the tkb parameter.
  const Row rows[] = {
      {"n 2 just now", "JSON.stringify({ n: 2, t: Date.now() })", "start", 3},
      {"n 3 just now", "JSON.stringify({ n: 3, t: Date.now() })", "launcher", 0},
      {"n 3 14 s ago", "JSON.stringify({ n: 3, t: Date.now() - 14000 })", "launcher", 0},
      {"n 3 16 s ago", "JSON.stringify({ n: 3, t: Date.now() - 16000 })", "start", 1},
      {"n 3.9 counts as 3", "JSON.stringify({ n: 3.9, t: Date.now() })", "launcher", 0},
      {"n 2.9 counts as 2", "JSON.stringify({ n: 2.9, t: Date.now() })", "start", 3},
      {"n 2^32+3 wraps to 3", "JSON.stringify({ n: 4294967299, t: Date.now() })", "launcher", 0},
      {"n a text", "JSON.stringify({ n: '3', t: Date.now() })", "start", 1},
      {"n missing", "JSON.stringify({ t: Date.now() })", "start", 1},
      {"t a text", "JSON.stringify({ n: 3, t: String(Date.now()) })", "start", 1},
      {"t missing", "JSON.stringify({ n: 3 })", "start", 1},
      {"JSON null", "'null'", "start", 1},
      {"JSON number", "'3'", "start", 1},
      {"not JSON", "'garbage'", "fallback", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WebView view(server, options());
    // The guard leaves this page alone, so the record can be planted in the right origin's storage
    // before the launcher page is loaded.
    view.load(at("/app/panel"));
    view.call("sessionStorage.setItem('tovek.scope.bounce', " + row.stored + ");");
    const std::string shown = view.load(at("/"));
    const std::string expected = row.shown == "start"      ? start()
                                 : row.shown == "launcher" ? at("/")
                                                           : start() + "&tkb=1";
    EXPECT_EQ(shown, expected);
    // Rows with 0 are skipped; in the last of them the stored text is not JSON, and parsing it
    // here would throw.
    if (row.n > 0) {
      EXPECT_EQ(json::parse(bounce_record(view).get<std::string>())["n"], row.n);
    }
  }
}

TEST_F(PageScript, AddressLimiterTakesOverWhereSessionStorageIsRefused) {
  // Pages served with a sandbox policy have an opaque origin, and WebKit
  // refuses them session storage with a SecurityError.
  const std::vector<std::pair<std::string, std::string>> sandbox = {
      {"Content-Security-Policy", "sandbox allow-scripts"}};
  // /probe is served like the two entry pages but is not one itself, so the guard lets it stand
  // and the test can confirm there that storage is refused.
  for (const char* path : {"/", "/home", "/probe"}) {
    server.add(path, {"<!doctype html><p>launcher", "text/html", sandbox});
  }
  struct Row {
    std::string here;
    std::string shown;  // empty: the window stays
  };
  // The count travels in the address as tkb, and at 2 or more the window stays. The parameter must
  // follow ? or & and have digits: xtkb is ignored, an empty value counts as 0, 01 counts as 1,
  // and tkb=x is passed over for the tkb=2 behind it. A match inside the fragment counts too, as
  // the last row shows.
  const Row rows[] = {
      {"/", start() + "&tkb=1"},
      {"/home", start() + "&tkb=1"},
      {"/?tkb=1", start() + "&tkb=2"},
      {"/?tkb=2", ""},
      {"/?x=1&tkb=5", ""},
      {"/?tkb=", start() + "&tkb=1"},
      {"/?tkb=x&tkb=2", ""},
      {"/?xtkb=3", start() + "&tkb=1"},
      {"/?tkb=01", start() + "&tkb=2"},
      {"/#?tkb=2", ""},
  };
  WebView view(server, options());
  view.load(at("/probe"));
  ASSERT_EQ(
      view.call("try { sessionStorage.length; return 'allowed'; } catch (e) { return e.name; }"),
      "SecurityError");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.here);
    EXPECT_EQ(view.load(at(row.here)), row.shown.empty() ? at(row.here) : row.shown);
  }

  // A start that already carries the parameter gets it replaced in place.
  ViewOptions own_tkb = options();
  // The new count comes from the launcher's address, which has no tkb, so it is 0 + 1. The 9 in
  // the start plays no part and is overwritten, with the order of the parameters kept.
  own_tkb.panel_url = at("/app/panel?tkb=9&a=1");
  WebView second(server, own_tkb);
  EXPECT_EQ(second.load(at("/")), at("/app/panel?tkb=1&a=1"));
}

TEST_F(PageScript, GuardActsOnlyInTheTopFrame) {
  // The shell injects the script into the top frame only; here it runs in
  // every frame to check the guard's own test, while the bridge installs
  // wherever it runs.
  server.add("/app/panel/with-frame",
             {"<!doctype html><iframe id=f src=\"/\"></iframe>", "text/html", {}});
  ViewOptions everywhere = options();
  everywhere.frames = Frames::all;
  WebView view(server, everywhere);
  // The outer page lies inside the panel, so the guard has no reason to move it. Its frame shows
  // the launcher's entry page, which would be returned if it were the top window.
  ASSERT_EQ(view.load(at("/app/panel/with-frame")), at("/app/panel/with-frame"));
  const json frame = view.call(R"js(
    const w = document.getElementById('f').contentWindow;
    return [w.location.pathname, w.__TK_SCOPE_GUARD__, typeof w.__tkScopeTarget,
            w.__TOVEK_DESKTOP__, w.__TOVEK_DESKTOP_BRIDGE_INSTALLED__,
            sessionStorage.getItem('tovek.scope.bounce')];
  )js");
  // The guard's flag and function are present in the frame, so it did run there; the unchanged
  // path and the missing bounce record show that it took no action.
  EXPECT_EQ(frame, json::parse(R"(["/", true, "function", true, true, null])"));
  // One request means the frame was loaded once and not sent round again. This has to be checked
  // before the load below, which requests the same path.
  EXPECT_EQ(server.count("/"), 1u);

  // The same page in the top window is returned.
  EXPECT_EQ(view.load(at("/")), start());
}

// The entry page is the one place where a guard with a start address would act at once. A missing
// and an empty address must both end before the limiter, so no bounce record may be written
// either.
TEST_F(PageScript, GuardDoesNothingWithoutAStartAddress) {
  for (const std::optional<std::string>& panel :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(panel ? "empty" : "missing");
    ViewOptions opts = options();
    opts.panel_url = panel;
    WebView view(server, opts);
    EXPECT_EQ(view.load(at("/")), at("/"));
    EXPECT_EQ(bounce_record(view), nullptr);
  }
}

}  // namespace
}  // namespace tovek::test
