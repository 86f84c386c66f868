#!/usr/bin/python3
"""bench/run mta: the milter behind Debian's Postfix, as an administrator
sizes an MX. See bench/README.md.

Everything runs in a network namespace this script makes (loopback only):

    smtp-source ──SMTP──▶ Postfix 127.0.0.2:<port of the row> ──▶ discard:
                                  │ milter (none, TCP or UNIX socket)
                                  ▼
           bench-null-filter / tessvane (defaults) / tessvane (one round trip)
                                  │ DNS
                                  ▼
                          NSD 127.0.0.53 (the sender domain)

One Postfix serves every row: master.cf has one smtpd per row, each on a
port of its own with its own smtpd_milters, so a row is a port and rows can
alternate run by run without a reload. Each cell sends a fixed number of
1 KiB messages, one per SMTP session, with 1 or 16 sessions in parallel
(smtp-source -s), and takes the wall time until smtp-source has had the last
250; the figure is messages per second and its ratio to "Postfix alone" of
the same round. Every process started is stopped by its pid; every wait is
bounded.

Usage: bench/run mta [--rounds N] [--sessions "1 16"] [--messages-1 N]
                     [--messages-16 N] [--rows "alone filter ..."]
                     [--build-dir DIR] [--no-build] [--daemon PATH]
                     [--other-daemon PATH] [--keep FILE]
                     [--trace ROW [--trace-file FILE]]

Defaults: 3 rounds, 1000 messages a cell at 1 session and 4000 at 16, rows
alone filter tcp unix tcp1rt unix1rt (filter1rt on request). --daemon
measures another tessvane in place of the one built; --other-daemon adds the
row other1rt, a second tessvane (an older build, say) in the one-round-trip
conversation over TCP, measured in the same rounds; its row othertcp, the
same in the default conversation, is measured when --rows names it.

--trace ROW sends two sessions through one row while tcpdump records its
milter port, then prints the packets with the time since the previous one:
how a stall was found and how to see that it is gone.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from netns import run_in_namespace  # noqa: E402
from nsd_config import write_nsd_config  # noqa: E402
from processes import stop_pid  # noqa: E402
from waiting import wait_until  # noqa: E402

MX = "127.0.0.2"
NAMESERVER = "127.0.0.53"
SENDER = "load@mta.bench.test"
RECIPIENT = "rcpt@example.net"
INNER_LIMIT_S = 1800

ZONE = """$ORIGIN mta.bench.test.
$TTL 3600
@   SOA  ns hostmaster 1 3600 600 86400 3600
@   NS   ns
ns  A    127.0.0.53
@   TXT  "v=spf1 ip4:127.0.0.0/8 -all"
"""

# (row, SMTP port, smtpd_milters, what the row is); {dir} is the work folder.
ROWS = [
    ("alone", 2525, "", "Postfix alone"),
    ("filter", 2526, "inet:127.0.0.1:8895", "the do-nothing filter, TCP"),
    ("filter1rt", 2527, "inet:127.0.0.1:8896",
     "the do-nothing filter, one round trip, TCP"),
    ("tcp", 2528, "inet:127.0.0.1:8891", "tessvane, defaults, TCP"),
    ("unix", 2529, "unix:{dir}/milter/default.sock", "tessvane, defaults, UNIX socket"),
    ("tcp1rt", 2530, "inet:127.0.0.1:8893",
     "tessvane, MilterOneRoundTrip = yes, TCP"),
    ("unix1rt", 2531, "unix:{dir}/milter/1rt.sock",
     "tessvane, MilterOneRoundTrip = yes, UNIX socket"),
    ("other1rt", 2532, "inet:127.0.0.1:8897",
     "the tessvane of --other-daemon, MilterOneRoundTrip = yes, TCP"),
    ("othertcp", 2533, "inet:127.0.0.1:8898", "the tessvane of --other-daemon, defaults, TCP"),
]
ROW_BY_NAME = {row[0]: row for row in ROWS}
# filter1rt only on request: that filter does not acknowledge at once, so over
# TCP it shows the stall (about 40 ms a session) rather than a ceiling.
DEFAULT_ROWS = "alone filter tcp unix tcp1rt unix1rt"
# Which server process answers each row's milter connections.
SERVER_OF = {"filter": "filter", "filter1rt": "filter1rt", "tcp": "default",
             "unix": "default", "tcp1rt": "1rt", "unix1rt": "1rt", "other1rt": "other",
             "othertcp": "otherdefault"}

MAIN_CF = """compatibility_level = 3.6
queue_directory = {dir}/postfix/spool
data_directory = {dir}/postfix/data
maillog_file = {dir}/postfix/maillog
maillog_file_prefixes = {dir}
myhostname = mx.bench.test
mydestination =
inet_interfaces = {mx}
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
disable_dns_lookups = yes
smtp_dns_support_level = disabled
smtputf8_enable = no
biff = no
alias_maps =
alias_database =
local_recipient_maps =
relay_domains = example.net
relay_transport = discard:bench
default_transport = discard:bench
smtpd_relay_restrictions = permit_mynetworks reject_unauth_destination
milter_protocol = 6
milter_default_action = tempfail
"""

MASTER_CF = """pickup    unix  n - n 60    1 pickup
cleanup   unix  n - n -     0 cleanup
qmgr      unix  n - n 300   1 qmgr
rewrite   unix  - - n -     - trivial-rewrite
bounce    unix  - - n -     0 bounce
defer     unix  - - n -     0 bounce
trace     unix  - - n -     0 bounce
verify    unix  - - n -     1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -     - proxymap
showq     unix  n - n -     - showq
error     unix  - - n -     - error
retry     unix  - - n -     - error
discard   unix  - - n -     - discard
anvil     unix  - - n -     1 anvil
scache    unix  - - n -     1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

