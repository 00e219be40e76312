"""Stand-ins for the outside programs the shell starts by name (reg, which,
spd-say, xdg-open, ...): an executable in the directory that is the shell's
whole PATH, which records every call and answers as told."""

import json
import os

SCRIPT = """#!{python}
import json, os, sys
with open({calls!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps({{"argv": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ)}})
            + "\\n")
sys.stdout.write({stdout!r})
sys.stderr.write({stderr!r})
sys.stdout.flush()
sys.exit({exit_code})
"""


class FakeProgram:
    def __init__(self, bin_dir, name, stdout="", stderr="", exit_code=0, python="/usr/bin/python3"):
        self.path = os.path.join(bin_dir, name)
        self.calls_path = os.path.join(bin_dir, f".{name}.calls")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(SCRIPT.format(python=python, calls=self.calls_path, stdout=stdout,
                                  stderr=stderr, exit_code=int(exit_code)))
        os.chmod(self.path, 0o755)
        if os.path.exists(self.calls_path):  # a fake made anew starts with no calls
            os.remove(self.calls_path)

    def calls(self):
        """The argument lists (without the program name) of every call so far."""
        return [c["argv"] for c in self.invocations()]

    def invocations(self):
        """Every call so far: {"argv": [...], "cwd": ..., "env": {...}}."""
        try:
            with open(self.calls_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
