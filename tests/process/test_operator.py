"""What an operator meets when starting a node: --help and --version, start-up failures that
name the file or setting behind them, warnings about settings the node takes as they are but
that are most likely mistakes, and Collab.OneEntryPerContact across a member's restarts."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
import testcerts  # noqa: E402
from collabnode import MODE_LINE, Node, config_text, free_port, received, wait_listening  # noqa: E402

BINARY = os.environ["COLLAB_NODE"]
VERSION = os.environ["COLLAB_VERSION"]
HOST = "127.0.0.1"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class WorkDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collab-operator-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def settings(self, items):
        return self.write("ice-%d.cfg" % len(os.listdir(self.dir)), "".join("%s=%s\n" % kv for kv in items))

    def run_node(self, args=(), env=None, prefix=()):
        try:
            return subprocess.run(list(prefix) + [BINARY] + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=20, env=env)
        except subprocess.TimeoutExpired:
            self.fail("the node was still running after 20 s")


class CommandLine(WorkDir):
    """--help and --version print on standard output and exit 0 without starting a node, wherever
    they stand among the arguments; any other argument is ignored as before."""

    def test_options(self):
        cases = [
            # arguments, status, standard output (regex, whole), standard error (regex, whole)
            (["--help"], 0, r"Usage: collab-node \[--check \| --help \| --version\] \[--Ice\.Config=FILE\] \[--NAME=VALUE \.\.\.\]\n(.*\n)*.*local\.cfg.*\n(.*\n)*.*ICE_CONFIG"
                            r".*\n(.*\n)*.*collab-node\(1\).*\n", ""),
            (["--version"], 0, r"collab-node %s\n" % re.escape(VERSION), ""),
            # Not an option: the node starts, and stops at the missing local.cfg as it always did.
            (["--verbose"], 1, "", r"collab-node: no local\.cfg in .*\n"),
            (["--version", "--help"], 0, r"collab-node %s\n" % re.escape(VERSION), ""),
            # An option counts wherever it stands: a check is never taken for a start.
            (["local.cfg", "--help"], 0, r"Usage: collab-node .*\n(.*\n)*", ""),
            (["--verbose", "--version", "--check"], 0, r"collab-node %s\n" % re.escape(VERSION), ""),
        ]
        # The directory has no local.cfg: a node that started would fail with status 1.
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = self.run_node(args)
                self.assertEqual(r.returncode, status, r)
                self.assertRegex(r.stdout.decode(), r"\A%s\Z" % out if out else r"\A\Z")
                self.assertRegex(r.stderr.decode(), r"\A%s\Z" % err if err else r"\A\Z")

    def test_version_is_the_projects(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            declared = re.search(r"project\(collab-node VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(self.run_node(["--version"]).stdout.decode(), "collab-node %s\n" % declared)


class IceSettingsFailures(WorkDir):
    """A failure caused by the ICE_CONFIG file or the admin endpoint names that file and setting,
    not local.cfg: one line, status 1, nothing on standard output."""

    def test_each_failure_names_its_file_and_setting(self):
        port = free_port()
        self.write("local.cfg", config_text(1, HOST, port, [(2, HOST, 9)]))
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind((HOST, 0))
        busy.listen(1)
        busy_port = busy.getsockname()[1]
        missing = os.path.join(self.dir, "missing.cfg")
        admin = [("Ice.Admin.InstanceName", "collab-node")]
        unparsable = self.settings(admin + [("Ice.Admin.Endpoints", "tcp -h 127.0.0.1 -p")])
        taken = self.settings(admin + [("Ice.Admin.Endpoints", "tcp -h 127.0.0.1 -p %d" % busy_port)])
        foreign = self.settings(admin + [("Ice.Admin.Endpoints", "tcp -h 10.255.255.1 -p 4902")])
        secret = self.settings([("Ice.Trace.Network", "0")])
        os.chmod(secret, 0o600)
        fix = r": correct ICE_CONFIG, or make the file one the node's user can read"
        cases = [
            # name, ICE_CONFIG, run as nobody, the whole line
            ("file missing", missing, False,
             r"the Ice settings file %s named by ICE_CONFIG cannot be read \(No such file or directory\)%s"
             % (re.escape(missing), fix)),
            ("a directory", self.dir, False,
             r"the Ice settings file %s named by ICE_CONFIG is a directory, not a file%s" % (re.escape(self.dir), fix)),
            ("second of two files missing", "%s, %s" % (secret, missing), False,
             r"the Ice settings file %s named by ICE_CONFIG cannot be read \(No such file or directory\)%s"
             % (re.escape(missing), fix)),
            ("file unreadable by the node's user", secret, True,
             r"the Ice settings file %s named by ICE_CONFIG cannot be read \(Permission denied\)%s"
             % (re.escape(secret), fix)),
            ("admin endpoint does not parse", unparsable, False,
             r"the admin endpoint \"tcp -h 127\.0\.0\.1 -p\" does not parse \(.*EndpointParseException.*\): correct "
             r"Ice\.Admin\.Endpoints in the ICE_CONFIG file %s, for example Ice\.Admin\.Endpoints=tcp -h 127\.0\.0\.1 "
             r"-p 4902" % re.escape(unparsable)),
            ("admin port taken", taken, False,
             r"cannot open the admin endpoint \"tcp -h 127\.0\.0\.1 -p %d\": port %d is already in use; give each node "
             r"on this machine its own admin port in Ice\.Admin\.Endpoints in the ICE_CONFIG file %s"
             % (busy_port, busy_port, re.escape(taken))),
            ("admin host not of this machine", foreign, False,
             r"cannot open the admin endpoint \"tcp -h 10\.255\.255\.1 -p 4902\" \(.*Cannot assign requested "
             r"address\): correct Ice\.Admin\.Endpoints in the ICE_CONFIG file %s" % re.escape(foreign)),
        ]
        for name, ice_config, as_nobody, line in cases:
            with self.subTest(name):
                if as_nobody and (os.geteuid() != 0 or not shutil.which(NOBODY[0])):
                    self.skipTest("needs root and setpriv")
                r = self.run_node(env=dict(os.environ, ICE_CONFIG=ice_config), prefix=NOBODY if as_nobody else ())
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(r.stdout, b"")
                self.assertRegex(r.stderr.decode(), r"\Acollab-node: %s\n\Z" % line)
                self.assertNotIn("local.cfg", r.stderr.decode())
                self.assertNotIn(str(port), r.stderr.decode())


class Warnings(WorkDir):
    """Settings that the node takes as they are but that are most likely mistakes give one
    warning each on standard error; the node runs, and standard output is what it was."""

    def run_warned(self, cfg_lines, settings, tried):
        """Runs a node until its walk of the peers is done; returns (stdout, stderr lines)."""
        node = Node(BINARY, "\n".join(cfg_lines) + "\n", workdir=tempfile.mkdtemp(prefix="collab-warn-", dir=self.dir),
                    env=dict(os.environ, ICE_CONFIG=self.settings(settings)))
        self.addCleanup(node.stop)
        node.start()
        done = node.wait_until(lambda lines: lines.count("This is the server.") >= tried, timeout=30)
        self.assertTrue(done, "walk not done: %r %r" % (node.lines(), node.errors()))
        self.assertTrue(node.running(), node.errors())
        node.stop()
        return node.lines(), node.errors()

    def test_table_of_warnings(self):
        authority = testcerts.Authority(self.dir, "group")
        cert, key = authority.node("collab-node-1")
        tls = [("Collab.Transport", "ssl"), ("IceSSL.CertFile", cert), ("IceSSL.KeyFile", key)]
        peer = "2:%s:9" % HOST
        fix = (r"; the node tries it as it is: write a peer as ID:HOST:PORT \(a port from 1 to 65535\), or start the "
               r"line with # to make it a comment")

        def host(port="%d" % free_port()):
            return "host:1:%s:%s" % (HOST, port)

        cases = [
            # name, local.cfg lines, Ice settings, peers the walk tries, the warnings (whole lines)
            ("nothing to warn about", [host(), peer], [("Collab.ClosedGroup", "0")], 1, []),
            ("host line without a port", [host("x"), peer], [], 1,
             [r"the host line of local\.cfg gives no port \(its port reads as 0\), so the node listens on 127\.0\.0\.1 "
              r"port [1-9][0-9]*, which the system chose and peers do not know: give a port from 1 to 65535 after the "
              r"last ':'"]),
            ("peer lines without id, host or port",
             [host(), "# a comment", "x:%s:9" % HOST, "3::9", "4:%s" % HOST, "", "5:%s:0" % HOST, "6:%s:70000" % HOST,
              "1:%s" % HOST, peer], [], 7,
             [r"line 3 of local\.cfg is a peer line with no usable id" + fix,
              r"line 4 of local\.cfg is a peer line with no usable host" + fix,
              r"line 5 of local\.cfg is a peer line with no usable port" + fix,
              r"line 6 of local\.cfg is a peer line with no usable id, host and port" + fix,
              r"line 7 of local\.cfg is a peer line with no usable port" + fix,
              r"line 8 of local\.cfg is a peer line with no usable port" + fix]),
            ("many bad peer lines: the first ten, then a count", [host()] + ["%d::9" % i for i in range(2, 16)], [], 14,
             [r"line %d of local\.cfg is a peer line with no usable host" % n + fix for n in range(2, 12)] +
             [r"4 more peer lines of local\.cfg have no usable id, host or port"]),
            ("TLS with an authority and peers verified", [host(), peer], tls + [("IceSSL.CAs", authority.cert)], 1, []),
            ("TLS without an authority", [host(), peer], tls, 1,
             [r"TLS without IceSSL\.CAs: no authority is named to check peers' certificates against, so the group is "
              r"not limited to certificates of its own authority; name the group's authority certificate in "
              r"IceSSL\.CAs"]),
            ("TLS without peer verification", [host(), peer],
             tls + [("IceSSL.CAs", authority.cert), ("IceSSL.VerifyPeer", "0")], 1,
             [r"IceSSL\.VerifyPeer=0: the node checks no certificate of the peers it calls or that call it, so anyone "
              r"can join the group over TLS; set IceSSL\.VerifyPeer=2 \(IceSSL's default\)"]),
        ]
        for name, cfg_lines, settings, tried, warnings in cases:
            with self.subTest(name):
                out, err = self.run_warned(cfg_lines, settings, tried)
                # The warnings, then the one mode line once the node listens.
                self.assertEqual(len(err), len(warnings) + 1, err)
                self.assertRegex(err[-1], MODE_LINE)
                err = err[:-1]
                for line, pattern in zip(sorted(err), sorted(warnings)):
                    self.assertRegex(line, r"\Acollab-node: warning: %s\Z" % pattern)
                # Standard output is the walk's three lines per peer tried, as without the warnings.
                self.assertEqual(len(out), 3 * tried, out)
                self.assertEqual([l for l in out if not re.match(r"contact:(tcp|ssl) -h |failed to connect to host |"
                                                                 r"This is the server\.$", l)], [])


class Mode(WorkDir):
    """Once it listens the node says in one line how it runs, from the settings it actually took;
    --check reads the same settings, says the same (worded for a check) without listening, and
    fails with the very line a start gives."""

    def mode_cases(self):
        authority = testcerts.Authority(self.dir, "group")
        cert, key = authority.node("collab-node-1")
        tls = [("Collab.Transport", "ssl"), ("IceSSL.CertFile", cert), ("IceSSL.KeyFile", key),
               ("IceSSL.CAs", authority.cert)]
        admin = "tcp -h 127.0.0.1 -p %d" % free_port()
        limits = "at most 20000 announced entries, 15000 per host"
        return [
            # name, Ice settings (None: ICE_CONFIG not set), the line after "listens on HOST port PORT: "
            ("no settings", None, "no settings file, ICE_CONFIG is not set; open group over TCP and UDP; "
                                  "no admin endpoint; %s; an entry per announcement" % limits),
            ("closed group over TLS", tls + [("Collab.ClosedGroup", "1")],
             "settings from ICE_CONFIG=%s; closed group over TLS; no admin endpoint; " + limits +
             "; an entry per announcement"),
            ("closed group over TCP, one entry per contact, bounds",
             [("Collab.ClosedGroup", "1"), ("Collab.OneEntryPerContact", "1"), ("Collab.MaxEntries", "50"),
              ("Collab.MaxEntriesPerHost", "7")],
             "settings from ICE_CONFIG=%s; closed group over TCP; no admin endpoint; at most 50 announced entries, "
             "7 per host; one entry per contact"),
            ("admin endpoint", [("Ice.Admin.Endpoints", admin), ("Ice.Admin.InstanceName", "n1")],
             "settings from ICE_CONFIG=%s; open group over TCP and UDP; admin endpoint " + admin + "; " + limits +
             "; an entry per announcement"),
            ("admin endpoint turned off", [("Ice.Admin.Endpoints", admin), ("Ice.Admin.Enabled", "0")],
             "settings from ICE_CONFIG=%s; open group over TCP and UDP; no admin endpoint; " + limits +
             "; an entry per announcement"),
        ]

    def environment(self, settings):
        env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
        if settings is None:
            return env, ()
        path = self.settings(settings)
        env["ICE_CONFIG"] = path
        return env, (path,)

    def test_mode_line_of_a_start_and_of_a_check(self):
        for n, (name, settings, mode) in enumerate(self.mode_cases()):
            with self.subTest(name):
                port = free_port()
                env, files = self.environment(settings)
                self.write("local.cfg", "host:1:%s:%d\n" % (HOST, port))
                mode = mode % files if files else mode
                # The check binds nothing: with the port held by another program it still passes.
                with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    tcp.bind((HOST, port))
                    tcp.listen(1)
                    udp.bind((HOST, port))
                    # --check counts wherever it stands among the arguments.
                    r = self.run_node(["--check"] if n % 2 else ["--verbose", "--check"], env=env)
                self.assertEqual((r.returncode, r.stdout), (0, b""), r)
                *warnings, line = r.stderr.decode().splitlines()
                self.assertEqual(line, "collab-node: node 1 would listen on %s port %d: %s" % (HOST, port, mode))
                self.assertEqual([w for w in warnings if not w.startswith("collab-node: warning: ")], [])
                node = Node(BINARY, "host:1:%s:%d\n" % (HOST, port), workdir=self.dir, env=env)
                self.addCleanup(node.stop)
                node.start()
                self.assertTrue(node.wait_until(lambda _: node.mode_lines(), timeout=20), node.errors())
                self.assertEqual(node.mode_lines(), ["collab-node: node 1 listens on %s port %d: %s"
                                                     % (HOST, port, mode)])
                self.assertTrue(wait_listening(HOST, port))
                node.stop()
                self.assertEqual(node.lines(), [])

    def test_a_settings_file_beside_local_cfg_that_is_not_read_is_named(self):
        """A file written as ice.conf instead of ice.cfg leaves the node in its default mode: the
        node names each file beside local.cfg that looks like settings but that it does not read."""
        fix = (r" is not read: the node reads the Ice settings files that ICE_CONFIG names \(the service names its "
               r"directory's ice\.cfg there\); rename the file or name it in ICE_CONFIG")
        cases = [
            # name, files beside local.cfg, ICE_CONFIG (relative to the directory, None: not set), unread
            ("ice.conf for ice.cfg", ["ice.conf"], None, ["ice.conf"]),
            ("ice.cfg read under another name", ["ice.cfg"], "./ice.cfg", []),
            ("ice.cfg left out of two files", ["ice.cfg", "extra.cfg"], "extra.cfg", ["ice.cfg"]),
            ("names in another case", ["ICE.CFG", "Node.Config"], None, ["ICE.CFG", "Node.Config"]),
            ("files that are no settings", ["notes.txt", "node.pem", "local.cfg.bak"], None, []),
            ("many: the first three", ["a.cfg", "b.cfg", "c.conf", "d.cfg"], None, ["a.cfg", "b.cfg", "c.conf"]),
        ]
        port = free_port()
        for name, files, ice_config, unread in cases:
            with self.subTest(name):
                directory = tempfile.mkdtemp(prefix="unread-", dir=self.dir)
                with open(os.path.join(directory, "local.cfg"), "w") as f:
                    f.write("host:1:%s:%d\n" % (HOST, port))
                for file in files:
                    with open(os.path.join(directory, file), "w") as f:
                        f.write("Ice.Trace.Network=0\n")
                env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
                if ice_config:
                    env["ICE_CONFIG"] = ice_config
                r = subprocess.run([BINARY, "--check"], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=20)
                self.assertEqual((r.returncode, r.stdout), (0, b""), r)
                *warnings, mode = r.stderr.decode().splitlines()
                self.assertRegex(mode, r"^collab-node: node 1 would listen on ")
                self.assertEqual(len(warnings), len(unread), warnings)
                for line, file in zip(warnings, unread):
                    self.assertRegex(line, r"\Acollab-node: warning: %s in %s%s\Z"
                                     % (re.escape(file), re.escape(os.path.realpath(directory)), fix))

    def test_a_collab_name_the_node_does_not_know_stops_it(self):
        """A misspelt Collab.* name would leave the node in another mode than the one asked for (an
        open group for Collab.ClosedGrop=1): the check and the start both refuse it in one line."""
        self.write("local.cfg", "host:1:%s:%d\n" % (HOST, free_port()))
        known = ("the known ones are Collab.ClosedGroup, Collab.Transport, Collab.MaxEntriesPerHost, "
                 "Collab.MaxEntries, Collab.OneEntryPerContact, Collab.Self and Collab.Peer.ID")
        for name in ["Collab.ClosedGrop", "collab.closedgroup", "COLLAB.Transport", "Collab.", "Collab.Transport.x"]:
            with self.subTest(name):
                env = dict(os.environ, ICE_CONFIG=self.settings([("Collab.Transport", "tcp"), (name, "1")]))
                line = "collab-node: %s is no setting of this node: correct its name or remove it; %s\n" % (name, known)
                for args in (["--check"], []):
                    r = self.run_node(args, env=env)
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", line), args)

    def test_check_warns_and_fails_as_a_start_does(self):
        port = free_port()
        cases = [
            # name, local.cfg (None: none), Ice settings, exit status
            ("warnings and a port of 0", "host:1:%s:x\n2::9\n" % HOST, [("Ice.Extra", "1")], 0),
            ("no local.cfg", None, [], 1),
            ("no host line", "2:%s:9\n" % HOST, [], 1),
            ("bad setting", "host:1:%s:%d\n" % (HOST, port), [("Collab.ClosedGroup", "maybe")], 1),
            ("missing certificate", "host:1:%s:%d\n" % (HOST, port),
             [("Collab.Transport", "ssl"), ("IceSSL.CertFile", "/nonexistent/node.pem"),
              ("IceSSL.KeyFile", "/nonexistent/node.key")], 1),
            ("admin endpoint that does not parse", "host:1:%s:%d\n" % (HOST, port),
             [("Ice.Admin.Endpoints", "tcp -h 127.0.0.1 -p"), ("Ice.Admin.InstanceName", "n1")], 1),
            ("unreadable settings file", "host:1:%s:%d\n" % (HOST, port), None, 1),
        ]
        for name, cfg, settings, status in cases:
            with self.subTest(name):
                local = os.path.join(self.dir, "local.cfg")
                if os.path.exists(local):
                    os.remove(local)
                if cfg is not None:
                    self.write("local.cfg", cfg)
                env = dict(os.environ, ICE_CONFIG=self.settings(settings) if settings is not None
                           else os.path.join(self.dir, "missing.cfg"))
                check = self.run_node(["--check"], env=env)
                self.assertEqual((check.returncode, check.stdout), (status, b""), check)
                lines = check.stderr.decode().splitlines()
                if status == 1:
                    # The start fails the same way, with the same one line.
                    start = self.run_node(env=env)
                    self.assertEqual((start.returncode, start.stderr), (1, check.stderr))
                    self.assertEqual(len(lines), 1, lines)
                    continue
                self.assertRegex(lines[-1], r"^collab-node: node 1 would listen on %s port 0 \(a port the system "
                                            r"picks\): " % HOST)
                node = Node(BINARY, cfg, workdir=self.dir, env=env)
                self.addCleanup(node.stop)
                node.start()
                self.assertTrue(node.wait_until(lambda _: node.mode_lines(), timeout=20), node.errors())
                node.stop()
                # The start's warnings; that of the port says the check does not know it.
                self.assertRegex(lines[-2], r"gives no port \(its port reads as 0\), so the node would listen on "
                                            r"%s on a port the system picks and peers do not know: " % HOST)
                self.assertEqual(len(lines), 4, lines)
                self.assertEqual(lines[:-2], [l for l in node.reports() if "gives no port" not in l])
                # Ice's own warning, given while it reads the settings, is one of the node's lines.
                self.assertIn("collab-node: Ice warning: unknown property: `Ice.Extra'", lines)


class OneEntryPerContact(WorkDir):
    """A member restarted twice: under Collab.OneEntryPerContact=1 the node that stayed up keeps
    one entry for it and sends it each value once; by default each restart's announcement adds an
    entry, and each value arrives three times."""

    def test_member_restarted_twice(self):
        for setting, copies in (("1", 1), ("0", 3)):
            with self.subTest(setting=setting):
                p1, p2 = free_port(), free_port()
                group = [(1, HOST, p1), (2, HOST, p2)]
                env = dict(os.environ, ICE_CONFIG=self.settings([("Collab.OneEntryPerContact", setting)]))
                stays = Node(BINARY, config_text(1, HOST, p1, group), env=env, margin=True)
                member = Node(BINARY, config_text(2, HOST, p2, group), env=env, margin=True)
                for node in (stays, member):
                    self.addCleanup(shutil.rmtree, node.dir, True)
                    self.addCleanup(node.stop)
                stays.start()
                self.assertTrue(wait_listening(HOST, p1))
                for _ in range(3):
                    member.stop()
                    sent = len(received(stays.lines(), 2))
                    member.start()
                    # The member sends once its walk, and with it its announcement, is over.
                    self.assertTrue(stays.wait_until(lambda l: len(received(l, 2)) > sent, timeout=30),
                                    member.errors())
                before = len(member.lines())
                # Values of at least three bursts after the last announcement.
                self.assertTrue(member.wait_until(lambda l: len(received(l[before:], 1)) >= 60 * copies, timeout=30))
                values = received(member.lines()[before:], 1)
                runs = [len(list(group)) for group in _runs(values)]
                # Each value arrives `copies` times in a row; a burst cut by the end of a back-off
                # may shorten the first run.
                self.assertEqual(set(runs[1:-1]), {copies}, values[:12])
                # A member stopped while values were on their way to it is reported, as any
                # contact that goes away; nothing else is.
                restarts = re.compile(r"collab-node: contact contact:tcp -h %s -p %d (is not answering|answers again) "
                                      % (re.escape(HOST), p2))
                self.assertEqual([l for l in stays.reports() if not restarts.match(l)], [])
                self.assertTrue(stays.running() and member.running())


def _runs(values):
    import itertools
    return (g for _, g in itertools.groupby(values))


if __name__ == "__main__":
    unittest.main()
