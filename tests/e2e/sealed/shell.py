"""The real shell binary, started inside the world: a long-running windowed
instance with its output captured, or one command-line run to its end."""

import os
import re
import signal
from dataclasses import dataclass

from . import redact
from .procs import Proc, WaitTimeout, run, wait_until


@dataclass
class CliResult:
    """One finished run: exit code and the two streams as text."""
    returncode: int
    stdout: str
    stderr: str

    def __repr__(self):
        return redact.redact(f"CliResult(returncode={self.returncode}, stdout={self.stdout!r}, "
                             f"stderr={self.stderr!r})")


class ShellProcess:
    """A running shell. Its standard output and error go to files of the test."""

    def __init__(self, binary, args, env, work_dir, name, streams="files"):
        self.name = name
        self.out_path = os.path.join(work_dir, f"{name}.stdout")
        self.err_path = os.path.join(work_dir, f"{name}.stderr")
        self.proc = Proc(name, [binary, *args], env=env, out_path=self.out_path,
                         err_path=self.err_path, cwd=work_dir, streams=streams)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.running()

    def returncode(self):
        return self.proc.poll()

    def stdout(self):
        return self.proc.read_out()

    def stderr(self):
        return self.proc.read_err()

    def log_lines(self, stream="stderr"):
        return self._text(stream).splitlines()

    def _text(self, stream):
        if stream == "stdout":
            return self.stdout()
        if stream == "stderr":
            return self.stderr()
        return self.stdout() + self.stderr()

    def wait_for_log(self, pattern, timeout=20, stream="stderr"):
        """Waits for a line matching `pattern` (a regular expression, searched
        in each line) on `stream` ("stderr", "stdout" or "any"); answers the match.

        Fails at once when the shell has exited without writing it.
        """
        regex = re.compile(pattern)

        def find():
            exited = self.proc.poll() is not None
            for line in self._text(stream).splitlines():
                m = regex.search(line)
                if m:
                    return m
            if exited:
                raise WaitTimeout(f"the shell exited (code {self.proc.poll()}) without a line "
                                  f"matching {pattern!r} on {stream}")
            return None
        return wait_until(find, timeout, f"a line matching {pattern!r} on the shell's {stream}",
                          interval=0.1)

    def assert_no_log(self, pattern, stream="stderr"):
        regex = re.compile(pattern)
        for line in self._text(stream).splitlines():
            if regex.search(line):
                raise AssertionError(f"unexpected line on the shell's {stream}: "
                                     f"{redact.redact(line)!r}")

    def assert_runs_for(self, seconds):
        """Fails as soon as the shell ends within the next `seconds` seconds."""
        try:
            wait_until(lambda: self.proc.poll() is not None, seconds, "", interval=0.1)
        except WaitTimeout:
            return
        tail = redact.redact("\n".join(self.log_lines()[-20:]))
        raise AssertionError(f"the shell ended with code {self.proc.poll()} within {seconds:g} s"
                             + (f"; its last lines:\n{tail}" if tail else " without a line"))

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout, "the shell")

    def signal(self, sig=signal.SIGTERM):
        self.proc.signal_group(sig)

    def stop(self, timeout=10):
        """Ends the shell: SIGTERM, then SIGKILL after `timeout` seconds.

        Answers (exit code, whether SIGKILL was needed).
        """
        return self.proc.stop(timeout)


def run_cli(binary, args, env, cwd, timeout=30, input=None):
    """Runs the shell with `args` to its end and answers a CliResult."""
    result = run([binary, *args], env=env, timeout=timeout, input=input, check=False, cwd=cwd)
    return CliResult(result.returncode, result.stdout.decode("utf-8", "replace"),
                     result.stderr.decode("utf-8", "replace"))

