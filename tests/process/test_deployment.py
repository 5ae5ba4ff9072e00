"""A node as a deployment engine such as IceGrid starts it: Ice settings on its command line
(--Ice.Config=FILE, --NAME=VALUE) over those of ICE_CONFIG, its identity and peers from
Collab.Self and Collab.Peer.ID instead of local.cfg, a direct proxy announced whatever its
adapter's settings, a stop through the Process facet of its admin object, and an end once the
icegridnode that started it is gone."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, bursts, config_text, free_port, ice_for_python, sanitizer_margin  # noqa: E402

Ice = ice_for_python()

BINARY = os.environ["COLLAB_NODE"]
HOST = "127.0.0.1"


class Deployment(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collab-deploy-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def settings_file(self, name, items):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in items))
        return path

    def check(self, args, env_config=None):
        """A check in a directory of its own, beside no other settings file."""
        env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
        if env_config:
            env["ICE_CONFIG"] = env_config
        return subprocess.run([BINARY, "--check"] + list(args), cwd=tempfile.mkdtemp(dir=self.dir), env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)

    def test_settings_of_the_command_line_lie_over_those_of_ice_config(self):
        port = free_port()
        self_ = ("Collab.Self", "3:%s:%d" % (HOST, port))
        environment = self.settings_file("env.cfg", [("Collab.MaxEntries", "50"), ("Collab.MaxEntriesPerHost", "5")])
        grid = self.settings_file("grid.cfg", [self_, ("Collab.MaxEntries", "40")])
        cases = [
            # name, arguments, ICE_CONFIG, the mode line after "would listen on HOST port PORT: "
            ("file of the command line alone", ["--Ice.Config=" + grid], None,
             "settings from --Ice.Config=%s; identity and peers from Collab.Self and Collab.Peer.ID; open "
             "group over TCP and UDP; no admin endpoint; at most 40 announced entries, 15000 per host" % grid),
            ("over ICE_CONFIG", ["--Ice.Config=" + grid], environment,
             "settings from ICE_CONFIG=%s and --Ice.Config=%s; identity and peers from Collab.Self and "
             "Collab.Peer.ID; open group over TCP and UDP; no admin endpoint; at most 40 announced entries, 5 per "
             "host" % (environment, grid)),
            ("a property over both, wherever it stands", ["--Collab.MaxEntries=30", "--Ice.Config=" + grid, "x"],
             environment,
             "settings from ICE_CONFIG=%s and --Ice.Config=%s; identity and peers from Collab.Self and "
             "Collab.Peer.ID; open group over TCP and UDP; no admin endpoint; at most 30 announced entries, 5 per "
             "host" % (environment, grid)),
            ("identity on the command line alone", ["--Collab.Self=3:%s:%d" % (HOST, port), "--Collab.ClosedGroup"],
             None, "no settings file, ICE_CONFIG is not set; identity and peers from Collab.Self and Collab.Peer.ID; "
                   "closed group over TCP; no admin endpoint; at most 20000 announced entries, 15000 per host"),
        ]
        for name, args, env_config, mode in cases:
            with self.subTest(name):
                r = self.check(args, env_config)
                self.assertEqual((r.returncode, r.stdout), (0, ""), r)
                self.assertEqual(r.stderr, "collab-node: node 3 would listen on %s port %d: %s; an entry per "
                                           "announcement\n" % (HOST, port, mode))

    def test_a_check_writes_where_it_runs_not_into_the_nodes_files(self):
        """A member's settings redirect its standard streams to files a running member writes: a
        check of them still answers on its own standard error and leaves those files alone."""
        logs = tempfile.mkdtemp(dir=self.dir)
        out, err = os.path.join(logs, "member.out"), os.path.join(logs, "member.err")
        for path in (out, err):
            with open(path, "w") as f:
                f.write("the member's own line\n")
        grid = self.settings_file("member.cfg", [("Collab.Self", "1:%s:%d" % (HOST, free_port())),
                                                 ("Ice.StdOut", out), ("Ice.StdErr", err)])
        r = self.check(["--Ice.Config=" + grid])
        self.assertEqual((r.returncode, r.stdout), (0, ""), r)
        self.assertRegex(r.stderr, r"\Acollab-node: node 1 would listen on ")
        for path in (out, err):
            with open(path) as f:
                self.assertEqual(f.read(), "the member's own line\n")

    def test_a_failed_start_writes_its_line_into_the_file_of_ice_stderr(self):
        """IceGrid gives each member files for its standard streams: a start that fails, on a
        setting read before Ice would redirect the streams, still says why in the member's file."""
        err = os.path.join(tempfile.mkdtemp(dir=self.dir), "member.err")
        grid = self.settings_file("failing.cfg", [("Collab.Self", "1:%s:%d" % (HOST, free_port())),
                                                  ("Ice.StdErr", err), ("Collab.OneEntryPerContat", "1")])
        env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
        r = subprocess.run([BINARY, "--Ice.Config=" + grid], cwd=tempfile.mkdtemp(dir=self.dir), env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", ""))
        with open(err) as f:
            self.assertRegex(f.read(), r"\Acollab-node: Collab\.OneEntryPerContat is no setting of this node: .*\n\Z")

    def test_identity_and_peers_from_settings(self):
        """The walk reaches the peers of Collab.Peer.ID in the order of their ids, without the
        node's own, exactly as it reaches those of local.cfg."""
        ports = {i: free_port() for i in (1, 2, 3)}
        grid = self.settings_file("grid.cfg", [("Collab.Self", "2:%s:%d" % (HOST, ports[2]))] +
                                  [("Collab.Peer.%d" % i, "%s:%d" % (HOST, ports[i])) for i in (3, 2, 1)])
        node = Node(BINARY, None, args=["--Ice.Config=" + grid], workdir=tempfile.mkdtemp(dir=self.dir))
        self.addCleanup(node.stop)
        node.start()
        self.assertTrue(node.wait_until(lambda lines: lines.count("This is the server.") == 2, timeout=30),
                        (node.lines(), node.errors()))
        walk = []
        for i in (1, 3):
            walk += ["contact:tcp -h %s -p %d" % (HOST, ports[i]), "failed to connect to host %s:%d" % (HOST, ports[i]),
                     "This is the server."]
        self.assertEqual(node.lines(), walk)
        self.assertEqual(node.reports(), [])
        node.stop()

    def test_wrong_identity_settings_stop_the_node_in_one_line(self):
        port = free_port()
        self_ = "--Collab.Self=1:%s:%d" % (HOST, port)
        with_local = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(with_local, "local.cfg"), "w") as f:
            f.write(config_text(1, HOST, port, []))
        form = " with a numeric address and a port from 1 to 65535"
        cases = [
            # name, arguments, working directory (None: one without local.cfg), the line
            ("identity without an id", ["--Collab.Self=%s:%d" % (HOST, port)], None,
             r"Collab\.Self is \"127\.0\.0\.1:\d+\": write it as ID:HOST:PORT \(such as 1:10\.0\.0\.1:4061\)" + form),
            ("a host name", ["--Collab.Self=1:localhost:%d" % port], None, r"Collab\.Self is \"1:localhost:\d+\": "),
            ("a port beyond 65535", ["--Collab.Self=1:%s:70000" % HOST], None, r"Collab\.Self is \"1:127\.0\.0\.1:70000\""),
            ("a peer without its port", [self_, "--Collab.Peer.2=%s" % HOST], None,
             r"Collab\.Peer\.2 is \"127\.0\.0\.1\": write it as HOST:PORT \(such as 10\.0\.0\.2:4062\)" + form),
            ("a peer whose id is no number", [self_, "--Collab.Peer.two=%s:9" % HOST], None,
             r"Collab\.Peer\.two is no setting of this node: correct its name or remove it; the known ones are "
             r"Collab\.ClosedGroup, .*, Collab\.Self and Collab\.Peer\.ID"),
            ("peers without the node's own identity", ["--Collab.Peer.2=%s:9" % HOST], None,
             r"Collab\.Peer\.2 is set but Collab\.Self is not: set Collab\.Self=ID:HOST:PORT for this node"),
            ("both local.cfg and Collab.Self", [self_], with_local,
             r"the settings give the node's identity \(Collab\.Self, Collab\.Peer\.ID\) and %s exists too: give the "
             r"identity and the peers in one place, and remove the other"
             % re.escape(os.path.join(os.path.realpath(with_local), "local.cfg"))),
            ("a settings file of the command line missing", ["--Ice.Config=missing.cfg"], None,
             r"the Ice settings file missing\.cfg named by --Ice\.Config cannot be read \(No such file or directory\): "
             r"correct --Ice\.Config, or make the file one the node's user can read"),
            ("Ice.StdOut where nothing can be written", [self_, "--Ice.StdOut=/nonexistent/out.log"], None,
             r"cannot open /nonexistent/out\.log, the file of Ice\.StdOut \(No such file or directory\): correct "
             r"Ice\.StdOut in the ICE_CONFIG file, or let the node's user write that file"),
            # IceGrid writes a member's settings from its descriptor: the lines point there.
            ("Ice.StdOut of a member IceGrid started", [self_, "--Ice.StdOut=/nonexistent/out.log",
                                                        "--Ice.Admin.ServerId=collab-1"], None,
             r"cannot open /nonexistent/out\.log, the file of Ice\.StdOut \(No such file or directory\): IceGrid sets "
             r"it from IceGrid\.Node\.Output of the icegridnode: let the user the member runs as \(the descriptor's "
             r"member\.user\) write that directory, then enable the server"),
            ("an address of another machine for a member IceGrid started",
             ["--Collab.Self=1:192.0.2.1:%d" % port, "--Ice.Admin.ServerId=collab-1"], None,
             r"cannot listen on 192\.0\.2\.1 port \d+ \(.*\): check Collab\.Self \(the host and port of the "
             r"server's instance in the IceGrid application's descriptor\) names an address of this machine"),
            # Ice closes standard error when it cannot redirect it: the line must come before.
            ("Ice.StdErr where nothing can be written", [self_, "--Ice.StdErr=/nonexistent/err.log"], None,
             r"cannot open /nonexistent/err\.log, the file of Ice\.StdErr \(No such file or directory\): "),
        ]
        empty = tempfile.mkdtemp(dir=self.dir)
        for name, args, cwd, line in cases:
            with self.subTest(name):
                for check in (True, False):
                    env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
                    r = subprocess.run([BINARY] + (["--check"] if check else []) + args, cwd=cwd or empty, env=env,
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r)
                    self.assertRegex(r.stderr, r"\Acollab-node: %s.*\n\Z" % line)


