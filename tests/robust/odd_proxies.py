"""Announced proxies of kinds the node does not call and of sizes beyond its bounds, against real
nodes on loopback, open and closed: each is refused with the caller seeing "announced proxy
refused: ", one report per announcing host, the node's resident size stays within the documented
bound, its healthy contact keeps getting whole bursts, and a proxy of the old line (one TCP and
one UDP endpoint) is still taken. Then the largest proxies the node takes: what each entry costs.

    python3 odd_proxies.py PATH_TO_COLLAB_NODE      (tests/support on PYTHONPATH)

Under a sanitizer (COLLAB_SANITIZE set) resident size says nothing about the node, so it is
only printed.
"""

import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

import collabnode as cn
import icepeer as ip

NODE = None  # path of collab-node, from the command line
NODE_HOST = "127.0.0.1"
MEMBER_HOST = "127.0.0.2"  # the healthy member; in a closed group also a host that local.cfg knows
STRANGER_HOST = "127.0.0.3"
SANITIZED = bool(os.environ.get("COLLAB_SANITIZE"))
# docs/security.md: refused announcements, whatever their size, leave the node within a few MB of where it was.
REFUSED_GROWTH_KB = 8 * 1024
# docs/security.md: an entry of the largest proxy the node takes (1 KB of text) costs about 5.3 KB with bursts
# going on; one that kept a few more copies of the proxy or its text would cross this.
LARGEST_ENTRY_BYTES = 7 * 1024


def odd_proxies(host, port):
    """(what, proxies to announce, the words the refusal names) for proxies that name host:port."""
    tcp = ip.tcp_endpoint(host, port)
    return [
        ("opaque, 900 KB", [ip.proxy("x%d" % i, [ip.opaque_endpoint(99, os.urandom(900_000))]) for i in range(50)],
         "an opaque endpoint of type 99"),
        ("ws, 600 KB resource", [ip.proxy("w%d" % i, [ip.ws_endpoint(host, port, "/" + "r" * 600_000)])
                                 for i in range(20)], "a ws endpoint"),
        ("ws at the caller's host", [ip.proxy("contact", [ip.ws_endpoint(host, port)])] * 3, "a ws endpoint"),
        # Without IceSSL a wss endpoint is one of a kind this node has no transport for.
        ("wss", [ip.proxy("contact", [ip.ws_endpoint(host, port, kind=ip.WSS)])] * 3,
         "an opaque endpoint of type 5"),
        ("tcp beside ws", [ip.proxy("contact", [tcp, ip.ws_endpoint(host, port)])] * 3, "a ws endpoint"),
        ("9 endpoints", [ip.proxy("contact", [tcp] * 9)] * 3, "9 endpoints"),
        ("8 hosts of 1,000 bytes", [ip.proxy("contact", [ip.tcp_endpoint("1" * 1000, port)] * 8)] * 3,
         "a text of"),
        ("identity of 1,500 bytes", [ip.proxy("i" * 1500, [tcp])] * 3, "an identity of 1500 bytes"),
        # Ports that a socket would take modulo 65536: other spellings of a port, or of none.
        ("tcp port 65536 + P", [ip.proxy("p%d" % i, [ip.tcp_endpoint(host, 65536 * (i + 1) + port)])
                                for i in range(3)], "a port of %d" % (65536 + port)),
        ("negative tcp port", [ip.proxy("contact", [ip.tcp_endpoint(host, port - 65536)])] * 3,
         "a port of %d" % (port - 65536)),
        ("tcp port 0", [ip.proxy("contact", [ip.tcp_endpoint(host, 0)])] * 3, "a port of 0"),
        ("udp port beyond 65535", [ip.proxy("contact", [tcp, ip.udp_endpoint(host, 70000)])] * 3,
         "a port of 70000"),
    ]


def connect_from(source, port):
    sock = socket.create_connection((NODE_HOST, port), timeout=30, source_address=(source, 0))
    conn = ip.Connection(sock, timeout=30)
    header, _ = conn.receive()
    assert header.type == ip.VALIDATE
    return conn


def old_line_params(host, port):
    return ip.Out().proxy(ip.proxy("contact", [ip.tcp_endpoint(host, port), ip.udp_endpoint(host, port)]))


