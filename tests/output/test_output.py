"""Real collab-node processes whose standard streams refuse, block or are closed, and a node
flooded with requests that Ice warns about.

Run: test_output.py PATH/TO/collab-node [unittest arguments]   (root: RefusingOutput mounts a tmpfs)"""

import errno
import fcntl
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import collabnode as cn
import icepeer as ip
from icepeer import Out

BINARY = os.environ.get("COLLAB_NODE", "")
HOST = "127.0.0.1"
PAGE = 4096
LOSS = re.compile(r"^collab-node: standard output refused (\d+) lines? \((.*)\); it takes lines again$")


class NodeWithOutput(cn.Node):
    """A node whose standard output is the given descriptor; standard error is collected."""

    def __init__(self, config, stdout_fd, margin=False):
        super().__init__(BINARY, config, margin=margin)
        self.stdout_fd = stdout_fd

    def start(self):
        self.proc = subprocess.Popen([self.binary], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.stdout_fd, stderr=subprocess.PIPE)
        t = threading.Thread(target=self._collect, args=(self.proc.stderr, self.err, self.timed_err), daemon=True)
        t.start()
        self._threads.append(t)
        return self


def set_nonblocking(fd, on):
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK if on else flags & ~os.O_NONBLOCK)


class PipeOutput:
    """Standard output into a pipe of one page that the test stops reading, then drains."""

    def __init__(self, nonblocking):
        self.read_end, self.fd = os.pipe()
        fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, PAGE)
        self.nonblocking = nonblocking
        set_nonblocking(self.fd, nonblocking)
        set_nonblocking(self.read_end, True)
        self.data = bytearray()
        self.filler = 0
        self._stop = threading.Event()
        self._reader = None
        self.loss_reason = os.strerror(errno.EAGAIN) if nonblocking else None

    def text(self):
        if self._reader is None:
            self._read_available()
        return bytes(self.data)

    def _read_available(self):
        while True:
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            self.data += chunk

    def block(self):
        """Fills the pipe with filler lines of two bytes, each written whole, while the node is quiet."""
        self._read_available()
        set_nonblocking(self.fd, True)
        for _ in range(PAGE):
            try:
                os.write(self.fd, b"#\n")
                self.filler += 1
            except BlockingIOError:
                break
        set_nonblocking(self.fd, self.nonblocking)

    def free(self):
        def run():
            while not self._stop.is_set():
                self._read_available()
                time.sleep(0.02)
        self._reader = threading.Thread(target=run, daemon=True)
        self._reader.start()

    def close(self):
        self._stop.set()
        if self._reader:
            self._reader.join(timeout=5)
        os.close(self.fd)
        os.close(self.read_end)


