#!/usr/bin/python3
"""The mail-flow keys on the running daemon: CheckHelo and SkipAuthenticated.

The daemon runs with one worker against a scripted DNS responder
(tests/tools/dns_responder.py) on port 53 of a loopback address; a milter
client plays the MTA.

CheckHelo: both identities are evaluated at once, and the worker serves other
connections while they wait. The responder holds its answers for the
sender's domain and the HELO name of message A for DELAY_S. While both are
held:

- both of A's queries have reached the responder (one evaluation waiting for
  the other would send the second query only after the first answer);
- message B, on another connection to the same worker, is answered.

Then A is answered with both results, and every header is read back with
python3-authres (tests/tools/check_authres.py). With CheckHelo at its default
the same message gets the one-result field of before.

SkipAuthenticated: macro sequences as Postfix sends them (its default
milter_mail_macros "i {auth_type} {auth_authen} {auth_author} {mail_addr}
{mail_host} {mail_mailer}", of which it leaves out those it has no value
for: the auth macros when the session did not authenticate) on one milter
connection reused for a second SMTP session (SMFIC_QUIT_NC, as Sendmail
reuses one): the authenticated session's messages are not evaluated, the
next session's message is.

Exit status 77 (skipped) when not root (the responder needs port 53).

Usage: mail_flow_test.py --daemon PATH --tools DIR
"""

import argparse
import os
import random
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
SKIP = 77
WAIT_S = 15.0
DELAY_S = 5.0
# Both of A's queries must arrive well before the first held answer leaves.
BOTH_QUERIES_S = DELAY_S - 1.0
AUTHSERV_ID = "mx.tessvane.test"

ZONE = {
    "slow.example": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
    "helo.slow.example": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
    "fast.example": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
    "mail.fast.example": {"TXT": ["v=spf1 ip4:198.51.100.0/24 -all"]},
    "users.example": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
}


def wait_until(predicate, timeout=WAIT_S):
    from waiting import wait_until as wait_for
    return wait_for(predicate, timeout=timeout, step=0.02)


