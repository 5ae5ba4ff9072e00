"""The chat example built out of tree against an installed prefix (cmake --install into a
temporary directory), once through find_package(Collab) and once through pkg-config, and run in a
group with two collab-nodes on loopback: the nodes print its strings, it prints their values."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["COLLAB_TEST_SUPPORT"])
from collabnode import Node, config_text, free_port, wait_listening  # noqa: E402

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

    def built_with_cmake(self):
        build = os.path.join(self.work, "cmake-build")
        run(["cmake", "-S", os.path.join(SOURCE, "examples/cpp"), "-B", build,
             "-DCMAKE_PREFIX_PATH=" + self.prefix])
        run(["cmake", "--build", build])
        return os.path.join(build, "chat")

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


def node_port(node, ports):
    with open(os.path.join(node.dir, "local.cfg")) as f:
        return int(f.readline().strip().rsplit(":", 1)[1])


if __name__ == "__main__":
    unittest.main()