ARGS = None


def cpu_seconds(pid):
    """User and system time of every thread of pid, from /proc."""
    with open("/proc/%d/stat" % pid) as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def file_text(path):
    try:
        with open(path, errors="replace") as handle:
            return handle.read()
    except OSError:
        return ""


# ---------------------------------------------------------------- the rig


class Rig:
    """NSD, the two filters, the two tessvane daemons and Postfix; stop()
    stops each by its pid, also after a failure half-way."""

    def __init__(self, bin_dir, daemon):
        self.dir = tempfile.mkdtemp(prefix="tessvane-bench-mta.")
        os.chmod(self.dir, 0o755)  # Postfix's smtpd reaches the sockets here
        self.pids = {}
        self.logs = {}
        self.master = 0
        self.bin_dir = bin_dir
        self.daemon = daemon

    def start(self):
        self.start_nsd()
        self.spawn("filter", [os.path.join(self.bin_dir, "bench-null-filter"),
                              "--listen", "127.0.0.1:8895"], "listening")
        self.spawn("filter1rt", [os.path.join(self.bin_dir, "bench-null-filter"),
                                 "--listen", "127.0.0.1:8896", "--one-round-trip"], "listening")
        self.start_tessvane("default", "8891", "default.sock", [])
        self.start_tessvane("1rt", "8893", "1rt.sock", ["MilterOneRoundTrip = yes"])
        if ARGS.other_daemon:
            self.start_tessvane("other", "8897", "other.sock", ["MilterOneRoundTrip = yes"],
                                ARGS.other_daemon)
            self.start_tessvane("otherdefault", "8898", "otherdefault.sock", [],
                                ARGS.other_daemon)
        self.start_postfix()

    def spawn(self, name, argv, ready_text):
        log = os.path.join(self.dir, name + ".log")
        with open(log, "w") as out:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT)
        self.pids[name] = process.pid
        self.logs[name] = log
        if not wait_until(lambda: ready_text in file_text(log) or process.poll() is not None) \
                or process.poll() is not None:
            raise RuntimeError("%s did not start:\n%s" % (name, file_text(log)))
        return process

    def start_nsd(self):
        base = os.path.join(self.dir, "nsd")
        os.makedirs(base)
        conf = write_nsd_config(base, NAMESERVER, {"mta.bench.test": ZONE}, ["verbosity: 1"])
        self.spawn("nsd", ["nsd", "-d", "-c", conf], "")
        if not wait_until(self.dns_answers):
            raise RuntimeError("nsd did not answer:\n" + file_text(os.path.join(base, "nsd.log")))

    def dns_answers(self):
        import socket
        query = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                 b"\x03mta\x05bench\x04test\x00\x00\x10\x00\x01")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(0.5)
            try:
                probe.sendto(query, (NAMESERVER, 53))
                reply = probe.recv(512)
            except OSError:
                return False
        return len(reply) > 12 and reply[6:8] != b"\x00\x00"

    def start_tessvane(self, name, port, socket_name, extra, daemon=None):
        conf = os.path.join(self.dir, name + ".conf")
        with open(conf, "w") as handle:
            handle.write("\n".join([
                "[global]", "AuthservID = mx.bench.test", "Foreground = yes",
                # No syslog daemon in the namespace's reach is assumed; one
                # line per message goes to a file instead.
                "Syslog = no",
                # Folders the daemon makes for its account: it writes there
                # after dropping privileges.
                "PidFile = %s/run-%s/tessvane.pid" % (self.dir, name),
                "DnsNameserver = %s" % NAMESERVER,
                "User = nobody:postfix", "UMask = 007"] + extra + [
                "[listener:tcp]", "Socket = inet:%s@127.0.0.1" % port,
                "[listener:unix]", "Socket = unix:%s/milter/%s" % (self.dir, socket_name), ""]))
        self.spawn(name, [daemon or self.daemon, "-c", conf], "Tessvane starting")
        path = os.path.join(self.dir, "milter", socket_name)
        if not wait_until(lambda: os.path.exists(path)):
            raise RuntimeError("%s made no socket %s:\n%s" % (name, path, file_text(self.logs[name])))

    def start_postfix(self):
        config = os.path.join(self.dir, "postfix", "etc")
        for sub in ("etc", "spool", "data"):
            os.makedirs(os.path.join(self.dir, "postfix", sub))
        shutil.chown(os.path.join(self.dir, "postfix", "data"), user="postfix")
        with open(os.path.join(config, "main.cf"), "w") as handle:
            handle.write(MAIN_CF.format(dir=self.dir, mx=MX))
        with open(os.path.join(config, "master.cf"), "w") as handle:
            handle.write(MASTER_CF)
            for name, port, milters, _ in ROWS:
                handle.write("%s:%d inet n - n - - smtpd -o smtpd_milters=%s\n"
                             % (MX, port, milters.format(dir=self.dir)))
        self.postfix_config = config
        subprocess.run(["postfix", "-c", config, "start"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
        pid_file = os.path.join(self.dir, "postfix", "spool", "pid", "master.pid")
        self.master = int(wait_until(lambda: file_text(pid_file).strip()) or 0)
        if not self.master:
            raise RuntimeError("postfix did not start:\n" + self.maillog())

    def maillog(self):
        return file_text(os.path.join(self.dir, "postfix", "maillog"))

    def verdict_lines(self, name):
        # Counted in the text, not by line: a line and its line feed are two
        # writes, so two workers' lines can share a line of the file.
        return file_text(self.logs[name]).count(" result=")

    def stop(self):
        if self.master:
            subprocess.run(["postfix", "-c", self.postfix_config, "stop"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            stop_pid(self.master)
        for pid in self.pids.values():
            stop_pid(pid)
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        self.pids = {}


# ---------------------------------------------------------------- the load


def send(rig, row, sessions, messages, timeout):
    """One cell: (seconds, filter CPU seconds) or an exception."""
    _, port, _, _ = ROW_BY_NAME[row]
    server = SERVER_OF.get(row)
    pid = rig.pids.get(server)
    cpu_before = cpu_seconds(pid) if pid else 0.0
    argv = ["smtp-source", "-s", str(sessions), "-m", str(messages), "-l", "1024",
            "-M", "client.bench.test", "-f", SENDER, "-t", RECIPIENT, "%s:%d" % (MX, port)]
    started = time.monotonic()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop_pid(process.pid)
        process.communicate()
        raise RuntimeError("%s at %d sessions: %d messages took over %d s"
                           % (row, sessions, messages, timeout))
    elapsed = time.monotonic() - started
    if process.returncode != 0:
        raise RuntimeError("%s at %d sessions: smtp-source failed:\n%s\n%s"
                           % (row, sessions, output.decode(errors="replace"),
                              rig.maillog()[-3000:]))
    cpu = cpu_seconds(pid) - cpu_before if pid else 0.0
    return elapsed, cpu


def trace(rig):
    """Two SMTP sessions through one row, the milter port recorded."""
    name, port, milters, label = ROW_BY_NAME[ARGS.trace]
    if not milters.startswith("inet:"):
        raise RuntimeError("--trace wants a row over TCP")
    milter_port = milters.rsplit(":", 1)[1]
    pcap = ARGS.trace_file or os.path.join(rig.dir, "trace.pcap")
    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "--immediate-mode", "-U", "-Z", "root", "-w", pcap,
                             "tcp port %s" % milter_port],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        time.sleep(1.0)  # tcpdump has opened the interface
        for _ in range(2):
            elapsed, _ = send(rig, name, 1, 1, 60)
            print("one session through %s: %.1f ms" % (label, elapsed * 1000))
    finally:
        time.sleep(0.5)
        stop_pid(dump.pid)
        dump.wait()
    shown = subprocess.run(["tcpdump", "-r", pcap, "-n", "-ttt", "-v"],
                           capture_output=True, text=True, timeout=60)
    print(shown.stdout or shown.stderr)


def measure(rig):
    sessions = [int(s) for s in ARGS.sessions.split()]
    rows = ARGS.rows.split()
    if ARGS.other_daemon and "other1rt" not in rows:
        rows.append("other1rt")
    if "alone" not in rows:
        rows.insert(0, "alone")
    for row in rows:
        if row not in ROW_BY_NAME:
            raise RuntimeError("unknown row %s; rows: %s" % (row, " ".join(ROW_BY_NAME)))
    # Warm-up: every process touched once, the sender's record cached.
    for row in rows:
        send(rig, row, 1, 20, 120)
    results = []
    print("== %d round(s); rows alternate within each round; %d CPUs"
          % (ARGS.rounds, os.cpu_count()))
    for round_number in range(1, ARGS.rounds + 1):
        for count in sessions:
            messages = ARGS.messages_1 if count == 1 else ARGS.messages_16
            for row in rows:
                elapsed, cpu = send(rig, row, count, messages, ARGS.cell_timeout)
                line = {"round": round_number, "row": row, "sessions": count,
                        "messages": messages, "seconds": round(elapsed, 4),
                        "rate": round(messages / elapsed, 1),
                        "filter_cpu_us": round(cpu * 1e6 / messages, 1)}
                results.append(line)
                print("  round %d, %2d sessions, %-9s %7.1f msgs/s" %
                      (round_number, count, row, line["rate"]), flush=True)
    return rows, sessions, results


def table(rows, sessions, results):
    def cells(row, count):
        return [r for r in results if r["row"] == row and r["sessions"] == count]

    def ratio(line):
        alone = [r for r in results if r["row"] == "alone" and r["sessions"] == line["sessions"]
                 and r["round"] == line["round"]][0]
        return line["rate"] / alone["rate"]

    head = "| row | " + " | ".join("%d session%s" % (c, "" if c == 1 else "s") for c in sessions)
    head += " | filter CPU per message, µs (%d) |" % sessions[-1]
    lines = [head, "|---" * (len(sessions) + 2) + "|"]
    for row in rows:
        parts = []
        for count in sessions:
            here = cells(row, count)
            rate = statistics.median(r["rate"] for r in here)
            if row == "alone":
                parts.append("1.00 (%.0f msgs/s)" % rate)
            else:
                ratios = sorted(ratio(r) for r in here)
                spread = " (%.2f–%.2f)" % (ratios[0], ratios[-1]) if len(ratios) > 1 else ""
                parts.append("%.2f%s" % (statistics.median(ratios), spread))
        cpu = "—" if row == "alone" else "%.0f" % statistics.median(
            r["filter_cpu_us"] for r in cells(row, sessions[-1]))
        lines.append("| %s | %s | %s |" % (ROW_BY_NAME[row][3], " | ".join(parts), cpu))
    return "\n".join(lines)


def inside():
    rig = Rig(ARGS.bin_dir, ARGS.daemon)
    try:
        rig.start()
        if ARGS.trace:
            trace(rig)
            return 0
        rows, sessions, results = measure(rig)
        for server in ("default", "1rt", "other", "otherdefault"):
            sent = sum(r["messages"] for r in results if SERVER_OF.get(r["row"]) == server)
            sent += 20 * sum(1 for row in rows if SERVER_OF.get(row) == server)
            if not sent:
                continue
            # A worker holds its log lines for up to 10 ms.
            wait_until(lambda: rig.verdict_lines(server) >= sent, timeout=2)
            seen = rig.verdict_lines(server)
            if seen < sent:
                print("warning: tessvane (%s) logged %d verdicts for %d messages" %
                      (server, seen, sent))
        if ARGS.keep:
            with open(ARGS.keep, "w") as handle:
                for line in results:
                    handle.write(json.dumps(line) + "\n")
        print()
        print("Ratio to Postfix alone in the same round, median (lowest–highest):")
        print()
        print(table(rows, sessions, results))
        return 0
    finally:
        rig.stop()
        shutil.rmtree(rig.dir, ignore_errors=True)


# ---------------------------------------------------------------- namespace


def build():
    build_dir = ARGS.build_dir
    if not ARGS.no_build:
        print("== building (RelWithDebInfo) in %s" % build_dir, flush=True)
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DTESSVANE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "-j%d" % (os.cpu_count() or 1),
                        "--target", "tessvane", "bench-null-filter"], check=True,
                       stdout=subprocess.DEVNULL)
    ARGS.bin_dir = os.path.join(build_dir, "bench")
    ARGS.daemon = ARGS.daemon or os.path.join(build_dir, "src", "daemon", "tessvane")


def missing_prerequisite():
    if os.geteuid() != 0:
        return "needs root (a network namespace, Postfix, NSD on port 53)"
    for tool in ("ip", "postfix", "smtp-source", "nsd") + (("tcpdump",) if ARGS.trace else ()):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/install-deps)" % tool
    return None


