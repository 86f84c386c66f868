#!/usr/bin/python3
"""scripts/install-deps leaves no service of the packages it manages enabled
or running. Run only where every package is present already, so that the
test itself installs nothing; it then does what the script always does on a
second run: stop and disable postfix and nsd where they run Debian's default
configuration or were installed by it.

Usage: install_deps_test.py --source DIR
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import unittest

ARGS = None
SERVICES = ("postfix", "nsd")


def run(argv, timeout=120):
    return subprocess.run(argv, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def running(program):
    """Pids of processes of that name in this network namespace (a test that
    runs Postfix or NSD runs them in a namespace of its own)."""
    own = os.readlink("/proc/self/ns/net")
    found = []
    for stat_path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat_path) as handle:
                text = handle.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        state = text.rsplit(")", 1)[1].split()[0]
        pid = stat_path.split("/")[2]
        try:
            same_namespace = os.readlink("/proc/%s/ns/net" % pid) == own
        except OSError:
            continue
        if name == program and state != "Z" and same_namespace:
            found.append(int(pid))
    return found


class InstallDeps(unittest.TestCase):
    def test_no_service_is_left_enabled_or_running(self):
        if os.geteuid() != 0 or shutil.which("dpkg-query") is None:
            self.skipTest("needs root on a Debian system")
        script = os.path.join(ARGS.source, "scripts", "install-deps")
        done = run(["bash", script], timeout=600)
        out = done.stdout.decode()
        if "all " not in out.splitlines()[0]:
            self.skipTest("packages were missing; this test installs nothing")
        self.assertEqual(done.returncode, 0, done.stderr)
        for service in SERVICES:
            with self.subTest(service):
                if run(["dpkg-query", "-W", service]).returncode != 0:
                    continue
                self.assertIn("install-deps: %s is stopped and disabled" % service, out)
                if shutil.which("systemctl"):
                    state = run(["systemctl", "is-enabled", service]).stdout.decode().strip()
                    self.assertNotEqual(state, "enabled", service)
                self.assertEqual(glob.glob("/etc/rc[2345].d/S*%s" % service), [])
        # Neither daemon runs in the host's network namespace.
        self.assertEqual(running("nsd"), [])
        self.assertEqual(running("master"), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
