#!/usr/bin/env bash
# Runs a program on a private X display with a window manager and a private
# D-Bus session:   with_display.sh [--netns] PROGRAM ARGS...
#
# --netns  also gives the program a network namespace of its own (root only)
#          with nothing but loopback up: it may then bind 127.0.0.1:443, and
#          nothing it does can reach beyond this machine.
# Listing a GoogleTest program's tests runs it directly, without any of this.
set -euo pipefail

netns=0
if [ "${1:-}" = --netns ]; then
  netns=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: with_display.sh [--netns] PROGRAM ARGS..." >&2; exit 2; }

for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done

if [ "$netns" = 1 ] && [ "${TOVEK_WITH_DISPLAY_NETNS:-}" != 1 ]; then
  exec unshare --net env TOVEK_WITH_DISPLAY_NETNS=1 "$0" --netns "$@"
fi
if [ "${TOVEK_WITH_DISPLAY_NETNS:-}" = 1 ]; then
  ip link set lo up
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tovek-display.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh home: web data, caches and settings of one run stay in it.
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_CONFIG_HOME="$HOME/.config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Under a heavily loaded machine Xvfb now and then fails to set up its
# keyboard ("Failed to compile keymap") and exits; a fresh try then works.
for attempt in 1 2 3; do
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$work/display" \
    2>"$work/xvfb.log" &
  xvfb=$!
  for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
  done
  if [ -s "$work/display" ]; then
    pids+=("$xvfb")
    break
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  if [ "$attempt" = 3 ]; then cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; fi
done
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY

# Maximizing, full screen, focus and decorations need a window manager.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")

# Software rendering, as on the machines the shell is tested on.
export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GTK_A11Y=none

status=0
"$@" || status=$?
exit "$status"
