#!/usr/bin/python3
"""An independent reader of the Received-SPF field, written from the grammar
of RFC 7208 9.1 and the RFC 5322 rules it draws on (FWS, CFWS, comment,
dot-atom, quoted-string), for checking what a program writes.

    header-field   = "Received-SPF:" [CFWS] result FWS [comment FWS]
                     [ key-value-list ] CRLF
    key-value-list = key-value-pair *( ";" [CFWS] key-value-pair ) [";"]
    key-value-pair = key [CFWS] "=" ( dot-atom / quoted-string )
    key            = "client-ip" / "envelope-from" / "helo" / "problem" /
                     "receiver" / "identity" / "mechanism" / name
    name           = ALPHA *( ALPHA / DIGIT / "-" / "_" / "." )

parse(value) takes the field's value (after "Received-SPF:", folded or not)
and returns a ReceivedSpf, or raises GrammarError naming the first byte that
the grammar does not allow. Comments are returned with their escapes
undone; values of quoted strings unquoted.

Run without arguments, it checks itself against a table of fields it must
accept and reject (exit status 0 when all hold). Given a FILE of header
fields (CR LF or LF line ends, folded lines starting with white space), it
prints one line per Received-SPF field: its parse as JSON {"result",
"comment", "pairs"}, or "error: " and what the grammar does not allow.

Usage: received_spf_reader.py [FILE]
"""

import collections
import json
import re
import string
import sys

RESULTS = ("pass", "fail", "softfail", "neutral", "none", "temperror", "permerror")
KNOWN_KEYS = ("client-ip", "envelope-from", "helo", "problem", "receiver", "identity",
              "mechanism")
WSP = " \t"
ATEXT = set(string.ascii_letters + string.digits + "!#$%&'*+-/=?^_`{|}~")
# RFC 5322 ctext and qtext: printable US-ASCII but for the delimiters.
CTEXT = set(chr(c) for c in range(33, 127)) - set("()\\")
QTEXT = set(chr(c) for c in range(33, 127)) - set('"\\')
VCHAR = set(chr(c) for c in range(33, 127))
NAME = re.compile(r"[A-Za-z][A-Za-z0-9\-_.]*")

ReceivedSpf = collections.namedtuple("ReceivedSpf", "result comment pairs")


class GrammarError(ValueError):
    pass


class _Reader:
    def __init__(self, text):
        self.text = text
        self.at = 0

    def peek(self):
        return self.text[self.at] if self.at < len(self.text) else ""

    def fail(self, what):
        raise GrammarError("%s at byte %d: %r" % (what, self.at, self.text[self.at:self.at + 20]))

    def fws(self):
        """FWS: ([*WSP CRLF] 1*WSP); True when any was passed."""
        start = self.at
        while True:
            while self.peek() in WSP and self.peek():
                self.at += 1
            if self.text.startswith("\r\n", self.at) and self.at + 2 < len(self.text) \
                    and self.text[self.at + 2] in WSP:
                self.at += 2
                continue
            return self.at > start

    def comment(self):
        """comment = "(" *([FWS] ccontent) [FWS] ")"; the text inside."""
        if self.peek() != "(":
            self.fail("comment expected")
        self.at += 1
        out = []
        while True:
            if self.fws():
                out.append(" ")
            c = self.peek()
            if c == ")":
                self.at += 1
                return "".join(out)
            if c == "(":
                out.append("(" + self.comment() + ")")
            elif c == "\\":
                self.at += 1
                if self.peek() not in VCHAR | set(WSP) or not self.peek():
                    self.fail("bad quoted-pair in comment")
                out.append(self.peek())
                self.at += 1
            elif c in CTEXT:
                out.append(c)
                self.at += 1
            else:
                self.fail("byte not allowed in a comment")

    def cfws(self):
        """[CFWS]: folding white space and comments; the comments seen."""
        comments = []
        while True:
            self.fws()
            if self.peek() == "(":
                comments.append(self.comment())
            else:
                return comments

    def quoted_string(self):
        self.at += 1
        out = []
        while True:
            if self.fws():
                out.append(" ")
            c = self.peek()
            if c == '"':
                self.at += 1
                return "".join(out)
            if c == "\\":
                self.at += 1
                if not self.peek() or self.peek() not in VCHAR | set(WSP):
                    self.fail("bad quoted-pair in a quoted string")
                out.append(self.peek())
                self.at += 1
            elif c in QTEXT:
                out.append(c)
                self.at += 1
            else:
                self.fail("byte not allowed in a quoted string")

    def dot_atom_text(self):
        start = self.at
        while True:
            run = self.at
            while self.peek() and self.peek() in ATEXT:
                self.at += 1
            if self.at == run:
                self.fail("atext expected")
            if self.peek() != ".":
                return self.text[start:self.at]
            self.at += 1

    def value(self):
        """dot-atom / quoted-string, each with its optional CFWS."""
        self.cfws()
        value = self.quoted_string() if self.peek() == '"' else self.dot_atom_text()
        self.cfws()
        return value


