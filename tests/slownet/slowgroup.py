"""A group of nodes on the hosts of a SlowNet, each in its own directory with a local.cfg
listing the whole group, and what each receiver got from each sender: whole bursts with
their spans, and the pieces that were not whole."""

import bisect
import os
import shutil
import tempfile
import time

from burstlog import parse_bursts
from collabnode import Node, config_text

PORT = 4062
JOIN_WAIT = 20.0  # seconds one node may take to reach (or fail to reach) its peers
START_WAIT = 30.0  # seconds until every pair gets a whole burst
LINES_PER_BURST = 20


class PairFigures:
    """What one receiver got from one sender: whole bursts as (first line's arrival time,
    span from first to last line), and the arrival times of pieces and stray values that
    were not whole bursts."""

    def __init__(self, whole, broken):
        self.whole = whole
        self.broken = broken


def read_pair(timed, sender):
    whole, broken, late = parse_bursts(timed, sender)
    suffix = " from %d" % sender
    mine = [(t, line) for t, line in timed if line.startswith("Received ") and line.endswith(suffix)]
    times = [t for t, _ in mine]
    double = "Received double 1" + suffix
    spans = []
    for burst in whole:
        first = bisect.bisect_left(times, burst.start)
        lines = mine[first:first + LINES_PER_BURST * burst.copies]
        expected = [(j // burst.copies) % 2 == 0 for j in range(len(lines))]
        if len(lines) != LINES_PER_BURST * burst.copies or [l == double for _, l in lines] != expected:
            broken.append(burst.start)  # the parser's burst is not where the lines say
            continue
        spans.append((burst.start, lines[-1][0] - burst.start))
    return PairFigures(spans, sorted(broken + late))


class SlowGroup:
    def __init__(self, binary, net):
        self.binary = binary
        self.net = net
        self.size = len(net.hosts)
        self.nodes = []
        self.dirs = []

    def node_id(self, index):
        return index + 1

    def config(self, index):
        group = [(self.node_id(i), self.net.address(i), PORT) for i in range(self.size)]
        return config_text(self.node_id(index), self.net.address(index), PORT, group)

    def start(self):
        """Starts the nodes one after the other, each once the one before has tried all its
        peers (so no pair is both reached and announced, which would list it twice), then
        waits until every pair gets whole bursts."""
        for index in range(self.size):
            self.dirs.append(tempfile.mkdtemp(prefix="cslow-node%d-" % self.node_id(index)))
            prefix = self.net.exec_prefix(index)
            if shutil.which("setpriv"):
                prefix = ["setpriv", "--pdeathsig", "KILL"] + prefix  # no node outlives the check
            node = Node(self.binary, self.config(index), workdir=self.dirs[index], prefix=prefix)
            self.nodes.append(node.start())
            later = self.size - 1 - index  # not started yet: each is reported unreachable
            if not node.wait_until(lambda lines: lines.count("This is the server.") >= later,
                                   timeout=JOIN_WAIT):
                raise RuntimeError("node %d did not get through its peers: %s"
                                   % (self.node_id(index), node.errors()[-3:]))
        missing = self.wait_pairs(time.monotonic(), START_WAIT)
        if missing:
            raise RuntimeError("pairs without a whole burst after start: %s" % names(missing))

    def pairs(self):
        return [(r, s) for r in range(self.size) for s in range(self.size) if r != s]

    def wait_pairs(self, since, limit):
        """Waits, bounded, until every pair got a whole burst that began after since;
        returns the pairs that did not."""
        deadline = time.monotonic() + limit
        waiting = set(self.pairs())
        while waiting and time.monotonic() < deadline:
            time.sleep(0.2)
            for r, s in list(waiting):
                whole = parse_bursts(self.nodes[r].timed_lines(), self.node_id(s))[0]
                if any(b.start >= since for b in whole):
                    waiting.discard((r, s))
        return sorted(waiting)

    def figures(self):
        """{(receiver, sender): PairFigures} over everything received so far."""
        return {(r, s): read_pair(self.nodes[r].timed_lines(), self.node_id(s)) for r, s in self.pairs()}

    def errors(self, since):
        """Standard error lines of every node since a monotonic time."""
        return ["node %d: %s" % (self.node_id(i), line)
                for i, node in enumerate(self.nodes) for t, line in node.timed_errors() if t >= since]

    def exits(self):
        return ["node %d (pid %d) exited with %s" % (self.node_id(i), n.pid(), n.proc.poll())
                for i, n in enumerate(self.nodes) if not n.running()]

    def save_logs(self, folder):
        """Writes each node's output, every line with its arrival time, into folder."""
        os.makedirs(folder, exist_ok=True)
        for index, node in enumerate(self.nodes):
            for suffix, lines in (("out", node.timed_lines()), ("err", node.timed_errors())):
                with open(os.path.join(folder, "node%d.%s" % (self.node_id(index), suffix)), "w") as f:
                    f.writelines("%.6f %s\n" % line for line in lines)

    def stop(self):
        for node in self.nodes:
            try:
                node.stop()
            except OSError:
                pass
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)


def names(pairs):
    return ", ".join("%d<-%d" % (r + 1, s + 1) for r, s in pairs)
