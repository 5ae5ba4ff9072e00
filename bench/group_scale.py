"""Groups of N collab-node processes on loopback, all started together, each listing every other
member. Measures the time until every pair has received a whole burst, then over a window the
share of the 2 s cadence each pair keeps, the span of a burst at its receiver and the CPU of all
nodes. Writes one JSON file (bench/report.py reads it); every node started here is stopped here,
by its pid.

Each node prints every value it receives, (N-1)*20 lines every 2 s, so the output is read by a
few reader processes (each with one epoll loop over its share of the nodes) that keep only what
the figures need: per pair, the arrival time of the first and last value of each burst and
whether the burst was whole. A pair's values arrive in sending order, so a burst ends with its
twentieth value (times the copies); a burst that lost values ends after a pause of GAP."""

import argparse
import fcntl
import json
import multiprocessing
import os
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import HOST, cpu_seconds, free_port, percentile, rss_kb  # noqa: E402

# A burst ends when its last value has arrived (10 doubles and 10 ints, each as many times as
# the receiver stands in the sender's list), or when no value has come for GAP; bursts start
# 2 s apart.
GAP = 1.0
PERIOD = 2.0
PIPE_BYTES = 1 << 20  # room for several bursts if a reader falls behind for a moment
STDERR_KEPT = 20


def burst_shape(kinds):
    """(whole bursts, copies) of one run of values from one sender, kinds being b'd'/b'i' per
    value. A whole burst is 10 doubles and 10 ints alternating, double first; a receiver that
    stands c times in the sender's list gets each value c times in a row. A run that holds
    several whole bursts counts each of them."""
    copies = 0
    while copies < len(kinds) and kinds[copies] == ord("d"):
        copies += 1
    if copies == 0 or len(kinds) % (20 * copies):
        return 0, copies
    one = (b"d" * copies + b"i" * copies) * 10
    count = len(kinds) // len(one)
    return (count, copies) if bytes(kinds) == one * count else (0, copies)


class Receiver:
    """What one node printed, reduced as it arrives."""

    def __init__(self):
        self.rest = b""
        self.open = {}  # sender -> [first time, last time, bytearray of kinds]
        self.bursts = {}  # sender -> [(first time, last time, whole bursts, copies, values)]
        self.other_lines = 0
        self.stderr = []
        self.stderr_lines = 0
        self.err_rest = b""

    def feed(self, data, now):
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            parts = line.split(b" ")
            if len(parts) != 5 or parts[0] != b"Received" or parts[3] != b"from":
                self.other_lines += 1
                continue
            kind = parts[1][:1]
            if parts[2] != b"1" or kind not in (b"d", b"i"):
                kind = b"x"  # a value that belongs to no burst: the burst is not whole
            sender = parts[4]
            run = self.open.get(sender)
            if run is None or now - run[1] > GAP:
                if run is not None:
                    self._close(sender, run)
                run = self.open[sender] = [now, now, bytearray(), 0, False]
            run[1] = now
            run[2] += kind
            if kind == b"d" and not run[4]:
                run[3] += 1  # the doubles before the first int: copies of each value
            elif kind == b"i":
                run[4] = True
            if run[4] and len(run[2]) == 20 * run[3] and burst_shape(run[2])[0]:
                self._close(sender, self.open.pop(sender))

    def feed_err(self, data, now):
        lines = (self.err_rest + data).split(b"\n")
        self.err_rest = lines.pop()
        for line in lines:
            self.stderr_lines += 1
            if len(self.stderr) < STDERR_KEPT:
                self.stderr.append((now, line.decode("utf-8", "replace")))

    def _close(self, sender, run):
        whole, copies = burst_shape(run[2])
        self.bursts.setdefault(sender, []).append((run[0], run[1], whole, copies, len(run[2])))

    def close_quiet(self, now):
        """Ends the runs that got no value for longer than GAP."""
        for sender in [s for s, r in self.open.items() if now - r[1] > GAP]:
            self._close(sender, self.open.pop(sender))

    def first_whole(self):
        """sender -> arrival time of the last value of its first whole burst."""
        out = {}
        for sender, runs in self.bursts.items():
            for first, last, whole, _, _ in runs:
                if whole:
                    out[sender] = last
                    break
        return out


def reader(mine, foreign, conn):
    """One reader process: reads the stdout and stderr pipes of its nodes until every one is
    closed, answering 'status' requests meanwhile, then sends what it kept."""
    for fd in foreign:
        os.close(fd)
    selector = selectors.DefaultSelector()
    receivers = {}
    for index, out_fd, err_fd in mine:
        receivers[index] = Receiver()
        selector.register(out_fd, selectors.EVENT_READ, (index, False))
        selector.register(err_fd, selectors.EVENT_READ, (index, True))
    selector.register(conn.fileno(), selectors.EVENT_READ, None)
    pipes = 2 * len(mine)
    while pipes:
        for key, _ in selector.select(timeout=1.0):
            if key.data is None:
                conn.recv()  # a status request
                now = time.monotonic()
                reached = {}
                for index, r in receivers.items():
                    r.close_quiet(now)
                    reached[index] = r.first_whole()
                conn.send(reached)
                continue
            index, is_err = key.data
            data = os.read(key.fd, 1 << 16)
            now = time.monotonic()
            if not data:
                selector.unregister(key.fd)
                os.close(key.fd)
                pipes -= 1
            elif is_err:
                receivers[index].feed_err(data, now)
            else:
                receivers[index].feed(data, now)
    end = time.monotonic()
    for r in receivers.values():
        for sender, run in list(r.open.items()):
            r._close(sender, run)
        r.open.clear()
    conn.send({index: {"bursts": {s.decode(): b for s, b in r.bursts.items()}, "stderr": r.stderr,
                       "stderr_lines": r.stderr_lines, "other_lines": r.other_lines}
               for index, r in receivers.items()})
    conn.send(end)


