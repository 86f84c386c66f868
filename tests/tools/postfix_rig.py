"""Debian's Postfix in front of the daemon, for the whole-program tests.

Private Postfix instances (postfix -c with a configuration directory under
the test's own temporary directory, every service outside a chroot), NSD
serving the test's zone, the daemon in the foreground, a maildir that
virtual(8) delivers every recipient to, and swaks sending one message.
Meant to run inside a network namespace of the test's own (netns.py) with
MX and NAMESERVER on lo (NAMESPACE_ADDRESSES).
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

from foreground_daemon import ForegroundDaemon
from nsd_config import write_nsd_config
from processes import stop_pid
from waiting import wait_until

WAIT_S = 20.0
AUTHSERV_ID = "mx.tessvane.test"
MX = "127.0.0.2"
RELAY = "127.0.0.1"
NAMESERVER = "127.0.0.53"
NAMESPACE_ADDRESSES = (MX, NAMESERVER)
POSTFIX_TOOLS = ("postfix", "postqueue", "nsd", "swaks")
HELO = "relay.example"
RCPT = "bob@example.net"
NOBODY = 65534


class Daemon(ForegroundDaemon):
    """tessvane in the foreground, its standard error collected line by line."""

    def __init__(self, program, config):
        super().__init__([program, "-c", config], wait_s=WAIT_S)


def postfix_main_cf(base, name, listen, extra):
    return "\n".join([
        "compatibility_level = 3.6",
        "queue_directory = %s/spool" % base,
        "data_directory = %s/data" % base,
        "maillog_file = %s/maillog" % base,
        "maillog_file_prefixes = %s" % base,
        "myhostname = %s.tessvane.test" % name,
        "mydestination =",
        "inet_interfaces = %s" % listen,
        "inet_protocols = all",
        "mynetworks = 127.0.0.0/8",
        "smtpd_peername_lookup = no",
        "disable_dns_lookups = yes",
        "smtp_dns_support_level = disabled",
        "smtputf8_enable = no",
        "biff = no",
        "alias_maps =",
        "alias_database =",
        "local_recipient_maps =",
        "smtpd_authorized_xclient_hosts = 127.0.0.0/8",
        "smtpd_relay_restrictions = permit_mynetworks reject_unauth_destination",
    ] + extra) + "\n"


# Every service runs outside a chroot: the queue is in the temporary directory.
MASTER_CF = """{listen}:smtp inet n - n - - smtpd
pickup    unix  n - n 60    1 pickup
cleanup   unix  n - n -     0 cleanup
qmgr      unix  n - n 300   1 qmgr
rewrite   unix  - - n -     - trivial-rewrite
bounce    unix  - - n -     0 bounce
defer     unix  - - n -     0 bounce
trace     unix  - - n -     0 bounce
verify    unix  - - n -     1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -     - proxymap
smtp      unix  - - n -     - smtp
relay     unix  - - n -     - smtp
showq     unix  n - n -     - showq
error     unix  - - n -     - error
retry     unix  - - n -     - error
discard   unix  - - n -     - discard
virtual   unix  - n n -     - virtual
anvil     unix  - - n -     1 anvil
scache    unix  - - n -     1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


