"""The Python member (examples/python/collab_member.py) as a real process on loopback beside real
collab-node processes: in a group with two nodes, started before or after them, it prints their
values and they print its strings; it prints every value as a node prints it; it refuses what a
node refuses, fails at start in one line, stops cleanly, and loads the contract as installed."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import Ice
except ImportError:
    print("skipped: Ice for Python (python3-zeroc-ice) is not installed")
    sys.exit(77)

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, config_text, free_port, received, wait_listening  # noqa: E402

BINARY = os.environ["COLLAB_NODE"]
MEMBER = os.environ["COLLAB_MEMBER"]
SOURCE = os.environ["COLLAB_SOURCE_DIR"]
BUILD = os.environ["COLLAB_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
SLICE = os.path.join(SOURCE, "slice", "ICELayer.ice")
HOST = "127.0.0.1"
MEMBER_ID = 7


def member_env(**extra):
    env = dict(os.environ)
    env.pop("ICE_CONFIG", None)
    env["COLLAB_SLICE"] = SLICE
    env.update(extra)
    return env


class Member(Node):
    """The Python member: a Node whose standard input is a pipe the test writes lines to."""

    def __init__(self, config, args=(), env=None, workdir=None):
        super().__init__(MEMBER, config, workdir=workdir, env=env or member_env(),
                         prefix=["/usr/bin/python3"], args=args, stdin=subprocess.PIPE)

    def type_lines(self, lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines).encode("utf-8"))
        self.proc.stdin.flush()

    def close_input(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def stop(self):
        if self.proc is not None:
            self.close_input()
        super().stop()


def string_lines(lines):
    return [line for line in lines if line.startswith("Received string ")]


class Client:
    """The test's own Ice client, to call a node or the member directly."""

    def __init__(self):
        Ice.loadSlice("", [SLICE])
        import mirvek.net
        self.net = mirvek.net
        data = Ice.InitializationData()
        data.properties = Ice.createProperties()
        data.properties.setProperty("Ice.Default.InvocationTimeout", "5000")
        self.communicator = Ice.initialize(data)

    def contact(self, port):
        return self.net.ContactPrx.uncheckedCast(
            self.communicator.stringToProxy("contact:tcp -h %s -p %d" % (HOST, port)))

    def destroy(self):
        self.communicator.destroy()


