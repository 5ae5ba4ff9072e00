"""collab-node under a service manager: readiness, status and stopping through NOTIFY_SOCKET,
and the journal priorities of its standard error lines when JOURNAL_STREAM names that stream."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
import icepeer as ip  # noqa: E402
from collabnode import Node, config_text, free_port, wait_listening  # noqa: E402

BINARY = os.environ["COLLAB_NODE"]
HOST = "127.0.0.1"


class NotifySocket:
    """The service manager's end: an AF_UNIX datagram socket whose messages a thread collects."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.messages = []
        self._lock = threading.Lock()
        self._open = True
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        while self._open:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.messages.append(data.decode())

    def taken(self):
        with self._lock:
            return list(self.messages)

    def states(self):
        """Every NAME=VALUE the node sent, in order."""
        return [line for message in self.taken() for line in message.split("\n") if line]

    def wait_for(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not predicate(self.states()):
            time.sleep(0.05)
        return predicate(self.states())

    def close(self):
        self._open = False
        self._thread.join(timeout=5)
        self.sock.close()


class Readiness(unittest.TestCase):
    """READY=1 once the node listens and its walk is done, STATUS naming its contacts, STOPPING=1."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collab-notify-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.notify = NotifySocket(self.dir)
        self.addCleanup(self.notify.close)

    def node(self, own_id, port, peers):
        env = dict(os.environ, NOTIFY_SOCKET=self.notify.path)
        node = Node(BINARY, config_text(own_id, HOST, port, peers), env=env, margin=True)
        self.addCleanup(shutil.rmtree, node.dir, True)
        self.addCleanup(node.stop)
        return node

    def test_ready_after_the_walk_status_follows_the_contacts_and_stopping_on_sigterm(self):
        # A peer that takes connections and never answers: the walk waits on it for its bound.
        silent = socket.socket()
        silent.bind((HOST, 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        port, silent_port, late_port = free_port(), silent.getsockname()[1], free_port()
        node = self.node(1, port, [(2, HOST, silent_port), (3, HOST, late_port)]).start()

        readable, _, _ = select.select([silent], [], [], 20)
        self.assertTrue(readable, "the walk never reached the silent peer")
        # The node listens and walks, but is not ready while the walk waits on the silent peer.
        self.assertTrue(wait_listening(HOST, port))
        self.assertNotIn("READY=1", self.notify.states())

        self.assertTrue(self.notify.wait_for(lambda s: "READY=1" in s), self.notify.states())
        self.assertIn("This is the server.", node.lines(), "READY=1 came before the walk ended")
        status = [s for s in self.notify.states() if s.startswith("STATUS=")]
        self.assertEqual(status[0], "STATUS=listening on %s port %d, 0 contacts" % (HOST, port))

        # Peer 3 starts late and announces itself: the status follows, without a restart.
        late = Node(BINARY, config_text(3, HOST, late_port, [(1, HOST, port)]), margin=True).start()
        self.addCleanup(shutil.rmtree, late.dir, True)
        self.addCleanup(late.stop)
        self.assertTrue(self.notify.wait_for(
            lambda s: "STATUS=listening on %s port %d, 1 contact" % (HOST, port) in s), self.notify.states())
        self.assertNotIn("STOPPING=1", self.notify.states())

        node.signal(signal.SIGTERM)
        self.assertEqual(node.wait_exit(), -signal.SIGTERM, "the signal still ends the node as before")
        self.assertEqual(self.notify.states().count("STOPPING=1"), 1, self.notify.states())
        self.assertEqual(self.notify.states().count("READY=1"), 1)

    def test_sigint_during_the_walk_stops_the_node(self):
        silent = socket.socket()
        silent.bind((HOST, 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        node = self.node(1, free_port(), [(2, HOST, silent.getsockname()[1])]).start()
        self.assertTrue(select.select([silent], [], [], 20)[0])
        node.signal(signal.SIGINT)
        self.assertEqual(node.wait_exit(), -signal.SIGINT)
        self.assertEqual(self.notify.states(), ["STOPPING=1"])


def journal_stream_of(path):
    status = os.stat(path)
    return "%d:%d" % (status.st_dev, status.st_ino)


class JournalPriorities(unittest.TestCase):
    """Standard error to a file that JOURNAL_STREAM names: each line starts with its priority."""

    def run_node(self, config, journal, act=None, settings=None):
        """Runs a node with standard error to a file and JOURNAL_STREAM set by journal(path);
        act(path of that file) runs while it does, then SIGTERM stops it. Standard output goes to the
        file "stdout" beside it. Returns the exit status, standard output and the file's lines."""
        directory = tempfile.mkdtemp(prefix="collab-journal-")
        self.addCleanup(shutil.rmtree, directory, True)
        if config is not None:
            with open(os.path.join(directory, "local.cfg"), "w") as f:
                f.write(config)
        errors = os.path.join(directory, "stderr")
        output = os.path.join(directory, "stdout")
        with open(errors, "wb") as err, open(output, "wb") as out:
            env = dict(os.environ, JOURNAL_STREAM=journal(errors))
            if settings is not None:
                env["ICE_CONFIG"] = os.path.join(directory, "ice.cfg")
                with open(env["ICE_CONFIG"], "w") as f:
                    f.write(settings)
            proc = subprocess.Popen([BINARY], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)
            try:
                if act:
                    act(errors)
                    proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(timeout=5)
        with open(output) as f:
            printed = f.read()
        with open(errors) as f:
            return proc.returncode, printed, f.read().splitlines()

    def wait_for_line(self, path, pattern):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    if re.search(pattern, f.read(), re.M):
                        return
            time.sleep(0.05)
        self.fail("no line like %r in %s" % (pattern, path))

    def refused_dispatch(self, port):
        """Makes the node log one of Ice's dispatch warnings, then waits for it in the file."""
        def act(errors):
            self.assertTrue(wait_listening(HOST, port))
            conn = ip.Connection.connect(HOST, port)
            try:
                header, _ = conn.receive()
                self.assertEqual(header.type, ip.VALIDATE)
                request = bytes(ip.Out().double(1.0).int(1).int(2).data)
                reply = conn.invoke("receiveDouble", request, mode=ip.IDEMPOTENT)
                self.assertEqual(reply.status, ip.UNKNOWN_LOCAL)
            finally:
                conn.close()
            self.wait_for_line(errors, r"Ice warning: ")
            # The walk's last line, which the test asserts after the signal.
            self.wait_for_line(os.path.join(os.path.dirname(errors), "stdout"), r"^This is the server\.$")
        return act

    def without_mode_line(self, lines):
        """The lines but the one that says how the node runs, which is news: a notice (<6>)."""
        mode = [l for l in lines if re.match(r"^<\d>collab-node: node \d+ listens on ", l)]
        self.assertEqual(len(mode), 1, lines)
        self.assertTrue(mode[0].startswith("<6>"), mode)
        return [l for l in lines if l not in mode]

    def test_each_kind_of_line_carries_its_priority(self):
        # A start that fails (no local.cfg): an error.
        status, _, lines = self.run_node(None, journal_stream_of)
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("<3>collab-node: "), lines)

        # Port 0 in local.cfg: the node's own warning.
        status, _, lines = self.run_node("host:1:%s:0\n" % HOST, journal_stream_of,
                                         lambda errors: self.wait_for_line(errors, r"gives no port"))
        self.assertEqual(status, -signal.SIGTERM)
        lines = self.without_mode_line(lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("<4>collab-node: warning: the host line of local.cfg"), lines)

        # An Ice setting that Ice does not know, which it warns of as it reads the settings, before
        # any communicator is made: Ice's warning too.
        status, _, lines = self.run_node("host:1:%s:%d\n" % (HOST, free_port()), journal_stream_of,
                                         lambda errors: self.wait_for_line(errors, r"listens on"),
                                         settings="Ice.Extra=1\n")
        self.assertEqual(status, -signal.SIGTERM)
        self.assertEqual(self.without_mode_line(lines), ["<4>collab-node: Ice warning: unknown property: `Ice.Extra'"])

        # Standard error redirected by Ice to a file is no longer the journal: no priorities there.
        redirected = os.path.join(tempfile.mkdtemp(prefix="collab-redirected-"), "stderr.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(redirected), True)
        status, _, lines = self.run_node("host:1:%s:%d\n" % (HOST, free_port()), journal_stream_of,
                                         lambda errors: self.wait_for_line(redirected, r"listens on"),
                                         settings="Ice.StdErr=%s\n" % redirected)
        self.assertEqual(status, -signal.SIGTERM)
        with open(redirected) as f:
            moved = f.read().splitlines()
        self.assertRegex(moved[0], r"^collab-node: node 1 listens on ", moved)
        self.assertEqual([l for l in moved if re.match(r"^<\d>", l)], [])

        # A dispatch that Ice refuses: Ice's warning, on one line without a source of Ice's build.
        port = free_port()
        # A peer that is down gives the walk its lines on standard output.
        status, out, lines = self.run_node(config_text(1, HOST, port, [(2, HOST, free_port())]), journal_stream_of,
                                           self.refused_dispatch(port))
        self.assertEqual(status, -signal.SIGTERM)
        lines = self.without_mode_line(lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^<4>collab-node: Ice warning: dispatch exception: .*; operation: receiveDouble(;|$)")
        self.assertNotRegex(lines[0], r"\.(cpp|h):\d+")
        # Standard output is never marked.
        self.assertIn("\nThis is the server.\n", out)
        self.assertNotRegex(out, r"(^|\n)<\d>")

    def test_without_a_matching_journal_stream_lines_are_as_before(self):
        cases = [("another stream", lambda path: "1:2"), ("not a stream's name", lambda path: "journal")]
        for name, journal in cases:
            with self.subTest(name):
                status, _, lines = self.run_node(None, journal)
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("collab-node: "), lines)


if __name__ == "__main__":
    unittest.main()
