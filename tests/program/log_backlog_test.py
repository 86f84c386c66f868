#!/usr/bin/python3
"""The daemon's syslog lines when the syslog reader falls behind: the built
program runs in a mount namespace of its own whose /dev/log leads to a
datagram socket this test reads (the kernel's queue limit,
net.unix.max_dgram_qlen, left as the machine has it), and a Python MTA sends
whitelisted messages, which need no DNS, over several connections at once.

- A reader that stalls for 2 s under 2,000 messages loses no verdict line.
- A reader that stops: every message is still answered, at a speed close to
  that of a reading run; once it reads again, one loss line says how many
  lines were lost, and the verdict lines that arrived and that count add up
  to the messages sent.
- A reader that never reads again: at shutdown the daemon gives up within
  its bound and writes the count of what it lost to standard error, last.

Skipped (status 77) without root or unshare(1).

Usage: log_backlog_test.py --daemon PATH --tools DIR
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
WAIT_S = 60.0
CONNECTIONS = 8
VERDICT = re.compile(r"from=m(\d+)@load\.example result=pass \(whitelisted\)")
LOSS = re.compile(r"syslog: (\d+) lines lost, queue full")

# Runs in the new mount namespace: a private /dev with the few devices the
# daemon uses and /dev/log leading to the test's socket, then the daemon
# itself (exec keeps the pid, so the test stops it by that pid).
NAMESPACE_SCRIPT = r"""
set -e
mount --rbind /dev "$4"
mount -t tmpfs -o mode=0755 tessvane-test-dev /dev
for name in null zero full random urandom; do
  touch /dev/$name
  mount --bind "$4/$name" /dev/$name
