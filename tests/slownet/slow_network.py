#!/usr/bin/env python3
"""Slow-network check: groups of 4 and 10 nodes, each node on its own test host (a network
namespace), every packet between them going through tun-router, which delays it (RTT 0, 50,
200, 500 ms) or drops it (1% and 5% at 50 ms, 4 nodes). Every pair must get as many whole
bursts as at RTT 0, none that is not whole, and a receiver's median burst span may exceed its
span at RTT 0 by at most the larger of 10 ms and half the RTT: a send that waited for even one
reply would spread a burst over a whole round trip more (one that waits for every reply, over
19), while a busy machine, whose router forwards more slowly, adds milliseconds. Under loss a
pair may miss one burst and a row 2% of its bursts (a lost segment can take a call past its
bound), and spans are recorded, not judged.

Usage: slow_network.py COLLAB_NODE TUN_ROUTER [FIGURES_FILE]   (needs root; exits 77 when it
cannot make network namespaces or TUN devices). FIGURES_FILE gets the figures as a Markdown
table. SLOWNET_WINDOW=SECONDS changes the window, SLOWNET_ONLY=4 or =10 runs one group size,
SLOWNET_LOGS=DIR keeps every node's output with arrival times. Like the fault suite, it keeps half
the machine's cores busy with a load generator of its own, so that its margins are those of a busy
machine; SLOWNET_LOAD=0 leaves it out."""

import math
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "fault"), os.path.join(HERE, "..", "support")]

import cpuload  # noqa: E402
import tunnet  # noqa: E402
from slowgroup import PORT, SlowGroup, names  # noqa: E402

SKIP = 77
WINDOW = 36.0  # seconds; bursts every 2 s, so 18 per pair
SETTLE = 6.0  # seconds after the router slowed down: connections adapt to the new RTT
TAIL = 2.5  # seconds after the window for its last bursts to arrive
MIN_SHARE = 0.99
# Under loss, a segment lost several times in a row can chain TCP retransmissions past the 2 s
# call bound, about once a row at 5%; that call's connection is closed and the burst it was in
# arrives in pieces. So a row with loss may miss one burst per pair and 2% of all its bursts (a
# node that waits for every reply gets 73% of them at 5%), and its pieces are counted, not failed.
LOSS_BURSTS_PER_PAIR = 1
LOSS_MIN_SHARE = 0.98
SPAN_SLACK = 0.010  # seconds a receiver's median span may always exceed its span at RTT 0
SPAN_RTT_SHARE = 0.5  # and the share of the RTT it may exceed it by when that is more
RTT_SLACK = 0.050  # seconds a probe's round trip may exceed the configured RTT
LOSS_SIGMAS = 5  # how far the router's share of lost packets may be from the configured rate

# (nodes, RTT ms, loss); each size's RTT 0 row comes first: it is the others' reference
CONFIGS = [(4, 0, 0.0), (4, 50, 0.0), (4, 200, 0.0), (4, 500, 0.0), (4, 50, 0.01), (4, 50, 0.05),
           (10, 0, 0.0), (10, 50, 0.0), (10, 200, 0.0), (10, 500, 0.0)]


def wall_to_monotonic(wall):
    return wall - time.time() + time.monotonic()


def sleep_until_wall(wall):
    time.sleep(max(0.0, wall - time.time()))


def in_window(times, start, end, one_way):
    """The times of lines whose burst was sent within [start, end) (wall clock): sent one
    way's delay before it arrived. The window's edges lie half a second off the whole
    seconds at which the nodes send, so a late arrival cannot move a burst across them."""
    offset = time.time() - time.monotonic() - one_way
    return [t for t in times if start <= t + offset < end]


def measure(size, rtt_ms, loss, config_index, binary, router, window, attempt=0):
    """Runs one group through one configuration; returns the row of figures."""
    one_way = rtt_ms / 2000.0
    net = tunnet.SlowNet(router, size, seed=config_index + 1 + 100 * attempt)
    group = SlowGroup(binary, net)
    row = {"size": size, "rtt": rtt_ms, "loss": loss, "problems": [], "pairs": {}}
    began = time.monotonic()
    try:
        net.setup()
        group.start()
        row["start_s"] = time.monotonic() - began
        net.set(rtt_ms / 2.0, loss)
        time.sleep(SETTLE)
        start = math.ceil(time.time()) + 0.5
        end = start + window
        sleep_until_wall(start + one_way)
        before = net.counts()
        watch_from = time.monotonic()
        sleep_until_wall(end + one_way)
        after = net.counts()
        sleep_until_wall(end + one_way + TAIL)
        row["probe_rtt"] = net.probe_rtt(0, 1, PORT)
        for pair, got in group.figures().items():
            whole = [(t, span) for t, span in got.whole if in_window([t], start, end, one_way)]
            row["pairs"][pair] = {"whole": len(whole), "spans": [span for _, span in whole],
                                  "broken": len(in_window(got.broken, start, end, one_way))}
        row["packets"] = {k: after[k] - before[k] for k in after}
        row["device_drops"] = net.device_drops()
        row["errors"] = group.errors(watch_from)
        row["problems"] += group.exits()
        if os.environ.get("SLOWNET_LOGS"):
            group.save_logs(os.path.join(os.environ["SLOWNET_LOGS"], "%d-nodes-rtt%d-loss%g"
                                         % (size, rtt_ms, loss)))
    except RuntimeError as ex:
        row["problems"].append(str(ex))
    finally:
        stopping = time.monotonic()
        group.stop()
        net.teardown()
        row["stop_s"] = time.monotonic() - stopping
        row["total_s"] = time.monotonic() - began
    return row