def config_text(own, members):
    lines = ["host:%d:%s:%d" % (own, HOST, port) for i, port in members if i == own]
    lines += ["%d:%s:%d" % (i, HOST, port) for i, port in members]
    return "\n".join(lines) + "\n"


class Group:
    """N nodes, their pipes and the reader processes; stop() ends all of them by pid."""

    def __init__(self, binary, size, readers):
        self.size = size
        self.members = [(i + 1, free_port()) for i in range(size)]
        self.dirs = []
        self.procs = []
        self.workers = []
        pipes = []
        for own, _ in self.members:
            d = tempfile.mkdtemp(prefix="collab-scale-%d-" % own)
            with open(os.path.join(d, "local.cfg"), "w") as f:
                f.write(config_text(own, self.members))
            self.dirs.append(d)
            out_r, out_w = os.pipe()
            err_r, err_w = os.pipe()
            fcntl.fcntl(out_r, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
            pipes.append((out_r, out_w, err_r, err_w))
        self.binary = binary
        self._pipes = pipes
        context = multiprocessing.get_context("fork")
        everything = [fd for p in pipes for fd in p]
        for w in range(readers):
            share = [(i, pipes[i][0], pipes[i][2]) for i in range(w, size, readers)]
            keep = {fd for _, o, e in share for fd in (o, e)}
            parent, child = context.Pipe()
            proc = context.Process(target=reader, args=(share, [fd for fd in everything if fd not in keep], child),
                                   daemon=True)
            proc.start()
            child.close()
            self.workers.append((proc, parent))

    def start(self):
        """Starts every node, one right after the other; returns the launch time."""
        launched = time.monotonic()
        for d, (out_r, out_w, err_r, err_w) in zip(self.dirs, self._pipes):
            self.procs.append(subprocess.Popen([self.binary], cwd=d, stdin=subprocess.DEVNULL,
                                               stdout=out_w, stderr=err_w))
        for out_r, out_w, err_r, err_w in self._pipes:
            for fd in (out_r, out_w, err_r, err_w):
                os.close(fd)
        self._pipes = []
        return launched

    def first_whole(self):
        """(receiver index, sender id) -> time its first whole burst had arrived."""
        out = {}
        for _, conn in self.workers:
            conn.send("status")
        for _, conn in self.workers:
            if not conn.poll(30):
                raise RuntimeError("a reader process does not answer")
            for index, senders in conn.recv().items():
                for sender, t in senders.items():
                    out[(index, int(sender))] = t
        return out

    def pids(self):
        return [p.pid for p in self.procs]

    def exited(self):
        return [(i + 1, p.returncode) for i, p in enumerate(self.procs) if p.poll() is not None]

    def stop(self):
        """Stops every node by its pid and collects what the readers kept."""
        for p in self.procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGCONT)
                os.kill(p.pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=5)
        for out_r, out_w, err_r, err_w in self._pipes:  # nodes never started
            for fd in (out_r, out_w, err_r, err_w):
                os.close(fd)
        kept = {}
        for proc, conn in self.workers:
            if conn.poll(60):
                kept.update(conn.recv())
                conn.recv()
            proc.join(timeout=10)
            if proc.is_alive():
                os.kill(proc.pid, signal.SIGKILL)
                proc.join(timeout=5)
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        return kept


def wait_wall_fraction(fraction, at_least):
    """Sleeps at least the given seconds, then until the wall clock's fraction of a second is
    the given one: bursts start on whole seconds, so a window that opens half-way between two
    seconds cuts no burst in two."""
    time.sleep(at_least)
    time.sleep((fraction - time.time() % 1.0) % 1.0)


def run_group(binary, size, window, reach_timeout, readers):
    load = os.getloadavg()
    group = Group(binary, size, readers)
    pairs = size * (size - 1)
    try:
        launched = group.start()
        deadline = launched + reach_timeout
        first = {}
        while time.monotonic() < deadline:
            time.sleep(0.25)
            first = group.first_whole()
            if len(first) >= pairs or len(group.exited()) == size:
                break
        reached = len(first) >= pairs
        reach = (max(first.values()) - launched) if reached else None
        wait_wall_fraction(0.5, 1.0)
        pids = group.pids()
        worker_pids = [proc.pid for proc, _ in group.workers]
        cpu_before = [cpu_seconds(p) for p in pids]
        harness_before = [cpu_seconds(p) for p in worker_pids]
        since = time.monotonic()
        time.sleep(window)
        until = time.monotonic()
        cpu = sum(cpu_seconds(p) for p in pids) - sum(cpu_before)
        harness = sum(cpu_seconds(p) for p in worker_pids) - sum(harness_before)
        rss = [rss_kb(p) for p in pids]
        exited = group.exited()
        time.sleep(GAP + 1.0)  # the last bursts of the window end
    finally:
        kept = group.stop()
    return summarise(size, kept, launched, since, until, window, reached, reach, first, pairs,
                     cpu, harness, rss, exited, load, readers)


