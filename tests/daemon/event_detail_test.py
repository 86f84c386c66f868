#!/usr/bin/python3
"""Whole-program test of the detailed events (ZmqEventDetail = yes): the
daemon runs in the foreground, a Python MTA sends messages whose verdicts
need no DNS (whitelisted and trusted-relay clients, malformed addresses), and
real libzmq subscribers read the events: one in the test, which checks every
key and the sequence numbers under load, and the contrib collector, which
counts the events lost while it was stopped.

Usage: event_detail_test.py --daemon PATH --collector PATH --tools DIR
"""

import argparse
import calendar
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
WAIT_S = 20.0
AUTHSERV_ID = "mx.detail.test"
WHITELISTED = "192.0.2.10"
RELAY = "198.51.100.7"
DETAIL_KEYS = ["client_ip", "helo", "mail_from", "result", "domain", "queue_id", "time",
               "authserv_id", "reason", "case", "elapsed_ms", "worker", "seq"]
TIME_FORMAT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
# What each kind of client gets: (client address, result, case).
KINDS = [(WHITELISTED, "pass", "whitelisted"), (RELAY, "none", "trusted_relay"),
         ("not-an-address", "permerror", "malformed_address")]


class DetailTestBase(unittest.TestCase):
    workers = 2

    def setUp(self):
        from ports import free_tcp_port

        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.port = free_tcp_port()

    def start_daemon(self, endpoint):
        from foreground_daemon import ForegroundDaemon

        whitelist = self.write("whitelist", "%s\n" % WHITELISTED)
        relays = self.write("relays", "%s\n" % RELAY)
        config = self.write("tessvane.conf", (
            "[global]\nAuthservID = %s\nForeground = yes\nSyslog = no\nLogLevel = info\n"
            "PidFile = %s\nWorkerThreads = %d\nDnsNameserver = 127.0.0.1\n"
            "WhitelistFile = %s\nTrustedRelaysFile = %s\nZmqEndpoint = %s\n"
            "ZmqEventDetail = yes\n[listener:main]\nSocket = inet:%d@127.0.0.1\n")
            % (AUTHSERV_ID, os.path.join(self.dir.name, "tessvane.pid"), self.workers,
               whitelist, relays, endpoint, self.port))
        daemon = ForegroundDaemon([ARGS.daemon, "-c", config], wait_s=WAIT_S)
        self.addCleanup(daemon.stop, False)
        self.assertIsNotNone(daemon.wait_line("Tessvane starting"), daemon.seen)
        return daemon

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as handle:
            handle.write(text)
        return path

    def mta(self):
        from milter_client import MilterClient

        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                client = MilterClient.tcp("127.0.0.1", self.port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        client.negotiate()
        return client

    def send(self, connections, per_connection, helo="mail.example.com",
             sender="<user@example.com>"):
        """Messages over several connections at once, the kinds in turn; the
        number sent."""
        from milter_client import SMFIC_MAIL, SMFIR_ACCEPT

        errors = []

        def run(index):
            try:
                with self.mta() as mta:
                    for n in range(per_connection):
                        client, _, _ = KINDS[(index + n) % len(KINDS)]
                        mta.macros(SMFIC_MAIL, [("i", "Q%dN%d" % (index, n))])
                        _, final = mta.message(client_addr=client, helo=helo, sender=sender)
                        if final[0] != SMFIR_ACCEPT:
                            errors.append(final)
                    mta.quit()
            except Exception as error:  # reported below, on the test's thread
                errors.append(error)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(connections)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT_S * 6)
        self.assertEqual(errors, [])
        return connections * per_connection


