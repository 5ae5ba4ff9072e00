"""The service unit's command, run as systemd would run it (in the instance's directory, with
the unit's specifiers filled in) but without systemd: the node starts from the directory's
local.cfg, gets ice.cfg as ICE_CONFIG when the file is there (its admin endpoint answers), and
runs without it when it is not. As an unprivileged user, as the service's dynamic user, it starts
with TLS from keys only root may read once they are handed over as the example drop-in says
(copies its user alone may read, named by $CREDENTIALS_DIRECTORY, as systemd makes them)."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, config_text, free_port, received, wait_listening  # noqa: E402
from testcerts import Authority  # noqa: E402

UNIT = os.environ["COLLAB_UNIT"]
BINARY = os.environ["COLLAB_NODE"]
EXAMPLE_ICE_CFG = os.environ["COLLAB_EXAMPLE_ICE_CFG"]
EXAMPLE_CREDENTIALS = os.environ["COLLAB_EXAMPLE_CREDENTIALS"]
SERVICE_CFG = os.path.join(os.environ["COLLAB_SOURCE_DIR"], "packaging", "service.cfg")
HOST = "127.0.0.1"
# A user of the range systemd takes its dynamic users from, with no account on the machine.
SERVICE_UID = 61999


def unit_command(etc, instance, binary=BINARY, key="ExecStart"):
    """ExecStart (or ExecStartPre) of the unit with %E, %i and $$ replaced as systemd replaces
    them, and the installed executable's path replaced by the one under test."""
    with open(UNIT) as f:
        text = f.read()
    line = re.search(r"^%s=(.*)$" % key, text, re.M).group(1)
    working = re.search(r"^WorkingDirectory=(.*)$", text, re.M).group(1)
    fill = lambda s: s.replace("%E", etc).replace("%i", instance).replace("$$", "$")
    line = fill(line)
    match = re.match(r"^(\S+) -c '(.*)' (\S+)((?: \S+)*)$", line)
    assert match, "%s is not a shell command line: %r" % (key, line)
    script = re.sub(r'exec \S+/collab-node "\$@"$', 'exec %s "$@"' % binary, match.group(2))
    assert script != match.group(2), "%s does not end by starting collab-node: %r" % (key, line)
    return [match.group(1), "-c", script, match.group(3)] + match.group(4).split(), fill(working)


def example_credentials():
    """The example drop-in's credentials as {name: source file}, and the ice.cfg lines its
    comment gives."""
    with open(EXAMPLE_CREDENTIALS) as f:
        text = f.read()
    credentials = dict(re.findall(r"^LoadCredential=([^:\n]+):(\S+)$", text, re.M))
    settings = re.findall(r"^#   (\S+=\S+)$", text, re.M)
    assert credentials and settings, "no LoadCredential= lines or ice.cfg lines in " + EXAMPLE_CREDENTIALS
    return credentials, settings


def reachable_temp_dir():
    """A folder for temporary files that every user can pass through, as the service's user must
    to reach its instance directory and executable: TMPDIR when it is one, else /tmp or /var/tmp."""
    for candidate in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        path, passable = os.path.realpath(candidate), True
        while passable:
            passable = os.path.isdir(path) and os.stat(path).st_mode & 0o001 != 0
            if path == os.path.dirname(path):
                break
            path = os.path.dirname(path)
        if passable:
            return candidate
    raise unittest.SkipTest("no folder for temporary files that every user can pass through")


