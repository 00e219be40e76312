#!/usr/bin/env python3
"""Runs one scenario file of the end-to-end suite in a sealed world of its own.

    run.py --config BUILD/tests/e2e/e2e_config.json test_startup [-k PATTERN] [-v]

Outside, it checks what the world needs and enters new mount, network and
PID namespaces (unshare, as root); inside, where it is process 1, it builds
the world (sealed/world.py), runs the scenario's tests with unittest and
tears the world down. When this process ends, however it ends, the kernel
ends every process of the PID namespace and drops the namespaces with their
mounts, so nothing of a world outlives its run.
"""

import argparse
import ctypes
import importlib
import importlib.util
import os
import shutil
import signal
import unittest.util
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

NEEDED = ["unshare", "mount", "ip", "openssl", "Xvfb", "openbox", "dbus-daemon", "dbus-send",
          "gnome-keyring-daemon", "secret-tool", "xprop", "xwininfo", "xdotool"]


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True, help="e2e_config.json written by CMake")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("scenario", help="scenario module, e.g. test_startup")
    parser.add_argument("rest", nargs=argparse.REMAINDER, help="unittest options and test names")
    return parser.parse_args(argv)


def outside(args):
    if os.geteuid() != 0:
        print("run.py: the sealed world needs root (namespaces, mounts, port 443)",
              file=sys.stderr)
        return 1
    missing = [t for t in NEEDED if shutil.which(t) is None]
    if missing:
        print(f"run.py: missing programs: {' '.join(missing)} (run tools/deps)", file=sys.stderr)
        return 1
    from sealed.world import Config
    config = Config(args.config)
    root = tempfile.mkdtemp(prefix="tovek-e2e-")
    try:
        argv = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child",
                "--mount-proc", "--propagation", "private",
                sys.executable, os.path.abspath(__file__), "--config", config.path,
                "--inside", root, args.scenario, *args.rest]
        return _run_tied_to_us(argv)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def _run_tied_to_us(argv):
    """Runs argv; should this process be killed, the kernel kills it too."""
    import subprocess
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1

    def tie():
        libc.prctl(pr_set_pdeathsig, signal.SIGKILL)

    proc = subprocess.Popen(argv, preexec_fn=tie)
    try:
        return proc.wait()
    except KeyboardInterrupt:
        proc.kill()
        return proc.wait()


def scenario_name(scenario):
    return os.path.splitext(os.path.basename(scenario))[0]


def load_scenario(scenario):
    """A module name next to this file (test_startup), or a file path
    relative to it (fixtures/nested_world.py)."""
    if not scenario.endswith(".py"):
        return importlib.import_module(scenario)
    path = os.path.join(HERE, scenario)
    spec = importlib.util.spec_from_file_location(scenario_name(scenario), path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def inside(args):
    from sealed.case import SealedTestCase
    from sealed.redact import RedactingStream
    from sealed.world import Config, World

    # Process 1 of a namespace ignores signals it has no handler for.
    def end(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)

    # unittest shortens long values in failure messages ("abc…[234 chars]xyz"),
    # and a shortened secret no longer matches the redactor's known values.
    # Messages are printed whole, so that the redactor masks every secret.
    unittest.util._MAX_LENGTH = 1 << 30

    config = Config(args.config)
    name = scenario_name(args.scenario)
    shutil.rmtree(os.path.join(config.artifacts, name), ignore_errors=True)
    world = World(config, args.inside)
    stream = RedactingStream(sys.stderr)
    try:
        world.build()
        SealedTestCase.world = world
        module = load_scenario(args.scenario)
        program = unittest.main(
            module=module, argv=[name, *args.rest], exit=False,
            testRunner=unittest.TextTestRunner(stream=stream, verbosity=2))
        if program.result.testsRun == 0:
            print("run.py: no test ran", file=stream)
            return 1
        return 0 if program.result.wasSuccessful() else 1
    finally:
        world.tear_down()
        stream.flush()


def main():
    args = parse(sys.argv[1:])
    return inside(args) if args.inside else outside(args)


if __name__ == "__main__":
    sys.exit(main())
