"""Keeps tokens, tickets and session ids out of everything the harness prints.

Two nets, one behind the other: every value that the stand-in server issued
or that a scenario registered is replaced wherever it occurs, and texts that
look like credentials (a bearer header, a JSON member named like a token, a
ticket in a query, a session cookie) are masked even when the value is not
known. Test output, failure messages and the copies of logs kept as
artifacts all pass through `redact`.
"""

import re
import threading

MASK = "«secret»"

_lock = threading.Lock()
_known = set()
_sources = []  # callables answering further known values (the stand-in server)

_PATTERNS = [
    re.compile(r"(?i)(bearer\s+)[^\s\"',;]+"),
    re.compile(r"(?i)(\"(?:token|refresh_?token|access_?token|access|ticket|secret|password)\""
               r"\s*:\s*\")[^\"]*"),
    re.compile(r"(?i)('(?:token|refresh_?token|access_?token|access|ticket|secret|password)'"
               r"\s*:\s*')[^']*"),
    re.compile(r"(?i)([?&](?:ticket|token)=)[^&#\s\"']+"),
    re.compile(r"(?i)(tk_session=)[^;\s\"']+"),
]


def register(*values):
    """Marks values as secret for the rest of the run."""
    with _lock:
        for v in values:
            if isinstance(v, str) and len(v) >= 4:
                _known.add(v)


def add_source(fn):
    """Adds a callable that answers further secret values when asked."""
    with _lock:
        _sources.append(fn)


def known(refresh=True):
    with _lock:
        sources = list(_sources)
    for fn in sources if refresh else ():
        try:
            register(*fn())
        except Exception:  # a stopped server simply has nothing to add
            pass
    with _lock:
        return sorted(_known, key=len, reverse=True)


def redact(text):
    if not isinstance(text, str):
        text = str(text)
    # Short writes (progress dots, separators) cannot hold a whole token.
    for value in known(refresh=len(text) >= 16):
        if value in text:
            text = text.replace(value, MASK)
    for pattern in _PATTERNS:
        text = pattern.sub(lambda m: m.group(1) + MASK, text)
    return text


def contains_secret(text):
    """True when `text` holds any known secret value."""
    return any(v in text for v in known())


class RedactingStream:
    """A text stream that redacts whatever passes through it."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        return self.stream.write(redact(text))

    def flush(self):
        self.stream.flush()

    def writeln(self, text=""):
        self.write(text + "\n")

    def __getattr__(self, name):
        return getattr(self.stream, name)
