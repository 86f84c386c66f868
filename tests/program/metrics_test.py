#!/usr/bin/python3
"""The daemon's Prometheus endpoint, scraped by the real Prometheus server.

Everything runs inside a private network namespace that the test makes
(loopback only), so the fixed ports below collide with nothing:

    milter client ──▶ tessvane 127.0.0.1:8890 ──DNS──▶ dns_responder 127.0.0.1:53
                      │  MetricsListen 127.0.0.1:9750     (127.0.0.3:53 is dead)
                      ▼
    Prometheus 127.0.0.1:9090, scraping every second, with its data in a
    temporary directory; asked over its HTTP API (/api/v1/query)

The test sends messages whose results it knows (pass, fail, a whitelisted
client, a name whose lookups time out, one over MaxHeaders, one with a forged
Authentication-Results header) and a malformed packet, waits until
Prometheus has scraped the final counts, and checks every series it asked
for; the second nameserver never answers, so the health monitor marks it
down. SIGUSR1's summary agrees with Prometheus on the DNS counts, two
reloads (one ok, one failed) are counted, and the daemon exits 0 while
Prometheus scrapes. The raw exposition also passes `promtool check metrics`, and a bind
failure of the endpoint stops start-up with its address named.

Exit status 77 (skipped) when not root, or when ip, prometheus or promtool
is missing.

Usage: metrics_test.py --daemon PATH --tools DIR
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

ARGS = None
INNER_LIMIT_S = 150
WAIT_S = 30.0
MILTER_PORT = 8890
METRICS_PORT = 9750
PROMETHEUS_PORT = 9090
LIVE_NAMESERVER = "127.0.0.1"
DEAD_NAMESERVER = "127.0.0.3"

ZONE = {
    "pass.test": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
    "slow.test": {"timeout": True},
}

# (client, sender, headers, expected final reply)
PASS = ("192.0.2.1", "<a@pass.test>")
FAIL = ("203.0.113.5", "<b@pass.test>")
WHITELISTED = ("198.51.100.7", "<c@pass.test>")
TIMEOUT = ("192.0.2.9", "<d@slow.test>")
MAX_HEADERS = 4


def wait_until(predicate):
    from waiting import wait_until as wait_for
    return wait_for(predicate, timeout=WAIT_S, step=0.2)


def serving(port):
    from ports import serving as tcp_serving
    return tcp_serving(port)


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.read().decode()


class Prometheus:
    """Prometheus scraping the daemon every second; stopped by its pid."""

    def __init__(self, scratch):
        config = os.path.join(scratch, "prometheus.yml")
        with open(config, "w") as handle:
            handle.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                         "scrape_configs:\n  - job_name: tessvane\n"
                         "    static_configs:\n      - targets: ['127.0.0.1:%d']\n"
                         % METRICS_PORT)
        self.log = open(os.path.join(scratch, "prometheus.log"), "w")
        self.process = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(scratch, "data"),
             "--web.listen-address=127.0.0.1:%d" % PROMETHEUS_PORT],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def ready(self):
        try:
            http_get("http://127.0.0.1:%d/-/ready" % PROMETHEUS_PORT)
            return True
        except (OSError, urllib.error.URLError):
            return False

    def query(self, expression):
        """{labels-as-frozenset: value} of an instant query."""
        url = ("http://127.0.0.1:%d/api/v1/query?" % PROMETHEUS_PORT
               + urllib.parse.urlencode({"query": expression}))
        answer = json.loads(http_get(url))
        if answer.get("status") != "success":
            raise AssertionError("query %s: %s" % (expression, answer))
        return {frozenset((k, v) for k, v in item["metric"].items()
                          if k not in ("__name__", "instance", "job")): float(item["value"][1])
                for item in answer["data"]["result"]}

    def value(self, expression):
        """The one value of a query that selects one series, or None."""
        result = self.query(expression)
        return next(iter(result.values())) if len(result) == 1 else None

    def stop(self):
        from processes import stop_pid
        stop_pid(self.process.pid)
        self.process.wait()
        self.log.close()


class MetricsEndpoint(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tessvane-metrics.")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def write_config(self, extra=""):
        whitelist = os.path.join(self.scratch, "whitelist")
        with open(whitelist, "w") as handle:
            handle.write("198.51.100.0/24\n")
        path = os.path.join(self.scratch, "tessvane.conf")
        with open(path, "w") as handle:
            handle.write("[global]\nAuthservID = mx.tessvane.test\nForeground = yes\n"
                         "Syslog = no\nPidFile = %s/run/tessvane.pid\nWorkerThreads = 2\n"
                         "DnsNameserver = %s, %s\nDnsTimeout = 1\nDnsRetries = 1\n"
                         "MaxEvaluationMs = 3000\nMaxHeaders = %d\nWhitelistFile = %s\n"
                         "MetricsListen = inet:%d@127.0.0.1\n%s"
                         "[listener:mta]\nSocket = inet:%d@127.0.0.1\n"
                         % (self.scratch, LIVE_NAMESERVER, DEAD_NAMESERVER, MAX_HEADERS,
                            whitelist, METRICS_PORT, extra, MILTER_PORT))
        return path

    def start_daemon(self):
        from foreground_daemon import ForegroundDaemon
        daemon = ForegroundDaemon([ARGS.daemon, "-c", self.write_config()])
        self.addCleanup(daemon.stop)
        self.assertIsNotNone(daemon.wait_line("Tessvane starting"), daemon.seen)
        self.assertTrue(wait_until(lambda: serving(MILTER_PORT)), daemon.seen)
        return daemon

    def send(self, client, sender, headers=2, forged=False):
        from milter_client import MilterClient
        fields = [("X-Number", str(n)) for n in range(headers)]
        if forged:
            fields.append(("Authentication-Results", "mx.tessvane.test; spf=pass"))
        with MilterClient.tcp("127.0.0.1", MILTER_PORT, timeout=15) as mta:
            mta.negotiate()
            _, final = mta.message(client_addr=client, helo="relay.example", sender=sender,
                                   headers=fields)
            mta.quit()
        return final[0]

    def send_garbage(self):
        """A packet of length 0, which no milter command has."""
        with socket.create_connection(("127.0.0.1", MILTER_PORT), timeout=5) as raw:
            raw.sendall(b"\0\0\0\0")
            raw.settimeout(5)
            self.assertEqual(raw.recv(1), b"", "the daemon kept a malformed connection")

    def test_prometheus_sees_what_was_answered(self):
        from dns_responder import serve_zone
        from milter_client import SMFIR_ACCEPT, SMFIR_TEMPFAIL
        with serve_zone(ZONE, addresses=(LIVE_NAMESERVER,), port=53):
            daemon = self.start_daemon()
            prometheus = Prometheus(self.scratch)
            self.addCleanup(prometheus.stop)
            sent = [(PASS, 3, SMFIR_ACCEPT), (FAIL, 2, SMFIR_ACCEPT),
                    (WHITELISTED, 1, SMFIR_ACCEPT), (TIMEOUT, 1, SMFIR_ACCEPT)]
            for (client, sender), count, reply in sent:
                for _ in range(count):
                    self.assertEqual(self.send(client, sender), reply, (client, sender))
            self.assertEqual(self.send(*PASS, headers=MAX_HEADERS + 1), SMFIR_TEMPFAIL)
            self.assertEqual(self.send(*PASS, forged=True), SMFIR_ACCEPT)
            self.send_garbage()

            exposition = http_get("http://127.0.0.1:%d/metrics" % METRICS_PORT)
            checked = subprocess.run(["promtool", "check", "metrics"], input=exposition.encode(),
                                     capture_output=True, timeout=30)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

            self.assertTrue(wait_until(prometheus.ready), "Prometheus did not become ready")
            final = 'tessvane_messages_by_result_total{result="pass"}'
            self.assertTrue(wait_until(lambda: prometheus.value(final) == 5.0),
                            "Prometheus never scraped 5 pass results: %s"
                            % prometheus.query(final))
            expected = {
                'tessvane_messages_by_result_total{result="pass"}': 5,  # 4 pass + whitelisted
                'tessvane_messages_by_result_total{result="fail"}': 2,
                'tessvane_messages_by_result_total{result="temperror"}': 1,
                'tessvane_messages_by_result_total{result="softfail"}': 0,
                'tessvane_messages_by_case_total{case="evaluated"}': 7,
                'tessvane_messages_by_case_total{case="whitelisted"}': 1,
                'tessvane_tempfails_total{cause="header_limit"}': 1,
                'tessvane_tempfails_total{cause="header_not_queued"}': 0,
                'tessvane_evaluation_duration_seconds_count': 8,
                'tessvane_forged_headers_total{outcome="removed"}': 1,
                'tessvane_forged_headers_total{outcome="kept"}': 0,
                'tessvane_milter_protocol_failures_total': 1,
                'tessvane_milter_connections_open': 0,
                'tessvane_milter_connections_refused_total{reason="max_connections"}': 0,
                'tessvane_evaluations_in_flight': 0,
                'tessvane_workers': 2,
                'tessvane_build_info{version="%s"}' % ARGS.version: 1,
                'tessvane_nameserver_up{nameserver="%s"}' % LIVE_NAMESERVER: 1,
                'tessvane_list_entries{list="whitelist"}': 1,
                'tessvane_list_reloads_total{list="whitelist", result="ok"}': 0,
                'tessvane_events_published_total': 0,  # no ZmqEndpoint
            }
            for expression, value in expected.items():
                with self.subTest(expression):
                    self.assertEqual(prometheus.value(expression), value)
            # DNS: pass.test asked 6 times over 2 workers, so at least 3 times
            # from a cache; slow.test never answered.
            live = 'nameserver="%s"' % LIVE_NAMESERVER
            at_least = {
                'tessvane_dns_queries_total{%s, outcome="answer"}' % live: 1,
                'tessvane_dns_queries_total{%s, outcome="timeout"}' % live: 1,
                'tessvane_dns_query_duration_seconds_count{%s}' % live: 1,
                'tessvane_dns_cache_hits_total': 4,
                'tessvane_dns_cache_misses_total': 2,
                'tessvane_dns_cache_entries': 1,
                'tessvane_dns_cache_bytes': 100,
                # 9 messages and the garbage, besides the test's probes.
                'tessvane_milter_connections_accepted_total': 10,
            }
            for expression, least in at_least.items():
                with self.subTest(expression):
                    self.assertGreaterEqual(prometheus.value(expression), least)
            self.assertEqual(prometheus.value(
                'sum(tessvane_dns_queries_total{outcome=~"name_error|malformed|reply_ignored"})'),
                0)
            # The time-out took at least the DNS time-out of one second.
            self.assertEqual(prometheus.value(
                'tessvane_evaluation_duration_seconds_bucket{le="0.5"}'), 7)
            self.assertGreaterEqual(prometheus.value(
                'tessvane_evaluation_duration_seconds_sum'), 1.0)
            started = prometheus.value("tessvane_start_time_seconds")
            self.assertLessEqual(abs(started - time.time()), 120)
            # Two failed probes mark the dead nameserver down.
            dead = 'tessvane_nameserver_up{nameserver="%s"}' % DEAD_NAMESERVER
            self.assertTrue(wait_until(lambda: prometheus.value(dead) == 0.0),
                            "the dead nameserver stayed up: %s" % prometheus.query(dead))
            # SIGUSR1's summary reads the same counters.
            daemon.process.send_signal(signal.SIGUSR1)
            summary = daemon.wait_line("summary: up ")
            self.assertIsNotNone(summary, daemon.seen[-20:])
            queries = int(re.search(r"dns queries (\d+) ", summary).group(1))
            hits = int(re.search(r"cache hits (\d+) ", summary).group(1))
            self.assertEqual(prometheus.value(
                'sum(tessvane_dns_queries_total{outcome!="reply_ignored"})'), queries, summary)
            self.assertEqual(prometheus.value("tessvane_dns_cache_hits_total"), hits, summary)
            # A reload advances the generation and counts the list's reload;
            # one whose file is gone keeps the list and counts a failure.
            generation = prometheus.value("tessvane_config_generation")
            with open(os.path.join(self.scratch, "whitelist"), "a") as handle:
                handle.write("203.0.113.0/24\n")
            daemon.process.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(
                lambda: prometheus.value("tessvane_config_generation") == generation + 1),
                "the generation did not advance from %s" % generation)
            self.assertTrue(wait_until(
                lambda: prometheus.value('tessvane_list_entries{list="whitelist"}') == 2))
            self.assertEqual(prometheus.value(
                'tessvane_list_reloads_total{list="whitelist", result="ok"}'), 1)
            os.unlink(os.path.join(self.scratch, "whitelist"))
            daemon.process.send_signal(signal.SIGHUP)
            failed = 'tessvane_list_reloads_total{list="whitelist", result="failed"}'
            self.assertTrue(wait_until(lambda: prometheus.value(failed) == 1.0),
                            "the failed reload was not counted")
            self.assertEqual(prometheus.value('tessvane_list_entries{list="whitelist"}'), 2)
            # An orderly stop while Prometheus keeps scraping.
            daemon.process.send_signal(signal.SIGTERM)
            self.assertEqual(daemon.wait_exit(), 0, daemon.seen[-20:])

    def test_an_address_in_use_stops_start_up(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", METRICS_PORT))
        taken.listen(1)
        done = subprocess.run([ARGS.daemon, "-c", self.write_config()],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S)
        err = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 1, err)
        self.assertIn("fatal: exiting on AddressInUse: binding MetricsListen = inet:%d@127.0.0.1"
                      % METRICS_PORT, err)
        self.assertFalse(serving(MILTER_PORT), "a worker served although start-up stopped")


def missing_prerequisite():
    import netns
    return netns.missing_prerequisite(("prometheus", "promtool"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--inside", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.daemon = os.path.abspath(ARGS.daemon)
    sys.path.insert(0, os.path.abspath(ARGS.tools))
    import netns
    ARGS.forwarded = ["--daemon", ARGS.daemon, "--tools", ARGS.tools, "--version", ARGS.version]
    return netns.run_test(__file__, ARGS, rest, missing_prerequisite, "tessvane-metrics",
                          INNER_LIMIT_S)


if __name__ == "__main__":
    sys.exit(main())