def parse(value):
    text = value.replace("\r\n", "\n").replace("\n", "\r\n")
    reader = _Reader(text)
    reader.cfws()
    match = re.compile(r"[a-z]+", re.IGNORECASE).match(text, reader.at)
    if not match or match.group(0).lower() not in RESULTS:
        reader.fail("result expected")
    result = match.group(0).lower()
    reader.at = match.end()
    comment = None
    pairs = collections.OrderedDict()
    if reader.at == len(text):
        raise GrammarError("FWS expected after the result")
    if not reader.fws():
        reader.fail("FWS expected after the result")
    if reader.peek() == "(":
        comment = reader.comment()
        if reader.at < len(text) and not reader.fws():
            reader.fail("FWS expected after the comment")
    while reader.at < len(text):
        name = NAME.match(text, reader.at)
        if not name:
            reader.fail("key expected")
        key = name.group(0)
        if key in pairs:
            reader.fail("key given twice")
        reader.at = name.end()
        reader.cfws()
        if reader.peek() != "=":
            reader.fail("'=' expected")
        reader.at += 1
        pairs[key] = reader.value()
        if reader.at == len(text):
            break
        if reader.peek() != ";":
            reader.fail("';' expected between pairs")
        reader.at += 1
        reader.cfws()
    return ReceivedSpf(result, comment, dict(pairs))


# (field value, the parse it must give, or None when it must be rejected)
SELF_CHECKS = [
    ('pass (mybox.example.org: domain of\r\n myname@example.com designates 192.0.2.1 as '
     'permitted sender)\r\n    receiver=mybox.example.org; client-ip=192.0.2.1;\r\n'
     '    envelope-from="myname@example.com"; helo=foo.example.com;',
     ReceivedSpf("pass", "mybox.example.org: domain of myname@example.com designates 192.0.2.1 "
                 "as permitted sender",
                 {"receiver": "mybox.example.org", "client-ip": "192.0.2.1",
                  "envelope-from": "myname@example.com", "helo": "foo.example.com"})),
    ("fail (a \\(b\\) c) client-ip=\"2001:db8::1\"; problem=\"x \\\" y\"",
     ReceivedSpf("fail", "a (b) c", {"client-ip": "2001:db8::1", "problem": 'x " y'})),
    ("none", None),                                   # FWS must follow the result
    ("passed (x)", None),                             # not a result word
    ("pass (x) helo=a..b", None),                     # not a dot-atom
    ("pass (x) envelope-from=a@b", None),             # '@' needs quoting
    ("pass (x) helo=a helo=b", None),                 # ';' between pairs
    ("pass (x) helo=a; helo=b", None),                # a key twice
    ("pass (unclosed helo=a", None),
    ('pass (x) helo="unclosed', None),
    ("pass (x)\r\nhelo=a", None),                     # a fold needs white space after it
    ("pass (x) helo=\x01", None),
]


def self_check():
    failures = 0
    for value, expected in SELF_CHECKS:
        try:
            got = parse(value)
        except GrammarError as error:
            got = None
            reason = str(error)
        else:
            reason = ""
        if got != expected:
            failures += 1
            print("FAIL %r: got %r %s, expected %r" % (value, got, reason, expected))
    print("%d of %d checks hold" % (len(SELF_CHECKS) - failures, len(SELF_CHECKS)))
    return 1 if failures else 0


def fields_of(text):
    """(name, value) of each field of a header block, folds kept as CR LF."""
    fields = []
    for line in text.replace("\r\n", "\n").split("\n"):
        if line[:1] in (" ", "\t") and fields:
            fields[-1][1] += "\r\n" + line
        elif line:
            name, _, value = line.partition(":")
            fields.append([name, value])
    return fields


def read_file(path):
    with open(path, encoding="latin-1", newline="") as handle:
        text = handle.read()
    for name, value in fields_of(text):
        if name.lower() != "received-spf":
            continue
        try:
            print(json.dumps(parse(value)._asdict(), sort_keys=True))
        except GrammarError as error:
            print("error: %s" % error)
    return 0


if __name__ == "__main__":
    sys.exit(read_file(sys.argv[1]) if len(sys.argv) > 1 else self_check())
