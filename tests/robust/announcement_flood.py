"""Announcements of distinct identities at a port that takes connections and requests and never
answers, from many loopback source addresses, past the bound on all announced entries: the
node refuses those beyond it (once reported), its resident size stays within the documented
bound while it keeps sending bursts to all of them, and a healthy node still gets whole bursts.

    python3 announcement_flood.py PATH_TO_COLLAB_NODE      (tests/support on PYTHONPATH)

Under a sanitizer (COLLAB_SANITIZE set) resident size says nothing about the node, so it is
only printed.
"""

import os
import select
import socket
import sys
import threading
import time
import unittest

import collabnode as cn
import floods
import icepeer as ip
from floods import rss_kb

NODE = None  # path of collab-node, from the command line
HOST = "127.0.0.1"
SOURCES = ["127.0.0.%d" % n for n in range(10, 30)]  # 20 announcing hosts
MAX_ENTRIES = 20000  # the node's default Collab.MaxEntries
BEYOND = 2000  # announcements past it
DOCUMENTED_GROWTH_KB = 100 * 1024  # docs/security.md: a flood grows a node by at most about 100 MB
SANITIZED = bool(os.environ.get("COLLAB_SANITIZE"))


class SilentPort:
    """Listens on loopback like an Ice server (sends validate connection on accept), then reads
    and drops everything and never answers. At most 64 connections at once; the oldest goes."""

    def __init__(self):
        self.listener = socket.create_server((HOST, 0))
        self.port = self.listener.getsockname()[1]
        self.requests_bytes = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        connections = []
        while not self._stop.is_set():
            readable, _, _ = select.select([self.listener] + connections, [], [], 0.2)
            for sock in readable:
                if sock is self.listener:
                    conn, _ = self.listener.accept()
                    conn.sendall(ip.header_bytes(ip.VALIDATE, 0))
                    connections.append(conn)
                    if len(connections) > 64:
                        connections.pop(0).close()
                    continue
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if data:
                    self.requests_bytes += len(data)
                else:
                    connections.remove(sock)
                    sock.close()
        for conn in connections:
            conn.close()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.listener.close()


class AnnouncementFlood(unittest.TestCase):
    def setUp(self):
        self.silent = SilentPort()
        self.addCleanup(self.silent.stop)
        port1, port2 = cn.free_port(), cn.free_port()
        members = [(1, HOST, port1), (2, HOST, port2)]
        self.port = port1
        # Node 2 first, so that node 1 reaches it at start and it is the first of node 1's contacts.
        self.healthy = cn.Node(NODE, cn.config_text(2, HOST, port2, members))
        self.node = cn.Node(NODE, cn.config_text(1, HOST, port1, members))
        for node, port in ((self.healthy, port2), (self.node, port1)):
            self.addCleanup(node.stop)
            node.start()
            self.assertTrue(cn.wait_listening(HOST, port), node.errors())

    def whole_bursts(self):
        return cn.bursts(self.healthy.lines(), 1)

    def test_flood_of_silent_identities_from_many_hosts(self):
        self.assertTrue(self.healthy.wait_until(lambda lines: cn.bursts(lines, 1)[0] >= 2, timeout=30),
                        "node 2 gets no bursts: %r" % self.node.errors())
        before = cn.rss_kb(self.node.pid())

        per_source = (MAX_ENTRIES + BEYOND + len(SOURCES) - 1) // len(SOURCES)
        statuses = []
        started = time.monotonic()
        for source in SOURCES:
            names = ["flood-%s-%d" % (source, i) for i in range(per_source)]
            statuses += floods.announce_all(
                self.port, [ip.proxy(name, [ip.tcp_endpoint(HOST, self.silent.port)]) for name in names], source)
        announce_seconds = time.monotonic() - started
        accepted = statuses.count(ip.OK)
        self.assertEqual(accepted, MAX_ENTRIES)
        self.assertEqual(statuses.count(ip.UNKNOWN), len(statuses) - MAX_ENTRIES)

        # Bursts go on to every entry, through the back-off of the silent ones (1, 2, then 4 s).
        bursts_before = self.whole_bursts()[0]
        peak = cn.rss_kb(self.node.pid())
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.5)
            self.assertTrue(self.node.running(), self.node.errors()[:5])
            peak = max(peak, cn.rss_kb(self.node.pid()))
        self.assertTrue(self.healthy.wait_until(lambda lines: cn.bursts(lines, 1)[0] >= bursts_before + 3,
                                                timeout=60), "node 2 got no more whole bursts")
        whole, broken = self.whole_bursts()
        self.assertEqual(broken, 0, "node 2 got broken bursts")
        self.assertGreater(self.silent.requests_bytes, 0, "the flooded entries were never called")

        bound_reports = [l for l in self.node.errors() if "(Collab.MaxEntries)" in l]
        self.assertEqual(len(bound_reports), 1, self.node.errors()[:5])
        self.assertRegex(bound_reports[0], r"^collab-node: refused an announcement beyond the %d entries all hosts "
                                           r"together may add \(Collab\.MaxEntries\) from 127\.0\.0\.\d+; " % MAX_ENTRIES)
        self.assertFalse([l for l in self.node.errors() if "contact contact:" in l], "node 2 was reported")

        growth = peak - before
        print("%d announcements from %d hosts in %.1f s, %d accepted; VmRSS %d kB before, peak %d kB while "
              "sending (%.0f bytes per entry); node 2 got %d whole bursts" % (
                  len(statuses), len(SOURCES), announce_seconds, accepted, before, peak,
                  growth * 1024.0 / accepted, whole), file=sys.stderr)
        if not SANITIZED:
            self.assertLess(growth, DOCUMENTED_GROWTH_KB)


if __name__ == "__main__":
    NODE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
