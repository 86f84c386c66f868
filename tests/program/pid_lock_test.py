#!/usr/bin/python3
"""The pid file of the built daemon is held by a lock for the daemon's life:
a file left naming any live process (pid 1 here; the runtime directory
belongs to the daemon's own account, which can write such a file) does not
stop a start, and a second start while the first runs is still refused,
naming the first one's pid, while the first serves on.

Usage: pid_lock_test.py --daemon PATH --tools DIR
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
WAIT_S = 15.0


class PidLockTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        os.mkdir(os.path.join(self.dir, "run"))
        self.pid_file = os.path.join(self.dir, "run", "tessvane.pid")

    def config(self, name, port):
        path = os.path.join(self.dir, name)
        with open(path, "w") as handle:
            handle.write("[global]\nAuthservID = mx.example.net\nForeground = yes\nSyslog = no\n"
                         "PidFile = %s\nWorkerThreads = 1\n[listener:main]\n"
                         "Socket = inet:%d@127.0.0.1\n" % (self.pid_file, port))
        return path

    def listening(self, port):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    return True
            time.sleep(0.05)
        return False

    def test_a_left_file_naming_pid_1_does_not_stop_a_start_and_a_second_start_is_refused(self):
        from foreground_daemon import ForegroundDaemon

        with open(self.pid_file, "w") as handle:
            handle.write("1\n")
        first_port = free_tcp_port()
        first = ForegroundDaemon([ARGS.daemon, "-c", self.config("first.conf", first_port)],
                                 wait_s=WAIT_S)
        self.addCleanup(first.stop)
        self.assertIsNotNone(first.wait_line("Tessvane starting"), first.seen)
        self.assertTrue(self.listening(first_port))
        with open(self.pid_file) as handle:
            self.assertEqual(handle.read(), "%d\n" % first.process.pid)

        second_port = free_tcp_port()
        second = subprocess.run([ARGS.daemon, "-c", self.config("second.conf", second_port)],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S * 2)
        errors = second.stderr.decode(errors="replace")
        self.assertEqual(second.returncode, 1, errors)
        self.assertIn("pid file %s is held by live process %d; refusing to start a second "
                      "instance" % (self.pid_file, first.process.pid), errors)
        self.assertIn("AlreadyRunning", errors)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", second_port)), 0)
        # The first one is untouched: its file, its socket.
        with open(self.pid_file) as handle:
            self.assertEqual(handle.read(), "%d\n" % first.process.pid)
        self.assertTrue(self.listening(first_port))

        # Once it has stopped, the next start goes ahead.
        first.stop()
        self.assertFalse(os.path.exists(self.pid_file))
        third = ForegroundDaemon([ARGS.daemon, "-c", self.config("second.conf", second_port)],
                                 wait_s=WAIT_S)
        self.addCleanup(third.stop)
        self.assertIsNotNone(third.wait_line("Tessvane starting"), third.seen)


def main():
    global ARGS, free_tcp_port
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--tools", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, ARGS.tools)
    from ports import free_tcp_port  # noqa: E402 - needs the tools path
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