def receiver_medians(row):
    """{receiver: median span of every whole burst it got}."""
    spans = {}
    for (r, _), got in row["pairs"].items():
        spans.setdefault(r, []).extend(got["spans"])
    return {r: statistics.median(s) for r, s in spans.items() if s}


def judge(row, base):
    """Adds to row["problems"] what misses the targets against base, the RTT 0 row of the
    same group size (None for that row itself)."""
    problems = row["problems"]
    if not row["pairs"]:
        return
    problems += judge_network(row)
    if base is not None and not base["pairs"]:
        problems.append("no figures at RTT 0 to compare with")
        return
    lossy = row["loss"] > 0
    for pair, got in sorted(row["pairs"].items()):
        if got["broken"] and not lossy:
            problems.append("%s got %d bursts that were not whole" % (names([pair]), got["broken"]))
        if base is None:
            if got["whole"] == 0:
                problems.append("%s got no whole burst" % names([pair]))
            continue
        reference = base["pairs"].get(pair, {"whole": 0})["whole"]
        least = reference - LOSS_BURSTS_PER_PAIR if lossy else math.ceil(MIN_SHARE * reference)
        if got["whole"] < least:
            problems.append("%s got %d whole bursts, %d at RTT 0" % (names([pair]), got["whole"], reference))
    if base is None:
        return
    if lossy:
        got = sum(g["whole"] for g in row["pairs"].values())
        reference = sum(g["whole"] for g in base["pairs"].values())
        if got < math.ceil(LOSS_MIN_SHARE * reference):
            problems.append("all pairs got %d whole bursts, %d at RTT 0" % (got, reference))
        return  # spans under loss are recorded, not judged
    reference = receiver_medians(base)
    for r, median in sorted(receiver_medians(row).items()):
        if r in reference and median > span_limit(reference[r], row["rtt"]):
            problems.append("node %d: median burst span %.1f ms, above its limit of %.1f ms (%.1f ms at RTT 0)"
                            % (r + 1, 1000 * median, 1000 * span_limit(reference[r], row["rtt"]),
                               1000 * reference[r]))


def span_limit(reference, rtt_ms):
    """The longest median burst span a receiver may have at rtt_ms, given its span at RTT 0."""
    return reference + max(SPAN_SLACK, SPAN_RTT_SHARE * rtt_ms / 1000.0)


def judge_network(row):
    """Whether the router made the network the row claims: the round trip of a probe,
    the share of lost packets, nothing dropped for another reason."""
    problems = []
    rtt = row["rtt"] / 1000.0
    probe = row.get("probe_rtt")
    if probe is None or not rtt <= probe <= rtt + RTT_SLACK:
        problems.append("a probe's round trip took %s ms, not %d ms"
                        % ("no answer in" if probe is None else ms(probe), row["rtt"]))
    packets = row["packets"]
    sent = packets["forwarded"] + packets["lost"]
    if sent:
        share, p = packets["lost"] / sent, row["loss"]
        if abs(share - p) > LOSS_SIGMAS * math.sqrt(p * (1 - p) / sent) + 0.5 / sent:
            problems.append("the router lost %.2f%% of %d packets, not %g%%" % (100 * share, sent, 100 * p))
    if packets["overflow"] or packets["failed"] or row["device_drops"]:
        problems.append("packets dropped outside the loss rate: %d for a full queue, %d refused, "
                        "%d at the devices" % (packets["overflow"], packets["failed"], row["device_drops"]))
    return problems


def ms(seconds):
    return "%.1f" % (1000 * seconds)


