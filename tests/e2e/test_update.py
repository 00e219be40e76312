"""Update installers: the page hands the shell an installer in base64 pieces,
every page hears how far the transfer has come, and the finished file is
checked, started in the manner of its kind, and followed by the shell's
exit. What goes wrong is answered with the shell's or the system's text and
leaves the shell running."""

import base64
import errno
import json
import os
import stat
import time
import unittest

from driven_case import DrivenCase
from sealed import wait_until
from sealed.page_driver import PageDriver

PROGRESS = "tovek://update-progress"
INSTALLER_SIZE = 200
EXIT_DELAY_S = 0.9

LISTEN_JS = """
var unlisten = window.__TOVEK_IPC__.listen(%s, function (e) {
  drv.report({ event: "progress", text: JSON.stringify(e.payload) });
});
return unlisten.registered;
""" % json.dumps(PROGRESS)


def b64(data):
    return base64.b64encode(data).decode("ascii")


def installer_script(marker, size=INSTALLER_SIZE):
    """A stand-in AppImage: a shell script that writes down how it was started,
    padded with a comment to exactly `size` bytes. It names `mv` by its path:
    the shell's PATH holds only the test's programs."""
    body = (f"#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$(pwd)\" > '{marker}.part'\n"
            f"/bin/mv '{marker}.part' '{marker}'\n#").encode()
    if len(body) > size:
        raise ValueError("the marker path is too long for the installer size")
    return body + b"x" * (size - len(body) - 1) + b"\n"


class UpdateCase(DrivenCase):
    pass


class FullTransfer(UpdateCase):
    def test_pieces_progress_in_every_window_then_the_installer_starts_and_the_shell_exits(self):
        tmp = os.path.join(self.tmp_dir, "not", "yet")  # missing parents are made
        shell, page = self.start_main(env={"TMPDIR": tmp})
        self.assert_ok(page.invoke("tovek_open_window", {
            "url": f"https://{self.config.panel_host}/e2e/plain?drv=battle",
            "label": "tovek-battle-2"}))
        battle = PageDriver(self.server, "battle").attach()
        for driver in (battle, page):
            self.assert_ok(driver.run(LISTEN_JS))

        marker = os.path.join(self.work_dir, "ran")
        script = installer_script(marker)
        directory = os.path.join(tmp, "tovek-update")
        path = os.path.join(directory, "TovekSetup2.0.AppImage")
        self.assert_ok(page.invoke("tovek_update_begin", {
            "filename": "C:\\Users\\me\\Downloads\\Tovek Setup 2.0.AppImage",
            "total": INSTALLER_SIZE}), path)
        info = os.lstat(directory)
        self.assertTrue(stat.S_ISDIR(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o700)
        self.assertEqual(os.path.getsize(path), 0)

        pieces = [
            # (bytes of the installer, as sent, received after it, percent)
            (script[0:1], b64(script[0:1]), 1, 1),  # 0.5 rounds away from zero
            (b"", "", 1, 1),  # an empty piece repeats the last values
            (script[1:3], b64(script[1:3]), 3, 2),
            (script[3:103], "\r\n".join(b64(script[3:103])[i:i + 76] for i in range(0, 136, 76)),
             103, 52),
            (script[103:], b64(script[103:]), 200, 100),
        ]
        for _, data, received, _ in pieces:
            self.assert_ok(page.invoke("tovek_update_chunk", {"data": data}), received)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), script)
        expected = [json.dumps({"received": r, "total": INSTALLER_SIZE, "percent": p},
                               separators=(",", ":")) for _, _, r, p in pieces]
        for driver in (battle, page):
            wait_until(lambda: len(driver.reports("progress")) >= len(expected), 10,
                       f"{len(expected)} progress events in the {driver.channel} window")
            seen = [r["text"] for r in driver.reports("progress")]
            self.assertEqual([json.loads(t) for t in seen], [json.loads(t) for t in expected])
            with self.subTest(f"payload members in order in the {driver.channel} window"):
                self.assertEqual(seen, expected)

        self.assert_ok(page.invoke("tovek_update_install"), path)
        answered = time.monotonic()
        self.assertTrue(shell.running(), "the shell ended before its install call was answered")
        wait_until(lambda: os.path.exists(marker), 10, "the installer to run")
        with open(marker, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines()[:2], [path, "0"])  # the file itself, no arguments
        code = shell.wait_exit(10)
        elapsed = time.monotonic() - answered
        self.assertEqual(code, 0)
        self.assertGreater(elapsed, EXIT_DELAY_S - 0.5, "the shell exited too early")
        self.assertLess(elapsed, EXIT_DELAY_S + 2.0, "the shell exited too late")
        shell.assert_no_log(r"^error while running tovek desktop shell")


