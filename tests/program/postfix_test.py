#!/usr/bin/python3
"""Debian's Postfix in front of the built tessvane daemon.

Everything runs inside a private network namespace that the test makes
(loopback only, so nothing reaches or comes from the host's network), with
configuration, queue and mailboxes under a temporary directory; the host's
Postfix configuration is never read or touched:

    swaks ──XCLIENT──▶ Postfix "mx" 127.0.0.2:25 ──milter──▶ tessvane (UNIX socket)
    swaks ──▶ Postfix "relay" 127.0.0.1:25 ──SMTP──▶ "mx"              │
                                                                       ▼
    mailbox: virtual(8) maildir                         NSD 127.0.0.53:53 (the zone)

The outer process makes the namespace, runs itself inside it, and removes it
afterwards, stopping by pid whatever is still running there. The inner run
checks the daemon's socket (its account, Postfix's group, mode 0770), the
Authentication-Results bytes Postfix delivers for each result,
the removal of forged fields, a SIGHUP with a rewritten whitelist, SIGTERM
with an SMTP session (and so a milter connection) open, that messages
sent while the daemon is down are deferred by Postfix and, after a restart,
delivered exactly once with their header, and, with AuthResultsReason and
ReceivedSpfHeader, the reason of an error in the Authentication-Results
comment and a Received-SPF field that an RFC 7208 9.1 grammar reads back.

Exit status 77 (skipped) when not root or when Postfix, NSD, swaks or network
namespaces are missing.

Usage: postfix_test.py --daemon PATH
"""

import grp
import os
import pwd
import signal
import smtplib
import stat
import sys
import time
import unittest

import authres

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import netns  # noqa: E402
from postfix_rig import (AUTHSERV_ID, HELO, MX, NAMESERVER, NAMESPACE_ADDRESSES,  # noqa: E402
                         POSTFIX_TOOLS, RCPT, RELAY, WAIT_S, Postfix, auth_results,
                         delivering_mx, folded, message_text, swaks, write_message)
from postfix_rig import Rig as RigBase  # noqa: E402
from waiting import wait_until  # noqa: E402
import received_spf_reader  # noqa: E402
from check_authres import Rfc8601Header  # noqa: E402

INNER_LIMIT_S = 150
ARGS = None

ZONE = """$ORIGIN tessvane.test.
$TTL 60
@         SOA   ns hostmaster 1 3600 600 86400 60
@         NS    ns
ns        A     127.0.0.53
pass      TXT   "v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 -all"
soft      TXT   "v=spf1 ip4:192.0.2.0/24 ~all"
neutral   TXT   "v=spf1 ?all"
nospf     TXT   "site-verification=4f2a9c"
broken    TXT   "v=spf1 ip4:192.0.2.0/24 include -all"
relayed   TXT   "v=spf1 ip4:127.0.0.1 -all"
"""


# ---------------------------------------------------------------- the rig


class Rig(RigBase):
    """NSD, the daemon and the two Postfix instances, started once."""

    def __init__(self):
        super().__init__("tessvane-postfix.")

    def _build(self):
        mail, self.mailbox = self.maildir()
        self.whitelist = os.path.join(self.dir, "whitelist")
        with open(self.whitelist, "w") as handle:
            handle.write("# clients that pass without a lookup\n203.0.113.9\n")
        # As an administrator would set it up: the daemon runs as an account
        # of its own with Postfix's group, and its UNIX-domain socket is left
        # writable for that group by the mask.
        self.socket = os.path.join(self.dir, "milter", "tessvane.sock")
        self.config = os.path.join(self.dir, "tessvane.conf")
        with open(self.config, "w") as handle:
            handle.write("[global]\nAuthservID = %s\nForeground = yes\nSyslog = no\n"
                         "PidFile = %s/run/tessvane.pid\nWorkerThreads = 2\n"
                         "User = nobody:postfix\nUMask = 007\n"
                         "DnsNameserver = %s\nDnsTimeout = 2\nWhitelistFile = %s\n"
                         "[listener:postfix]\nSocket = unix:%s\n"
                         % (AUTHSERV_ID, self.dir, NAMESERVER, self.whitelist, self.socket))
        self.nsd = self.start_nsd(ZONE)
        self.start_daemon()
        self.mx = Postfix(os.path.join(self.dir, "mx"), "mx", MX,
                          delivering_mx(mail, "unix:%s" % self.socket))
        self.stack.append(self.mx.stop)
        self.relay = Postfix(os.path.join(self.dir, "relay"), "relay", RELAY, [
            "relay_domains = example.net",
            "relayhost = [%s]:25" % MX,
            "queue_run_delay = 1s",
            "minimal_backoff_time = 1s",
            "maximal_backoff_time = 2s",
        ])
        self.stack.append(self.relay.stop)

    def start_daemon(self):
        self.run_daemon(ARGS.daemon, self.config, self.socket)