class AsIceGridRunsIt(unittest.TestCase):
    """Two members, the second with an adapter id as a descriptor gives it, and an admin
    endpoint with every facet as IceGrid opens it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collab-grid-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ports = [free_port(), free_port()]
        self.admin = free_port()
        peers = [("Collab.Peer.%d" % (i + 1), "%s:%d" % (HOST, p)) for i, p in enumerate(self.ports)]
        self.nodes = []
        for i in range(2):
            # One entry per contact, as a deployment sets it: the two start together, so each may
            # reach the other in its walk and be announced to as well.
            items = [("Collab.Self", "%d:%s:%d" % (i + 1, HOST, self.ports[i])), ("Collab.OneEntryPerContact", "1")] + \
                peers + list(sanitizer_margin().items())
            if i == 1:
                items += [("MIRVEK.Collab.AdapterId", "member-2"), ("Ice.Admin.InstanceName", "member-2"),
                          ("Ice.Admin.Endpoints", "tcp -h %s -p %d" % (HOST, self.admin))]
            path = os.path.join(self.dir, "config-%d" % (i + 1))
            with open(path, "w") as f:
                f.write("".join("%s=%s\n" % kv for kv in items))
            node = Node(BINARY, None, args=["--Ice.Config=" + path], workdir=tempfile.mkdtemp(dir=self.dir))
            self.addCleanup(node.stop)
            node.start()
            self.nodes.append(node)

    def test_a_member_with_an_adapter_id_is_reached_and_stopped_by_its_process_facet(self):
        first, second = self.nodes
        # The second announced itself to the first with a direct proxy: the first's values reach it.
        self.assertTrue(second.wait_until(lambda lines: bursts(lines, 1)[0] >= 2, timeout=30),
                        (second.lines()[-5:], first.errors(), second.errors()))
        self.assertTrue(first.wait_until(lambda lines: bursts(lines, 2)[0] >= 2, timeout=30))
        with Ice.initialize() as communicator:
            admin = communicator.stringToProxy("member-2/admin:tcp -h %s -p %d" % (HOST, self.admin))
            started = time.monotonic()
            Ice.ProcessPrx.uncheckedCast(admin, "Process").shutdown()
        # Ends in order, with status 0, well within IceGrid's deactivation timeout.
        status = second.proc.wait(timeout=10)
        self.assertEqual(status, 0, second.errors())
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual([l for l in second.reports() if not l.startswith("collab-node: warning: ")], [],
                         second.errors())
        self.assertTrue(first.running())


class StandInRegistry(Ice.Locator, Ice.LocatorRegistry):
    """The two interfaces of IceGrid's registry that a member calls as it starts: the locator
    hands out the registry, which records what the member registers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.adapters = {}
        self.processes = {}
        self.registry = None

    def findObjectById(self, id, current=None):
        return None

    def findAdapterById(self, id, current=None):
        return None

    def getRegistry(self, current=None):
        return self.registry

    def setAdapterDirectProxy(self, id, proxy, current=None):
        with self.lock:
            self.adapters[id] = proxy

    def setReplicatedAdapterDirectProxy(self, id, group, proxy, current=None):
        self.setAdapterDirectProxy(id, proxy)

    def setServerProcessProxy(self, id, proxy, current=None):
        with self.lock:
            self.processes[id] = proxy

    def registered(self):
        with self.lock:
            return dict(self.adapters), dict(self.processes)


