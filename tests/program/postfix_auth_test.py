#!/usr/bin/python3
"""SkipAuthenticated and CheckHelo behind Debian's Postfix with real SMTP AUTH.

The rig of postfix_test.py (a network namespace of its own, NSD serving the
zone, the daemon on a UNIX-domain socket, virtual(8) delivering to a maildir)
with one Postfix whose smtpd offers SMTP AUTH through Cyrus SASL, its one
user in a sasldb file that saslpasswd2 writes under the test's directory.
The daemon runs with SkipAuthenticated = yes and CheckHelo = yes. Each SMTP
session names its client with XCLIENT, an address the sender's record fails
and the HELO name's record leaves neutral:

- a session that authenticates sends two messages: neither is evaluated;
- the next session does not authenticate: its message is evaluated (fail);
- a session whose AUTH fails sends a message: evaluated (fail);
- a session whose first AUTH fails and second succeeds: not evaluated.

Postfix sends {auth_type} and {auth_authen} with every MAIL FROM of an
authenticated session and leaves them out otherwise. An evaluated message
carries both results in its one field; every delivered field is read back
with python3-authres (tests/tools/check_authres.py).

Exit status 77 (skipped) when not root or when Postfix, NSD, swaks,
saslpasswd2 or network namespaces are missing.

Usage: postfix_auth_test.py --daemon PATH
"""

import os
import shutil
import smtplib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
sys.path.insert(0, TOOLS)
from authres_lines import authres_lines  # noqa: E402
import netns  # noqa: E402
from postfix_rig import (AUTHSERV_ID, MX, NAMESERVER, NAMESPACE_ADDRESSES,  # noqa: E402
                         POSTFIX_TOOLS, RCPT, WAIT_S, Postfix, Rig, auth_results,
                         delivering_mx, folded, message_text)
from postfix_test import INNER_LIMIT_S, ZONE  # noqa: E402

ARGS = None
REALM = "tessvane.test"
USER = "alice"
PASSWORD = "correct horse"
SENDER = "alice@pass.tessvane.test"
CLIENT = "198.51.100.7"  # outside pass.tessvane.test's record: fail when evaluated
HELO = "neutral.tessvane.test"  # "v=spf1 ?all"

NOT_EVALUATED = folded(
    "mx.tessvane.test;",
    "spf=none (authenticated sender; not evaluated) smtp.client-ip=198.51.100.7",
    "smtp.mailfrom=pass.tessvane.test smtp.helo=neutral.tessvane.test")
EVALUATED = folded(
    "mx.tessvane.test;",
    "spf=fail smtp.client-ip=198.51.100.7 smtp.mailfrom=pass.tessvane.test;",
    "spf=neutral smtp.client-ip=198.51.100.7 smtp.helo=neutral.tessvane.test")
# check_authres.py's reading of each.
READ = {
    NOT_EVALUATED: "ok\tmx.tessvane.test\tspf=none\tsmtp.client-ip=198.51.100.7\t"
                   "smtp.mailfrom=pass.tessvane.test\tsmtp.helo=neutral.tessvane.test",
    EVALUATED: "ok\tmx.tessvane.test\tspf=fail\tsmtp.client-ip=198.51.100.7\t"
               "smtp.mailfrom=pass.tessvane.test\t;\tspf=neutral\tsmtp.client-ip=198.51.100.7\t"
               "smtp.helo=neutral.tessvane.test",
}


class SaslPostfix(Postfix):
    """A Postfix instance whose smtpd offers AUTH with the users of database.

    Debian's smtpd reads its Cyrus SASL settings from the sasl directory of
    its own configuration directory (smtpd.conf there), so the file must be
    in place when the instance starts."""

    def __init__(self, base, name, listen, extra, database):
        self.database = database
        super().__init__(base, name, listen, extra + [
            "smtpd_sasl_auth_enable = yes",
            "smtpd_sasl_type = cyrus",
            "smtpd_sasl_local_domain = %s" % REALM,
            "smtpd_tls_auth_only = no",
        ])

    def command(self, *words):
        if words[:1] == ("start",):
            sasl = os.path.join(self.config, "sasl")
            os.makedirs(sasl, exist_ok=True)
            with open(os.path.join(sasl, "smtpd.conf"), "w") as handle:
                handle.write("pwcheck_method: auxprop\nauxprop_plugin: sasldb\n"
                             "mech_list: PLAIN LOGIN\nsasldb_path: %s\n" % self.database)
        return super().command(*words)


