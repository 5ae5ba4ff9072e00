"""Real collab-node processes on loopback: start-up lines, groups that find each other,
bursts, failing contacts, bounded waits and start-up failures."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, bursts, config_text, free_port, received, wait_listening  # noqa: E402

BINARY = os.environ["COLLAB_NODE"]
HOST = "127.0.0.1"


def unreachable_lines(host, port):
    return ["contact:tcp -h %s -p %d" % (host, port),
            "failed to connect to host %s:%d" % (host, port),
            "This is the server."]


class Group(unittest.TestCase):
    """Starts nodes and stops every one of them by pid at the end of each test."""

    def setUp(self):
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            node.stop()
        for node in self.nodes:
            shutil.rmtree(node.dir, ignore_errors=True)

    def node(self, own_id, port, peers, env=None, start=True, prefix=None):
        n = Node(BINARY, config_text(own_id, HOST, port, peers), env=env, prefix=prefix)
        self.nodes.append(n)
        return n.start() if start else n

    def listening_node(self, own_id, port, peers):
        """A node that others can reach as soon as this returns."""
        n = self.node(own_id, port, peers)
        self.assertTrue(wait_listening(HOST, port), "node %d never listened; stderr %r" % (own_id, n.errors()))
        return n

    def wait_bursts(self, node, sender, count, timeout=20):
        ok = node.wait_until(lambda lines: bursts(lines, sender)[0] >= count, timeout)
        self.assertTrue(ok, "node got %r bursts from %d; stdout tail: %r; stderr of the group: %r"
                        % (bursts(node.lines(), sender), sender, node.lines()[-6:],
                           [(n.proc.poll(), n.errors()[:40]) for n in self.nodes]))


class StartUp(Group):
    def test_lone_node_reports_an_unreachable_peer_and_keeps_running(self):
        p1, p2 = free_port(), free_port()
        n1 = self.node(1, p1, [(1, HOST, p1), (2, HOST, p2)])
        self.assertTrue(n1.wait_until(lambda l: len(l) >= 3))
        time.sleep(2.5)
        self.assertEqual(n1.lines(), unreachable_lines(HOST, p2))
        self.assertTrue(n1.running())

    def test_later_nodes_are_reached_and_all_exchange_whole_bursts(self):
        p = [free_port() for _ in range(3)]
        group = [(i + 1, HOST, p[i]) for i in range(3)]
        n1 = self.node(1, p[0], group)
        self.assertTrue(n1.wait_until(lambda l: "This is the server." in l and len(l) >= 6))
        n2 = self.node(2, p[1], group)
        self.assertTrue(n2.wait_until(lambda l: len(l) >= 4))
        n3 = self.node(3, p[2], group)
        nodes = {1: n1, 2: n2, 3: n3}
        for rid, receiver in nodes.items():
            for sid in nodes:
                if sid != rid:
                    self.wait_bursts(receiver, sid, 2)
        # Node 3 reached both at start; node 1 reached nobody and learnt the others by announcement.
        self.assertEqual(n3.lines()[:2], ["contact:tcp -h %s -p %d" % (HOST, p[0]),
                                          "contact:tcp -h %s -p %d" % (HOST, p[1])])
        self.assertEqual(n1.lines()[:6], unreachable_lines(HOST, p[1]) + unreachable_lines(HOST, p[2]))
        for node in nodes.values():
            whole, broken = bursts(node.lines(), 0)
            self.assertEqual(broken, 0)
            self.assertTrue(all(l.startswith(("Received double 1 from ", "Received int 1 from "))
                                for l in received(node.lines())))
            self.assertEqual(node.errors(), [])

    def test_first_peer_unreachable_then_second_reached_and_a_double_listing_gets_values_twice(self):
        p1, p2, dead = free_port(), free_port(), free_port()
        n2 = self.listening_node(2, p2, [])
        n1 = self.node(1, p1, [(9, HOST, dead), (2, HOST, p2), (2, HOST, p2)])
        self.assertTrue(n1.wait_until(lambda l: len(l) >= 5))
        self.assertEqual(n1.lines()[:5], unreachable_lines(HOST, dead) + [
            "contact:tcp -h %s -p %d" % (HOST, p2)] * 2)
        # Two entries for node 2: it gets every value twice, each entry in strict alternation.
        self.assertTrue(n2.wait_until(lambda l: len(received(l, 1)) >= 80))
        values = received(n2.lines(), 1)[:80]
        for i in range(0, 80, 4):
            self.assertEqual(values[i:i + 4], ["Received double 1 from 1"] * 2 + ["Received int 1 from 1"] * 2)

    def test_own_id_skipped_by_id_alone_and_an_empty_line_fails_cleanly(self):
        port = free_port()
        n = Node(BINARY, "host:3:%s:%d\n3:10.0.0.1:1\n\n" % (HOST, port))
        self.nodes.append(n)
        n.start()
        self.assertTrue(n.wait_until(lambda l: len(l) >= 3))
        time.sleep(0.5)
        self.assertEqual(n.lines(), ["contact:tcp -h  -p 0", "failed to connect to host :0", "This is the server."])

    def test_ipv6_own_host_is_served(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        port = free_port()
        n = Node(BINARY, "host:1:::1:%d\n" % port)
        self.nodes.append(n)
        n.start()
        deadline = time.monotonic() + 10
        connected = False
        while time.monotonic() < deadline and not connected:
            try:
                with socket.create_connection(("::1", port), timeout=1):
                    connected = True
            except OSError:
                time.sleep(0.1)
        self.assertTrue(connected, "nothing listens on [::1]:%d; stderr %r" % (port, n.errors()))
        self.assertTrue(n.running())


class FailingContacts(Group):
    def test_a_contact_that_dies_is_reported_once_and_stops_nobody(self):
        p = [free_port() for _ in range(3)]
        n2 = self.listening_node(2, p[1], [])
        n3 = self.listening_node(3, p[2], [])
        n1 = self.node(1, p[0], [(2, HOST, p[1]), (3, HOST, p[2])])
        self.wait_bursts(n3, 1, 1)
        n2.stop()
        before = bursts(n3.lines(), 1)[0]
        self.wait_bursts(n3, 1, before + 4)
        self.assertEqual(bursts(n3.lines(), 1)[1], 0)
        reports = [e for e in n1.errors() if str(p[1]) in e]
        self.assertEqual(len(reports), 1, n1.errors())
        self.assertIn("is not answering", reports[0])
        self.assertTrue(n1.running())

    def test_a_frozen_contact_costs_the_others_little_and_recovers(self):
        # A stopped process keeps its socket open: connections are accepted, nothing is answered.
        p = [free_port() for _ in range(3)]
        n2 = self.listening_node(2, p[1], [])
        n3 = self.listening_node(3, p[2], [])
        n1 = self.node(1, p[0], [(2, HOST, p[1]), (3, HOST, p[2])])
        self.wait_bursts(n2, 1, 1)
        n2.signal(19)  # SIGSTOP
        start = bursts(n3.lines(), 1)[0]
        time.sleep(10)
        during = bursts(n3.lines(), 1)[0] - start
        self.assertGreaterEqual(during, 3, "healthy contact starved while another was frozen")
        n2.signal(18)  # SIGCONT
        self.assertTrue(n1.wait_until(lambda l: any("answers again" in e for e in n1.errors()), 15),
                        n1.errors())
        seen = len(received(n2.lines(), 1))
        self.assertTrue(n2.wait_until(lambda l: len(received(l, 1)) >= seen + 40, 15))
        self.assertEqual(len([e for e in n1.errors() if "is not answering" in e]), 1, n1.errors())


class BoundedWaits(Group):
    def timed_failure(self, node, host, port, bound):
        start = time.monotonic()
        ok = node.wait_until(lambda l: "failed to connect to host %s:%d" % (host, port) in l, bound + 10)
        took = time.monotonic() - start
        self.assertTrue(ok, node.lines())
        self.assertLess(took, bound, "start-up waited %.1f s on a silent peer" % took)
        return took

    def test_a_peer_that_accepts_and_never_replies(self):
        silent = socket.socket()
        silent.bind((HOST, 0))
        silent.listen(16)
        held = []
        stop = threading.Event()

        def accept():
            silent.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(silent.accept()[0])
                except OSError:
                    pass

        acceptor = threading.Thread(target=accept, daemon=True)
        acceptor.start()
        try:
            sport = silent.getsockname()[1]
            port = free_port()
            n = self.node(1, port, [(2, HOST, sport)])
            self.timed_failure(n, HOST, sport, 6)
            self.assertTrue(n.running())
        finally:
            stop.set()
            acceptor.join(5)
            for s in held:
                s.close()
            silent.close()

    def test_a_peer_whose_packets_are_dropped(self):
        if os.geteuid() != 0 or not shutil.which("nft") or not shutil.which("ip"):
            self.skipTest("needs root, ip and nft to make a host that drops packets")
        ns = "collab-drop-%d" % os.getpid()
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "add", ns], check=True)
        try:
            subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
            # Inside the namespace only: everything sent to 127.0.0.2 disappears.
            rules = "table inet collabdrop {\n chain out { type filter hook output priority 0; ip daddr 127.0.0.2 drop; }\n}\n"
            subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules.encode(), check=True)
            n = self.node(1, 7001, [(2, "127.0.0.2", 7002), (3, HOST, 7003)], prefix=["ip", "netns", "exec", ns])
            self.timed_failure(n, "127.0.0.2", 7002, 6)
            self.assertTrue(n.wait_until(lambda l: "failed to connect to host %s:7003" % HOST in l, 10))
            self.assertTrue(n.running())
        finally:
            for node in self.nodes:
                node.stop()
            subprocess.run(["ip", "netns", "del", ns])


class StartUpFailures(unittest.TestCase):
    def run_node(self, config, setup=None):
        workdir = tempfile.mkdtemp(prefix="collab-node-")
        try:
            if config is not None:
                with open(os.path.join(workdir, "local.cfg"), "w") as f:
                    f.write(config)
            held = setup() if setup else None
            try:
                r = subprocess.run([BINARY], cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=30)
            finally:
                if held:
                    held.close()
            return r, workdir
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def test_each_failure_gives_one_clear_line_and_status_1(self):
        busy = socket.socket()
        busy.bind((HOST, 0))
        busy.listen(1)
        busy_port = busy.getsockname()[1]
        cases = [
            ("no local.cfg", None, ["no local.cfg in ", "create it"]),
            ("no host line", "1:%s:7001\n" % HOST, ["has no host line"]),
            ("port in use", "host:1:%s:%d\n" % (HOST, busy_port), ["already in use", str(busy_port)]),
            ("host not of this machine", "host:1:10.255.255.1:7001\n", ["cannot listen on 10.255.255.1"]),
        ]
        try:
            for name, config, words in cases:
                with self.subTest(name):
                    r, workdir = self.run_node(config)
                    self.assertEqual(r.returncode, 1, r)
                    self.assertEqual(r.stdout, b"")
                    err = r.stderr.decode()
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertTrue(err.startswith("collab-node: "), err)
                    for word in words:
                        self.assertIn(word, err)
                    if config is None:
                        self.assertIn(workdir, err)
        finally:
            busy.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
