"""The download directory and the installer file under the temporary
directory: a directory of ours that others may write to is made private
before use, a FIFO or other non-regular file at the installer's path is
refused at once instead of blocking the shell, and the path answered is
absolute and clean whatever form TMPDIR takes."""

import os
import stat
import unittest

from driven_case import DrivenCase

NOT_REGULAR = "installer path is not a regular file"


class PlantedFiles(DrivenCase):
    def test_a_lax_directory_is_made_private_and_a_fifo_is_refused_at_once(self):
        directory = os.path.join(self.tmp_dir, "tovek-update")
        os.makedirs(directory)
        os.chmod(directory, 0o777)
        fifo = os.path.join(directory, "fifo.deb")
        os.mkfifo(fifo)
        shell, page = self.start_main()

        with self.subTest("a FIFO at the installer's path"):
            # Answered at once: a shell blocked in opening it answers nothing.
            self.assert_rejected(page.invoke("tovek_update_begin",
                                             {"filename": "fifo.deb", "total": 3}, timeout=5),
                                 NOT_REGULAR)
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
            self.assert_rejected(page.invoke("tovek_update_chunk", {"data": "QUJD"}),
                                 "no download in progress")
        self.assertEqual(stat.S_IMODE(os.lstat(directory).st_mode), 0o700,
                         "the lax directory was used as it was")

        with self.subTest("the private directory is used"):
            path = os.path.join(directory, "good.deb")
            os.chmod(directory, 0o777)
            self.assert_ok(page.invoke("tovek_update_begin", {"filename": "good.deb"}), path)
            self.assertEqual(stat.S_IMODE(os.lstat(directory).st_mode), 0o700)
            self.assert_ok(page.invoke("tovek_update_chunk", {"data": "QUJD"}), 3)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"ABC")
        self.assertTrue(shell.running())


class TmpdirForms(DrivenCase):
    def test_the_answered_path_is_absolute_and_clean(self):
        # The shell runs in the test's work directory.
        cases = [
            # (TMPDIR, the temporary directory it names)
            ("rel/tmp", os.path.join(self.work_dir, "rel", "tmp")),
            ("./rel//tmp2/", os.path.join(self.work_dir, "rel", "tmp2")),
            (self.tmp_dir + "//", self.tmp_dir),
        ]
        for tmpdir, named in cases:
            with self.subTest(tmpdir=tmpdir):
                self.server.clear_records()
                shell, page = self.start_main(env={"TMPDIR": tmpdir})
                path = os.path.join(named, "tovek-update", "one.deb")
                self.assert_ok(page.invoke("tovek_update_begin", {"filename": "one.deb"}), path)
                self.assertTrue(os.path.isfile(path))
                self.assert_ok(page.invoke("tovek_update_chunk", {"data": "QUJD"}), 3)
                self.assertEqual(os.path.getsize(path), 3)
                self.assertFalse(shell.stop()[1], "the shell ignored SIGTERM")


if __name__ == "__main__":
    unittest.main()