class FullDiskOutput:
    """Standard output appended to a file on a tmpfs of its own, which the test fills and frees."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="collab-output-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "collab-output", self.dir], check=True)
        self.path = os.path.join(self.dir, "out.txt")
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.filler_path = os.path.join(self.dir, "filler")
        self.filler = 0
        self.loss_reason = os.strerror(errno.ENOSPC)

    def text(self):
        with open(self.path, "rb") as f:
            return f.read()

    def block(self):
        """Pads the output file with filler lines to ten bytes short of a whole page, so that the
        node's next line is cut short, then fills the file system."""
        size = os.path.getsize(self.path)
        room = (-size) % PAGE
        pad = room - 10 if room >= 12 else room + PAGE - 10
        lines = [b"#" * 20 + b"\n"] * (pad // 21)
        rest = pad - 21 * len(lines)
        if rest:
            lines.append(b"#" * (rest - 1) + b"\n")
        with open(self.path, "ab") as f:
            f.write(b"".join(lines))
        self.filler = len(lines)
        with open(self.filler_path, "wb", buffering=0) as f:
            for size in (PAGE, 1):
                while True:
                    try:
                        f.write(b"\0" * size)
                    except OSError as e:
                        if e.errno != errno.ENOSPC:
                            raise
                        break

    def free(self):
        os.remove(self.filler_path)

    def close(self):
        os.close(self.fd)
        subprocess.run(["umount", self.dir], check=False)
        os.rmdir(self.dir)


def output_lines(test, raw, filler, allowed):
    """The lines of raw after the filler lines, each checked to be whole and one of allowed."""
    test.assertTrue(raw.endswith(b"\n"), "output ends inside a line: %r" % raw[-60:])
    lines = raw.decode("utf-8", "replace").split("\n")[:-1]
    fill_at = [i for i, l in enumerate(lines) if l.startswith("#")]
    test.assertEqual(len(fill_at), filler, "filler lines cut or joined: %r" % [lines[i] for i in fill_at][:5])
    if fill_at:
        test.assertEqual(fill_at, list(range(fill_at[0], fill_at[0] + filler)))
    for line in lines:
        if not line.startswith("#"):
            test.assertIn(line, allowed)
    return lines[fill_at[-1] + 1:] if fill_at else lines


class RefusingOutput(unittest.TestCase):
    """Standard output to a full tmpfs, to a pipe nobody reads and to a non-blocking pipe nobody
    reads, each freed later: sends, reports and whole lines go on."""

    CASES = [
        ("full tmpfs", FullDiskOutput),
        ("unread pipe", lambda: PipeOutput(nonblocking=False)),
        ("unread non-blocking pipe", lambda: PipeOutput(nonblocking=True)),
    ]

    def test_cases(self):
        for what, make in self.CASES:
            with self.subTest(what):
                self.run_case(make())

    def run_case(self, sink):
        old = ip.OldNode(HOST)
        pr, ps = cn.free_port(), cn.free_port()
        r = NodeWithOutput(cn.config_text(1, HOST, pr, [(3, HOST, old.port)]), sink.fd)
        s = cn.Node(BINARY, cn.config_text(2, HOST, ps, [(1, HOST, pr)]), margin=True)
        try:
            r.start()
            startup = "contact:tcp -h %s -p %d" % (HOST, old.port)
            deadline = time.monotonic() + 20
            while startup.encode() not in sink.text() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(startup.encode(), sink.text(), r.errors())
            # The old peer only answers: the node is quiet on standard output until s sends.
            sink.block()
            s.start()
            self.assertTrue(s.wait_until(lambda l: cn.bursts(l, 1)[0] >= 1, 30), (s.lines()[-5:], r.errors()))
            before = cn.bursts(s.lines(), 1)[0]
            window_start = time.monotonic()

            old.stop()
            gone = "-p %d is not answering" % old.port
            deadline = time.monotonic() + 20
            while not any(gone in l for l in r.errors()) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(any(gone in l for l in r.errors()),
                            "a report waited on standard output: %r" % r.errors())
            time.sleep(max(0.0, window_start + 9 - time.monotonic()))
            sent_meanwhile = cn.bursts(s.lines(), 1)[0] - before
            self.assertGreaterEqual(sent_meanwhile, 3, "sends waited on standard output")
            self.assertFalse([l for l in r.errors() if LOSS.match(l)], "reported before it took lines again")

            sink.free()
            allowed = {startup, "Received double 1 from 2", "Received int 1 from 2"}
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                raw = sink.text()
                if raw.count(b"#") >= sink.filler and raw.rsplit(b"#", 1)[-1].count(b"\nReceived") >= 40:
                    break
                time.sleep(0.1)
            after = output_lines(self, sink.text(), sink.filler, allowed)
            self.assertGreaterEqual(len(after), 40, "the node did not write again")

            time.sleep(0.5)
            losses = [LOSS.match(l) for l in r.errors() if l.startswith("collab-node: standard output")]
            if sink.loss_reason is None:
                self.assertEqual(losses, [], "a blocking pipe loses nothing")
            else:
                self.assertEqual(len(losses), 1, r.errors())
                self.assertIsNotNone(losses[0], r.errors())
                self.assertGreaterEqual(int(losses[0].group(1)), 10)
                self.assertEqual(losses[0].group(2), sink.loss_reason)
            self.assertTrue(r.running())
        finally:
            old.stop()
            s.stop()
            r.stop()
            sink.close()
            shutil.rmtree(r.dir, ignore_errors=True)
            shutil.rmtree(s.dir, ignore_errors=True)


class FullOutputAtStart(unittest.TestCase):
    """A node started with a standard output that is already full: its start-up walk reaches and
    announces itself to its peers and its sends begin while nobody reads; once read, the output
    holds the walk's lines in order, whole, and nothing was lost."""

    def test_walk_and_sends_go_on(self):
        sink = PipeOutput(nonblocking=False)
        self.addCleanup(sink.close)
        sink.block()
        pr, ps, refused = cn.free_port(), cn.free_port(), cn.free_port()
        s = cn.Node(BINARY, cn.config_text(2, HOST, ps, [(1, HOST, pr)])).start()
        self.addCleanup(shutil.rmtree, s.dir, True)
        self.addCleanup(s.stop)
        self.assertTrue(cn.wait_listening(HOST, ps))
        r = NodeWithOutput(cn.config_text(1, HOST, pr, [(2, HOST, ps), (3, HOST, refused)]), sink.fd, margin=True)
        self.addCleanup(shutil.rmtree, r.dir, True)
        self.addCleanup(r.stop)
        r.start()
        # Nobody reads: the peer still gets the announcement and whole bursts.
        self.assertTrue(s.wait_until(lambda l: cn.bursts(l, 1)[0] >= 2, 30), (s.lines()[-5:], r.errors()))
        held = struct.unpack("i", fcntl.ioctl(sink.read_end, termios.FIONREAD, b"\0" * 4))[0]
        self.assertGreaterEqual(held, 2 * sink.filler, "the pipe was read meanwhile")

        sink.free()
        walk = ["contact:tcp -h %s -p %d" % (HOST, ps), "contact:tcp -h %s -p %d" % (HOST, refused),
                "failed to connect to host %s:%d" % (HOST, refused), "This is the server."]
        deadline = time.monotonic() + 30
        while sink.text().count(b"\n") < sink.filler + len(walk) + 20 and time.monotonic() < deadline:
            time.sleep(0.1)
        allowed = set(walk) | {"Received double 1 from 2", "Received int 1 from 2"}
        after = output_lines(self, sink.text(), sink.filler, allowed)
        # A value the peer sent at once may print between the walk's turns, as it always could.
        self.assertEqual(after[0], walk[0])
        self.assertEqual([l for l in after if not l.startswith("Received ")], walk)
        self.assertGreaterEqual(len(after), len(walk) + 20, "the dispatches did not print again")
        self.assertEqual([l for l in r.errors() if l.startswith("collab-node: standard output")], [])
        self.assertTrue(r.running())


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port):
    deadline = time.monotonic() + 20
    while True:
        try:
            conn = ip.Connection.connect(HOST, port)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    header, _ = conn.receive()
    assert header.type == ip.VALIDATE
    return conn