class Postfix:
    """One private Postfix instance: postfix -c <its own config_directory>."""

    def __init__(self, base, name, listen, extra):
        self.base = base
        self.config = os.path.join(base, "etc")
        for sub in ("etc", "spool", "data"):
            os.makedirs(os.path.join(base, sub))
        shutil.chown(os.path.join(base, "data"), user="postfix")
        with open(os.path.join(self.config, "main.cf"), "w") as handle:
            handle.write(postfix_main_cf(base, name, listen, extra))
        with open(os.path.join(self.config, "master.cf"), "w") as handle:
            handle.write(MASTER_CF.format(listen=listen))
        self.command("start")
        self.master = int(wait_until(self._master_pid) or 0)
        if not self.master:
            raise RuntimeError("postfix %s did not start:\n%s" % (name, self.log()))

    def _master_pid(self):
        try:
            with open(os.path.join(self.base, "spool", "pid", "master.pid")) as handle:
                return handle.read().strip()
        except OSError:
            return None

    def command(self, *words):
        return subprocess.run(["postfix", "-c", self.config] + list(words),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def queue(self):
        """The queued messages: postqueue -j, one JSON object per message."""
        out = subprocess.run(["postqueue", "-c", self.config, "-j"], capture_output=True,
                             timeout=30, stdin=subprocess.DEVNULL).stdout.decode()
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    def flush(self):
        subprocess.run(["postqueue", "-c", self.config, "-f"], capture_output=True, timeout=30,
                       stdin=subprocess.DEVNULL)

    def log(self):
        try:
            with open(os.path.join(self.base, "maillog")) as handle:
                return handle.read()
        except OSError:
            return ""

    def stop(self):
        self.command("stop")
        if self.master:
            stop_pid(self.master)


def start_nsd(base, zone, nameserver=NAMESERVER):
    """NSD serving zone (of tessvane.test) on nameserver port 53, in the
    foreground; returns once it answers."""
    os.makedirs(base)
    conf = write_nsd_config(base, nameserver, {"tessvane.test": zone})
    process = subprocess.Popen(["nsd", "-d", "-c", conf], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def answers():
        import dns.message
        import dns.query
        try:
            reply = dns.query.udp(dns.message.make_query("pass.tessvane.test", "TXT"),
                                  nameserver, timeout=0.5)
            return reply.answer
        except Exception:
            return None

    if not wait_until(answers):
        stop_pid(process.pid)
        raise RuntimeError("nsd did not answer")
    return process


class Mailbox:
    """The maildir that virtual(8) delivers every recipient to."""

    def __init__(self, path):
        self.new = os.path.join(path, "inbox", "new")

    def messages(self, message_id):
        """Every delivered copy of the message: a list of header lists, each
        header as (name, raw value with its folding, line feeds as stored)."""
        copies = []
        try:
            names = sorted(os.listdir(self.new))
        except FileNotFoundError:
            return copies
        for name in names:
            with open(os.path.join(self.new, name), "rb") as handle:
                head = handle.read().decode("latin-1").split("\n\n", 1)[0]
            fields = []
            for line in head.split("\n"):
                if line[:1] in (" ", "\t") and fields:
                    fields[-1][1] += "\n" + line
                else:
                    field, _, value = line.partition(":")
                    fields.append([field, value[1:] if value.startswith(" ") else value])
            if any(f.lower() == "message-id" and v == "<%s>" % message_id for f, v in fields):
                copies.append([(f, v) for f, v in fields])
        return copies

    def wait(self, message_id):
        copies = wait_until(lambda: self.messages(message_id))
        if not copies:
            raise AssertionError("message %s was not delivered" % message_id)
        time.sleep(0.2)  # a second copy would follow closely
        return self.messages(message_id)


def folded(*lines):
    """A header value written over lines: each break a line feed and a tab."""
    return "\n\t".join(lines)


def auth_results(fields):
    return [value for name, value in fields if name.lower() == "authentication-results"]


def message_text(message_id, sender, extra_headers=()):
    lines = ["From: <%s>" % sender, "To: <%s>" % RCPT, "Subject: %s" % message_id,
             "Message-Id: <%s>" % message_id] + list(extra_headers) + ["", "Test body.", ""]
    return "\r\n".join(lines)


def write_message(directory, message_id, sender, extra_headers=()):
    path = os.path.join(directory, message_id + ".eml")
    with open(path, "w") as handle:
        handle.write(message_text(message_id, sender, extra_headers))
    return path


def swaks(server, message, sender, client=None):
    """One SMTP transaction; returns (exit status, transcript)."""
    command = ["swaks", "--server", server, "--port", "25", "--timeout", "15",
               "--from", sender, "--to", RCPT, "--helo", HELO, "--data", "@" + message]
    if client:
        command += ["--xclient-addr", client, "--xclient-name", "client.example",
                    "--xclient-helo", HELO]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode(errors="replace")


def accepting(path):
    """Something accepts connections on the UNIX-domain socket path."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            probe.settimeout(1)
            probe.connect(path)
        return True
    except OSError:
        return False


def delivering_mx(mail, milters):
    """The settings of an MX that hands every message to milters and
    delivers every recipient of example.net to the maildir mail."""
    return [
        "virtual_mailbox_domains = example.net",
        "virtual_mailbox_base = %s" % mail,
        "virtual_mailbox_maps = static:inbox/",
        "virtual_uid_maps = static:%d" % NOBODY,
        "virtual_gid_maps = static:%d" % NOBODY,
        "smtpd_milters = %s" % milters,
        "milter_protocol = 6",
        "milter_default_action = tempfail",
        "milter_connect_timeout = 2s",
    ]


class Rig:
    """A temporary directory and what a test starts in it, stopped in the
    reverse order by close(); a subclass starts its parts in _build()."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)  # virtual(8) delivers as nobody
        self.stack = []
        self.daemon = None
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        raise NotImplementedError

    def maildir(self):
        """The maildir's directory, writable for virtual(8), and its Mailbox."""
        mail = os.path.join(self.dir, "mail")
        os.makedirs(mail)
        os.chown(mail, NOBODY, NOBODY)
        return mail, Mailbox(mail)

    def start_nsd(self, zone):
        nsd = start_nsd(os.path.join(self.dir, "nsd"), zone)
        self.stack.append(lambda: (stop_pid(nsd.pid), nsd.wait(timeout=WAIT_S)))
        return nsd

    def run_daemon(self, program, config, path):
        """(Re)starts the daemon on config; returns once it accepts
        connections on its UNIX-domain socket path."""
        if self.daemon:
            self.daemon.stop()
            self.daemon = None
        self.daemon = Daemon(program, config)
        if not self.daemon.wait_line("Tessvane starting"):
            raise RuntimeError("the daemon did not start: %r" % self.daemon.seen)
        if not wait_until(lambda: accepting(path)):
            raise RuntimeError("the daemon does not accept connections on %s" % path)

    def close(self):
        if self.daemon:
            self.daemon.stop()
        while self.stack:
            self.stack.pop()()
        shutil.rmtree(self.dir, ignore_errors=True)
