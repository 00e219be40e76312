"""Start-up and memory of the shell against a bare WebKitGTK program, in the
sealed world of the end-to-end suite (run by tools/bench through
tests/e2e/run.py, which gives it the world's names, test CA, stand-in server,
display and keyring).

    run.py --config BUILD/tests/e2e/e2e_config.json $PWD/bench/bench_startup.py

with TOVEK_BENCH_BARE_WEBKIT naming the bare program (bench/bare_webkit.c).

Three programs open the same page, the panel address served by the stand-in
server:

  bare       the bare program, given the panel address;
  shell      the shell with shared sign-in off (TOVEK_SHARED_SIGNIN=0);
  signed_in  the shell's full signed-in start: shared sign-in on, a stored
             record in the world's keyring, the server answering refresh and
             ticket, the main window opening the session address, which sets
             the web session and redirects to the panel.

Start-up is the time from just before the program is started to the page's
first paint seen on the display: the page is one colour that nothing else on
the screen has, and Xvfb's framebuffer (a file that the server draws into)
is read at a handful of points inside the web view until all of them show
it. The same watch serves all three programs, and it asks nothing of them
or of the X server. Memory is the anonymous memory and the PSS summed over
the program's process tree (its WebKit web and network processes included),
read from /proc three seconds after the first paint.

A warm-up round comes first; then every round starts the three in an order
that rotates from round to round. Each figure is a median over the rounds;
each ratio the median of the per-round ratios. Standard output holds only
"NAME VALUE UNIT" and "ratio NAME VALUE" lines.
"""

import mmap
import os
import statistics
import struct
import sys
import time
import unittest

from sealed import wait_until
from sealed.procs import Proc
from signin_case import LOG, SigninCase

ROUNDS = 21
SETTLE_S = 3.0
START_LIMIT_S = 60.0
# The page: one colour over the whole view, nothing to fetch.
COLOUR = (0xC0, 0xFF, 0xEE)
PAGE = ("<!doctype html><html style=\"background:#c0ffee\"><head><meta charset=\"utf-8\">"
        "<title>Start-up bench</title></head><body></body></html>")
# Points inside the web view of a maximized window on the world's
# 1600 x 1000 screen, clear of the window manager's title bar and of the
# pointer, which Xvfb draws into its framebuffer at the middle of the screen.
POINTS = [(700, 600), (200, 200), (1400, 200), (200, 900), (1400, 900)]
HAND_OFF = LOG + "start: shared session → ticket hand-off"
SIGNIN_OFF = LOG + "start: off"
KINDS = ("bare", "shell", "signed_in")
MIB = 1024 * 1024


