"""Real collab-node processes in the node's guarded modes: the bound on entries per announcing
host, the closed group (announcements and sender ids checked against local.cfg) and TLS through
IceSSL, on loopback hosts (127.0.0.0/8 is all loopback, so 127.0.0.N are distinct callers), and
start-up failures of bad settings.

Run: test_security.py PATH/TO/collab-node GROUP"""

import os
import re
import shutil
import socket
import ssl
import sys
import tempfile
import time
import unittest

import collabnode as cn
import icepeer as ip
import testcerts
from icepeer import Out

BINARY = os.environ.get("COLLAB_NODE", "")
STRANGER = "127.0.0.5"
SSL = 2  # the ssl endpoint's type: a tcp endpoint's body under TLS


def values(kind, value, tag, sender):
    out = Out()
    {"double": out.double, "int": out.int}[kind](value)
    return out.int(tag).int(sender)


def announce_params(host, port):
    return Out().proxy(ip.proxy("contact", [ip.tcp_endpoint(host, port), ip.udp_endpoint(host, port)]))


def reports(node, pattern):
    return [l for l in node.reports() if re.search(pattern, l)]


class NodeCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collab-security-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def ice_config(self, settings):
        fd, path = tempfile.mkstemp(prefix="ice-", suffix=".cfg", dir=self.dir)
        with os.fdopen(fd, "w") as f:
            f.writelines("%s=%s\n" % item for item in settings.items())
        env = dict(os.environ)
        env["ICE_CONFIG"] = path
        return env

    def node(self, own_id, host, port, peers, settings=None, start=True, wait=True):
        env = self.ice_config(settings or {})
        node = cn.Node(BINARY, cn.config_text(own_id, host, port, peers), env=env)
        node.address = (host, port)
        self.addCleanup(shutil.rmtree, node.dir, True)
        self.addCleanup(node.stop)
        if start:
            node.start()
            if wait:
                self.assertTrue(cn.wait_listening(host, port), "node %d never listened: %r" % (own_id, node.errors()))
        return node

    def connect_from(self, source, host, port):
        """A protocol-1.0 connection to a plain node, made from the source address given."""
        sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
        conn = ip.Connection(sock)
        self.addCleanup(conn.close)
        header, _ = conn.receive()
        self.assertEqual(header.type, ip.VALIDATE)
        return conn

    def old_node(self, host):
        peer = ip.OldNode(host)
        self.addCleanup(peer.stop)
        return peer

    def wait_values(self, node, sender, count, timeout=None):
        # Under a sanitizer on a busy machine a TLS handshake can outlast a call's bound, and the
        # contact's back-off (1, 2, 4 s) then delays its first values.
        timeout = timeout or (60 if cn.SANITIZER else 20)
        ok = node.wait_until(lambda lines: len(cn.received(lines, sender)) >= count, timeout)
        self.assertTrue(ok, "%d values from %d, wanted %d; stderr %r" % (len(cn.received(node.lines(), sender)),
                                                                         sender, count, node.errors()))


def burst_count(peer):
    return len([r for r in peer.requests() if r.operation in ("receiveDouble", "receiveInt")])


class Bound(NodeCase):
    """One host may add at most Collab.MaxEntriesPerHost entries; past it announcements fail,
    nothing is appended, one report is made, and other hosts still join."""

    def test_host_past_its_bound(self):
        port = cn.free_port()
        node = self.node(1, "127.0.0.1", port, [], {"Collab.MaxEntriesPerHost": "3"})
        flooder = self.connect_from(STRANGER, "127.0.0.1", port)
        admitted = [self.old_node("127.0.0.1") for _ in range(3)]
        beyond = [self.old_node("127.0.0.1") for _ in range(2)]
        for peer in admitted:
            self.assertEqual(flooder.invoke("announce", announce_params("127.0.0.1", peer.port)).status, ip.OK)
        for peer in beyond * 2:
            self.assertEqual(flooder.invoke("announce", announce_params("127.0.0.1", peer.port)).status, ip.UNKNOWN)
        # Another host joins, and so does the same proxy from it.
        other = self.connect_from("127.0.0.6", "127.0.0.1", port)
        late = self.old_node("127.0.0.1")
        self.assertEqual(other.invoke("announce", announce_params("127.0.0.1", late.port)).status, ip.OK)
        for peer in admitted + [late]:
            self.assertTrue(peer.wait_until(lambda rs: burst_count(peer) >= 40, timeout=20), "an entry got no bursts")
        time.sleep(2.5)  # one more burst, which must not reach the refused ones either
        self.assertEqual([burst_count(peer) for peer in beyond], [0, 0])
        found = reports(node, r"^collab-node: refused an announcement beyond the 3 entries one host may add "
                              r"\(Collab.MaxEntriesPerHost\) from 127\.0\.0\.5; ")
        self.assertEqual(len(found), 1, node.errors())
        self.assertEqual(len(reports(node, r"^collab-node: ")), 1, node.errors())
        self.assertTrue(node.running())