done
ln -s /proc/self/fd /dev/fd
ln -s "$3" /dev/log
exec "$1" -c "$2"
"""


class SyslogReader:
    """A datagram socket read on a thread; reading can be paused."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.05)
        self.lines = []
        self.lock = threading.Lock()
        self.reading = threading.Event()
        self.reading.set()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            if not self.reading.wait(timeout=0.05):
                continue
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            with self.lock:
                self.lines.append(data.decode(errors="replace"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, predicate, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.snapshot()):
                return True
            time.sleep(0.05)
        return predicate(self.snapshot())

    def close(self):
        self.stopped.set()
        self.reading.set()
        self.thread.join(timeout=WAIT_S)
        self.sock.close()


def verdict_numbers(lines):
    found = set()
    for line in lines:
        match = VERDICT.search(line)
        if match:
            found.add(int(match.group(1)))
    return found


def send_messages(port, first, count):
    """count whitelisted messages over CONNECTIONS connections at once;
    returns the seconds it took. Every message must be accepted."""
    from milter_client import SMFIR_ACCEPT, MilterClient

    errors = []

    def one_connection(numbers):
        try:
            with MilterClient.tcp("127.0.0.1", port, timeout=WAIT_S) as mta:
                mta.negotiate()
                for n in numbers:
                    _, final = mta.message(client_addr="192.0.2.%d" % (n % 200 + 1),
                                           helo="h.load.example",
                                           sender="<m%d@load.example>" % n)
                    if final[0] != SMFIR_ACCEPT:
                        errors.append("message %d: %r" % (n, final))
                        return
                mta.quit()
        except Exception as error:  # reported below, with the others
            errors.append(repr(error))

    numbers = list(range(first, first + count))
    threads = [threading.Thread(target=one_connection, args=(numbers[i::CONNECTIONS],))
               for i in range(CONNECTIONS)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=WAIT_S * 4)
    elapsed = time.monotonic() - start
    if errors or any(thread.is_alive() for thread in threads):
        raise AssertionError("messages not answered: %s" % errors[:5])
    return elapsed


class LogBacklogTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare(1)")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.port = free_tcp_port()
        self.reader = SyslogReader(os.path.join(self.dir, "log"))
        self.addCleanup(self.reader.close)

    def start(self, workers):
        whitelist = os.path.join(self.dir, "whitelist")
        with open(whitelist, "w") as handle:
            handle.write("192.0.2.0/24\n")
        config = os.path.join(self.dir, "tessvane.conf")
        with open(config, "w") as handle:
            handle.write("[global]\nAuthservID = mx.load.example\nForeground = yes\n"
                         "Syslog = yes\nLogLevel = info\nPidFile = %s\nWorkerThreads = %d\n"
                         "WhitelistFile = %s\n[listener:main]\nSocket = inet:%d@127.0.0.1\n"
                         % (os.path.join(self.dir, "tessvane.pid"), workers, whitelist,
                            self.port))
        devices = os.path.join(self.dir, "host-dev")
        os.mkdir(devices)
        argv = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                NAMESPACE_SCRIPT, "sh", ARGS.daemon, config, os.path.join(self.dir, "log"),
                devices]
        from foreground_daemon import ForegroundDaemon

        daemon = ForegroundDaemon(argv, wait_s=WAIT_S)
        self.addCleanup(daemon.stop)
        self.assertTrue(self.reader.wait_for(
            lambda lines: any("Tessvane starting" in line for line in lines)),
            "no start-up line in syslog; standard error: %r" % daemon.seen)
        deadline = time.monotonic() + WAIT_S
        while True:  # the workers bind after the start-up line
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            self.assertLess(time.monotonic(), deadline, "the listener never opened")
            time.sleep(0.05)
        return daemon

    def test_a_reader_stalling_two_seconds_loses_no_verdict_line(self):
        self.start(workers=2)
        self.reader.reading.clear()
        timer = threading.Timer(2.0, self.reader.reading.set)
        timer.start()
        self.addCleanup(timer.cancel)
        send_messages(self.port, 0, 2000)
        self.assertTrue(self.reader.wait_for(lambda lines: len(verdict_numbers(lines)) == 2000),
                        "verdict lines arrived: %d of 2000"
                        % len(verdict_numbers(self.reader.snapshot())))
        self.assertFalse([line for line in self.reader.snapshot() if LOSS.search(line)])

    def test_a_reader_that_stops_is_told_the_count_of_lost_lines(self):
        self.start(workers=1)
        reading_s = send_messages(self.port, 0, 1000)
        self.assertTrue(self.reader.wait_for(lambda lines: len(verdict_numbers(lines)) == 1000))
        self.reader.reading.clear()
        # More lines than the worker's backlog holds (4,096).
        sent = 6000
        stalled_s = send_messages(self.port, 1000, sent)
        # A worker that waited for syslog would have answered nothing at
        # all; one that never waits keeps the pace of the reading run
        # (the margin is for a machine that others share).
        self.assertLess(stalled_s / sent, 3 * reading_s / 1000 + 0.002,
                        "%.2f s for %d messages, %.2f s for 1000 while reading"
                        % (stalled_s, sent, reading_s))
        self.reader.reading.set()
        self.assertTrue(self.reader.wait_for(
            lambda lines: any(LOSS.search(line) for line in lines)), "no loss line")
        lines = self.reader.snapshot()
        losses = [int(LOSS.search(line).group(1)) for line in lines if LOSS.search(line)]
        self.assertEqual(len(losses), 1, losses)
        arrived = len([n for n in verdict_numbers(lines) if n >= 1000])
        self.assertGreater(losses[0], 0)
        self.assertEqual(arrived + losses[0], sent,
                         "%d verdict lines arrived and %d were counted lost" % (arrived, losses[0]))

    def test_a_reader_that_never_reads_again_gets_the_count_on_standard_error(self):
        daemon = self.start(workers=1)
        self.reader.reading.clear()
        sent = 6000
        send_messages(self.port, 0, sent)
        os.kill(daemon.process.pid, signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(timeout=WAIT_S), 0, daemon.seen)
        self.assertTrue(daemon.seen, "nothing on standard error")
        self.assertRegex(daemon.seen[-1], LOSS)
        counted = sum(int(LOSS.search(line).group(1)) for line in daemon.seen
                      if LOSS.search(line))
        # What the kernel queued before the reader stopped still arrives.
        self.reader.reading.set()
        time.sleep(0.5)
        arrived = len(verdict_numbers(self.reader.snapshot()))
        # The main thread's few lines (shutdown) may be among those lost.
        self.assertGreaterEqual(arrived + counted, sent)
        self.assertLessEqual(arrived + counted, sent + 5)


def main():
    global ARGS, free_tcp_port
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--tools", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, ARGS.tools)
    from ports import free_tcp_port  # noqa: E402 - needs the tools path
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: needs root and unshare(1)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
