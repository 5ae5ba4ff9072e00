"""collab-node-metrics against a group of three nodes on loopback, each started with the
example ice.cfg (admin endpoint on its own loopback port): the calls each node counts per
contact and the requests it counts per operation agree with the values the nodes printed,
failed calls agree with the peers a node could not reach at start, and the admin endpoint
cannot stop a node. In a closed group, a value dropped by its checks and a contact that stopped
answering show in the node's own counts."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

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
SOURCE = os.environ["COLLAB_SOURCE_DIR"]
HOST = "127.0.0.1"
SAMPLE = re.compile(r'^(\w+)\{(.*)\} (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def ice_cfg(admin_port):
    """The example settings with this node's admin port."""
    with open(EXAMPLE_ICE_CFG) as f:
        text = f.read()
    assert "-p 4902" in text
    return text.replace("-p 4902", "-p %d" % admin_port)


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
    """{contact: (calls, failed, in flight, mean ms or None, sent, passed over in back-off, at
    bound)}, {operation: received} and {"printed": n, "dropped": n}."""
    contacts, operations, values = {}, {}, {}
    head, operations_part, values_part = text.split("\n\n")
    assert head.splitlines()[0].endswith("  sent  passed over: back-off  at bound"), head
    for line in head.splitlines()[1:]:
        m = re.match(r"^(.*\S)\s+(\d+)\s+(\d+)\s+(\d+)\s+(?:([\d.]+) ms|-)\s+(\d+)\s+(\d+)\s+(\d+)$", line)
        assert m, "not a contact row: %r" % line
        contacts[m.group(1)] = (int(m.group(2)), int(m.group(3)), int(m.group(4)),
                                None if m.group(5) is None else float(m.group(5)),
                                int(m.group(6)), int(m.group(7)), int(m.group(8)))
    for line in operations_part.splitlines()[1:]:
        name, count = line.split()
        operations[name] = int(count)
    for line in values_part.splitlines():
        m = re.match(r"^values (printed|dropped)\s+(\d+)$", line)
        assert m, "not a count of values: %r" % line
        values[m.group(1)] = int(m.group(2))
    return contacts, operations, values


def settled_counts(nodes, quiet=0.2, most=10.0):
    """The nodes' line counts once none has printed anything for `quiet` seconds (bursts come
    every 2 s; a burst's values print close together, and a read that a burst still overlaps is
    seen after it and made again), or None if that did not happen within `most` seconds."""
    deadline = time.monotonic() + most
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        counts = [len(n.lines()) for n in nodes]
        if counts != last:
            last, since = counts, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return counts
        time.sleep(0.05)
    return None


# Runs the tool once a line arrives on standard input, with Ice already loaded: the reads of a
# quiet moment then take only their calls, not a Python start each, which on a busy machine can
# outlast the gap between two bursts.
PRIMED_TOOL = ("import sys, runpy, Ice\n"
               "sys.stdin.readline()\n"
               "sys.argv = sys.argv[1:]\n"
               "runpy.run_path(sys.argv[0], run_name='__main__')\n")