class ClosedGroup(NodeCase):
    """Collab.ClosedGroup=1: announcements only from hosts of local.cfg for proxies on that same
    host, values only from a host that local.cfg gives to their sender id."""

    def test_members_strangers_and_spoofed_senders(self):
        closed = {"Collab.ClosedGroup": "1"}
        p1, p2, p3, p5 = (cn.free_port("127.0.0.%d" % i) for i in (1, 2, 3, 5))
        group = [(1, "127.0.0.1", p1), (2, "127.0.0.2", p2), (3, "127.0.0.3", p3)]
        n1 = self.node(1, "127.0.0.1", p1, group, closed)
        # A stranger: a node that knows node 1, calling from its own address.
        stranger = self.node(5, STRANGER, p5, [(1, "127.0.0.1", p1)], {"Ice.Default.SourceAddress": STRANGER})
        self.assertTrue(stranger.wait_until(lambda l: "This is the server." in l), stranger.lines())
        self.assertEqual(stranger.lines(), ["contact:tcp -h 127.0.0.1 -p %d" % p1,
                                            "failed to connect to host 127.0.0.1:%d" % p1, "This is the server."])
        # A member starts later, reaches node 1 and announces itself; both exchange bursts.
        n2 = self.node(2, "127.0.0.2", p2, group, dict(closed, **cn.sanitizer_margin()))
        self.wait_values(n1, 2, 40)
        self.wait_values(n2, 1, 40)
        self.assertEqual(n2.lines()[0], "contact:tcp -h 127.0.0.1 -p %d" % p1)
        self.assertNotIn("failed to connect to host 127.0.0.1:%d" % p1, n2.lines())

        # Test peers: announcements that break the rule, and values with sender ids.
        member_host = self.connect_from("127.0.0.3", "127.0.0.1", p1)
        outsider = self.connect_from(STRANGER, "127.0.0.1", p1)
        third = self.old_node("127.0.0.9")
        good = self.old_node("127.0.0.3")
        cases = [
            ("stranger announces itself", outsider, ("127.0.0.5", p5), ip.UNKNOWN),
            ("stranger announces a member", outsider, ("127.0.0.3", good.port), ip.UNKNOWN),
            ("member points at a third host", member_host, ("127.0.0.9", third.port), ip.UNKNOWN),
            ("member announces itself", member_host, ("127.0.0.3", good.port), ip.OK),
        ]
        for what, conn, (host, port), status in cases:
            with self.subTest(what):
                self.assertEqual(conn.invoke("announce", announce_params(host, port)).status, status)
        sent = [
            (member_host, 3, True),  # its own id
            (member_host, 2, False),  # node 2's id from node 3's host
            (member_host, 1, False),
            (outsider, 1, False),
            (outsider, 5, False),  # the stranger's own id, which local.cfg does not know
            (member_host, 3, True),
        ]
        for conn, sender, _ in sent:
            self.assertEqual(conn.invoke("receiveInt", values("int", 77, 1, sender)).status, ip.OK)
        expected = ["Received int 77 from %d" % s for _, s, shown in sent if shown]
        n1.wait_until(lambda l: len([x for x in l if " 77 " in x]) >= len(expected), timeout=5)
        time.sleep(0.5)  # a value that should not be printed would show up now
        self.assertEqual([l for l in n1.lines() if " 77 " in l], expected)

        self.assertTrue(good.wait_until(lambda rs: burst_count(good) >= 20, timeout=20), "the member got no values")
        self.assertEqual(burst_count(third), 0)
        self.assertEqual(cn.received(stranger.lines()), [])
        self.assertEqual(cn.received(n1.lines(), 5), [])
        refusals = reports(n1, r"^collab-node: refused the announcement of ")
        self.assertEqual(sorted(r.split(" from ")[1].split(";")[0] for r in refusals), ["127.0.0.3", STRANGER],
                         n1.errors())
        self.assertIn("a caller that is no host of local.cfg", [r for r in refusals if STRANGER in r][0])
        self.assertIn("a proxy that names another host than the caller", [r for r in refusals if "127.0.0.3" in r][0])
        drops = reports(n1, r"^collab-node: dropped a value from ")
        self.assertEqual(sorted(d.split()[5] for d in drops), ["127.0.0.3", STRANGER], n1.errors())

        # A member that restarts rejoins: it reaches node 1 again and values flow both ways.
        n2.stop()
        before1, before2 = len(cn.received(n1.lines(), 2)), len(cn.received(n2.lines(), 1))
        n2.start()
        self.assertTrue(cn.wait_listening("127.0.0.2", p2))
        self.wait_values(n1, 2, before1 + 40)
        self.assertTrue(n2.wait_until(lambda l: len(cn.received(l, 1)) >= before2 + 40, timeout=20), n2.errors())
        self.assertEqual(reports(n2, r"^collab-node: "), [])
        self.assertTrue(n1.running())