class KeepingUpTest(DetailTestBase):
    """A subscriber that keeps up gets every event, every key well typed, and
    each worker's seq from 1 without a gap."""

    def collect(self, context, endpoint_box, frames, stop):
        import zmq

        sub = context.socket(zmq.SUB)
        sub.setsockopt(zmq.LINGER, 0)
        sub.setsockopt(zmq.RCVHWM, 0)  # no limit: this collector loses nothing
        sub.setsockopt(zmq.SUBSCRIBE, b"spf.result ")
        sub.bind("tcp://127.0.0.1:*")
        monitor = sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
        endpoint_box.put(sub.getsockopt(zmq.LAST_ENDPOINT).decode())
        poller = zmq.Poller()
        poller.register(sub, zmq.POLLIN)
        poller.register(monitor, zmq.POLLIN)
        while not stop.is_set():
            for sock, _ in poller.poll(50):
                frames.put(("event", sock.recv()) if sock is sub
                           else ("handshake", sock.recv_multipart()))
        monitor.close(0)
        sub.close(0)

    def test_every_key_is_typed_and_seq_has_no_gap(self):
        import zmq

        context = zmq.Context()
        self.addCleanup(context.term)
        endpoint_box, frames, stop = queue.Queue(), queue.Queue(), threading.Event()
        thread = threading.Thread(target=self.collect, args=(context, endpoint_box, frames, stop))
        thread.start()
        self.addCleanup(thread.join, WAIT_S)
        self.addCleanup(stop.set)
        self.start_daemon(endpoint_box.get(timeout=WAIT_S))
        for _ in range(self.workers):
            kind, _ = frames.get(timeout=WAIT_S)
            self.assertEqual(kind, "handshake")
        time.sleep(0.3)  # the subscriptions cross the new connections

        started = time.time()
        sent = self.send(connections=6, per_connection=100)
        events = []
        deadline = time.monotonic() + WAIT_S
        while len(events) < sent and time.monotonic() < deadline:
            try:
                kind, frame = frames.get(timeout=0.5)
            except queue.Empty:
                continue
            if kind == "event":
                topic, _, body = frame.partition(b" ")
                self.assertEqual(topic, b"spf.result")
                events.append(json.loads(body.decode()))
        self.assertEqual(len(events), sent)

        seqs = {}
        cases = set()
        for event in events:
            self.assertEqual(list(event), DETAIL_KEYS)
            for key in DETAIL_KEYS[:10]:
                self.assertIsInstance(event[key], str, key)
            for key in DETAIL_KEYS[10:]:
                self.assertIsInstance(event[key], int, key)
            expected = [(r, c) for a, r, c in KINDS if a == event["client_ip"]]
            self.assertEqual(expected, [(event["result"], event["case"])])
            cases.add(event["case"])
            self.assertEqual(event["authserv_id"], AUTHSERV_ID)
            self.assertRegex(event["queue_id"], r"^Q\dN\d+$")
            self.assertRegex(event["time"], TIME_FORMAT)
            stamp = calendar.timegm(time.strptime(event["time"][:19], "%Y-%m-%dT%H:%M:%S"))
            self.assertLess(abs(stamp - started), 120)
            self.assertGreaterEqual(event["elapsed_ms"], 0)
            self.assertIn(event["worker"], range(self.workers))
            seqs.setdefault(event["worker"], []).append(event["seq"])
        self.assertEqual(cases, {c for _, _, c in KINDS})
        for worker, numbers in seqs.items():
            self.assertEqual(numbers, list(range(1, len(numbers) + 1)), worker)


class StoppedCollectorTest(DetailTestBase):
    """The contrib collector, stopped while the daemon publishes, counts what
    was lost from the gaps in seq."""

    workers = 1

    def start_collector(self):
        collector = subprocess.Popen(
            ["/usr/bin/python3", ARGS.collector, "-b", "tcp://127.0.0.1:*", "-c", "-q", "10",
             "-w", "3"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.addCleanup(self.stop_collector, collector)
        line = collector.stderr.readline().decode()
        match = re.search(r"listening on (\S+)", line)
        self.assertIsNotNone(match, line)
        return collector, match.group(1)

    def stop_collector(self, collector):
        from processes import stop_pid

        if collector.poll() is None:
            os.kill(collector.pid, signal.SIGCONT)
            stop_pid(collector.pid)
        collector.wait(WAIT_S)
        collector.stdout.close()
        collector.stderr.close()

    def test_gaps_are_counted_when_the_collector_stops_for_a_while(self):
        collector, endpoint = self.start_collector()
        self.start_daemon(endpoint)
        time.sleep(1.0)  # the connection is up and carries the subscription
        sent = self.send(connections=1, per_connection=20)
        os.kill(collector.pid, signal.SIGSTOP)
        # Large events, so that libzmq's queue and the socket buffers fill.
        sent += self.send(connections=4, per_connection=1250, helo="h" * 4000,
                          sender="<%s@example.com>" % ("s" * 4000))
        os.kill(collector.pid, signal.SIGCONT)
        time.sleep(2.0)  # it drains what was kept
        sent += self.send(connections=1, per_connection=20)
        out, err = collector.communicate(timeout=WAIT_S * 3)
        report = out.decode().splitlines()
        totals = dict(line.split()[:2] for line in report if len(line.split()) == 2)
        received, lost = int(totals["total"]), int(totals["lost"])
        streams = [line for line in report if "worker=" in line]
        self.assertEqual(streams, ["lost      %d  authserv_id=%s worker=0 last_seq=%d"
                                   % (lost, AUTHSERV_ID, sent)], report)
        self.assertGreater(lost, 0, report)
        self.assertEqual(received + lost, sent, report)
        self.assertIn("events lost before seq", err.decode())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--collector", required=True)
    parser.add_argument("--tools", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, ARGS.tools)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
