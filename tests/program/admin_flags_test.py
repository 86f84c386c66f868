#!/usr/bin/python3
"""The administrator's flags of the built daemon: -V, and -t checking a
configuration file and its two list files without starting anything.

Usage: admin_flags_test.py --daemon PATH --version X.Y
"""

import argparse
import os
import re
import pwd
import socket
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def strip_note(authserv_id="mx.example.net"):
    """The info line -t writes while StripAuthResults is off."""
    return ("tessvane: info: config: [global] StripAuthResults is off: an Authentication-Results "
            "field a client adds under authserv-id %s without an spf result (a forged "
            "dkim=pass) stays in the message and a DMARC reader downstream trusts it; a border "
            "MX should delete every field claiming its authserv-id (RFC 8601 5): "
            "StripAuthResults = yes\n" % authserv_id)


class AdminFlags(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.port = free_tcp_port()
        self.pid_file = os.path.join(self.dir, "run", "tessvane.pid")

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as handle:
            handle.write(text)
        return path

    def config(self, extra=""):
        return self.write("tessvane.conf",
                          "[global]\nAuthservID = mx.example.net\nPidFile = %s\n%s\n"
                          "[listener:mta]\nSocket = inet:%d@127.0.0.1\n"
                          % (self.pid_file, extra, self.port))

    def tessvane(self, *args):
        done = subprocess.run([ARGS.daemon] + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def assert_nothing_started(self):
        self.assertFalse(os.path.exists(self.pid_file))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", self.port)), 0)

    def test_version(self):
        self.assertEqual(self.tessvane("-V"), (0, "tessvane %s\n" % ARGS.version, ""))

    def test_a_clean_configuration_checks_ok_in_both_argument_orders(self):
        whitelist = self.write("whitelist", "# friends\n192.0.2.7\n2001:db8::/32\n\n")
        path = self.config("WhitelistFile = %s\nDnsNameserver = 127.0.0.1, ::1" % whitelist)
        for args in (["-t", "-c", path], ["-c", path, "-t"]):
            self.assertEqual(self.tessvane(*args),
                             (0, strip_note() + "tessvane: %s: configuration OK\n" % path, ""),
                             args)
        self.assert_nothing_started()

    def test_stripping_off_is_noted_but_not_counted(self):
        whitelist = self.write("whitelist", "192.0.2.7\nmail.example.com\n")
        cases = [
            ("StripAuthResults = yes", 0, "tessvane: %s: configuration OK\n"),
            ("StripAuthResults = no", 0,
             strip_note() + "tessvane: %s: configuration OK\n"),
            ("WhitelistFile = %s" % whitelist, 1,
             "tessvane: warning: whitelist %s:2: ignoring unparseable entry mail.example.com\n"
             % whitelist + strip_note() +
             "tessvane: %s: 1 problem; start-up would go on despite them\n"),
            ("WhitelistFile = %s\nStripAuthResults = yes" % whitelist, 1,
             "tessvane: warning: whitelist %s:2: ignoring unparseable entry mail.example.com\n"
             % whitelist + "tessvane: %s: 1 problem; start-up would go on despite them\n"),
        ]
        for extra, status, out in cases:
            with self.subTest(extra):
                path = self.config(extra)
                self.assertEqual(self.tessvane("-t", "-c", path), (status, out % path, ""))

    def test_every_problem_is_named_and_the_status_is_one(self):
        whitelist = self.write("whitelist", "192.0.2.7\nmail.example.com\n10.0.0.0/8 # office\n")
        relays = os.path.join(self.dir, "absent-relays")
        path = self.config("WhitelistFile = %s\nTrustedRelaysFile = %s\nMaxConnections = 12x\n"
                           "Foreground = on\nDnsNameserver = 127.0.0.1, resolver.example\n"
                           "LogLevel = notice\n" % (whitelist, relays))
        status, out, err = self.tessvane("-t", "-c", path)
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "tessvane: warning: config: [global] Foreground = on is malformed; Foreground keeps "
            "its default",
            "tessvane: warning: config: [global] MaxConnections = 12x is malformed; "
            "MaxConnections keeps its default",
            "tessvane: warning: config: [global] LogLevel = notice is malformed; LogLevel keeps "
            "its default",
            "tessvane: warning: config: [global] DnsNameserver entry resolver.example is not an "
            "IPv4 or IPv6 address",
            "tessvane: warning: whitelist %s:2: ignoring unparseable entry mail.example.com"
            % whitelist,
            "tessvane: warning: whitelist %s:3: ignoring unparseable entry 10.0.0.0/8_#_office"
            % whitelist,
            "tessvane: warning: trusted relays %s: cannot be read (error.FileNotFound); the list "
            "would stay empty" % relays,
            strip_note().rstrip("\n"),
            "tessvane: %s: 7 problems; start-up would go on despite them" % path,
        ])
        self.assertEqual(err, "")
        self.assert_nothing_started()

    def test_unknown_keys_are_all_named_and_the_lists_still_checked(self):
        whitelist = self.write("whitelist", "not-an-address\n")
        path = self.config("WhitelistFile = %s\nAuthServID = typo\nNoSuchKey = 1" % whitelist)
        status, out, err = self.tessvane("-c", path, "-t")
        self.assertEqual(status, 1)
        self.assertIn('unrecognized key "AuthServID"', out)
        self.assertIn('unrecognized key "NoSuchKey"', out)
        self.assertIn("ignoring unparseable entry not-an-address", out)
        self.assertTrue(out.endswith(": 3 problems, 2 of which stop start-up; the daemon would "
                                     "not start\n"), out)
        self.assertEqual(err, "")

    def test_what_would_stop_start_up(self):
        cases = [
            ("UMask = 8", "error: config: [global] UMask = 8 is not an octal number"),
            ("User = no-such-user-tessvane", "error: config: [global] User = "
             "no-such-user-tessvane does not resolve (error.UserNotFound); start-up stops at "
             "the privilege drop"),
            ("ZmqEndpoint = 127.0.0.1:5555", "error: config: [global] ZmqEndpoint = "
             "127.0.0.1:5555 is refused by libzmq (error.InvalidAddress"),
            ("[listener:bad]\nSocket = inet:99999", "error: config: [listener:bad] "
             "Socket=inet:99999 is not a valid listen address (error.InvalidPort)"),
            ("[listener:pf]\nSocket = inet:127.0.0.1:8890", "Postfix's inet:host:port form is "
             "written inet:8890@127.0.0.1 here"),
        ]
        for extra, fragment in cases:
            with self.subTest(extra):
                status, out, err = self.tessvane("-t", "-c", self.config(extra))
                self.assertEqual((status, err), (1, ""))
                self.assertIn(fragment, out)
                self.assertTrue(out.endswith("1 of which stop start-up; the daemon would not "
                                             "start\n"), out)
        absent = os.path.join(self.dir, "absent.conf")
        status, out, err = self.tessvane("-t", "-c", absent)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out, "tessvane: error: failed to load config %s: error.FileNotFound\n"
                              "tessvane: %s: 1 problem, 1 of which stop start-up; the daemon "
                              "would not start\n" % (absent, absent))
        self.assert_nothing_started()

    def test_seventeen_mistakes_in_one_run(self):
        whitelist = self.write("whitelist", "192.0.2.7\nmail.example.com\n")
        relays = os.path.join(self.dir, "absent-relays")
        deep = os.path.join(self.dir, "missing", "deeper", "milter.sock")
        path = self.write("many.conf", "\n".join([
            "[global]", "AuthservID = mx.example.net", "PidFile = %s" % self.pid_file,
            "User = no-such-user-tessvane", "UMask = 8", "MaxConnections = 12x",
            "Foreground = on", "DnsNameserver = 127.0.0.1, resolver.example",
            "LogLevel = notice", "SyslogFacility = local9", "ZmqEndpoint = 127.0.0.1:5555",
            "WhitelistFile = %s" % whitelist, "TrustedRelaysFile = %s" % relays,
            "AuthServID = typo", "DnsTimeout = 0",
            "[Global]", "MaxHeaders = 3",
            "[listener:postfix-form]", "Socket = inet:127.0.0.1:8890",
            "[listener:nosocket]",
            "[listener:sock]", "Socket = unix:%s" % deep,
            "[listener:ok]", "Socket = inet:%d@127.0.0.1" % self.port, "Bogus = 1", ""]))
        status, out, err = self.tessvane("-t", "-c", path)
        self.assertEqual((status, err), (1, ""))
        lines = out.splitlines()
        fatal = [
            'unrecognized key "AuthServID"', 'unrecognized key "Bogus"', "UMask = 8",
            "[listener:postfix-form] Socket=inet:127.0.0.1:8890",
            "[listener:nosocket] has no Socket setting",
            "User = no-such-user-tessvane does not resolve",
            "ZmqEndpoint = 127.0.0.1:5555 is refused by libzmq",
            "[listener:sock] unix:%s: the socket directory is not usable" % deep,
        ]
        passed_over = [
            '[Global] key "MaxHeaders" has no effect', "Foreground = on is malformed",
            "MaxConnections = 12x is malformed", "DnsTimeout = 0 is malformed",
            "SyslogFacility = local9 is malformed", "LogLevel = notice is malformed",
            "DnsNameserver entry resolver.example",
            "whitelist %s:2: ignoring unparseable entry mail.example.com" % whitelist,
            "trusted relays %s: cannot be read (error.FileNotFound)" % relays,
        ]
        for fragments, kind in ((fatal, "error"), (passed_over, "warning")):
            for fragment in fragments:
                found = [line for line in lines if fragment in line]
                self.assertEqual(len(found), 1, (fragment, lines))
                self.assertTrue(found[0].startswith("tessvane: %s: " % kind), found[0])
        self.assertEqual(lines[-2], strip_note().rstrip("\n"))
        self.assertEqual(len(lines), 19, lines)
        self.assertEqual(lines[-1], "tessvane: %s: 17 problems, 8 of which stop start-up; the "
                                    "daemon would not start" % path)
        self.assert_nothing_started()

    def test_a_socket_directory_the_user_cannot_write(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to name another User")
        os.chmod(self.dir, 0o755)
        sockets = os.path.join(self.dir, "sockets")
        os.mkdir(sockets, 0o755)  # root's, as a plain mkdir leaves it
        path = self.config("User = nobody\n[listener:unix]\nSocket = unix:%s/milter.sock"
                           % sockets)
        status, out, _ = self.tessvane("-t", "-c", path)
        self.assertEqual(status, 1)
        self.assertIn("tessvane: error: config: [listener:unix] unix:%s/milter.sock: the socket "
                      "directory is not usable by User nobody (error.AccessDenied)" % sockets,
                      out)
        os.chown(sockets, pwd.getpwnam("nobody").pw_uid, -1)
        status, out, _ = self.tessvane("-t", "-c", path)
        self.assertEqual((status, out),
                         (0, strip_note() + "tessvane: %s: configuration OK\n" % path))

    def test_the_readmes_minimal_configuration_checks_ok_after_its_steps(self):
        """The README's Debian steps and minimal configuration, moved under a
        scratch directory; the account it creates stands in as nobody when it
        does not exist, since a test does not add accounts to the host."""
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                              "README.md")
        with open(readme) as handle:
            text = handle.read()
        section = text[text.index("### Configure and check"):]
        # Indented blocks, blank lines inside them included.
        blocks = re.findall(r"\n\n((?:    .*\n|\n(?=    ))+)", section)
        steps = [line[4:] for line in blocks[0].splitlines()]
        config = "".join(line[4:] + "\n" for line in blocks[1].splitlines())
        self.assertTrue(steps[0].startswith("useradd --system "), steps)
        self.assertIn("User = tessvane\n", config)
        self.assertIn("[listener:mta]\n", config)
        etc = "/usr/local/etc"
        moved = self.dir + etc
        user = "tessvane"
        try:
            pwd.getpwnam(user)
        except KeyError:
            user = "nobody"
        for step in steps[1:]:
            done = subprocess.run(step.replace(etc, moved), shell=True, timeout=30)
            self.assertEqual(done.returncode, 0, step)
        # The pid file too goes under the scratch directory, in [global].
        config = config.replace("[global]\n", "[global]\nPidFile = %s\n" % self.pid_file, 1)
        path = self.write("minimal.conf", config.replace(etc, moved)
                          .replace("User = tessvane", "User = %s" % user))
        self.assertEqual(self.tessvane("-t", "-c", path),
                         (0, strip_note() + "tessvane: %s: configuration OK\n" % path, ""))

    def test_help_goes_to_standard_output(self):
        for flag in ("-h", "--help"):
            status, out, err = self.tessvane(flag)
            self.assertEqual((status, err), (0, ""), flag)
            for option in ("-c <config-file>", "-t", "-V", "-h, --help"):
                self.assertIn(option, out, flag)

    def test_usage_errors_start_nothing_and_exit_two(self):
        path = self.config()
        cases = [
            ([], "no configuration file given (-c <config-file>)"),
            (["-t"], "no configuration file given (-c <config-file>)"),
            (["-V", "extra"], "unexpected argument extra"),
            (["-t", "-c"], "option -c needs a configuration file"),
            (["-c", path, "--foreground", "-t"], "unknown option --foreground"),
            (["-c", path, "stray"], "unexpected argument stray"),
        ]
        for args, problem in cases:
            with self.subTest(args):
                status, out, err = self.tessvane(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("tessvane: %s\nusage: tessvane -c <config-file>"
                                               % problem), err)
                self.assertNotIn("fatal", err)
        self.assert_nothing_started()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