def table(rows, window, load):
    out = ["Slow-network figures: each node on its own network namespace, packets delayed and "
           "dropped by tun-router; a %.0f s window per row (a burst every 2 s); %s; spans from the "
           "first to the last of a burst's 20 lines at the receiver; a receiver's median may exceed "
           "its median at RTT 0 by the larger of %.0f ms and %.0f%% of the RTT."
           % (window, load, 1000 * SPAN_SLACK, 100 * SPAN_RTT_SHARE), "",
           "| Nodes | RTT | Loss | Whole bursts per pair, min (RTT 0) | Whole bursts, all pairs (RTT 0) "
           "| Not whole | Median span, ms (RTT 0) | Worst receiver's median span, ms (its limit) | Max span, ms "
           "| Packets forwarded / dropped | Probe RTT, ms | Errors on stderr |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    bases = {}
    for row in rows:
        if row["rtt"] == 0 and row["loss"] == 0:
            bases[row["size"]] = row
        base = bases.get(row["size"], row)
        if not row["pairs"]:
            out.append("| %d | %d ms | %g%% | did not run: %s | | | | | | | | |"
                       % (row["size"], row["rtt"], 100 * row["loss"], "; ".join(row["problems"])))
            continue
        whole = [g["whole"] for g in row["pairs"].values()]
        base_whole = [g["whole"] for g in base["pairs"].values()] or [0]
        spans = [s for g in row["pairs"].values() for s in g["spans"]]
        base_spans = [s for g in base["pairs"].values() for s in g["spans"]]
        medians = receiver_medians(row)
        worst = max(medians, key=medians.get) if medians else None
        base_medians = receiver_medians(base)
        judged = base is not row and row["loss"] == 0 and worst in base_medians
        worst_text = "-" if worst is None else ms(medians[worst]) + (
            " (%s)" % ms(span_limit(base_medians[worst], row["rtt"])) if judged else "")
        packets = row["packets"]
        probe = row.get("probe_rtt")
        out.append("| %d | %d ms | %g%% | %d (%d) | %d (%d) | %d | %s (%s) | %s | %s | %d / %d%s | %s | %d |" % (
            row["size"], row["rtt"], 100 * row["loss"], min(whole), min(base_whole), sum(whole),
            sum(base_whole), sum(g["broken"] for g in row["pairs"].values()),
            ms(statistics.median(spans)) if spans else "-",
            ms(statistics.median(base_spans)) if base_spans else "-",
            worst_text, ms(max(spans)) if spans else "-",
            packets["forwarded"], packets["dropped"],
            " (%d at devices)" % row["device_drops"] if row["device_drops"] else "",
            ms(probe) if probe is not None else "-", len(row["errors"])))
    for row in rows:
        if row.get("retried"):
            out.append("")
            out.append("%d nodes, RTT %d ms, loss %g%%: the figures are those of a second run; the first one "
                       "missed: %s" % (row["size"], row["rtt"], 100 * row["loss"], "; ".join(row["retried"])))
    return "\n".join(out) + "\n"


def report(row):
    print("%d nodes, RTT %d ms, loss %g%%: %.0f s (start %.1f s, stop %.1f s)"
          % (row["size"], row["rtt"], 100 * row["loss"], row["total_s"], row.get("start_s", 0),
             row["stop_s"]))
    for pair, got in sorted(row["pairs"].items()):
        spans = got["spans"]
        print("  %s: %d whole, %d not whole, span median %s ms, max %s ms"
              % (names([pair]), got["whole"], got["broken"], ms(statistics.median(spans)) if spans else "-",
                 ms(max(spans)) if spans else "-"))
    for line in row.get("errors", [])[:10]:
        print("  stderr " + line)
    for problem in row["problems"]:
        print("  FAIL: " + problem)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    binary, router = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    figures = sys.argv[3] if len(sys.argv) > 3 else None
    why_not = tunnet.usable()
    if why_not:
        print("slow-network check skipped: " + why_not)
        return SKIP
    for leftover in tunnet.remove_leftovers():
        print("removed leftover namespace " + leftover)
    # A terminated run still tears down what it made.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(128 + 15))
    sys.setswitchinterval(0.0005)  # the reader threads stamp lines as they arrive
    window = float(os.environ.get("SLOWNET_WINDOW", WINDOW))
    only = os.environ.get("SLOWNET_ONLY")
    load = cpuload.CpuLoad(cpuload.default_count() if os.environ.get("SLOWNET_LOAD") != "0" else 0,
                           "SLOWNET_LOAD")
    try:
        load.start()
        rows = run_configs(binary, router, window, only)
        load_problems = load.problems()
    finally:
        load.stop()
    text = table(rows, window, load.describe())
    print(text)
    if figures:
        with open(figures, "w") as f:
            f.write(text)
    failures = [p for row in rows for p in row["problems"]] + load_problems
    for problem in load_problems:
        print("FAIL: " + problem)
    print("slow-network check: %s" % ("FAILED (%d problems)" % len(failures) if failures else "passed"))
    return 1 if failures else 0


def run_configs(binary, router, window, only):
    rows, bases = [], {}
    for index, (size, rtt, loss) in enumerate(CONFIGS):
        if only and str(size) != only:
            continue
        row = measure(size, rtt, loss, index, binary, router, window)
        if rtt == 0 and loss == 0:
            bases[size] = row
            judge(row, None)
        elif size in bases:
            judge(row, bases[size])
            if loss > 0 and row["problems"] and not judge_network(row):
                # At random, lost packets can chain TCP retransmissions past the node's 2 s call
                # bound, which costs a burst: a row under loss gets one more run with another
                # drop pattern. A node that cannot keep its bursts under loss fails both.
                report(row)
                print("  measuring again with another drop pattern")
                first = row["problems"]
                row = measure(size, rtt, loss, index, binary, router, window, attempt=1)
                judge(row, bases[size])
                row["retried"] = first
        else:
            row["problems"].append("no RTT 0 row to compare with")
        report(row)
        rows.append(row)
    return rows


if __name__ == "__main__":
    sys.exit(main())
