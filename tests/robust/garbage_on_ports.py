"""Garbage on a running node's TCP and UDP ports: the node stays up, its bursts keep reaching
a second node whole, and a valid call on a fresh connection, and a valid datagram, still work.

    python3 garbage_on_ports.py PATH_TO_COLLAB_NODE      (tests/support on PYTHONPATH)
"""

import os
import random
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import icewire as w  # noqa: E402
from collabnode import Node, bursts, config_text, free_port, wait_listening  # noqa: E402

HOST = "127.0.0.1"
NODE = None  # path of collab-node, from the command line


def noise(seed, n):
    return random.Random(seed).randbytes(n)


# Bytes sent on one fresh TCP connection each, which is then closed.
TCP_GARBAGE = [
    ("wrong magic", w.message(w.REQUEST, w.request_body(1, "ice_ping", w.encapsulation(b"")), magic=b"XceP")),
    ("truncated header", w.MAGIC + b"\x01\x00\x01"),
    ("header claiming 2 GiB", w.header(w.REQUEST, 0x7FFFFFFF) + noise(1, 1024)),
    ("header claiming a negative size", w.header(w.REQUEST, -1) + noise(2, 64)),
    ("header claiming less than a header", w.header(w.REQUEST, 5)),
    ("unknown protocol version", w.message(w.REQUEST, w.request_body(1, "ice_ping", w.encapsulation(b"")),
                                           protocol=(9, 9))),
    ("unknown message type", w.message(77, noise(3, 100))),
    ("compressed garbage", w.message(w.REQUEST, noise(4, 500), compress=2)),
    ("random body in a valid frame", w.message(w.REQUEST, noise(5, 4000))),
    ("random batch in a valid frame", w.message(w.BATCH_REQUEST, struct.pack("<i", 0x7FFFFFFF) + noise(6, 200))),
    ("reply the node never asked for", w.message(w.REPLY, struct.pack("<i", 12345) + b"\x00" + w.encapsulation(b""))),
    ("identity claiming 1 GiB", w.message(w.REQUEST, struct.pack("<i", 1) + b"\xff" + struct.pack("<i", 1 << 30))),
    ("parameters claiming 1 GiB", w.request(1, "receiveString", w.encapsulation(b"\x02ok", claimed=1 << 30))),
    ("parameters too short", w.request(1, "receiveString", w.encapsulation(b"\x05ab"))),
    ("unknown operation", w.request(1, "receiveEverything", w.encapsulation(b""))),
    ("unknown identity", w.request(1, "receiveInt", w.encapsulation(struct.pack("<iii", 1, 1, 1)), "nobody")),
    ("random data 64 KiB", noise(7, 65536)),
    ("random data after a valid request", w.receive_string(1, "first", 1, 1) + noise(8, 8192)),
]

# Bytes sent on TCP connections that stay open, silent, until the checks are done.
TCP_HELD = [
    ("half a header, 50 connections", w.MAGIC + b"\x01", 50),
    ("header without its body", w.header(w.REQUEST, 1000), 1),
]

# Datagrams that the node's UDP endpoint reads past.
UDP_GARBAGE = [
    ("empty datagram", b""),
    ("random datagram", noise(9, 512)),
    ("largest random datagram", noise(10, 65507)),
    ("wrong magic", w.message(w.REQUEST, noise(11, 40), magic=b"ICEP")),
    ("header only, claiming 2 GiB", w.header(w.REQUEST, 0x7FFFFFFF)),
    ("size larger than the datagram", w.header(w.REQUEST, 5000) + noise(12, 100)),
    ("twoway request on UDP", w.receive_string(5, "twoway-on-udp", 1, 1)),
    ("compressed garbage", w.message(w.REQUEST, noise(13, 300), compress=2)),
    ("request id cut short", w.message(w.REQUEST, b"\x00\x00")),
    ("parameters too short", w.receive_string(0, "x", 1, 1)[:-4]),
    ("unknown operation", w.request(0, "receiveEverything", w.encapsulation(b""))),
]

# Datagrams whose request header (identity, facet, operation) ends early. Ice 3.7 takes the
# failure to read it as fatal for the connection that read it, and for UDP that is the
# adapter's only receiver: the node's UDP endpoint is closed for good, TCP is not affected.
UDP_HEADER_CUT_SHORT = [
    ("identity cut short, oneway", w.message(w.REQUEST, struct.pack("<i", 0) + b"\x50")),
    ("identity cut short, twoway", w.message(w.REQUEST, struct.pack("<i", 7) + b"\x50")),
    ("random body in a valid frame", w.message(w.REQUEST, noise(14, 3000))),
]


