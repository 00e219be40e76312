"""Window commands: a page resizes, centers, maximizes, frames, raises and
closes its own window, opens further windows of the shell on the panel host
(or brings forward the one that bears the label asked for), and starts
further instances of the program. Checked on the real X windows, the pages'
own view and the stand-in server's records."""

import os
import re
import unittest

from driven_case import DrivenCase
from sealed import WaitTimeout, wait_until
from sealed.display import SCREEN
from sealed.page_driver import PageDriver

UNKNOWN_OP = "tovek_window_ctl: unknown op"
DEFAULT_TITLE = "تووک"
MAIN_MINIMUM = (480, 360)
CENTER_SLACK = 1  # halving an odd leftover rounds one way or the other
WINDOW_STATES = {"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_MAXIMIZED_VERT",
                 "_NET_WM_STATE_MAXIMIZED_HORZ"}


def xprop(window, name):
    """The value part of one property of the window ("" when it is empty), or None."""
    result = window.display.x(["xprop", "-id", str(window.id), name], check=False)
    text = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0 or "=" not in text:
        return None
    return text.split("=", 1)[1].strip()


def net_wm_name(window):
    value = xprop(window, "_NET_WM_NAME")
    if value is None or value == "":
        return value
    return re.sub(r"\\(.)", r"\1", value[1:-1])


def frame_extents(window):
    """(left, right, top, bottom) that the window manager draws around the client."""
    value = xprop(window, "_NET_FRAME_EXTENTS")
    found = [int(v) for v in re.findall(r"\d+", value or "")]
    return tuple(found) if len(found) == 4 else None


def motif_decorations(window):
    """The decorations member of _MOTIF_WM_HINTS when its flags say it is given, else None."""
    values = [int(v, 0) for v in re.findall(r"0x[0-9a-fA-F]+|\d+",
                                           xprop(window, "_MOTIF_WM_HINTS") or "")]
    if len(values) < 3 or not values[0] & 0x2:  # MWM_HINTS_DECORATIONS
        return None
    return values[2]


def active_window_id(display):
    out = display.x(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False).stdout.decode()
    m = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
    return int(m.group(1), 16) if m else None


def off_center(window):
    """How far (x, y) the window is from centered on the screen, taking the
    nearer of its frame and its client area; an axis along which the window
    does not fit on the screen counts as centered."""
    x, y, w, h = window.geometry
    left, right, top, bottom = frame_extents(window) or (0, 0, 0, 0)
    result = []
    for start, length, before, after, screen in ((x, w, left, right, SCREEN[0]),
                                                 (y, h, top, bottom, SCREEN[1])):
        if length + before + after > screen:
            result.append(0)
            continue
        client = abs(start - (screen - length) / 2)
        frame = abs(start - before - (screen - length - before - after) / 2)
        result.append(min(client, frame))
    return tuple(result)


class WindowCase(DrivenCase):
    def start_main(self, *args):
        """The shell, the driver of its main window's page, and that X window."""
        shell = self.start_shell(*args)
        page = PageDriver(self.server, "main").attach()
        window = self.wait_for_shell_window(shell, lambda w: w.viewable and w.title is not None)
        return shell, page, window

    def plain_address(self, channel, authority=None):
        return f"https://{authority or self.config.panel_host}/e2e/plain?drv={channel}"

    def open_window(self, page, shell, known, channel, **args):
        """Opens a further window on the plain page of `channel`; answers its
        X window and the driver of its page."""
        self.assert_ok(page.invoke("tovek_open_window",
                                   {"url": self.plain_address(channel), **args}))
        window = self.new_window(shell, known)
        return window, PageDriver(self.server, channel).attach()

    def new_window(self, shell, known, timeout=20):
        """The one mapped window of the shell that is not in `known`; added to it."""
        window = self.display.wait_for_window(
            lambda w: w.pid == shell.pid and w.id not in known and w.viewable, timeout,
            "a new window of the shell")
        known.add(window.id)
        return window

    def own_windows(self, shell):
        return {w.id for w in self.display.windows() if w.pid == shell.pid}

    def wait_for_size(self, window, size, timeout=10):
        return wait_until(lambda: window.geometry if window.geometry[2:] == tuple(size) else None,
                          timeout, f"{window!r} to measure {size[0]} x {size[1]}")

    def assert_centered(self, window):
        # The window manager places a moved window a moment after the answer.
        try:
            wait_until(lambda: max(off_center(window)) <= CENTER_SLACK, 3, "")
        except WaitTimeout:
            self.fail(f"not centered on the {SCREEN} screen: client at {window.geometry}, "
                      f"frame extents {frame_extents(window)}, off by {off_center(window)}")

    def wait_for_focus(self, window, what):
        wait_until(lambda: active_window_id(self.display) == window.id, 10, what)