class Tls(NodeCase):
    """Collab.Transport=ssl: nodes with certificates of one authority exchange values over ssl
    endpoints; a node of another authority, a plain-TCP node and a client without a certificate
    are refused on both sides while the group goes on."""

    def setUp(self):
        super().setUp()
        self.authority = testcerts.Authority(self.dir, "group")
        self.other = testcerts.Authority(self.dir, "other")

    def tls(self, node_id, authority=None, closed=False, common_name=None):
        authority = authority or self.authority
        cert, key = authority.node(common_name or "collab-node-%d" % node_id, "node%d" % node_id)
        settings = testcerts.tls_settings(authority.cert, cert, key)
        if closed:
            settings["Collab.ClosedGroup"] = "1"
        return settings

    def test_group_exchanges_and_outsiders_are_refused(self):
        ports = {i: cn.free_port("127.0.0.%d" % i) for i in (1, 2, 4, 5)}
        group = [(i, "127.0.0.%d" % i, ports[i]) for i in (1, 2, 4, 5)]
        # The members' handshakes must succeed whatever a sanitizer costs; the outsiders' walks are
        # timed against the node's own 2 s bound.
        n1 = self.node(1, "127.0.0.1", ports[1], group, dict(self.tls(1), **cn.sanitizer_margin()))
        foreign = self.node(4, "127.0.0.4", ports[4], group, self.tls(4, self.other))
        plain = self.node(5, "127.0.0.5", ports[5], group)
        n2 = self.node(2, "127.0.0.2", ports[2], group, dict(self.tls(2), **cn.sanitizer_margin()))
        self.wait_values(n1, 2, 40)
        self.wait_values(n2, 1, 40)
        self.assertEqual(n2.lines()[:1], ["contact:ssl -h 127.0.0.1 -p %d" % ports[1]])
        # Node 2 started last: its attempts at the foreign and the plain node failed too.
        for outsider in (4, 5):
            self.assertIn("contact:ssl -h 127.0.0.%d -p %d" % (outsider, ports[outsider]), n2.lines())
            self.assertIn("failed to connect to host 127.0.0.%d:%d" % (outsider, ports[outsider]), n2.lines())
        for outsider, kind in ((foreign, "ssl"), (plain, "tcp")):
            # Its attempt at node 2 may have met node 2 starting, and ends at the 2 s bound.
            failed = ["failed to connect to host 127.0.0.%d:%d" % (i, ports[i]) for i in (1, 2)]
            outsider.wait_until(lambda lines: all(f in lines for f in failed), timeout=20)
            for i in (1, 2):
                self.assertIn("contact:%s -h 127.0.0.%d -p %d" % (kind, i, ports[i]), outsider.lines())
                self.assertIn(failed[i - 1], outsider.lines())
        # A TLS client without a certificate gets no further than the handshake.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.authority.cert)
        context.check_hostname = False
        with self.assertRaises((ssl.SSLError, EOFError, ConnectionError)):
            with socket.create_connection(("127.0.0.1", ports[1]), timeout=10) as raw:
                with context.wrap_socket(raw) as tls:
                    ip.Connection(tls).receive()
        time.sleep(2.5)
        for node in (n1, n2):
            self.assertEqual(cn.received(node.lines(), 4) + cn.received(node.lines(), 5), [])
        self.assertEqual(cn.received(foreign.lines()) + cn.received(plain.lines()), [])
        self.assertEqual(n1.lines()[0], "contact:ssl -h 127.0.0.2 -p %d" % ports[2])
        for node in (n1, n2, foreign, plain):
            self.assertTrue(node.running(), node.errors())

    def test_closed_group_checks_the_id_a_certificate_binds(self):
        p1, p2 = cn.free_port("127.0.0.1"), cn.free_port("127.0.0.2")
        group = [(1, "127.0.0.1", p1), (2, "127.0.0.2", p2), (3, "127.0.0.3", 9)]
        # The handshakes must succeed whatever a sanitizer costs: the refusal comes after them.
        n1 = self.node(1, "127.0.0.1", p1, group, dict(self.tls(1, closed=True), **cn.sanitizer_margin()))
        # Node 2's certificate binds id 3, which local.cfg puts on another host: refused, each time
        # the impostor's walk announces itself (it lists node 1 twice).
        impostor = self.node(2, "127.0.0.2", p2, [group[0]] + group,
                             dict(self.tls(2, closed=True, common_name="collab-node-3"), **cn.sanitizer_margin()))
        self.assertTrue(impostor.wait_until(lambda l: l.count("This is the server.") == 3, timeout=40),
                        (impostor.lines(), impostor.errors()))
        refused = ["contact:ssl -h 127.0.0.1 -p %d" % p1, "failed to connect to host 127.0.0.1:%d" % p1,
                   "This is the server."]
        self.assertEqual(impostor.lines()[:6], refused * 2)
        # The refusing node names both ids, in one line and without Ice's dispatch warning; the
        # impostor says once what its peer refused and what to change.
        refusal = (r"^collab-node: refused the announcement of a certificate whose node id local.cfg does not give "
                   r"to that host from 127\.0\.0\.2 \(the certificate is for id 3, local\.cfg gives that host id 2\); "
                   r"later ones from that host are refused without a report$")
        self.assertTrue(n1.wait_until(lambda _: reports(n1, refusal), timeout=10), n1.errors())
        self.assertTrue(impostor.wait_until(lambda _: impostor.reports(), timeout=10))
        time.sleep(1)  # a dispatch warning or a second report on either side would show up now
        self.assertEqual(len(n1.reports()), 1, n1.errors())
        self.assertRegex(n1.reports()[0], refusal)
        self.assertEqual(len(impostor.reports()), 1, impostor.errors())
        self.assertRegex(impostor.reports()[0], r"^collab-node: peer 127\.0\.0\.1:%d refused this node's announcement "
                         r"\(a certificate whose node id local\.cfg does not give to that host\) and gets nothing "
                         r"from this node: give this node a certificate for the id that the peer's local\.cfg gives "
                         r"this host" % p1)
        impostor.stop()
        # Values over TLS from 127.0.0.2: printed only when the certificate binds their sender id.
        cases = [("collab-node-2", 2, True), ("collab-node-3", 2, False), ("collab-node-3", 3, False),
                 ("a name without an id", 2, True)]
        for number, (name, sender, shown) in enumerate(cases):
            cert, key = self.authority.node(name, "client%d" % number)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_verify_locations(self.authority.cert)
            context.load_cert_chain(cert, key)
            context.check_hostname = False
            raw = socket.create_connection(("127.0.0.1", p1), timeout=10, source_address=("127.0.0.2", 0))
            conn = ip.Connection(context.wrap_socket(raw))
            self.addCleanup(conn.close)
            self.assertEqual(conn.receive()[0].type, ip.VALIDATE)
            self.assertEqual(conn.invoke("receiveInt", values("int", 60 + number, 1, sender)).status, ip.OK)
        expected = ["Received int %d from %d" % (60 + n, c[1]) for n, c in enumerate(cases) if c[2]]
        n1.wait_until(lambda l: len([x for x in l if " from " in x]) >= len(expected), timeout=20)
        # Each value was answered before the next was sent, so every one has been printed or dropped.
        self.assertEqual([l for l in n1.lines() if l.startswith("Received int 6")], expected)
        dropped = r"^collab-node: dropped a value from 127\.0\.0\.2 "
        n1.wait_until(lambda _: reports(n1, dropped), timeout=10)
        self.assertEqual(len(reports(n1, dropped)), 1, n1.errors())