def send_udp(port, cases):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        for _, data in cases:
            udp.sendto(data, (HOST, port))


def send_tcp(port, data):
    """Sends data on a fresh connection and reads what comes back, bounded, until it closes."""
    with socket.create_connection((HOST, port), timeout=2.0) as sock:
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline and sock.recv(65536):
                pass
        except OSError:
            pass  # the node may reset the connection: that is its right


class GarbageOnPorts(unittest.TestCase):
    def setUp(self):
        self.port_a, self.port_b = free_port(), free_port()
        self.a = Node(NODE, config_text(1, HOST, self.port_a, []))
        self.b = Node(NODE, config_text(2, HOST, self.port_b, [(1, HOST, self.port_a)]), margin=True)
        self.held = []
        self.addCleanup(self.cleanup)
        self.a.start()
        self.assertTrue(wait_listening(HOST, self.port_a), "node 1 never listened: %r" % self.a.errors())
        self.b.start()
        self.assertTrue(self.b.wait_until(lambda l: bursts(l, 1)[0] >= 2, 20), "node 1 never reached node 2")

    def cleanup(self):
        for sock in self.held:
            sock.close()
        self.b.stop()
        self.a.stop()

    def assert_node_still_serves(self, what):
        self.assertTrue(self.a.running(), "node exited after %s; stderr: %s" % (what, self.a.errors()[-5:]))
        before = bursts(self.b.lines(), 1)[0]
        self.assertTrue(self.b.wait_until(lambda l: bursts(l, 1)[0] >= before + 2, 15),
                        "node 1 stopped broadcasting after %s" % what)

    def assert_datagram_dispatched(self, value):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.sendto(w.receive_string(0, value, 1, 78), (HOST, self.port_a))
        line = "Received string %s from 78" % value
        self.assertTrue(self.a.wait_until(lambda l: line in l, 5), "a valid datagram was not dispatched")

    def test_garbage_leaves_the_node_serving(self):
        for name, data in TCP_GARBAGE:
            with self.subTest(tcp=name):
                send_tcp(self.port_a, data)
                self.assertTrue(self.a.running(), "node exited on TCP garbage: %s" % name)
        for name, data, count in TCP_HELD:
            for _ in range(count):
                sock = socket.create_connection((HOST, self.port_a), timeout=2.0)
                self.held.append(sock)
                sock.sendall(data)
        send_udp(self.port_a, UDP_GARBAGE + UDP_HEADER_CUT_SHORT)
        time.sleep(0.5)
        self.assert_node_still_serves("garbage, with %d connections held open" % len(self.held))

        # A valid twoway call on a fresh TCP connection is answered and dispatched.
        request_id, status = w.call(HOST, self.port_a, w.receive_string(42, "tcp-fresh", 1, 77))
        self.assertEqual((request_id, status), (42, 0))
        self.assertTrue(self.a.wait_until(lambda l: "Received string tcp-fresh from 77" in l, 5))

        whole, broken = bursts(self.b.lines(), 1)
        self.assertEqual(broken, 0, "node 2 received broken bursts from node 1")
        # No garbage is taken for a value; the valid request before TCP garbage is, and so is a
        # twoway request on UDP, dispatched without a reply.
        odd = [l for l in self.a.lines() if l.startswith("Received ") and not l.endswith(" from 2")]
        self.assertEqual(odd, ["Received string first from 1", "Received string twoway-on-udp from 1",
                               "Received string tcp-fresh from 77"])
        print("\nnode 2 received %d whole bursts from node 1; node 1 wrote %d lines on stderr"
              % (whole, len(self.a.errors())))

    def test_udp_endpoint_reads_past_garbage(self):
        send_udp(self.port_a, UDP_GARBAGE)
        self.assert_datagram_dispatched("udp-fresh")
        self.assertTrue(self.a.running())

    @unittest.expectedFailure
    def test_udp_endpoint_survives_a_request_header_cut_short(self):
        """Fails while Ice closes the adapter's UDP receiver on such a datagram (see above)."""
        send_udp(self.port_a, UDP_HEADER_CUT_SHORT[:1])
        self.assert_datagram_dispatched("udp-after-cut-header")


if __name__ == "__main__":
    NODE = sys.argv.pop(1)
    unittest.main(verbosity=2)
