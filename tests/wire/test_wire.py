"""Wire tests of a real collab-node against icepeer, a peer that speaks Ice protocol 1.0 and
encoding 1.0 without Ice, and of two nodes whose encoding settings differ.

Run: test_wire.py PATH/TO/collab-node [unittest arguments]"""

import os
import re
import sys
import tempfile
import time
import unittest

import collabnode as cn
import icepeer as ip
from icepeer import In, Out

BINARY = os.environ.get("COLLAB_NODE", "")
HOST = "127.0.0.1"
CONTACT_ID = "::mirvek::net::Contact"


def ice_config_env(encoding, test):
    """The environment for a node, with ICE_CONFIG naming a file that sets its encoding; the
    file goes when test ends."""
    env = dict(os.environ)
    env.pop("ICE_CONFIG", None)
    if encoding is not None:
        fd, path = tempfile.mkstemp(prefix="ice-", suffix=".cfg")
        with os.fdopen(fd, "w") as f:
            f.write("Ice.Default.EncodingVersion=%s\n" % encoding)
        env["ICE_CONFIG"] = path
        test.addCleanup(os.remove, path)
    return env


def burst_values(requests):
    """(operation, value, tag, senderId) of each receiveDouble and receiveInt request."""
    out = []
    for r in requests:
        if r.operation in ("receiveDouble", "receiveInt"):
            p = ip.params(r)
            value = p.double() if r.operation == "receiveDouble" else p.int()
            out.append((r.operation, value, p.int(), p.int()))
            p.end()
    return out


def whole_bursts(sender):
    return [("receiveDouble", 1.0, 1, sender), ("receiveInt", 1, 1, sender)] * 10


class WireCase(unittest.TestCase):
    def start_node(self, own_port, peers=(), encoding=None, own_id=1):
        node = cn.Node(BINARY, cn.config_text(own_id, HOST, own_port, list(peers)), env=ice_config_env(encoding, self),
                       margin=True)
        self.addCleanup(node.stop)
        return node.start()

    def start_old_node(self):
        peer = ip.OldNode(HOST)
        self.addCleanup(peer.stop)
        return peer

    def connect(self, port):
        """Connects like an old node: the node must open with validate connection, in 1.0."""
        # Bounded, with room for a node's start under a sanitizer on a busy machine.
        deadline = time.monotonic() + 30
        while True:
            try:
                conn = ip.Connection.connect(HOST, port)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.addCleanup(conn.close)
        header, body = conn.receive()
        self.assertEqual((header.type, header.size, body), (ip.VALIDATE, ip.HEADER_SIZE, b""))
        self.assert_old_header(header)
        return conn

    def assert_old_header(self, header):
        self.assertEqual((header.protocol, header.encoding, header.compression), (ip.V10, ip.V10, 0), header)

    def assert_bursts_from(self, peer, sender, count=2):
        """Waits for count whole bursts of sender at peer; checks every request is plain 1.0 Contact traffic."""
        self.assertTrue(peer.wait_until(lambda rs: len(burst_values(rs)) >= 20 * count, timeout=20),
                        "bursts did not arrive: %d values" % len(burst_values(peer.requests())))
        self.assertEqual(peer.problems, [])
        for header in peer.headers():
            self.assert_old_header(header)
        values = burst_values(peer.requests())
        self.assertEqual(values[:20 * count], whole_bursts(sender) * count)
        for r in peer.requests():
            if r.operation in ("receiveDouble", "receiveInt"):
                self.assertEqual((r.name, r.category, r.facet, r.mode, r.context, r.params.encoding),
                                 ("contact", "", [], ip.NORMAL, {}, ip.V10), r.operation)