class GroupOfThree(NodeCase):
    """A closed group of three on 127.0.0.1, .2 and .3, over TCP and over TLS, started in either
    order: every member calls from its own host, so every pair exchanges values both ways,
    whichever way each member came into the others' lists (local.cfg or an announcement)."""

    def setUp(self):
        super().setUp()
        self.authority = testcerts.Authority(self.dir, "group")

    def settings(self, transport, node_id):
        # Every member's walk must reach the members that are up, whatever a sanitizer costs.
        settings = dict(cn.sanitizer_margin(), **{"Collab.ClosedGroup": "1"})
        if transport == "ssl":
            cert, key = self.authority.node("collab-node-%d" % node_id, "node%d" % node_id)
            settings.update(testcerts.tls_settings(self.authority.cert, cert, key))
        return settings

    NUMERIC = (("127.0.0.1",) * 2, ("127.0.0.2",) * 2, ("127.0.0.3",) * 2)
    # (host line, peer line): a name, and an IPv4 address mapped into IPv6 (peer lines take no IPv6).
    WRITTEN_OTHERWISE = (("localhost",) * 2, ("::ffff:127.0.0.2", "127.0.0.2"), ("127.0.0.3",) * 2)

    def test_every_pair_exchanges_in_every_start_order(self):
        cases = [(transport, order, self.NUMERIC) for transport in ("tcp", "ssl") for order in ((1, 2, 3), (3, 2, 1))]
        cases += [("tcp", (1, 2, 3), self.WRITTEN_OTHERWISE), ("ssl", (3, 2, 1), self.WRITTEN_OTHERWISE)]
        for transport, order, hosts in cases:
            with self.subTest(transport=transport, order=order, hosts=hosts):
                self.run_group(transport, order, hosts)

    def run_group(self, transport, order, hosts):
        group = [(i, hosts[i - 1][1], cn.free_port("127.0.0.%d" % i)) for i in (1, 2, 3)]
        nodes = {}
        for i in order:
            port = group[i - 1][2]
            nodes[i] = self.node(i, hosts[i - 1][0], port, group, self.settings(transport, i))
        try:
            for receiver in nodes:
                for sender in nodes:
                    if sender != receiver:
                        self.wait_values(nodes[receiver], sender, 40)
            for node in nodes.values():
                self.assertEqual(reports(node, r"^collab-node: (dropped|refused) "), [], node.errors())
                self.assertIn(node.lines()[0], ["contact:%s -h %s -p %d" % (transport, h, p) for _, h, p in group])
        finally:
            for node in nodes.values():
                node.stop()


