#!/usr/bin/python3
"""The daemon and tessvane-check behind a real recursive resolver, the way the
README tells administrators to run them.

Inside a network namespace this test makes, a small DNS world on loopback:
NSD serving the root (127.0.1.1), the TLD "test" (127.0.2.1) and the zones
example.test and other.test (127.0.3.1); a delaying responder as the only
server of each slow zone (127.0.4.x, every answer 0.8 or 1.2 s late, one
address per zone so that the resolver learns nothing of one zone's server
from another's); a silent one as the only server of each dead zone (127.0.5.x);
Debian's Unbound on 127.0.0.1, with a root hint to our root. Nothing reaches outside the namespace. Every process
is started and stopped by its pid, every wait is bounded.

Usage: recursion_test.py --daemon PATH --check PATH [unittest arguments]
Exit status 77 (skipped) without root, ip, nsd or unbound.
"""

import os
import random
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from foreground_daemon import ForegroundDaemon  # noqa: E402
from milter_client import MilterClient, SMFIR_INSHEADER, parse_insert_header  # noqa: E402
import netns  # noqa: E402
from nsd_config import write_nsd_config  # noqa: E402
from ports import free_tcp_port as free_port, serving as port_open  # noqa: E402
from processes import stop_pid  # noqa: E402
from waiting import wait_until  # noqa: E402

WAIT_S = 20.0
INNER_LIMIT_S = 240
ARGS = None

RESOLVER = "127.0.0.1"
ROOT = "127.0.1.1"
TLD = "127.0.2.1"
ZONES = "127.0.3.1"

# The daemon's settings: none (the defaults), and those the README
# recommends behind a local resolver (attempts at 0, 0.15, 0.45, 1.05 and
# 2.25 s once the resolver's quick round trip is known, then 2 s for a late
# answer; 10 s at worst).
DEFAULTS = ""
RECOMMENDED = "DnsTimeout = 2\nDnsRetries = 4\n"

# The slow zones: (name, the delay of every answer of its server, settings).
# Each has a twin (name + "-own") that the test asks the resolver directly,
# to learn the resolver's own time for such a zone. Unbound takes about 3.1 s
# for the zone answering after 0.8 s and about 3.5 s for 1.2 s: either way
# past the 1.9 s after which it drops its reply to a request, so only a
# request sent later than the first is answered. A message may cost little
# more than the resolver's own time.
SLOW_ZONES = (("lagging-default", 800, DEFAULTS), ("slow-default", 1200, DEFAULTS),
              ("lagging-recommended", 800, RECOMMENDED),
              ("slow-recommended", 1200, RECOMMENDED))
SLOW_ZONE_MARGIN_S = 0.4
# A dead delegation, once the resolver's round trip is known: 4.25 s with
# the recommended settings, 5.45 s with the defaults (attempts at 0, 0.15
# and 0.45 s, then 5 s for a late answer); the bounds leave room for the
# scheduling of a busy machine. Each its own zone and silent server, since the resolver remembers a dead
# server: (zone, server, settings, bound in seconds).
DEAD_DELEGATIONS = (("dead-recommended", "127.0.5.1", RECOMMENDED, 5.0),
                    ("dead-default", "127.0.5.2", DEFAULTS, 6.2))
# tessvane-check's zone, which answers after 1.2 s.
CHECK_ZONE = ("check", 1200, None)


def slow_zone_servers():
    """(zone, address, delay in ms) of every slow zone and of its twin."""
    servers = []
    for index, (name, delay_ms, _) in enumerate(SLOW_ZONES + (CHECK_ZONE,)):
        for twin, suffix in enumerate(("", "-own")):
            servers.append((name + suffix + ".test", "127.0.4.%d" % (2 * index + twin + 1),
                            delay_ms))
    return servers


ROOT_ZONE = """$ORIGIN .
$TTL 3600
. IN SOA a.root-servers.test. hostmaster.test. 1 3600 600 86400 300
. IN NS a.root-servers.test.
test. IN NS a.nic.test.
a.nic.test. IN A {tld}
a.root-servers.test. IN A {root}
""".format(root=ROOT, tld=TLD)

