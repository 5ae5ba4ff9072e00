"""Floods of announced contacts at frozen ports (listeners that accept and never read): at one
port in many spellings of its address, which are one destination with one bound of calls in
flight, and over hundreds of ports, whose calls together stop at the bound of the whole list,
reported once. The node's own counts (its CollabCounts facet) give the calls in flight and their
peak; resident size is checked in the plain build only; a healthy node listed in local.cfg gets
whole bursts throughout.

    python3 frozen_contacts.py PATH_TO_COLLAB_NODE      (tests/support on PYTHONPATH)
"""

import os
import sys
import time
import unittest

import collabnode as cn
import floods
import icepeer as ip

NODE = None  # path of collab-node, from the command line
HOST = "127.0.0.1"
SANITIZED = bool(os.environ.get("COLLAB_SANITIZE"))
# ContactStream::maxCallsUnanswered, shared by the contacts at one destination that has not answered
PER_DESTINATION = 200
LIST_BOUND = 10000  # ContactStream::maxCallsInFlight
UNANSWERED_BOUND = LIST_BOUND - 8000  # less ContactStream::callsKeptForAnswering
HEALTHY_SHARE = 40  # the healthy node's calls in flight at most: its two bursts' worth
SPELLINGS = ["127.0.0.1", "127.0.0.01", "0177.0.0.1", "0x7f.0.0.1", "2130706433", "127.1", "::ffff:127.0.0.1",
             "LOCALHOST"]