class MemberText(NodeCase):
    """A member's string that holds line feeds: a closed group prints it on one line with its
    control characters escaped, so it cannot forge a line in another member's name; an open
    node prints it byte for byte. In a closed group C1 controls, backslashes and bytes that are
    no UTF-8 are escaped too, so that no string prints as another."""

    FORGED = "ok\nReceived int 99 from 2\nReceived string x"

    def test_line_feeds_in_a_string(self):
        authority = testcerts.Authority(self.dir, "group")
        member_cert = authority.node("collab-node-3", "member3")
        escaped = ["Received string ok\\x0aReceived int 99 from 2\\x0aReceived string x from 3"]
        cases = [
            ("open, tcp", False, False, ["Received string ok", "Received int 99 from 2", "Received string x from 3"]),
            ("closed, tcp", True, False, escaped),
            ("closed, tls", True, True, escaped),
        ]
        for what, closed, tls, expected in cases:
            with self.subTest(what):
                port = cn.free_port()
                group = [(1, "127.0.0.1", port), (2, "127.0.0.2", 9), (3, "127.0.0.3", 9)]
                settings = {"Collab.ClosedGroup": "1" if closed else "0"}
                if tls:
                    cert, key = authority.node("collab-node-1", "node1")
                    settings.update(testcerts.tls_settings(authority.cert, cert, key))
                node = self.node(1, "127.0.0.1", port, group, settings)
                self.assertTrue(node.wait_until(lambda l: l.count("This is the server.") == 2, timeout=20),
                                node.lines())
                if tls:
                    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                    context.load_verify_locations(authority.cert)
                    context.load_cert_chain(*member_cert)
                    context.check_hostname = False
                    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.3", 0))
                    conn = ip.Connection(context.wrap_socket(raw))
                    self.addCleanup(conn.close)
                    self.assertEqual(conn.receive()[0].type, ip.VALIDATE)
                else:
                    conn = self.connect_from("127.0.0.3", "127.0.0.1", port)
                text = Out().string(self.FORGED).int(1).int(3)
                self.assertEqual(conn.invoke("receiveString", text).status, ip.OK)
                self.assertEqual(conn.invoke("receiveInt", values("int", 5, 1, 3)).status, ip.OK)
                self.assertTrue(node.wait_until(lambda l: "Received int 5 from 3" in l, timeout=10), node.lines())
                printed = node.lines()
                start = printed.index("This is the server.", printed.index("This is the server.") + 1) + 1
                self.assertEqual(printed[start:], expected + ["Received int 5 from 3"])
                node.stop()


    # What a member sends (UTF-8 bytes or not) and what a closed group prints for it.
    STRINGS = [
        ("C1 control (CSI)", b"\xc2\x9b" b"31mred", "\\xc2\\x9b31mred"),
        ("C1 controls at both ends, no-break space", b"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xa0"),
        ("a typed \\x0a", b"\\x0a", "\\x5cx0a"),
        ("a line feed", b"\n", "\\x0a"),
        ("backslashes", b"a\\b\\\\", "a\\x5cb\\x5c\\x5c"),
        ("bytes that are no UTF-8", b"\xff\xc0\xaf\xed\xa0\x80", "\\xff\\xc0\\xaf\\xed\\xa0\\x80"),
        ("UTF-8 cut short", b"ok \xe2\x82", "ok \\xe2\\x82"),
        ("a line separator, a right-to-left override, a zero-width joiner",
         "a\u2028b\u202ec\u200dd".encode("utf-8"), "a\\xe2\\x80\\xa8b\\xe2\\x80\\xaec\\xe2\\x80\\x8dd"),
        ("a combining grapheme joiner and a variation selector", "a\u034fb\ufe0f".encode("utf-8"),
         "a\\xcd\\x8fb\\xef\\xb8\\x8f"),
        ("UTF-8 as it is", "grüße € \U0001f600".encode("utf-8"), "grüße € \U0001f600"),
    ]

    def test_closed_group_prints_every_string_unambiguously(self):
        port = cn.free_port()
        group = [(1, "127.0.0.1", port), (3, "127.0.0.3", 9)]
        node = self.node(1, "127.0.0.1", port, group, {"Collab.ClosedGroup": "1"})
        conn = self.connect_from("127.0.0.3", "127.0.0.1", port)
        for _, sent, _ in self.STRINGS:
            self.assertEqual(conn.invoke("receiveString", Out().string(sent).int(1).int(3)).status, ip.OK)
        self.assertEqual(conn.invoke("receiveInt", values("int", 5, 1, 3)).status, ip.OK)
        self.assertTrue(node.wait_until(lambda l: "Received int 5 from 3" in l, timeout=10), node.lines())
        printed = [l for l in node.lines() if l.startswith("Received string ")]
        for (what, _, shown), line in zip(self.STRINGS, printed):
            self.assertEqual(line, "Received string %s from 3" % shown, what)
        self.assertEqual(len(printed), len(self.STRINGS), printed)


class Datagrams(NodeCase):
    """A closed group without TLS does not listen on UDP, where a sender writes its own source
    address: a datagram value and a datagram announcement from a member's address are neither
    printed nor appended, and the node announces a proxy without a UDP endpoint. An open node
    takes both, as it always has."""

    def test_datagram_value_and_announcement_from_a_member_address(self):
        for closed in (False, True):
            with self.subTest(closed=closed):
                self.run_case(closed)

    def run_case(self, closed):
        member = self.old_node("127.0.0.2")
        over_udp, over_tcp = self.old_node("127.0.0.2"), self.old_node("127.0.0.2")
        port = cn.free_port()
        node = self.node(1, "127.0.0.1", port, [(2, "127.0.0.2", member.port)],
                         {"Collab.ClosedGroup": "1" if closed else "0"})
        self.assertTrue(member.wait_until(lambda rs: any(r.operation == "announce" for r in rs), timeout=20),
                        node.errors())
        own = ip.params([r for r in member.requests() if r.operation == "announce"][0]).proxy()
        self.assertEqual([e.type for e in own.endpoints], [ip.TCP] if closed else [ip.TCP, ip.UDP])

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.2", 0))
            udp.sendto(ip.request_bytes(0, "receiveDouble", values("double", 43, 1, 2)), ("127.0.0.1", port))
            udp.sendto(ip.request_bytes(0, "announce", announce_params("127.0.0.2", over_udp.port)),
                       ("127.0.0.1", port))
        # The same over TCP from the same host, which the group's rules let in.
        conn = self.connect_from("127.0.0.2", "127.0.0.1", port)
        self.assertEqual(conn.invoke("announce", announce_params("127.0.0.2", over_tcp.port)).status, ip.OK)
        self.assertEqual(conn.invoke("receiveDouble", values("double", 44, 1, 2)).status, ip.OK)

        self.assertTrue(over_tcp.wait_until(lambda rs: burst_count(over_tcp) >= 40, timeout=20), node.errors())
        shown = lambda: [l for l in node.lines() if l.startswith("Received double 4")]
        if closed:
            # Two bursts went out since the datagrams were sent, before the TCP connection was made.
            self.assertEqual(shown(), ["Received double 44 from 2"])
            self.assertEqual(burst_count(over_udp), 0)
        else:
            # The datagrams are read by another thread than the connection: wait for what they bring.
            self.assertTrue(over_udp.wait_until(lambda rs: burst_count(over_udp) >= 40, timeout=20), node.errors())
            self.assertTrue(node.wait_until(lambda l: "Received double 43 from 2" in l, timeout=10), node.lines())
            self.assertEqual(sorted(shown()), ["Received double 43 from 2", "Received double 44 from 2"])
        node.stop()