TLD_ZONE = """$ORIGIN test.
$TTL 3600
@ IN SOA a.nic.test. hostmaster.nic.test. 1 3600 600 86400 300
@ IN NS a.nic.test.
a.nic IN A {tld}
a.root-servers IN A {root}
example IN NS ns.example
ns.example IN A {zones}
other IN NS ns.other
ns.other IN A {zones}
""".format(root=ROOT, tld=TLD, zones=ZONES) + "".join(
    "{label} IN NS ns.{label}\nns.{label} IN A {address}\n".format(label=label, address=address)
    for label, address in [(zone[:-len(".test")], address)
                           for zone, address, _ in slow_zone_servers()]
    + [(zone, address) for zone, address, _, _ in DEAD_DELEGATIONS])

EXAMPLE_ZONE = """$ORIGIN example.test.
$TTL 300
@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A {zones}
@ IN TXT "v=spf1 include:_spf.other.test -all"
mail IN A 192.0.2.25
alias IN CNAME target.other.test.
exists IN TXT "v=spf1 exists:alias.example.test -all"
""".format(zones=ZONES)

OTHER_ZONE = """$ORIGIN other.test.
$TTL 300
@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A {zones}
_spf IN TXT "v=spf1 a:mail.example.test include:_net.other.test -all"
_net IN TXT "v=spf1 ip4:198.51.100.0/24 -all"
target IN TXT "no address here"
""".format(zones=ZONES)


def resolver_time(name, limit_s=10.0, every_s=0.1):
    """Seconds until the resolver first answers name, asked anew every
    every_s on a socket of its own: a resolver may never answer a request it
    has held too long, so one request alone would not show it."""
    sockets = []
    started = time.monotonic()
    try:
        while time.monotonic() - started < limit_s:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sockets.append(s)
            s.connect((RESOLVER, 53))
            s.send(struct.pack("!HHHHHH", len(sockets), 0x0100, 1, 0, 0, 0) + b"".join(
                bytes([len(label)]) + label.encode() for label in name.split(".")) +
                b"\0" + struct.pack("!HH", 16, 1))
            ready, _, _ = select.select(sockets, [], [], every_s)
            if ready:
                return time.monotonic() - started
        return None
    finally:
        for s in sockets:
            s.close()


def ask(server, name, qtype=16, rd=True, timeout=0.5):
    """(flags, answer count) of a UDP question to server, or None."""
    query_id = random.randrange(65536)
    question = b"".join(bytes([len(label)]) + label.encode()
                        for label in name.split(".") if label) + b"\0"
    message = struct.pack("!HHHHHH", query_id, 0x0100 if rd else 0, 1, 0, 0, 0)
    message += question + struct.pack("!HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(message, (server, 53))
            reply = s.recv(4096)
        except OSError:
            return None
    if len(reply) < 12 or struct.unpack("!H", reply[:2])[0] != query_id:
        return None
    flags, _, answers = struct.unpack("!HHH", reply[2:8])
    return flags, answers


# ---------------------------------------------------------------- the world


class World:
    """The servers of the DNS world, each stopped by its pid at the end."""

    def __init__(self, base):
        self.base = base
        self.stops = []
        self.responders = []

    def close(self):
        for stop in reversed(self.stops):
            stop()

    def start_process(self, argv, log_name):
        log = open(os.path.join(self.base, log_name), "wb")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT)
        self.stops.append(lambda: (stop_pid(process.pid), process.wait(timeout=WAIT_S),
                                   log.close()))
        return process

    def start_nsd(self, name, address, zones):
        base = os.path.join(self.base, name)
        os.makedirs(base)
        conf = write_nsd_config(base, address, zones)
        self.start_process(["nsd", "-d", "-c", conf], name + ".out")
        probe = next(iter(zones)) or "."
        if not wait_until(lambda: ask(address, probe, qtype=6, rd=False)):
            raise RuntimeError("nsd %s on %s did not answer" % (name, address))

    def start_responder(self, address, zone, action):
        import dns_responder
        responder = dns_responder.Responder(zone, (address,), 53).start()
        responder.add_action(action)
        self.stops.append(responder.stop)
        self.responders.append(responder)
        return responder

    def start_unbound(self):
        base = os.path.join(self.base, "unbound")
        os.makedirs(base)
        with open(os.path.join(base, "root.hints"), "w") as handle:
            handle.write(". 3600000 NS a.root-servers.test.\n"
                         "a.root-servers.test. 3600000 A %s\n" % ROOT)
        conf = """server:
  interface: {resolver}
  port: 53
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "{base}"
  pidfile: "{base}/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 1
  root-hints: "{base}/root.hints"
  do-not-query-localhost: no
  do-ip6: no
  num-threads: 1
  so-reuseport: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  qname-minimisation: no
  harden-referral-path: no
  local-zone: "test." nodefault
remote-control:
  control-enable: no
""".format(resolver=RESOLVER, base=base)
        path = os.path.join(base, "unbound.conf")
        with open(path, "w") as handle:
            handle.write(conf)
        self.start_process(["unbound", "-d", "-c", path], "unbound.out")
        if not wait_until(lambda: ask(RESOLVER, "example.test")):
            raise RuntimeError("unbound on %s did not answer" % RESOLVER)


