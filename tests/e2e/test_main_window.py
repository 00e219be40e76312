"""The main window: it opens the panel maximized under the title of the
interface language, restores to its own size and keeps its minimum; its
documents get the globals prelude (start address, boot language from the
registry tool) and the page script (desktop flag, launcher guard); a start
address that is not lower-case http shows the local placeholder; a failed
navigation shows the offline page, which goes back to the start address once
the server answers again, while a cancelled one leaves the page alone."""

import json
import re
import time
import unittest

from sealed import SealedTestCase, WaitTimeout, wait_until

PERSIAN_TITLE = "اوروِلین"
REG_KEY = "HKCU\\Software\\tovek\\Tovek-mirel-full"
REG_ARGV = ["query", REG_KEY, "/v", "Installer Language"]

# Colours of the offline page: its background and its retry button.
OFFLINE_BACKGROUND = (0x0B, 0x12, 0x20)
OFFLINE_BUTTON = (0x2F, 0x8F, 0x5B)
WHITE = (0xFF, 0xFF, 0xFF)


def reg_output(value):
    """What the registry tool prints for a found REG_SZ value."""
    return (f"\r\n{REG_KEY.replace('HKCU', 'HKEY_CURRENT_USER')}\r\n"
            f"    Installer Language    REG_SZ    {value}\r\n\r\n")


def is_load(data):
    return data.get("event") == "load"


class MainWindowCase(SealedTestCase):
    def drive_panel(self, script):
        """Serves the panel page's scenario script."""
        self.server.put_page("/e2e/panel.js", script, "text/javascript")

    def wait_for_load(self, predicate=lambda d: True, timeout=60, what="a page to load"):
        return self.server.wait_for_report(lambda d: is_load(d) and predicate(d), timeout, what)

    def stop_shell(self, shell):
        self.assertFalse(shell.stop()[1], "the shell ignored SIGTERM")

    def window_box(self, window):
        """The inside of the window's client area, clear of the pointer
        (parked at the top left corner, on the title bar)."""
        self.display.x(["xdotool", "mousemove", "2", "2"])
        x, y, w, h = window.geometry
        return x + 40, y + 40, w - 80, h - 80

    def window_colours(self, window, name="probe"):
        """The colours inside the window now (every fourth row), and the shot."""
        x, y, w, h = self.window_box(window)
        shot = self.screenshot(name)
        found = set()
        for row in range(y, y + h, 4):
            found |= shot.colors((x, row, w, 1))
        return found, shot

    def wait_for_offline_page(self, window, timeout=30):
        def shown():
            colours, shot = self.window_colours(window)
            x, y, _, _ = self.window_box(window)
            return shot.pixel(x, y) == OFFLINE_BACKGROUND and OFFLINE_BUTTON in colours
        return wait_until(shown, timeout, "the offline page in the main window", interval=0.5)