def outside(argv):
    reason = missing_prerequisite()
    if reason:
        print("bench/run mta: " + reason, file=sys.stderr)
        return 2
    build()
    return run_in_namespace([sys.executable, os.path.abspath(__file__), "--inside",
                             "--bin-dir", ARGS.bin_dir, "--daemon", ARGS.daemon] + argv,
                            "tessvane-bench-mta", INNER_LIMIT_S, (MX, NAMESERVER))


def main():
    global ARGS
    parser = argparse.ArgumentParser(prog="bench/run mta", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sessions", default="1 16")
    parser.add_argument("--messages-1", type=int, default=1000)
    parser.add_argument("--messages-16", type=int, default=4000)
    parser.add_argument("--rows", default=DEFAULT_ROWS)
    parser.add_argument("--cell-timeout", type=int, default=120)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--daemon", help="the tessvane to measure (default: the one built)")
    parser.add_argument("--other-daemon",
                        help="a second tessvane (an older build, say) for the row other1rt")
    parser.add_argument("--keep", help="keeps the raw result lines (JSON) in this file")
    parser.add_argument("--trace", help="records the milter packets of one TCP row")
    parser.add_argument("--trace-file", help="where --trace keeps the capture")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--bin-dir", help=argparse.SUPPRESS)
    ARGS, _ = parser.parse_known_args()
    for attribute in ("build_dir", "daemon", "other_daemon", "keep", "trace_file"):
        if getattr(ARGS, attribute):
            setattr(ARGS, attribute, os.path.abspath(getattr(ARGS, attribute)))
    if ARGS.inside:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        return inside()
    # The inner run gets the same options, with the paths made absolute.
    passed = []
    for option in ("rounds", "sessions", "messages_1", "messages_16", "rows", "cell_timeout",
                   "other_daemon", "keep", "trace", "trace_file"):
        value = getattr(ARGS, option)
        if value is not None:
            passed += ["--" + option.replace("_", "-"), str(value)]
    return outside(passed)


if __name__ == "__main__":
    sys.exit(main())