class UnitCommand(unittest.TestCase):
    def setUp(self):
        self.etc = tempfile.mkdtemp(prefix="collab-unit-", dir=reachable_temp_dir())
        self.procs = []

    def tearDown(self):
        # The shell execs the node, so its pid is the node's.
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=5)
        shutil.rmtree(self.etc, ignore_errors=True)

    def start_instance(self, name, with_ice_cfg, service_cfg=None):
        command, working = unit_command(self.etc, name)
        self.assertEqual(working, os.path.join(self.etc, "collab-node", name))
        os.makedirs(working)
        if service_cfg is not None:
            with open(os.path.join(self.etc, "collab-node", "service.cfg"), "w") as f:
                f.write(service_cfg)
        port, admin = free_port(), free_port()
        with open(os.path.join(working, "local.cfg"), "w") as f:
            f.write(config_text(1, HOST, port, [(1, HOST, port)]))
        if with_ice_cfg:
            with open(EXAMPLE_ICE_CFG) as f:
                text = f.read()
            self.assertIn("-p 4902", text)
            text = text.replace("-p 4902", "-p %d" % admin)
            with open(os.path.join(working, "ice.cfg"), "w") as f:
                f.write(text)
        env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
        proc = subprocess.Popen(command, cwd=working, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        self.assertTrue(wait_listening(HOST, port), "the node did not start (exit status %r)" % proc.poll())
        return proc, admin

    def test_every_instance_reads_service_cfg_before_its_ice_cfg(self):
        shared_admin = free_port()
        with open(SERVICE_CFG) as f:
            shipped = f.read()
        self.assertIn("Collab.OneEntryPerContact=1", shipped)
        # service.cfg opens an admin endpoint of its own, so that which file the node took shows.
        service_cfg = shipped + "Ice.Admin.Endpoints=tcp -h 127.0.0.1 -p %d\nIce.Admin.InstanceName=x\n" % shared_admin
        for with_ice_cfg in (False, True):
            with self.subTest(with_ice_cfg=with_ice_cfg):
                proc, admin = self.start_instance("node%d" % with_ice_cfg, with_ice_cfg, service_cfg)
                # ice.cfg, read last, names the admin endpoint when it is there.
                listening = admin if with_ice_cfg else shared_admin
                self.assertTrue(wait_listening(HOST, listening), "the node does not listen on its admin port")
                if with_ice_cfg:
                    with socket.socket() as probe:
                        self.assertNotEqual(probe.connect_ex((HOST, shared_admin)), 0, "ice.cfg was not read last")
                self.assertIsNone(proc.poll())
                proc.terminate()
                proc.wait(timeout=10)

    def test_the_minimal_recipe_restarted_twice_does_not_multiply_values(self):
        # The README's minimal recipe: each instance has its local.cfg alone. With the package's
        # service.cfg a member the service restarted stays one entry at its peers; without it,
        # each restart's announcement adds one, and the member gets each value once more.
        with open(SERVICE_CFG) as f:
            shipped = f.read()
        for with_service_cfg in (True, False):
            with self.subTest(with_service_cfg=with_service_cfg):
                etc = tempfile.mkdtemp(prefix="collab-recipe-", dir=self.etc)
                os.makedirs(os.path.join(etc, "collab-node"))
                if with_service_cfg:
                    with open(os.path.join(etc, "collab-node", "service.cfg"), "w") as f:
                        f.write(shipped)
                ports = [free_port(), free_port()]
                peers = [(1, HOST, ports[0]), (2, HOST, ports[1])]
                env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
                nodes = []
                try:
                    for own in (1, 2):
                        command, working = unit_command(etc, "node%d" % own)
                        os.makedirs(working)
                        node = Node(command[0], config_text(own, HOST, ports[own - 1], peers), workdir=working,
                                    env=env, args=command[1:])
                        nodes.append(node.start())
                        self.assertTrue(wait_listening(HOST, ports[own - 1]), node.errors())
                    member = nodes[1]
                    for _ in range(2):
                        # As Restart=on-failure does after a crash.
                        member.signal(signal.SIGKILL)
                        member.wait_exit()
                        member.start()
                        self.assertTrue(wait_listening(HOST, ports[1]), member.errors())
                    since = len(member.lines())
                    self.assertTrue(member.wait_until(lambda lines: len(received(lines[since:], 1)) >= 80, 30),
                                    member.lines()[-5:])
                    # Doubles and ints alternate in what one sender sends; a value that came
                    # twice, through two entries, follows itself.
                    values = received(member.lines()[since:], 1)
                    repeats = sum(1 for a, b in zip(values, values[1:]) if a == b)
                    if with_service_cfg:
                        self.assertEqual(repeats, 0, values[:45])
                    else:
                        self.assertGreater(repeats, 0, "the restarts did not multiply the values: the check shows nothing")
                finally:
                    for node in nodes:
                        node.stop()

    def test_node_gets_ice_cfg_when_present(self):
        proc, admin = self.start_instance("node1", with_ice_cfg=True)
        self.assertTrue(wait_listening(HOST, admin), "ice.cfg did not reach the node: no admin endpoint")
        self.assertIsNone(proc.poll())

    def test_service_user_reads_keys_only_as_credentials(self):
        if os.geteuid() != 0:
            self.skipTest("running the command as another user needs root")
        credentials, settings = example_credentials()
        # Keys made the way docs/security.md makes them: the authority's and the node's files, root's alone.
        keys = os.path.join(self.etc, "collab")
        os.makedirs(keys, mode=0o700)
        authority = Authority(keys, "group")
        cert, key = authority.node("collab-node-2")
        made = {"group-ca.pem": authority.cert, "node.pem": cert, "node.key": key}
        self.assertEqual(sorted(credentials), sorted(made), "the drop-in hands over other files")
        for path in made.values():
            os.chmod(path, 0o600)
        # What systemd makes of LoadCredential=: copies only the service's user may read.
        handed = os.path.join(self.etc, "credentials")
        os.makedirs(handed)
        for name, path in made.items():
            shutil.copy(path, os.path.join(handed, name))
            os.chown(os.path.join(handed, name), SERVICE_UID, SERVICE_UID)
            os.chmod(os.path.join(handed, name), 0o400)
        os.chown(handed, SERVICE_UID, SERVICE_UID)
        os.chmod(handed, 0o500)
        os.chmod(self.etc, 0o755)
        # The service's user may not be able to reach the build tree (a checkout under a home
        # directory of mode 700): it runs a copy of the executable, as it would run the installed one.
        binary = os.path.join(self.etc, "bin", "collab-node")
        os.makedirs(os.path.dirname(binary))
        shutil.copy(BINARY, binary)
        os.chmod(binary, 0o755)
        in_place = ["IceSSL.CAs=" + authority.cert, "IceSSL.CertFile=" + cert, "IceSSL.KeyFile=" + key]

        # (instance, ice.cfg lines, CREDENTIALS_DIRECTORY, what standard error must say or None if it runs)
        cases = [
            ("handed", settings, handed, None),
            ("not-handed", settings, None, "node.pem (IceSSL.CertFile) cannot be read (No such file or directory)"),
            ("in-place", ["Collab.Transport=ssl"] + in_place, None,
             "cannot be read (Permission denied); as a service, hand it over with LoadCredential="),
        ]
        for name, lines, directory, failure in cases:
            with self.subTest(instance=name):
                command, working = unit_command(self.etc, name, binary)
                os.makedirs(working)
                port = free_port()
                with open(os.path.join(working, "local.cfg"), "w") as f:
                    f.write(config_text(2, HOST, port, [(2, HOST, port)]))
                with open(os.path.join(working, "ice.cfg"), "w") as f:
                    f.write("\n".join(lines) + "\n")
                env = {k: v for k, v in os.environ.items() if k not in ("ICE_CONFIG", "CREDENTIALS_DIRECTORY")}
                if directory:
                    env["CREDENTIALS_DIRECTORY"] = directory
                as_user = ["setpriv", "--reuid=%d" % SERVICE_UID, "--regid=%d" % SERVICE_UID, "--clear-groups", "--"]
                proc = subprocess.Popen(as_user + command, cwd=working, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                self.procs.append(proc)
                if failure is None:
                    self.assertTrue(wait_listening(HOST, port), "the node did not start (exit status %r)" % proc.poll())
                    self.assertIsNone(proc.poll())
                else:
                    _, errors = proc.communicate(timeout=20)
                    self.assertEqual(proc.returncode, 1, errors)
                    self.assertIn(failure, errors)

    def test_check_before_start_reads_what_the_start_reads(self):
        start, _ = unit_command(self.etc, "x")
        check, _ = unit_command(self.etc, "x", key="ExecStartPre")
        # One shell builds ICE_CONFIG for both: only the node's arguments differ.
        self.assertEqual(check[:3], start[:3])
        self.assertEqual(check[4:], ["--check"])
        # (instance, ice.cfg or None, exit status, a line standard error must hold)
        cases = [
            ("good", "Collab.ClosedGroup=1\n", 0, "would listen on %s port %d: settings from ICE_CONFIG=%s,%s; "
             "closed group over TCP;"),
            ("plain", None, 0, "would listen on %s port %d: settings from ICE_CONFIG=%s; open group over TCP and UDP;"),
            ("broken", "Collab.ClosedGroup=maybe\n", 1, "collab-node: Collab.ClosedGroup is \"maybe\": set it to 0"),
        ]
        with open(os.path.join(self.etc, "service.cfg"), "w") as f:
            f.write("Collab.MaxEntries=100\n")
        os.makedirs(os.path.join(self.etc, "collab-node"))
        service_cfg = os.path.join(self.etc, "collab-node", "service.cfg")
        shutil.move(os.path.join(self.etc, "service.cfg"), service_cfg)
        for name, ice_cfg, status, expected in cases:
            with self.subTest(instance=name):
                command, working = unit_command(self.etc, name, key="ExecStartPre")
                os.makedirs(working)
                port = free_port()
                with open(os.path.join(working, "local.cfg"), "w") as f:
                    f.write(config_text(3, HOST, port, [(3, HOST, port)]))
                files = [service_cfg]
                if ice_cfg is not None:
                    files.append(os.path.join(working, "ice.cfg"))
                    with open(files[-1], "w") as f:
                        f.write(ice_cfg)
                env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
                with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    # The check binds nothing: a port held by another program does not fail it.
                    tcp.bind((HOST, port))
                    tcp.listen(1)
                    udp.bind((HOST, port))
                    r = subprocess.run(command, cwd=working, env=env, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, "")
                if status == 0:
                    expected = expected % ((HOST, port) + tuple(files))
                    self.assertIn("at most 100 announced entries", r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

    def test_node_runs_without_ice_cfg(self):
        proc, admin = self.start_instance("node2", with_ice_cfg=False)
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex((HOST, admin)), 0)
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