def summarise(size, kept, launched, since, until, window, reached, reach, first, pairs,
              cpu, harness, rss, exited, load, readers):
    expected = int(round(window / PERIOD))
    shares, spans, copies, broken = [], [], [], 0
    worst = []
    for index in range(size):
        runs_by_sender = kept.get(index, {}).get("bursts", {})
        for sender in range(1, size + 1):
            if sender == index + 1:
                continue
            runs = [r for r in runs_by_sender.get(str(sender), []) if since <= r[0] < until]
            whole = sum(r[2] for r in runs)
            broken += sum(1 for r in runs if not r[2])
            spans += [r[1] - r[0] for r in runs if r[2] == 1]
            copies += [r[3] for r in runs if r[2]]
            shares.append(whole / expected)
            worst.append((whole / expected, index + 1, sender, whole))
    worst.sort()
    stderr = [line for index in sorted(kept) for _, line in kept[index]["stderr"]]
    return {
        "nodes": size,
        "contacts_each": size - 1,
        "load_average_at_start": list(load),
        "reader_processes": readers,
        "all_reached": reached,
        "reach_seconds": reach,
        "pairs_reached": len(first),
        "pairs": pairs,
        "window_seconds": until - since,
        "bursts_expected_per_pair": expected,
        "cadence_share_min": min(shares) if shares else None,
        "cadence_share_median": statistics.median(shares) if shares else None,
        "pairs_below_95_percent": sum(1 for s in shares if s < 0.95),
        "worst_pairs": [{"share": s, "receiver": r, "sender": snd, "whole": w} for s, r, snd, w in worst[:5]],
        "broken_bursts_in_window": broken,
        "burst_span_ms_median": 1000 * statistics.median(spans) if spans else None,
        "burst_span_ms_p95": 1000 * percentile(spans, 0.95) if spans else None,
        "burst_span_ms_max": 1000 * max(spans) if spans else None,
        "entries_per_contact_max": max(copies) if copies else None,
        "total_cpu_core_percent": 100 * cpu / (until - since),
        "cpu_core_percent_per_node": 100 * cpu / (until - since) / size,
        "reader_cpu_core_percent": 100 * harness / (until - since),
        "rss_kb_median": statistics.median(rss) if rss else None,
        "rss_kb_max": max(rss) if rss else None,
        "nodes_exited": exited,
        "stderr_lines": sum(k["stderr_lines"] for k in kept.values()),
        "stderr_first": stderr[:10],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", required=True, help="the collab-node executable")
    parser.add_argument("--out", required=True, help="JSON file to write")
    parser.add_argument("--sizes", default="10,20,30,100", help="group sizes, comma separated")
    parser.add_argument("--window", type=float, default=30, help="seconds of steady state measured")
    parser.add_argument("--runs", type=int, default=2, help="runs of every size, one after the other")
    parser.add_argument("--reach-timeout", type=float, default=60)
    args = parser.parse_args()
    if args.window < PERIOD or args.window % PERIOD:
        parser.error("--window must be a multiple of %g s" % PERIOD)

    node = os.path.abspath(args.node)
    results = {"cores": os.cpu_count(), "window_seconds": args.window, "reach_timeout_seconds": args.reach_timeout,
               "runs": []}
    for run in range(args.runs):
        for size in (int(s) for s in args.sizes.split(",") if s):
            readers = max(1, min(6, size // 16))
            print("group_scale: run %d, %d nodes ..." % (run + 1, size), file=sys.stderr, flush=True)
            r = run_group(node, size, args.window, args.reach_timeout, readers)
            r["run"] = run + 1
            results["runs"].append(r)
            print("group_scale: %d nodes: reached %s after %s s, cadence min %.3f, span median %s ms p95 %s ms, "
                  "CPU %.0f%% of a core (readers %.0f%%), load %s" % (
                      size, r["all_reached"], "%.2f" % r["reach_seconds"] if r["reach_seconds"] else "-",
                      r["cadence_share_min"] or 0, "%.1f" % (r["burst_span_ms_median"] or 0),
                      "%.1f" % (r["burst_span_ms_p95"] or 0), r["total_cpu_core_percent"],
                      r["reader_cpu_core_percent"], " ".join("%.1f" % x for x in r["load_average_at_start"])),
                  file=sys.stderr, flush=True)
            with open(args.out, "w") as f:
                json.dump(results, f, indent=1)
            time.sleep(2)  # the ports and the CPU of the last group settle


if __name__ == "__main__":
    main()