class RegistryDown(unittest.TestCase):
    """A member that its icegridnode starts while the registry is down: it runs and exchanges
    values without it, and registers its adapter and Process facet once the registry answers."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collab-registry-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_a_member_starts_without_the_registry_and_registers_once_it_answers(self):
        registry_port, ports = free_port(), [free_port(), free_port()]
        peers = [("Collab.Peer.%d" % (i + 1), "%s:%d" % (HOST, p)) for i, p in enumerate(ports)]
        nodes = []
        for i in range(2):
            items = [("Collab.Self", "%d:%s:%d" % (i + 1, HOST, ports[i])), ("Collab.OneEntryPerContact", "1")] + \
                peers + list(sanitizer_margin().items())
            if i == 0:
                # What IceGrid gives a member: its server id, a locator, an adapter id, admin endpoints.
                items += [("Ice.Admin.ServerId", "collab-1"), ("Ice.Admin.Endpoints", "tcp -h %s" % HOST),
                          ("Ice.Default.Locator", "Grid/Locator:tcp -h %s -p %d" % (HOST, registry_port)),
                          ("MIRVEK.Collab.AdapterId", "collab-1.MIRVEK.Collab")]
            path = os.path.join(self.dir, "config-%d" % (i + 1))
            with open(path, "w") as f:
                f.write("".join("%s=%s\n" % kv for kv in items))
            node = Node(BINARY, None, args=["--Ice.Config=" + path], workdir=tempfile.mkdtemp(dir=self.dir))
            self.addCleanup(node.stop)
            nodes.append(node.start())
        member, other = nodes
        # Without the registry the member runs, says so once, and exchanges values both ways.
        self.assertTrue(member.wait_until(lambda lines: bursts(lines, 2)[0] >= 2, timeout=30),
                        (member.errors(), other.errors()))
        self.assertTrue(other.wait_until(lambda lines: bursts(lines, 1)[0] >= 2, timeout=30))
        unreachable = [l for l in member.reports() if "registry" in l]
        self.assertEqual(len(unreachable), 1, member.errors())
        self.assertRegex(unreachable[0], r"^collab-node: warning: the IceGrid registry cannot be reached "
                                         r"\(\w+\): the member runs without it, and registers with it once it answers$")

        # The registry comes: the member registers its adapter's endpoints and its Process facet.
        with Ice.initialize() as communicator:
            adapter = communicator.createObjectAdapterWithEndpoints("Grid", "tcp -h %s -p %d" % (HOST, registry_port))
            stand_in = StandInRegistry()
            stand_in.registry = Ice.LocatorRegistryPrx.uncheckedCast(
                adapter.add(stand_in, Ice.stringToIdentity("Grid/Registry")))
            adapter.add(stand_in, Ice.stringToIdentity("Grid/Locator"))
            adapter.activate()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and len([v for v in stand_in.registered() if v]) < 2:
                time.sleep(0.1)
            adapters, processes = stand_in.registered()
            self.assertEqual(list(adapters), ["collab-1.MIRVEK.Collab"])
            self.assertIn("-p %d" % ports[0], str(adapters["collab-1.MIRVEK.Collab"]))
            self.assertEqual(list(processes), ["collab-1"])
            self.assertTrue(member.wait_until(lambda lines: any("answers again" in l and "registry" in l
                                                                for l in member.reports()), timeout=10),
                            member.errors())
            # IceGrid stops it through what it registered: in order, with status 0.
            processes["collab-1"].shutdown()
            self.assertEqual(member.proc.wait(timeout=20), 0, member.errors())
        self.assertTrue(other.running())


# The parent of a node whose parent ends: this process, as a subreaper, which can then wait for it
# by its pid as the system's init would.
PR_SET_CHILD_SUBREAPER = 36
STARTER = """
import subprocess, sys, time
with open(sys.argv[1], "wb") as err:
    node = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