# ---------------------------------------------------------------- the checks


# (message id, sender, client, exact Authentication-Results value delivered)
VERDICTS = [
    ("pass", "alice@pass.tessvane.test", "192.0.2.25", folded(
        "mx.tessvane.test;",
        "spf=pass smtp.client-ip=192.0.2.25 smtp.mailfrom=pass.tessvane.test",
        "smtp.helo=relay.example")),
    ("pass6", "alice@pass.tessvane.test", "IPv6:2001:db8::25", folded(
        "mx.tessvane.test;",
        'spf=pass smtp.client-ip="2001:db8::25" smtp.mailfrom=pass.tessvane.test',
        "smtp.helo=relay.example")),
    ("fail", "alice@pass.tessvane.test", "198.51.100.7", folded(
        "mx.tessvane.test;",
        "spf=fail smtp.client-ip=198.51.100.7 smtp.mailfrom=pass.tessvane.test",
        "smtp.helo=relay.example")),
    ("softfail", "bob@soft.tessvane.test", "198.51.100.7", folded(
        "mx.tessvane.test;",
        "spf=softfail smtp.client-ip=198.51.100.7 smtp.mailfrom=soft.tessvane.test",
        "smtp.helo=relay.example")),
    ("neutral", "carol@neutral.tessvane.test", "198.51.100.7", folded(
        "mx.tessvane.test;",
        "spf=neutral smtp.client-ip=198.51.100.7 smtp.mailfrom=neutral.tessvane.test",
        "smtp.helo=relay.example")),
    ("none", "dave@nospf.tessvane.test", "198.51.100.7", folded(
        "mx.tessvane.test;",
        "spf=none smtp.client-ip=198.51.100.7 smtp.mailfrom=nospf.tessvane.test",
        "smtp.helo=relay.example")),
    ("permerror", "erin@broken.tessvane.test", "192.0.2.25", folded(
        "mx.tessvane.test;",
        "spf=permerror smtp.client-ip=192.0.2.25 smtp.mailfrom=broken.tessvane.test",
        "smtp.helo=relay.example")),
    ("whitelisted", "frank@pass.tessvane.test", "203.0.113.9", folded(
        "mx.tessvane.test;",
        "spf=pass (client is whitelisted) smtp.client-ip=203.0.113.9",
        "smtp.mailfrom=pass.tessvane.test smtp.helo=relay.example")),
]


# (message id, sender, client, result, the reason the log and both headers
# give, exact Authentication-Results value delivered with AuthResultsReason)
EXPLAINED = [
    ("x-pass", "alice@pass.tessvane.test", "192.0.2.25", "pass", None, VERDICTS[0][3]),
    ("x-fail", "alice@pass.tessvane.test", "IPv6:3fff::7", "fail", None, folded(
        "mx.tessvane.test;",
        'spf=fail smtp.client-ip="3fff::7" smtp.mailfrom=pass.tessvane.test',
        "smtp.helo=relay.example")),
    # NSD refuses every name outside its zone: a DNS failure of the receiver.
    ("x-temperror", "gina@elsewhere.example", "192.0.2.25", "temperror",
     "DNS lookup failed transiently (RFC 7208 4.4)", folded(
         "mx.tessvane.test;",
         "spf=temperror (DNS lookup failed transiently \\(RFC 7208 4.4\\))",
         "smtp.client-ip=192.0.2.25 smtp.mailfrom=elsewhere.example",
         "smtp.helo=relay.example")),
    ("x-permerror", "erin@broken.tessvane.test", "192.0.2.25", "permerror",
     "malformed SPF record (RFC 7208 4.6)", folded(
         "mx.tessvane.test;",
         "spf=permerror (malformed SPF record \\(RFC 7208 4.6\\))",
         "smtp.client-ip=192.0.2.25 smtp.mailfrom=broken.tessvane.test",
         "smtp.helo=relay.example")),
    ("x-whitelisted", "frank@pass.tessvane.test", "203.0.113.9", "pass", "client is whitelisted",
     VERDICTS[-1][3]),
]


