"""Memory of a node whose contact is frozen: three nodes on loopback list each other; once all
have reached each other, one of them is stopped with SIGSTOP for the given time while the
sender's resident size (VmRSS), open descriptors and threads are sampled every few seconds and
the third node keeps receiving. Then the frozen node is continued and the time until it prints
a whole burst of the sender again is measured. Writes one JSON file (bench/report.py reads it);
every node started here is stopped here, by its pid."""

import argparse
import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import collabnode  # noqa: E402
from group_scale import burst_shape  # noqa: E402
from whole_process import HOST, free_port, rss_kb, status_field, stop_all, wait_bounded  # noqa: E402

SENDER, FROZEN, HEALTHY = 1, 2, 3
PERIOD = 2.0
GAP = 0.5


def whole_bursts(timed_lines, sender, since, until):
    """Whole bursts of sender whose first value arrived in [since, until), as (first, last)
    arrival times: runs of values closer than GAP that are 10 doubles and 10 ints alternating,
    double first (each value repeated in a row where the receiver stands more than once in the
    sender's list)."""
    runs = []
    for t, line in timed_lines:
        if not line.startswith("Received ") or not line.endswith(" from %d" % sender):
            continue
        if runs and t - runs[-1][1] <= GAP:
            runs[-1][1] = t
            runs[-1][2] += kind_of(line)
        else:
            runs.append([t, t, bytearray(kind_of(line))])
    return [(first, last) for first, last, kinds in runs if since <= first < until
            for _ in range(burst_shape(kinds)[0])]


def kind_of(line):
    parts = line.split(" ")
    return b"x" if len(parts) != 5 or parts[2] != "1" else {"double": b"d", "int": b"i"}.get(parts[1], b"x")


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def run(binary, freeze, every, recover_timeout):
    members = [(i, HOST, free_port()) for i in (SENDER, FROZEN, HEALTHY)]
    nodes = {own: collabnode.Node(binary, collabnode.config_text(own, host, port, members))
             for own, host, port in members}
    load = os.getloadavg()
    try:
        for node in nodes.values():
            node.start()
        reached = wait_bounded(lambda: all(
            whole_bursts(nodes[r].timed_lines(), s, 0, float("inf"))
            for r in nodes for s in nodes if r != s), 30)
        time.sleep(1)
        # The freeze starts half-way between two whole seconds, as the bursts start on them.
        time.sleep((0.5 - time.time() % 1.0) % 1.0)
        pid = nodes[SENDER].proc.pid
        samples = []
        since = time.monotonic()
        os.kill(nodes[FROZEN].proc.pid, signal.SIGSTOP)
        for _ in range(int(freeze / every) + 2):
            now = time.monotonic()
            samples.append({"t": now - since, "rss_kb": rss_kb(pid), "fds": open_descriptors(pid),
                            "threads": status_field(pid, "Threads")})
            if now - since >= freeze:
                break
            time.sleep(min(every, max(0.0, since + freeze - time.monotonic())))
        until = time.monotonic()
        os.kill(nodes[FROZEN].proc.pid, signal.SIGCONT)
        # Requests held while it was frozen are dispatched at once on SIGCONT; a burst that starts
        # GAP or more after it was sent after the thaw.
        recovered = wait_bounded(
            lambda: whole_bursts(nodes[FROZEN].timed_lines(), SENDER, until + GAP, float("inf")), recover_timeout)
        back = whole_bursts(nodes[FROZEN].timed_lines(), SENDER, until + GAP, float("inf"))
        after = rss_kb(pid)
        healthy = whole_bursts(nodes[HEALTHY].timed_lines(), SENDER, since, until)
        expected = int(round((until - since) / PERIOD))
        stderr = nodes[SENDER].timed_errors()
        rss = [s["rss_kb"] for s in samples]
        return {
            "freeze_seconds": until - since,
            "sample_every_seconds": every,
            "load_average_at_start": list(load),
            "all_reached_before": reached,
            "rss_kb_at_freeze": rss[0],
            "rss_kb_max": max(rss),
            "rss_kb_at_end": rss[-1],
            "rss_kb_after_thaw": after,
            "growth_kb": rss[-1] - rss[0],
            "fds_at_freeze": samples[0]["fds"],
            "fds_max": max(s["fds"] for s in samples),
            "fds_at_end": samples[-1]["fds"],
            "threads_max": max(s["threads"] for s in samples),
            "samples": samples,
            "healthy_whole_bursts": len(healthy),
            "healthy_bursts_expected": expected,
            "healthy_share": len(healthy) / expected if expected else None,
            "recovered": recovered,
            "recovery_seconds": (back[0][1] - until) if back else None,
            "sender_stderr": [(round(t - since, 2), line) for t, line in stderr][:10],
            "nodes_exited": [own for own, n in nodes.items() if not n.running()],
        }
    finally:
        stop_all(list(nodes.values()))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--node", required=True, help="the collab-node executable")
    parser.add_argument("--out", required=True, help="JSON file to write")
    parser.add_argument("--freeze-seconds", type=float, default=60)
    parser.add_argument("--long", action="store_true", help="freeze for 600 s")
    parser.add_argument("--every", type=float, default=5.0, help="seconds between samples")
    parser.add_argument("--recover-timeout", type=float, default=30)
    args = parser.parse_args()
    freeze = 600.0 if args.long else args.freeze_seconds
    print("frozen_contact: contact frozen for %.0f s ..." % freeze, file=sys.stderr, flush=True)
    r = run(os.path.abspath(args.node), freeze, args.every, args.recover_timeout)
    with open(args.out, "w") as f:
        json.dump(r, f, indent=1)
    print("frozen_contact: RSS %d kB at freeze, max %d kB, end %d kB; descriptors %d/%d/%d; healthy contact "
          "%d of %d bursts; recovered after %s s" % (
              r["rss_kb_at_freeze"], r["rss_kb_max"], r["rss_kb_at_end"], r["fds_at_freeze"], r["fds_max"],
              r["fds_at_end"], r["healthy_whole_bursts"], r["healthy_bursts_expected"],
              "%.1f" % r["recovery_seconds"] if r["recovery_seconds"] is not None else "-"),
          file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
