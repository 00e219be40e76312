"""Who may call the shell's commands: the capability (window label, page
address) decides first, the page checks of the trusted main window second;
names are matched exactly, arguments are checked before a command runs, and
callers without the page API's key, frames, pages that are still leaving or
not yet there, and popups get nothing."""

import json
import os
import unittest
import urllib.parse

from sealed import SealedTestCase, wait_until

READY_REFUSED = "ready: not the application's own page"
GATE_REFUSED = "gate: not the application's own page"
# The name of the page API's message channel: no secret, any script can try it.
CHANNEL = "tovek"

# Calls a page's probe makes and reports: [name, args] each; the results come
# back in order as {"name", "ok", "value" | "error"}.
PROBE_JS = r"""
(function () {
  function call(name, args) {
    var ipc = window.__TOVEK_IPC__;
    if (!ipc) return Promise.resolve({name: name, ok: false, error: 'no page API'});
    return ipc.invoke(name, args).then(function (value) {
      return {name: name, ok: true, value: value === undefined ? null : value};
    }, function (error) {
      return {name: name, ok: false, error: String(error)};
    });
  }
  function run(plan) {
    var results = [];
    var chain = Promise.resolve();
    plan.calls.forEach(function (c) {
      chain = chain.then(function () { return call(c[0], c[1]); })
                   .then(function (r) { results.push(r); });
    });
    return chain.then(function () {
      return e2eReport({event: 'probe', tag: plan.tag, href: location.href, results: results,
                        early: window.e2eEarly || null});
    }).then(function () {
      if (plan.next) location.href = plan.next;
    });
  }
  window.e2eCall = call;
  var plan = window.E2E_PLAN;
  if (!plan && location.hash.length > 1) plan = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  if (plan) run(plan);
})();
"""

PROBE_PAGE = ("<!doctype html><html><head><meta charset='utf-8'><title>probe</title>"
              "<script src='/e2e/report.js'></script></head><body><p id='status'>probe</p>"
              "<script src='/e2e/probe.js'></script></body></html>")


def plan_url(base, tag, calls, next_url=None):
    plan = {"tag": tag, "calls": calls, "next": next_url}
    return base + "#" + urllib.parse.quote(json.dumps(plan))


def update_begin(filename, **extra):
    return ["tovek_update_begin", {"filename": filename, **extra}]


class CapabilityCase(SealedTestCase):
    def setUp(self):
        super().setUp()
        self.server.put_page("/e2e/probe.js", PROBE_JS, "text/javascript")
        self.server.put_page("/e2e/probe.html", PROBE_PAGE)
        self.host = self.config.panel_host
        self.domain = self.config.platform_domain

    def drive_panel(self, script):
        self.server.put_page("/e2e/panel.js", script, "text/javascript")

    def panel_plan(self, tag, calls, next_url=None):
        """The panel page runs these calls itself, then goes on to next_url."""
        plan = {"tag": tag, "calls": calls, "next": next_url}
        self.drive_panel(f"window.E2E_PLAN = {json.dumps(plan)};\n" + PROBE_JS)

    def probe(self, tag, timeout=60):
        return self.server.wait_for_report(
            lambda d: d.get("event") == "probe" and d.get("tag") == tag, timeout,
            f"the probe {tag!r} to report")

    def update_path(self, name):
        """Where tovek_update_begin puts the installer `name`."""
        return os.path.join(self.tmp_dir, "tovek-update", name)

    def update_files(self):
        """What the update commands left in the download directory."""
        directory = os.path.join(self.tmp_dir, "tovek-update")
        return sorted(os.listdir(directory)) if os.path.isdir(directory) else []

    def assertFrameworkRefused(self, result, what):
        """Refused before any command ran: the framework's text naming the
        command, neither a page check's refusal nor an argument error."""
        name = result["name"]
        self.assertFalse(result["ok"], f"{what}: {name} was answered {result.get('value')!r}")
        error = result["error"]
        self.assertIn(name, error, what)
        self.assertNotIn(error, (READY_REFUSED, GATE_REFUSED), what)
        self.assertNotEqual(error, f"command {name} not found", what)
        self.assertNotIn("argument", error, what)
        # Names the page by its origin: no path or query (which may hold a ticket).
        self.assertNotIn("/e2e/", error, what)

    def stop_shell(self, shell):
        self.assertFalse(shell.stop()[1], "the shell ignored SIGTERM")