class ClosedStreams(unittest.TestCase):
    """A node started with standard input, output and error closed."""

    def test_serves_sends_and_idles(self):
        pr, ps = cn.free_port(), cn.free_port()
        s = cn.Node(BINARY, cn.config_text(2, HOST, ps, [(1, HOST, pr)])).start()
        self.addCleanup(shutil.rmtree, s.dir, True)
        self.addCleanup(s.stop)
        self.assertTrue(cn.wait_listening(HOST, ps))
        r = cn.Node(BINARY, cn.config_text(1, HOST, pr, [(2, HOST, ps)]), margin=True)
        self.addCleanup(shutil.rmtree, r.dir, True)
        r.proc = subprocess.Popen(["sh", "-c", 'exec "$0" <&- >&- 2>&-', BINARY], cwd=r.dir, env=r.env)
        self.addCleanup(r.stop)
        self.assertTrue(cn.wait_listening(HOST, pr))
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (r.pid(), fd)), "/dev/null")

        self.assertTrue(s.wait_until(lambda l: cn.bursts(l, 1)[0] >= 2, 30), s.lines()[-5:])
        conn = connect(pr)
        self.addCleanup(conn.close)
        reply = conn.invoke("receiveInt", bytes(Out().int(7).int(1).int(9).data))
        self.assertEqual(reply.status, ip.OK)

        start = cpu_seconds(r.pid())
        began = time.monotonic()
        time.sleep(10)
        used = cpu_seconds(r.pid()) - start
        elapsed = time.monotonic() - began
        self.assertLess(used / elapsed, 0.01, "%.3f s of CPU in %.1f s" % (used, elapsed))
        self.assertGreaterEqual(cn.bursts(s.lines(), 1)[0], 5)
        self.assertTrue(r.running())


