"""Test hosts joined by a slow network: one network namespace per host, each with one TUN
device whose other end is held by tun-router, which runs in a hub namespace of its own and
delays and drops the packets between the hosts. Nothing is added to the machine's own
network; every name carries the pid of the run (cslow-PID-...), so leftovers of a run that
died can be found and removed."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import netlab
from netlab import kill_processes_in, run

SUBNET = "10.78.0"  # /24, exists only inside the host namespaces
PREFIX = "cslow-"
NAME = re.compile(r"^cslow-(\d+)-\w+$")
READY_WAIT = 10.0
TXQUEUE = 10000  # packets a device holds for the router; a group's burst is a few thousand


def remove_leftovers():
    """Removes namespaces of earlier runs whose process is gone (their devices went with
    their router)."""
    return netlab.remove_leftovers(NAME)


def usable():
    """Why this machine cannot run the check, or None when it can."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and TUN devices"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    try:
        if run("ip", "netns", "add", probe, check=False).returncode != 0:
            return "ip netns is not usable here"
    except OSError:
        return "no ip command"
    run("ip", "netns", "delete", probe, check=False)
    return None


def counts_from(line):
    """{'forwarded': n, 'dropped': n, 'lost': n, ...} from a counts line of the router."""
    words = line.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


class SlowNet:
    def __init__(self, router, count, seed):
        tag = "%s%d" % (PREFIX, os.getpid())
        self.router_binary = router
        self.seed = seed
        self.hub = tag + "-hub"
        self.hosts = ["%s-n%d" % (tag, i) for i in range(1, count + 1)]
        self.devices = ["csl%dn%d" % (os.getpid(), i) for i in range(1, count + 1)]
        self.made = []
        self.router = None
        self._lines = []
        self._errors = []
        self._changed = threading.Condition()
        self._readers = []

    def address(self, index):
        return "%s.%d" % (SUBNET, index + 1)

    def setup(self):
        """Makes the namespaces, starts the router forwarding at once, and gives every
        host its device."""
        self._add_namespace(self.hub)
        run("ip", "-n", self.hub, "link", "set", "lo", "up")
        hosts = ",".join("%s=%s" % (self.address(i), dev) for i, dev in enumerate(self.devices))
        command = ["ip", "netns", "exec", self.hub, self.router_binary, "--delay-ms", "0", "--loss", "0",
                   "--seed", str(self.seed), "--hosts", hosts]
        if shutil.which("setpriv"):
            command = ["setpriv", "--pdeathsig", "KILL"] + command  # no router outlives the check
        self.router = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
        for stream, sink in ((self.router.stdout, self._lines), (self.router.stderr, self._errors)):
            reader = threading.Thread(target=self._collect, args=(stream, sink), daemon=True)
            reader.start()
            self._readers.append(reader)
        if not self._wait_line(lambda l: l.startswith("ready"), READY_WAIT):
            raise RuntimeError("tun-router did not open its devices: %s" % self._errors[-3:])
        for index, ns in enumerate(self.hosts):
            device = self.devices[index]
            self._add_namespace(ns)
            run("ip", "-n", self.hub, "link", "set", device, "netns", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", self.address(index) + "/24", "dev", device)
            run("ip", "-n", ns, "link", "set", device, "txqueuelen", str(TXQUEUE), "up")
        return self

    def _add_namespace(self, ns):
        run("ip", "netns", "add", ns)
        self.made.append(ns)

    def _collect(self, stream, sink):
        for line in iter(stream.readline, ""):
            with self._changed:
                sink.append(line.rstrip("\n"))
                self._changed.notify_all()
        stream.close()

    def _wait_line(self, predicate, timeout, after=0):
        """Waits, bounded, for a line of the router's output from index after on; returns it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self._lines[after:]:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.router.poll() is not None:
                    return None
                self._changed.wait(min(left, 0.2))

    def _command(self, text, answer):
        with self._changed:
            after = len(self._lines)
        self.router.stdin.write(text + "\n")
        self.router.stdin.flush()
        line = self._wait_line(lambda l: l.startswith(answer), READY_WAIT, after)
        if line is None:
            raise RuntimeError("tun-router did not answer %r: %s" % (text, self._errors[-3:]))
        return line

    def set(self, one_way_ms, loss):
        """From now on every packet waits one_way_ms and is lost with probability loss."""
        self._command("set %g %g" % (one_way_ms, loss), "set ")

    def counts(self):
        return counts_from(self._command("counts", "forwarded "))

    def probe_rtt(self, source, target, port, tries=5):
        """The shortest of a few TCP connection set-ups from host source to a listening
        port on host target, in seconds: one round trip through the router."""
        code = ("import socket, time\n"
                "best = None\n"
                "for _ in range(%d):\n"
                "    t = time.monotonic()\n"
                "    socket.create_connection(('%s', %d), timeout=5).close()\n"
                "    d = time.monotonic() - t\n"
                "    best = d if best is None else min(best, d)\n"
                "print(best)\n") % (tries, self.address(target), port)
        out = run(*(self.exec_prefix(source) + [sys.executable, "-c", code]), check=False)
        try:
            return float(out.stdout.strip())
        except ValueError:
            return None

    def exec_prefix(self, index):
        return ["ip", "netns", "exec", self.hosts[index]]

    def device_drops(self):
        """Packets the hosts' devices dropped before the router read them (a full queue)."""
        total = 0
        for ns, device in zip(self.hosts, self.devices):
            text = run("ip", "-n", ns, "-s", "link", "show", "dev", device, check=False).stdout
            lines = text.splitlines()
            for i, line in enumerate(lines):
                if line.strip().startswith("TX:") and i + 1 < len(lines):
                    total += int(lines[i + 1].split()[3])
        return total

    def stop_router(self):
        """Stops the router by its pid; returns its final counts (None if it gave none)."""
        if self.router is None:
            return None
        if self.router.poll() is None:
            self.router.send_signal(signal.SIGTERM)
            try:
                self.router.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.router.kill()
                self.router.wait(timeout=5)
        for reader in self._readers:
            reader.join(timeout=5)
        self.router = None
        final = self._lines[-1] if self._lines else ""
        return counts_from(final) if final.startswith("forwarded ") else None

    def teardown(self):
        """Stops the router and removes every namespace this net made; processes still
        inside are killed by pid first."""
        self.stop_router()
        for ns in reversed(self.made):
            kill_processes_in(ns)
            run("ip", "netns", "delete", ns, check=False)
        self.made = []