class NodeReachesOldNode(WireCase):
    """The old node is a configured peer: the node type-tests it, announces itself, sends bursts."""

    def test_announce_and_bursts_are_encoding_1_0(self):
        peer = self.start_old_node()
        port = cn.free_port()
        node = self.start_node(port, [(2, HOST, peer.port)])
        self.assert_bursts_from(peer, sender=1)
        requests = peer.requests()
        self.assertEqual([r.operation for r in requests[:2]], ["ice_isA", "announce"])

        is_a = ip.params(requests[0])
        self.assertEqual((requests[0].mode, requests[0].params.encoding, is_a.string()),
                         (ip.NONMUTATING, ip.V10, CONTACT_ID))
        is_a.end()

        announce = requests[1]
        self.assertEqual((announce.name, announce.facet, announce.mode, announce.context, announce.params.encoding),
                         ("contact", [], ip.NORMAL, {}, ip.V10))
        reader = ip.params(announce)
        own = reader.proxy()
        reader.end()
        self.assertEqual((own.name, own.category, own.facet, own.mode, own.secure, own.versions, own.adapter),
                         ("contact", "", [], 0, False, None, ""))
        self.assertEqual([(e.type, e.host, e.port, e.encoding, e.compress) for e in own.endpoints],
                         [(ip.TCP, HOST, port, ip.V10, False), (ip.UDP, HOST, port, ip.V10, False)])
        self.assertEqual(own.endpoints[1].versions, (1, 0, 1, 0))

        self.assertEqual(node.lines(), ["contact:tcp -h %s -p %d" % (HOST, peer.port)])
        self.assertEqual(node.reports(), [])

    def test_node_set_to_1_1_is_refused_by_old_node(self):
        # ICE_CONFIG reaches the wire: the type test arrives in a 1.1 encapsulation (message
        # headers stay 1.0), which an old node refuses; the node reports the peer as not reached.
        peer = self.start_old_node()
        node = self.start_node(cn.free_port(), [(2, HOST, peer.port)], encoding="1.1")
        self.assertTrue(node.wait_until(lambda lines: "This is the server." in lines))
        time.sleep(2.5)  # room for any later call, of which there must be none
        # The type test is nonmutating, so the runtime may repeat it once after the refusal.
        tests = [(r.operation, r.params.encoding) for r in peer.requests()]
        self.assertIn(tests, ([("ice_isA", ip.V11)], [("ice_isA", ip.V11)] * 2))
        for header in peer.headers():
            self.assert_old_header(header)
        self.assertEqual(node.lines(), ["contact:tcp -h %s -p %d" % (HOST, peer.port),
                                        "failed to connect to host %s:%d" % (HOST, peer.port), "This is the server."])


TYPE_QUERIES = [
    # (operation, parameters, how to read the result, expected result)
    ("ice_isA", Out().string(CONTACT_ID), In.bool, True),
    ("ice_isA", Out().string("::Ice::Object"), In.bool, True),
    ("ice_isA", Out().string("mirvek::net::Contact"), In.bool, False),
    ("ice_isA", Out().string("::mirvek::net::contact"), In.bool, False),
    ("ice_isA", Out().string("::mirvek::Net::Contact"), In.bool, False),
    ("ice_isA", Out().string("::mirvek::net::Contact "), In.bool, False),
    ("ice_isA", Out().string("::mirvek::net::ContactI"), In.bool, False),
    ("ice_isA", Out().string(""), In.bool, False),
    ("ice_ids", Out(), In.strings, ["::Ice::Object", CONTACT_ID]),
    ("ice_id", Out(), In.string, CONTACT_ID),
    ("ice_ping", Out(), None, None),
]


class OldNodeAnnouncesItself(WireCase):
    """The old node calls the node: type queries, then announce; the node then sends it bursts."""

    def test_type_queries_announce_and_bursts(self):
        port = cn.free_port()
        node = self.start_node(port)
        conn = self.connect(port)
        for operation, params, read, expected in TYPE_QUERIES:
            with self.subTest(operation=operation, params=bytes(params.data)):
                reply = conn.invoke(operation, params, mode=ip.NONMUTATING)
                self.assert_old_header(reply.header)
                self.assertEqual((reply.status, reply.body.encoding), (ip.OK, ip.V10))
                result = ip.params(reply)
                self.assertEqual(read(result) if read else None, expected)
                result.end()

        listener = self.start_old_node()
        own = ip.proxy("contact", [ip.tcp_endpoint(HOST, listener.port), ip.udp_endpoint(HOST, listener.port)])
        # The null proxy first: the node must take it without harm to the sends that follow.
        for announced in (None, own):
            reply = conn.invoke("announce", Out().proxy(announced))
            self.assertEqual(reply.status, ip.OK, (announced, reply.body))
            self.assertEqual(reply.body.data, b"")

        self.assert_bursts_from(listener, sender=1)
        self.assertEqual({r.operation for r in listener.requests()}, {"receiveDouble", "receiveInt"})
        self.assertEqual(node.lines(), [])
        self.assertEqual(node.reports(), [])


ANNOUNCED_MODES = [
    # (what, proxy mode byte, secure flag, whether the node can reach it)
    ("twoway", 0, False, True),
    ("oneway", 1, False, True),
    ("batch oneway", 2, False, True),
    ("datagram", 3, False, True),
    ("batch datagram", 4, False, True),
    ("secure", 0, True, False),
]