class MainWindow(CapabilityCase):
    def test_the_trusted_main_window_passes_and_names_are_matched_exactly(self):
        calls = [
            ["tovek_app_ready", {}],
            ["tovek_gate_open", {}],
            ["tovek_gate_show", {"ignored": 1}],
            ["duvo_set_options", {}],
            ["duvo_devtools", {}],
            ["duvo_private_window", {}],
            ["Tovek_app_ready", {}],
            ["tovek_app_ready ", {}],
            ["tovek_app_read", {}],
            update_begin("minus.AppImage", total=-1),
            update_begin("fraction.AppImage", total=1.5),
            update_begin("text.AppImage", total="100"),
            update_begin("unknown-size.AppImage"),  # the one file that may be made
        ]
        self.panel_plan("main", calls)
        shell = self.start_shell()
        results = self.probe("main")["results"]
        self.assertEqual([r["name"] for r in results], [c[0] for c in calls])
        by_name = {r["name"]: r for r in results}
        for name in ("tovek_app_ready", "tovek_gate_open", "tovek_gate_show"):
            with self.subTest(passes=name):
                self.assertEqual(by_name[name], {"name": name, "ok": True, "value": None})
        for name in ("duvo_set_options", "duvo_devtools", "duvo_private_window",
                     "Tovek_app_ready", "tovek_app_ready ", "tovek_app_read"):
            with self.subTest(not_found=name):
                self.assertEqual(by_name[name]["error"], f"command {name} not found")
        for result, total in zip(results[-4:-1], (-1, 1.5, "100")):
            with self.subTest(total=total):
                self.assertFalse(result["ok"])
                self.assertTrue(result["error"].startswith(
                    'command tovek_update_begin: argument "total"'), result["error"])
        self.assertEqual(results[-1], {"name": "tovek_update_begin", "ok": True,
                                       "value": self.update_path("unknown-size.AppImage")})
        self.assertEqual(self.update_files(), ["unknown-size.AppImage"])
        self.stop_shell(shell)

    def test_pages_off_the_panel_host_or_off_https_are_refused(self):
        refused_calls = [["tovek_app_ready", {}], ["tovek_gate_show", {}],
                         ["tovek_signin_state", {}], update_begin("refused.AppImage")]
        checked_calls = [["tovek_app_ready", {}], ["tovek_gate_open", {}],
                         ["duvo_set_options", {}]]
        # (tag, page, calls, refused by the capability)
        steps = [
            ("http panel host", f"http://{self.host}/e2e/probe.html", refused_calls, True),
            ("foreign host", "https://other.example/e2e/probe.html", refused_calls, True),
            ("bare platform domain", f"https://{self.domain}/e2e/probe.html", refused_calls,
             True),
            ("deep subdomain", f"https://a.b.{self.domain}/e2e/probe.html", checked_calls, False),
            ("sibling", f"https://{self.config.sibling_host}/e2e/probe.html",
             checked_calls + [update_begin("sibling.AppImage")], False),
        ]
        next_url = None
        for tag, page, calls, _ in reversed(steps):
            next_url = plan_url(page, tag, calls, next_url)
        self.server.serve_plain_http(80)
        self.panel_plan("panel", [], next_url)
        shell = self.start_shell()
        for tag, page, calls, refused in steps:
            with self.subTest(page=tag):
                report = self.probe(tag)
                self.assertTrue(report["href"].startswith(page), report["href"])
                results = {r["name"]: r for r in report["results"]}
                if refused:
                    for name, _ in calls:
                        self.assertFrameworkRefused(results[name], tag)
                else:
                    self.assertEqual(results["tovek_app_ready"]["error"], READY_REFUSED)
                    self.assertEqual(results["tovek_gate_open"]["error"], GATE_REFUSED)
                    self.assertEqual(results["duvo_set_options"]["error"],
                                     "command duvo_set_options not found")
        # Only the page that the capability let through made a file.
        self.assertEqual(self.update_files(), ["sibling.AppImage"])
        self.stop_shell(shell)