class Window(MainWindowCase):
    def test_opens_maximized_with_the_title_of_the_interface_language_and_restores_to_its_size(self):
        for language, title in (("fa", PERSIAN_TITLE), ("en", "Orvelin")):
            with self.subTest(language=language):
                self.server.clear_records()
                shell = self.start_shell(env={"LANGUAGE": language})
                window = self.wait_for_shell_window(shell, lambda w: w.title is not None)
                self.assertEqual(window.title, title)
                wait_until(lambda: window.maximized, 10, "the main window to be maximized")
                self.assertTrue(window.viewable)
                report = self.wait_for_load(what="the panel to load")
                self.assertEqual(report["href"], self.config.panel_address)
                self.assertEqual(window.min_size, (480, 360))
                if language == "fa":
                    self.screenshot("main-window")

                # Restored as a user does it: a double click on the title bar.
                self.double_click_title_bar(window)
                wait_until(lambda: not window.maximized, 10, "the window to be restored")
                wait_until(lambda: window.geometry[2:] == (1280, 800), 10,
                           "the restored window to be 1280 x 800")

                # Asked for less than its minimum, it stops at the minimum.
                self.display.x(["xdotool", "windowsize", str(window.id), "200", "150"])
                try:
                    wait_until(lambda: window.geometry[2:] == (480, 360), 10,
                               "the window to stop at its minimum size")
                except WaitTimeout:
                    self.fail(f"asked for 200 x 150, the window became {window.geometry[2:]}")
                self.stop_shell(shell)

    def double_click_title_bar(self, window):
        out = self.display.x(["xprop", "-id", str(window.id), "_NET_FRAME_EXTENTS"]).stdout
        m = re.search(rb"= (\d+), (\d+), (\d+), (\d+)", out)
        self.assertIsNotNone(m, "the window manager gave the window no frame")
        top = int(m.group(3))
        self.assertGreater(top, 4, "the window has no title bar")
        x, y, w, _ = window.geometry
        # No --sync: it waits for a motion that never comes when the pointer
        # is there already.
        self.display.x(["xdotool", "mousemove", str(x + w // 2), str(y - top // 2),
                        "click", "--repeat", "2", "--delay", "80", "1"])


class PageGlobals(MainWindowCase):
    def test_boot_language_comes_from_the_registry_tool(self):
        cases = [
            # (what the registry tool prints, or None while there is no such
            # program (first, before any stand-in exists), its exit code, language)
            (None, None, ""),
            (reg_output("1065"), 0, "fa"),
            (reg_output("1033"), 0, "en"),
            ("1025\n", 0, "ar"),
            (reg_output("2057"), 0, "en"),  # another sub-language of English
            (reg_output("1031"), 0, ""),
            (reg_output("0x429"), 0, ""),
            ("", 1, ""),  # key or value missing
            (reg_output("+1065"), 1, "fa"),  # the exit code is not looked at
        ]
        for stdout, code, language in cases:
            with self.subTest(stdout=stdout, exit_code=code):
                self.server.clear_records()
                reg = None
                if stdout is not None:
                    reg = self.fake_program("reg", stdout=stdout, exit_code=code)
                shell = self.start_shell()
                report = self.wait_for_load(what="the panel to load")
                self.assertEqual(report["boot_lang"], language)
                self.assertEqual(report["panel_url"], self.config.panel_address)
                if reg is not None:
                    # This build has one maker candidate, so one query.
                    self.assertEqual(reg.calls(), [REG_ARGV])
                self.stop_shell(shell)

    def test_prelude_holds_the_start_address_exactly_as_given(self):
        host = self.config.panel_host
        start = f'https://{host}/e2e/plain?q="a\\b"\tc&fa={PERSIAN_TITLE}\u200c&s=</script>'
        self.server.put_page("/e2e/plain.js", (
            "e2eReport({event: 'globals', desktop: window.__TOVEK_DESKTOP__,"
            " bridge: window.__TOVEK_DESKTOP_BRIDGE_INSTALLED__, guard: window.__TK_SCOPE_GUARD__,"
            " scope: typeof window.__tkScopeTarget, ipc: typeof window.__TOVEK_IPC__,"
            " panel_url: window.__TK_PANEL_URL, boot_lang: window.__TK_BOOT_LANG});"),
            "text/javascript")
        self.fake_program("reg", stdout=reg_output("1065"))
        shell = self.start_shell(start)
        seen = self.server.wait_for_report(lambda d: d.get("event") == "globals", 60,
                                           "the page's globals")
        self.assertEqual(seen["panel_url"], start)
        self.assertEqual(seen["boot_lang"], "fa")
        self.assertIs(seen["desktop"], True)
        self.assertIs(seen["bridge"], True)
        self.assertIs(seen["guard"], True)
        self.assertEqual(seen["scope"], "function")
        self.assertEqual(seen["ipc"], "object")
        # The window opened the argument (the parser drops the tab).
        load = self.wait_for_load(what="the start page to load")
        self.assertTrue(load["href"].startswith(f"https://{host}/e2e/plain?q=%22a\\b%22c&fa="),
                        load["href"])
        self.stop_shell(shell)

    def test_launcher_guard_sends_the_window_from_the_launcher_back_to_the_start(self):
        host = self.config.panel_host
        root_page = ("<!doctype html><meta charset='utf-8'><title>launcher</title>"
                     "<p id='status'>launcher</p><script src='/e2e/report.js'></script>")
        for path in ("/", "/index.html"):
            self.server.put_page(path, root_page)
        # Each load of the panel takes the next step; the session storage
        # keeps the count across the documents of the window.
        steps = ["/", "/index.html", "/?next=%2Fapp%2Fother"]
        self.drive_panel(
            "(function () {\n"
            f"  var steps = {json.dumps(steps)};\n"
            "  var i = Number(sessionStorage.getItem('e2e.step') || '0');\n"
            "  e2eReport({event: 'panel', step: i, history: history.length});\n"
            "  if (i < steps.length) {\n"
            "    sessionStorage.setItem('e2e.step', String(i + 1));\n"
            "    setTimeout(function () { location.href = steps[i]; }, 200);\n"
            "  }\n"
            "})();\n")
        shell = self.start_shell()
        self.wait_for_load(lambda d: d["href"] == f"https://{host}/?next=%2Fapp%2Fother", 60,
                           "the launcher page with a sign-in parameter to stay")
        panels = [r["data"] for r in self.server.reports() if r["data"].get("event") == "panel"]
        self.assertEqual([p["step"] for p in panels], [0, 1, 2])
        # Each return replaced the launcher's history entry.
        self.assertEqual([p["history"] for p in panels], [1, 2, 3])
        self.assertEqual([r.query for r in self.server.requests("GET", "/")],
                         ["", "next=%2Fapp%2Fother"])
        self.assertEqual(len(self.server.requests("GET", "/index.html")), 1)
        panel_hits = self.server.requests("GET", "/app/mirel-full")
        self.assertEqual(len(panel_hits), 3)
        self.assertTrue(all(r.query == "standalone=1&sv=1.3.0.18" for r in panel_hits))
        self.stop_shell(shell)


class OfflinePage(MainWindowCase):
    def test_a_failed_start_shows_the_offline_page_which_returns_to_the_exact_start(self):
        host = self.config.panel_host
        start = f'https://{host}/e2e/plain?from=offline&a=1&x=</script><b>"q"'
        expected_href = (f"https://{host}/e2e/plain?from=offline&a=1"
                         "&x=%3C/script%3E%3Cb%3E%22q%22")
        self.server.stop()
        shell = self.start_shell(start, env={"LANGUAGE": "fa"})
        window = self.wait_for_shell_window(shell, lambda w: w.maximized)
        self.wait_for_offline_page(window)
        time.sleep(1)  # fonts settle
        self.screenshot("offline-page")

        self.server.start()
        back_at = time.time()
        load = self.wait_for_load(lambda d: d["href"] == expected_href, 20,
                                  "the offline page to load the start address again")
        self.assertEqual(load["panel_url"], start)
        first = self.server.requests("GET", "/e2e/plain")[0]
        self.assertEqual(first.query, expected_href.split("?", 1)[1])
        # Retried every 10 s: the first try after the server is back comes
        # within one period (and a little for the load itself).
        self.assertLess(first["time"] - back_at, 12)
        shell.assert_runs_for(1)
        self.stop_shell(shell)

    def test_a_start_address_not_in_lower_case_http_shows_the_placeholder_without_offline_page(self):
        host = self.config.panel_host
        self.server.stop()
        cases = [
            # (start address argument, what the window shows with the server down)
            (f"HTTPS://{host.upper()}/app/mirel-full?standalone=1", "placeholder"),
            (f"Https://{host}/app/mirel-full?standalone=1", "placeholder"),
            (f"https://{host}/app/mirel-full?standalone=1", "offline"),
        ]
        for start, shows in cases:
            with self.subTest(start=start):
                shell = self.start_shell(start)
                window = self.wait_for_shell_window(shell, lambda w: w.maximized)
                if shows == "offline":
                    self.wait_for_offline_page(window)
                else:
                    # The placeholder is an empty local page: white, and it
                    # stays so; no offline page replaces it.
                    wait_until(lambda: self.window_colours(window)[0] == {WHITE}, 20,
                               "the blank placeholder page")
                    shell.assert_runs_for(3)
                    self.assertEqual(self.window_colours(window, "placeholder")[0], {WHITE})
                self.stop_shell(shell)
        self.server.start()
        self.assertEqual(self.server.requests(), [])


class CancelledNavigation(MainWindowCase):
    def test_a_cancelled_navigation_leaves_the_page_alone(self):
        self.server.set_rule("/e2e/slow", delay=6, body="<p>slow</p>",
                             content_type="text/html")
        # First load: a slow navigation replaced by a newer one. Second load
        # (back from that page): a slow navigation stopped by the page.
        self.drive_panel(
            "(function () {\n"
            "  var i = Number(sessionStorage.getItem('e2e.step') || '0');\n"
            "  sessionStorage.setItem('e2e.step', String(i + 1));\n"
            "  if (i === 0) {\n"
            "    location.href = '/e2e/slow?newer';\n"
            "    setTimeout(function () { location.href = '/e2e/plain?second'; }, 1000);\n"
            "  } else if (i === 1) {\n"
            "    location.href = '/e2e/slow?stopped';\n"
            "    setTimeout(function () {\n"
            "      window.stop();\n"
            "      setTimeout(function () { e2eReport({event: 'alive', href: location.href}); },\n"
            "                 3000);\n"
            "    }, 1000);\n"
            "  }\n"
            "})();\n")
        self.server.put_page("/e2e/plain.js", (
            "setTimeout(function () {\n"
            "  e2eReport({event: 'alive', href: location.href}).then(function () {\n"
            "    location.href = '/app/mirel-full?standalone=1&sv=1.3.0.18';\n"
            "  });\n"
            "}, 3000);\n"), "text/javascript")
        shell = self.start_shell()
        window = self.wait_for_shell_window(shell, lambda w: w.maximized)
        host = self.config.panel_host
        for href in (f"https://{host}/e2e/plain?second", self.config.panel_address):
            with self.subTest(stays_on=href):
                self.server.wait_for_report(
                    lambda d: d.get("event") == "alive" and d["href"] == href, 40,
                    f"the page {href} to stay")
        self.assertEqual(len(self.server.requests("GET", "/e2e/slow")), 2)
        colours, _ = self.window_colours(window, "after-cancel")
        self.assertNotIn(OFFLINE_BUTTON, colours)
        self.assertNotIn(OFFLINE_BACKGROUND, colours)
        self.stop_shell(shell)


if __name__ == "__main__":
    unittest.main()