class Failures(UpdateCase):
    def test_each_failure_is_answered_and_the_shell_keeps_running(self):
        directory = os.path.join(self.tmp_dir, "tovek-update")
        elsewhere = os.path.join(self.work_dir, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, directory)
        xdg_open = self.fake_program("xdg-open")  # records any start of a .deb
        shell, page = self.start_main()

        def invoke(name, **args):
            return page.invoke(name, args)

        with self.subTest("a planted link in place of the download directory"):
            result = invoke("tovek_update_begin", filename="planted.deb", total=3)
            self.assertFalse(result.ok, f"resolved with {result.value!r}")
            self.assertIn(result.error, {os.strerror(e) for e in (
                errno.ELOOP, errno.ENOTDIR, errno.EEXIST, errno.EPERM, errno.EACCES)})
            self.assertEqual(os.listdir(elsewhere), [], "a file was written through the link")
            self.assert_rejected(invoke("tovek_update_chunk", data="QUJD"),
                                 "no download in progress")
        os.remove(directory)

        with self.subTest("no download yet"):
            self.assert_rejected(invoke("tovek_update_chunk", data="QUJD"),
                                 "no download in progress")
            self.assert_rejected(invoke("tovek_update_chunk", data="QUJD!"), "bad base64")
            self.assert_rejected(invoke("tovek_update_install"), "no download in progress")
            self.assertFalse(os.path.exists(directory))

        path = os.path.join(directory, "one.deb")
        with self.subTest("install right after begin"):
            self.assert_ok(invoke("tovek_update_begin", filename="one.deb"), path)
            self.assert_rejected(invoke("tovek_update_install"), "incomplete download")
            self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode), 0o700)

        with self.subTest("fewer bytes than announced"):
            self.assert_ok(invoke("tovek_update_begin", filename="one.deb", total=10), path)
            self.assert_ok(invoke("tovek_update_chunk", data=b64(b"12345678")), 8)
            self.assert_rejected(invoke("tovek_update_install"), "size mismatch")
            self.assert_rejected(invoke("tovek_update_chunk", data="QUJD-"), "bad base64")
            self.assertEqual(os.path.getsize(path), 8)

        with self.subTest("the file deleted between pieces"):
            self.assert_ok(invoke("tovek_update_begin", filename="one.deb"), path)
            self.assert_ok(invoke("tovek_update_chunk", data="QUJD"), 3)
            os.remove(path)
            self.assert_rejected(invoke("tovek_update_chunk", data="QUJD"),
                                 os.strerror(errno.ENOENT))
            self.assertFalse(os.path.exists(path), "the piece made the file anew")
            self.assert_rejected(invoke("tovek_update_install"), "incomplete download")
        self.assertEqual(xdg_open.calls(), [], "an installer was started")

        os.remove(xdg_open.path)
        missing = "Failed to start installer: " + os.strerror(errno.ENOENT)
        for filename in ("tool.deb", "Setup.EXE", "tool.msi"):
            with self.subTest(f"{filename} without its starter"):
                name_path = os.path.join(directory, filename)
                self.assert_ok(invoke("tovek_update_begin", filename=filename), name_path)
                self.assert_ok(invoke("tovek_update_chunk", data=b64(b"installer")), 9)
                self.assert_rejected(invoke("tovek_update_install"), missing)
        shell.assert_runs_for(EXIT_DELAY_S + 1.5)
        # Still answering.
        self.assert_rejected(invoke("tovek_update_chunk", data="@"), "bad base64")


if __name__ == "__main__":
    unittest.main()
