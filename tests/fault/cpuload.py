"""Busy processes that keep part of the machine's cores loaded while the suite runs, so that
its figures are those of a busy machine, not only of an idle one.

Each process hashes in a loop that ends by itself after LIFETIME seconds, dies with the
suite (parent-death signal, where setpriv exists) and is stopped by its pid."""

import os
import shutil
import signal
import subprocess
import sys
import time

LIFETIME = 900  # seconds; longer than any run of the suite
SPIN = ("import hashlib, time\n"
        "end = time.monotonic() + %d\n"
        "h = hashlib.sha256()\n"
        "while time.monotonic() < end:\n"
        "    for _ in range(20000):\n"
        "        h.update(b'0123456789abcdef')\n") % LIFETIME
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def usable_cores():
    """The cores this process may run on (a run pinned with taskset has only those)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 2


def default_count():
    return max(usable_cores(), 2) // 2


class CpuLoad:
    def __init__(self, count, switch="FAULT_LOAD"):
        self.count = count
        self.switch = switch  # the environment variable that turns the load off
        self.procs = []
        self.started_at = None
        self.cpu_seconds = 0.0
        self.wall_seconds = 0.0

    def start(self):
        prefix = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []
        self.started_at = time.monotonic()
        for _ in range(self.count):
            self.procs.append(subprocess.Popen(prefix + [sys.executable, "-c", SPIN],
                                               stdin=subprocess.DEVNULL))
        return self

    def problems(self):
        """A load process that ended early leaves the run less loaded than it claims."""
        return ["load process %d ended early with %s" % (p.pid, p.poll())
                for p in self.procs if p.poll() is not None]

    def stop(self):
        """Stops every load process by its pid and keeps how many cores they kept busy."""
        if self.started_at is not None:
            self.wall_seconds = time.monotonic() - self.started_at
            self.started_at = None
        for proc in self.procs:
            if proc.poll() is None:
                self.cpu_seconds += cpu_seconds(proc.pid)
                os.kill(proc.pid, signal.SIGKILL)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.procs = []

    def busy_cores(self):
        return self.cpu_seconds / self.wall_seconds if self.wall_seconds else 0.0

    def describe(self):
        if not self.count:
            return "no load generator (%s=0)" % self.switch
        return ("load generator: %d busy processes (half of %d cores), %.1f cores busy on average"
                % (self.count, usable_cores(), self.busy_cores()))


def cpu_seconds(pid):
    """User and system time a process has used so far, from /proc/PID/stat."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
