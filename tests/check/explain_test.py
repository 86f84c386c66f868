#!/usr/bin/python3
"""tessvane-check -v against zones served on loopback by the tests' DNS
responder: the explanation's structure (indentation by include depth, every
query with its answer or error and transport, every term with whether it
matched, the lookup and void-lookup counts against their limits, the result
and the reason). Times are replaced by "T" before comparing; nothing else
is left out.

Usage: explain_test.py --check PATH --tools DIR
"""

import argparse
import re
import subprocess
import sys
import unittest

ARGS = None
RUN_TIMEOUT_S = 60
CLIENT = "192.0.2.10"

ZONE = {
    "example.com": {"TXT": ["v=spf1 ip4:198.51.100.0/24 include:_spf.example.net "
                            "a:void.example.com mx redirect=_r.example.org"],
                    "MX": [[10, "mx.example.com"]]},
    "mx.example.com": {"A": ["203.0.113.9"]},
    "_spf.example.net": {"TXT": ["v=spf1 -ip4:192.0.2.99 a:host.example.net ~all"]},
    "host.example.net": {"A": ["192.0.2.50"]},
    "_r.example.org": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
    "slow.example": {"TXT": ["v=spf1 include:_spf.slow.example -all"]},
    "_spf.slow.example": {"TXT": ["v=spf1 a:stuck.slow.example ?all"]},
    "stuck.slow.example": {"timeout": True},
    "voids.example": {"TXT": ["v=spf1 a:n1.voids.example exists:n2.voids.example "
                              "a:n3.voids.example +all"]},
    "twice.example": {"TXT": ["v=spf1 a:host.example.net ~a:host.example.net -all"]},
    "big.example": {"TXT": ["v=spf1 ip4:192.0.2.10 " + "x" * 300 + " -all"]},
    "norecord.example": {"A": ["192.0.2.1"]},
    "norec.example": {"TXT": ["v=spf1 -all"]},
}

HEAD = [
    "check_host example.com",
    '  dns TXT example.com: "v=spf1 ip4:198.51.100.0/24 include:_spf.example.net '
    'a:void.example.com mx redirect=_r.example.org" (UDP, T ms)',
    '  record example.com: "v=spf1 ip4:198.51.100.0/24 include:_spf.example.net '
    'a:void.example.com mx redirect=_r.example.org"',
    "  ip4:198.51.100.0/24: no match",
    "  include:_spf.example.net",
    '    dns TXT _spf.example.net: "v=spf1 -ip4:192.0.2.99 a:host.example.net ~all" (UDP, T ms)',
    '    record _spf.example.net: "v=spf1 -ip4:192.0.2.99 a:host.example.net ~all"',
    "    -ip4:192.0.2.99: no match",
    "    a:host.example.net",
    "      dns A host.example.net: 192.0.2.50 (UDP, T ms)",
    "    a:host.example.net: no match [lookups 2/10, void lookups 0/2]",
    "    ~all: match",
    "  include:_spf.example.net: no match [lookups 2/10, void lookups 0/2]",
    "  a:void.example.com",
    "    dns A void.example.com: error.DnsNameError (UDP, T ms)",
    "  a:void.example.com: no match [lookups 3/10, void lookups 1/2]",
    "  mx",
    "    dns MX example.com: mx.example.com (UDP, T ms)",
    "    dns A mx.example.com: 203.0.113.9 (UDP, T ms)",
    "  mx: no match [lookups 4/10, void lookups 1/2]",
    "  redirect=_r.example.org [lookups 5/10]",
    '    dns TXT _r.example.org: "v=spf1 ip4:192.0.2.0/24 -all" (UDP, T ms)',
    '    record _r.example.org: "v=spf1 ip4:192.0.2.0/24 -all"',
]