def primed_tools(argument_lists):
    return [subprocess.Popen([sys.executable, "-c", PRIMED_TOOL, TOOL] + list(args), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for args in argument_lists]


def release(tools):
    """Starts the primed tools' reads together; their (returncode, stdout, stderr) once they end."""
    for tool in tools:
        tool.stdin.write("\n")
        tool.stdin.flush()
    results = []
    for tool in tools:
        out, err = tool.communicate(timeout=60)
        results.append(subprocess.CompletedProcess(tool.args, tool.returncode, out, err))
    return results


def quiet_reads(nodes, admin_ports):
    """Every node's metrics as [(Prometheus samples, table, its output)], read between two bursts:
    no node printed anything from before the reads until after them. None after 30 tries."""
    argument_lists = [args for port in admin_ports
                      for args in (("--prometheus", "%s:%d" % (HOST, port)), ("%s:%d" % (HOST, port),))]
    for _ in range(30):
        tools = primed_tools(argument_lists)
        try:
            before = settled_counts(nodes)
            if before is None:
                continue
            results = release(tools)
        finally:
            for tool in tools:
                if tool.poll() is None:
                    tool.kill()
                    tool.communicate()
        time.sleep(0.3)
        if [len(n.lines()) for n in nodes] != before:
            continue  # a burst came in meanwhile: read again in the next gap
        for r in results:
            assert r.returncode == 0, r.stderr
        return [(parse_prometheus(results[2 * i].stdout), parse_table(results[2 * i + 1].stdout),
                 nodes[i].lines()) for i in range(len(admin_ports))]
    return None


def start_node(own_id, port, admin_port, peers, extra_settings=""):
    node = Node(BINARY, config_text(own_id, HOST, port, peers))
    with open(os.path.join(node.dir, "ice.cfg"), "w") as f:
        f.write(ice_cfg(admin_port) + extra_settings)
    node.env["ICE_CONFIG"] = os.path.join(node.dir, "ice.cfg")
    node.start()
    assert wait_listening(HOST, port), "node %d never listened: %r" % (own_id, node.errors())
    assert wait_listening(HOST, admin_port), "node %d serves no admin endpoint" % own_id
    return node


def stop_nodes(nodes):
    for node in nodes:
        node.stop()
    for node in nodes:
        shutil.rmtree(node.dir, ignore_errors=True)


def values_called(samples, contact):
    """The value calls the node's Ice counted to contact, made and failed."""
    made = failed = 0
    for (metric, labels), v in samples.items():
        if ("contact", contact) in labels and {("operation", "receiveDouble"), ("operation", "receiveInt")} & labels:
            made += v if metric == "collab_node_calls_total" else 0
            failed += v if metric == "collab_node_call_failures_total" else 0
    return made, failed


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
                cls.nodes.append(start_node(i + 1, cls.ports[i], cls.admin[i], peers))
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
        stop_nodes(cls.nodes)

    def test_counts_agree_with_what_the_nodes_printed(self):
        snapshot = quiet_reads(self.nodes, self.admin)
        self.assertIsNotNone(snapshot, "no quiet moment between bursts in 30 tries")
        for s in range(3):
            samples, (contacts, operations, values), lines = snapshot[s]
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
                made, failed, in_flight, mean_ms, sent, backoff, at_bound = contacts[contact]
                self.assertEqual((made, failed, in_flight), (calls, failures, 0))
                self.assertGreater(mean_ms, 0)
                self.assertLess(mean_ms, 2000)  # every call is bounded by 2 s
                # The node's own count of values sent is the value calls Ice saw it make.
                self.assertEqual(sent, values_called(samples, contact)[0])
                self.assertEqual(samples[("collab_node_values_sent_total",
                                          frozenset([node_label, ("contact", contact)]))], sent)
                self.assertEqual([samples[("collab_node_values_passed_over_total",
                                           frozenset([node_label, ("contact", contact), ("reason", reason)]))]
                                  for reason in ("backoff", "bound")], [backoff, at_bound])
            self.assertFalse([labels for (m, labels) in samples if ("operation", "ice_getConnection") in labels],
                             "ice_getConnection is counted as a call")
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
            # Values printed, by the node's own count: every one, in an open group.
            printed = len(received(lines))
            self.assertEqual(values, {"printed": printed, "dropped": 0})
            self.assertEqual(samples[("collab_node_values_printed_total", frozenset([node_label]))], printed)
            self.assertEqual(samples[("collab_node_up", frozenset([node_label]))], 1)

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
            if status != 1:
                continue
            # With --prometheus standard output still says the node is down, so that a file fed
            # from it does not keep old figures.
            with self.subTest(args=("--prometheus",) + args):
                r = run_tool("--prometheus", *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                address = args[-1]
                self.assertEqual(parse_prometheus(r.stdout),
                                 {("collab_node_up", frozenset([("collab_node", address)])): 0})


    def test_output_replaces_the_file_at_once(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "collab-node.prom")
            address = "%s:%d" % (HOST, self.admin[0])
            r = run_tool("--prometheus", "--output", path, address)
            self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
            with open(path) as f:
                samples = parse_prometheus(f.read())
            self.assertEqual(samples[("collab_node_up", frozenset([("collab_node", address)]))], 1)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
            # A node that cannot be read replaces the figures with its down gauge.
            closed = "%s:%d" % (HOST, free_port())
            r = run_tool("--prometheus", "--output", path, closed)
            self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
            self.assertIn("is the node running", r.stderr)
            with open(path) as f:
                self.assertEqual(parse_prometheus(f.read()), {("collab_node_up", frozenset([("collab_node", closed)])): 0})
            # Nothing is left beside it.
            self.assertEqual(os.listdir(directory), ["collab-node.prom"])

    def test_settings_file_gives_the_admin_endpoint(self):
        settings = os.path.join(self.nodes[0].dir, "ice.cfg")
        r = run_tool("--prometheus", "--settings", settings)
        self.assertEqual(r.returncode, 0, r.stderr)
        address = "%s:%d" % (HOST, self.admin[0])
        self.assertEqual(parse_prometheus(r.stdout)[("collab_node_up", frozenset([("collab_node", address)]))], 1)
        with tempfile.TemporaryDirectory() as directory:
            no_admin = os.path.join(directory, "ice.cfg")
            with open(no_admin, "w") as f:
                f.write("Collab.OneEntryPerContact=1\n")
            cases = [
                (("--settings", no_admin), "gives no Ice.Admin.Endpoints"),
                (("--settings", os.path.join(directory, "missing.cfg")), "cannot read"),
                (("--settings", settings, address), "not both"),
                ((), "not both"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    r = run_tool(*args)
                    self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                    self.assertIn(message, r.stderr)

    def unit_settings(self):
        """The metrics unit's [Service] settings: {name: [values]}."""
        settings = {}
        with open(os.environ["COLLAB_METRICS_UNIT"]) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    name, value = line.rstrip("\n").split("=", 1)
                    settings.setdefault(name, []).append(value)
        return settings

    def test_the_unit_writes_node_exporters_file_as_its_user(self):
        """The unit's own command line, run as the unit's user with the unit's umask and the
        capabilities it keeps (none), into a directory made as Debian's node_exporter makes its
        own (root's, mode 0755); then into one that belongs to someone else, and one missing."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv")
        unit = self.unit_settings()
        self.assertEqual(unit.get("CapabilityBoundingSet"), [""])
        self.assertNotIn("DynamicUser", unit)
        user = unit["User"][0]
        # ReadWritePaths names node_exporter's directory, optional (-), and the command writes there.
        textfiles = "/var/lib/prometheus/node-exporter"
        self.assertEqual(unit["ReadWritePaths"], ["-" + textfiles])
        command = unit["ExecStart"][0].split()
        self.assertEqual(command[-1], "%s/collab-node-%%i.prom" % textfiles)
        root = tempfile.mkdtemp(prefix="collab-metrics-unit-")
        self.addCleanup(shutil.rmtree, root, True)
        etc = os.path.join(root, "etc")
        os.makedirs(os.path.join(etc, "collab-node", "node1"))
        shutil.copy(os.path.join(self.nodes[0].dir, "ice.cfg"), os.path.join(etc, "collab-node", "node1", "ice.cfg"))
        os.chmod(os.path.join(etc, "collab-node", "node1", "ice.cfg"), 0o644)
        address = "%s:%d" % (HOST, self.admin[0])

        def run_unit(directory):
            args = [a.replace("%E", etc).replace("%i", "node1").replace(textfiles, directory) for a in command[1:]]
            umask = int(unit["UMask"][0], 8)
            return subprocess.run(
                ["setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--inh-caps=-all",
                 "--bounding-set=-all", sys.executable, TOOL] + args,
                capture_output=True, text=True, timeout=60, preexec_fn=lambda: os.umask(umask))

        cases = [
            # name, owner of the directory (None: no directory), whether the file is written
            ("node_exporter's directory as Debian makes it", 0, True),
            ("a directory of another user", 65534, False),
            ("no directory", None, False),
        ]
        for name, owner, written in cases:
            with self.subTest(name):
                directory = os.path.join(root, "textfiles-%s" % owner)
                if owner is not None:
                    os.mkdir(directory, 0o755)
                    os.chown(directory, owner, owner)
                    os.chmod(os.path.dirname(directory), 0o755)
                r = run_unit(directory)
                path = os.path.join(directory, "collab-node-node1.prom")
                if not written:
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r)
                    self.assertRegex(r.stderr, r"\Acollab-node-metrics: cannot write %s: .+; the tool runs as root, "
                                               r"which needs to be allowed to create files in %s\n\Z"
                                     % (re.escape(path), re.escape(directory)))
                    continue
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                # node_exporter, another user, reads it.
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
                with open(path) as f:
                    up = parse_prometheus(f.read())[("collab_node_up", frozenset([("collab_node", address)]))]
                self.assertEqual(up, 1)
                self.assertEqual(os.listdir(directory), ["collab-node-node1.prom"])

    def test_version_and_usage(self):
        r = run_tool("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "collab-node-metrics %s\n" % os.environ["COLLAB_VERSION"]))
        r = run_tool("--output", "/tmp/unused.prom", "%s:%d" % (HOST, self.admin[0]))
        self.assertEqual(r.returncode, 2)
        self.assertIn("--output needs --prometheus", r.stderr)


class DroppedAndPassedOver(unittest.TestCase):
    """A closed group of three in which node 1 receives a value that claims a sender local.cfg
    does not list, and node 3 stops, so that node 1 passes over its values in a back-off."""

    @classmethod
    def setUpClass(cls):
        cls.ports = [free_port() for _ in range(3)]
        cls.admin = [free_port() for _ in range(3)]
        peers = [(i + 1, HOST, p) for i, p in enumerate(cls.ports)]
        cls.nodes = []
        try:
            # Node 1 starts last, so that it holds one entry of each other node (from local.cfg).
            for i in (1, 2, 0):
                cls.nodes.append(start_node(i + 1, cls.ports[i], cls.admin[i], peers, "Collab.ClosedGroup=1\n"))
            cls.nodes = [cls.nodes[2], cls.nodes[0], cls.nodes[1]]
            assert cls.nodes[0].wait_until(lambda lines: bursts(lines, 2)[0] >= 1 and bursts(lines, 3)[0] >= 1, 30), \
                "node 1 got no whole bursts: %r" % cls.nodes[0].lines()[-5:]
            cls.forge_value()
            cls.nodes[2].signal(signal.SIGKILL)
            cls.nodes[2].wait_exit()
            # Its calls fail, then it is passed over for 1 s, 2 s, 4 s. Whether the burst after a
            # 1 s or 2 s back-off falls within it depends on the machine's timing; by the fourth
            # burst a back-off of 4 s has surely passed one over.
            started = len(cls.nodes[0].lines())
            assert cls.nodes[0].wait_until(lambda lines: len(received(lines[started:], 2)) >= 80, 40), \
                "node 1 got no four bursts from node 2 after node 3 stopped"
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def forge_value(cls):
        """One int from node 1's own host that claims sender 9, which local.cfg does not give it."""
        Ice.loadSlice("-I%s %s" % (os.path.join(SOURCE, "slice"), os.path.join(SOURCE, "slice", "ICELayer.ice")))
        import mirvek.net  # noqa: E402 (made by loadSlice)
        with Ice.initialize() as communicator:
            proxy = communicator.stringToProxy("contact -e 1.0:tcp -h %s -p %d" % (HOST, cls.ports[0]))
            mirvek.net.ContactPrx.uncheckedCast(proxy).receiveInt(7, 1, 9)
        assert cls.nodes[0].wait_until(lambda _: any("claims sender 9" in l for l in cls.nodes[0].errors()), 10), \
            "node 1 did not report the value it dropped: %r" % cls.nodes[0].errors()

    @classmethod
    def tearDownClass(cls):
        stop_nodes(cls.nodes)

    def test_counts_of_the_dropped_value_and_the_stopped_contact(self):
        snapshot = quiet_reads(self.nodes[:2], self.admin[:2])
        self.assertIsNotNone(snapshot, "no quiet moment between bursts in 30 tries")
        samples, (contacts, _, values), lines = snapshot[0]
        node_label = ("collab_node", "%s:%d" % (HOST, self.admin[0]))
        self.assertEqual(values, {"printed": len(received(lines)), "dropped": 1})
        self.assertNotIn("Received int 7 from 9", lines)
        self.assertEqual(samples[("collab_node_values_dropped_total", frozenset([node_label]))], 1)

        live, stopped = ("contact:tcp -h %s -p %d" % (HOST, self.ports[i]) for i in (1, 2))
        live_sent, live_backoff, live_bound = contacts[live][4:]
        stopped_sent, stopped_backoff, stopped_bound = contacts[stopped][4:]
        self.assertEqual((live_backoff, live_bound), (0, 0))
        self.assertGreater(stopped_backoff, 0)
        # One entry each, so both were offered every value of every send.
        self.assertEqual(stopped_sent + stopped_backoff + stopped_bound, live_sent)
        # What it sent to the stopped contact is what Ice called; some of those calls failed.
        made, failed = values_called(samples, stopped)
        self.assertEqual(stopped_sent, made)
        self.assertGreater(failed, 0)
        # At the live contact, every value node 1 sent was printed.
        self.assertEqual(live_sent, len(received(snapshot[1][2], 1)))


if __name__ == "__main__":
    unittest.main()
