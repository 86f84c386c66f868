"""Runs a whole-program test inside a network namespace it makes.

The test script, started as root, checks what it needs, makes a namespace
with only lo up (and any further loopback addresses a server must find on
an interface), runs itself again inside it with --inside, and removes the
namespace with whatever is left running in it. Inside, fixed ports and
addresses collide with nothing on the host.
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest

from processes import stop_pid

SKIP = 77


def missing_prerequisite(tools=()):
    """Why the test cannot run here (not root, ip or one of tools missing), or None."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("ip",) + tuple(tools):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    return None


def run_in_namespace(argv, prefix, limit_s, addresses=()):
    """Makes the namespace, runs argv inside it, removes it; the exit status
    (SKIP when no namespace can be made)."""
    name = "%s-%d" % (prefix, os.getpid())
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, timeout=30)
    if made.returncode != 0:
        print("skipped: cannot make a network namespace: %s" % made.stderr.decode().strip())
        return SKIP
    try:
        inside = ["ip", "netns", "exec", name]
        subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        # The whole of 127/8 reaches lo, but Postfix and NSD bind only
        # addresses they find on an interface.
        for address in addresses:
            subprocess.run(inside + ["ip", "addr", "add", address + "/8", "dev", "lo"],
                           check=True, timeout=30)
        inner = subprocess.Popen(inside + argv)
        try:
            return inner.wait(timeout=limit_s)
        except subprocess.TimeoutExpired:
            print("the run inside the namespace took too long")
            stop_pid(inner.pid)
            inner.wait()
            return 1
    finally:
        left = subprocess.run(["ip", "netns", "pids", name], capture_output=True, timeout=30)
        for pid in left.stdout.decode().split():
            stop_pid(int(pid), timeout=5)
        subprocess.run(["ip", "netns", "del", name], timeout=30)


def parse_arguments(paths=("daemon",), values=(), parser=None):
    """The test script's options: --inside, and for each name in paths and
    values an option --name that it requires (paths made absolute, since the
    inner run may start elsewhere). The parsed options, with forwarded: the
    arguments that give the inner run the same ones; and the arguments left
    for unittest."""
    parser = parser or argparse.ArgumentParser()
    for name in paths + values:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--inside", action="store_true")
    args, rest = parser.parse_known_args()
    args.forwarded = []
    for name in paths + values:
        attribute = name.replace("-", "_")
        if name in paths:
            setattr(args, attribute, os.path.abspath(getattr(args, attribute)))
        args.forwarded += ["--" + name, getattr(args, attribute)]
    return args, rest


def run_test(script, args, rest, missing, prefix, limit_s, addresses=(), extra=()):
    """The test script's whole run. Outside: skipped when missing() names a
    missing prerequisite, else script run again in a new namespace with
    --inside, args.forwarded and extra. Inside: the unittest cases named by
    rest (all by default)."""
    if not args.inside:
        reason = missing()
        if reason:
            print("skipped: " + reason)
            return SKIP
        return run_in_namespace([sys.executable, os.path.abspath(script), "--inside"]
                                + list(extra) + args.forwarded + rest, prefix, limit_s, addresses)
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1