CASES = [
    # name, sender, expected lines before the block, result
    ("includes, a void lookup and a redirect that matches", "u@example.com", HEAD + [
        "    ip4:192.0.2.0/24: match",
        "lookups 5/10, void lookups 1/2",
        "result pass",
        "reason: no term matched; the result is that of redirect=_r.example.org",
    ], "pass"),
    ("a time-out in an include", "u@slow.example", [
        "check_host slow.example",
        '  dns TXT slow.example: "v=spf1 include:_spf.slow.example -all" (UDP, T ms)',
        '  record slow.example: "v=spf1 include:_spf.slow.example -all"',
        "  include:_spf.slow.example",
        '    dns TXT _spf.slow.example: "v=spf1 a:stuck.slow.example ?all" (UDP, T ms)',
        '    record _spf.slow.example: "v=spf1 a:stuck.slow.example ?all"',
        "    a:stuck.slow.example",
        "      dns A stuck.slow.example: error.DnsTimeout (UDP, T ms)",
        "    a:stuck.slow.example: error.DnsTransient [lookups 2/10, void lookups 0/2]",
        "  include:_spf.slow.example: error.DnsTransient [lookups 2/10, void lookups 0/2]",
        "lookups 2/10, void lookups 0/2",
        "result temperror",
        "reason: DNS lookup failed transiently (RFC 7208 4.4)",
    ], "temperror"),
    ("the void-lookup limit", "u@voids.example", [
        "check_host voids.example",
        '  dns TXT voids.example: "v=spf1 a:n1.voids.example exists:n2.voids.example '
        'a:n3.voids.example +all" (UDP, T ms)',
        '  record voids.example: "v=spf1 a:n1.voids.example exists:n2.voids.example '
        'a:n3.voids.example +all"',
        "  a:n1.voids.example",
        "    dns A n1.voids.example: error.DnsNameError (UDP, T ms)",
        "  a:n1.voids.example: no match [lookups 1/10, void lookups 1/2]",
        "  exists:n2.voids.example",
        "    dns A n2.voids.example: error.DnsNameError (UDP, T ms)",
        "  exists:n2.voids.example: no match [lookups 2/10, void lookups 2/2]",
        "  a:n3.voids.example",
        "    dns A n3.voids.example: error.DnsNameError (UDP, T ms)",
        "  a:n3.voids.example: error.VoidLookupLimitExceeded [lookups 3/10, void lookups 3/2]",
        "lookups 3/10, void lookups 3/2",
        "result permerror",
        "reason: too many void DNS lookups (RFC 7208 4.6.4)",
    ], "permerror"),
    ("a repeated name comes from the cache", "u@twice.example", [
        "check_host twice.example",
        '  dns TXT twice.example: "v=spf1 a:host.example.net ~a:host.example.net -all" '
        "(UDP, T ms)",
        '  record twice.example: "v=spf1 a:host.example.net ~a:host.example.net -all"',
        "  a:host.example.net",
        "    dns A host.example.net: 192.0.2.50 (UDP, T ms)",
        "  a:host.example.net: no match [lookups 1/10, void lookups 0/2]",
        "  ~a:host.example.net",
        "    dns A host.example.net: 192.0.2.50 (cache)",
        "  ~a:host.example.net: no match [lookups 2/10, void lookups 0/2]",
        "  -all: match",
        "lookups 2/10, void lookups 0/2",
        "result fail",
        "reason: -all matched",
    ], "fail"),
    ("a truncated answer is asked again over TCP", "u@big.example", [
        "check_host big.example",
        '  dns TXT big.example: "v=spf1 ip4:192.0.2.10 %s -all" (UDP truncated, then TCP, T ms)'
        % ("x" * 300),
        '  record big.example: "v=spf1 ip4:192.0.2.10 %s -all" does not parse' % ("x" * 300),
        "lookups 0/10, void lookups 0/2",
        "result permerror",
        "reason: malformed SPF record (RFC 7208 4.6)",
    ], "permerror"),
    ("no record", "u@norecord.example", [
        "check_host norecord.example",
        "  dns TXT norecord.example: no records (UDP, T ms)",
        "  record norecord.example: none",
        "lookups 0/10, void lookups 1/2",
        "result none",
        "reason: no SPF record at norecord.example",
    ], "none"),
    ("a nameserver that answers without recursion", "u@norec.example", [
        "check_host norec.example",
        "  warning: nameserver 127.0.0.1 answers without recursion: lookups outside its own"
        " zones fail",
        '  dns TXT norec.example: "v=spf1 -all" (UDP, T ms)',
        '  record norec.example: "v=spf1 -all"',
        "  -all: match",
        "lookups 0/10, void lookups 0/2",
        "result fail",
        "reason: -all matched",
    ], "fail"),
    ("nothing to evaluate", "u@", [
        "nothing to evaluate: the domain is empty",
        "result none",
    ], "none"),
]


def block(result, sender):
    domain = sender.rpartition("@")[2]
    return ["tessvane-check: %s" % result, "  domain: %s" % domain, "  client-ip: %s" % CLIENT,
            "  sender: %s" % sender, "  helo: %s" % domain]


class ExplainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from dns_responder import Responder

        cls.dns = Responder(ZONE).start()
        # Only the big record's UDP answer is truncated; TCP serves it whole.
        cls.dns.add_action({"name": "big.example", "transport": "udp", "tc": True,
                            "always": True})
        cls.dns.add_action({"name": "norec.example", "ra_clear": True, "always": True})

    @classmethod
    def tearDownClass(cls):
        cls.dns.stop()

    def run_check(self, sender, verbose):
        args = [ARGS.check] + (["-v"] if verbose else []) + [
            "-i", CLIENT, "-s", sender, "-p", str(self.dns.port)]
        run = subprocess.run(args, capture_output=True, timeout=RUN_TIMEOUT_S)
        return run.returncode, run.stdout.decode(), run.stderr.decode()

    def test_explanations(self):
        for name, sender, lines, result in CASES:
            with self.subTest(name):
                status, out, errors = self.run_check(sender, True)
                plain_status, plain, plain_errors = self.run_check(sender, False)
                # With -v the explanation carries every warning; without, the
                # one that explains a failed lookup goes to standard error.
                self.assertEqual(errors, "")
                warnings = [line.strip() for line in lines if line.strip().startswith("warning:")]
                self.assertEqual(plain_errors,
                                 "".join("tessvane-check: %s\n" % w for w in warnings))
                out = re.sub(r"\d+ ms\)", "T ms)", out)
                self.assertEqual(out.splitlines(), lines + block(result, sender))
                self.assertEqual(plain, "\n".join(block(result, sender)) + "\n")
                self.assertEqual(status, plain_status)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", required=True)
    parser.add_argument("--tools", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, ARGS.tools)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
