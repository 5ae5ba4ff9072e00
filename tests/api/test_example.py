"""The examples built out of tree against an installed prefix (cmake --install into a temporary
directory) and run in groups with collab-nodes on loopback. The chat, built once through
find_package(Collab) and once through pkg-config: the nodes print its strings, it prints their
values. The monitor: it tells of a node that joins, dies and comes back, with the node's id, of the
values passed over meanwhile, and of its layer's log records on standard error; its start failures
name their kind and subject."""

import os
import re
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, config_text, free_port, received, wait_listening  # noqa: E402

SOURCE = os.environ["COLLAB_SOURCE_DIR"]
BUILD = os.environ["COLLAB_BUILD_DIR"]
NODE = os.environ["COLLAB_NODE"]
HOST = "127.0.0.1"


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed:\n%s\n%s" % (command, done.stdout, done.stderr))
    return done.stdout


class Chat(Node):
    """One chat process reading the local.cfg of its own directory; the test types its lines."""

    def __init__(self, binary, config, env):
        super().__init__(binary, config, env=env, args=["local.cfg"], stdin=subprocess.PIPE)

    def type(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()


class Monitor(Node):
    """One monitor process reading the local.cfg of its own directory, and a settings file if given."""

    def __init__(self, binary, config, env, settings=None):
        super().__init__(binary, config, env=env, args=["local.cfg"] + ([settings] if settings else []))

    def wait_errors(self, predicate, timeout=20.0):
        """Waits, bounded, until predicate(stderr lines) holds; returns whether it did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not predicate(self.errors()):
            time.sleep(0.05)
        return predicate(self.errors())


# What the monitor writes itself: on standard output its own lines, each of these forms, and on
# standard error its layer's log records (layer 3 is the monitor's id in these tests) and a
# start failure.
MONITOR_LINE = re.compile(r"^(libcollab \d+\.\d+\.\d+ \(headers \d+\.\d+\.\d+\)"
                          r"|member \d+ on port \d+, sending a counter once a second"
                          r"|member (\d+|at \S.*) (joined: (reached at start|announced itself), \S.*"
                          r"|in trouble: .+|answers again: \d+ values passed over)"
                          r"|value \d+ passed over for \d+ of \d+ contacts)$")
LOG_RECORD = re.compile(r"^layer 3 (debug|info|warning|error): (.+)$")
START_FAILURE = re.compile(r"^monitor: cannot start \((\w+)(?: (.+?))?\): (.+)$")


class Example(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="collab-example-")
        cls.prefix = os.path.join(cls.work, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        libdirs = {os.path.dirname(os.path.join(root, name))
                   for root, _, names in os.walk(cls.prefix) for name in names
                   if name.startswith("libcollab.so")}
        cls.env = dict(os.environ)
        cls.env["LD_LIBRARY_PATH"] = ":".join(sorted(libdirs))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def built_with_cmake(self, example="chat"):
        build = os.path.join(self.work, "cmake-build")
        run(["cmake", "-S", os.path.join(SOURCE, "examples/cpp"), "-B", build,
             "-DCMAKE_PREFIX_PATH=" + self.prefix])
        run(["cmake", "--build", build])
        return os.path.join(build, example)

    def built_with_pkg_config(self):
        pc = [os.path.dirname(os.path.join(root, name))
              for root, _, names in os.walk(self.prefix) for name in names if name == "collab.pc"]
        self.assertEqual(len(pc), 1, pc)
        env = dict(os.environ, PKG_CONFIG_PATH=pc[0])
        flags = run(["pkg-config", "--cflags", "--libs", "collab"], env=env).split()
        # The flags name the installed prefix, wherever the install was put.
        self.assertTrue(any(f.startswith("-I") and os.path.isdir(os.path.join(f[2:], "collab"))
                            for f in flags), flags)
        binary = os.path.join(self.work, "chat-pkg-config")
        run(["g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", os.path.join(SOURCE, "examples/cpp/chat.cpp"),
             "-o", binary] + flags)
        return binary

    def check_group(self, chat_binary):
        ports = [free_port(HOST) for _ in range(3)]
        members = [(i + 1, HOST, ports[i]) for i in range(3)]
        nodes = [Node(NODE, config_text(i + 1, HOST, ports[i], members)) for i in range(2)]
        chat = None
        try:
            for node in nodes:
                node.start()
                self.assertTrue(wait_listening(HOST, node_port(node, ports)))
            chat = Chat(chat_binary, config_text(3, HOST, ports[2], members), self.env).start()
            self.assertTrue(wait_listening(HOST, ports[2]), chat.errors())
            # Each node's bursts reach the chat, which prints sender and value.
            self.assertTrue(chat.wait_until(lambda ls: "1: 1" in ls and "2: 1" in ls, timeout=20.0), chat.lines())
            chat.type("hello from chat")
            chat.type("second line, with a comma")
            for node in nodes:
                self.assertTrue(node.wait_until(
                    lambda ls: "Received string second line, with a comma from 3" in ls), node.lines())
                strings = [line for line in node.lines() if line.startswith("Received string")]
                self.assertEqual(strings, ["Received string hello from chat from 3",
                                           "Received string second line, with a comma from 3"])
            # The end of its input ends the chat in order.
            chat.proc.stdin.close()
            self.assertEqual(chat.wait_exit(timeout=30), 0, chat.errors())
        finally:
            if chat:
                chat.stop()
            for node in nodes:
                node.stop()

    def test_built_with_cmake_package(self):
        self.check_group(self.built_with_cmake())

    def test_built_with_pkg_config(self):
        self.check_group(self.built_with_pkg_config())

    def test_library_exports_only_the_api(self):
        libraries = [os.path.join(root, name) for root, _, names in os.walk(self.prefix)
                     for name in names if name.startswith("libcollab.so.")]
        self.assertTrue(libraries)
        soname = run(["objdump", "-p", libraries[0]])
        self.assertIn("SONAME               libcollab.so.2", soname)
        symbols = run(["nm", "-D", "--defined-only", "-C", libraries[0]]).splitlines()
        names = [line.split(" ", 2)[2] for line in symbols if len(line.split(" ", 2)) == 3]
        outside = [n for n in names if n != "COLLAB_2" and not n.startswith(
            ("collab::Layer", "collab::Receiver", "collab::LogRecord", "collab::MemberEvent",
             "collab::ContactHealth", "collab::SendResult", "collab::libraryVersion", "collab::kindName(",
             "collab::severityName(", "typeinfo for collab::", "typeinfo name for collab::",
             "vtable for collab::"))]
        self.assertEqual(outside, [])
        self.assertTrue(any("collab::Layer::sendMatrix" in n for n in names))


    def test_monitor_follows_a_member_that_dies_and_comes_back(self):
        monitor_binary = self.built_with_cmake("monitor")
        ports = [free_port(HOST) for _ in range(3)]
        members = [(i + 1, HOST, ports[i]) for i in range(3)]
        node1, node2 = (Node(NODE, config_text(i + 1, HOST, ports[i], members)) for i in range(2))
        monitor = Monitor(monitor_binary, config_text(3, HOST, ports[2], members), self.env)
        try:
            node1.start()
            self.assertTrue(wait_listening(HOST, ports[0]))
            monitor.start()
            self.assertTrue(wait_listening(HOST, ports[2]), monitor.errors())
            # Its walk reaches node 1 and not node 2, which is not up yet; the walk's lines are
            # info records, on standard error.
            self.assertTrue(monitor.wait_errors(lambda es: "layer 3 info: This is the server." in es), monitor.errors())
            self.assertTrue(monitor.wait_until(lambda ls: any(
                l.startswith("member 1 joined: reached at start, ") and names_port(l, ports[0]) for l in ls)),
                monitor.lines())
            self.assertIn("layer 3 info: failed to connect to host %s:%d" % (HOST, ports[1]), monitor.errors())

            # Node 2 announces itself, with the id its address has in the monitor's local.cfg,
            # and gets the monitor's values.
            node2.start()
            self.assertTrue(monitor.wait_until(lambda ls: joined_by_announcement(ls, 2, ports[1]) == 1),
                            monitor.lines())
            self.assertTrue(node2.wait_until(lambda ls: received(ls, 3)), node2.lines())

            # Its death: it is in trouble, a warning says so, and the values sent in its back-off
            # are passed over for it alone.
            node2.signal(signal.SIGKILL)
            self.assertIsNotNone(node2.wait_exit(timeout=10))
            self.assertTrue(monitor.wait_until(lambda ls: any(l.startswith("member 2 in trouble: ") for l in ls)),
                            monitor.lines())
            self.assertTrue(monitor.wait_errors(lambda es: any(
                l.startswith("layer 3 warning: ") and "-p %d is not answering" % ports[1] in l for l in es)),
                monitor.errors())
            self.assertTrue(monitor.wait_until(lambda ls: passed_over(ls)), monitor.lines())

            # Its return: it announces itself again and answers again, saying how many values it
            # missed, and gets the monitor's values again.
            got = len(received(node2.lines(), 3))
            node2.start()
            self.assertTrue(monitor.wait_until(lambda ls: joined_by_announcement(ls, 2, ports[1]) == 2
                                               and answers_again(ls, 2)), monitor.lines())
            self.assertTrue(node2.wait_until(lambda ls: len(received(ls, 3)) > got), node2.lines())

            monitor.signal(signal.SIGTERM)
            self.assertEqual(monitor.wait_exit(timeout=30), 0, monitor.errors())
            out, err = monitor.lines(), monitor.errors()
            # Each event once, in the order of what happened; the return's announcement and
            # answer may come in either order.
            events = [kind_of(l) for l in out if l.startswith("member 2 ")]
            self.assertEqual(events[:2], ["joined", "in trouble"], out)
            self.assertEqual(sorted(events[2:]), ["answers again", "joined"], out)
            self.assertEqual([kind_of(l) for l in out if l.startswith("member 1 ")], ["joined"], out)
            # It missed some of the values, all of them passed over for it alone: node 1 was never
            # passed over.
            missed = answers_again(out, 2)[0]
            self.assertGreaterEqual(missed, 1, out)
            self.assertLessEqual(missed, len(passed_over(out)), out)
            self.assertEqual({l.split(" for ", 1)[1] for l in passed_over(out)}, {"1 of 2 contacts"}, out)
            ints = [int(l.split()[2]) for l in received(node1.lines(), 3)]
            self.assertEqual(ints, list(range(1, len(ints) + 1)))
            self.assertGreaterEqual(len(ints), 3)
            # Nothing but the monitor's own lines on standard output, nothing but its layer's
            # records on standard error: the library printed nothing itself.
            version = self.installed_version()
            self.assertEqual(out[0], "libcollab %s (headers %s)" % (version, version))
            self.assertIn("member 3 on port %d, sending a counter once a second" % ports[2], out)
            self.assertEqual([l for l in out if not MONITOR_LINE.match(l)], [], out)
            self.assertEqual([l for l in err if not LOG_RECORD.match(l)], [], err)
        finally:
            monitor.stop()
            node1.stop()
            node2.stop()

    def test_monitor_start_failures_name_kind_and_subject(self):
        monitor_binary = self.built_with_cmake("monitor")
        settings_dir = tempfile.mkdtemp(prefix="collab-monitor-settings-", dir=self.work)
        bad_setting = os.path.join(settings_dir, "closed.cfg")
        with open(bad_setting, "w") as f:
            f.write("Collab.ClosedGroup=yes\n")
        missing = os.path.join(settings_dir, "missing.cfg")
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        taken.bind((HOST, 0))
        taken.listen()
        port = taken.getsockname()[1]
        # (what is wrong, local.cfg or None for none, settings file, kind, subject or None for any)
        cases = [
            ("port taken", config_text(3, HOST, port, []), None, "AddressInUse", None),
            ("settings file missing", config_text(3, HOST, 0, []), missing, "SettingsFile", missing),
            ("setting it cannot take", config_text(3, HOST, 0, []), bad_setting, "Setting", "Collab.ClosedGroup"),
            ("local.cfg missing", None, None, "LocalConfig", None),
            ("local.cfg without host line", "1:%s:%d\n" % (HOST, port), None, "LocalConfig", None),
        ]
        try:
            for what, config, settings, kind, subject in cases:
                with self.subTest(what):
                    monitor = Monitor(monitor_binary, config, self.env, settings)
                    try:
                        monitor.start()
                        self.assertEqual(monitor.wait_exit(timeout=30), 1, monitor.errors())
                        # Nothing on standard output but the monitor's version line.
                        self.assertEqual([l for l in monitor.lines() if not l.startswith("libcollab ")], [])
                        failures = [START_FAILURE.match(l) for l in monitor.errors() if not LOG_RECORD.match(l)]
                        self.assertEqual(len(failures), 1, monitor.errors())
                        self.assertIsNotNone(failures[0], monitor.errors())
                        self.assertEqual(failures[0].group(1), kind, monitor.errors())
                        if subject is not None:
                            self.assertEqual(failures[0].group(2), subject, monitor.errors())
                    finally:
                        monitor.stop()
        finally:
            taken.close()

    def installed_version(self):
        """The version in the installed library's file name, libcollab.so.X.Y.Z."""
        names = [name for _, _, names in os.walk(self.prefix) for name in names
                 if re.match(r"^libcollab\.so\.\d+\.\d+\.\d+$", name)]
        self.assertEqual(len(names), 1, names)
        return names[0][len("libcollab.so."):]


def joined_by_announcement(lines, member_id, port):
    """How many times the monitor said the member joined by announcing itself from port."""
    return len([l for l in lines if l.startswith("member %d joined: announced itself, " % member_id)
                and names_port(l, port)])


def names_port(line, port):
    """Whether a line names a proxy with port (its "-p PORT" option)."""
    return re.search(r"-p %d(\s|$)" % port, line) is not None


def answers_again(lines, member_id):
    """The values passed over that each "answers again" line of the member says."""
    found = (re.match(r"^member %d answers again: (\d+) values passed over$" % member_id, l) for l in lines)
    return [int(m.group(1)) for m in found if m]


def passed_over(lines):
    return [l for l in lines if re.match(r"^value \d+ passed over for ", l)]


def kind_of(event_line):
    """"joined", "in trouble" or "answers again" for one of the monitor's member lines."""
    for kind in ("joined", "in trouble", "answers again"):
        if " %s" % kind in event_line:
            return kind
    return None


def node_port(node, ports):
    with open(os.path.join(node.dir, "local.cfg")) as f:
        return int(f.readline().strip().rsplit(":", 1)[1])


if __name__ == "__main__":
    unittest.main()
