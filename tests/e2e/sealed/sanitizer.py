"""Reports of a sanitized shell (AddressSanitizer with LeakSanitizer,
UndefinedBehaviorSanitizer).

The shell of each test writes its reports to files of the test's own
directory (`log_path`, added to the sanitizer settings of its environment),
so a report is found however the shell was started, also without standard
streams. When the test ends, every report is kept among its artifacts, and
one that shows a frame of the project's own code (a source file of the
repository, a function of the `tovek` namespace, or an address in the shell
binary) fails the test. A report wholly inside the engine's or the system's
libraries is shown but does not fail it; the suppressions file of the
sanitized tests names the known ones so that they are not reported at all.
"""

import os

from .world import SANITIZER_VARIABLES

REPORT_NAME = "report"  # the sanitizers add ".<pid>"


def add_log_path(env, directory):
    """Makes every sanitizer of a program started with `env` write its
    reports to `directory`; the setting comes last, so it wins."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, REPORT_NAME)
    for name in SANITIZER_VARIABLES:
        options = env.get(name, "")
        env[name] = f"{options}:log_path={path}" if options else f"log_path={path}"


def reports(directory):
    """(file name, text) of every report in `directory`, oldest first."""
    if not os.path.isdir(directory):
        return []
    found = []
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        with open(path, "rb") as f:
            found.append((os.path.getmtime(path), name, f.read().decode("utf-8", "replace")))
    return [(name, text) for _, name, text in sorted(found)]


def project_lines(text, source_root, binary):
    """The lines of a report that point into the project's own code."""
    marks = (os.path.join(source_root, ""), binary + "+", "tovek::")
    return [line for line in text.splitlines() if any(mark in line for mark in marks)]
