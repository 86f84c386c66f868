#!/usr/bin/python3
"""What hostile milter connections can make the daemon hold: 40 connections,
each sending every kept macro, the connect address, the HELO name and the
sender at the 4096-byte limit and recipients up to the kept 16 KiB, stay open
while the daemon's resident set is measured; and a value one byte over the
limit ends its connection with a line naming the peer and the command.

Usage: connection_memory_test.py --daemon PATH --tools DIR
"""

import argparse
import os
import sys
import tempfile
import time
import unittest

ARGS = None
WAIT_S = 15.0
LIMIT = 4096
CONNECTIONS = 40
# What one connection may keep beyond its headers: ten values of 4 KiB, 16 KiB
# of recipients and an input buffer of at most 16 KiB between packets, with
# the allocator's and the containers' own share (about 64 KiB measured).
PER_CONNECTION_BOUND_KIB = 96
KEPT_MACROS = ("{client_addr}", "{client_name}", "{mail_addr}", "{rcpt_addr}", "i",
               "{daemon_name}", "{auth_type}")


class ConnectionMemoryTest(unittest.TestCase):
    def setUp(self):
        from foreground_daemon import ForegroundDaemon

        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.port = free_tcp_port()
        config = os.path.join(scratch.name, "tessvane.conf")
        with open(config, "w") as handle:
            handle.write("[global]\nAuthservID = mx.tessvane.test\nForeground = yes\n"
                         "Syslog = no\nLogLevel = info\nPidFile = %s\nWorkerThreads = 2\n"
                         "DnsNameserver = 127.0.0.1\n[listener:main]\n"
                         "Socket = inet:%d@127.0.0.1\n"
                         % (os.path.join(scratch.name, "run", "tessvane.pid"), self.port))
        # Under AddressSanitizer freed memory would sit in quarantine.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "quarantine_size_mb=0"]))
        self.daemon = ForegroundDaemon([ARGS.daemon, "-c", config], env=env, wait_s=WAIT_S)
        self.addCleanup(self.daemon.stop)
        self.assertIsNotNone(self.daemon.wait_line("Tessvane starting"), self.daemon.seen)

    def mta(self):
        from milter_client import MilterClient

        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                client = MilterClient.tcp("127.0.0.1", self.port)
                self.addCleanup(client.close)
                return client
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def hostile(self, value_size=LIMIT):
        """A connection that has sent every kept string at value_size bytes;
        each step is answered, so all of it has been taken in."""
        from milter_client import SMFIC_CONNECT, SMFIC_HELO, SMFIC_MAIL, SMFIC_RCPT, cstr

        mta = self.mta()
        mta.negotiate()
        value = "v" * value_size
        mta.macros(SMFIC_CONNECT, [(name, value) for name in KEPT_MACROS])
        mta.connect("client.example", value)
        mta.step(SMFIC_HELO, cstr(value))
        mta.step(SMFIC_MAIL, cstr(value))
        for _ in range(4):
            mta.step(SMFIC_RCPT, cstr(value))
        return mta

    def test_forty_hostile_connections_stay_under_the_bound(self):
        if ARGS.no_rss:
            self.skipTest("the resident set of a sanitized build measures the sanitizer")
        # One served and closed first, so that what every connection shares
        # (worker buffers, allocator arenas) is in the starting figure.
        self.hostile().close()
        before = self.daemon.rss_kib()
        held = [self.hostile() for _ in range(CONNECTIONS)]
        after = self.daemon.rss_kib()
        self.assertEqual(len(held), CONNECTIONS)
        per_connection = (after - before) / CONNECTIONS
        print("RSS %d KiB before, %d KiB with %d hostile connections: %.1f KiB each"
              % (before, after, CONNECTIONS, per_connection), file=sys.stderr)
        self.assertLess(per_connection, PER_CONNECTION_BOUND_KIB)
        self.assertEqual(self.daemon.count_lines("dropping connection"), 0, self.daemon.seen)

    def test_a_value_over_the_limit_ends_the_connection_with_a_line(self):
        from milter_client import SMFIC_HELO, MilterError, cstr

        mta = self.mta()
        mta.negotiate()
        mta.send(SMFIC_HELO, cstr("h" * (LIMIT + 1)))
        with self.assertRaises(MilterError):
            mta.read_reply()
        line = self.daemon.wait_line("dropping connection from unknown[127.0.0.1")
        self.assertIsNotNone(line, self.daemon.seen)
        self.assertIn("SMFIC_HELO value of %d bytes, over the %d-byte limit" % (LIMIT + 1, LIMIT),
                      line)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--no-rss", action="store_true")
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, ARGS.tools)
    from ports import free_tcp_port  # noqa: E402 - needs the tools path
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
