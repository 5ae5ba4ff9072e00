"""collab-node-metrics against a group of three nodes on loopback, each started with the
example ice.cfg (admin endpoint on its own loopback port): the calls each node counts per
contact and the requests it counts per operation agree with the values the nodes printed,
failed calls agree with the peers a node could not reach at start, and the admin endpoint
cannot stop a node."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

try:
    import Ice
    import IceMX
except ImportError:
    print("skipped: Ice for Python (python3-zeroc-ice) is not installed")
    sys.exit(77)

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, bursts, config_text, free_port, received, wait_listening  # noqa: E402

BINARY = os.environ["COLLAB_NODE"]
TOOL = os.environ["COLLAB_NODE_METRICS"]
EXAMPLE_ICE_CFG = os.environ["COLLAB_EXAMPLE_ICE_CFG"]
HOST = "127.0.0.1"
SAMPLE = re.compile(r'^(\w+)\{(.*)\} (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def ice_cfg(admin_port):
    """The example settings with this node's admin port."""
    with open(EXAMPLE_ICE_CFG) as f:
        text = f.read()
    assert "-p 4802" in text
    return text.replace("-p 4802", "-p %d" % admin_port)


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True, timeout=60)


def parse_prometheus(text):
    """{(metric, frozenset(labels)): value} of the samples; checks every line is well formed."""
    samples = {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        m = SAMPLE.match(line)
        assert m, "not a Prometheus sample: %r" % line
        labels = frozenset(LABEL.findall(m.group(2)))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def parse_table(text):
    """{contact: (calls, failed, in flight, mean ms or None)} and {operation: received}."""
    contacts, operations = {}, {}
    head, _, tail = text.partition("\n\n")
    for line in head.splitlines()[1:]:
        m = re.match(r"^(.*\S)\s+(\d+)\s+(\d+)\s+(\d+)\s+(?:([\d.]+) ms|-)$", line)
        assert m, "not a contact row: %r" % line
        contacts[m.group(1)] = (int(m.group(2)), int(m.group(3)), int(m.group(4)),
                                None if m.group(5) is None else float(m.group(5)))
    for line in tail.splitlines()[1:]:
        name, count = line.split()
        operations[name] = int(count)
    return contacts, operations


class MetricsOfAGroup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = [free_port() for _ in range(3)]
        cls.admin = [free_port() for _ in range(3)]
        peers = [(i + 1, HOST, p) for i, p in enumerate(cls.ports)]
        cls.nodes = []
        try:
            # Node 1 starts alone, so that it fails to reach the others once each.
            for i in range(3):
                node = Node(BINARY, config_text(i + 1, HOST, cls.ports[i], peers))
                with open(os.path.join(node.dir, "ice.cfg"), "w") as f:
                    f.write(ice_cfg(cls.admin[i]))
                node.env["ICE_CONFIG"] = os.path.join(node.dir, "ice.cfg")
                cls.nodes.append(node.start())
                assert wait_listening(HOST, cls.ports[i]), "node %d never listened: %r" % (i + 1, node.errors())
                assert wait_listening(HOST, cls.admin[i]), "node %d serves no admin endpoint" % (i + 1)
            for r, node in enumerate(cls.nodes):
                for s in range(3):
                    if s != r:
                        assert node.wait_until(lambda lines: bursts(lines, s + 1)[0] >= 2, 30), \
                            "node %d got no whole bursts from %d: %r" % (r + 1, s + 1, node.lines()[-5:])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for node in cls.nodes:
            node.stop()
        for node in cls.nodes:
            shutil.rmtree(node.dir, ignore_errors=True)

    def settled_counts(self, quiet=0.4, most=10.0):
        """The nodes' line counts once none has printed anything for `quiet` seconds (bursts
        come every 2 s), or None if that did not happen within `most` seconds."""
        deadline = time.monotonic() + most
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            counts = [len(n.lines()) for n in self.nodes]
            if counts != last:
                last, since = counts, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return counts
            time.sleep(0.05)
        return None

    def quiet_snapshot(self):
        """Every node's metrics (Prometheus and table) and output, read between two bursts:
        no node printed anything from before the reads until after them."""
        for _ in range(15):
            before = self.settled_counts()
            if before is None:
                continue
            with ThreadPoolExecutor(6) as pool:
                jobs = [pool.submit(run_tool, *args) for i in range(3)
                        for args in (("--prometheus", "%s:%d" % (HOST, self.admin[i])),
                                     ("%s:%d" % (HOST, self.admin[i]),))]
                results = [j.result() for j in jobs]
            time.sleep(0.3)
            if [len(n.lines()) for n in self.nodes] != before:
                continue  # a burst came in meanwhile: read again in the next gap
            for r in results:
                self.assertEqual(r.returncode, 0, r.stderr)
            return [(parse_prometheus(results[2 * i].stdout), parse_table(results[2 * i + 1].stdout),
                     self.nodes[i].lines()) for i in range(3)]
        self.fail("no quiet moment between bursts in 15 tries")

    def test_counts_agree_with_what_the_nodes_printed(self):
        snapshot = self.quiet_snapshot()
        for s in range(3):
            samples, (contacts, operations), lines = snapshot[s]
            node_label = ("collab_node", "%s:%d" % (HOST, self.admin[s]))

            def value(metric, contact, operation):
                return samples.get((metric, frozenset([node_label, ("contact", contact),
                                                      ("operation", operation)])), 0)

            for r in range(3):
                if r == s:
                    continue
                contact = "contact:tcp -h %s -p %d" % (HOST, self.ports[r])
                receiver = snapshot[r][2]
                for kind, operation in (("double", "receiveDouble"), ("int", "receiveInt")):
                    printed = sum(1 for l in received(receiver, s + 1) if l.startswith("Received %s " % kind))
                    made = value("collab_node_calls_total", contact, operation)
                    failed = value("collab_node_call_failures_total", contact, operation)
                    self.assertGreater(printed, 0)
                    self.assertEqual(value("collab_node_calls_in_flight", contact, operation), 0)
                    self.assertEqual(made - failed, printed, "%d -> %d %s" % (s + 1, r + 1, operation))
                # Failed calls: a peer this node could not reach at start failed its first call.
                unreachable = lines.count("failed to connect to host %s:%d" % (HOST, self.ports[r]))
                failures = sum(v for (m, labels), v in samples.items()
                               if m == "collab_node_call_failures_total" and ("contact", contact) in labels)
                # A call that failed later (a very busy machine) is reported on standard error.
                later = [l for l in self.nodes[s].errors() if contact + " is not answering" in l]
                if later:
                    self.assertGreater(failures, unreachable, "%d -> %d failures" % (s + 1, r + 1))
                else:
                    self.assertEqual(failures, unreachable, "%d -> %d failures" % (s + 1, r + 1))
                # The table shows the same calls per contact, summed over the operations.
                calls = sum(v for (m, labels), v in samples.items()
                            if m == "collab_node_calls_total" and ("contact", contact) in labels)
                self.assertIn(contact, contacts)
                made, failed, in_flight, mean_ms = contacts[contact]
                self.assertEqual((made, failed, in_flight), (calls, failures, 0))
                self.assertGreater(mean_ms, 0)
                self.assertLess(mean_ms, 2000)  # every call is bounded by 2 s
            self.assertEqual(sorted(contacts), sorted("contact:tcp -h %s -p %d" % (HOST, self.ports[r])
                                                      for r in range(3) if r != s))
            # Requests received, per operation: one per value printed, and only the node's own.
            for kind, operation in (("double", "receiveDouble"), ("int", "receiveInt")):
                printed = sum(1 for l in received(lines) if l.startswith("Received %s " % kind))
                self.assertEqual(operations.get(operation), printed, "node %d %s" % (s + 1, operation))
                self.assertEqual(samples[("collab_node_dispatches_total",
                                          frozenset([node_label, ("operation", operation)]))], printed)
            self.assertFalse([o for o in operations if o.startswith("getMetrics")],
                             "the admin facility's own requests are counted: %r" % operations)

    def test_admin_endpoint_cannot_stop_the_node(self):
        with Ice.initialize() as communicator:
            base = communicator.stringToProxy("collab-node/admin:tcp -h %s -p %d" % (HOST, self.admin[0]))
            process = Ice.ProcessPrx.uncheckedCast(base, "Process")
            with self.assertRaises(Ice.FacetNotExistException):
                process.shutdown()
        time.sleep(0.5)
        self.assertTrue(self.nodes[0].running())
        self.assertTrue(wait_listening(HOST, self.ports[0]))

    def test_admin_endpoint_serves_no_settings(self):
        with Ice.initialize() as communicator:
            base = communicator.stringToProxy("collab-node/admin:tcp -h %s -p %d" % (HOST, self.admin[0]))
            properties = Ice.PropertiesAdminPrx.uncheckedCast(base, "Properties")
            for call in (lambda: properties.getPropertiesForPrefix(""),
                         lambda: properties.setProperties({"Ice.Trace.Network": "3"})):
                with self.assertRaises(Ice.FacetNotExistException):
                    call()
            self.assertEqual(base.ice_getFacet(), "")
            self.assertEqual(IceMX.MetricsAdminPrx.checkedCast(base, "Metrics").getMetricsViewNames()[0], ["Collab"])

    def test_tool_tells_a_view_grouped_otherwise(self):
        """Without the Properties facet the tool reads the grouping from the ids of the view."""
        port, admin = free_port(), free_port()
        node = Node(BINARY, config_text(4, HOST, port, [(1, HOST, self.ports[0])]))
        self.addCleanup(shutil.rmtree, node.dir, True)
        with open(os.path.join(node.dir, "ice.cfg"), "w") as f:
            f.write(ice_cfg(admin).replace("GroupBy=operation proxy", "GroupBy=id"))
        node.env["ICE_CONFIG"] = os.path.join(node.dir, "ice.cfg")
        node.start()
        self.addCleanup(node.stop)
        self.assertTrue(wait_listening(HOST, admin))
        self.assertTrue(node.wait_until(lambda lines: len(lines) >= 1, 20))
        r = run_tool("%s:%d" % (HOST, admin))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("does not group Invocation metrics as this tool reads them", r.stderr)
        self.assertIn("IceMX.Metrics.Collab.Map.Invocation.GroupBy=operation proxy", r.stderr)
        self.assertEqual(r.stdout, "")

    def test_tool_reports_what_it_cannot_read(self):
        closed = free_port()
        cases = [
            (("%s:%d" % (HOST, closed),), 1, "ConnectionRefusedException"),
            (("--instance", "other", "%s:%d" % (HOST, self.admin[0])), 1, "no admin object other/admin"),
            (("--view", "Missing", "%s:%d" % (HOST, self.admin[0])), 1, "no enabled metrics view 'Missing'"),
            (("%s:%d" % (HOST, self.ports[0]),), 1, "no admin object"),  # the node's own adapter
            ((HOST,), 2, "HOST:PORT expected"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = run_tool(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
