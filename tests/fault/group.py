"""A running group of nodes on test hosts, with the bookkeeping a fault run needs: which
process each host runs now, and how often each node stands in each other's contact list."""

import os
import re
import shutil
import signal
import tempfile
import time

from burstlog import in_window, parse_bursts
from collabnode import MODE_LINE, Node, config_text

PORT = 4061
START_WAIT = 30.0  # seconds a node may take to come up and reach the group
TROUBLE_WAIT = 10.0
SETTLE = 1.0


class Group:
    def __init__(self, binary, net):
        self.binary = binary
        self.net = net
        self.size = len(net.hosts)
        self.dirs = []
        self.nodes = [None] * self.size
        self.started = []  # every process, in start order
        self.killed = set()
        # entries[s][r]: how many entries for r stand in the list of s's current process
        self.entries = [[0] * self.size for _ in range(self.size)]

    def node_id(self, index):
        return index + 1

    def config(self, index):
        group = [(self.node_id(i), self.net.address(i), PORT) for i in range(self.size)]
        return config_text(self.node_id(index), self.net.address(index), PORT, group)

    def start(self):
        self.net.setup()
        for index in range(self.size):
            self.dirs.append(tempfile.mkdtemp(prefix="cfault-node%d-" % self.node_id(index)))
        for index in range(self.size):
            self.start_node(index)
            self._wait_joined(index)
        self.wait_all_pairs(START_WAIT)

    def start_node(self, index):
        """Starts (or starts again) the node of host index; it reaches every node that is up."""
        prefix = self.net.exec_prefix(index)
        if shutil.which("setpriv"):
            prefix = ["setpriv", "--pdeathsig", "KILL"] + prefix  # no node outlives the suite
        node = Node(self.binary, self.config(index), workdir=self.dirs[index], prefix=prefix)
        node.start()
        self._check_is_node(node)
        running = [i for i in range(self.size) if i != index and self.nodes[i] is not None]
        self.nodes[index] = node
        self.started.append(node)
        self.entries[index] = [1 if i in running else 0 for i in range(self.size)]
        for other in running:
            self.entries[other][index] += 1
        return node

    def _check_is_node(self, node):
        """The pid that signals go to must be the node itself (setpriv and ip exec it)."""
        deadline = time.monotonic() + 5
        comm = ""
        while time.monotonic() < deadline and node.running():
            with open("/proc/%d/comm" % node.pid()) as f:
                comm = f.read().strip()
            if comm == os.path.basename(self.binary)[:15]:
                return
            time.sleep(0.02)
        raise RuntimeError("pid %s runs %r, not the node" % (node.pid(), comm))

    def _wait_joined(self, index):
        """Waits until start-up of index is over: every peer was reached or reported."""
        node = self.nodes[index]
        earlier = [self.nodes[i] for i in range(index)]
        sender = "from %d" % self.node_id(index)

        def joined(lines):
            reported = sum(1 for l in lines if l == "This is the server.")
            if index == 0:
                return reported == self.size - 1
            return all(any(l.endswith(sender) for l in e.lines()) for e in earlier)

        if not node.wait_until(joined, timeout=START_WAIT):
            raise RuntimeError("node %d did not join the group: %s" % (self.node_id(index),
                                                                     node.errors()[-5:]))

    def bursts(self, receiver, sender):
        return parse_bursts(self.nodes[receiver].timed_lines(), self.node_id(sender))

    def pairs(self, among):
        return [(r, s) for r in among for s in among if r != s]

    def first_whole_since(self, receiver, sender, since):
        whole = self.bursts(receiver, sender)[0]
        later = [b for b in whole if b.start >= since]
        return later[0] if later else None

    def wait_pairs(self, pairs, since, limit):
        """Waits, bounded, until each pair had a whole burst after since; returns
        {pair: (seconds after since, copies) or None}."""
        deadline = since + limit
        found = {}
        while True:
            for pair in pairs:
                if pair not in found:
                    burst = self.first_whole_since(pair[0], pair[1], since)
                    if burst:
                        found[pair] = (burst.start - since, burst.copies)
            if len(found) == len(pairs) or time.monotonic() > deadline:
                return {pair: found.get(pair) for pair in pairs}
            time.sleep(0.1)

    def wait_all_pairs(self, limit):
        everyone = self.pairs(range(self.size))
        got = self.wait_pairs(everyone, time.monotonic(), limit)
        missing = [p for p, v in got.items() if v is None]
        if missing:
            raise RuntimeError("pairs without a whole burst after start: %s" % self.names(missing))

    def names(self, pairs):
        return ", ".join("%d<-%d" % (self.node_id(r), self.node_id(s)) for r, s in pairs)

    def count_in_window(self, pairs, start, end):
        """{pair: (whole bursts, broken pieces, set of copies, late values)} that began in
        [start, end)."""
        counts = {}
        for r, s in pairs:
            whole, broken, late = self.bursts(r, s)
            inside = [b for b in whole if start <= b.start < end]
            counts[(r, s)] = (len(inside), len(in_window(broken, start, end)),
                              {b.copies for b in inside}, len(in_window(late, start, end)))
        return counts

    def spans_in_window(self, pairs, start, end):
        """Spans (seconds from first to last line) of the whole bursts that began in
        [start, end), of all the pairs together."""
        return [b.span() for r, s in pairs for b in self.bursts(r, s)[0] if start <= b.start < end]

    def measure_baseline(self, window):
        """(counts as count_in_window gives them, spans of all whole bursts) of a fault-free
        window."""
        start = wait_mid_second()
        time.sleep(window + SETTLE)
        everyone = self.pairs(range(self.size))
        return (self.count_in_window(everyone, start, start + window),
                self.spans_in_window(everyone, start, start + window))

    def kill(self, index):
        node = self.nodes[index]
        self.killed.add(node)
        os.kill(node.pid(), signal.SIGKILL)
        node.wait_exit(timeout=10)
        for other in range(self.size):
            self.entries[index][other] = 0

    def run_fault(self, fault, window, recovery_limit):
        """Injects, measures for window seconds, heals, and waits for recovery."""
        sides = fault["sides"]
        victims = fault["victims"]
        if sides:
            healthy = self.pairs(sides[0]) + self.pairs(sides[1])
            recovering = [(r, s) for r in sides[0] for s in sides[1]]
            recovering += [(s, r) for r, s in recovering]
        else:
            others = [i for i in range(self.size) if i not in victims]
            healthy = self.pairs(others)
            recovering = [(victims[0], s) for s in others]
        start = wait_mid_second()
        fault["inject"](self)
        heal_at = None
        if fault["heal_after"] is not None:
            time.sleep(fault["heal_after"])
            fault["heal"](self)
            heal_at = time.monotonic()
        time.sleep(max(0.0, start + window - time.monotonic()))
        if heal_at is None:
            fault["heal"](self)
            heal_at = time.monotonic()
        recovery = self.wait_pairs(recovering, heal_at, recovery_limit + 5)
        self._wait_trouble_over(start, TROUBLE_WAIT)
        # the next fault starts on a whole group: every pair back on whole bursts
        self.wait_pairs(self.pairs(range(self.size)), time.monotonic(), START_WAIT)
        time.sleep(SETTLE)
        return {
            "window": self.count_in_window(healthy, start, start + window),
            "spans": self.spans_in_window(healthy, start, start + window),
            "recovery": recovery,
            "expected_copies": {p: self.entries[p[1]][p[0]] for p in healthy + recovering},
            "trouble": {i: trouble_reports(self.nodes[i], start) for i in range(self.size)},
            "other_errors": {i: other_errors(self.nodes[i], start) for i in range(self.size)},
            "victims": victims,
            "sides": sides,
        }

    def _wait_trouble_over(self, since, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            open_trouble = [name for i in range(self.size)
                            for name, (began, ended, _) in trouble_reports(self.nodes[i], since).items()
                            if began > ended]
            if not open_trouble:
                return
            time.sleep(0.2)

    def exits(self):
        """Problems: processes that exited although no fault killed them."""
        return ["node %s (pid %d) exited with %s" % (n.dir, n.pid(), n.proc.poll())
                for n in self.started if n not in self.killed and not n.running()]

    def save_logs(self, folder):
        """Writes each process's output, every line with its arrival time, into folder."""
        os.makedirs(folder, exist_ok=True)
        for number, node in enumerate(self.started, 1):
            name = "%02d-node%s-pid%d" % (number, os.path.basename(node.dir).split("-")[1][4:],
                                          node.pid())
            for suffix, lines in (("out", node.timed_lines()), ("err", node.timed_errors())):
                with open(os.path.join(folder, "%s.%s" % (name, suffix)), "w") as f:
                    f.writelines("%.6f %s\n" % line for line in lines)

    def stop(self):
        for node in self.started:
            try:
                node.stop()
            except OSError:
                pass
        if os.environ.get("FAULT_LOGS"):
            self.save_logs(os.environ["FAULT_LOGS"])
        self.net.teardown()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)