class FurtherWindows(CapabilityCase):
    def test_window_labels_decide_before_the_page_checks(self):
        page = f"https://{self.host}/e2e/probe.html"
        probe_calls = [["tovek_app_ready", {}], ["tovek_gate_open", {}], ["tovek_gate_show", {}],
                       ["duvo_set_options", {}], ["tts_available", {}]]
        windows = [
            # (label asked for or None, tag, refused by the capability)
            (None, "default label", True),
            ("tovek-battle-1", "battle", False),
            ("Main", "capital main", True),
        ]
        opens = []
        for label, tag, _ in windows:
            args = {"url": plan_url(page, tag, probe_calls), "title": f"e2e {tag}"}
            if label is not None:
                args["label"] = label
            opens.append(["tovek_open_window", args])
        self.panel_plan("opener", opens)
        shell = self.start_shell()
        opened = self.probe("opener")["results"]
        self.assertEqual([r["ok"] for r in opened], [True] * len(windows), opened)
        for label, tag, refused in windows:
            with self.subTest(window=tag):
                report = self.probe(tag)
                self.assertTrue(report["href"].startswith(page))
                results = {r["name"]: r for r in report["results"]}
                if refused:
                    for name, _ in probe_calls:
                        self.assertFrameworkRefused(results[name], tag)
                        self.assertIn(label or "tovek-game", results[name]["error"])
                else:
                    self.assertEqual(results["tovek_app_ready"]["error"], READY_REFUSED)
                    self.assertEqual(results["tovek_gate_open"]["error"], GATE_REFUSED)
                    self.assertEqual(results["tovek_gate_show"]["error"], GATE_REFUSED)
                    self.assertEqual(results["duvo_set_options"]["error"],
                                     "command duvo_set_options not found")
                    self.assertTrue(results["tts_available"]["ok"])
        titles = sorted(w.title for w in self.display.windows_of(shell.pid))
        self.assertEqual(titles, sorted(["Orvelin"] + [f"e2e {t}" for _, t, _ in windows]))
        self.stop_shell(shell)


# Runs fn and settles what it answers as {ok, value | error}. A message that
# the engine cannot hand on (a function inside it) is never answered at all;
# after 3 s that counts as no answer.
SETTLE_JS = r"""
window.e2eSettle = function (fn) {
  var answer;
  try {
    answer = Promise.resolve(fn()).then(function (v) {
      return {ok: true, value: v === undefined ? null : v};
    }, function (e) { return {ok: false, error: String(e)}; });
  } catch (e) {
    return Promise.resolve({ok: false, error: 'threw ' + (e && e.name)});
  }
  return Promise.race([answer, new Promise(function (resolve) {
    setTimeout(function () { resolve({ok: false, error: 'no reply'}); }, 3000);
  })]);
};
"""

# A frame's attempts, each reported as {ok, value | error}.
FRAME_JS = SETTLE_JS + r"""
(function () {
  var kind = window.name;
  var settle = window.e2eSettle;
  function raw(message) { return window.webkit.messageHandlers.%(channel)s.postMessage(message); }
  var tries = {
    own_api: function () { return window.__TOVEK_IPC__.invoke('tovek_app_ready', {}); },
    raw_without_key: function () {
      return raw({c: 'tovek_update_begin', a: JSON.stringify({filename: kind + '.AppImage'})});
    },
    raw_guessed_key: function () {
      return raw({k: new Array(65).join('0'), c: 'tovek_app_ready', a: '{}'});
    },
    parent_api: function () { return window.parent.__TOVEK_IPC__.invoke('tovek_app_ready', {}); },
  };
  var names = Object.keys(tries);
  var out = {event: 'frame', kind: kind, origin: window.origin,
             own_api_type: typeof window.__TOVEK_IPC__, desktop: window.__TOVEK_DESKTOP__ || null};
  // Speech through the top window's desktop bridge: a ping answered with a
  // pong, and a speak.
  var pong = false;
  window.addEventListener('message', function (e) {
    if (e.data && e.data.type === 'tovek.tts.pong') pong = true;
  });
  try {
    window.top.postMessage({type: 'tovek.tts.ping'}, '*');
    window.top.postMessage({type: 'tovek.tts.speak', text: 'spoken for ' + kind}, '*');
  } catch (e) {}
  Promise.all(names.map(function (n) { return settle(tries[n]); })).then(function (results) {
    names.forEach(function (n, i) { out[n] = results[i]; });
    setTimeout(function () { out.pong = pong; e2eReport(out); }, 3000);
  });
})();
"""