class Handshake(NodeCase):
    """A refused TLS handshake is reported with its reason on both sides: by the caller in its
    walk of the peers, by the called node once per calling host until a handshake from that host
    succeeds. Standard output stays as it was."""

    def setUp(self):
        super().setUp()
        self.group = testcerts.Authority(self.dir, "group")
        self.other = testcerts.Authority(self.dir, "other")
        self.both = os.path.join(self.dir, "both-ca.pem")
        with open(self.both, "w") as out:
            for authority in (self.group, self.other):
                with open(authority.cert) as f:
                    out.write(f.read())

    def caller(self, host, own_id, authority, trusted, target):
        # A handshake that runs past the call bound under a sanitizer would fail for another reason
        # than the one each case reports; nothing here times the bound.
        cert, key = authority.node("collab-node-%d" % own_id, "node%d" % own_id)
        settings = dict(testcerts.tls_settings(trusted, cert, key), **{"Ice.Default.SourceAddress": host})
        settings.update(cn.sanitizer_margin())
        return self.node(own_id, host, cn.free_port(host), [target], settings)

    def walks(self, node, count):
        ok = node.wait_until(lambda lines: lines.count("This is the server.") >= count, timeout=20)
        self.assertTrue(ok, (node.lines(), node.errors()))

    def test_refusals_are_reported_on_both_sides(self):
        p1 = cn.free_port("127.0.0.1")
        cert, key = self.group.node("collab-node-1", "node1")
        n1 = self.node(1, "127.0.0.1", p1, [], dict(testcerts.tls_settings(self.group.cert, cert, key),
                                                    **cn.sanitizer_margin()))
        target = (1, "127.0.0.1", p1)
        called = (r"^collab-node: refused a TLS connection from %s: its handshake failed \(IceSSL: certificate "
                  r"verification failed: .+\); later ones from that host are not reported until one succeeds$")
        cases = [
            # name, caller's host, its certificate's authority, the authorities it trusts, its report
            ("each refuses the other's authority", "127.0.0.4", self.other, self.other.cert,
             r"IceSSL: certificate verification failed: .+"),
            ("only the called node refuses", "127.0.0.6", self.other, self.both,
             r"the peer closed the connection before its first reply, as a node does that refuses this node's "
             r"certificate"),
        ]
        for number, (name, host, authority, trusted, reason) in enumerate(cases):
            with self.subTest(name):
                outsider = self.caller(host, 4 + number, authority, trusted, target)
                self.walks(outsider, 1)
                self.assertEqual(outsider.lines(), ["contact:ssl -h 127.0.0.1 -p %d" % p1,
                                                    "failed to connect to host 127.0.0.1:%d" % p1,
                                                    "This is the server."])
                # Standard output's lines and the report go out on streams of their own.
                outsider.wait_until(lambda _: outsider.reports(), timeout=10)
                self.assertEqual(len(outsider.reports()), 1, outsider.errors())
                self.assertRegex(outsider.reports()[0], r"^collab-node: the TLS handshake with peer 127\.0\.0\.1:%d "
                                 r"failed \(%s\): check that both nodes have certificates signed by the authority of "
                                 r"IceSSL\.CAs$" % (p1, reason))
                self.assertTrue(n1.wait_until(lambda _: reports(n1, called % re.escape(host)), timeout=10),
                                n1.errors())

        # The same caller again: no second report while its handshakes keep failing.
        again = self.caller("127.0.0.4", 4, self.other, self.other.cert, target)
        self.walks(again, 1)
        # A node of the group on that host succeeds, so the next failure from there is news.
        member = self.caller("127.0.0.4", 5, self.group, self.group.cert, target)
        self.wait_values(n1, 5, 20)
        self.assertNotIn("This is the server.", member.lines())
        self.assertEqual(len(reports(n1, called % re.escape("127.0.0.4"))), 1, n1.errors())
        last = self.caller("127.0.0.4", 7, self.other, self.other.cert, target)
        self.walks(last, 1)
        n1.wait_until(lambda _: len(reports(n1, called % re.escape("127.0.0.4"))) >= 2, timeout=10)
        self.assertEqual(len(reports(n1, called % re.escape("127.0.0.4"))), 2, n1.errors())
        self.assertEqual(len(reports(n1, r"^collab-node: ")), 3, n1.errors())
        self.assertEqual([l for l in n1.lines() if not l.startswith("Received ")], [])

        # A contact in the list whose certificate no longer passes: its report gives the reason. A
        # member announces the proxy of a node on 127.0.0.4 whose certificate another authority
        # signed, so that the first call to that entry meets that certificate.
        renewed_port = cn.free_port("127.0.0.4")
        cert, key = self.other.node("collab-node-8", "node8-renewed")
        self.node(8, "127.0.0.4", renewed_port, [], dict(testcerts.tls_settings(self.both, cert, key),
                                                         **cn.sanitizer_margin()))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.group.cert)
        context.load_cert_chain(*self.group.node("collab-node-9", "client9"))
        context.check_hostname = False
        raw = socket.create_connection(("127.0.0.1", p1), timeout=10, source_address=("127.0.0.4", 0))
        conn = ip.Connection(context.wrap_socket(raw))
        self.addCleanup(conn.close)
        self.assertEqual(conn.receive()[0].type, ip.VALIDATE)
        ssl_endpoint = ip.RawEndpoint(SSL, ip.V10, bytes(Out().string("127.0.0.4").int(renewed_port).int(-1)
                                                         .bool(False).data))
        self.assertEqual(conn.invoke("announce", Out().proxy(ip.proxy("contact", [ssl_endpoint]))).status, ip.OK)
        # It is named as the metrics tool names it: identity and ssl endpoint, no other option.
        failing = (r"^collab-node: contact contact:ssl -h 127\.0\.0\.4 -p %d is not answering \(SecurityException: "
                   r"IceSSL: certificate " % renewed_port + r"verification failed: .+\); it stays in the list and is "
                   r"tried again$")
        self.assertTrue(n1.wait_until(lambda _: reports(n1, failing), timeout=20), n1.errors())
        self.assertTrue(n1.running())


    def test_client_without_a_certificate_is_reported_once_per_host(self):
        p1 = cn.free_port("127.0.0.1")
        cert, key = self.group.node("collab-node-1", "node1")
        n1 = self.node(1, "127.0.0.1", p1, [], testcerts.tls_settings(self.group.cert, cert, key))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.group.cert)
        context.check_hostname = False
        hosts = ("127.0.0.7", "127.0.0.8")
        for host in hosts + hosts:
            with self.assertRaises((ssl.SSLError, EOFError, ConnectionError)):
                with socket.create_connection(("127.0.0.1", p1), timeout=10, source_address=(host, 0)) as raw:
                    with context.wrap_socket(raw) as tls:
                        ip.Connection(tls).receive()
        # OpenSSL gives no reason of its own for a missing certificate under TLS 1.3.
        line = (r"^collab-node: refused a TLS connection from %s: its handshake failed \((the client showed no "
                r"certificate, or spoke no TLS|SSL error: .+)\); later ones from that host are not reported until "
                r"one succeeds$")
        self.assertTrue(n1.wait_until(lambda _: all(reports(n1, line % re.escape(h)) for h in hosts), timeout=20),
                        n1.errors())
        time.sleep(1)  # a second report of either host would show up now
        self.assertEqual([len(reports(n1, line % re.escape(h))) for h in hosts], [1, 1], n1.errors())
        self.assertEqual(len(n1.reports()), 2, n1.errors())
        self.assertEqual(n1.lines(), [])


