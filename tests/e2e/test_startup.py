"""Start-up: the shell starts inside the sealed world, opens the start
address that its first argument decides, titles its window by the interface
language, sets the rendering defaults for what it starts, and keeps running
until it is ended."""

import signal
import unittest

from sealed import SealedTestCase

RUN_S = 4  # how long a start is watched for an early end
PERSIAN_TITLE = "اوروِلین"


def is_load(data):
    return data.get("event") == "load"


class Startup(SealedTestCase):
    def start_and_wait_for_page(self, *args, env=None):
        shell = self.start_shell(*args, env=env)
        report = self.server.wait_for_report(is_load, timeout=60,
                                             what="the main window's page to report")
        return shell, report

    def test_runs_until_it_is_ended(self):
        shell, report = self.start_and_wait_for_page()
        self.assertEqual(report["href"], self.config.panel_address)
        shell.assert_runs_for(RUN_S)
        code, killed = shell.stop(timeout=10)
        self.assertFalse(killed, "the shell ignored SIGTERM")
        self.assertIn(code, (0, -signal.SIGTERM))
        shell.assert_no_log(r"^error while running tovek desktop shell")

    def test_runs_without_standard_streams(self):
        # As when started from a desktop launcher: no stream to write to is no error.
        shell = self.start_shell(streams="closed")
        self.server.wait_for_report(is_load, timeout=60, what="the main window's page to report")
        shell.assert_runs_for(RUN_S)
        _, killed = shell.stop(timeout=10)
        self.assertFalse(killed, "the shell ignored SIGTERM")

    def test_first_argument_replaces_the_panel_address_only_on_the_panel_host_over_https(self):
        host = self.config.panel_host
        panel = self.config.panel_address
        cases = [
            # (arguments, the address the main window opens and the page sees as home)
            ((f"https://{host}/e2e/plain?from=argument&x=%41",),
             f"https://{host}/e2e/plain?from=argument&x=%41"),
            ((f"https://{host}/e2e/plain#top",), f"https://{host}/e2e/plain#top"),
            ((f"https://{host}/e2e/plain?a=1", "https://other.example/e2e/plain"),
             f"https://{host}/e2e/plain?a=1"),
            (("https://other.example/e2e/plain?r=1",), panel),
            ((f"https://a.b.{self.config.platform_domain}/e2e/plain",), panel),
            ((f"http://{host}/e2e/plain",), panel),
            ((f"https://{host}.other.example/e2e/plain",), panel),
            (("not an address",), panel),
            (("", f"https://{host}/e2e/plain?second=1"), panel),
        ]
        for args, opened in cases:
            with self.subTest(args=args):
                self.server.clear_records()
                shell, report = self.start_and_wait_for_page(*args)
                self.assertEqual(report["href"], opened)
                self.assertEqual(report["panel_url"], opened)
                shell.assert_runs_for(1)
                self.assertEqual(shell.stop()[1], False, "the shell ignored SIGTERM")
                for argument in args:
                    if argument and opened == panel:  # refused without a word
                        self.assertNotIn(argument, shell.stderr() + shell.stdout())

    def test_window_title_follows_the_interface_language(self):
        for language, title in (("en", "Orvelin"), ("fa_IR", PERSIAN_TITLE),
                                ("fa", PERSIAN_TITLE), ("ar", "Orvelin"), ("de:fa", "Orvelin")):
            with self.subTest(language=language):
                shell = self.start_shell(env={"LANGUAGE": language})
                window = self.wait_for_shell_window(shell, lambda w: w.title is not None)
                self.assertEqual(window.title, title)
                self.assertEqual(shell.stop()[1], False, "the shell ignored SIGTERM")

    def test_sets_the_rendering_defaults_for_the_programs_it_starts(self):
        # The setup step starts the registry tool by name; a recording
        # stand-in shows the environment the shell hands on.
        dmabuf, compositing = "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"
        cases = [
            ({dmabuf: None, compositing: None}, {dmabuf: "1", compositing: "1"}),
            ({dmabuf: "0", compositing: None}, {dmabuf: "0", compositing: "1"}),
            ({dmabuf: "", compositing: "yes"}, {dmabuf: "", compositing: "yes"}),
        ]
        for given, handed_on in cases:
            with self.subTest(given=given):
                reg = self.fake_program("reg")
                shell = self.start_shell(env=given)
                self.server.wait_for_report(is_load, timeout=60)
                calls = reg.invocations()
                self.assertGreaterEqual(len(calls), 1, "the registry tool was not started")
                for name, value in handed_on.items():
                    self.assertEqual(calls[0]["env"].get(name), value, name)
                self.assertEqual(shell.stop()[1], False, "the shell ignored SIGTERM")
                self.server.clear_records()


if __name__ == "__main__":
    unittest.main()
