"""The service unit's command, run as systemd would run it (in the instance's directory, with
the unit's specifiers filled in) but without systemd: the node starts from the directory's
local.cfg, gets ice.cfg as ICE_CONFIG when the file is there (its admin endpoint answers), and
runs without it when it is not."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import config_text, free_port, wait_listening  # noqa: E402

UNIT = os.environ["COLLAB_UNIT"]
BINARY = os.environ["COLLAB_NODE"]
EXAMPLE_ICE_CFG = os.environ["COLLAB_EXAMPLE_ICE_CFG"]
HOST = "127.0.0.1"


def unit_command(etc, instance):
    """ExecStart of the unit with %E, %i and $$ replaced as systemd replaces them, and the
    installed executable's path replaced by the one under test."""
    with open(UNIT) as f:
        text = f.read()
    line = re.search(r"^ExecStart=(.*)$", text, re.M).group(1)
    working = re.search(r"^WorkingDirectory=(.*)$", text, re.M).group(1)
    fill = lambda s: s.replace("%E", etc).replace("%i", instance).replace("$$", "$")
    line = fill(line)
    match = re.match(r"^(\S+) -c '(.*)'$", line)
    assert match, "ExecStart is not a shell command line: %r" % line
    script = re.sub(r"exec \S+/collab-node$", "exec " + BINARY, match.group(2))
    assert script != match.group(2), "ExecStart does not end by starting collab-node: %r" % line
    return [match.group(1), "-c", script], fill(working)


class UnitCommand(unittest.TestCase):
    def setUp(self):
        self.etc = tempfile.mkdtemp(prefix="collab-unit-")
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

    def start_instance(self, name, with_ice_cfg):
        command, working = unit_command(self.etc, name)
        self.assertEqual(working, os.path.join(self.etc, "collab-node", name))
        os.makedirs(working)
        port, admin = free_port(), free_port()
        with open(os.path.join(working, "local.cfg"), "w") as f:
            f.write(config_text(1, HOST, port, [(1, HOST, port)]))
        if with_ice_cfg:
            with open(EXAMPLE_ICE_CFG) as f:
                text = f.read().replace("-p 4802", "-p %d" % admin)
            with open(os.path.join(working, "ice.cfg"), "w") as f:
                f.write(text)
        env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
        proc = subprocess.Popen(command, cwd=working, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        self.assertTrue(wait_listening(HOST, port), "the node did not start (exit status %r)" % proc.poll())
        return proc, admin

    def test_node_gets_ice_cfg_when_present(self):
        proc, admin = self.start_instance("node1", with_ice_cfg=True)
        self.assertTrue(wait_listening(HOST, admin), "ice.cfg did not reach the node: no admin endpoint")
        self.assertIsNone(proc.poll())

    def test_node_runs_without_ice_cfg(self):
        proc, admin = self.start_instance("node2", with_ice_cfg=False)
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex((HOST, admin)), 0)
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
