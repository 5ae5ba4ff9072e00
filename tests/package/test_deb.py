"""Builds the Debian package with scripts/package (which fails on lintian errors), unpacks it
with dpkg -x into a temporary root, checks what it holds and declares, and runs a small group
from the unpacked executable, watched with the unpacked collab-node-metrics. Root only: the
build installs what it lacks from Debian's packages."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

if os.geteuid() != 0:
    print("skipped: building the package needs root")
    sys.exit(77)
if not shutil.which("dpkg-deb") or not shutil.which("cpack"):
    print("skipped: dpkg-deb or cpack is not installed")
    sys.exit(77)

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, bursts, config_text, free_port, wait_listening  # noqa: E402

SOURCE = os.environ["COLLAB_SOURCE_DIR"]
HOST = "127.0.0.1"


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(collab-node VERSION (\S+)", f.read()).group(1)


def arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="collab-package-")
        env = dict(os.environ, COLLAB_PACKAGE_BUILD=os.path.join(cls.work, "build"))
        build = subprocess.run([os.path.join(SOURCE, "scripts", "package"), os.path.join(cls.work, "out")],
                               env=env, capture_output=True, text=True, timeout=540)
        cls.build_output = build.stdout + build.stderr
        assert build.returncode == 0, "scripts/package failed:\n" + cls.build_output
        cls.deb = build.stdout.strip().splitlines()[-1]
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_name_version_and_dependencies(self):
        self.assertEqual(os.path.basename(self.deb), "collab-node_%s_%s.deb" % (project_version(), arch()))
        self.assertEqual(self.field("Version"), project_version())
        depends = self.field("Depends")
        # Computed by dpkg-shlibdeps from the executable's libraries.
        for library in ("libzeroc-ice3.7", "libc6", "libstdc++6"):
            self.assertIn(library, depends)
        self.assertIn("python3-zeroc-ice", self.field("Recommends"))
        self.assertNotIn("E: ", self.build_output, "lintian errors:\n" + self.build_output)

    def test_holds_the_files_it_should(self):
        cases = [
            ("usr/bin/collab-node", True),
            ("usr/bin/collab-node-metrics", True),
            ("usr/share/man/man1/collab-node.1.gz", False),
            ("usr/share/man/man1/collab-node-metrics.1.gz", False),
            ("usr/lib/systemd/system/collab-node@.service", False),
            ("usr/share/doc/collab-node/README.md", False),
            ("usr/share/doc/collab-node/copyright", False),
            ("usr/share/doc/collab-node/changelog.gz", False),
            ("usr/share/doc/collab-node/examples/local.cfg", False),
            ("usr/share/doc/collab-node/examples/ice.cfg", False),
        ]
        for path, executable in cases:
            with self.subTest(path=path):
                full = os.path.join(self.root, path)
                self.assertTrue(os.path.isfile(full), path)
                self.assertEqual(os.access(full, os.X_OK), executable, path)
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/collab-node.1.gz"), "rt") as f:
            self.assertIn(".SH LOCAL.CFG", f.read())
        with open(os.path.join(self.root, "usr/lib/systemd/system/collab-node@.service")) as f:
            self.assertIn("exec /usr/bin/collab-node'", f.read())
        with open(os.path.join(self.root, "usr/share/doc/collab-node/examples/local.cfg")) as f:
            self.assertIn("host:2:10.0.0.2:802", f.read())

    def test_a_group_runs_from_the_unpacked_executable(self):
        binary = os.path.join(self.root, "usr/bin/collab-node")
        example = os.path.join(self.root, "usr/share/doc/collab-node/examples/ice.cfg")
        with open(example) as f:
            example_text = f.read()
        ports = [free_port() for _ in range(3)]
        admin = free_port()
        peers = [(i + 1, HOST, p) for i, p in enumerate(ports)]
        nodes = []
        try:
            for i in range(3):
                node = Node(binary, config_text(i + 1, HOST, ports[i], peers))
                if i == 0:  # node 1 with the shipped metrics settings
                    with open(os.path.join(node.dir, "ice.cfg"), "w") as f:
                        f.write(example_text.replace("-p 4802", "-p %d" % admin))
                    node.env["ICE_CONFIG"] = os.path.join(node.dir, "ice.cfg")
                nodes.append(node.start())
                self.assertTrue(wait_listening(HOST, ports[i]), node.errors())
            for r in range(3):
                for s in range(3):
                    if s != r:
                        self.assertTrue(nodes[r].wait_until(lambda lines: bursts(lines, s + 1)[0] >= 1, 30),
                                        "node %d got nothing from %d" % (r + 1, s + 1))
            tool = os.path.join(self.root, "usr/bin/collab-node-metrics")
            out = subprocess.run([tool, "%s:%d" % (HOST, admin)], capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            for port in ports[1:]:
                self.assertRegex(out.stdout, r"contact:tcp -h %s -p %d +[1-9]" % (HOST, port))
            self.assertRegex(out.stdout, r"receiveDouble +[1-9]")
        finally:
            for node in nodes:
                node.stop()
            for node in nodes:
                shutil.rmtree(node.dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