class WindowCtl(WindowCase):
    def test_size_limits_the_inner_size_and_centers_the_window(self):
        shell, page, main = self.start_main()
        # The main window's minimum size holds below the command's own limits.
        self.assert_ok(page.invoke("tovek_window_ctl", {"op": "size", "width": 100,
                                                        "height": 100}))
        self.wait_for_size(main, MAIN_MINIMUM)

        # A further window has no minimum: the command's limits show.
        window, other = self.open_window(page, shell, {main.id}, "sized", label="tovek-battle-1",
                                         width=500, height=400)
        cases = [
            # (arguments besides op, the client size it gives)
            ({}, (1280, 800)),
            ({"width": 100, "height": 100}, (320, 240)),
            ({"width": 900, "height": 600}, (900, 600)),
            ({"width": 700, "height": 400}, (700, 400)),
            ({"width": None, "height": None}, (1280, 800)),
            ({"width": 319.6, "height": 240.4}, (320, 240)),
            ({"width": 10000}, (7680, 800)),
            ({"width": 480, "height": 1e9}, (480, 4320)),
            ({"width": -5, "height": 0}, (320, 240)),
        ]
        for args, size in cases:
            with self.subTest(args=args):
                self.assert_ok(other.invoke("tovek_window_ctl", {"op": "size", **args}))
                self.wait_for_size(window, size)
                self.assert_centered(window)

    def test_size_leaves_full_screen_and_maximized_and_centers_the_window(self):
        shell, page, window = self.start_main()
        with self.subTest("from the maximized start"):
            self.assertTrue(window.maximized)
            self.assert_ok(page.invoke("tovek_window_ctl", {"op": "size"}))
            self.wait_for_size(window, (1280, 800))
            self.assertFalse(window.states & WINDOW_STATES)
            self.assert_centered(window)
        with self.subTest("from maximized full screen"):
            self.assert_ok(page.invoke("tovek_window_ctl", {"op": "maximize"}))
            wait_until(lambda: window.maximized, 10, "the window to be maximized")
            self.assert_ok(page.invoke("tovek_window_ctl", {"op": "fullscreen"}))
            wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in window.states
                       and window.geometry == (0, 0, *SCREEN), 10,
                       "the window to cover the screen in full screen")
            self.assert_ok(page.invoke("tovek_window_ctl", {"op": "size", "width": 1000,
                                                            "height": 700}))
            self.wait_for_size(window, (1000, 700))
            wait_until(lambda: not window.states & WINDOW_STATES, 10,
                       "full screen and maximized to end")
            self.assert_centered(window)

    def test_frameless_and_framed_switch_the_decorations_of_the_x_window(self):
        shell, page, window = self.start_main()
        self.assert_ok(page.invoke("tovek_window_ctl", {"op": "size", "width": 800,
                                                        "height": 500}))
        self.wait_for_size(window, (800, 500))
        framed = frame_extents(window)
        self.assertIsNotNone(framed, "the window manager reports no frame")
        self.assertGreater(framed[2], 0, "a framed window has a title bar")
        for _ in range(2):  # and back again: each switch works more than once
            self.assert_ok(page.invoke("tovek_window_ctl", {"op": "frameless"}))
            wait_until(lambda: motif_decorations(window) == 0, 10,
                       "_MOTIF_WM_HINTS to ask for no decorations")
            wait_until(lambda: frame_extents(window) == (0, 0, 0, 0), 10,
                       "the window manager to drop the frame")
            self.assertEqual(window.geometry[2:], (800, 500))
            self.assert_ok(page.invoke("tovek_window_ctl", {"op": "framed"}))
            wait_until(lambda: motif_decorations(window) != 0, 10,
                       "_MOTIF_WM_HINTS to allow decorations again")
            wait_until(lambda: frame_extents(window) == framed, 10,
                       "the window manager to draw the frame again")

    def test_unknown_operations_and_argument_errors_change_nothing(self):
        shell, page, window = self.start_main()
        self.assert_ok(page.invoke("tovek_window_ctl", {"op": "size", "width": 700,
                                                        "height": 450}))
        before = self.wait_for_size(window, (700, 450))
        for op in ("Size", "", "unmaximize", "size ", "FULLSCREEN", "close\u0000", "minimize"):
            with self.subTest(op=op):
                self.assert_rejected(page.invoke("tovek_window_ctl", {"op": op}), UNKNOWN_OP)
        argument_errors = [
            # (arguments, the member the error names): decoded before the word is looked at
            ({"op": "close", "width": "800"}, "width"),
            ({"op": "close", "height": True}, "height"),
            ({"op": "fullscreen", "width": [1]}, "width"),
            ({"op": "no such op", "height": "1"}, "height"),
            ({}, "op"),
            ({"op": None}, "op"),
            ({"op": 7}, "op"),
        ]
        for args, member in argument_errors:
            with self.subTest(args=args):
                result = page.invoke("tovek_window_ctl", args)
                self.assertFalse(result.ok, f"resolved with {result.value!r}")
                self.assertIn(f'"{member}"', result.error)
                self.assertNotEqual(result.error, UNKNOWN_OP)
        # Nothing of it reached the window.
        self.assertEqual(window.geometry, before)
        self.assertTrue(window.viewable)
        self.assertFalse(window.states & WINDOW_STATES)
        self.assertTrue(shell.running())
        self.assert_ok(page.invoke("tovek_window_ctl", {"op": "size", "width": 640,
                                                        "height": 400}))
        self.wait_for_size(window, (640, 400))

    def test_front_takes_the_focus_back_and_close_closes_only_the_caller(self):
        shell, page, main = self.start_main()
        other, other_page = self.open_window(page, shell, {main.id}, "other",
                                             label="tovek-battle-1")
        self.wait_for_focus(other, "the new window to have the focus")
        self.assert_ok(page.invoke("tovek_window_ctl", {"op": "front"}))
        self.wait_for_focus(main, "the main window to have the focus")
        self.assert_ok(other_page.invoke("tovek_window_ctl", {"op": "front"}))
        self.wait_for_focus(other, "the other window to have the focus back")

        page.send_invoke("tovek_window_ctl", {"op": "close"})
        self.display.wait_for_no_window(lambda w: w.id == main.id, 10, "the main window to close")
        self.assertTrue(other.viewable, "the other window closed too")
        self.assertTrue(shell.running(), "the shell ended with a window still open")
        # The remaining window's page still reaches the shell.
        self.assert_ok(other_page.invoke("tovek_window_ctl", {"op": "size", "width": 600,
                                                              "height": 400}))
        self.wait_for_size(other, (600, 400))


