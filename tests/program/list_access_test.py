#!/usr/bin/python3
"""At start-up, as root, the built daemon reads its list files with the
access of the account named by User: a symbolic link in a directory that
account owns, leading to a world-readable file inside a directory only root
may enter, is not read, the warning names the file and the error, and
nothing of the file reaches the log. Where the account may read the same
file, it is read, and a line that is no address is shown by its number and
its first 64 bytes, sanitized.

Skipped (status 77) without root or a user nobody.

Usage: list_access_test.py --daemon PATH --tools DIR
"""

import argparse
import os
import pwd
import sys
import tempfile
import unittest

ARGS = None
WAIT_S = 15.0
SECRET = "root-only-secret-line"


class ListAccessTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        os.chmod(self.dir, 0o755)
        nobody = pwd.getpwnam("nobody")
        # Only root may enter this directory; the file in it is world-readable.
        self.secret_dir = os.path.join(self.dir, "secret")
        os.mkdir(self.secret_dir, 0o700)
        target = os.path.join(self.secret_dir, "list")
        with open(target, "w") as handle:
            handle.write("%s %s\n192.0.2.77\n" % (SECRET, "z" * 100))
        os.chmod(target, 0o644)
        # The daemon's account owns this one and plants a link in it.
        home = os.path.join(self.dir, "home")
        os.mkdir(home, 0o755)
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        self.whitelist = os.path.join(home, "whitelist")
        os.symlink(target, self.whitelist)

    def start(self):
        from foreground_daemon import ForegroundDaemon

        config = os.path.join(self.dir, "tessvane.conf")
        with open(config, "w") as handle:
            handle.write("[global]\nAuthservID = mx.example.net\nForeground = yes\nSyslog = no\n"
                         "LogLevel = debug\nUser = nobody\nWorkerThreads = 1\n"
                         "PidFile = %s\nWhitelistFile = %s\n[listener:main]\n"
                         "Socket = inet:%d@127.0.0.1\n"
                         % (os.path.join(self.dir, "run", "tessvane.pid"), self.whitelist,
                            free_tcp_port()))
        daemon = ForegroundDaemon([ARGS.daemon, "-c", config], wait_s=WAIT_S)
        self.addCleanup(daemon.stop)
        self.assertIsNotNone(daemon.wait_line("Tessvane starting"), daemon.seen)
        return daemon

    def test_a_link_into_a_directory_the_user_cannot_enter_is_not_read(self):
        daemon = self.start()
        warning = "failed to load whitelist: %s: error.AccessDenied" % self.whitelist
        self.assertIsNotNone(daemon.wait_line(warning), daemon.seen)
        daemon.stop()
        self.assertNotIn(SECRET, "\n".join(daemon.seen))
        self.assertNotIn("192.0.2.77", "\n".join(daemon.seen))

    def test_the_same_file_is_read_where_the_user_may_and_bad_lines_are_cut(self):
        os.chmod(self.secret_dir, 0o755)
        daemon = self.start()
        entry = (SECRET + "_" + "z" * 100)[:64]
        line = daemon.wait_line("ignoring unparseable entry")
        self.assertIsNotNone(line, daemon.seen)
        self.assertTrue(line.endswith("whitelist: %s:1: ignoring unparseable entry %s"
                                      % (self.whitelist, entry)), line)
        self.assertNotIn("failed to load whitelist", "\n".join(daemon.seen))


def main():
    global ARGS, free_tcp_port
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--tools", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, ARGS.tools)
    from ports import free_tcp_port  # noqa: E402 - needs the tools path
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        print("skipped: needs a user nobody")
        sys.exit(77)
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
