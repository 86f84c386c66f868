#!/usr/bin/python3
"""A TCP milter connection never leaves the MTA waiting for a delayed ACK.

An MTA that keeps Nagle's algorithm on (Postfix's milter client does) holds a
small write while its previous one is unacknowledged. When the daemon does
not answer a command (the one-round-trip conversation leaves everything
before end of message unanswered), only the daemon's ACK releases the MTA's
next write; a kernel that delays that ACK stalls the message until its
delayed-ACK timer fires. The kernel counts every ACK that timer sends
(TcpExt DelayedACKs in /proc/net/netstat, per network namespace), so the
test runs the daemon and an MTA-like client in a namespace of its own and
counts them: a stall per message shows as one timer ACK per message, the
mend as none. No time is measured.

The client writes each command as it comes, as Postfix does, and takes its
own ACKs out of the count by acknowledging what it reads at once.

Exit status 77 (skipped) when not root, or when network namespaces or
/proc/net/netstat are missing.

Usage: tcp_ack_test.py --daemon PATH
"""

import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from foreground_daemon import ForegroundDaemon  # noqa: E402
from milter_client import (SMFIR_ACCEPT, SMFIR_INSHEADER, MilterClient,  # noqa: E402
                           parse_insert_header)
import netns  # noqa: E402
from ports import serving  # noqa: E402
from waiting import wait_until as wait_for  # noqa: E402

INNER_LIMIT_S = 120
SESSIONS = 20
WAIT_S = 10.0
# A message that stalls costs at least one timer ACK; a few may come from a
# machine so busy that a worker did not read within the timer's 40 ms.
TOLERATED_TIMER_ACKS = 4
ARGS = None


def wait_until(predicate):
    return wait_for(predicate, timeout=WAIT_S)


def delayed_acks():
    """The namespace's count of ACKs sent by the delayed-ACK timer."""
    with open("/proc/net/netstat") as handle:
        lines = handle.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["DelayedACKs"])
    raise AssertionError("no TcpExt line in /proc/net/netstat")


class PromptClient(MilterClient):
    """The MTA's side, acknowledging every read at once so that only the
    daemon's side can add to the count."""

    def _read_exact(self, count):
        data = super()._read_exact(count)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return data


class TcpAcknowledgement(unittest.TestCase):
    def start_daemon(self, extra, port):
        scratch = tempfile.mkdtemp(prefix="tessvane-tcp-ack.")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        whitelist = os.path.join(scratch, "whitelist")
        with open(whitelist, "w") as handle:
            handle.write("192.0.2.0/24\n")  # no DNS: every client passes at once
        config = os.path.join(scratch, "tessvane.conf")
        with open(config, "w") as handle:
            handle.write("[global]\nAuthservID = mx.tessvane.test\nForeground = yes\n"
                         "Syslog = no\nPidFile = %s/run/tessvane.pid\nWorkerThreads = 1\n"
                         "DnsNameserver = 127.0.0.1\nWhitelistFile = %s\n%s"
                         "[listener:mta]\nSocket = inet:%d@127.0.0.1\n"
                         % (scratch, whitelist, extra, port))
        daemon = ForegroundDaemon([ARGS.daemon, "-c", config])
        self.addCleanup(daemon.stop)
        self.assertIsNotNone(daemon.wait_line("Tessvane starting"), daemon.seen)
        self.assertTrue(wait_until(lambda: serving(port)), "nothing listens on port %d" % port)
        return daemon

    def session(self, port, number):
        with PromptClient(socket.create_connection(("127.0.0.1", port), timeout=10)) as mta:
            mta.negotiate()
            modifications, final = mta.message(
                client_addr="192.0.2.%d" % (number + 1), helo="relay.example",
                sender="<a%d@example.com>" % number,
                headers=[("From", "<a@example.com>"), ("Subject", "message %d" % number)])
            mta.quit()
        self.assertEqual(final[0], SMFIR_ACCEPT)
        inserted = [parse_insert_header(data)[1] for code, data in modifications
                    if code == SMFIR_INSHEADER]
        self.assertEqual(inserted, ["Authentication-Results"])

    def test_no_message_waits_for_a_delayed_ack(self):
        # The namespace is the test's own: fixed ports collide with nothing.
        for mode, extra, port in (("one round trip", "MilterOneRoundTrip = yes\n", 8890),
                                  ("default", "", 8891)):
            with self.subTest(mode):
                daemon = self.start_daemon(extra, port)
                before = delayed_acks()
                for number in range(SESSIONS):
                    self.session(port, number)
                timer_acks = delayed_acks() - before
                self.assertLessEqual(timer_acks, TOLERATED_TIMER_ACKS,
                                     "%s: %d ACKs of %d messages came from the delayed-ACK "
                                     "timer" % (mode, timer_acks, SESSIONS))
                daemon.stop()


def missing_prerequisite():
    reason = netns.missing_prerequisite()
    if reason is None and not os.path.exists("/proc/net/netstat"):
        reason = "no /proc/net/netstat"
    return reason


def main():
    global ARGS
    ARGS, rest = netns.parse_arguments()
    return netns.run_test(__file__, ARGS, rest, missing_prerequisite, "tessvane-ack",
                          INNER_LIMIT_S)


if __name__ == "__main__":
    sys.exit(main())