class AuthRig(Rig):
    """NSD, the daemon with SkipAuthenticated and a Postfix offering AUTH."""

    def __init__(self):
        super().__init__("tessvane-auth.")  # smtpd reads the sasldb from it

    def _sasldb(self):
        users = os.path.join(self.dir, "sasl")
        os.makedirs(users)
        database = os.path.join(users, "sasldb2")
        made = subprocess.run(["saslpasswd2", "-c", "-p", "-f", database, "-u", REALM, USER],
                              input=PASSWORD.encode(), capture_output=True, timeout=30)
        if made.returncode != 0:
            raise RuntimeError("saslpasswd2 failed: %s" % made.stderr.decode())
        # smtpd opens it as postfix, and the database library may keep a
        # lock file beside it.
        for path in (users, database):
            shutil.chown(path, user="postfix")
        os.chmod(database, 0o600)
        return database

    def _build(self):
        mail, self.mailbox = self.maildir()
        self.socket = os.path.join(self.dir, "milter", "tessvane.sock")
        self.config = os.path.join(self.dir, "tessvane.conf")
        with open(self.config, "w") as handle:
            handle.write("[global]\nAuthservID = %s\nForeground = yes\nSyslog = no\n"
                         "PidFile = %s/run/tessvane.pid\nWorkerThreads = 1\n"
                         "User = nobody:postfix\nUMask = 007\n"
                         "DnsNameserver = %s\nDnsTimeout = 2\nSkipAuthenticated = yes\n"
                         "CheckHelo = yes\n"
                         "[listener:postfix]\nSocket = unix:%s\n"
                         % (AUTHSERV_ID, self.dir, NAMESERVER, self.socket))
        database = self._sasldb()
        self.nsd = self.start_nsd(ZONE)
        self.run_daemon(ARGS.daemon, self.config, self.socket)
        self.mx = SaslPostfix(os.path.join(self.dir, "mx"), "mx", MX,
                              delivering_mx(mail, "unix:%s" % self.socket), database)
        self.stack.append(self.mx.stop)


class MailFlowBehindPostfix(unittest.TestCase):
    auth = None

    @classmethod
    def setUpClass(cls):
        cls.auth = AuthRig()

    @classmethod
    def tearDownClass(cls):
        cls.auth.close()

    @staticmethod
    def log_in(smtp, password):
        """AUTH PLAIN; the reply code and text, also of a refusal."""
        smtp.user, smtp.password = USER, password
        try:
            return smtp.auth("PLAIN", smtp.auth_plain, initial_response_ok=True)
        except smtplib.SMTPAuthenticationError as refused:
            return refused.smtp_code, refused.smtp_error

    def session(self, logins, message_ids):
        """One SMTP session from CLIENT: each login attempt in turn (a
        password, and whether it must be accepted), then the messages."""
        smtp = smtplib.SMTP(MX, 25, timeout=WAIT_S)
        try:
            smtp.ehlo(HELO)
            code, reply = smtp.docmd("XCLIENT", "ADDR=%s NAME=client.example" % CLIENT)
            self.assertEqual(code, 220, reply)
            smtp.ehlo(HELO)
            for password, accepted in logins:
                code, reply = self.log_in(smtp, password)
                self.assertEqual(code, 235 if accepted else 535,
                                 "%r\n%s" % (reply, self.auth.mx.log()[-2000:]))
            for message_id in message_ids:
                self.assertEqual(smtp.sendmail(SENDER, [RCPT],
                                               message_text(message_id, SENDER).encode()), {})
            smtp.quit()
        finally:
            smtp.close()

    def delivered(self, message_id):
        copies = self.auth.mailbox.wait(message_id)
        self.assertEqual(len(copies), 1, copies)
        return [v for v in auth_results(copies[0]) if v.startswith(AUTHSERV_ID)]

    def test_sessions_in_turn(self):
        cases = [
            ("authenticated, two messages", [(PASSWORD, True)], ["auth-1", "auth-2"],
             NOT_EVALUATED),
            ("the next session, not authenticated", [], ["plain-1"], EVALUATED),
            ("a failed AUTH, then a message", [("wrong", False)], ["failed-1"], EVALUATED),
            ("a failed AUTH, then one that succeeds", [("wrong", False), (PASSWORD, True)],
             ["retried-1"], NOT_EVALUATED),
        ]
        delivered = []
        for name, logins, message_ids, expected in cases:
            with self.subTest(name):
                self.session(logins, message_ids)
                for message_id in message_ids:
                    values = self.delivered(message_id)
                    self.assertEqual(values, [expected], message_id)
                    delivered += [(value, READ[expected]) for value in values]
        self.assertEqual(authres_lines([value for value, _ in delivered]),
                         [read for _, read in delivered])
        self.assertIsNotNone(self.auth.daemon.wait_line(
            "client=%s from=%s result=none reason=authenticated" % (CLIENT, SENDER)))
        self.assertIsNotNone(self.auth.daemon.wait_line(
            "client=%s from=%s result=fail helo_result=neutral" % (CLIENT, SENDER)))
        self.assertIn("sasl_method=PLAIN, sasl_username=%s" % USER, self.auth.mx.log())


def missing_prerequisite():
    reason = netns.missing_prerequisite(POSTFIX_TOOLS)
    if reason:
        return reason
    if shutil.which("saslpasswd2") is None:
        return "saslpasswd2 is not installed"
    return None


def main():
    global ARGS
    ARGS, rest = netns.parse_arguments()
    return netns.run_test(__file__, ARGS, rest, missing_prerequisite, "tessvane-mta",
                          INNER_LIMIT_S, NAMESPACE_ADDRESSES)


if __name__ == "__main__":
    sys.exit(main())
