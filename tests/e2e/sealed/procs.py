"""Bounded waits and the processes the harness starts.

Every process runs in a session (process group) of its own so that stopping
it also stops what it spawned; every wait has a time limit and fails with a
message that says what it waited for.
"""

import os
import signal
import subprocess
import time


class WaitTimeout(AssertionError):
    """A bounded wait ran out; reported by unittest as a test failure."""


def wait_until(probe, timeout, what, interval=0.05):
    """Calls probe() until it answers something truthy and returns that.

    Fails with WaitTimeout naming `what` after `timeout` seconds. The probe
    is always tried once more at the deadline, so a short timeout still sees
    a condition that holds by then.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(min(interval, max(0.0, deadline - time.monotonic())))


class Proc:
    """A started program with its output in files; stopped at most once."""

    def __init__(self, name, argv, env, out_path=None, err_path=None, stdin=subprocess.DEVNULL,
                 pass_fds=(), cwd=None, streams="files"):
        self.name = name
        self.argv = list(argv)
        self.out_path = out_path
        self.err_path = err_path
        if streams == "closed":
            stdout = stderr = None
        else:
            stdout = open(out_path, "wb") if out_path else subprocess.DEVNULL
            stderr = open(err_path, "wb") if err_path else subprocess.DEVNULL
        argv = self.argv
        if streams == "closed":
            # A program started from a desktop launcher may have no standard
            # streams at all; closed descriptors are the closest stand-in.
            argv = ["/bin/sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh", *argv]
            stdin = None
        try:
            self.popen = subprocess.Popen(
                argv, env=env, stdin=stdin, stdout=stdout, stderr=stderr,
                pass_fds=pass_fds, cwd=cwd, start_new_session=True)
        finally:
            for f in (stdout, stderr):
                if hasattr(f, "close"):
                    f.close()
        self.stop_signal = None

    @property
    def pid(self):
        return self.popen.pid

    def poll(self):
        return self.popen.poll()

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout, what=None):
        """The exit code, waiting at most `timeout` seconds."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout(f"timed out after {timeout:g} s waiting for {what or self.name} "
                              "to exit") from None

    def signal_group(self, sig):
        try:
            os.killpg(self.popen.pid, sig)
        except ProcessLookupError:
            pass

    def stop(self, timeout=5.0):
        """Asks the process group to end (SIGTERM), then kills it.

        Answers the exit code and whether the kill was needed.
        """
        if self.popen.poll() is None:
            self.stop_signal = signal.SIGTERM
            self.signal_group(signal.SIGTERM)
            try:
                self.popen.wait(timeout=timeout)
                return self.popen.returncode, False
            except subprocess.TimeoutExpired:
                self.stop_signal = signal.SIGKILL
                self.signal_group(signal.SIGKILL)
                self.popen.wait(timeout=10)
                return self.popen.returncode, True
        # Already gone; whatever it spawned may still be about.
        self.signal_group(signal.SIGKILL)
        return self.popen.returncode, False

    def exited_at_start(self):
        """An error for a program that ended while it was being started."""
        tail = self.read_err()[-1500:].strip()
        return RuntimeError(f"{self.name} exited at start with code {self.poll()}"
                            + (f":\n{tail}" if tail else ""))

    def read_out(self):
        return _read(self.out_path)

    def read_err(self):
        return _read(self.err_path)


def _read(path):
    if not path:
        return ""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


def run(argv, env=None, timeout=30, input=None, check=True, cwd=None):
    """Runs a helper program to its end within `timeout` seconds."""
    try:
        result = subprocess.run(argv, env=env, input=input, capture_output=True, timeout=timeout,
                                cwd=cwd)
    except subprocess.TimeoutExpired:
        raise WaitTimeout(f"timed out after {timeout:g} s waiting for {argv[0]}") from None
    if check and result.returncode != 0:
        err = result.stderr.decode("utf-8", "replace").strip()
        raise RuntimeError(f"{argv[0]} failed with exit code {result.returncode}: {err}")
    return result
