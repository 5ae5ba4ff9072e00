"""Builds the Debian package with scripts/package (which fails on lintian errors), unpacks it
with dpkg -x into a temporary root, checks what it holds and declares, and runs a small group
from the unpacked executable, watched with the unpacked collab-node-metrics. Its maintainer
scripts run with a systemctl that records its calls, in a mount namespace where systemd seems
to run, and the package is installed, upgraded, removed and purged by dpkg in a throw-away
root. Root only: the build installs what it lacks from Debian's packages."""

import glob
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
# A systemctl that appends its arguments, one call a line, to the file $SYSTEMCTL_LOG.
FAKE_SYSTEMCTL = '#!/bin/sh\nprintf "%s\\n" "$*" >> "$SYSTEMCTL_LOG"\n'
# Runs a command where /run/systemd/system exists (systemd seems to run; RUNNING=1) or not, and
# where invoke-rc.d's policy lets every action through, without changing either outside.
IN_NAMESPACE = """set -e
mount -t tmpfs tmpfs /run/systemd
if [ "$RUNNING" = 1 ]; then mkdir /run/systemd/system; fi
if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$POLICY" /usr/sbin/policy-rc.d; fi
exec "$@"
"""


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
        # The library's packages come before the node's.
        cls.library_debs = build.stdout.strip().splitlines()[-3:-1]
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def fake_systemctl(self):
        """A directory to put first in PATH, with the recording systemctl and an allowing policy."""
        bin_dir = tempfile.mkdtemp(prefix="fake-bin-", dir=self.work)
        for name, text in (("systemctl", FAKE_SYSTEMCTL), ("policy-rc.d", "#!/bin/sh\nexit 0\n")):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        return bin_dir

    def run_recorded(self, command, running=True, extra_env=None):
        """Runs command in its own mount namespace with the recording systemctl; returns the
        systemctl calls it made, one list of arguments each."""
        bin_dir = self.fake_systemctl()
        log = os.path.join(bin_dir, "calls")
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], SYSTEMCTL_LOG=log,
                   RUNNING="1" if running else "0", POLICY=os.path.join(bin_dir, "policy-rc.d"))
        env.pop("DPKG_ROOT", None)
        env.update(extra_env or {})
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_NAMESPACE, "sh"]
                              + command, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, "%r: %s%s" % (command, done.stdout, done.stderr))
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [line.split() for line in f.read().splitlines()]

    def test_maintainer_scripts_tell_systemd_and_start_nothing(self):
        scripts = os.path.join(self.work, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, scripts], check=True)
        reload = ["--system", "daemon-reload"]
        instances = "collab-node@*.service"
        # (script, arguments dpkg gives it, systemctl calls while systemd runs)
        cases = [
            ("postinst", ["configure"], [reload]),
            ("postinst", ["configure", "0.9.0"], [reload, ["try-restart", instances]]),
            ("postinst", ["abort-remove"], [reload]),
            ("prerm", ["upgrade", "1.1.0"], []),
            ("prerm", ["remove"], [["stop", instances]]),
            ("postrm", ["upgrade", "1.1.0"], []),
            ("postrm", ["remove"], [reload]),
            ("postrm", ["purge"], [reload]),
        ]
        for script, args, calls in cases:
            command = [os.path.join(scripts, script)] + args
            with self.subTest(script=script, args=args):
                self.assertTrue(os.access(command[0], os.X_OK))
                self.assertEqual(self.run_recorded(command), calls)
            with self.subTest(script=script, args=args, systemd="not running"):
                self.assertEqual(self.run_recorded(command, running=False), [])
            with self.subTest(script=script, args=args, systemd="another root"):
                self.assertEqual(self.run_recorded(command, extra_env={"DPKG_ROOT": self.work}), [])

    def test_install_upgrade_remove_and_purge_in_a_throwaway_root(self):
        root = tempfile.mkdtemp(prefix="dpkg-root-", dir=self.work)
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(root, "var/lib/dpkg", sub))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        # The same package with a later version, for the upgrade.
        tree = os.path.join(self.work, "later")
        subprocess.run(["dpkg-deb", "-R", self.deb, tree], check=True)
        control = os.path.join(tree, "DEBIAN/control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"^Version: .*$", "Version: %s+1" % project_version(), text, flags=re.M))
        later = os.path.join(self.work, "later.deb")
        subprocess.run(["dpkg-deb", "-b", tree, later], check=True, capture_output=True)

        # Scripts run outside a chroot, with DPKG_ROOT set, as for a root being prepared.
        dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--log=/dev/null"]

        def status():
            done = subprocess.run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"), "-W",
                                   "-f=${db:Status-Status} ${Version}", "collab-node"], capture_output=True, text=True)
            return done.stdout.strip() if done.returncode == 0 else "not known"

        unit = os.path.join(root, "usr/lib/systemd/system/collab-node@.service")
        wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
        link = os.path.join(wants, "collab-node@node2.service")
        settings = os.path.join(root, "etc/collab-node/node2/local.cfg")
        service_cfg = os.path.join(root, "etc/collab-node/service.cfg")
        edit = "Collab.MaxEntries=500\n"
        steps = [
            ("install", dpkg + ["-i", self.deb], "installed " + project_version(), True),
            ("upgrade", dpkg + ["-i", later], "installed %s+1" % project_version(), True),
            ("remove", dpkg + ["-r", "collab-node"], "config-files %s+1" % project_version(), False),
            ("purge", dpkg + ["-P", "collab-node"], "not known", False),
        ]
        for name, command, wanted, present in steps:
            with self.subTest(step=name):
                if name == "remove":
                    # An instance the administrator enabled, and its settings.
                    os.makedirs(wants)
                    os.symlink("/usr/lib/systemd/system/collab-node@.service", link)
                    os.makedirs(os.path.dirname(settings))
                    open(settings, "w").close()
                self.assertEqual(self.run_recorded(command), [], "systemctl called for another root")
                self.assertEqual(status(), wanted)
                self.assertEqual(os.path.isfile(unit), present)
                self.assertEqual(os.access(os.path.join(root, "usr/bin/collab-node"), os.X_OK), present)
                # The settings of every instance are a conffile: an edit survives the upgrade and
                # the removal, and goes with the purge.
                if name == "install":
                    with open(service_cfg) as f:
                        self.assertIn("Collab.OneEntryPerContact=1\n", f.read())
                    with open(service_cfg, "a") as f:
                        f.write(edit)
                elif name in ("upgrade", "remove"):
                    with open(service_cfg) as f:
                        self.assertTrue(f.read().endswith(edit), "the edit of service.cfg was lost")
                else:
                    self.assertFalse(os.path.exists(service_cfg), "purge left service.cfg")
        self.assertFalse(os.path.lexists(link), "purge left the link of an enabled instance")
        self.assertTrue(os.path.isfile(settings), "purge took the administrator's settings")

    def field(self, name, deb=None):
        return subprocess.run(["dpkg-deb", "-f", deb or self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_library_packages(self):
        version = project_version()
        lib, dev = self.library_debs
        self.assertEqual(os.path.basename(lib), "libcollab2_%s_%s.deb" % (version, arch()))
        self.assertEqual(os.path.basename(dev), "libcollab-dev_%s_%s.deb" % (version, arch()))
        self.assertIn("libzeroc-ice3.7", self.field("Depends", lib))
        self.assertEqual(self.field("Depends", dev), "libcollab2 (= %s)" % version)
        self.assertEqual(self.field("Section", dev), "libdevel")
        control = os.path.join(self.work, "lib-control")
        subprocess.run(["dpkg-deb", "-e", lib, control], check=True)
        with open(os.path.join(control, "shlibs")) as f:
            self.assertEqual(f.read().strip(), "libcollab 2 libcollab2 (>= %s)" % version)
        with open(os.path.join(control, "triggers")) as f:
            self.assertEqual(f.read().strip(), "activate-noawait ldconfig")
        cases = [
            (lib, "usr/lib/*/libcollab.so.%s" % version, False),
            (lib, "usr/lib/*/libcollab.so.2", True),
            (lib, "usr/share/doc/libcollab2/copyright", False),
            (dev, "usr/lib/*/libcollab.so", True),
            (dev, "usr/include/collab/Layer.h", False),
            (dev, "usr/include/collab/Receiver.h", False),
            (dev, "usr/lib/*/cmake/Collab/CollabConfig.cmake", False),
            (dev, "usr/lib/*/pkgconfig/collab.pc", False),
            (dev, "usr/share/doc/libcollab-dev/copyright", False),
            (dev, "usr/share/doc/libcollab-dev/examples/cpp/monitor.cpp", False),
            (dev, "usr/share/doc/libcollab-dev/examples/python/collab_member.py", False),
        ]
        roots = {}
        for deb, pattern, link in cases:
            with self.subTest(path=pattern):
                if deb not in roots:
                    roots[deb] = tempfile.mkdtemp(prefix="lib-root-", dir=self.work)
                    subprocess.run(["dpkg", "-x", deb, roots[deb]], check=True)
                found = glob.glob(os.path.join(roots[deb], pattern))
                self.assertEqual(len(found), 1, pattern)
                self.assertEqual(os.path.islink(found[0]), link, pattern)
        # Neither holds what the node's package holds.
        for deb in (lib, dev):
            self.assertFalse(glob.glob(os.path.join(roots[deb], "usr/bin/*")))
        # Unpacked together, they build the chat example they hold through collab.pc, which finds
        # its prefix from where it lies.
        both = tempfile.mkdtemp(prefix="lib-both-", dir=self.work)
        for deb in (lib, dev):
            subprocess.run(["dpkg", "-x", deb, both], check=True)
        pc_dir = os.path.dirname(glob.glob(os.path.join(both, "usr/lib/*/pkgconfig/collab.pc"))[0])
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "collab"], capture_output=True, text=True,
                               check=True, env=dict(os.environ, PKG_CONFIG_PATH=pc_dir)).stdout.split()
        includes = [os.path.normpath(f[2:]) for f in flags if f.startswith("-I")]
        self.assertEqual(includes, [os.path.join(both, "usr/include")])
        chat = os.path.join(self.work, "chat")
        subprocess.run(["g++", "-std=c++17", os.path.join(both, "usr/share/doc/libcollab-dev/examples/cpp/chat.cpp"),
                        "-o", chat] + flags, check=True)
        self.assertTrue(os.access(chat, os.X_OK))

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
            ("etc/collab-node/service.cfg", False),
            ("usr/lib/systemd/system/collab-node-metrics@.service", False),
            ("usr/lib/systemd/system/collab-node-metrics@.timer", False),
            ("usr/share/doc/collab-node/README.md", False),
            ("usr/share/doc/collab-node/docs/service.md", False),
            ("usr/share/doc/collab-node/docs/security.md", False),
            ("usr/share/doc/collab-node/docs/library.md", False),
            ("usr/share/doc/collab-node/docs/wire.md", False),
            ("usr/share/doc/collab-node/docs/faults.md", False),
            ("usr/share/doc/collab-node/docs/development.md", False),
            ("usr/share/doc/collab-node/copyright", False),
            ("usr/share/doc/collab-node/changelog.gz", False),
            ("usr/share/doc/collab-node/examples/local.cfg", False),
            ("usr/share/doc/collab-node/examples/ice.cfg", False),
            ("usr/share/doc/collab-node/examples/credentials.conf", False),
            ("usr/share/doc/collab-node/docs/icegrid.md", False),
            ("usr/share/doc/collab-node/examples/icegrid/collab-group.xml", False),
            ("usr/share/doc/collab-node/examples/icegrid/registry.cfg", False),
            ("usr/share/doc/collab-node/examples/icegrid/node.cfg", False),
        ]
        for path, executable in cases:
            with self.subTest(path=path):
                full = os.path.join(self.root, path)
                self.assertTrue(os.path.isfile(full), path)
                self.assertEqual(os.access(full, os.X_OK), executable, path)
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/collab-node.1.gz"), "rt") as f:
            self.assertIn(".SH LOCAL.CFG", f.read())
        with open(os.path.join(self.root, "usr/lib/systemd/system/collab-node@.service")) as f:
            unit = f.read()
        # The check before the start and the start itself run the installed node.
        for line in (r"ExecStartPre=.*; exec /usr/bin/collab-node \"\$\$@\"' collab-node --check",
                     r"ExecStart=.*; exec /usr/bin/collab-node \"\$\$@\"' collab-node"):
            self.assertRegex(unit, r"(?m)^%s$" % line)
        with open(os.path.join(self.root, "usr/share/doc/collab-node/examples/local.cfg")) as f:
            self.assertIn("host:2:10.0.0.2:802", f.read())

    def test_a_group_runs_from_the_unpacked_executable(self):
        binary = os.path.join(self.root, "usr/bin/collab-node")
        example = os.path.join(self.root, "usr/share/doc/collab-node/examples/ice.cfg")
        with open(example) as f:
            example_text = f.read()
        self.assertIn("-p 4902", example_text)
        ports = [free_port() for _ in range(3)]
        admin = free_port()
        peers = [(i + 1, HOST, p) for i, p in enumerate(ports)]
        nodes = []
        try:
            for i in range(3):
                node = Node(binary, config_text(i + 1, HOST, ports[i], peers))
                if i == 0:  # node 1 with the shipped metrics settings
                    with open(os.path.join(node.dir, "ice.cfg"), "w") as f:
                        f.write(example_text.replace("-p 4902", "-p %d" % admin))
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
