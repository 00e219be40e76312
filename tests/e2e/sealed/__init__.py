"""The sealed-world end-to-end harness; see ../README.md."""

from . import redact
from .case import SealedTestCase
from .procs import WaitTimeout, wait_until

__all__ = ["SealedTestCase", "WaitTimeout", "wait_until", "redact"]
