"""Whole-process figures of collab-node on loopback: CPU of idle nodes, resident memory per
contact entry and over time, and groups of nodes that all list each other. Writes one JSON
file; bench/report.py turns it into the README. Every process started here is stopped here,
by its pid."""

import argparse
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import collabnode  # noqa: E402

HOST = "127.0.0.1"
TICKS = os.sysconf("SC_CLK_TCK")


class Peer:
    """A bench-peer process; it ends when its standard input closes, or by pid in stop()."""

    def __init__(self, binary, args):
        self.proc = subprocess.Popen([binary] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.first_line = self.proc.stdout.readline().decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.proc.stdout.close()


_USED_PORTS = set()


def free_port():
    """A port free for TCP and UDP on HOST, below Linux's range of ephemeral ports (32768 and
    up) so that no outgoing connection of a running node can take it before its node binds it,
    and never handed out twice by this run."""
    for _ in range(1000):
        port = random.randint(20000, 32000)
        if port in _USED_PORTS:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                tcp.bind((HOST, port))
                udp.bind((HOST, port))
        except OSError:
            continue
        _USED_PORTS.add(port)
        return port
    raise RuntimeError("no free port found")


def exited(nodes, first_id=1):
    """(id, exit status, first line on stderr) of every node that is no longer running."""
    return [(own, n.proc.poll(), (n.errors() or [""])[0]) for own, n in enumerate(nodes, first_id) if not n.running()]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def rss_kb(pid):
    return status_field(pid, "VmRSS")


def group_nodes(binary, size, first_id=1):
    """Nodes of one group, each listing every member (itself included, which it skips)."""
    members = [(first_id + i, HOST, free_port()) for i in range(size)]
    return [collabnode.Node(binary, collabnode.config_text(own, host, port, members)) for own, host, port in members]


def n_port(node):
    """The node's own port, from its local.cfg."""
    with open(os.path.join(node.dir, "local.cfg")) as f:
        return int(f.readline().rsplit(":", 1)[1])


def started(nodes):
    for node in nodes:
        node.start()
    return nodes


def stop_all(things):
    for thing in things:
        thing.stop()


def missing_pairs(nodes, first_id=1):
    """(receiver, sender) ids of the pairs where the receiver has printed no value of the sender."""
    ids = range(first_id, first_id + len(nodes))
    missing = []
    for own, node in zip(ids, nodes):
        senders = {line.rsplit(" ", 1)[1] for line in collabnode.received(node.lines())}
        missing += [(own, other) for other in ids if other != own and str(other) not in senders]
    return missing


def reached_all(nodes, first_id=1):
    """True when every node has received a value from every other member."""
    return not missing_pairs(nodes, first_id)


def failed_at_start(nodes, first_id=1):
    """(node, peer port) for every peer that a node's start-up could not reach."""
    prefix = "failed to connect to host %s:" % HOST
    return [(own, int(line[len(prefix):])) for own, node in enumerate(nodes, first_id)
            for line in node.lines() if line.startswith(prefix)]


def measure_cpu(pids, seconds):
    """CPU seconds of each pid over the next given seconds."""
    before = [cpu_seconds(pid) for pid in pids]
    time.sleep(seconds)
    return [cpu_seconds(pid) - b for pid, b in zip(pids, before)]


def idle(binary, peer_binary, seconds):
    """A node with no contacts, one with three silent contacts (its own bursts only) and one of a
    group of four (bursts sent and received), measured over the same window."""
    lone = collabnode.Node(binary, collabnode.config_text(1, HOST, free_port(), []))
    peers = [Peer(peer_binary, ["serve", "silent"]) for _ in range(3)]
    three = collabnode.Node(binary, collabnode.config_text(
        1, HOST, free_port(), [(i + 2, HOST, int(p.first_line)) for i, p in enumerate(peers)]))
    group = group_nodes(binary, 4, first_id=11)
    nodes = [lone, three] + group
    try:
        started(nodes)
        ok = three.wait_until(lambda ls: sum(l.startswith("contact:") for l in ls) == 3, 10)
        ok = ok and not any(l.startswith("failed") for l in three.lines())
        ok = ok and wait_bounded(lambda: reached_all(group, first_id=11), 30)
        time.sleep(2)
        cpu = measure_cpu([lone.proc.pid, three.proc.pid, group[0].proc.pid], seconds)
        threads = status_field(lone.proc.pid, "Threads")
        return {
            "seconds": seconds,
            "setup_ok": ok,
            "no_contacts_core_share": cpu[0] / seconds,
            "three_silent_contacts_core_share": cpu[1] / seconds,
            "group_of_four_core_share": cpu[2] / seconds,
            "bursts_in_window": seconds / 2.0,
            "cpu_ms_per_burst_to_three": 1000 * (cpu[1] - cpu[0]) / (seconds / 2.0),
            "threads_of_idle_node": threads,
            "clock_ticks": TICKS,
        }
    finally:
        stop_all(nodes + peers)


def wait_bounded(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def memory_per_entry(binary, peer_binary, count, mode, settle, kind="answering"):
    """Resident size of a node before and after count announcements, and while it sends to them:
    the announced proxies name a port that answers, refuses connections, or takes them and never
    answers (kind)."""
    port = free_port()
    node = collabnode.Node(binary, collabnode.config_text(1, HOST, port, []))
    peer = None
    try:
        node.start()
        time.sleep(1.5)
        before = rss_kb(node.proc.pid)
        started_at = time.monotonic()
        peer = Peer(peer_binary, ["announce", str(port), str(count), mode, kind])
        announce_seconds = time.monotonic() - started_at
        ok = peer.first_line == "announced"
        after = rss_kb(node.proc.pid)
        peak = after
        deadline = time.monotonic() + settle
        while time.monotonic() < deadline:
            time.sleep(0.25)
            peak = max(peak, rss_kb(node.proc.pid))
        settled = rss_kb(node.proc.pid)
        cpu = cpu_seconds(node.proc.pid)
        return {
            "mode": mode,
            "kind": kind,
            "settle_seconds": settle,
            "node_cpu_seconds": cpu,
            "announcements": count,
            "announced_ok": ok,
            "announce_seconds": announce_seconds,
            "rss_kb_before": before,
            "rss_kb_after_announcing": after,
            "rss_kb_peak_while_sending": peak,
            "rss_kb_after_sending": settled,
            "bytes_per_entry": 1024.0 * (after - before) / count,
            "bytes_per_entry_while_sending": 1024.0 * (settled - before) / count,
            "bytes_per_entry_peak": 1024.0 * (peak - before) / count,
            "errors": node.errors()[:3],
        }
    finally:
        stop_all([node] + ([peer] if peer else []))


MEMORY_KINDS = ("answering", "refusing", "silent")


def memory_steady(binary, seconds, size=4, every=5.0):
    """Resident size of each node of a steady group, sampled every few seconds."""
    nodes = started(group_nodes(binary, size))
    try:
        ok = wait_bounded(lambda: reached_all(nodes), 30)
        time.sleep(5)
        samples = []
        start = time.monotonic()
        for _ in range(int(seconds / every) + 1):
            samples.append((time.monotonic() - start, [rss_kb(n.proc.pid) for n in nodes]))
            if time.monotonic() - start >= seconds:
                break
            time.sleep(every)
        first, last = samples[0][1], samples[-1][1]
        half = samples[len(samples) // 2][1]
        return {
            "seconds": samples[-1][0],
            "nodes": size,
            "setup_ok": ok,
            "rss_kb_first": first,
            "rss_kb_middle": half,
            "rss_kb_last": last,
            "growth_kb_second_half": [l - h for l, h in zip(last, half)],
            "samples": len(samples),
        }
    finally:
        stop_all(nodes)


def burst_spans(nodes, since, until, first_id=1):
    """For every receiver and sender, each burst that arrived whole between since and until:
    (time from its first to its last value, values in it). A burst is 20 values per entry the
    receiver has in the sender's list; bursts lie about 2 s apart."""
    bursts = []
    ids = range(first_id, first_id + len(nodes))
    for node in nodes:
        by_sender = {}
        for t, line in node.timed_lines():
            if line.startswith("Received ") and since <= t <= until:
                by_sender.setdefault(line.rsplit(" ", 1)[1], []).append(t)
        for sender in map(str, ids):
            groups = []
            for t in by_sender.get(sender, []):
                if groups and t - groups[-1][-1] < 0.5:
                    groups[-1].append(t)
                else:
                    groups.append([t])
            # Bursts near either end of the window may be cut; they are left out.
            bursts += [(g[-1] - g[0], len(g)) for g in groups if g[0] - since > 0.3 and until - g[-1] > 0.5]
    return bursts


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else None


def group(binary, size, window):
    """size nodes started at once, all listing all: time until every node has received from
    every other, then over a steady window the burst spans and the total CPU."""
    nodes = group_nodes(binary, size)
    launched = time.monotonic()
    started(nodes)
    try:
        ok = wait_bounded(lambda: reached_all(nodes), 20)
        reach = time.monotonic() - launched
        time.sleep(1)
        pids = [n.proc.pid for n in nodes]
        since = time.monotonic()
        cpu = measure_cpu(pids, window)
        until = time.monotonic()
        bursts = burst_spans(nodes, since, until)
        spans = [span for span, _ in bursts]
        errors = sum(len(n.errors()) for n in nodes)
        return {
            "nodes": size,
            "contacts_each": size - 1,
            "all_reached": ok,
            "reach_seconds": reach,
            "window_seconds": until - since,
            "total_cpu_cores": sum(cpu) / (until - since),
            "cpu_core_share_per_node": sum(cpu) / (until - since) / size,
            "bursts_measured": len(spans),
            "burst_span_ms_median": 1000 * statistics.median(spans) if spans else None,
            "burst_span_ms_p90": 1000 * percentile(spans, 0.9) if spans else None,
            "entries_per_contact_median": statistics.median(n / 20.0 for _, n in bursts) if bursts else None,
            "entries_per_contact_max": max(n / 20.0 for _, n in bursts) if bursts else None,
            "stderr_lines": errors,
            "pairs_never_reached": missing_pairs(nodes),
            "nodes_exited": exited(nodes),
            "peers_failed_at_start": len(failed_at_start(nodes)),
            "ports": [n_port(n) for n in nodes],
            "rss_kb_median": statistics.median(rss_kb(p) for p in pids),
        }
    finally:
        stop_all(nodes)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--node", required=True, help="the collab-node executable")
    parser.add_argument("--peer", required=True, help="the bench-peer executable")
    parser.add_argument("--out", required=True, help="JSON file to write")
    parser.add_argument("--idle-seconds", type=float, default=20)
    parser.add_argument("--steady-seconds", type=float, default=60)
    parser.add_argument("--announcements", type=int, default=10000)
    parser.add_argument("--groups", default="", help="group sizes, comma separated (bench/group_scale.py "
                        "measures groups in full)")
    parser.add_argument("--group-window", type=float, default=12)
    parser.add_argument("--memory-settle", type=float, default=20,
                        help="seconds of bursts to the announced entries while memory is sampled")
    parser.add_argument("--only", default="", help="names of the steps to run, comma separated (all by default)")
    args = parser.parse_args()

    node, peer = os.path.abspath(args.node), os.path.abspath(args.peer)
    results = {"cores": os.cpu_count()}
    steps = [
        ("idle", lambda: idle(node, peer, args.idle_seconds)),
    ]
    # Each kind of announced contact, as distinct identities and as one proxy announced again and again.
    steps += [("memory_%s_%s" % (mode, kind),
               (lambda mode=mode, kind=kind: memory_per_entry(node, peer, args.announcements, mode, args.memory_settle,
                                                              kind)))
              for kind in MEMORY_KINDS for mode in ("distinct", "same")]
    steps += [("memory_steady", lambda: memory_steady(node, args.steady_seconds))]
    steps += [("group_%s" % s, (lambda s=int(s): group(node, s, args.group_window))) for s in args.groups.split(",") if s]
    only = set(filter(None, args.only.split(",")))
    for name, step in steps:
        if only and name not in only:
            continue
        print("whole_process: %s ..." % name, file=sys.stderr, flush=True)
        started_at = time.monotonic()
        results[name] = step()
        print("whole_process: %s done in %.0f s: %s" % (name, time.monotonic() - started_at,
                                                         json.dumps(results[name])[:300]), file=sys.stderr, flush=True)
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
