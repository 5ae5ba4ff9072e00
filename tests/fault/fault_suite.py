#!/usr/bin/env python3
"""Fault suite: a group of four nodes, each on its own test host (network namespace), keeps
every healthy member on its cadence while one fault after another is injected and healed.

Usage: fault_suite.py COLLAB_NODE [FIGURES_FILE]   (needs root; exits 77 when it cannot
make network namespaces). FIGURES_FILE, or the env var FAULT_FIGURES, receives the table
of measured figures in Markdown. FAULT_LOGS=DIR keeps every node's output there, each line
with its arrival time; FAULT_ONLY=2,3 runs only those faults. While it runs, busy processes
keep half the machine's cores loaded; FAULT_LOAD=0 leaves them out."""

import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]

import checks  # noqa: E402
import cpuload  # noqa: E402
import netlab  # noqa: E402
from group import Group  # noqa: E402

WINDOW = 30.0  # seconds of measurement, fault-free and per fault
# A healed contact is tried again within its longest back-off (4 s), gets the next burst (2 s)
# and connects: at most 6.5 s seen, on busy machines too. A node whose back-off grew to 32 s
# got no whole burst within 15 s.
RECOVERY_LIMIT = 10.0
MIN_SHARE = 1.0  # a healthy pair gets every burst, whatever happens to the others
BURST_PERIOD = 2.0  # seconds between two bursts of a node
SKIP = 77


def kill(index):
    return lambda group: group.kill(index)


def restart(index):
    return lambda group: group.start_node(index)


def cut_off(index):
    return lambda group: group.net.drop(index)


def reconnect(index):
    return lambda group: group.net.undrop(index)


def freeze(index):
    return lambda group: group.nodes[index].signal(signal.SIGSTOP)


def thaw(index):
    return lambda group: group.nodes[index].signal(signal.SIGCONT)


def partition(halves):
    def inject(group):
        for side, other in ((halves[0], halves[1]), (halves[1], halves[0])):
            for index in side:
                group.net.drop(index, other)
    return inject


def heal_partition(halves):
    def heal(group):
        for index in halves[0] + halves[1]:
            group.net.undrop(index)
    return heal


def node_fault(name, victim, inject, heal, heal_after=None):
    """A fault of one node: the others stay healthy; heal_after (seconds after the
    injection) heals it inside the window instead of after it."""
    return {"name": name, "inject": inject(victim), "heal": heal(victim), "heal_after": heal_after,
            "sides": None, "victims": [victim]}


HALVES = ([0, 1], [2, 3])
FAULTS = [
    node_fault("node killed (refusals), then started again", 3, kill, restart),
    node_fault("host cut off (all packets dropped both ways)", 2, cut_off, reconnect),
    node_fault("node frozen (SIGSTOP, then SIGCONT)", 1, freeze, thaw),
    node_fault("node killed and at once started again", 0, kill, restart, heal_after=3.0),
    {"name": "partition into two halves", "inject": partition(HALVES), "heal": heal_partition(HALVES),
     "heal_after": None, "sides": HALVES, "victims": HALVES[0] + HALVES[1]},
]


def run_suite(binary, figures_path):
    group = Group(binary, netlab.TestNet(4))
    load = cpuload.CpuLoad(cpuload.default_count() if os.environ.get("FAULT_LOAD") != "0" else 0)
    failures = []
    try:
        load.start()
        group.start()
        baseline, baseline_spans = group.measure_baseline(WINDOW)
        baseline_span = statistics.median(baseline_spans) if baseline_spans else 0.0
        print("fault-free: whole bursts per %.0f s per pair: %s; burst span median %s, max %s" % (
            WINDOW, checks.describe(baseline), checks.ms(baseline_span),
            checks.ms(max(baseline_spans, default=0))))
        failures += checks.judge_baseline(baseline, round(WINDOW / BURST_PERIOD))
        memory = checks.MemoryWatch(group)
        rows = []
        chosen = os.environ.get("FAULT_ONLY")  # e.g. "2,3": run only these faults (1-based)
        faults = [FAULTS[int(n) - 1] for n in chosen.split(",")] if chosen else FAULTS
        for fault in faults:
            result = group.run_fault(fault, WINDOW, RECOVERY_LIMIT)
            row, problems = checks.judge(fault, result, baseline, baseline_span, MIN_SHARE,
                                         RECOVERY_LIMIT)
            rows.append(row)
            failures += ["%s: %s" % (fault["name"], p) for p in problems]
            failures += memory.sample(fault["name"])
        failures += group.exits()
        failures += load.problems()
        load.stop()
        table = checks.figures_table(rows, baseline, baseline_spans, WINDOW, memory, load)
        print(table)
        if figures_path:
            with open(figures_path, "w") as f:
                f.write(table)
    finally:
        load.stop()
        group.stop()
    for failure in failures:
        print("FAIL: " + failure)
    print("fault suite: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    figures = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("FAULT_FIGURES")
    if os.geteuid() != 0:
        print("fault suite skipped: needs root for network namespaces")
        return SKIP
    if not netlab.netns_usable():
        print("fault suite skipped: ip netns is not usable here")
        return SKIP
    for leftover in netlab.remove_leftovers():
        print("removed leftover namespace " + leftover)
    # A terminated run still tears down what it made.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(128 + 15))
    return run_suite(binary, figures)


if __name__ == "__main__":
    sys.exit(main())