LIST_BOUND_REPORT = ("collab-node: passed over a value at the bound of %d calls in flight to all contacts together "
                     "(of which contacts that have not answered take at most %d, and calls beyond a destination's "
                     "first 40 at most 8000); later ones are passed over without a report" % (LIST_BOUND,
                                                                                             UNANSWERED_BOUND))


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class FrozenContacts(unittest.TestCase):
    def start_nodes(self):
        port, healthy_port, self.admin = cn.free_port(), cn.free_port(), cn.free_port()
        members = [(1, HOST, port), (2, HOST, healthy_port)]
        self.port = port
        # Node 2 first, so that node 1 reaches it at start and it is the first of node 1's contacts.
        self.healthy = cn.Node(NODE, cn.config_text(2, HOST, healthy_port, members))
        self.node = cn.Node(NODE, cn.config_text(1, HOST, port, members))
        with open(os.path.join(self.node.dir, "ice.cfg"), "w") as f:
            f.write(floods.admin_settings(self.admin))
        self.node.env["ICE_CONFIG"] = os.path.join(self.node.dir, "ice.cfg")
        for node, listening in ((self.healthy, healthy_port), (self.node, self.admin)):
            self.addCleanup(node.stop)
            node.start()
            self.assertTrue(cn.wait_listening(HOST, listening), node.errors())
        self.assertTrue(self.healthy.wait_until(lambda lines: cn.bursts(lines, 1)[0] >= 2, timeout=60),
                        "node 2 gets no bursts: %r" % self.node.errors())

    def calls(self):
        self.assertTrue(self.node.running(), [l for l in self.node.errors() if "contact frozen-" not in l][:40])
        counts = floods.counts(self.admin, prefix="Calls.")
        return int(counts["Calls.InFlight"]), int(counts["Calls.InFlight.Peak"])

    def wait_for_peak(self, at_least, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.assertTrue(self.node.running(), self.node.errors()[:5])
            if self.calls()[1] >= at_least:
                return True
            time.sleep(0.5)
        return self.calls()[1] >= at_least

    def test_floods_stay_within_their_bounds(self):
        one_port = PER_DESTINATION + HEALTHY_SHARE
        cases = [
            # name, frozen ports, their host, identities per port and spelling, spellings, what
            # each identity adds of its own (a timeout; an endpoint at a port that refuses
            # connections), the peak the flood reaches, the most the calls in flight may be, the
            # node's open descriptors at most, growth of resident size at most (kB)
            ("one port in %d spellings" % len(SPELLINGS), 1, HOST, 200, SPELLINGS, None, PER_DESTINATION, one_port,
             200, 16 * 1024),
            # Ice shares a connection only among endpoints of one timeout.
            ("one port, a timeout per identity", 1, HOST, 1600, SPELLINGS[:1], "timeout", PER_DESTINATION, one_port,
             200, 16 * 1024),
            # Ice tries the endpoints in turn: a socket at most for each identity's refusing one.
            ("one port, beside an endpoint of each identity's own", 1, HOST, 400, SPELLINGS[:1], "endpoint",
             PER_DESTINATION, one_port, 400 + 200, 16 * 1024),
            ("::1 in 8 scope ids", 1, "::1", 200, ["::1%%%d" % n for n in range(1, 9)], None, PER_DESTINATION,
             one_port, 200, 16 * 1024),
            ("300 ports", 300, HOST, 20, SPELLINGS[:1], None, UNANSWERED_BOUND, UNANSWERED_BOUND + HEALTHY_SHARE,
             300 + 200, 48 * 1024),
        ]
        for name, ports, frozen_host, per_port, spellings, own, reached, most, descriptors, growth_kb in cases:
            with self.subTest(name):
                frozen = floods.FrozenPorts(ports, host=frozen_host)
                try:
                    self.start_nodes()
                    before = floods.rss_kb(self.node.pid())
                    refusing = [cn.free_port() for _ in range(per_port)] if own == "endpoint" else []

                    def endpoints(port, spelling, i):
                        frozen_endpoint = ip.tcp_endpoint(spelling, port, 1000 + i if own == "timeout" else -1)
                        return [frozen_endpoint] + ([ip.tcp_endpoint(HOST, refusing[i])] if refusing else [])

                    proxies = [ip.proxy("frozen-%d-%d-%d" % (p, s, i), endpoints(frozen.ports[p], spelling, i))
                               for p in range(ports) for s, spelling in enumerate(spellings) for i in range(per_port)]
                    statuses = floods.announce_all(self.port, proxies)
                    self.assertEqual(statuses.count(ip.OK), len(proxies))
                    bursts_before = cn.bursts(self.healthy.lines(), 1)[0]

                    self.assertTrue(self.wait_for_peak(reached, timeout=120),
                                    "calls in flight peaked at %d" % self.calls()[1])
                    peak_rss = floods.rss_kb(self.node.pid())
                    peak_fds = open_descriptors(self.node.pid())
                    # Bursts go on over the frozen contacts' back-off (1, 2, then 4 s) and beyond.
                    deadline = time.monotonic() + 12
                    while time.monotonic() < deadline:
                        time.sleep(0.5)
                        peak_rss = max(peak_rss, floods.rss_kb(self.node.pid()))
                        peak_fds = max(peak_fds, open_descriptors(self.node.pid()))
                    self.assertTrue(self.healthy.wait_until(
                        lambda lines: cn.bursts(lines, 1)[0] >= bursts_before + 3, timeout=60),
                        "node 2 got no more whole bursts: %r" % [l for l in self.node.errors()
                                                                  if "contact frozen-" not in l][:40])
                    self.assertEqual(cn.bursts(self.healthy.lines(), 1)[1], 0, "node 2 got broken bursts")
                    self.assertGreater(frozen.accepted, 0)

                    peak = self.calls()[1]
                    self.assertLessEqual(peak, most)
                    self.assertLessEqual(peak_fds, descriptors)
                    errors = self.node.errors()
                    list_reports = [l for l in errors if "to all contacts together" in l]
                    destination_reports = [l for l in errors if "calls unanswered at its address and port" in l]
                    if reached == UNANSWERED_BOUND:
                        self.assertEqual(list_reports, [LIST_BOUND_REPORT])
                    else:
                        self.assertEqual(list_reports, [])
                        self.assertTrue(destination_reports, errors[:5])
                        self.assertTrue(all("(%d calls unanswered at its address and port)" % PER_DESTINATION in l
                                            for l in destination_reports), destination_reports[:3])
                    self.assertFalse([l for l in errors if "contact contact:" in l], "node 2 was reported")
                    growth = peak_rss - before
                    print("%s: %d entries, calls in flight peaked at %d, %d descriptors, VmRSS %d kB before, peak %d kB "
                          "(%.0f bytes per entry)" % (name, len(proxies), peak, peak_fds, before, peak_rss,
                                                      growth * 1024.0 / len(proxies)),
                          file=sys.stderr)
                    if not SANITIZED:
                        self.assertLess(growth, growth_kb)
                finally:
                    self.doCleanups()
                    frozen.stop()


if __name__ == "__main__":
    NODE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