print(node.pid, flush=True)
time.sleep(120)
"""


class ParentGone(unittest.TestCase):
    """A member that IceGrid started (Ice.Admin.ServerId set) ends once the icegridnode that
    started it is killed, so that the icegridnode can start it again; any other node runs on."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collab-parent-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0, os.strerror(ctypes.get_errno()))

    def start_orphan(self, args):
        """Starts a node through a starter process, kills the starter once the node listens and
        returns the node's pid and the path of its standard error."""
        err = os.path.join(tempfile.mkdtemp(dir=self.dir), "member.err")
        starter = subprocess.Popen([sys.executable, "-c", STARTER, err, BINARY] + args, cwd=os.path.dirname(err),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(lambda: starter.poll() is None and (starter.kill(), starter.wait(timeout=10)))
        pid = int(starter.stdout.readline())
        self.addCleanup(self.stop_by_pid, pid)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not re.search(r" listens on ", self.read(err)):
            time.sleep(0.05)
        self.assertIn(" listens on ", self.read(err))
        starter.kill()
        starter.wait(timeout=10)
        return pid, err

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    @staticmethod
    def exit_status(pid, seconds):
        """The node's exit status once it ends within seconds, or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        return None

    def stop_by_pid(self, pid):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass

    def member_args(self, extra):
        return ["--Collab.Self=1:%s:%d" % (HOST, free_port())] + extra

    def test_a_member_started_by_icegrid_ends_in_order_once_its_icegridnode_is_killed(self):
        pid, err = self.start_orphan(self.member_args(["--Ice.Admin.ServerId=collab-1"]))
        self.assertEqual(self.exit_status(pid, 20), 0, self.read(err))
        lines = self.read(err).splitlines()
        self.assertRegex(lines[-1], r"^collab-node: the icegridnode that started this member \(pid \d+\) is gone: "
                                    r"the member stops, and its icegridnode starts it again once it is back$")

    def test_a_node_started_otherwise_runs_on_without_its_starter(self):
        pid, err = self.start_orphan(self.member_args([]))
        # The node looks at its parent ten times a second: twenty looks without an end.
        self.assertIsNone(self.exit_status(pid, 2), self.read(err))
        self.assertNotIn("is gone", self.read(err))


if __name__ == "__main__":
    unittest.main()