class AnnouncedModes(WireCase):
    """Old nodes announce themselves with a proxy in every invocation mode: each reachable one gets
    whole bursts as twoway calls, and none holds up the bursts of a plain contact."""

    def test_every_mode_is_called_twoway_and_starves_nobody(self):
        for what, mode, secure, reachable in ANNOUNCED_MODES:
            with self.subTest(what):
                self.run_mode(mode, secure, reachable)

    def run_mode(self, mode, secure, reachable):
        port = cn.free_port()
        node = cn.Node(BINARY, cn.config_text(1, HOST, port, []), env=ice_config_env(None, self))
        try:
            node.start()
            conn = self.connect(port)
            odd, plain = ip.OldNode(HOST), ip.OldNode(HOST)
            self.addCleanup(odd.stop)
            self.addCleanup(plain.stop)
            announced = ip.Proxy("contact", "", [], mode, secure, None,
                                 [ip.tcp_endpoint(HOST, odd.port), ip.udp_endpoint(HOST, odd.port)], "")
            for proxy in (announced, ip.proxy("contact", [ip.tcp_endpoint(HOST, plain.port)])):
                self.assertEqual(conn.invoke("announce", Out().proxy(proxy)).status, ip.OK)
            self.assert_bursts_from(plain, sender=1, count=3)
            if reachable:
                self.assert_bursts_from(odd, sender=1, count=3)
                self.assertTrue(all(r.id != 0 for r in odd.requests()), "a call went out without a reply")
                self.assertEqual(node.reports(), [])
            else:
                self.assertEqual(burst_values(odd.requests()), [])
                self.assertEqual(len(node.reports()), 1, node.reports())
                self.assertIn("is not answering", node.reports()[0])
        finally:
            node.stop()


HOSTILE_ANNOUNCEMENTS = [
    # (what, proxy, word the refusal report gives)
    ("19,000 endpoints", ip.proxy("contact", [ip.tcp_endpoint(HOST, 1 + i % 60000) for i in range(19000)]),
     "19000 endpoints"),
    ("identity of 900 KB", ip.proxy("x" * 900_000, [ip.tcp_endpoint(HOST, 9)]), "an identity of 900000 bytes"),
    ("category of 2 KB", ip.proxy("contact", [ip.tcp_endpoint(HOST, 9)], category="c" * 2048),
     "an identity of 2055 bytes"),
    ("facet of 2 KB", ip.Proxy("contact", "", ["f" * 2048], 0, False, None, [ip.tcp_endpoint(HOST, 9)], ""),
     "a facet of 2048 bytes"),
    ("host of 2 KB", ip.proxy("contact", [ip.tcp_endpoint("1" * 2048, 9)]), "a host of 2048 bytes"),
]


class HostileAnnouncements(WireCase):
    """Announced proxies beyond sane bounds are refused with an exception and reported once per
    host; the node lives on and keeps sending to a healthy contact."""

    def test_refused_and_reported_once(self):
        port = cn.free_port()
        node = self.start_node(port)
        conn = self.connect(port)
        healthy = self.start_old_node()
        conn.invoke("announce", Out().proxy(ip.proxy("contact", [ip.tcp_endpoint(HOST, healthy.port)])))
        self.assert_bursts_from(healthy, sender=1, count=1)
        for what, proxy, _ in HOSTILE_ANNOUNCEMENTS * 2:
            with self.subTest(what):
                reply = conn.invoke("announce", Out().proxy(proxy))
                self.assertEqual(reply.status, ip.UNKNOWN, reply.body)
        seen = len(burst_values(healthy.requests()))
        self.assertTrue(healthy.wait_until(lambda rs: len(burst_values(rs)) >= seen + 60, timeout=20),
                        "the node stopped sending to its healthy contact")
        self.assertTrue(node.running())
        self.assertEqual(node.lines(), [])
        # The node's own report comes once for the host, and stands for every refusal: Ice's
        # dispatch warning for each is left out.
        reports = [l for l in node.reports() if l.startswith("collab-node: ")]
        self.assertEqual(len(reports), 1, node.reports())
        self.assertRegex(reports[0], r"^collab-node: refused the announcement of a proxy with %s \(at most \d+\) "
                         r"from %s; " % (HOSTILE_ANNOUNCEMENTS[0][2], HOST))


