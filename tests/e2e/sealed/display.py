"""A private X display (Xvfb) with a window manager (openbox), the window
queries a scenario needs, and screenshots.

Xvfb picks a free display number itself (-displayfd). Worlds share the
machine's /tmp, where Xvfb keeps its lock files, but not their process
numbers, so two worlds that start a display at the same moment can both
reach for one number, and one Xvfb then gives up without naming a display.
Such a start is tried again with a fresh Xvfb until the start's time limit.
(Clients reach their own world's server either way: the display's socket
lives in the abstract name space of the world's network namespace.)

Screenshots are read from the framebuffer file that Xvfb keeps (-fbdir, XWD
format) and written as PNG with the standard library only.
"""

import os
import re
import select
import struct
import subprocess
import time
import zlib

from .procs import Proc, run, wait_until

SCREEN = (1600, 1000)


class Window:
    """What the window manager and the client say about one top-level window."""

    def __init__(self, display, wid):
        self.display = display
        self.id = wid

    def _prop(self, name):
        result = self.display.x(["xprop", "-id", str(self.id), name], check=False)
        return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else ""

    @property
    def title(self):
        text = self._prop("_NET_WM_NAME")
        m = re.search(r'= "(.*)"\s*$', text, re.S)
        if m:
            return _unquote(m.group(1))
        m = re.search(r'= "(.*)"\s*$', self._prop("WM_NAME"), re.S)
        return _unquote(m.group(1)) if m else None

    @property
    def wm_class(self):
        """(instance, class), or None."""
        found = re.findall(r'"((?:[^"\\]|\\.)*)"', self._prop("WM_CLASS"))
        return tuple(found[:2]) if len(found) >= 2 else None

    @property
    def pid(self):
        m = re.search(r"= (\d+)", self._prop("_NET_WM_PID"))
        return int(m.group(1)) if m else None

    @property
    def states(self):
        """The _NET_WM_STATE atoms, e.g. {"_NET_WM_STATE_MAXIMIZED_VERT", ...}."""
        text = self._prop("_NET_WM_STATE")
        return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", text))

    @property
    def maximized(self):
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= self.states

    @property
    def min_size(self):
        """The client's minimum size hint (width, height), or None."""
        m = re.search(r"minimum size: (\d+) by (\d+)", self._prop("WM_NORMAL_HINTS"))
        return (int(m.group(1)), int(m.group(2))) if m else None

    @property
    def geometry(self):
        """(x, y, width, height) of the client area on the screen."""
        out = self.display.x(["xwininfo", "-id", str(self.id)]).stdout.decode()
        values = {}
        for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                           ("w", "Width"), ("h", "Height")):
            m = re.search(rf"{label}:\s+(-?\d+)", out)
            values[key] = int(m.group(1)) if m else 0
        return values["x"], values["y"], values["w"], values["h"]

    @property
    def viewable(self):
        out = self.display.x(["xwininfo", "-id", str(self.id)], check=False).stdout.decode()
        return "IsViewable" in out

    def activate(self):
        self.display.x(["xdotool", "windowactivate", "--sync", str(self.id)], timeout=10)

    def key(self, *keys):
        """Sends key strokes (xdotool names, e.g. "ctrl+r") to this window."""
        self.activate()
        self.display.x(["xdotool", "key", "--clearmodifiers", *keys])

    def close(self):
        """Asks the window to close as a user would (the window manager's alt+F4)."""
        self.activate()
        self.display.x(["xdotool", "key", "--clearmodifiers", "alt+F4"])

    def __repr__(self):
        return f"<Window 0x{self.id:x} {self.title!r}>"


def _unquote(text):
    return re.sub(r"\\(.)", r"\1", text)