def start_dns():
    from dns_responder import Responder

    candidates = ["127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                                    random.randint(1, 254)) for _ in range(3)]
    for address in candidates:
        try:
            return Responder(ZONE, [address], 53).start(), address
        except OSError:
            continue
    return None, None


def authres_lines(values):
    from authres_lines import authres_lines as read
    return read(values)


class MailFlow(unittest.TestCase):
    def setUp(self):
        from foreground_daemon import ForegroundDaemon
        from ports import free_tcp_port

        self.dns, address = start_dns()
        if self.dns is None:
            self.skipTest("no loopback address with port 53 free")
        self.addCleanup(self.dns.stop)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.port = free_tcp_port()
        self.config = os.path.join(self.dir.name, "tessvane.conf")
        self.base = ("[global]\nAuthservID = %s\nForeground = yes\nSyslog = no\n"
                     "PidFile = %s/tessvane.pid\nWorkerThreads = 1\nDnsNameserver = %s\n"
                     "DnsTimeout = 10\nDnsRetries = 0\n%%s[listener:mta]\n"
                     "Socket = inet:%d@127.0.0.1\n" % (AUTHSERV_ID, self.dir.name, address,
                                                       self.port))
        self.make_daemon = lambda: ForegroundDaemon([ARGS.daemon, "-c", self.config],
                                                    wait_s=WAIT_S)

    def start(self, extra):
        with open(self.config, "w") as handle:
            handle.write(self.base % extra)
        daemon = self.make_daemon()
        self.addCleanup(daemon.stop)
        self.assertIsNotNone(daemon.wait_line("Tessvane starting"), daemon.seen)
        return daemon

    def connect(self):
        from milter_client import MilterClient

        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                mta = MilterClient.tcp("127.0.0.1", self.port, timeout=WAIT_S)
                mta.negotiate()
                return mta
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    @staticmethod
    def header(outcome):
        from milter_client import SMFIR_ACCEPT, SMFIR_INSHEADER, parse_insert_header

        modifications, final = outcome
        assert final[0] == SMFIR_ACCEPT, final
        values = [parse_insert_header(data)[2] for code, data in modifications
                  if code == SMFIR_INSHEADER]
        assert len(values) == 1, values
        return values[0]

    def held_queries(self):
        names = {entry[6].lower() for entry in self.dns.take_log(clear=False)}
        return {"slow.example", "helo.slow.example"} <= names

    def test_both_identities_wait_together_and_the_worker_serves_others(self):
        daemon = self.start("CheckHelo = yes\n")
        for name in ("slow.example", "helo.slow.example"):
            self.dns.add_action({"name": name, "type": "TXT", "delay_ms": int(DELAY_S * 1000)})
        first = self.connect()
        self.addCleanup(first.close)
        outcome = {}

        def send_first():
            outcome["a"] = first.message(client_addr="192.0.2.1", helo="helo.slow.example",
                                         sender="<a@slow.example>")

        sender = threading.Thread(target=send_first, daemon=True)
        sender.start()
        self.assertTrue(wait_until(self.held_queries, timeout=BOTH_QUERIES_S),
                        "both identities must be asked about at once: %r"
                        % self.dns.take_log(clear=False))
        with self.connect() as second:
            b = self.header(second.message(client_addr="192.0.2.1", helo="mail.fast.example",
                                           sender="<b@fast.example>"))
            second.quit()
        self.assertNotIn("a", outcome, "B was answered only after A")
        sender.join(timeout=WAIT_S + DELAY_S)
        self.assertFalse(sender.is_alive())
        a = self.header(outcome["a"])
        first.quit()
        self.assertEqual(authres_lines([a, b]), [
            "ok\t%s\tspf=pass\tsmtp.client-ip=192.0.2.1\tsmtp.mailfrom=slow.example\t;\t"
            "spf=pass\tsmtp.client-ip=192.0.2.1\tsmtp.helo=helo.slow.example" % AUTHSERV_ID,
            "ok\t%s\tspf=pass\tsmtp.client-ip=192.0.2.1\tsmtp.mailfrom=fast.example\t;\t"
            "spf=fail\tsmtp.client-ip=192.0.2.1\tsmtp.helo=mail.fast.example" % AUTHSERV_ID,
        ])
        self.assertIsNotNone(daemon.wait_line(
            "client=192.0.2.1 from=b@fast.example result=pass helo_result=fail"))
        line = daemon.wait_line("client=192.0.2.1 from=a@slow.example result=pass helo_result=pass")
        self.assertIsNotNone(line)
        # One wait, not two in a row.
        elapsed_ms = int(line.rsplit("elapsed=", 1)[1].rstrip("ms\n"))
        self.assertLess(elapsed_ms, 2 * DELAY_S * 1000, line)

    def test_by_default_only_the_sender_is_evaluated(self):
        daemon = self.start("")
        with self.connect() as mta:
            value = self.header(mta.message(client_addr="192.0.2.1", helo="mail.fast.example",
                                            sender="<b@fast.example>"))
            mta.quit()
        self.assertEqual(value, "%s;\n\tspf=pass smtp.client-ip=192.0.2.1 "
                                "smtp.mailfrom=fast.example\n\tsmtp.helo=mail.fast.example"
                         % AUTHSERV_ID)
        self.assertIsNotNone(daemon.wait_line("from=b@fast.example result=pass elapsed="))
        names = [entry[6].lower() for entry in self.dns.take_log()]
        self.assertNotIn("mail.fast.example", names)


    def submit(self, mta, authenticated):
        """One message of a session, its macros as Postfix sends them."""
        from milter_client import SMFIC_EOH, SMFIC_MAIL, SMFIC_RCPT, cstr

        sender = "alice@users.example"
        pairs = [("i", "4Xk2Q%d" % len(self.sent))]
        if authenticated:
            pairs += [("{auth_type}", "PLAIN"), ("{auth_authen}", "alice")]
        pairs += [("{mail_addr}", sender), ("{mail_host}", "users.example"),
                  ("{mail_mailer}", "smtp")]
        mta.macros(SMFIC_MAIL, pairs)
        mta.step(SMFIC_MAIL, cstr("<%s>" % sender))
        mta.step(SMFIC_RCPT, cstr("<bob@example.net>"))
        mta.step(SMFIC_EOH, b"")
        self.sent.append(authenticated)
        return self.header(mta.end_of_message())

    def test_skip_authenticated_follows_each_messages_macros(self):
        from milter_client import SMFIC_HELO, cstr

        daemon = self.start("SkipAuthenticated = yes\n")
        self.sent = []
        client = "203.0.113.7"  # outside users.example's record
        not_evaluated = ("%s;\n\tspf=none (authenticated sender; not evaluated) "
                         "smtp.client-ip=203.0.113.7\n\tsmtp.mailfrom=users.example "
                         "smtp.helo=laptop.example" % AUTHSERV_ID)
        evaluated = ("%s;\n\tspf=fail smtp.client-ip=203.0.113.7 smtp.mailfrom=users.example"
                     "\n\tsmtp.helo=laptop.example" % AUTHSERV_ID)
        with self.connect() as mta:
            for session, messages in (("authenticated", [True, True]), ("plain", [False]),
                                      ("authenticated again", [True])):
                mta.connect("client.example", client)
                mta.step(SMFIC_HELO, cstr("laptop.example"))
                for authenticated in messages:
                    with self.subTest(session):
                        self.assertEqual(self.submit(mta, authenticated),
                                         not_evaluated if authenticated else evaluated)
                mta.send(b"K")  # SMFIC_QUIT_NC: the next SMTP session follows
            mta.quit()
        self.assertIsNotNone(daemon.wait_line(
            "client=203.0.113.7 from=alice@users.example result=none reason=authenticated"))
        self.assertIsNotNone(daemon.wait_line(
            "client=203.0.113.7 from=alice@users.example result=fail"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--tools", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.daemon = os.path.abspath(ARGS.daemon)
    sys.path.insert(0, ARGS.tools)
    if os.geteuid() != 0:
        print("skipped: not root (the responder needs port 53)")
        return SKIP
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