def closed_by_peer(conn, timeout):
    """Whether the other side closes conn (end of stream or reset) within timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if conn.readable(max(0.0, min(0.2, deadline - time.monotonic()))):
            try:
                if conn.sock.recv(4096) == b"":
                    return True
            except OSError:
                return True
        if time.monotonic() >= deadline:
            return False


class IdleConnections(WireCase):
    """Incoming connections that carry nothing are closed; a busy one stays, and the node sends an
    old node nothing but its requests (no heartbeats)."""

    def test_idle_ones_are_closed_and_old_nodes_still_work(self):
        fd, path = tempfile.mkstemp(prefix="ice-", suffix=".cfg")
        with os.fdopen(fd, "w") as f:
            f.write("Ice.ACM.Server.Timeout=2\n")  # the node's idle close, made quick for the test
        self.addCleanup(os.remove, path)
        env = dict(os.environ, ICE_CONFIG=path)
        port = cn.free_port()
        node = cn.Node(BINARY, cn.config_text(1, HOST, port, []), env=env)
        self.addCleanup(node.stop)
        node.start()
        idle = [self.connect(port) for _ in range(20)]
        busy = self.connect(port)
        listener = self.start_old_node()
        reply = busy.invoke("announce", Out().proxy(ip.proxy("contact", [ip.tcp_endpoint(HOST, listener.port)])))
        self.assertEqual(reply.status, ip.OK)
        # The busy connection carries a request every half second while the idle ones wait.
        open_ones = list(idle)
        deadline = time.monotonic() + 10
        while open_ones and time.monotonic() < deadline:
            self.assertEqual(busy.invoke("receiveInt", values("int", 1, 1, 2)).status, ip.OK)
            open_ones = [c for c in open_ones if not closed_by_peer(c, 0.02)]
            time.sleep(0.5)
        self.assertEqual(len(open_ones), 0, "idle connections stayed open")
        self.assertEqual(busy.invoke("receiveInt", values("int", 1, 1, 2)).status, ip.OK)
        self.assert_bursts_from(listener, sender=1, count=3)
        self.assertEqual({h.type for h in listener.headers()}, {ip.REQUEST})
        self.assertEqual(node.reports(), [])


def values(kind, value, tag, sender):
    out = Out()
    {"double": out.double, "int": out.int, "string": out.string, "matrix": out.doubles}[kind](value)
    return out.int(tag).int(sender)


NON_ASCII = "Grüße, 世界 €"
CALLS = [
    # (what, operation, parameters, request fields, expected status, expected output line)
    ("double 1", "receiveDouble", values("double", 1.0, 1, 2), {}, ip.OK, "Received double 1 from 2"),
    ("double 2.5", "receiveDouble", values("double", 2.5, 0, 3), {}, ip.OK, "Received double 2.5 from 3"),
    ("double large", "receiveDouble", values("double", 1e20, 1, 4), {}, ip.OK, "Received double 1e+20 from 4"),
    ("double small", "receiveDouble", values("double", -1.5e-7, 1, 4), {}, ip.OK, "Received double -1.5e-07 from 4"),
    ("double rounded", "receiveDouble", values("double", 123456789.0, 1, 4), {}, ip.OK,
     "Received double 1.23457e+08 from 4"),
    ("negative int", "receiveInt", values("int", -5, -1, -3), {}, ip.OK, "Received int -5 from -3"),
    ("int extremes", "receiveInt", values("int", -2**31, 7, 2**31 - 1), {}, ip.OK,
     "Received int -2147483648 from 2147483647"),
    ("empty string", "receiveString", values("string", "", 1, 2), {}, ip.OK, "Received string  from 2"),
    ("non-ASCII string", "receiveString", values("string", NON_ASCII, 1, 2), {}, ip.OK,
     "Received string %s from 2" % NON_ASCII),
    ("string of 300 bytes", "receiveString", values("string", "x" * 300, 1, 5), {}, ip.OK,
     "Received string %s from 5" % ("x" * 300)),
    ("empty matrix", "receiveMatrix", values("matrix", [], 1, 2), {}, ip.OK, None),
    ("one-element matrix", "receiveMatrix", values("matrix", [2.5], 1, 2), {}, ip.OK, None),
    ("matrix of 300", "receiveMatrix", values("matrix", [float(i) for i in range(300)], 1, 2), {}, ip.OK, None),
    ("null proxy", "announce", Out().proxy(None), {}, ip.OK, None),
    ("with a context", "receiveInt", values("int", 9, 1, 2), {"context": {"k": "v"}}, ip.OK,
     "Received int 9 from 2"),
    ("unknown operation", "receiveFloat", values("double", 1.0, 1, 2), {}, ip.NO_OPERATION, None),
    ("lower case", "receivedouble", values("double", 1.0, 1, 2), {}, ip.NO_OPERATION, None),
    ("upper first letter", "ReceiveInt", values("int", 1, 1, 2), {}, ip.NO_OPERATION, None),
    ("upper case", "ANNOUNCE", Out().proxy(None), {}, ip.NO_OPERATION, None),
    ("prefix", "receive", values("int", 1, 1, 2), {}, ip.NO_OPERATION, None),
    ("empty name", "", Out(), {}, ip.NO_OPERATION, None),
    ("idempotent", "receiveDouble", values("double", 1.0, 1, 2), {"mode": ip.IDEMPOTENT}, ip.UNKNOWN_LOCAL, None),
    ("nonmutating", "receiveInt", values("int", 1, 1, 2), {"mode": ip.NONMUTATING}, ip.UNKNOWN_LOCAL, None),
    ("parameters cut short", "receiveInt", Out().int(1).int(1), {}, ip.UNKNOWN_LOCAL, None),
    ("other identity", "receiveInt", values("int", 1, 1, 2), {"name": "other"}, ip.NO_OBJECT, None),
    ("other category", "receiveInt", values("int", 1, 1, 2), {"category": "x"}, ip.NO_OBJECT, None),
    ("other facet", "receiveInt", values("int", 1, 1, 2), {"facet": ["f"]}, ip.NO_FACET, None),
]


class OldNodeCalls(WireCase):
    """An old node calls the five operations with edge values and requests the node must refuse."""

    def test_replies_and_output(self):
        port = cn.free_port()
        node = self.start_node(port)
        conn = self.connect(port)
        expected_lines = []
        for what, operation, params, fields, status, line in CALLS:
            with self.subTest(what):
                reply = conn.invoke(operation, params, **fields)
                self.assert_old_header(reply.header)
                self.assertEqual(reply.status, status)
                if status == ip.OK:
                    self.assertEqual((reply.body.encoding, reply.body.data), (ip.V10, b""))
                elif status in (ip.NO_OBJECT, ip.NO_FACET, ip.NO_OPERATION):
                    self.assertEqual(reply.body, (fields.get("name", "contact"), fields.get("category", ""),
                                                  fields.get("facet", []), operation))
                else:
                    self.assertNotEqual(reply.body, "")
            if line is not None:
                expected_lines.append(line)
        node.wait_until(lambda lines: len(lines) >= len(expected_lines), timeout=5)
        time.sleep(0.3)  # a line that should not be there would show up now
        self.assertEqual(node.lines(), expected_lines)
        # Standard error holds only the runtime's warnings, one per request refused with an
        # unknown-local status (Ice.Warn.Dispatch); each names the refused operation.
        refused = [c[1] for c in CALLS if c[4] == ip.UNKNOWN_LOCAL]
        errors = node.reports()
        self.assertEqual(len(errors), len(refused), errors)
        for warning in errors:
            self.assertRegex(warning, r"^collab-node: Ice warning: dispatch exception: ")
        self.assertEqual([re.search(r"; operation: (\w+)", l).group(1) for l in errors], refused)
        self.assertTrue(node.running())


class MixedEncodings(unittest.TestCase):
    """Two nodes, one set to encoding 1.1 through ICE_CONFIG, exchange bursts whichever starts first."""

    def test_bursts_both_ways(self):
        for first_encoding in (None, "1.1"):
            with self.subTest(first_started_encoding=first_encoding or "1.0 (default)"):
                self.run_pair(first_encoding, "1.1" if first_encoding is None else None)

    def run_pair(self, first_encoding, second_encoding):
        p1, p2 = cn.free_port(), cn.free_port()
        peers = [(1, HOST, p1), (2, HOST, p2)]
        first = cn.Node(BINARY, cn.config_text(1, HOST, p1, peers), env=ice_config_env(first_encoding, self),
                        margin=True)
        second = cn.Node(BINARY, cn.config_text(2, HOST, p2, peers), env=ice_config_env(second_encoding, self),
                         margin=True)
        try:
            first.start()
            self.assertTrue(first.wait_until(lambda lines: "This is the server." in lines))
            second.start()
            for receiver, sender in ((first, 2), (second, 1)):
                self.assertTrue(receiver.wait_until(lambda lines: cn.bursts(lines, sender)[0] >= 2, timeout=20),
                                receiver.lines()[-5:])
                self.assertEqual(cn.bursts(receiver.lines(), sender)[1], 0)
            self.assertEqual((first.reports(), second.reports()), ([], []))
        finally:
            first.stop()
            second.stop()


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-") and os.path.isfile(sys.argv[1]):
        BINARY = sys.argv.pop(1)
    if not BINARY:
        sys.exit("usage: test_wire.py PATH/TO/collab-node [unittest arguments]")
    unittest.main(verbosity=2)