class OpenWindow(WindowCase):
    def test_new_windows_take_the_title_size_label_and_panel_address_asked_for(self):
        shell, page, main = self.start_main()
        cases = [
            # (arguments besides url, title, client size, the label its page sees,
            #  or None where its pages may call no command)
            ({}, DEFAULT_TITLE, (1280, 800), None),
            ({"label": "tovek-battle-7", "title": "", "width": 100, "height": 100}, "",
             (480, 360), "tovek-battle-7"),
            ({"label": "private-a b!c\u00e9", "title": "Ŝ \"q\" \\ ✓ 'x'", "width": 700.4,
              "height": 359}, "Ŝ \"q\" \\ ✓ 'x'", (700, 360), "private-abc"),
            ({"label": "private-" + "x" * 52, "title": None, "width": 640, "height": None},
             DEFAULT_TITLE, (640, 800), "private-" + "x" * 40),
        ]
        known = {main.id}
        for n, (args, title, size, label) in enumerate(cases):
            channel = f"w{n}"
            with self.subTest(args=args):
                window, other = self.open_window(page, shell, known, channel, **args)
                self.assertEqual(net_wm_name(window), title)
                self.wait_for_size(window, size)
                self.wait_for_focus(window, "the new window to have the focus")
                self.assertIn(window.min_size, (None, (0, 0)), "a further window has no minimum")
                load = self.server.wait_for_report(
                    lambda d: d.get("event") == "load"
                    and d.get("href") == self.plain_address(channel), 20, "the page to load")
                # The panel address, not the window's own; no boot language.
                self.assertEqual(load["panel_url"], self.config.panel_address)
                self.assertIsNone(load["boot_lang"])
                seen = other.invoke("core_window_label")
                if label is not None:
                    self.assert_ok(seen, label)
                    continue
                # A "tovek-game" window: every command of its pages is refused
                # and has no effect.
                self.assertFalse(seen.ok, "a tovek-game page called a command")
                for name, command_args in (
                        ("tovek_window_ctl", {"op": "size", "width": 600, "height": 400}),
                        ("tovek_open_window", {"url": self.plain_address("game-child"),
                                               "label": "tovek-battle-9"}),
                        ("tts_available", {}),
                        ("tovek_update_begin", {"filename": "game.deb"}),
                        ("core_window_title", {})):
                    result = other.invoke(name, command_args)
                    self.assertFalse(result.ok, f"{name} resolved in a tovek-game window")
                self.assertEqual(window.geometry[2:], size)
                self.assertFalse([r for r in self.server.requests("GET", "/e2e/plain")
                                  if "game-child" in r.query], "a refused call opened a window")
                self.assertFalse(os.path.exists(os.path.join(self.tmp_dir, "tovek-update")))
        self.assertEqual(self.own_windows(shell), known)

    def test_only_https_addresses_on_the_panel_host_are_opened(self):
        shell, page, main = self.start_main()
        host, domain = self.config.panel_host, self.config.platform_domain
        refused = [
            (f"http://{host}/e2e/plain?drv=r1", "tovek_open_window: foreign host refused"),
            ("https://other.example/e2e/plain?drv=r2", "tovek_open_window: foreign host refused"),
            (f"https://{domain}/e2e/plain?drv=r3", "tovek_open_window: foreign host refused"),
            (f"https://{host}.other.example/e2e/plain?drv=r4",
             "tovek_open_window: foreign host refused"),
            (f"wss://{host}/e2e/plain?drv=r5", "tovek_open_window: foreign host refused"),
            ("/e2e/plain?drv=r6", "tovek_open_window: bad address"),
            (f"{host}/e2e/plain?drv=r7", "tovek_open_window: bad address"),
            ("", "tovek_open_window: bad address"),
        ]
        for url, text in refused:
            with self.subTest(url=url):
                self.assert_rejected(page.invoke("tovek_open_window",
                                                 {"url": url, "label": "tovek-battle-1"}), text)
        self.assertEqual(self.own_windows(shell), {main.id})
        # The port is not compared (nothing listens there; the window opens anyway).
        self.assert_ok(page.invoke("tovek_open_window", {
            "url": f"https://{host.upper()}:8443/e2e/plain?drv=port", "label": "tovek-battle-1",
            "title": "on another port"}))
        window = self.new_window(shell, {main.id})
        self.assertEqual(net_wm_name(window), "on another port")
        self.assertFalse([r for r in self.server.requests("GET", "/e2e/plain")
                          if re.search(r"drv=r\d", r.query)], "a refused address was loaded")

    def test_an_existing_label_is_brought_forward_unchanged(self):
        shell, page, main = self.start_main()
        known = {main.id}
        first, first_page = self.open_window(page, shell, known, "s1", label="tovek-battle-5",
                                             title="first", width=700, height=500)
        game, _ = self.open_window(page, shell, known, "g1", title="game")
        self.wait_for_size(first, (700, 500))
        cases = [
            # (label asked for, the window it brings forward)
            ("tovek-battle-5", first),
            ("tovek-battle-5!!", first),
            (" tovek-battle-5", first),
            ("main", main),
            ("", game),
            ("!?. ,;", game),
            (None, game),
        ]
        for label, window in cases:
            with self.subTest(label=label):
                # Another window has the focus before the call.
                elsewhere, driver = (main, page) if window is first else (first, first_page)
                self.assert_ok(driver.invoke("tovek_window_ctl", {"op": "front"}))
                self.wait_for_focus(elsewhere, f"{elsewhere!r} to have the focus")
                args = {"url": self.plain_address("again"), "title": "second", "width": 900,
                        "height": 650}
                if label is not None:
                    args["label"] = label
                self.assert_ok(page.invoke("tovek_open_window", args))
                self.wait_for_focus(window, f"{window!r} to have the focus")
        # Nothing was built, navigated, resized or retitled.
        self.assertEqual(self.own_windows(shell), known)
        self.assertEqual(net_wm_name(first), "first")
        self.assertEqual(net_wm_name(game), "game")
        self.assertEqual(first.geometry[2:], (700, 500))
        self.assertFalse([r for r in self.server.requests("GET", "/e2e/plain")
                          if "drv=again" in r.query], "an existing window was navigated")
        self.assertEqual(len(self.server.requests("GET", "/app/mirel-full")), 1,
                         "the main window was navigated")
        self.assert_ok(first_page.invoke("core_window_label"), "tovek-battle-5")


