#!/usr/bin/python3
"""What the readers downstream make of the daemon's verdict.

Debian's Postfix in front, the daemon first and OpenDMARC (its own SPF
checks off, trusting the daemon's authserv-id) second, in a private network
namespace; each delivered message is then read by SpamAssassin 4 (its AuthRes
plugin trusting the same authserv-id, network tests off), python3-authres and
Perl's Mail::AuthenticationResults:

    swaks ─XCLIENT─▶ Postfix 127.0.0.2:25 ─▶ tessvane ─▶ OpenDMARC ─▶ maildir
                                                 │           │          │
                                   NSD 127.0.0.53 (SPF and DMARC)   readers

With AuthResultsProperties = registered, StripAuthResults = yes and
StripReceivedSpf = yes, the test shows that SpamAssassin re-uses the
daemon's result for every result word over IPv4 and IPv6 and scores a
whitelisted client SPF_PASS, that OpenDMARC's verdict follows the daemon's
SPF result, that a forged dkim=pass under the daemon's authserv-id and a
forged "Received-SPF: pass" no longer turn a failing message into
dmarc=pass (with the keys at their defaults they do, which is shown first),
and that both header parsers read every header whole.

OpenDMARC resolves DMARC records through /etc/resolv.conf: the inner run,
in the mount namespace "ip netns exec" gives it, binds a file naming the
namespace's NSD over it; the host's file is not touched.

Exit status 77 (skipped) when not root or when Postfix, NSD, swaks,
OpenDMARC, SpamAssassin, the parsers or network namespaces are missing.

Usage: readers_test.py --daemon PATH
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import netns  # noqa: E402
import postfix_rig as rig  # noqa: E402
from postfix_rig import AUTHSERV_ID  # noqa: E402
from processes import stop_pid  # noqa: E402

INNER_LIMIT_S = 400
PYTHON = "/usr/bin/python3"
DMARC_ID = "dmarc.tessvane.test"
OPENDMARC_PORT = 8893  # inside the test's own namespace
ARGS = None

ZONE = """$ORIGIN tessvane.test.
$TTL 60
@             SOA   ns hostmaster 1 3600 600 86400 60
@             NS    ns
ns            A     127.0.0.53
pass          TXT   "v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 -all"
soft          TXT   "v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 ~all"
neutral       TXT   "v=spf1 ?all"
nospf         TXT   "site-verification=4f2a9c"
broken        TXT   "v=spf1 ip4:192.0.2.0/24 include -all"
; Delegated to a server that does not exist: the daemon's resolver gets a
; referral, which is temperror.
temp          NS    ns.temp
ns.temp       A     127.0.0.99
_dmarc.pass   TXT   "v=DMARC1; p=reject"
_dmarc.soft   TXT   "v=DMARC1; p=reject"
_dmarc.neutral TXT  "v=DMARC1; p=reject"
_dmarc.nospf  TXT   "v=DMARC1; p=reject"
_dmarc.broken TXT   "v=DMARC1; p=reject"
"""

WHITELISTED = {"4": "203.0.113.9", "6": "2001:db8:1::9"}
# (result word, sender, client by family): the result the daemon reaches.
RESULTS = [
    ("pass", "alice@pass.tessvane.test", {"4": "192.0.2.25", "6": "2001:db8::25"}),
    ("fail", "alice@pass.tessvane.test", {"4": "198.51.100.7", "6": "3fff::7"}),
    ("softfail", "bob@soft.tessvane.test", {"4": "198.51.100.7", "6": "3fff::7"}),
    ("neutral", "carol@neutral.tessvane.test", {"4": "198.51.100.7", "6": "3fff::7"}),
    ("none", "dave@nospf.tessvane.test", {"4": "198.51.100.7", "6": "3fff::7"}),
    ("permerror", "erin@broken.tessvane.test", {"4": "192.0.2.25", "6": "2001:db8::25"}),
    ("temperror", "gus@temp.tessvane.test", {"4": "198.51.100.7", "6": "3fff::7"}),
]
READER_KEYS = ("AuthResultsProperties = registered\nStripAuthResults = yes\n"
               "StripReceivedSpf = yes\n")
FORGED_DKIM = "Authentication-Results: %s; dkim=pass header.d=pass.tessvane.test" % AUTHSERV_ID
FORGED_SPF = ("Received-SPF: pass (mx.tessvane.test: domain of alice@pass.tessvane.test "
              "designates 198.51.100.7 as permitted sender) receiver=mx.tessvane.test; "
              "client-ip=198.51.100.7; envelope-from=alice@pass.tessvane.test; "
              "helo=relay.example; identity=mailfrom;")

SA_CONFIG = """loadplugin Mail::SpamAssassin::Plugin::AuthRes
authres_trusted_authserv %s
# Readers only: no lookups of their own.
dns_available no
skip_rbl_checks 1
use_bayes 0
use_razor2 0
use_pyzor 0
""" % AUTHSERV_ID

PERL_READER = r"""
use strict; use warnings;
use Mail::AuthenticationResults::Parser;
local $/; my $value = <STDIN>;
my $header = eval { Mail::AuthenticationResults::Parser->new()->parse($value) };
if (!$header) { print "error $@\n"; exit 0; }
my @out = ("ok", $header->value()->value());
for my $entry (@{ $header->children() }) {
  my @parts = ($entry->key() . "=" . $entry->value());
  for my $child (@{ $entry->children() }) {
    if ($child->isa("Mail::AuthenticationResults::Header::Comment")) {
      push @parts, "(" . $child->value() . ")";
    } else {
      push @parts, $child->key() . "=" . $child->value();
    }
  }
  push @out, join(" ", @parts);
}
print join("\t", @out), "\n";
"""

PYTHON_READER = r"""
import sys
import authres
value = sys.stdin.read()
try:
    header = authres.AuthenticationResultsHeader.parse_value(value)