def wait_mid_second():
    """Waits until the wall clock is half-way between two whole seconds and returns the
    monotonic time then. Nodes start their bursts just after a whole second, so a window
    that starts and ends at a half second has no burst near its edges: a burst delayed a
    little cannot fall out of it, nor one of the window before into it."""
    now = time.time()
    time.sleep((0.5 - now % 1.0) % 1.0)
    return time.monotonic()


BEGAN = "is not answering ("
TROUBLE_PREFIX = "collab-node: contact "
# "... answers again (N values passed over)"; older nodes ended the line at "again"
ENDED = re.compile(r"^(.+) answers again(?: \((\d+) values? passed over\))?$")


def trouble_reports(node, since):
    """{contact name: [times reported failing, times reported answering again, values
    passed over by those reports]}."""
    return read_errors(node, since)[0]


def other_errors(node, since):
    """Lines on standard error that are not trouble reports."""
    return read_errors(node, since)[1]


def read_errors(node, since):
    reports, others = {}, []
    for t, line in node.timed_errors():
        if t < since:
            continue
        rest = line[len(TROUBLE_PREFIX):] if line.startswith(TROUBLE_PREFIX) else None
        ended = ENDED.match(rest) if rest is not None else None
        if rest is not None and BEGAN in rest:
            name = rest[:rest.index(BEGAN)].strip()
            reports.setdefault(name, [0, 0, 0])[0] += 1
        elif ended:
            entry = reports.setdefault(ended.group(1), [0, 0, 0])
            entry[1] += 1
            entry[2] += int(ended.group(2) or 0)
        elif not MODE_LINE.match(line):
            # A node that a fault started again says once more how it runs; anything else is news.
            others.append(line)
    return reports, others