class AppWindow(WindowCase):
    def test_starts_a_further_instance_on_the_address_given(self):
        shell, page, main = self.start_main()
        host = self.config.panel_host
        for url, text in ((f"http://{host}/e2e/plain?drv=r1", "foreign host refused"),
                          ("https://other.example/e2e/plain?drv=r2", "foreign host refused"),
                          ("/e2e/plain?drv=r3", "bad address"),
                          ("not an address", "bad address")):
            with self.subTest(url=url):
                self.assert_rejected(page.invoke("tovek_open_app_window", {"url": url}), text)
        self.assertFalse(page.invoke("tovek_open_app_window", {"url": 5}).ok)

        address = f"https://{host}/e2e/plain?drv=app2#part"
        self.assert_ok(page.invoke("tovek_open_app_window", {"url": address}))
        window = self.display.wait_for_window(
            lambda w: w.pid not in (None, shell.pid) and w.viewable, 60,
            "a window of a further instance")
        # Its own process of the same program, with the address as its only argument.
        with open(f"/proc/{window.pid}/cmdline", "rb") as f:
            argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
        self.assertEqual(argv, [self.config.shell, address])
        with open(f"/proc/{window.pid}/stat", encoding="ascii") as f:
            self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[1]), shell.pid)
        # A full instance: its main window opens the address and is trusted there.
        second = PageDriver(self.server, "app2").attach()
        self.assertEqual(second.href, address)
        load = self.server.wait_for_report(
            lambda d: d.get("event") == "load" and d.get("href") == address, 20,
            "the further instance's page to load")
        self.assertEqual(load["panel_url"], address)
        self.assert_ok(second.invoke("core_window_label"), "main")
        self.assert_ok(second.invoke("tovek_app_ready"))
        self.assertEqual(window.title, "Orvelin")
        # The first instance is as it was, and nothing opened the refused addresses.
        self.assertEqual(self.own_windows(shell), {main.id})
        self.assertEqual(len(self.server.requests("GET", "/app/mirel-full")), 1)
        self.assertFalse([r for r in self.server.requests("GET", "/e2e/plain")
                          if re.search(r"drv=r\d", r.query)], "a refused address was loaded")
        self.assertTrue(shell.running())


if __name__ == "__main__":
    unittest.main()