class MemberTest(unittest.TestCase):
    def setUp(self):
        self.processes = []
        self.dirs = []

    def tearDown(self):
        for p in self.processes:
            p.stop()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    def track(self, process):
        self.processes.append(process)
        self.dirs.append(process.dir)
        return process

    def start_node(self, own_id, ports):
        peers = [(i, HOST, p) for i, p in ports.items() if i != own_id]
        node = self.track(Node(BINARY, config_text(own_id, HOST, ports[own_id], peers))).start()
        self.assertTrue(wait_listening(HOST, ports[own_id]), "node %d does not listen" % own_id)
        return node

    def start_member(self, ports, args=()):
        peers = [(i, HOST, p) for i, p in ports.items() if i != MEMBER_ID]
        member = self.track(Member(config_text(MEMBER_ID, HOST, ports[MEMBER_ID], peers), args)).start()
        self.assertTrue(wait_listening(HOST, ports[MEMBER_ID]), "member does not listen: %s" % member.errors())
        return member

    def start_unlinked(self):
        """A node and the member that list no peers: only what the test sends reaches them."""
        node_port, member_port = free_port(), free_port()
        node = self.track(Node(BINARY, config_text(1, HOST, node_port, []))).start()
        member = self.track(Member(config_text(MEMBER_ID, HOST, member_port, []))).start()
        self.assertTrue(wait_listening(HOST, node_port) and wait_listening(HOST, member_port))
        return node, member, node_port, member_port

    def assert_stops_at_end_of_input(self, member):
        member.close_input()
        self.assertEqual(member.wait_exit(15), 0, member.errors())
        self.assertEqual([e for e in member.errors() if "Traceback" in e], [])

    def test_a_group_of_two_nodes_and_the_member_in_both_start_orders(self):
        typed = ["hello", "", "two  words", "grüße"]
        for order in ("nodes first", "member first"):
            with self.subTest(order=order):
                ports = {1: free_port(), 2: free_port(), MEMBER_ID: free_port()}
                proxy = {i: "contact:tcp -h %s -p %d" % (HOST, p) for i, p in ports.items()}
                if order == "nodes first":
                    n1 = self.start_node(1, ports)
                    n2 = self.start_node(2, ports)
                    # Each node is through its walk once it has failed to reach the member, its last
                    # peer: a node still walking would reach the member and announce itself to it,
                    # and the member would hold it twice.
                    unreached = "failed to connect to host %s:%d" % (HOST, ports[MEMBER_ID])
                    for node in (n1, n2):
                        self.assertTrue(node.wait_until(lambda l: unreached in l, timeout=30), node.lines())
                    member = self.start_member(ports)
                    walk = [proxy[1], proxy[2]]
                else:
                    member = self.start_member(ports)
                    self.assertTrue(member.wait_until(lambda l: l.count("This is the server.") == 2), member.lines())
                    n1 = self.start_node(1, ports)
                    self.assertTrue(member.wait_until(lambda l: received(l, 1)), member.lines())
                    n2 = self.start_node(2, ports)
                    # Node 2 has announced itself once its values arrive.
                    self.assertTrue(member.wait_until(lambda l: received(l, 2)), member.lines())
                    walk = [proxy[1], "failed to connect to host %s:%d" % (HOST, ports[1]), "This is the server.",
                            proxy[2], "failed to connect to host %s:%d" % (HOST, ports[2]), "This is the server."]
                member.type_lines(typed)
                expected = ["Received string %s from %d" % (text, MEMBER_ID) for text in typed]
                for node in (n1, n2):
                    self.assertTrue(node.wait_until(lambda l: len(string_lines(l)) >= len(expected)), node.lines())
                # Each received line is the member's, once each, in the order typed.
                for node in (n1, n2):
                    self.assertEqual(string_lines(node.lines()), expected)
                for sender in (1, 2):
                    self.assertTrue(member.wait_until(lambda l: len(received(l, sender)) >= 4), member.lines())
                lines = member.lines()
                if order == "member first":
                    # No node was up during the member's walk: its lines come before any value.
                    self.assertEqual(lines[:len(walk)], walk)
                for sender in (1, 2):
                    values = received(lines, sender)
                    self.assertEqual(set(values), {"Received double 1 from %d" % sender,
                                                   "Received int 1 from %d" % sender}, values)
                    # A node sends double, int, double, ...: never the same kind twice in a row.
                    self.assertTrue(all(a != b for a, b in zip(values, values[1:])), values)
                self.assertEqual([l for l in lines if not l.startswith("Received ")], walk)
                self.assert_stops_at_end_of_input(member)
                for p in (n1, n2):
                    p.stop()

    def test_values_print_as_a_node_prints_them(self):
        node, member, node_port, member_port = self.start_unlinked()
        doubles = [1.0, 2.5, -4.0, 0.1, 1e-4, 1e-5, 0.00001234, 123456.0, 999999.5, 1234567.0, 1e100, -0.0, 0.0,
                   5e-324, 1.7976931348623157e308, float("inf"), float("-inf"), float("nan"), -float("nan"),
                   3.14159265358979]
        ints = [0, 1, -4, 2**31 - 1, -2**31]
        client = Client()
        try:
            for port in (node_port, member_port):
                contact = client.contact(port)
                for i, value in enumerate(doubles):
                    contact.receiveDouble(value, i, i - 3)
                contact.receiveMatrix([1.0] * 1000, 1, 1)
                contact.receiveMatrix([], 1, 1)
                for value in ints:
                    contact.receiveInt(value, 0, 12)
            count = len(doubles) + len(ints)
            for p in (node, member):
                self.assertTrue(p.wait_until(lambda l: len(received(l)) >= count), p.lines())
            self.assertEqual(received(member.lines()), received(node.lines()))
            for line in ("Received double 1 from -3", "Received double 2.5 from -2", "Received int -4 from 12"):
                self.assertIn(line, member.lines())

            # Strings: control characters (C1 ones by their UTF-8 bytes), invisible ones and backslashes escaped,
            # everything else as it came.
            contact = client.contact(member_port)
            cases = [
                ("plain", "plain"),
                ("", ""),
                ("a\tb", "a\\x09b"),
                ("one\nReceived string forged from 1", "one\\x0aReceived string forged from 1"),
                ("\r\x00\x1b[31m\x7f", "\\x0d\\x00\\x1b[31m\\x7f"),
                ("grüße €", "grüße €"),
                ("\x9b31m\x80\x9f\xa0", "\\xc2\\x9b31m\\xc2\\x80\\xc2\\x9f\xa0"),
                ("\\x0a", "\\x5cx0a"),
                ("a\\b\\\\", "a\\x5cb\\x5c\\x5c"),
                ("a\u2028b\u202ec\ufeff", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xaec\\xef\\xbb\\xbf"),
            ]
            for text, _ in cases:
                contact.receiveString(text, 3, 5)
            want = ["Received string %s from 5" % shown for _, shown in cases]
            self.assertTrue(member.wait_until(lambda l: len(string_lines(l)) >= len(want)), member.lines())
            self.assertEqual(string_lines(member.lines()), want)
        finally:
            client.destroy()
        self.assertEqual(member.errors(), [])

    def test_typed_lines_go_out_whole_or_in_pieces(self):
        ports = {1: free_port(), MEMBER_ID: free_port()}
        member = self.start_member(ports)
        self.assertTrue(member.wait_until(lambda l: "This is the server." in l), member.lines())
        node = self.start_node(1, ports)
        # The node has announced itself once its values arrive.
        self.assertTrue(member.wait_until(lambda l: received(l, 1)), member.lines())
        longest = 64 * 1024
        typed = ["a" * (longest - 1), "b" * (longest + 5), "", "c"]
        member.type_lines(typed)
        member.proc.stdin.write(b"last, without a line feed")
        member.close_input()
        sent = [typed[0], "b" * longest, "bbbbb", "", "c", "last, without a line feed"]
        expected = ["Received string %s from %d" % (text, MEMBER_ID) for text in sent]
        self.assertTrue(node.wait_until(lambda l: len(string_lines(l)) >= len(expected)),
                        [line[:80] for line in node.lines()])
        self.assertEqual(string_lines(node.lines()), expected)
        self.assertEqual(member.wait_exit(15), 0, member.errors())

    def test_a_peer_that_is_no_contact_is_neither_announced_to_nor_added(self):
        ports = {1: free_port(), MEMBER_ID: free_port()}
        other_port = free_port()
        node = self.start_node(1, ports)
        client = Client()
        operations = []

        class NoContact(Ice.Blobject):
            """Says it is not a Contact, and records what it is asked."""

            def ice_invoke(self, in_params, current):
                operations.append(current.operation)
                # The reply's encapsulation: its size, its encoding, and false for ice_isA.
                payload = b"\x00" if current.operation == "ice_isA" else b""
                encoding = current.encoding
                return True, struct.pack("<iBB", 6 + len(payload), encoding.major, encoding.minor) + payload

        try:
            adapter = client.communicator.createObjectAdapterWithEndpoints(
                "Other", "tcp -h %s -p %d" % (HOST, other_port))
            adapter.add(NoContact(), Ice.stringToIdentity("contact"))
            adapter.activate()
            peers = [(3, HOST, other_port), (1, HOST, ports[1])]
            member = self.track(Member(config_text(MEMBER_ID, HOST, ports[MEMBER_ID], peers))).start()
            member.type_lines(["past the other"])
            self.assertTrue(node.wait_until(lambda l: string_lines(l)), node.lines() + member.errors())
            self.assertEqual(string_lines(node.lines()), ["Received string past the other from %d" % MEMBER_ID])
            walk = ["contact:tcp -h %s -p %d" % (HOST, other_port),
                    "failed to connect to host %s:%d" % (HOST, other_port), "This is the server.",
                    "contact:tcp -h %s -p %d" % (HOST, ports[1])]
            self.assertEqual([l for l in member.lines() if not l.startswith("Received ")], walk)
            self.assert_stops_at_end_of_input(member)
            self.assertEqual(operations, ["ice_isA"])
        finally:
            client.destroy()

    def test_null_and_unusable_announcements_hold_up_nobody(self):
        node, member, node_port, member_port = self.start_unlinked()
        client = Client()
        try:
            contact = client.contact(member_port)
            # A null proxy is passed over; a secure one, which this member cannot call without TLS,
            # is kept and fails alone; the node behind them gets every line.
            secure = client.contact(node_port).ice_secure(True)
            for announced in (None, secure, client.contact(node_port), None):
                contact.announce(announced)
        finally:
            client.destroy()
        member.type_lines(["after the null ones", "and again"])
        self.assertTrue(node.wait_until(lambda l: len(string_lines(l)) >= 2), node.lines())
        self.assertEqual(string_lines(node.lines()), ["Received string after the null ones from %d" % MEMBER_ID,
                                                      "Received string and again from %d" % MEMBER_ID])
        self.assert_stops_at_end_of_input(member)
        reports = member.errors()
        self.assertEqual(len(reports), 1, reports)
        self.assertIn(" -s ", reports[0])
        self.assertIn("-p %d" % node_port, reports[0])
        self.assertIn("is not answering (NoEndpointException)", reports[0])

    def test_a_contact_that_stops_answering_is_reported_once(self):
        ports = {1: free_port(), MEMBER_ID: free_port()}
        node = self.start_node(1, ports)
        member = self.start_member(ports)
        member.type_lines(["first"])
        self.assertTrue(node.wait_until(lambda l: string_lines(l)), node.lines())
        node.stop()
        member.type_lines(["lost %d" % i for i in range(3)])
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not member.errors():
            time.sleep(0.05)
        time.sleep(1)
        reports = member.errors()
        self.assertEqual(len(reports), 1, reports)
        self.assertIn("-h %s -p %d" % (HOST, ports[1]), reports[0])
        self.assertIn("is not answering", reports[0])
        self.assert_stops_at_end_of_input(member)

    def test_start_failures_say_why_in_one_line(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        taken.bind((HOST, 0))
        taken.listen(1)
        busy_port = taken.getsockname()[1]
        port = free_port()
        good = config_text(MEMBER_ID, HOST, port, [(1, HOST, free_port())])

        def write(text):
            def setup(directory):
                with open(os.path.join(directory, "local.cfg"), "wb") as f:
                    f.write(text.encode("utf-8"))
            return setup

        cases = [
            ("missing local.cfg", lambda d: None, [], {}, "no %s"),
            ("local.cfg a directory", lambda d: os.mkdir(os.path.join(d, "local.cfg")), [], {}, "not a regular file"),
            ("local.cfg a FIFO", lambda d: os.mkfifo(os.path.join(d, "local.cfg")), [], {}, "not a regular file"),
            ("no host line", write("1:%s:%d\n" % (HOST, port)), [], {}, "has no host line"),
            ("only comments", write("#host:7:%s:%d\n" % (HOST, port)), [], {}, "has no host line"),
            ("byte-order mark", write("\ufeff" + good), [], {}, "line 1 of local.cfg"),
            ("peer without port", write(good + "2:%s\n" % HOST), [], {}, "line 3 of local.cfg"),
            ("peer with a name", write(good + "x:%s:801\n" % HOST), [], {}, "line 3 of local.cfg"),
            ("empty line", write("host:7:%s:%d\n\n1:%s:801\n" % (HOST, port, HOST)), [], {}, "line 2 of local.cfg"),
            ("port out of range", write("host:7:%s:70000\n" % HOST), [], {}, "line 1 of local.cfg"),
            ("second host line", write(good + "host:8:%s:%d\n" % (HOST, port)), [], {}, "line 3 of local.cfg"),
            ("port in use", write(config_text(MEMBER_ID, HOST, busy_port, [])), [], {}, "cannot listen"),
            ("contract missing (option)", write(good), ["--slice", "/nonexistent/ICELayer.ice"], {},
             "/nonexistent/ICELayer.ice"),
            ("contract missing (environment)", write(good), [], {"COLLAB_SLICE": "/nonexistent/x.ice"},
             "/nonexistent/x.ice"),
        ]
        try:
            for name, setup, args, env, said in cases:
                with self.subTest(case=name):
                    member = self.track(Member(None, args, env=member_env(**env)))
                    setup(member.dir)
                    member.start()
                    member.close_input()
                    self.assertEqual(member.wait_exit(15), 1, member.errors())
                    errors = member.errors()
                    self.assertEqual(len(errors), 1, errors)
                    expected = said % os.path.join(member.dir, "local.cfg") if "%s" in said else said
                    self.assertIn(expected, errors[0])
                    self.assertTrue(errors[0].startswith("collab_member: "), errors[0])
                    self.assertEqual(member.lines(), [])
        finally:
            taken.close()

    def test_stops_cleanly_on_end_of_input_and_on_signals(self):
        for how in ("end of input", signal.SIGINT, signal.SIGTERM):
            with self.subTest(how=str(how)):
                ports = {MEMBER_ID: free_port()}
                member = self.start_member(ports)
                if how == "end of input":
                    member.close_input()
                else:
                    member.signal(how)
                self.assertEqual(member.wait_exit(15), 0, member.errors())
                self.assertEqual(member.errors(), [])
                # The port is free again.
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind((HOST, ports[MEMBER_ID]))

    def test_the_installed_contract_is_the_one_the_member_loads(self):
        prefix = tempfile.mkdtemp(prefix="collab-install-")
        self.dirs.append(prefix)
        result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout.decode("utf-8", "replace"))
        installed = os.path.join(prefix, "share", "collab", "slice", "ICELayer.ice")
        with open(installed, "rb") as a, open(SLICE, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Loaded from there, the member serves a node.
        ports = {1: free_port(), MEMBER_ID: free_port()}
        node = self.start_node(1, ports)
        env = member_env()
        del env["COLLAB_SLICE"]
        member = self.track(Member(config_text(MEMBER_ID, HOST, ports[MEMBER_ID], [(1, HOST, ports[1])]),
                                   ["--slice", installed], env=env)).start()
        member.type_lines(["from the installed contract"])
        self.assertTrue(node.wait_until(lambda l: string_lines(l)), node.lines() + member.errors())
        self.assertEqual(string_lines(node.lines()), ["Received string from the installed contract from 7"])
        self.assert_stops_at_end_of_input(member)


if __name__ == "__main__":
    unittest.main(verbosity=2)
