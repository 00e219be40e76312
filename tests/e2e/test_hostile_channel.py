"""An admitted page attacks the command channel of the real shell: values
that change while they are copied, a flood of huge messages without the key,
arguments nested far too deep, texts with lone surrogates. Every call is
answered exactly once with a clear text, nothing is cut, and the main thread
stays free: a plain call made right behind each hostile one is answered
within a second."""

import json
import re
import statistics
import time
import unittest

from driven_case import DrivenCase

APP_NAME = "core_app_name"
DEEP = f"command {APP_NAME}: the arguments are nested deeper than 1000 levels"
# How long a call may take before the step counts it as never answered.
NO_ANSWER_MS = 8000

# `beside(hostile)`: runs hostile() (which makes its call at once), then a
# plain call right behind it; answers how both ended and how long after its
# call was made (the page's own work in making it not counted), in ms.
BESIDE_JS = """
function settle(make, lateMs) {
  var done;
  try {
    done = Promise.resolve(make()).then(function (v) {
      return {ok: true, value: v === undefined ? null : v};
    }, function (e) { return {ok: false, error: String(e)}; });
  } catch (e) {
    done = Promise.resolve({ok: false, error: 'threw ' + String(e)});
  }
  var made = performance.now();
  var late = new Promise(function (resolve) {
    setTimeout(function () { resolve({ok: false, error: 'no answer'}); }, lateMs);
  });
  return Promise.race([done, late]).then(function (r) {
    r.ms = performance.now() - made;
    return r;
  });
}
function beside(hostile, lateMs) {
  var first = settle(hostile, lateMs);
  var plain = settle(function () { return drv.invoke('%(app)s', {}); }, %(late)d);
  return Promise.all([first, plain]).then(function (r) { return {hostile: r[0], plain: r[1]}; });
}
""" % {"late": NO_ANSWER_MS, "app": APP_NAME}


class ChannelCase(DrivenCase):
    def beside(self, page, hostile_body, prepare="", late_ms=NO_ANSWER_MS, timeout=60):
        """Runs `prepare`, then `hostile_body` (a function body that makes
        one call and answers its promise) with a plain call behind it."""
        result = page.run(BESIDE_JS + prepare + "\nreturn beside(function () {\n" + hostile_body +
                          f"\n}}, {late_ms});", timeout=timeout)
        self.assertTrue(result.ok, result.error)
        return result.value["hostile"], result.value["plain"]

    def assert_plain_call_was_not_held(self, plain, what):
        self.assertTrue(plain["ok"], f"{what}: {plain}")
        self.assertEqual(plain["value"], "Tovek-mirel-full", what)
        self.assertLess(plain["ms"], 1000, f"{what}: the plain call waited {plain['ms']:.0f} ms")

    def stop_shell(self, shell):
        self.assertFalse(shell.stop()[1], "the shell ignored SIGTERM")


class ValuesThatChangeWhileCopied(ChannelCase):
    def test_a_getter_cannot_hand_the_engine_another_value_than_the_one_checked(self):
        # The first read gives a long text (a large flat record); any later
        # read gives a shape that a copy would walk for many seconds.
        shapes = {
            "sparse array": "var s = []; s[1e7] = 1; return s;",
            "shared sub-arrays": "var x = []; for (var i = 0; i < 22; ++i) x = [x, x]; return x;",
        }
        shell, page = self.start_main()
        for name, later in shapes.items():
            with self.subTest(shape=name):
                hostile, plain = self.beside(page, (
                    "var reads = 0, long = 'x'.repeat(70000);\n"
                    "var args = {get data() { return reads++ ? (function () {" + later +
                    "})() : long; }};\n"
                    f"return drv.invoke('{APP_NAME}', args).then(function (v) {{\n"
                    "  return {value: v, reads: reads};\n"
                    "});"))
                self.assertTrue(hostile["ok"], hostile)
                # Read once, by the page API; the call went on with that text.
                self.assertEqual(hostile["value"], {"value": "Tovek-mirel-full", "reads": 1})
                self.assertLess(hostile["ms"], 1000, hostile)
                self.assert_plain_call_was_not_held(plain, name)
        self.assertTrue(shell.running())
        self.stop_shell(shell)


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+) kB", status.read(), re.M).group(1))