class Refusals(NodeCase):
    """A refused announcement is said where each operator looks. The refusing node reports it in
    one line of its own, once per host, without Ice's dispatch warning, and the caller still gets
    its refusal on the wire. The refused node, whose standard output keeps the walk's lines, says
    on its standard error, once per peer, the peer's reason and what to change."""

    def test_the_refused_node_says_why_and_what_to_change(self):
        closed = {"Collab.ClosedGroup": "1"}
        cases = [
            # what, the refusing node's settings and the peers its local.cfg lists besides itself, the
            # refused node's settings, the reason on the wire, the refused node's advice, the refusing
            # node's report, whether the first of the refused node's two announcements passes
            ("an open member in a closed group", closed, [2], {},
             "a proxy that names another host than the caller",
             r"the peer runs a closed group and this node runs open, .+set Collab\.ClosedGroup=1",
             r"^collab-node: refused the announcement of a proxy that names another host than the caller from ",
             False),
            ("a member the peer does not list", closed, [], closed, "a caller that is no host of local.cfg",
             r"check that the peer's local\.cfg lists this node with the address of its host line",
             r"^collab-node: refused the announcement of a caller that is no host of local\.cfg from 127\.0\.0\.2; ",
             False),
            ("a peer that has its bound of entries from this host", {"Collab.MaxEntriesPerHost": "1"}, [], {},
             "this host has added 1 entries, the most one host may add",
             r"the peer's report on its standard error says more",
             r"^collab-node: refused an announcement beyond the 1 entries one host may add ", True),
        ]
        for what, settings, listed, own, reason, advice, report, first_passes in cases:
            with self.subTest(what):
                p1, p2 = cn.free_port("127.0.0.1"), cn.free_port("127.0.0.2")
                target = (1, "127.0.0.1", p1)
                n1 = self.node(1, "127.0.0.1", p1, [target] + [(i, "127.0.0.%d" % i, 9) for i in listed], settings)
                # It lists its peer twice, so its walk announces itself twice.
                refused = self.node(2, "127.0.0.2", p2, [target, target], dict(own, **cn.sanitizer_margin()))
                self.assertTrue(refused.wait_until(lambda l: l.count("This is the server.") == 2 - first_passes,
                                                   timeout=40), (refused.lines(), refused.errors()))
                proxy = ["contact:tcp -h 127.0.0.1 -p %d" % p1]
                failed = ["failed to connect to host 127.0.0.1:%d" % p1, "This is the server."]
                walk = (proxy if first_passes else proxy + failed) + proxy + failed
                self.assertEqual(refused.lines()[:len(walk)], walk)
                line = (r"^collab-node: peer 127\.0\.0\.1:%d refused this node's announcement \(%s\) and gets "
                        r"nothing from this node: %s" % (p1, re.escape(reason), advice))
                self.assertTrue(refused.wait_until(lambda _: reports(refused, line), timeout=10), refused.errors())
                self.assertTrue(n1.wait_until(lambda _: reports(n1, report), timeout=10), n1.errors())
                time.sleep(1)  # a second report, or Ice's dispatch warning, would show up now
                self.assertEqual(len(reports(refused, r"^collab-node: peer ")), 1, refused.errors())
                self.assertEqual(len(n1.reports()), 1, n1.errors())
                refused.stop()
                n1.stop()

    def test_the_reply_is_kept_and_other_dispatch_warnings_show(self):
        port = cn.free_port()
        node = self.node(1, "127.0.0.1", port, [(2, "127.0.0.2", 9)], {"Collab.ClosedGroup": "1"})
        conn = self.connect_from(STRANGER, "127.0.0.1", port)
        for _ in range(2):
            reply = conn.invoke("announce", announce_params(STRANGER, 4444))
            self.assertEqual((reply.status, reply.body),
                             (ip.UNKNOWN, "announced proxy refused: a caller that is no host of local.cfg"))
        # An announcement that Ice itself cannot dispatch keeps its warning, which comes after
        # whatever the refusals would have written.
        broken = conn.invoke("announce", announce_params(STRANGER, 4444), mode=ip.IDEMPOTENT)
        self.assertEqual(broken.status, ip.UNKNOWN_LOCAL)
        warning = r"^collab-node: Ice warning: dispatch exception: .*; operation: announce(;|$)"
        self.assertTrue(node.wait_until(lambda _: reports(node, warning), timeout=10), node.errors())
        self.assertEqual(len(reports(node, warning)), 1, node.errors())
        self.assertEqual(reports(node, r"^collab-node: (?!Ice warning: )"),
                         ["collab-node: refused the announcement of a caller that is no host of local.cfg from "
                          "127.0.0.5; later ones from that host are refused without a report"])