class Display:
    def __init__(self, work_dir, env, artifacts_dir):
        self.work_dir = work_dir
        self.artifacts_dir = artifacts_dir
        self.base_env = env
        self.fb_dir = os.path.join(work_dir, "fb")
        os.makedirs(self.fb_dir, exist_ok=True)
        self.name = None
        self.xvfb = None
        self.wm = None
        self.shots = 0

    def start(self, timeout=20):
        deadline = time.monotonic() + timeout
        attempts = 0
        while True:
            attempts += 1
            try:
                self.name = ":" + self._start_xvfb(deadline)
                break
            except XvfbGaveUp as e:
                if time.monotonic() >= deadline:
                    raise RuntimeError(f"Xvfb did not start within {timeout:g} s "
                                       f"({attempts} tries); the last one: {e}") from None
                time.sleep(0.1)
        self.wm = Proc("openbox", ["openbox", "--sm-disable"], env=self.env(),
                       err_path=os.path.join(self.work_dir, "openbox.log"))

        def wm_ready():
            if not self.wm.running():
                raise self.wm.exited_at_start()
            out = self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False).stdout
            return b"window id #" in out
        wait_until(wm_ready, timeout, "the window manager to manage the display")

    def _start_xvfb(self, deadline):
        """Starts one Xvfb and answers its display number. Raises XvfbGaveUp
        (with its log) when it ends without naming one."""
        r, w = os.pipe()
        try:
            self.xvfb = Proc("Xvfb", [
                "Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                "-nolisten", "tcp", "-noreset", "-fbdir", self.fb_dir],
                env=self.base_env, err_path=os.path.join(self.work_dir, "xvfb.log"),
                pass_fds=(w,))
        finally:
            os.close(w)
        try:
            return _read_line(r, max(0.0, deadline - time.monotonic()), self.xvfb).strip()
        except XvfbGaveUp:
            self.xvfb.stop()
            raise
        finally:
            os.close(r)

    def stop(self):
        for p in (self.wm, self.xvfb):
            if p is not None:
                p.stop()
        self.wm = self.xvfb = None

    def env(self):
        env = dict(self.base_env)
        if self.name:
            env["DISPLAY"] = self.name
        return env

    def x(self, argv, check=True, timeout=10):
        """Runs an X client program on this display."""
        return run(argv, env=self.env(), timeout=timeout, check=check)

    # Windows -------------------------------------------------------------------

    def windows(self):
        """The managed top-level windows, in the window manager's order."""
        out = self.x(["xprop", "-root", "_NET_CLIENT_LIST"], check=False).stdout.decode()
        return [Window(self, int(h, 16)) for h in re.findall(r"0x[0-9a-fA-F]+", out)]

    def windows_of(self, pid):
        return [w for w in self.windows() if w.pid == pid]

    def wait_for_window(self, predicate=lambda w: True, timeout=30, what="a window"):
        """Waits for a managed window that satisfies predicate; answers it."""
        def find():
            for w in self.windows():
                try:
                    if predicate(w):
                        return w
                except (subprocess.SubprocessError, RuntimeError):
                    continue  # the window went away while being asked
            return None
        return wait_until(find, timeout, what, interval=0.2)

    def wait_for_no_window(self, predicate=lambda w: True, timeout=10, what="no window"):
        wait_until(lambda: not [w for w in self.windows() if predicate(w)], timeout, what,
                   interval=0.2)

    # Screenshots ---------------------------------------------------------------

    def screenshot(self, name=None):
        """The whole screen now, also saved as a PNG among the test's artifacts."""
        shot = Screenshot.from_xwd(os.path.join(self.fb_dir, "Xvfb_screen0"))
        self.shots += 1
        name = name or f"screen-{self.shots}"
        os.makedirs(self.artifacts_dir, exist_ok=True)
        shot.path = os.path.join(self.artifacts_dir, f"{name}.png")
        shot.save_png(shot.path)
        return shot


class XvfbGaveUp(RuntimeError):
    """An Xvfb ended (or closed its display pipe) without naming a display."""


def _read_line(fd, timeout, proc):
    data = b""

    def more():
        nonlocal data
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            chunk = os.read(fd, 64)
            if not chunk:
                tail = proc.read_err()[-1500:].strip()
                raise XvfbGaveUp("it closed its display pipe without a number"
                                 + (f":\n{tail}" if tail else ""))
            data += chunk
        elif not proc.running():
            raise XvfbGaveUp(str(proc.exited_at_start()))
        return data.endswith(b"\n")
    wait_until(more, timeout, "Xvfb to choose a display", interval=0)
    return data.decode("ascii")


class Screenshot:
    """An RGB image: width, height, and rows of 3-byte pixels."""

    def __init__(self, width, height, rgb):
        self.width = width
        self.height = height
        self.rgb = rgb
        self.path = None

    @classmethod
    def from_xwd(cls, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = struct.unpack(">25I", data[:100])
        header_size, depth, width, height = fields[0], fields[3], fields[4], fields[5]
        byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
        red_mask, green_mask, blue_mask, ncolors = fields[14], fields[15], fields[16], fields[19]
        if bits_per_pixel != 32 or depth != 24:
            raise RuntimeError(f"unexpected framebuffer format {depth}/{bits_per_pixel}")
        start = header_size + ncolors * 12
        # Each colour is one whole byte of the 4-byte pixel: copy the three
        # byte lanes out of every row with slices instead of a pixel loop.
        lanes = []
        for mask in (red_mask, green_mask, blue_mask):
            shift = _shift(mask)
            if mask >> shift != 0xFF or shift % 8:
                raise RuntimeError(f"unexpected colour mask {mask:#x}")
            lanes.append(shift // 8 if byte_order == 0 else 3 - shift // 8)
        out = bytearray(width * height * 3)
        for y in range(height):
            row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4]
            o = y * width * 3
            for c, lane in enumerate(lanes):
                out[o + c:o + width * 3:3] = row[lane::4]
        return cls(width, height, bytes(out))

    def pixel(self, x, y):
        o = (y * self.width + x) * 3
        return tuple(self.rgb[o:o + 3])

    def colors(self, box=None):
        """The set of colours in box (x, y, w, h), or on the whole screen."""
        x0, y0, w, h = box or (0, 0, self.width, self.height)
        x0, y0 = max(0, x0), max(0, y0)
        x1, y1 = min(self.width, x0 + w), min(self.height, y0 + h)
        found = set()
        for y in range(y0, y1):
            row = self.rgb[(y * self.width + x0) * 3:(y * self.width + x1) * 3]
            found.update(row[i:i + 3] for i in range(0, len(row), 3))
        return {tuple(c) for c in found}

    def save_png(self, path):
        raw = b"".join(b"\x00" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
                       for y in range(self.height))

        def chunk(kind, payload):
            body = kind + payload
            return struct.pack(">I", len(payload)) + body + struct.pack(
                ">I", zlib.crc32(body) & 0xFFFFFFFF)
        png = (b"\x89PNG\r\n\x1a\n"
               + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
        with open(path, "wb") as f:
            f.write(png)


def _shift(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift

