#!/usr/bin/python3
"""A member of a collab-node group, written in Python on Ice for Python.

It reads local.cfg as a node does, serves the Contact object under the node's adapter name and
identity, reaches and announces itself to its peers, accepts the members that announce
themselves, and prints the values it receives in the node's line format. Each line typed on its
standard input goes to all its contacts as a string. It stops at the end of its input or on
Ctrl-C.

    cd node7 && /usr/bin/python3 collab_member.py [--config local.cfg] [--slice ICELayer.ice]

The contract is loaded at run time from --slice, else from $COLLAB_SLICE, else from where the
package installs it, else from the repository's slice/ beside this example.
"""

import argparse
import math
import os
import re
import select
import signal
import stat
import sys
import threading

import Ice

NAME = "collab_member"
INSTALLED_SLICE = ("/usr/share/collab/slice/ICELayer.ice", "/usr/local/share/collab/slice/ICELayer.ice")
REPOSITORY_SLICE = os.path.normpath(
    os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "slice", "ICELayer.ice"))

# What a node sets for itself: encoding 1.0 for nodes of the 3.2 line, no call or connection
# attempt waits more than 2 s, one connection's requests dispatched in order, and an incoming
# connection idle for 30 s closed without heartbeats.
NODE_PROPERTIES = {
    "Ice.Default.EncodingVersion": "1.0",
    "Ice.Default.InvocationTimeout": "2000",
    "Ice.Override.ConnectTimeout": "2000",
    "Ice.ThreadPool.Server.Serialize": "1",
    "Ice.ACM.Server.Timeout": "30",
    "Ice.ACM.Server.Close": "4",
    "Ice.ACM.Server.Heartbeat": "0",
}

MAX_CONFIG_BYTES = 1 << 20  # a group's local.cfg is a few lines
MAX_CONTACTS = 20000  # entries that announcements may add, as a node allows by default
MAX_IN_FLIGHT = 1000  # string calls not yet answered; reading input waits beyond this
MAX_LINE_BYTES = 64 * 1024  # a longer input line goes out in pieces of this size
STRING_TAG = 1
STOP_WAIT_SECONDS = 5.0  # at the end of input, for the last calls (each is bounded by 2 s)

STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}

NUMBER = re.compile(r"-?[0-9]+\Z")


class Failure(Exception):
    """A reason to stop at start, said in one line on standard error."""


def fail(message):
    sys.stderr.write("%s: %s\n" % (NAME, printable(message)))
    sys.stderr.flush()
    return 1


# --- local.cfg -----------------------------------------------------------------------------


class Config:
    def __init__(self, own_id, host, port, peers):
        self.own_id = own_id
        self.host = host
        self.port = port
        self.peers = peers  # (id, host, port) in file order


def read_bytes(path):
    """The file's bytes, read only when it is a regular file (a FIFO is never waited on)."""
    where = os.path.abspath(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        raise Failure("no %s: create it with a line host:ID:HOST:PORT and a line ID:HOST:PORT for each peer" % where)
    except OSError as e:
        raise Failure("%s cannot be opened (%s)" % (where, e.strerror))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise Failure("%s is not a regular file" % where)
        data = os.read(fd, MAX_CONFIG_BYTES + 1)
        chunk = data
        while chunk and len(data) <= MAX_CONFIG_BYTES:
            chunk = os.read(fd, MAX_CONFIG_BYTES + 1 - len(data))
            data += chunk
    except OSError as e:
        raise Failure("%s cannot be read (%s)" % (where, e.strerror))
    finally:
        os.close(fd)
    if len(data) > MAX_CONFIG_BYTES:
        raise Failure("%s is larger than %d bytes" % (where, MAX_CONFIG_BYTES))
    return data


def number(text, low, high):
    if not NUMBER.match(text):
        return None
    value = int(text)
    return value if low <= value <= high else None


def parse_config(data, name="local.cfg"):
    """The node's format, read strictly: a line this accepts means the same to a node, and
    anything else stops the member with the line's number.
        #comment             host:ID:HOST:PORT (once; the port after the last ':')
        ID:HOST:PORT         (a host without ':', as a node reads the host up to the second ':')
    """
    own = None
    peers = []
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    for number_of_line, raw in enumerate(lines, 1):
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        where = "line %d of %s" % (number_of_line, name)
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise Failure("%s is not UTF-8" % where)
        if line.startswith("#"):
            continue
        if line.startswith("host:"):
            if own is not None:
                raise Failure("%s is a second host line; keep one" % where)
            own_id, _, rest = line[len("host:"):].partition(":")
            host, _, port = rest.rpartition(":")
            own = (number(own_id, -2**31, 2**31 - 1), host, number(port, 1, 65535))
            if own[0] is None or not host or any(c.isspace() for c in host) or own[2] is None:
                raise Failure("%s is not of the form host:ID:HOST:PORT (a port from 1 to 65535)" % where)
            continue
        fields = line.split(":")
        peer = None
        if len(fields) == 3 and fields[1] and not any(c.isspace() for c in fields[1]):
            peer = (number(fields[0], -2**31, 2**31 - 1), fields[1], number(fields[2], 1, 65535))
        if peer is None or None in peer:
            raise Failure("%s is not of the form ID:HOST:PORT (a host without ':', a port from 1 to 65535)"
                          " nor a comment starting with #" % where)
        peers.append(peer)
    if own is None:
        raise Failure("%s has no host line: add one of the form host:ID:HOST:PORT" % name)
    return Config(own[0], own[1], own[2], peers)


# --- output --------------------------------------------------------------------------------


def printable(text):
    """As a node of a closed group prints a string: each UTF-8 byte of a control character (C0,
    DEL and C1: U+0000-U+001F, U+007F-U+009F), of a character that prints as nothing or
    reorders the line (INVISIBLE) and of the backslash as \\xHH, everything else as it came, so
    that a sender cannot end a line or start another, and no text prints as another does. (Ice
    for Python refuses a string that is not UTF-8 before it reaches the servant.)"""
    return "".join(escaped(c) if must_escape(ord(c)) else c for c in text)


# Unicode's format characters, the code points it says to ignore when they cannot be shown, and
# its line and paragraph separators, as the node escapes them.
INVISIBLE = ((0x00AD, 0x00AD), (0x034F, 0x034F), (0x0600, 0x0605), (0x061C, 0x061C),
             (0x06DD, 0x06DD), (0x070F, 0x070F), (0x0890, 0x0891), (0x08E2, 0x08E2),
             (0x115F, 0x1160), (0x17B4, 0x17B5), (0x180B, 0x180F), (0x200B, 0x200F),
             (0x2028, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164), (0xFE00, 0xFE0F),
             (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFFB), (0x110BD, 0x110BD),
             (0x110CD, 0x110CD), (0x13430, 0x1345F), (0x1BCA0, 0x1BCA3), (0x1D173, 0x1D17A),
             (0xE0000, 0xE0FFF))


def must_escape(point):
    return (point < 0x20 or 0x7F <= point <= 0x9F or point == 0x5C
            or any(low <= point <= high for low, high in INVISIBLE))


def escaped(char):
    return "".join("\\x%02x" % byte for byte in char.encode("utf-8"))


def double_text(value):
    """As a C++ stream writes a double by default: %g, precision 6, and the sign of a NaN."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return "%g" % value


class Output:
    """Whole lines to standard output, one writer at a time, each flushed."""

    def __init__(self):
        self._lock = threading.Lock()

    def line(self, text):
        data = (text + "\n").encode("utf-8", "replace")
        with self._lock:
            try:
                sys.stdout.buffer.write(data)
                sys.stdout.buffer.flush()
            except (OSError, ValueError):
                pass  # a reader that went away costs that line only


# --- contacts and the servant --------------------------------------------------------------


class Contacts:
    """The proxies values go to, in the order they were added; duplicates are kept, as a node
    keeps them."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def add(self, proxy):
        with self._lock:
            if len(self._entries) >= MAX_CONTACTS:
                return False
            self._entries.append(proxy)
            return True

    def snapshot(self):
        with self._lock:
            return list(self._entries)


def make_servant(net, output, contacts):
    class ContactI(net.Contact):
        def receiveMatrix(self, matrix, tag, senderId, current=None):
            pass

        def receiveDouble(self, value, tag, senderId, current=None):
            output.line("Received double %s from %d" % (double_text(value), senderId))

        def receiveInt(self, value, tag, senderId, current=None):
            output.line("Received int %d from %d" % (value, senderId))

        def receiveString(self, value, tag, senderId, current=None):
            output.line("Received string %s from %d" % (printable(value), senderId))

        def announce(self, contact, current=None):
            # A null proxy would be an entry that every later send fails at.
            if contact is None:
                return
            if not contacts.add(contact):
                raise RuntimeError("announced proxy refused: this member holds %d contacts" % MAX_CONTACTS)

    return ContactI()


# --- sending -------------------------------------------------------------------------------


class Sender:
    """Starts one asynchronous receiveString per contact and returns; at most MAX_IN_FLIGHT
    calls are unanswered at once. A contact that stops answering is reported once, and once
    more when it answers again."""

    def __init__(self, own_id):
        self._own_id = own_id
        self._idle = threading.Condition()
        self._in_flight = 0
        self._failing = set()

    def send(self, contacts, text):
        for proxy in contacts.snapshot():
            with self._idle:
                self._idle.wait_for(lambda: self._in_flight < MAX_IN_FLIGHT)
                self._in_flight += 1
            # The lock is not held here: a call that has already ended runs its callback at once.
            try:
                future = proxy.receiveStringAsync(text, STRING_TAG, self._own_id)
            except Ice.Exception as e:
                self._ended(proxy, e)
                continue
            future.add_done_callback(lambda f, p=proxy: self._ended(p, f.exception()))

    def _ended(self, proxy, error):
        name = printable(str(proxy))
        with self._idle:
            self._in_flight -= 1
            self._idle.notify_all()
            if error is not None and name not in self._failing:
                self._failing.add(name)
                report = "contact %s is not answering (%s); it stays in the list" % (name, type(error).__name__)
            elif error is None and name in self._failing:
                self._failing.discard(name)
                report = "contact %s answers again" % name
            else:
                return
        sys.stderr.write("%s: %s\n" % (NAME, report))
        sys.stderr.flush()

    def wait(self, seconds):
        with self._idle:
            return self._idle.wait_for(lambda: self._in_flight == 0, timeout=seconds)


# --- start-up ------------------------------------------------------------------------------


class InputLines:
    """Standard input line by line, read so that a stop signal ends the wait wherever it lands.
    A blocking read misses a signal that arrives after Python last looked for one and before the
    read begins; the signal's byte on the wakeup pipe does not get lost, so waiting for either the
    input or that pipe always returns, and Python then runs the signal's handler."""

    def __init__(self, fd, max_bytes):
        self._fd = fd
        self._max = max_bytes
        self._buffer = b""
        self._ended = False
        self._wakeup, write_end = os.pipe()
        os.set_blocking(write_end, False)
        signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)

    def readline(self):
        """The next line with its line feed, at most max_bytes of it; b"" at the end of input."""
        while True:
            cut = self._buffer.find(b"\n", 0, self._max)
            if cut >= 0 or len(self._buffer) >= self._max or self._ended:
                size = cut + 1 if cut >= 0 else min(len(self._buffer), self._max)
                line, self._buffer = self._buffer[:size], self._buffer[size:]
                return line
            ready, _, _ = select.select([self._fd, self._wakeup], [], [])
            if self._wakeup in ready:
                os.read(self._wakeup, 512)
            if self._fd in ready:
                chunk = os.read(self._fd, 65536)
                self._buffer += chunk
                self._ended = not chunk


def slice_path(option):
    if option:
        return option
    if os.environ.get("COLLAB_SLICE"):
        return os.environ["COLLAB_SLICE"]
    for path in INSTALLED_SLICE:
        if os.path.isfile(path):
            return path
    return REPOSITORY_SLICE


def load_contract(path):
    if not os.path.isfile(path):
        raise Failure("the contract %s is not a file: give its path with --slice or COLLAB_SLICE" % path)
    try:
        Ice.loadSlice("", [path])
    except RuntimeError as e:
        raise Failure("the contract %s does not load (%s)" % (path, e))
    return sys.modules["mirvek.net"]


def endpoint_text(host, port):
    quoted = '"%s"' % host if ":" in host else host
    return "tcp -p %d -h %s:udp -p %d -h %s" % (port, quoted, port, quoted)


def walk_peers(communicator, net, config, own_proxy, output, contacts):
    """As a node does: for each peer but itself, its proxy text, then a check that it is a
    Contact, this member's own proxy announced to it and the peer added; or two failure lines."""
    for peer_id, host, port in config.peers:
        if peer_id == config.own_id:
            continue
        text = "contact:tcp -h %s -p %d" % (host, port)
        output.line(text)
        try:
            peer = net.ContactPrx.checkedCast(communicator.stringToProxy(text))
            if peer is None:
                raise Failure("not a Contact")
            peer.announce(own_proxy)
            contacts.add(peer)
        except (Ice.Exception, Failure):
            output.line("failed to connect to host %s:%d" % (host, port))
            output.line("This is the server.")