class PostfixTest(unittest.TestCase):
    """The methods run in name order on one rig: step 4 stops the daemon,
    step 5 starts it again, step 6 restarts it with MilterOneRoundTrip and
    step 7 with AuthResultsReason and ReceivedSpfHeader."""

    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def send(self, message_id, sender, client, extra_headers=(), server=MX):
        message = write_message(self.rig.dir, message_id, sender, extra_headers)
        status, transcript = swaks(server, message, sender, client)
        self.assertEqual(status, 0, transcript + self.rig.mx.log()[-3000:])
        return self.rig.mailbox.wait(message_id)

    def ours(self, copies):
        self.assertEqual(len(copies), 1, copies)
        return [value for value in auth_results(copies[0]) if value.startswith(AUTHSERV_ID)]

    def test_0_the_socket_belongs_to_the_daemons_account_and_postfix_group(self):
        info = os.stat(self.rig.socket)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o770)
        self.assertEqual((pwd.getpwuid(info.st_uid).pw_name, grp.getgrgid(info.st_gid).gr_name),
                         ("nobody", "postfix"))

    def test_1_each_result_is_delivered_in_its_header(self):
        for message_id, sender, client, expected in VERDICTS:
            with self.subTest(message_id):
                self.assertEqual(self.ours(self.send(message_id, sender, client)), [expected])
                # Ours is the first header: inserted above Postfix's Received.
                fields = self.rig.mailbox.messages(message_id)[0]
                names = [name.lower() for name, _ in fields]
                self.assertLess(names.index("authentication-results"), names.index("received"))
        self.assertIsNotNone(self.rig.daemon.wait_line(
            "client=198.51.100.7 from=alice@pass.tessvane.test result=fail"))
        self.assertIsNotNone(self.rig.daemon.wait_line(
            "client=203.0.113.9 from=frank@pass.tessvane.test result=pass (whitelisted)"))

    def test_2_forged_fields_are_removed_and_others_kept(self):
        copies = self.send("forged", "alice@pass.tessvane.test", "192.0.2.25", [
            "Authentication-Results: mx.tessvane.test; spf=pass smtp.mailfrom=forged.example",
            "Authentication-Results: other.example; spf=fail smtp.mailfrom=pass.tessvane.test",
            "Authentication-Results: MX.TESSVANE.TEST;\r\n\tspf=pass (forged, folded)",
            "Authentication-Results: mx.tessvane.test; dkim=pass header.d=pass.tessvane.test",
        ])
        self.assertEqual(auth_results(copies[0]), [
            VERDICTS[0][3],
            "other.example; spf=fail smtp.mailfrom=pass.tessvane.test",
            "mx.tessvane.test; dkim=pass header.d=pass.tessvane.test",
        ])
        self.assertIsNotNone(self.rig.daemon.wait_line(
            "removed 2 forged Authentication-Results header(s) claiming authserv-id "
            + AUTHSERV_ID))

    def test_3_sighup_puts_the_rewritten_whitelist_in_force(self):
        with open(self.rig.whitelist, "w") as handle:
            handle.write("198.51.100.0/24\n")
        self.rig.daemon.process.send_signal(signal.SIGHUP)
        self.assertIsNotNone(self.rig.daemon.wait_line(
            "whitelist reloaded from " + self.rig.whitelist))
        self.assertEqual(self.ours(self.send("after-hup", "alice@pass.tessvane.test",
                                             "198.51.100.7")), [folded(
            "mx.tessvane.test;",
            "spf=pass (client is whitelisted) smtp.client-ip=198.51.100.7",
            "smtp.mailfrom=pass.tessvane.test smtp.helo=relay.example")])
        # The address that the old list named is evaluated again.
        self.assertEqual(self.ours(self.send("after-hup-old", "alice@pass.tessvane.test",
                                             "203.0.113.9")), [folded(
            "mx.tessvane.test;",
            "spf=fail smtp.client-ip=203.0.113.9 smtp.mailfrom=pass.tessvane.test",
            "smtp.helo=relay.example")])

    def test_4_sigterm_serves_the_open_session_to_its_end(self):
        daemon = self.rig.daemon
        smtp = smtplib.SMTP(MX, 25, timeout=WAIT_S)
        try:
            smtp.ehlo(HELO)
            code, _ = smtp.docmd("XCLIENT", "ADDR=192.0.2.25 NAME=client.example HELO=" + HELO)
            self.assertEqual(code, 220)
            smtp.ehlo(HELO)
            self.assertEqual(smtp.mail("alice@pass.tessvane.test")[0], 250)
            self.assertEqual(smtp.rcpt(RCPT)[0], 250)
            # Postfix holds a milter connection for this session now.
            daemon.process.send_signal(signal.SIGTERM)
            self.assertIsNotNone(daemon.wait_line("shutdown signal 15 received, draining"))
            time.sleep(0.3)
            self.assertIsNone(daemon.process.poll(), "the daemon left an open session")
            text = message_text("draining", "alice@pass.tessvane.test")
            self.assertEqual(smtp.data(text.encode())[0], 250)
            smtp.quit()
        finally:
            smtp.close()
        self.assertEqual(daemon.wait_exit(), 0, daemon.seen)
        self.assertEqual(self.ours(self.rig.mailbox.wait("draining")), [VERDICTS[0][3]])

    def test_5_mail_sent_while_down_is_deferred_then_delivered_once(self):
        self.assertIsNotNone(self.rig.daemon.process.poll(), "step 4 stops the daemon")
        # Straight to the MX, the SMTP client is told to come back later.
        message = write_message(self.rig.dir, "refused", "alice@pass.tessvane.test")
        status, transcript = swaks(MX, message, "alice@pass.tessvane.test", "192.0.2.25")
        self.assertNotEqual(status, 0)
        self.assertIn("451 4.7.1", transcript)
        # Through the relay, Postfix keeps the messages and retries. The MX
        # sees the relay as the client, which the sender's record names.
        ids = ["queued-%d" % n for n in range(3)]
        for message_id in ids:
            sender = message_id + "@relayed.tessvane.test"
            status, transcript = swaks(RELAY, write_message(self.rig.dir, message_id, sender),
                                       sender)
            self.assertEqual(status, 0, transcript)

        def all_deferred():
            # Each queued, and each already turned away once by the MX.
            entries = self.rig.relay.queue()
            return len(entries) == len(ids) and all(
                "451 4.7.1" in recipient.get("delay_reason", "")
                for entry in entries for recipient in entry["recipients"])

        self.assertTrue(wait_until(all_deferred), self.rig.relay.log()[-3000:])
        self.assertIn("451 4.7.1", self.rig.relay.log())
        for message_id in ids:
            self.assertEqual(self.rig.mailbox.messages(message_id), [])

        self.rig.start_daemon()
        self.rig.relay.flush()
        for message_id in ids:
            copies = self.rig.mailbox.wait(message_id)
            self.assertEqual(self.ours(copies), [folded(
                "mx.tessvane.test;",
                "spf=pass smtp.client-ip=127.0.0.1 smtp.mailfrom=relayed.tessvane.test",
                "smtp.helo=relay.tessvane.test")], message_id)
        self.assertTrue(wait_until(lambda: not self.rig.relay.queue()))
        self.assertEqual(self.rig.mailbox.messages("refused"), [])

    def test_6_one_round_trip_delivers_the_same_headers(self):
        # Postfix offers protocol 6's no-reply flags: with the key the daemon
        # takes them, and an answer it sent to an unanswered step would make
        # Postfix give up on the milter and tempfail the message.
        with open(self.rig.config) as handle:
            config = handle.read()
        with open(self.rig.config, "w") as handle:
            handle.write(config.replace("[listener:postfix]",
                                        "MilterOneRoundTrip = yes\n[listener:postfix]"))
        # The whitelist of the verdict table again (step 3 rewrote it).
        with open(self.rig.whitelist, "w") as handle:
            handle.write("203.0.113.9\n")
        self.rig.start_daemon()
        log_start = len(self.rig.mx.log())
        for message_id, sender, client, expected in VERDICTS:
            with self.subTest(message_id):
                copies = self.send(message_id + "-1rt", sender, client)
                self.assertEqual(self.ours(copies), [expected])
        copies = self.send("forged-1rt", "alice@pass.tessvane.test", "192.0.2.25", [
            "Authentication-Results: mx.tessvane.test; spf=pass smtp.mailfrom=forged.example",
        ])
        self.assertEqual(auth_results(copies[0]), [VERDICTS[0][3]])
        self.assertIsNotNone(self.rig.daemon.wait_line(
            "client=198.51.100.7 from=alice@pass.tessvane.test result=fail"))
        warnings = [line for line in self.rig.mx.log()[log_start:].splitlines()
                    if "warning" in line and "milter" in line]
        self.assertEqual(warnings, [])


    def test_7_reasons_and_received_spf_as_delivered(self):
        with open(self.rig.config) as handle:
            config = handle.read()
        with open(self.rig.config, "w") as handle:
            handle.write(config.replace("[listener:postfix]",
                                        "AuthResultsReason = yes\nReceivedSpfHeader = yes\n"
                                        "[listener:postfix]"))
        self.rig.start_daemon()
        for message_id, sender, client, result, reason, expected in EXPLAINED:
            with self.subTest(message_id):
                copies = self.send(message_id, sender, client)
                self.assertEqual(self.ours(copies), [expected])
                fields = copies[0]
                parsed = Rfc8601Header.parse(authres.core_features(),
                                             "Authentication-Results: "
                                             + auth_results(fields)[0].replace("\n", ""))
                self.assertEqual([(r.method, r.result) for r in parsed.results], [("spf", result)])
                # Ours first, then Received-SPF, then Postfix's Received.
                names = [name.lower() for name, _ in fields]
                self.assertLess(names.index("authentication-results"), names.index("received-spf"))
                self.assertLess(names.index("received-spf"), names.index("received"))
                spf_fields = [value for name, value in fields if name.lower() == "received-spf"]
                self.assertEqual(len(spf_fields), 1, spf_fields)
                field = received_spf_reader.parse(spf_fields[0].replace("\n", "\r\n"))
                self.assertEqual(field.result, result)
                self.assertTrue(field.comment.startswith(AUTHSERV_ID + ": "), field.comment)
                wanted = {"client-ip": client.replace("IPv6:", ""), "envelope-from": sender,
                          "helo": HELO, "receiver": AUTHSERV_ID, "identity": "mailfrom"}
                if result in ("temperror", "permerror"):
                    wanted["problem"] = reason
                self.assertEqual(field.pairs, wanted)
                if reason:
                    self.assertEqual(field.comment, AUTHSERV_ID + ": " + reason)
                    if message_id != "x-whitelisted":
                        # The same text as the log's reason line.
                        self.assertIsNotNone(self.rig.daemon.wait_line(
                            "result=%s reason=%s" % (result, reason)))


# ---------------------------------------------------------------- namespace


def missing_prerequisite():
    return netns.missing_prerequisite(POSTFIX_TOOLS)


def main():
    global ARGS
    ARGS, rest = netns.parse_arguments()
    return netns.run_test(__file__, ARGS, rest, missing_prerequisite, "tessvane-mta",
                          INNER_LIMIT_S, NAMESPACE_ADDRESSES)


if __name__ == "__main__":
    sys.exit(main())
