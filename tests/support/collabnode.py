"""Runs real collab-node processes for tests: each in its own temporary directory with its
own local.cfg, output collected by reader threads, stopped by pid."""

import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

# Set by scripts/test (and by the suites' CMake files) for a build under a sanitizer.
SANITIZER = os.environ.get("COLLAB_SANITIZE", "")


def sanitizer_margin():
    """Ice settings for a node under test whose calls must not run into the node's 2 s bound only
    because a sanitizer slows both ends (a TLS handshake under ThreadSanitizer on two cores can take
    longer): 10 s under a sanitizer, the node's own defaults otherwise. Tests of the bound itself
    do not use it."""
    if not SANITIZER:
        return {}
    return {"Ice.Default.InvocationTimeout": "10000", "Ice.Override.ConnectTimeout": "10000"}



def ice_for_python():
    """The Ice module of Debian's python3-zeroc-ice; without it the test is skipped (status 77)."""
    try:
        import Ice
    except ImportError:
        print("skipped: Ice for Python (python3-zeroc-ice) is not installed")
        raise SystemExit(77)
    return Ice

def free_port(host="127.0.0.1"):
    """A port that is free for both TCP and UDP on host right now. It is taken below the
    kernel's range for outgoing connections, so that no connection made meanwhile takes it."""
    for _ in range(500):
        port = random.randint(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            try:
                tcp.bind((host, port))
                udp.bind((host, port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port found")


# The line a node writes on standard error once it listens, saying its mode.
MODE_LINE = re.compile(r"^collab-node: node -?\d+ listens on \S+ port \d+: ")


def rss_kb(pid):
    """The resident size (VmRSS) of a process in kB, 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_listening(host, port, timeout=20.0):
    """Waits, bounded, until something accepts TCP connections on host:port; returns whether
    it did. A node that is still starting (slowly, under a sanitizer) cannot be reached yet."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def config_text(own_id, host, port, peers):
    """local.cfg for a node; peers is a list of (id, host, port)."""
    lines = ["host:%d:%s:%d" % (own_id, host, port)]
    lines += ["%d:%s:%d" % peer for peer in peers]
    return "\n".join(lines) + "\n"


class Node:
    """One collab-node process. Use start(), then the wait_* helpers, and stop()."""

    def __init__(self, binary, config, workdir=None, env=None, prefix=None, args=(), stdin=subprocess.DEVNULL,
                 margin=False):
        """margin: under a sanitizer, give the node the call bounds of sanitizer_margin(), under
        whatever the ICE_CONFIG file of env sets: for a node whose walk must reach peers that are
        up, in a test that does not time the bound."""
        self.binary = binary
        self.args = list(args)
        self.stdin = stdin  # subprocess.PIPE for a process the test types to
        self.dir = workdir or tempfile.mkdtemp(prefix="collab-node-")
        if config is not None:
            with open(os.path.join(self.dir, "local.cfg"), "w") as f:
                f.write(config)
        self.env = dict(os.environ if env is None else env)
        if margin and SANITIZER:
            self._with_settings_under(sanitizer_margin())
        self.prefix = prefix or []  # e.g. ["ip", "netns", "exec", "ns1"]
        self.proc = None
        self.out = []
        self.err = []
        self.timed_out = []  # (monotonic arrival time, line)
        self.timed_err = []
        self._lock = threading.Lock()
        self._threads = []
        self.starts = 0

    def _with_settings_under(self, settings):
        """Points ICE_CONFIG at a file of the node's directory that sets settings, then whatever
        the file ICE_CONFIG named sets (a later line of a settings file wins)."""
        text = "".join("%s=%s\n" % item for item in settings.items())
        if self.env.get("ICE_CONFIG"):
            with open(self.env["ICE_CONFIG"]) as f:
                text += f.read()
        path = os.path.join(self.dir, "ice-margin.cfg")
        with open(path, "w") as f:
            f.write(text)
        self.env["ICE_CONFIG"] = path

    def start(self):
        self.starts += 1
        self.proc = subprocess.Popen(self.prefix + [self.binary] + self.args, cwd=self.dir, env=self.env,
                                     stdin=self.stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for stream, sink, timed in ((self.proc.stdout, self.out, self.timed_out),
                                    (self.proc.stderr, self.err, self.timed_err)):
            t = threading.Thread(target=self._collect, args=(stream, sink, timed), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _collect(self, stream, sink, timed):
        for raw in iter(stream.readline, b""):
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                sink.append(line)
                timed.append((now, line))
        stream.close()

    def lines(self):
        with self._lock:
            return list(self.out)

    def errors(self):
        with self._lock:
            return list(self.err)

    def mode_lines(self):
        """The lines in which the node said how it runs, one per start that got to listen."""
        return [l for l in self.errors() if MODE_LINE.match(l)]

    def reports(self):
        """Standard error but for the mode line of each start: a second one of a start stays in."""
        left, kept = self.starts, []
        for line in self.errors():
            if left and MODE_LINE.match(line):
                left -= 1
            else:
                kept.append(line)
        return kept

    def timed_lines(self):
        """Standard output lines with the monotonic time each arrived."""
        with self._lock:
            return list(self.timed_out)

    def timed_errors(self):
        with self._lock:
            return list(self.timed_err)

    def wait_until(self, predicate, timeout=15.0):
        """Waits, bounded, until predicate(stdout lines) holds; returns whether it did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.lines()):
                return True
            time.sleep(0.05)
        return predicate(self.lines())

    def wait_exit(self, timeout=15.0):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._threads:
            t.join(timeout=5)
        return rc

    def pid(self):
        return self.proc.pid if self.proc else None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        if self.running():
            os.kill(self.proc.pid, sig)

    def stop(self):
        """Stops the process by its pid: SIGTERM, then SIGKILL if it lingers."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)
        for t in self._threads:
            t.join(timeout=5)


def received(lines, sender=None):
    """The 'Received ...' lines, optionally only those from one sender id."""
    out = [l for l in lines if l.startswith("Received ")]
    if sender is not None:
        out = [l for l in out if l.endswith(" from %d" % sender)]
    return out


def bursts(lines, sender):
    """Splits one sender's received lines into bursts of 20 and says whether each is whole:
    10 doubles and 10 ints alternating, double first. Returns (whole_bursts, broken)."""
    values = received(lines, sender)
    whole, broken = 0, 0
    expect = ["Received double 1 from %d" % sender, "Received int 1 from %d" % sender] * 10
    for i in range(0, len(values) - len(values) % 20, 20):
        if values[i:i + 20] == expect:
            whole += 1
        else:
            broken += 1
    return whole, broken