def run(communicator, net, config):
    output = Output()
    contacts = Contacts()
    endpoints = endpoint_text(config.host, config.port)
    try:
        adapter = communicator.createObjectAdapterWithEndpoints("MIRVEK.Collab", endpoints)
        identity = Ice.stringToIdentity("contact")
        adapter.add(make_servant(net, output, contacts), identity)
        adapter.activate()
    except Ice.Exception as e:
        raise Failure("cannot listen on %s (%s): give this member a free port of this machine in the host line"
                      % (endpoints, type(e).__name__))
    # Ice's threads have all started, with the stop signals blocked: from here on only this
    # thread takes them, and they interrupt its wait for input.
    lines = InputLines(sys.stdin.fileno(), MAX_LINE_BYTES)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    own_proxy = net.ContactPrx.uncheckedCast(adapter.createProxy(identity))
    walk_peers(communicator, net, config, own_proxy, output, contacts)

    sender = Sender(config.own_id)
    while True:
        raw = lines.readline()
        if not raw:
            break
        if raw.endswith(b"\n"):
            raw = raw[:-1]
        sender.send(contacts, raw.decode("utf-8", "replace"))
    sender.wait(STOP_WAIT_SECONDS)


def main(argv):
    parser = argparse.ArgumentParser(prog=NAME, description="A member of a collab-node group.")
    parser.add_argument("--config", default="local.cfg", help="the member's local.cfg (default: ./local.cfg)")
    parser.add_argument("--slice", help="the contract ICELayer.ice (default: $COLLAB_SLICE or the installed one)")
    options = parser.parse_args(argv)
    # Ctrl-C and SIGTERM both stop the member where it waits. A thread inherits the signal mask of
    # the thread that starts it, so Ice's threads, started while these are blocked, never take them.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        config = parse_config(read_bytes(options.config), os.path.basename(options.config))
        net = load_contract(slice_path(options.slice))
        data = Ice.InitializationData()
        data.properties = Ice.createProperties()
        for key, value in NODE_PROPERTIES.items():
            data.properties.setProperty(key, value)
        with Ice.initialize(data) as communicator:
            run(communicator, net, config)
    except Failure as e:
        return fail(str(e))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
