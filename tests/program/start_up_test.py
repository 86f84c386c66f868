#!/usr/bin/python3
"""A failed start as the administrator who typed the command sees it, and the
signals an administrator sends out of habit.

Each start-up fault is tried with the daemon detaching (the default) and
Syslog on: the reason must reach the starting command's standard error,
whatever happens to the log, and the command must exit 1. Then a running
daemon takes SIGUSR1, SIGUSR2 and other signals while it answers messages.

Usage: start_up_test.py --daemon PATH
"""

import argparse
import fcntl
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from foreground_daemon import ForegroundDaemon  # noqa: E402
from processes import process_alive, stop_pid  # noqa: E402

ARGS = None
WAIT_S = 20.0


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StartTestBase(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        # Reachable by an unprivileged User after the drop.
        os.chmod(self.dir, 0o755)
        self.port = free_tcp_port()
        self.pid_file = os.path.join(self.dir, "run", "tessvane.pid")

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as handle:
            handle.write(text)
        return path

    def config(self, extra="", socket_value=None, foreground="no", syslog="yes"):
        socket_value = socket_value or "inet:%d@127.0.0.1" % self.port
        return self.write("tessvane.conf",
                          "[global]\nAuthservID = mx.example.net\nPidFile = %s\n"
                          "Foreground = %s\nSyslog = %s\nWorkerThreads = 2\n%s\n"
                          "[listener:mta]\nSocket = %s\n"
                          % (self.pid_file, foreground, syslog, extra, socket_value))

    def start_detached(self, path):
        """(status, standard error) of the starting command; a daemon that did
        start after all is stopped by the pid it wrote."""
        done = subprocess.run([ARGS.daemon, "-c", path], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=WAIT_S * 4)
        if done.returncode == 0 and os.path.exists(self.pid_file):
            with open(self.pid_file) as handle:
                stop_pid(int(handle.read().strip()))
        return done.returncode, done.stderr.decode(errors="replace")


class DetachedStartFaults(StartTestBase):
    def test_each_fault_is_named_on_the_starting_terminal(self):
        unix_dir = os.path.join(self.dir, "sockets")
        os.mkdir(unix_dir, 0o755)  # root's, as a plain mkdir leaves it
        too_long = os.path.join(self.dir, "s" * 120)
        cases = [
            ("unknown user", "User = no-such-user-tessvane\n", None,
             "fatal: exiting on UserNotFound: privilege drop to User = no-such-user-tessvane"),
            ("address in use", "", None,
             "fatal: exiting on AddressInUse: binding [listener:mta] inet:%d@127.0.0.1"
             % self.port),
            ("UNIX-socket path too long", "", "unix:" + too_long,
             "fatal: exiting on InvalidListenerSocket: loading configuration file"),
            ("ZmqEndpoint without a transport", "ZmqEndpoint = 127.0.0.1:5555\n", None,
             "fatal: exiting on InvalidAddress: ZmqEndpoint = 127.0.0.1:5555 is refused by "
             "libzmq"),
            ("ZmqEndpoint with an unknown transport", "ZmqEndpoint = smtp://127.0.0.1:5555\n",
             None, "fatal: exiting on AddressFamilyNotSupported: ZmqEndpoint = "),
            ("pid file of a running process", "", None,
             "fatal: exiting on AlreadyRunning: pid file {pid_file} is held by a running daemon"),
        ]
        if os.geteuid() == 0 and self.unprivileged_user():
            cases.append(("socket directory not writable by User",
                          "User = %s\n" % self.unprivileged_user(),
                          "unix:" + os.path.join(unix_dir, "milter.sock"),
                          "fatal: exiting on AccessDenied: binding [listener:mta] unix:%s/"
                          "milter.sock (its directory must be writable by User)" % unix_dir))
        else:
            print("the unwritable socket directory needs root and the user nobody; not tried")
        for number, (name, extra, socket_value, expected) in enumerate(cases):
            with self.subTest(name):
                # A directory of its own: the one an earlier case made as root
                # would keep the pid file from an unprivileged User.
                self.pid_file = os.path.join(self.dir, "run%d" % number, "tessvane.pid")
                path = self.config(extra, socket_value)
                expected = expected.format(pid_file=self.pid_file)
                if name == "pid file of a running process":
                    os.makedirs(os.path.dirname(self.pid_file))
                    # A running daemon holds its pid file by a lock; this test
                    # holds it the same way for the length of the case.
                    held = open(self.pid_file, "w")
                    self.addCleanup(held.close)
                    held.write("%d\n" % os.getpid())
                    held.flush()
                    fcntl.flock(held.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
                taken = None
                if name == "address in use":
                    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    taken.bind(("127.0.0.1", self.port))
                    taken.listen(1)
                try:
                    status, err = self.start_detached(path)
                finally:
                    if taken:
                        taken.close()
                self.assertEqual(status, 1, err)
                self.assertIn(expected, err)
                self.assertTrue(err.endswith("\nerror: %s\n" % expected.split()[3].rstrip(":")),
                                err)
                self.assertNotIn("fatal: exiting on AlreadyRunningerror", err)
                if name == "pid file of a running process":
                    os.unlink(self.pid_file)  # the test's own, left alone by the daemon
                self.assertFalse(os.path.exists(self.pid_file), name)

    def unprivileged_user(self):
        try:
            return pwd.getpwnam("nobody").pw_name
        except KeyError:
            return None

    def test_the_starting_line_follows_a_complete_start_only(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", self.port))
            taken.listen(1)
            daemon = ForegroundDaemon([ARGS.daemon, "-c",
                                       self.config(foreground="yes", syslog="no")],
                                      wait_s=WAIT_S)
            self.addCleanup(daemon.stop, False)
            self.assertEqual(daemon.process.wait(timeout=WAIT_S), 1)
        daemon.wait_line("error: AddressInUse", timeout=2)
        self.assertIn("error: AddressInUse", daemon.seen)
        self.assertFalse([line for line in daemon.seen if "Tessvane starting" in line],
                         daemon.seen)

    def test_a_good_start_still_exits_zero(self):
        status, err = self.start_detached(self.config())
        self.assertEqual((status, err), (0, ""))


class SignalsUnderLoad(StartTestBase):
    CLIENTS = 3

    def test_usr1_usr2_and_others_leave_every_message_answered(self):
        from milter_client import SMFIR_ACCEPT, MilterClient

        whitelist = self.write("whitelist", "192.0.2.0/24\n")
        path = self.config("WhitelistFile = %s\nLogLevel = info\nDnsNameserver = 127.0.0.1\n"
                           % whitelist, foreground="yes", syslog="no")
        daemon = ForegroundDaemon([ARGS.daemon, "-c", path], wait_s=WAIT_S)
        self.addCleanup(daemon.stop, False)
        self.assertIsNotNone(daemon.wait_line("Tessvane starting"), daemon.seen)

        stop = threading.Event()
        answers = []
        failures = []

        def client():
            try:
                with MilterClient.tcp("127.0.0.1", self.port) as mta:
                    mta.negotiate()
                    while not stop.is_set():
                        _, final = mta.message(client_addr="192.0.2.9", helo="h.example",
                                               sender="<u@example.com>")
                        answers.append(final[0])
                    mta.quit()
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(repr(error))

        threads = [threading.Thread(target=client) for _ in range(self.CLIENTS)]
        for thread in threads:
            thread.start()
        sent = {signal.SIGUSR1: 0, signal.SIGUSR2: 0, signal.SIGALRM: 0, signal.SIGPROF: 0,
                signal.SIGRTMIN + 1: 0}
        if hasattr(signal, "SIGPWR"):
            sent[signal.SIGPWR] = 0
        try:
            for round_number in range(20):
                for number in sent:
                    os.kill(daemon.process.pid, number)
                    sent[number] += 1
                time.sleep(0.02)
        finally:
            stop.set()
            for thread in threads:
                thread.join(timeout=WAIT_S)
        self.assertEqual(failures, [])
        self.assertTrue(answers)
        self.assertEqual(set(answers), {SMFIR_ACCEPT})
        self.assertTrue(process_alive(daemon.process.pid))
        # Signals of one kind that arrive together may merge into one.
        self.assertTrue(daemon.wait_line("summary: up "), daemon.seen)
        summary = daemon.wait_line("summary: up ")
        self.assertRegex(summary, r"summary: up \d+s, config generation \d+, workers 2 "
                                  r"\(2 on the current generation\), nameservers ")
        self.assertIsNotNone(daemon.wait_line("SIGUSR2 received and ignored"))
        self.assertIsNotNone(daemon.wait_line("SIGALRM (%d) received and ignored"
                                              % signal.SIGALRM))
        self.assertIsNotNone(daemon.wait_line("SIGPROF (%d) received and ignored"
                                              % signal.SIGPROF))
        self.assertIsNotNone(daemon.wait_line("signal (%d) received and ignored"
                                              % (signal.SIGRTMIN + 1)))
        if hasattr(signal, "SIGPWR"):
            self.assertIsNotNone(daemon.wait_line("signal (%d) received and ignored"
                                                  % signal.SIGPWR))
        # Still the same daemon, still answering; then an orderly stop.
        with MilterClient.tcp("127.0.0.1", self.port) as mta:
            mta.negotiate()
            _, final = mta.message(client_addr="192.0.2.9", helo="h.example",
                                   sender="<u@example.com>")
            mta.quit()
        self.assertEqual(final[0], SMFIR_ACCEPT)
        # Every answered message is in the summary asked for now. Summaries
        # asked for under load may still be queued ahead of it: read on.
        answered = len(answers) + 1
        os.kill(daemon.process.pid, signal.SIGUSR1)
        pattern = re.compile(r", messages (\d+) \(none \d+, neutral \d+, pass \d+, fail \d+, "
                             r"softfail \d+, temperror \d+, permerror \d+\), tempfail 0, "
                             r"dns queries \d+ \(timeouts \d+\), cache hits \d+ of \d+ lookups$")
        counts = []
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline and answered not in counts:
            daemon.seen.clear()
            summary = daemon.wait_line("summary: up ", timeout=max(0.1, deadline - time.monotonic()))
            if summary is None:
                break
            counted = pattern.search(summary)
            self.assertIsNotNone(counted, summary)
            counts.append(int(counted.group(1)))
        self.assertIn(answered, counts)
        self.assertTrue(all(count <= answered for count in counts), counts)
        os.kill(daemon.process.pid, signal.SIGTERM)
        self.assertEqual(daemon.process.wait(timeout=WAIT_S * 2), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