def build_world(base):
    world = World(base)
    try:
        world.start_nsd("root", ROOT, {"": ROOT_ZONE})
        world.start_nsd("tld", TLD, {"test": TLD_ZONE})
        world.start_nsd("zones", ZONES, {"example.test": EXAMPLE_ZONE,
                                         "other.test": OTHER_ZONE})
        for zone, address, delay_ms in slow_zone_servers():
            world.start_responder(address, {
                zone: {"TXT": ["v=spf1 ip4:198.51.100.0/24 -all"], "NS": ["ns." + zone]},
                "ns." + zone: {"A": [address]}}, {"delay_ms": delay_ms, "always": True})
        for _, address, _, _ in DEAD_DELEGATIONS:
            world.start_responder(address, {}, {"silent": True, "always": True})
        world.start_unbound()
    except Exception:
        world.close()
        raise
    return world


# ---------------------------------------------------------------- the tests


class BehindUnbound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.world = build_world(os.path.join(cls.scratch.name, "dns"))

    @classmethod
    def tearDownClass(cls):
        cls.world.close()
        cls.scratch.cleanup()

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.scratch.name)

    def config(self, nameserver=RESOLVER, extra=RECOMMENDED):
        self.port = free_port()
        path = os.path.join(self.dir, "tessvane.conf")
        with open(path, "w") as handle:
            handle.write("[global]\nAuthservID = mx.example.net\nPidFile = %s/tessvane.pid\n"
                         "Foreground = yes\nSyslog = no\nLogLevel = info\nWorkerThreads = 1\n"
                         "DnsNameserver = %s\n%s\n[listener:mta]\nSocket = inet:%d@127.0.0.1\n"
                         % (self.dir, nameserver, extra, self.port))
        return path

    def start_daemon(self, path):
        daemon = ForegroundDaemon([ARGS.daemon, "-c", path])
        self.addCleanup(daemon.stop)
        self.assertTrue(wait_until(lambda: port_open(self.port)), "the daemon did not listen")
        return daemon

    def message(self, client, sender):
        """(seconds the end of message took, the spf= word of the header)."""
        with MilterClient.tcp("127.0.0.1", self.port, timeout=WAIT_S) as mta:
            mta.negotiate()
            started = time.monotonic()
            modifications, _ = mta.message(client, "client.example", sender)
            elapsed = time.monotonic() - started
        for code, data in modifications:
            if code == SMFIR_INSHEADER:
                _, name, value = parse_insert_header(data)
                if name == "Authentication-Results":
                    return elapsed, value.split("spf=")[1].split()[0]
        self.fail("no Authentication-Results header")

    def check(self, client, sender, nameserver=RESOLVER):
        done = subprocess.run([ARGS.check, "-i", client, "-s", sender, "-n", nameserver],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_an_include_chain_across_servers_is_evaluated_through_the_resolver(self):
        self.start_daemon(self.config())
        for client, result in (("192.0.2.25", "pass"), ("198.51.100.9", "pass"),
                               ("203.0.113.1", "fail")):
            with self.subTest(client):
                self.assertEqual(self.message(client, "<a@example.test>")[1], result)
                status, out, err = self.check(client, "a@example.test")
                self.assertTrue(out.startswith("tessvane-check: %s\n" % result), out)
                self.assertEqual(err, "")

    def test_exists_on_a_cname_without_an_address_does_not_match(self):
        self.start_daemon(self.config())
        self.assertEqual(self.message("192.0.2.99", "<a@exists.example.test>")[1], "fail")

    def test_an_authoritative_server_named_as_nameserver_gives_temperror_and_is_named(self):
        warning = ("nameserver %s answers without recursion: lookups outside its own zones "
                   "fail" % TLD)
        path = self.config(nameserver=TLD)
        done = subprocess.run([ARGS.daemon, "-t", "-c", path], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        self.assertEqual(done.stdout.decode().splitlines()[0],
                         "tessvane: warning: config: [global] DnsNameserver "
                         + warning[len("nameserver "):])
        daemon = self.start_daemon(path)
        self.assertIsNotNone(daemon.wait_line("dns: " + warning))  # the monitor's first probe
        self.assertEqual(self.message("192.0.2.25", "<a@example.test>")[1], "temperror")
        self.assertIsNotNone(daemon.wait_line(
            "dns: example.test got a referral from %s, not an answer" % TLD))
        status, out, err = self.check("192.0.2.25", "a@example.test", nameserver=TLD)
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith("tessvane-check: temperror\n"), out)
        self.assertEqual(err, "tessvane-check: warning: " + warning + "\n")

    def test_an_authoritative_server_beside_the_resolver_is_left_aside(self):
        daemon = self.start_daemon(self.config(nameserver="%s, %s" % (TLD, RESOLVER)))
        self.assertIsNotNone(daemon.wait_line(
            "dns: nameserver %s answers without recursion" % TLD))
        # Rotation would send every other lookup to the authoritative server.
        for client, sender, result in (("192.0.2.25", "<a@example.test>", "pass"),
                                       ("192.0.2.99", "<a@exists.example.test>", "fail"),
                                       ("198.51.100.9", "<b@example.test>", "pass"),
                                       ("203.0.113.1", "<c@example.test>", "fail")):
            with self.subTest(sender):
                self.assertEqual(self.message(client, sender)[1], result)
        self.assertEqual(daemon.count_lines("got a referral"), 0)

    def test_a_slow_zone_costs_a_message_little_more_than_the_resolver_takes(self):
        # Two zones alike, each new to the resolver: the twin it is asked for
        # directly, to learn its own time, and the zone behind the daemon.
        for name, delay_ms, settings in SLOW_ZONES:
            with self.subTest(name):
                own = resolver_time(name + "-own.test")
                self.assertIsNotNone(own, "the resolver never answered")
                daemon = self.start_daemon(self.config(extra=settings))
                self.message("192.0.2.1", "<a@example.test>")  # the round trip is known
                elapsed, result = self.message("198.51.100.1", "<a@%s.test>" % name)
                daemon.stop()
                print("%s (answers after %d ms): the resolver takes %.2f s, a message %.2f s"
                      % (name, delay_ms, own, elapsed))
                self.assertEqual(result, "pass")
                self.assertLess(elapsed, own + SLOW_ZONE_MARGIN_S)

    def test_tessvane_check_waits_for_a_slow_zone_too(self):
        own = resolver_time("check-own.test")
        self.assertIsNotNone(own, "the resolver never answered")
        status, out, err = self.check("198.51.100.1", "a@check.test")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("tessvane-check: pass\n"), out)

    def test_a_dead_delegation_ends_in_temperror_within_its_bound(self):
        for zone, _, settings, bound_s in DEAD_DELEGATIONS:
            with self.subTest(zone):
                daemon = self.start_daemon(self.config(extra=settings))
                self.message("192.0.2.1", "<a@example.test>")
                elapsed, result = self.message("198.51.100.1", "<a@%s.test>" % zone)
                daemon.stop()
                print("dead delegation (%s): %.2f s, spf=%s"
                      % (settings.replace("\n", " ") or "defaults", elapsed, result))
                self.assertEqual(result, "temperror")
                self.assertLess(elapsed, bound_s)


# ---------------------------------------------------------------- namespace


def missing_prerequisite():
    return netns.missing_prerequisite(("nsd", "unbound"))


def main():
    global ARGS
    ARGS, rest = netns.parse_arguments(paths=("daemon", "check"))
    return netns.run_test(__file__, ARGS, rest, missing_prerequisite, "tessvane-rec",
                          INNER_LIMIT_S)


if __name__ == "__main__":
    sys.exit(main())