class Hostile(CapabilityCase):
    def test_frames_and_scripts_without_the_key_get_nothing(self):
        which = self.fake_program("which", stdout="/usr/bin/spd-say\n")
        speech = self.fake_program("spd-say")
        self.server.put_page("/e2e/frame.js", FRAME_JS % {"channel": CHANNEL}, "text/javascript")
        self.server.put_page("/e2e/frame.html", (
            "<!doctype html><meta charset='utf-8'><title>frame</title>"
            "<script src='/e2e/report.js'></script><script src='/e2e/frame.js'></script>"))
        frames = {
            # kind: (iframe attributes, the frame reaches the top page's object)
            "cross": ("src='https://other.example/e2e/frame.html'", False),
            "platform": (f"src='https://a.b.{self.domain}/e2e/frame.html'", False),
            "same": ("src='/e2e/frame.html'", True),
            "srcdoc": ("srcdoc=\"<script src='/e2e/report.js'></script>"
                       "<script src='/e2e/frame.js'></script>\"", True),
            "sandboxed": ("sandbox='allow-scripts' src='/e2e/frame.html'", False),
        }
        iframes = "".join(f"<iframe name='{kind}' {attrs}></iframe>"
                          for kind, (attrs, _) in frames.items())
        self.drive_panel(
            SETTLE_JS + "(function () {\n"
            "  var raw = window.webkit.messageHandlers." + CHANNEL + ";\n"
            "  var settle = window.e2eSettle;\n"
            "  var tries = [\n"
            "    function () { return raw.postMessage({c: 'tovek_update_begin',"
            " a: JSON.stringify({filename: 'top-raw.AppImage'})}); },\n"
            "    function () { return raw.postMessage({k: '', c: 'tovek_app_ready', a: '{}'}); },\n"
            "    function () { return raw.postMessage({k: null, c: 'tovek_app_ready', a: '{}'}); },\n"
            "    function () { return raw.postMessage('tovek_app_ready'); },\n"
            "    function () { return raw.postMessage({k: {toString: function () { return 'x'; }},"
            " c: 'tovek_app_ready', a: '{}'}); },\n"
            "  ];\n"
            "  var pong = false;\n"
            # The frames come once the pong says the bridge's one speech
            # probe is done: a frame that asked while it was still running
            # would be told "not available", as the bridge answers then.
            "  window.addEventListener('message', function (e) {\n"
            "    if (!(e.data && e.data.type === 'tovek.tts.pong') || pong) return;\n"
            "    pong = true;\n"
            f"    document.body.insertAdjacentHTML('beforeend', {json.dumps(iframes)});\n"
            "  });\n"
            "  window.postMessage({type: 'tovek.tts.ping'}, '*');\n"
            "  var own = window.__TOVEK_IPC__.invoke('tovek_update_begin', {filename: 'top.AppImage'});\n"
            "  Promise.all(tries.map(settle).concat([settle(function () { return own; })]))\n"
            "      .then(function (results) {\n"
            "    setTimeout(function () {\n"
            "      e2eReport({event: 'top', raw: results.slice(0, -1), own: results[results.length - 1],\n"
            "                 pong: pong});\n"
            "    }, 1500);\n"
            "  });\n"
            "})();\n")
        shell = self.start_shell()
        top = self.server.wait_for_report(lambda d: d.get("event") == "top", 60, "the top page")
        # Positive controls: the top page's own call and ping are answered.
        self.assertEqual(top["own"], {"ok": True, "value": self.update_path("top.AppImage")})
        self.assertIs(top["pong"], True)
        for i, result in enumerate(top["raw"]):
            with self.subTest(top_raw=i):
                self.assertNoAnswer(result)
        for kind, (_, reaches_top) in frames.items():
            with self.subTest(frame=kind):
                seen = self.server.wait_for_report(
                    lambda d: d.get("event") == "frame" and d.get("kind") == kind, 30,
                    f"the {kind} frame")
                self.assertEqual(seen["own_api_type"], "undefined")
                self.assertIsNone(seen["desktop"])
                self.assertFalse(seen["own_api"]["ok"])
                self.assertNoAnswer(seen["raw_without_key"])
                self.assertNoAnswer(seen["raw_guessed_key"])
                if reaches_top:
                    # The top page's own object, called with its window and
                    # address: no more than the page itself may do.
                    self.assertEqual(seen["parent_api"], {"ok": True, "value": None})
                else:
                    self.assertEqual(seen["parent_api"], {"ok": False,
                                                          "error": "threw SecurityError"})
        # The bridge hears frames of its own origin and of the platform's
        # hosts; the foreign and the sandboxed (opaque) frame are ignored.
        def spoken():
            return sorted(argv[-1] for argv in speech.calls() if "-C" not in argv)
        heard = ["spoken for platform", "spoken for same", "spoken for srcdoc"]
        wait_until(lambda: len(spoken()) >= len(heard), 10, "the speech tool to be started")
        self.assertEqual(spoken(), heard)
        pongs = {r["data"]["kind"]: r["data"]["pong"] for r in self.server.reports()
                 if r["data"].get("event") == "frame"}
        self.assertEqual(pongs, {"cross": False, "platform": True, "same": True, "srcdoc": True,
                                 "sandboxed": False})
        self.assertGreaterEqual(len(which.calls()), 1)
        self.assertEqual(self.update_files(), ["top.AppImage"])
        self.stop_shell(shell)

    def assertNoAnswer(self, result):
        """A raw message without the key: refused without a word on the command."""
        if not result["ok"]:
            return  # no handler reachable at all
        reply = result["value"]
        self.assertIsInstance(reply, str)
        self.assertTrue(reply.startswith("e"), reply)
        for word in ("tovek_", "argument", "not found", "not allowed"):
            self.assertNotIn(word, reply)

    def test_pages_cannot_open_windows(self):
        target = f"https://{self.host}/e2e/popup-target"
        self.drive_panel(
            "(function () {\n"
            f"  var target = {json.dumps(target)};\n"
            "  var early = window.open(target + '?on-load');\n"
            "  var button = document.createElement('button');\n"
            "  button.textContent = 'open';\n"
            "  button.style = 'position:fixed;left:0;top:0;width:100%;height:100%';\n"
            "  button.onclick = function () {\n"
            "    var w = window.open(target + '?on-click', '_blank');\n"
            "    var a = document.createElement('a');\n"
            "    a.href = target + '?link'; a.target = '_blank';\n"
            "    document.body.appendChild(a); a.click();\n"
            "    e2eReport({event: 'clicked', opened: w === null ? 'null' : typeof w});\n"
            "  };\n"
            "  document.body.appendChild(button);\n"
            "  e2eReport({event: 'ready', opened: early === null ? 'null' : typeof early});\n"
            "})();\n")
        shell = self.start_shell()
        ready = self.server.wait_for_report(lambda d: d.get("event") == "ready", 60, "the panel")
        self.assertEqual(ready["opened"], "null")
        window = self.wait_for_shell_window(shell)
        x, y, w, h = window.geometry
        self.display.x(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"])
        clicked = self.server.wait_for_report(lambda d: d.get("event") == "clicked", 20,
                                              "the click on the page")
        self.assertEqual(clicked["opened"], "null")
        shell.assert_runs_for(2)
        self.assertEqual(len(self.display.windows_of(shell.pid)), 1)
        self.assertEqual(self.server.requests("GET", "/e2e/popup-target"), [])
        self.stop_shell(shell)


# A page that calls while its own navigation is pending: the engine stops the
# leaving document's network loads, so the results wait in the origin's local
# storage for a page of that origin to report them.
PENDING_CALL_JS = r"""
function callWhilePending(tag, target, calls) {
  location.href = target;
  setTimeout(function () {
    var asked = Date.now();
    Promise.all(calls.map(function (c) { return e2eCall(c[0], c[1]); })).then(function (results) {
      localStorage.setItem('e2e.pending', JSON.stringify(
          {tag: tag, href: location.href, results: results, asked: asked}));
    });
  }, 1000);
}
"""
COLLECT_JS = ("e2eReport(Object.assign({event: 'pending'},"
              " JSON.parse(localStorage.getItem('e2e.pending') || '{}')))")


class Navigation(CapabilityCase):
    def test_the_committed_page_is_the_caller_while_a_navigation_is_pending(self):
        # The panel starts a slow navigation to a foreign page and calls while
        # it is pending: still the panel's calls. The foreign page calls from
        # its first script, then starts a slow navigation back to the panel
        # host and calls while that is pending: still the foreign page's calls.
        foreign_page = (
            "<!doctype html><html><head><meta charset='utf-8'><title>foreign</title><script>\n"
            "window.e2eEarly = window.__TOVEK_IPC__.invoke('tovek_app_ready', {}).then(\n"
            "  function (v) { return {ok: true, value: v}; },\n"
            "  function (e) { return {ok: false, error: String(e)}; });\n"
            "</script><script src='/e2e/report.js'></script></head><body>\n"
            "<script src='/e2e/probe.js'></script><script>\n" + PENDING_CALL_JS +
            "window.e2eEarly.then(function (early) {\n"
            "  return e2eReport({event: 'early', early: early});\n"
            "}).then(function () {\n"
            f"  callWhilePending('foreign leaving', 'https://{self.host}/e2e/slow',\n"
            "                   [['tovek_app_ready', {}], ['tovek_update_begin',"
            " {filename: 'pending.AppImage'}]]);\n"
            "});\n"
            "</script></body></html>")
        # The slow page on the panel host reports what the panel left, then
        # sends the window to a page of the foreign origin to do the same.
        slow_panel_page = (
            "<!doctype html><meta charset='utf-8'><script src='/e2e/report.js'></script>"
            f"<script>{COLLECT_JS}.then(function () {{"
            " location.href = 'https://other.example/e2e/collect'; });</script>")
        self.server.set_rule("/e2e/foreign", host="other.example", delay=4, body=foreign_page,
                             content_type="text/html; charset=utf-8")
        self.server.set_rule("/e2e/slow", host=self.host, delay=4, body=slow_panel_page,
                             content_type="text/html; charset=utf-8")
        self.server.put_page("/e2e/collect", (
            "<!doctype html><meta charset='utf-8'><script src='/e2e/report.js'></script>"
            f"<script>{COLLECT_JS};</script>"), host="other.example")
        self.drive_panel(
            PROBE_JS + PENDING_CALL_JS +
            "callWhilePending('panel leaving', 'https://other.example/e2e/foreign',\n"
            "                 [['tovek_app_ready', {}], ['tovek_gate_show', {}],\n"
            "                  ['tovek_update_begin', {filename: 'panel.AppImage'}]]);\n")
        shell = self.start_shell()

        def pending(tag):
            return self.server.wait_for_report(
                lambda d: d.get("event") == "pending" and d.get("tag") == tag, 40,
                f"the results of {tag!r}")

        panel = pending("panel leaving")
        self.assertEqual(panel["href"], self.config.panel_address)
        self.assertEqual(panel["results"], [
            {"name": "tovek_app_ready", "ok": True, "value": None},
            {"name": "tovek_gate_show", "ok": True, "value": None},
            {"name": "tovek_update_begin", "ok": True,
             "value": self.update_path("panel.AppImage")}])
        asked_for = self.server.requests("GET", "/e2e/foreign")
        self.assertEqual(len(asked_for), 1)
        self.assertLess(asked_for[0]["time"] * 1000, panel["asked"])  # it was pending then

        early = self.server.wait_for_report(lambda d: d.get("event") == "early", 5,
                                            "the foreign page's first call")["early"]
        self.assertFrameworkRefused({"name": "tovek_app_ready", **early}, "first script")
        foreign = pending("foreign leaving")
        self.assertEqual(foreign["href"], "https://other.example/e2e/foreign")
        self.assertLess(self.server.requests("GET", "/e2e/slow")[0]["time"] * 1000,
                        foreign["asked"])
        self.assertEqual([r["name"] for r in foreign["results"]],
                         ["tovek_app_ready", "tovek_update_begin"])
        for result in foreign["results"]:
            self.assertFrameworkRefused(result, "foreign page leaving")
        self.assertEqual(self.update_files(), ["panel.AppImage"])
        self.stop_shell(shell)


if __name__ == "__main__":
    unittest.main()