class Framebuffer:
    """Xvfb's screen as it draws it: the XWD file under its -fbdir, mapped."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.map = mmap.mmap(self.file.fileno(), 0, access=mmap.ACCESS_READ)
        fields = struct.unpack(">25I", self.map[:100])
        header_size, depth, width = fields[0], fields[3], fields[4]
        bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
        byte_order = fields[7]
        if depth != 24 or bits_per_pixel != 32 or byte_order != 0:
            raise RuntimeError("unexpected framebuffer format")
        masks = fields[14:17]
        if masks != (0xFF0000, 0xFF00, 0xFF):
            raise RuntimeError(f"unexpected colour masks {masks}")
        start = header_size + ncolors * 12
        self.offsets = [start + y * bytes_per_line + x * 4 for x, y in POINTS if x < width]
        # Least significant byte first: blue, green, red, unused.
        self.want = bytes((COLOUR[2], COLOUR[1], COLOUR[0]))

    def shows_page(self):
        return all(self.map[o:o + 3] == self.want for o in self.offsets)

    def close(self):
        self.map.close()
        self.file.close()


def tree(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def memory(pid):
    """(anonymous bytes, PSS bytes, process names), summed over the process
    tree of `pid`."""
    anon = pss = 0
    names = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup", encoding="ascii") as f:
                text = f.read()
            with open(f"/proc/{p}/comm", encoding="ascii") as f:
                names.append(f.read().strip())
        except OSError:
            continue  # gone, or a kernel thread
        for line in text.splitlines():
            key, _, rest = line.partition(":")
            if key == "Anonymous":
                anon += int(rest.split()[0]) * 1024
            elif key == "Pss":
                pss += int(rest.split()[0]) * 1024
    return anon, pss, names


class StartupBench(SigninCase):
    def test_startup_and_memory(self):
        self.bare = os.environ.get("TOVEK_BENCH_BARE_WEBKIT", "")
        if not os.access(self.bare, os.X_OK):
            self.fail("TOVEK_BENCH_BARE_WEBKIT must name the bare WebKitGTK program")
        self.server.put_page("/app/mirel-full", PAGE)
        self.account = self.plant_account("u-bench")
        screen = Framebuffer(os.path.join(self.display.fb_dir, "Xvfb_screen0"))
        self.addCleanup(screen.close)

        figures = {kind: {"ms": [], "anon": [], "pss": []} for kind in KINDS}
        for round_no in range(ROUNDS + 1):
            shift = round_no % len(KINDS)
            for kind in KINDS[shift:] + KINDS[:shift]:
                ms, anon, pss = self.one_start(kind, screen)
                if round_no == 0:
                    continue  # warm-up
                figures[kind]["ms"].append(ms)
                figures[kind]["anon"].append(anon)
                figures[kind]["pss"].append(pss)

        out = sys.stdout
        for kind in KINDS:
            f = figures[kind]
            out.write(f"startup_{kind} {statistics.median(f['ms']):.1f} ms\n")
            out.write(f"memory_anon_{kind} {statistics.median(f['anon']) / MIB:.1f} MiB\n")
            out.write(f"memory_pss_{kind} {statistics.median(f['pss']) / MIB:.1f} MiB\n")

        def ratio(name, key, over, under):
            per_round = [a / b for a, b in zip(figures[over][key], figures[under][key])]
            out.write(f"ratio {name} {statistics.median(per_round):.3f}\n")
        ratio("startup", "ms", "shell", "bare")
        ratio("memory_anon", "anon", "shell", "bare")
        ratio("memory_pss", "pss", "shell", "bare")
        ratio("startup_signed_in", "ms", "signed_in", "shell")
        out.flush()

    def one_start(self, kind, screen):
        """Starts one program, times its first paint, reads its memory, stops
        it; answers (milliseconds, anonymous bytes, PSS bytes)."""
        wait_until(lambda: not screen.shows_page(), 10, "the screen to lose the page")
        # Every start finds the server as small as the first: it saves all
        # its records after each request.
        self.server.clear_records()
        if kind == "bare":
            t0 = time.monotonic()
            proc = Proc("bare", [self.bare, self.config.panel_address], env=self.shell_env(),
                        err_path=os.path.join(self.work_dir, "bare.stderr"))
            pid, running, stop = proc.pid, proc.running, proc.stop
        else:
            env = {"TOVEK_SHARED_SIGNIN": "0" if kind == "shell" else None}
            t0 = time.monotonic()
            shell = self.start_shell(env=env)
            pid, running, stop = shell.pid, shell.running, shell.stop
        try:
            deadline = t0 + START_LIMIT_S
            while not screen.shows_page():
                if not running():
                    self.fail(f"{kind} ended before the page was shown")
                if time.monotonic() > deadline:
                    self.screenshot(f"{kind}-no-page")
                    self.fail(f"{kind} showed no page within {START_LIMIT_S:g} s")
                time.sleep(0.001)
            ms = (time.monotonic() - t0) * 1000
            time.sleep(SETTLE_S)
            anon, pss, names = memory(pid)
        finally:
            stop()
        if kind != "bare":
            # The start that was timed must be the one that was meant.
            expected = HAND_OFF if kind == "signed_in" else SIGNIN_OFF
            lines = shell.stderr().splitlines()
            if expected not in lines:
                self.fail(f"{kind}: the shell did not log {expected!r}: "
                          f"{[ln for ln in lines if ln.startswith(LOG)]}")
            self.assertNoSecret(shell.stderr(), "the shell's output")
        print(f"bench_startup: {kind} {ms:.0f} ms, anon {anon / MIB:.1f} MiB, "
              f"pss {pss / MIB:.1f} MiB, processes {' '.join(sorted(names))}", file=sys.stderr)
        return ms, anon, pss


if __name__ == "__main__":
    unittest.main()