class LogFlood(unittest.TestCase):
    """Thousands of requests that Ice refuses with a dispatch warning each."""

    SENT = 5000
    SUMMARY = re.compile(r'^collab-node: Ice warning: (\d+) more warnings? like "dispatch exception" not written '
                         r'\(at most 5 in 1000 ms\)$')

    def test_flood_is_collapsed_and_counted(self):
        pr = cn.free_port()
        r = cn.Node(BINARY, cn.config_text(1, HOST, pr, [])).start()
        self.addCleanup(shutil.rmtree, r.dir, True)
        self.addCleanup(r.stop)
        conn = connect(pr)
        self.addCleanup(conn.close)
        request = bytes(Out().double(1.0).int(1).int(2).data)
        data = b"".join(ip.request_bytes(i + 1, "receiveDouble", request, mode=ip.IDEMPOTENT)
                        for i in range(self.SENT))
        began = time.monotonic()
        sender = threading.Thread(target=conn.send, args=(data,), daemon=True)
        sender.start()
        conn.sock.settimeout(60)
        statuses = [ip.parse_reply(*conn.receive()).status for _ in range(self.SENT)]
        sender.join(timeout=10)
        self.assertEqual(set(statuses), {ip.UNKNOWN_LOCAL})
        elapsed = time.monotonic() - began

        reply = conn.invoke("receiveInt", bytes(Out().int(7).int(1).int(9).data))
        self.assertEqual(reply.status, ip.OK)
        self.assertTrue(r.wait_until(lambda l: "Received int 7 from 9" in l, 10))

        def accounted():
            errors = r.reports()
            written = len([l for l in errors if re.match(r"^collab-node: Ice warning: dispatch exception: ", l)])
            held = sum(int(m.group(1)) for m in map(self.SUMMARY.match, errors) if m)
            return errors, written, held
        deadline = time.monotonic() + 10
        while sum(accounted()[1:]) < self.SENT and time.monotonic() < deadline:
            time.sleep(0.1)
        errors, written, held = accounted()
        self.assertEqual(written + held, self.SENT, "every warning is written or counted: %r" % errors[-10:])
        self.assertGreater(held, 0)
        # Five warnings of one line each and one count per started second, at most; no line of
        # Ice's build tree's sources.
        seconds = elapsed + 3
        self.assertLessEqual(written, 5 * (seconds + 1), errors[:20])
        self.assertEqual([l for l in errors if not l.startswith("collab-node: Ice warning: ")], [], errors[:20])
        self.assertEqual([l for l in errors if re.search(r"\.(cpp|h):\d+", l)], [], errors[:5])
        self.assertLessEqual(len(errors), (5 + 1) * (seconds + 1), errors[:40])
        operations = [re.search(r"; operation: (\w+)", l) for l in errors if not self.SUMMARY.match(l)]
        self.assertEqual({m.group(1) if m else None for m in operations}, {"receiveDouble"})
        self.assertTrue(r.running())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