except Exception as error:
    print("error %s" % error)
    sys.exit(0)
parts = ["ok", header.authserv_id]
for result in header.results:
    parts.append(" ".join(["%s=%s" % (result.method, result.result)] +
                          ["%s.%s=%s" % (p.type, p.name, p.value) for p in result.properties]))
print("\t".join(parts))
"""


def unfolded(value):
    return re.sub(r"\r?\n[ \t]", " ", value)


def read_with(command, value):
    done = subprocess.run(command, input=unfolded(value).encode(), capture_output=True,
                          timeout=60)
    return done.stdout.decode().strip() + done.stderr.decode().strip()


class OpenDmarc:
    """opendmarc in the foreground as the second milter, stopped by its pid."""

    def __init__(self, base):
        os.makedirs(base)
        self.config = os.path.join(base, "opendmarc.conf")
        with open(self.config, "w") as handle:
            handle.write("\n".join([
                "AuthservID %s" % DMARC_ID,
                "TrustedAuthservIDs %s" % AUTHSERV_ID,
                "SPFSelfValidate false",
                "SPFIgnoreResults false",
                "IgnoreAuthenticatedClients false",
                "RejectFailures false",
                "RequiredHeaders false",
                "Background false",
                "Syslog false",
                "UserID postfix",
                "PidFile %s/opendmarc.pid" % base,
                "Socket inet:%d@127.0.0.1" % OPENDMARC_PORT,
                ""]))
        self.process = subprocess.Popen(["opendmarc", "-f", "-c", self.config],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

        def listening():
            import socket
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", OPENDMARC_PORT)) == 0

        if not rig.wait_until(listening):
            self.stop()
            raise RuntimeError("opendmarc did not start")

    def stop(self):
        stop_pid(self.process.pid)
        self.process.wait(timeout=rig.WAIT_S)


class Readers(rig.Rig):
    """NSD, the daemon, OpenDMARC and Postfix, started once."""

    def __init__(self):
        super().__init__("tessvane-readers.")

    def _build(self):
        # Only in a mount namespace of the test's own: never the host's file.
        if os.readlink("/proc/self/ns/mnt") == ARGS.outer_mounts:
            raise RuntimeError("not in a mount namespace of its own")
        resolv = os.path.join(self.dir, "resolv.conf")
        with open(resolv, "w") as handle:
            handle.write("nameserver %s\n" % rig.NAMESERVER)
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True, timeout=30)
        self.stack.append(lambda: subprocess.run(["umount", "/etc/resolv.conf"], timeout=30))
        mail, self.mailbox = self.maildir()
        self.whitelist = os.path.join(self.dir, "whitelist")
        with open(self.whitelist, "w") as handle:
            handle.write("\n".join(WHITELISTED.values()) + "\n")
        self.socket = os.path.join(self.dir, "milter", "tessvane.sock")
        self.config = os.path.join(self.dir, "tessvane.conf")
        self.sa = os.path.join(self.dir, "spamassassin")
        os.makedirs(self.sa)
        for name in os.listdir("/etc/spamassassin"):
            if name.endswith(".pre"):  # the plugins Debian loads, SPF among them
                shutil.copy(os.path.join("/etc/spamassassin", name), self.sa)
        with open(os.path.join(self.sa, "local.cf"), "w") as handle:
            handle.write(SA_CONFIG)
        self.start_nsd(ZONE)
        self.opendmarc = OpenDmarc(os.path.join(self.dir, "opendmarc"))
        self.stack.append(self.opendmarc.stop)
        self.start_daemon("")
        self.mx = rig.Postfix(os.path.join(self.dir, "mx"), "mx", rig.MX, rig.delivering_mx(
            mail, "unix:%s, inet:127.0.0.1:%d" % (self.socket, OPENDMARC_PORT)))
        self.stack.append(self.mx.stop)

    def start_daemon(self, keys):
        """(Re)starts the daemon with the reader keys given (none: defaults)."""
        with open(self.config, "w") as handle:
            handle.write("[global]\nAuthservID = %s\nForeground = yes\nSyslog = no\n"
                         "PidFile = %s/run/tessvane.pid\nWorkerThreads = 2\n"
                         "User = nobody:postfix\nUMask = 007\nDnsNameserver = %s\n"
                         "DnsTimeout = 1\nDnsRetries = 0\nWhitelistFile = %s\n%s"
                         "[listener:postfix]\nSocket = unix:%s\n"
                         % (AUTHSERV_ID, self.dir, rig.NAMESERVER, self.whitelist, keys,
                            self.socket))
        self.run_daemon(ARGS.daemon, self.config, self.socket)


def header_values(fields, name):
    return [value for field, value in fields if field.lower() == name.lower()]


class ReadersTest(unittest.TestCase):
    """In name order on one rig: first the defaults, then the reader keys."""

    readers = None

    @classmethod
    def setUpClass(cls):
        cls.readers = Readers()

    @classmethod
    def tearDownClass(cls):
        cls.readers.close()

    def send(self, message_id, sender, client, extra_headers=(), envelope=None):
        """The delivered message: its header fields and its file. The
        envelope sender is the From address unless given."""
        message = rig.write_message(self.readers.dir, message_id, sender, extra_headers)
        if ":" in client:
            client = "IPv6:" + client
        status, transcript = rig.swaks(rig.MX, message, envelope or sender, client)
        self.assertEqual(status, 0, transcript + self.readers.mx.log()[-3000:])
        copies = self.readers.mailbox.wait(message_id)
        self.assertEqual(len(copies), 1, copies)
        names = sorted(os.listdir(self.readers.mailbox.new))
        for name in names:
            path = os.path.join(self.readers.mailbox.new, name)
            with open(path, "rb") as handle:
                if ("Message-Id: <%s>" % message_id).encode() in handle.read():
                    return copies[0], path
        raise AssertionError("no file for " + message_id)

    def ours(self, fields):
        return [v for v in header_values(fields, "Authentication-Results")
                if v.split(";")[0].strip().lower() == AUTHSERV_ID]

    def dmarc(self, fields):
        """OpenDMARC's verdict word."""
        verdicts = [re.search(r"dmarc=(\w+)", v) for v in
                    header_values(fields, "Authentication-Results") if v.startswith(DMARC_ID)]
        self.assertEqual(len(verdicts), 1, fields)
        self.assertIsNotNone(verdicts[0], fields)
        return verdicts[0].group(1)

    def spamassassin(self, path):
        """SpamAssassin's debug lines of authres and spf, and its rule names."""
        with open(path, "rb") as handle:
            done = subprocess.run(["spamassassin", "--siteconfigpath", self.readers.sa,
                                   "-D", "authres,spf", "-t"], stdin=handle,
                                  capture_output=True, timeout=120)
        return done.stderr.decode(errors="replace"), done.stdout.decode(errors="replace")

    def test_1_with_the_defaults_forged_claims_pass_dmarc_and_spamassassin_checks_again(self):
        sender = "alice@pass.tessvane.test"
        for name, extra in (("dkim", FORGED_DKIM), ("spf", FORGED_SPF)):
            with self.subTest(extra):
                fields, _ = self.send("forged-%s-default" % name, sender, "198.51.100.7",
                                      [extra])
                self.assertIn("spf=fail smtp.client-ip=198.51.100.7", self.ours(fields)[0])
                self.assertEqual(self.dmarc(fields), "pass")
        _, path = self.send("whitelisted-default", sender, WHITELISTED["4"])
        debug, _ = self.spamassassin(path)
        self.assertIn("authres: skipping header, unknown property for spf/smtp: client-ip",
                      debug)
        self.assertNotIn("re-using mfrom result from Authentication-Results header", debug)

    def test_2_every_result_word_is_reused_and_followed_by_dmarc(self):
        self.readers.start_daemon(READER_KEYS)
        delivered = []
        for word, sender, clients in RESULTS:
            for family, client in sorted(clients.items()):
                fields, path = self.send("%s-%s" % (word, family), sender, client)
                domain = sender.split("@")[1]
                self.assertEqual(self.ours(fields), [rig.folded(
                    "%s;" % AUTHSERV_ID,
                    "spf=%s (client-ip %s) smtp.mailfrom=%s" % (word, client, domain))],
                    (word, family))
                # Without a DKIM signature only an SPF pass aligns: the verdict
                # follows ours.
                verdict = self.dmarc(fields)
                self.assertEqual(verdict == "pass", word == "pass", (word, family, verdict))
                if word != "temperror":  # whose domain has no reachable record
                    self.assertIn(verdict, ("pass", "fail"), (word, family))
                delivered.append((word, family, fields, path))
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            read = list(pool.map(lambda d: self.spamassassin(d[3]), delivered))
        for (word, family, _, _), (debug, _) in zip(delivered, read):
            with self.subTest(word=word, family=family):
                self.assertNotIn("authres: skipping header, unknown property", debug)
                self.assertIn("spf: re-using mfrom result from Authentication-Results header: "
                              + word, debug)
        self.check_parsers([fields for _, _, fields, _ in delivered])

    def test_3_a_whitelisted_client_scores_spf_pass(self):
        for family, client in sorted(WHITELISTED.items()):
            with self.subTest(family):
                fields, path = self.send("whitelisted-" + family, "frank@pass.tessvane.test",
                                         client)
                self.assertEqual(self.ours(fields), [rig.folded(
                    "%s;" % AUTHSERV_ID,
                    "spf=pass (client is whitelisted; client-ip %s)" % client,
                    "smtp.mailfrom=pass.tessvane.test")])
                self.assertEqual(self.dmarc(fields), "pass")
                debug, report = self.spamassassin(path)
                self.assertIn("re-using mfrom result from Authentication-Results header: pass",
                              debug)
                self.assertRegex(report, r"\bSPF_PASS\b")
                self.assertNotRegex(report, r"\bSPF_(FAIL|SOFTFAIL|NEUTRAL|NONE)\b")
                self.check_parsers([fields])

    def test_4_forged_claims_no_longer_pass_dmarc(self):
        sender = "alice@pass.tessvane.test"
        for name, extra, removal in (
                ("dkim", FORGED_DKIM, "removed 1 forged Authentication-Results"),
                ("spf", FORGED_SPF, "removed 1 Received-SPF header(s) that arrived")):
            with self.subTest(extra):
                fields, _ = self.send("forged-%s-keys" % name, sender, "198.51.100.7", [extra])
                self.assertEqual(self.ours(fields), [rig.folded(
                    "%s;" % AUTHSERV_ID,
                    "spf=fail (client-ip 198.51.100.7) smtp.mailfrom=pass.tessvane.test")])
                self.assertEqual(header_values(fields, "Received-SPF"), [])
                self.assertEqual(self.dmarc(fields), "fail")
                self.assertIsNotNone(self.readers.daemon.wait_line(removal))

    def test_5_a_null_sender_is_postmaster_at_the_helo_name(self):
        # OpenDMARC never credits SPF for the null sender (README); the
        # header readers take the result.
        fields, _ = self.send("null-sender", "mailer-daemon@pass.tessvane.test", "192.0.2.25",
                              envelope="<>")
        self.assertEqual(self.readers.mx.log().count("from=<>"), 1)
        ours = self.ours(fields)
        self.assertEqual(len(ours), 1, ours)
        # The HELO name is outside the test's zone: whatever the result, the
        # identity is postmaster at the HELO name.
        self.assertRegex(ours[0], r"^%s;\n\tspf=\w+ \(client-ip 192\.0\.2\.25\) "
                                  r"smtp\.mailfrom=postmaster@%s$"
                         % (re.escape(AUTHSERV_ID), re.escape(rig.HELO)))
        self.check_parsers([fields])

    def check_parsers(self, messages):
        """Both parsers read each Authentication-Results field whole: the
        authserv-id, every result word and every property."""
        for fields in messages:
            for value in header_values(fields, "Authentication-Results"):
                text = unfolded(value)
                results = re.findall(r"(?:^|;)\s*((?:spf|dkim|dmarc)=\w+)", text)
                properties = re.findall(r"\b((?:smtp|header)\.[\w-]+=[^\s;]+)", text)
                self.assertTrue(results, text)
                with self.subTest(value=value):
                    for reader in ([PYTHON, "-c", PYTHON_READER], ["perl", "-e", PERL_READER]):
                        read = read_with(reader, value)
                        self.assertTrue(read.startswith("ok\t%s\t" % text.split(";")[0]),
                                        (reader[0], read))
                        for piece in results + properties:
                            self.assertIn(piece, read, (reader[0], read))


# ---------------------------------------------------------------- namespace


def missing_prerequisite():
    reason = netns.missing_prerequisite(rig.POSTFIX_TOOLS)
    if reason:
        return reason
    for tool in ("opendmarc", "spamassassin", "perl", "mount"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    for command in ([PYTHON, "-c", "import authres"],
                    ["perl", "-MMail::AuthenticationResults::Parser", "-e", "1"],
                    ["perl", "-MMail::SpamAssassin::Plugin::AuthRes", "-e", "1"]):
        if subprocess.run(command, capture_output=True, timeout=60).returncode != 0:
            return "%s is not installed" % command[-2]
    return None


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--outer-mounts", help="the mount namespace the test started in")
    ARGS, rest = netns.parse_arguments(parser=parser)
    return netns.run_test(__file__, ARGS, rest, missing_prerequisite, "tessvane-mta",
                          INNER_LIMIT_S, rig.NAMESPACE_ADDRESSES,
                          extra=["--outer-mounts", os.readlink("/proc/self/ns/mnt")])


if __name__ == "__main__":
    sys.exit(main())