class OddProxies(unittest.TestCase):
    def start_pair(self, settings):
        """Node 1 on 127.0.0.1 and its healthy member, node 2 on 127.0.0.2, which node 1 reaches at start."""
        path = os.path.join(self.dir, "ice.cfg")
        with open(path, "w") as f:
            f.writelines("%s=%s\n" % item for item in settings.items())
        env = dict(os.environ, ICE_CONFIG=path)
        p1, p2 = cn.free_port(NODE_HOST), cn.free_port(MEMBER_HOST)
        group = [(1, NODE_HOST, p1), (2, MEMBER_HOST, p2)]
        healthy = cn.Node(NODE, cn.config_text(2, MEMBER_HOST, p2, group), env=env)
        node = cn.Node(NODE, cn.config_text(1, NODE_HOST, p1, group), env=env)
        for n, host, port in ((healthy, MEMBER_HOST, p2), (node, NODE_HOST, p1)):
            self.addCleanup(shutil.rmtree, n.dir, True)
            self.addCleanup(n.stop)
            n.start()
            self.assertTrue(cn.wait_listening(host, port), n.errors())
        self.assertTrue(healthy.wait_until(lambda lines: cn.bursts(lines, 1)[0] >= 2, timeout=30),
                        "node 2 gets no bursts: %r" % node.errors())
        return node, healthy, p1

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collab-odd-proxies-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_odd_proxies_open_and_closed(self):
        for closed in (False, True):
            with self.subTest(closed=closed):
                self.run_group(closed)

    def run_group(self, closed):
        node, healthy, port = self.start_pair({"Collab.ClosedGroup": "1" if closed else "0"})
        before = cn.rss_kb(node.pid())
        peak = before
        whole_before = cn.bursts(healthy.lines(), 1)[0]
        first_refusal = {}
        for source in (MEMBER_HOST, STRANGER_HOST):
            conn = connect_from(source, port)
            try:
                for what, proxies, words in odd_proxies(source, 9):
                    first_refusal.setdefault(source, words)
                    for proxy in proxies:
                        reply = conn.invoke("announce", ip.Out().proxy(proxy))
                        self.assertEqual(reply.status, ip.UNKNOWN, (what, reply))
                        if proxy is proxies[0]:
                            self.assertTrue(reply.body.startswith("announced proxy refused: %s" % words),
                                            (what, reply.body))
                        else:
                            self.assertTrue(reply.body.startswith("announced proxy refused: "), (what, reply.body))
                        peak = max(peak, cn.rss_kb(node.pid()))
            finally:
                conn.close()

        # A proxy of the old line, from a member's host for a contact there: taken, and called.
        old = ip.OldNode(MEMBER_HOST)
        self.addCleanup(old.stop)
        conn = connect_from(MEMBER_HOST, port)
        self.addCleanup(conn.close)
        self.assertEqual(conn.invoke("announce", old_line_params(MEMBER_HOST, old.port)).status, ip.OK)
        self.assertTrue(old.wait_until(lambda rs: len([r for r in rs if r.operation == "receiveInt"]) >= 10,
                                       timeout=30), node.errors())
        self.assertTrue(healthy.wait_until(lambda lines: cn.bursts(lines, 1)[0] >= whole_before + 3, timeout=30),
                        "node 2 got no more whole bursts")
        self.assertEqual(cn.bursts(healthy.lines(), 1)[1], 0, "node 2 got broken bursts")
        self.assertTrue(node.running(), node.errors()[:5])
        after = cn.rss_kb(node.pid())
        peak = max(peak, after)

        # A slow machine may add a report of a contact that answered late; refusals are these alone.
        reports = [l for l in node.errors() if l.startswith("collab-node: refused ")]
        self.assertEqual(len(reports), 2, reports)
        for source in (MEMBER_HOST, STRANGER_HOST):
            mine = [r for r in reports if " from %s; " % source in r]
            self.assertEqual(len(mine), 1, reports)
            self.assertTrue(mine[0].startswith("collab-node: refused the announcement of a proxy with %s" %
                                               first_refusal[source]), mine)
        print("closed=%s: VmRSS %d kB before the odd proxies, peak %d kB, %d kB after" % (closed, before, peak, after),
              file=sys.stderr)
        if not SANITIZED:
            self.assertLess(peak - before, REFUSED_GROWTH_KB)
        node.stop()
        healthy.stop()

    def test_the_largest_proxies_it_takes_cost_a_few_kb_each(self):
        """Distinct proxies right under the bounds (an identity of 500 bytes, a facet of 400, a TCP
        and a UDP endpoint: about 1 KB of text each) at a port that refuses connections, with bursts
        going on to all of them."""
        node, healthy, port = self.start_pair({})
        refusing = cn.free_port(NODE_HOST)
        # Under a sanitizer the size is not measured, and every refused connection attempt is a
        # chance for ThreadSanitizer to misread Ice's own uninstrumented release of its objects.
        count = 300 if SANITIZED else 2000
        before = cn.rss_kb(node.pid())
        conn = connect_from(NODE_HOST, port)
        self.addCleanup(conn.close)
        for i in range(count):
            proxy = ip.Proxy("%04d" % i + "n" * 496, "", ["f" * 400], 0, False, None,
                             [ip.tcp_endpoint(NODE_HOST, refusing), ip.udp_endpoint(NODE_HOST, refusing)], "")
            reply = conn.invoke("announce", ip.Out().proxy(proxy))
            self.assertEqual(reply.status, ip.OK, reply)
        whole_before = cn.bursts(healthy.lines(), 1)[0]
        peak = before
        deadline = time.monotonic() + 12
        while time.monotonic() < deadline:
            time.sleep(0.5)
            self.assertTrue(node.running(), node.errors()[:5])
            peak = max(peak, cn.rss_kb(node.pid()))
        self.assertTrue(healthy.wait_until(lambda lines: cn.bursts(lines, 1)[0] >= whole_before + 3, timeout=30),
                        "node 2 got no more whole bursts")
        self.assertEqual(cn.bursts(healthy.lines(), 1)[1], 0, "node 2 got broken bursts")
        per_entry = (peak - before) * 1024.0 / count
        print("%d entries of 1 KB proxies: VmRSS %d kB before, peak %d kB (%.0f bytes per entry)" % (
            count, before, peak, per_entry), file=sys.stderr)
        if not SANITIZED:
            self.assertLess(per_entry, LARGEST_ENTRY_BYTES)


if __name__ == "__main__":
    NODE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
