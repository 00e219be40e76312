"""SealedTestCase: the base class of every scenario.

Each test gets a fresh user session (home, XDG directories, session bus,
unlocked keyring) and a fresh display, both started on first use, and a
stand-in server that is running and reset (no accounts, records, rules or
added pages). Everything the test starts is stopped when it ends, passed or
not. The shell's output and the server's log are kept, redacted, among the
test's artifacts; on a failure their tails are printed too.
"""

import os
import re
import shutil
import sys
import unittest

from . import redact, sanitizer
from .display import Display
from .fakes import FakeProgram
from .session import Session
from .shell import ShellProcess, run_cli

LOG_TAIL = 40


def fnv1a_64(text):
    value = 0xCBF29CE484222325
    for byte in text.encode("utf-8"):
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


class SealedTestCase(unittest.TestCase):
    # Set by run.py before any test runs.
    world = None

    # Class attributes a scenario may change.
    language = "en"  # LANGUAGE of the session
    keyring = True  # start an unlocked keyring with the session bus
    needs_shell = True  # fail in setUp (never as an expected failure) without the binary

    _count = 0

    @property
    def config(self):
        return self.world.config

    @property
    def server(self):
        return self.world.server

    def setUp(self):
        if self.needs_shell:
            self._need_shell()
        SealedTestCase._count += 1
        short = re.sub(r"[^A-Za-z0-9_.-]", "_", self.id().split(".", 1)[-1])[:120]
        # Kept short: socket paths (the session bus, the keyring) live below it.
        self.work_dir = os.path.join(self.world.root, "t", f"{self._count:03d}")
        os.makedirs(self.work_dir, mode=0o700)
        self.tmp_dir = os.path.join(self.work_dir, "tmp")
        os.makedirs(self.tmp_dir)
        module = self.__class__.__module__
        self.artifacts_dir = os.path.join(self.config.artifacts, module, short)
        shutil.rmtree(self.artifacts_dir, ignore_errors=True)
        os.makedirs(self.artifacts_dir, exist_ok=True)
        self.bin_dir = os.path.join(self.work_dir, "bin")
        os.makedirs(self.bin_dir)
        self.sanitizer_dir = os.path.join(self.work_dir, "sanitizer")
        self._session = None
        self._display = None
        self._shells = []
        if not self.server.running():
            self.server.start()
        self.server.reset()
        self._server_log_start = len(self.server.log_text())
        self.addCleanup(self._finish)

    # Lazily started parts ------------------------------------------------------

    @property
    def session(self):
        """The user session: env(), vault_read/vault_write/vault_delete, the keyring."""
        if self._session is None:
            env = self.world.base_env()
            env["TMPDIR"] = self.tmp_dir
            self._session = Session(os.path.join(self.work_dir, "session"), env, self.language)
            self._session.start_bus()
            if self.keyring:
                self._session.start_keyring()
        return self._session

    @property
    def display(self):
        """The X display with its window manager: windows(), wait_for_window(), screenshot()."""
        if self._display is None:
            work = os.path.join(self.work_dir, "display")
            os.makedirs(work)
            self._display = Display(work, self.world.base_env(), self.artifacts_dir)
            self._display.start()
        return self._display

    # The shell -----------------------------------------------------------------

    def fake_program(self, name, stdout="", stderr="", exit_code=0):
        """Puts a recording stand-in for the program `name` on the shell's
        PATH; its calls() are the argument lists it was run with."""
        return FakeProgram(self.bin_dir, name, stdout, stderr, exit_code)

    def shell_env(self, env=None, display=True):
        """The environment of the shell: the session's, the display, then
        `env` (a value of None removes that variable).

        Its PATH is the test's own program directory and nothing else: the
        programs the shell starts by name are exactly the fake programs the
        test put there, whatever the machine has installed.
        """
        result = self.session.env()
        result["PATH"] = self.bin_dir
        sanitizer.add_log_path(result, self.sanitizer_dir)
        if display:
            result["DISPLAY"] = self.display.name
        elif self._display is not None:
            result["DISPLAY"] = self._display.name
        for k, v in (env or {}).items():
            if v is None:
                result.pop(k, None)
            else:
                result[k] = v
        return result

    def start_shell(self, *args, env=None, streams="files"):
        """Starts the shell binary with `args`; stopped when the test ends.

        streams="closed" starts it without standard streams.
        """
        self._need_shell()
        name = f"shell-{len(self._shells) + 1}"
        shell = ShellProcess(self.config.shell, list(args), self.shell_env(env), self.work_dir,
                             name, streams=streams)
        self._shells.append(shell)
        return shell

    def _need_shell(self):
        if not os.access(self.config.shell, os.X_OK):
            self.fail(f"the shell binary {self.config.shell} is not built")

    def run_shell(self, *args, env=None, timeout=30, input=None):
        """Runs the shell with `args` to its end (the command-line modes);
        answers a CliResult with returncode, stdout and stderr. No display
        is started for it (one that a test started is passed on)."""
        self._need_shell()
        return run_cli(self.config.shell, list(args), self.shell_env(env, display=False),
                       self.work_dir, timeout=timeout, input=input)

    def screenshot(self, name=None):
        return self.display.screenshot(name)

    def wait_for_shell_window(self, shell, predicate=lambda w: True, timeout=30):
        """Waits for a window of the shell's process (by _NET_WM_PID)."""
        return self.display.wait_for_window(lambda w: w.pid == shell.pid and predicate(w),
                                            timeout, f"a window of {shell.name}")

    def signin_dir(self, env=None):
        """Where the shell keeps device.lock and signed-out-at for this
        session: the runtime directory and "tovek-signin-" with the low 32
        bits of the 64-bit FNV-1a hash of HOME in hex."""
        env = env or self.session.env()
        if env.get("TOVEK_SIGNIN_DIR"):
            return env["TOVEK_SIGNIN_DIR"]
        base = env.get("XDG_RUNTIME_DIR") or env.get("TMPDIR") or "/tmp"
        digest = fnv1a_64(env.get("HOME", "")) & 0xFFFFFFFF
        return os.path.join(base, f"tovek-signin-{digest:08x}")

    # Secrets -------------------------------------------------------------------

    def assertNoSecret(self, text, what="text"):
        """Fails when `text` holds a token, ticket or session id the run knows of."""
        if redact.contains_secret(text):
            self.fail(f"{what} holds a secret value: {redact.redact(text)[-500:]}")

    # End of a test -------------------------------------------------------------

    def _failed(self):
        # Cleanups run after the result has the test's failures, and while
        # they run unittest's own success flag reads true.
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        return any(getattr(test, "test_case", test) is self
                   for test, _ in result.failures + result.errors)

    def _finish(self):
        # Every step runs even when an earlier one fails; the first error is
        # raised at the end.
        errors = []

        def step(fn, *args):
            try:
                fn(*args)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        for shell in self._shells:
            step(shell.stop)
        step(self._keep_logs)
        step(self._check_sanitizer_reports)
        if self._display is not None:
            step(self._display.stop)
        if self._session is not None:
            step(self._session.stop)
        if errors:
            raise errors[0]

    def _check_sanitizer_reports(self):
        """Keeps the sanitized shell's reports; fails on one that shows the
        project's own code (see sealed/sanitizer.py)."""
        source_root = os.path.dirname(os.path.dirname(os.path.abspath(self.config.e2e_dir)))
        failing = []
        out = redact.RedactingStream(sys.stderr)
        for name, text in sanitizer.reports(self.sanitizer_dir):
            with open(os.path.join(self.artifacts_dir, f"sanitizer-{name}"), "w",
                      encoding="utf-8") as f:
                f.write(redact.redact(text))
            if sanitizer.project_lines(text, source_root, self.config.shell):
                failing.append(text)
            else:
                out.write(f"\n--- a sanitizer report outside the project's code ({name}) ---\n"
                          + text + "\n")
        if failing:
            raise AssertionError(redact.redact(
                f"{len(failing)} sanitizer report(s) with a frame of the project's code:\n"
                + "\n".join(failing)))

    def _keep_logs(self):
        logs = [(f"{s.name}.stderr", s.stderr()) for s in self._shells]
        logs += [(f"{s.name}.stdout", s.stdout()) for s in self._shells]
        logs.append(("server.log", self.server.log_text()[self._server_log_start:]))
        os.makedirs(self.artifacts_dir, exist_ok=True)
        for name, text in logs:
            with open(os.path.join(self.artifacts_dir, name), "w", encoding="utf-8") as f:
                f.write(redact.redact(text))
        if self._failed():
            out = redact.RedactingStream(sys.stderr)
            for name, text in logs:
                lines = text.splitlines()[-LOG_TAIL:]
                if lines:
                    out.write(f"\n--- {name} (last {len(lines)} lines) ---\n")
                    out.write("\n".join(lines) + "\n")
            out.write(f"--- artifacts: {self.artifacts_dir}\n")