def reset_peak_memory(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as clear:
        clear.write("5")  # the peak resident size starts again from the current one


class KeylessFlood(ChannelCase):
    MESSAGE_MB = 200
    ROUNDS = 3

    def test_messages_without_the_key_are_refused_without_a_copy_of_their_body(self):
        # Each huge text goes to the raw handler twice, in turns: as the
        # message itself, which the native side must refuse on its first
        # characters, and inside an object, which it refuses without looking
        # into it. The engine carries both alike; what the first costs beyond
        # the second is the channel's own.
        shell, page = self.start_main()
        built = page.run("window.e2eHuge = [0, 1].map(function (i) {\n"
                         f"  return (i + 'x'.repeat({self.MESSAGE_MB} * 1000 * 1000)).slice(0);\n"
                         "}); return window.e2eHuge.length;", timeout=60)
        self.assertEqual(built.value, 2, built.error)
        growth = {"text": [], "wrapped": []}
        waits = {"text": [], "wrapped": []}
        for round in range(self.ROUNDS):
            for form, message in (("wrapped", "{body: huge}"), ("text", "huge")):
                time.sleep(0.5)
                reset_peak_memory(shell.pid)
                base = memory_kib(shell.pid, "VmRSS")
                hostile, plain = self.beside(
                    page, f"return window.webkit.messageHandlers.tovek.postMessage({message});",
                    prepare=f"var huge = window.e2eHuge[{round % 2}];", late_ms=60000, timeout=90)
                growth[form].append((memory_kib(shell.pid, "VmHWM") - base) / 1024)
                waits[form].append(plain["ms"])
                self.assertEqual(hostile, {"ok": True, "value": "ecommand channel: call refused",
                                           "ms": hostile["ms"]}, form)
                self.assertTrue(plain["ok"], plain)
        what = f"peak growth in MB {growth}, waits of a plain call in ms {waits}"
        # A copy of the body (as UTF-8, then as a string) would add twice its
        # size; the engine's own share varies by a quarter of it.
        self.assertLess(statistics.median(growth["text"]),
                        statistics.median(growth["wrapped"]) + self.MESSAGE_MB / 2, what)
        # The engine's own delivery of 200 MB holds the main thread for a
        # second or more; the key check adds nothing to that.
        self.assertLess(statistics.median(waits["text"]),
                        statistics.median(waits["wrapped"]) + 300, what)
        self.stop_shell(shell)


class DeepArguments(ChannelCase):
    def test_every_depth_is_answered_at_once_and_the_page_stays_alive(self):
        # (what, JS building the arguments, the answer when the page can send it)
        cases = [
            ("arrays 20,000 deep (JSON under 64 KiB)",
             "var v = []; for (var i = 1; i < 20000; ++i) v = [v];", DEEP),
            ("arrays 39,000 deep (JSON over 64 KiB)",
             "var v = []; for (var i = 1; i < 39000; ++i) v = [v];", DEEP),
            ("objects 30,000 deep", "var v = {}; for (var i = 1; i < 30000; ++i) v = {a: v};",
             DEEP),
            ("a flat record of long texts holding a deep array",
             "var d = []; for (var i = 1; i < 30000; ++i) d = [d];"
             " var v = {data: 'x'.repeat(70000), d: d};", DEEP),
            ("arrays a million deep", "var v = []; for (var i = 1; i < 1e6; ++i) v = [v];", None),
        ]
        shell, page = self.start_main()
        for what, build, answer in cases:
            with self.subTest(what):
                hostile, plain = self.beside(page, f"return drv.invoke('{APP_NAME}', v);",
                                             prepare=build)
                self.assertFalse(hostile["ok"], hostile)
                if answer is not None:
                    self.assertEqual(hostile["error"], answer)
                else:
                    # Past what the engine can carry: refused by the page API.
                    self.assertTrue(hostile["error"].startswith(
                        f"command {APP_NAME}: the arguments "), hostile)
                self.assertLess(hostile["ms"], 1000, hostile)
                self.assert_plain_call_was_not_held(plain, what)
        self.assertTrue(shell.running())
        self.stop_shell(shell)


class LoneSurrogates(ChannelCase):
    def test_no_text_is_cut_and_both_forms_read_the_same(self):
        shell, page = self.start_main()
        begun = page.invoke("tovek_update_begin", {"filename": "setup.deb"})
        self.assertTrue(begun.ok, begun.error)
        directory = begun.value.rsplit("/", 1)[0]
        pad = "'x'.repeat(70000)"  # makes the call a large flat record
        # (what, the call, the answer: [ok, value or error])
        cases = [
            ("a chunk as JSON text",
             "drv.invoke('tovek_update_chunk', {data: 'QUJD'.repeat(100) + '\\ud800'})",
             [False, "bad base64"]),
            ("a chunk as a value",
             "drv.invoke('tovek_update_chunk', {data: 'QUJD'.repeat(20000) + '\\ud800'})",
             [False, "bad base64"]),
            ("nothing of the refused chunks was taken",
             "drv.invoke('tovek_update_chunk', {data: 'QUJD'})", [True, 3]),
            ("a file name as JSON text",
             "drv.invoke('tovek_update_begin', {filename: 'a\\udc00b.deb'})",
             [True, directory + "/ab.deb"]),
            ("a file name in a value",
             f"drv.invoke('tovek_update_begin', {{filename: 'a\\udc00b.deb', pad: {pad}}})",
             [True, directory + "/ab.deb"]),
            ("a command name", "drv.invoke('tovek_app_ready\\ud800', {})",
             [False, "command tovek_app_ready\ufffd not found"]),
            ("a command name with a value", f"drv.invoke('tovek_app_ready\\udc00', {{pad: {pad}}})",
             [False, "command tovek_app_ready\ufffd not found"]),
        ]
        for what, call, (ok, answer) in cases:
            with self.subTest(what):
                hostile, plain = self.beside(page, "return " + call + ";")
                self.assertEqual(hostile["ok"], ok, hostile)
                self.assertEqual(hostile["value" if ok else "error"], answer)
                self.assert_plain_call_was_not_held(plain, what)
        self.stop_shell(shell)


if __name__ == "__main__":
    unittest.main()