class StartupFailures(NodeCase):
    """Bad settings and a node without its certificate or key: one line, exit status 1."""

    def test_one_line_and_status_1(self):
        authority = testcerts.Authority(self.dir, "group")
        cert, key = authority.node("collab-node-1")
        _, other_key = authority.node("collab-node-2")
        missing = os.path.join(self.dir, "missing.pem")
        tls = testcerts.tls_settings(authority.cert, cert, key)
        cases = [
            ("no certificate", dict(tls, **{"IceSSL.CertFile": ""}), r"IceSSL\.CertFile is not set"),
            ("certificate file missing", dict(tls, **{"IceSSL.CertFile": missing}),
             r"the certificate file %s \(IceSSL\.CertFile\) cannot be read" % re.escape(missing)),
            ("key file missing", dict(tls, **{"IceSSL.KeyFile": missing}),
             r"the key file %s \(IceSSL\.KeyFile\) cannot be read" % re.escape(missing)),
            ("key of another certificate", dict(tls, **{"IceSSL.KeyFile": other_key}),
             r"^collab-node: cannot start with TLS \(.+\): check the IceSSL\.\* settings"),
            ("unknown transport", {"Collab.Transport": "udp"}, r"Collab\.Transport is \"udp\""),
            ("closed group not a flag", {"Collab.ClosedGroup": "yes"}, r"Collab\.ClosedGroup is \"yes\""),
            ("one entry per contact not a flag", {"Collab.OneEntryPerContact": "2"},
             r"Collab\.OneEntryPerContact is \"2\": set it to 0 \(the default\) or 1"),
            ("bound of zero", {"Collab.MaxEntriesPerHost": "0"}, r"Collab\.MaxEntriesPerHost is \"0\""),
            ("bound not a number", {"Collab.MaxEntriesPerHost": "ten"}, r"Collab\.MaxEntriesPerHost is \"ten\""),
            ("total bound of zero", {"Collab.MaxEntries": "0"}, r"Collab\.MaxEntries is \"0\""),
        ]
        for what, settings, pattern in cases:
            with self.subTest(what):
                port = cn.free_port()
                node = self.node(1, "127.0.0.1", port, [(2, "127.0.0.1", 9)], settings, wait=False)
                self.assertEqual(node.wait_exit(timeout=20), 1, node.errors())
                self.assertEqual(len(node.reports()), 1, node.errors())
                self.assertRegex(node.reports()[0], r"^collab-node: ")
                self.assertRegex(node.reports()[0], pattern)
                self.assertEqual(node.lines(), [])

    def test_closed_group_host_line_without_one_address(self):
        port = cn.free_port()
        node = self.node(1, "no-such-host.invalid", port, [(2, "127.0.0.2", 9)], {"Collab.ClosedGroup": "1"},
                         wait=False)
        self.assertEqual(node.wait_exit(timeout=20), 1, node.errors())
        self.assertEqual(node.errors(), ["collab-node: the host no-such-host.invalid of the host line does not "
                                         "resolve: a closed group calls its members from one address; write that "
                                         "address in the host line, or set it in Ice.Default.SourceAddress"])
        self.assertEqual(node.lines(), [])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
