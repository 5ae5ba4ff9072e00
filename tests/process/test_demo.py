"""scripts/demo with COLLAB_DEMO_PORT: its nodes listen on that port and the next two, and they
reach each other; a value that is no port stops it before it builds or starts anything."""

import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import free_port  # noqa: E402

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo")


def three_free_ports():
    """A port such that it and the next two are free on 127.0.0.1 right now."""
    for _ in range(200):
        base = free_port()
        try:
            for port in (base + 1, base + 2):
                with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    tcp.bind(("127.0.0.1", port))
                    udp.bind(("127.0.0.1", port))
        except OSError:
            continue
        return base
    raise RuntimeError("no three free ports in a row")


def run_demo(base, seconds):
    return subprocess.run([DEMO, str(seconds)], env=dict(os.environ, COLLAB_DEMO_PORT=base), capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120, text=True)


class DemoPort(unittest.TestCase):
    def test_base_port_from_the_environment(self):
        base = three_free_ports()
        r = run_demo(str(base), 5)
        self.assertEqual(r.returncode, 0, r.stderr)
        for node in (1, 2, 3):
            self.assertRegex(r.stderr, r"demo: starting node %d in \S+ \(port %d\)" % (node, base + node - 1))
        # Node 3 started last and reached the two others at their ports.
        for port in (base, base + 1):
            self.assertIn("[node 3] contact:tcp -h 127.0.0.1 -p %d\n" % port, r.stdout)
        self.assertIn("demo: every node received values from every other node", r.stdout)

    def test_a_value_that_is_no_port(self):
        for value in ("abc", "0", "65534", "123456", "-5"):
            with self.subTest(value):
                r = run_demo(value, 1)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertRegex(r.stderr, r"\Ademo: COLLAB_DEMO_PORT is \"%s\": set it to a port from 1 to 65533 .*\n\Z"
                                 % re.escape(value))


if __name__ == "__main__":
    unittest.main()
