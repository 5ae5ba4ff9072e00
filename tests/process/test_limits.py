"""Limits of the node process: the soft limit of open files is raised to the hard one, so that
many peers cannot lock out new ones at the default soft limit."""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, config_text, free_port, wait_listening  # noqa: E402

BINARY = os.environ["COLLAB_NODE"]
HOST = "127.0.0.1"


def open_files_limits(pid):
    """(soft, hard) 'Max open files' of a process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise RuntimeError("no open files limit for %d" % pid)


class FileLimit(unittest.TestCase):
    @unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
    def test_soft_limit_is_raised_to_the_hard_one(self):
        port = free_port()
        node = Node(BINARY, config_text(1, HOST, port, []), prefix=["prlimit", "--nofile=256:2048"])
        self.addCleanup(shutil.rmtree, node.dir, True)
        self.addCleanup(node.stop)
        node.start()
        self.assertTrue(wait_listening(HOST, port), node.errors())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and open_files_limits(node.pid()) != (2048, 2048):
            time.sleep(0.05)
        self.assertEqual(open_files_limits(node.pid()), (2048, 2048))
        self.assertEqual(node.reports(), [])
        self.assertEqual(len(node.mode_lines()), 1, node.errors())


if __name__ == "__main__":
    unittest.main(verbosity=2)
