"""Turns the results of one bench/run (Google Benchmark JSON of send_bench and the JSON of
whole_process.py) into bench/README.md and the chart of burst time against contacts."""

import argparse
import json
import math
import os
import subprocess
import time

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load_benchmarks(path):
    """run_name -> entry; the median of the repetitions where there are several."""
    with open(path) as f:
        data = json.load(f)
    plain, medians = {}, {}
    for b in data["benchmarks"]:
        name = b["run_name"].replace("/real_time", "")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        else:
            plain.setdefault(name, b)
    plain.update(medians)
    return data["context"], plain


def ms(entry):
    return entry["real_time"] * TO_MS[entry["time_unit"]]


def us(entry):
    return ms(entry) * 1000


def fmt(value, digits=1):
    return "n/a" if value is None else ("%." + str(digits) + "f") % value


def paired_table(b, sizes):
    """The four ways taken in turn within each iteration: the figures for the ratio."""
    rows = ["| contacts | layer broadcast | plain Ice, one after another | plain Ice, all at once (futures) "
            "| plain Ice, all at once (callbacks) | layer / better plain |",
            "|---:|---:|---:|---:|---:|---:|"]
    verdicts = []
    for n in sizes:
        p = b["send_paired/contacts:%d" % n]
        verdicts.append((n, p["layer_over_better_plain"]))
        rows.append("| %d | %s µs | %s µs | %s µs | %s µs | **%.3f** |" % (
            n, fmt(p["layer_us"]), fmt(p["ice_sequential_us"]), fmt(p["ice_async_us"]),
            fmt(p["ice_async_callbacks_us"]), p["layer_over_better_plain"]))
    return "\n".join(rows), verdicts


def cpu_table(b, sizes):
    """Each way as a benchmark of its own, with the whole process's CPU per send."""
    rows = ["| contacts | layer broadcast | plain Ice, one after another | plain Ice, all at once (futures) "
            "| plain Ice, all at once (callbacks) |", "|---:|---:|---:|---:|---:|"]
    for n in sizes:
        key = "send/%%s/contacts:%d" % n
        cells = []
        for way in ("layer_broadcast", "ice_sequential", "ice_async", "ice_async_callbacks"):
            e = b[key % way]
            cells.append("%s µs (CPU %s µs)" % (fmt(us(e)), fmt(e["process_cpu_us"])))
        rows.append("| %d | %s |" % (n, " | ".join(cells)))
    return "\n".join(rows)


def share(fraction, tick_percent):
    """A share of one core in percent; below one clock tick, as a bound."""
    if fraction <= 0:
        return "< %.3f%% (no clock tick in the window)" % tick_percent
    return "%.3f%%" % (100 * fraction)


def burst_sizes(b):
    return sorted(int(k.rsplit(":", 1)[1]) for k in b if k.startswith("burst/layer_broadcast/"))


def chart(b, whole, png, workdir):
    """Burst time against contacts: the layer, one call at a time, and the groups of nodes."""
    data = os.path.join(workdir, "burst.dat")
    groups = os.path.join(workdir, "groups.dat")
    with open(data, "w") as f:
        for n in burst_sizes(b):
            f.write("%d %f %f\n" % (n, ms(b["burst/layer_broadcast/contacts:%d" % n]),
                                    ms(b["burst/ice_sequential/contacts:%d" % n])))
    with open(groups, "w") as f:
        for g in group_results(whole):
            if g["burst_span_ms_median"] is not None:
                f.write("%d %f\n" % (g["contacts_each"], g["burst_span_ms_median"]))
    script = """
set terminal png size 900,560
set output '%s'
set title 'One burst (10 x sendDouble + sendInt) against the number of contacts, loopback'
set xlabel 'contacts'
set ylabel 'burst time (ms)'
set key left top
set grid
plot '%s' using 1:2 with linespoints lw 2 title 'layer broadcast (all contacts at once)', \\
     '%s' using 1:3 with linespoints lw 2 title 'plain Ice, one twoway call at a time', \\
     '%s' using 1:2 with points pt 7 ps 1.5 title 'group of nodes: burst span at receivers (median)'
""" % (png, data, data, groups)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def group_results(whole):
    return sorted((v for k, v in whole.items() if k.startswith("group_")), key=lambda g: g["nodes"])


def growth_per_contact(b):
    """Least-squares slope of layer burst time over contacts, in ms per contact."""
    pts = [(n, ms(b["burst/layer_broadcast/contacts:%d" % n])) for n in burst_sizes(b)]
    mx = sum(x for x, _ in pts) / len(pts)
    my = sum(y for _, y in pts) / len(pts)
    return sum((x - mx) * (y - my) for x, y in pts) / sum((x - mx) ** 2 for x, _ in pts)


def report(b, ctx, whole, command, chart_name, long_run):
    cores = whole.get("cores") or ctx.get("num_cpus")
    out = []
    w = out.append
    w("# Benchmarks: what a value costs\n")
    w("Made by `%s` on %s; every figure below comes from that one run, on a machine with **%s cores** "
      "(%s MHz, load average at the start %s). All traffic is on loopback (127.0.0.1). Absolute times "
      "depend on the machine and on what else runs on it; the ratios, measured side by side in the same "
      "run, are the figures to compare. Debian's Google Benchmark library calls itself a debug build (%s); that "
      "touches only the harness's bookkeeping, the code measured is built RelWithDebInfo (-O2).\n" % (
          command, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cores, ctx.get("mhz_per_cpu"),
          ", ".join("%.1f" % x for x in ctx.get("load_avg", [])), ctx.get("library_build_type")))
    w("Run it with `bench/run` from the repository root (`bench/run --long` for the 10-minute memory check). "
      "It installs what is missing (Debian packages, with apt-get update first), builds in `build-bench/` with "
      "`-DCOLLAB_BUILD_BENCH=ON`, runs `send_bench` (Google Benchmark, 3 repetitions of every benchmark in random interleaved order, medians shown; raw JSON "
      "in `build-bench/results/`) and `bench/whole_process.py` (whole processes, read from /proc), and "
      "rewrites this file and `%s`. A default run takes about 5 minutes once built. The benchmarks are not "
      "among the tests; `.ci/run` only builds them, so that they keep compiling.\n" % chart_name)
    w("Every contact in `send_bench` is a `bench-peer` process of its own, serving one Contact object on its own "
      "port, so each contact has its own connection. The layer's figures are `collab::broadcast` over a "
      "`collab::ContactList`, with the call `CollabLayer::sendInt` makes; plain Ice is the generated proxy "
      "called with `receiveInt` in a loop, or with `receiveIntAsync` for all contacts and then waiting for every "
      "future (or, in the form the layer uses, for every completion callback on one counter). All use the node's own Ice settings and the same communicator and connections. *Process CPU* is "
      "the whole benchmark process's CPU (all threads) per iteration.\n")

    # 1. Sends
    w("## 1. One send to N contacts\n")
    table, verdicts = paired_table(b, [1, 10, 100])
    w("The four ways are taken in turn within every iteration (the order rotating), so that changes of the "
      "machine's load during the run fall on all of them alike; times are the mean per send, medians over the "
      "repetitions:\n")
    w(table + "\n")
    w("Each way also ran as a benchmark of its own, time per send and the whole process's CPU per send "
      "(these times drift with the machine's load from one benchmark to the next; the ratio above is the one "
      "to read):\n")
    w(cpu_table(b, [1, 10, 100]) + "\n")
    w("Contacts that answer slowly (each a bench-peer that holds the value before replying), 10 contacts:\n")
    slow_rows = ["| case | layer broadcast | plain Ice, one after another | plain Ice, all at once (async) |",
                 "|---|---:|---:|---:|"]
    for group, label in (("send_all_slow_5ms", "all ten hold 5 ms"), ("send_one_slow_20ms", "one holds 20 ms, nine do not")):
        key = group + "/%s/contacts:10"
        slow_rows.append("| %s | %s ms | %s ms | %s ms |" % (
            label, fmt(ms(b[key % "layer_broadcast"]), 2), fmt(ms(b[key % "ice_sequential"]), 2),
            fmt(ms(b[key % "ice_async"]), 2)))
    w("\n".join(slow_rows) + "\n")

    # 2. Receiving
    w("## 2. A received value: dispatch and printed line\n")
    pd, sd = b["receive/direct_dispatch/node_servant"], b["receive/direct_dispatch/silent_servant"]
    pt, st = b["receive/twoway_call/node_servant"], b["receive/twoway_call/silent_servant"]
    line_ns = (pd["real_time"] - sd["real_time"]) * TO_MS[pd["time_unit"]] * 1e6
    w("| | node's servant (`ContactI`, prints the line) | servant that prints nothing | difference |")
    w("|---|---:|---:|---:|")
    w("| `receiveInt` called directly, standard output to /dev/null | %s ns | %s ns | %s ns |" % (
        fmt(ms(pd) * 1e6, 0), fmt(ms(sd) * 1e6, 1), fmt(line_ns, 0)))
    w("| twoway `receiveInt` from another process, loopback | %s µs | %s µs | %s µs |\n" % (
        fmt(us(pt)), fmt(us(st)), fmt(us(pt) - us(st))))
    w("The line (an `ostringstream`, one `write` and a flush under the output lock) costs about %s ns, "
      "%.1f%% of a loopback round trip of a silent servant. The round trips differ by more or less than that "
      "from run to run, as two separate processes do; the direct call is the one that isolates the line.\n" % (fmt(line_ns, 0), 100 * line_ns / (us(st) * 1000)))

    # 3. Idle CPU
    idle = whole["idle"]
    w("## 3. CPU of an idle node\n")
    w("Over %d s, as a share of one core (from utime+stime in /proc/PID/stat; one clock tick is %.3f%% of a "
      "core over this window); the three nodes below ran at the same time:\n" % (
          idle["seconds"], 100.0 / idle["clock_ticks"] / idle["seconds"]))
    w("| node | share of one core |")
    w("|---|---:|")
    tick = 100.0 / idle["clock_ticks"] / idle["seconds"]
    w("| no contacts (20 empty sends every 2 s) | %s |" % share(idle["no_contacts_core_share"], tick))
    w("| three contacts that print nothing (bench-peer): its own bursts only | %s |" % share(
        idle["three_silent_contacts_core_share"], tick))
    w("| one of a group of four nodes: bursts sent to three, bursts of three received and printed | %s |\n" % share(
        idle["group_of_four_core_share"], tick))
    b3 = b["burst/layer_broadcast/contacts:3"]
    w("Against the node's work when sending: one burst to 3 contacts costs %s ms of process CPU in `send_bench`, and a "
      "process that sends bursts without pause uses %.2f of a core (the `core_share` of the burst benchmarks, "
      "%.2f to %.2f over 1 to 100 contacts). The node bursts once every 2 s, so its sending is a small "
      "fraction of that. The idle node has %d threads (the driver and Ice's pools); between bursts it sleeps "
      "to the next whole second.\n" % (
          fmt(b3["process_cpu_us"] / 1000, 2), b3["core_share"],
          min(b["burst/layer_broadcast/contacts:%d" % n]["core_share"] for n in burst_sizes(b)),
          max(b["burst/layer_broadcast/contacts:%d" % n]["core_share"] for n in burst_sizes(b)),
          idle["threads_of_idle_node"]))

    # 4. Memory
    w("## 4. Memory\n")
    w("Resident size (VmRSS) of a node with no configured peers, before and after 10,000 `announce` calls "
      "from a bench-peer, and after %s s of sending bursts to those contacts (they all answer):\n" % "8")
    w("| announcements | before | after announcing | bytes per entry | peak while sending | after sending | bytes per entry, after sending |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for key, label in (("memory_distinct", "10,000 distinct contacts"), ("memory_same", "one contact 10,000 times")):
        m = whole[key]
        w("| %s | %d kB | %d kB | %s | %d kB | %d kB | %s |" % (
            label, m["rss_kb_before"], m["rss_kb_after_announcing"], fmt(m["bytes_per_entry"], 0),
            m["rss_kb_peak_while_sending"], m["rss_kb_after_sending"], fmt(m["bytes_per_entry_while_sending"], 0)))
    s = whole["memory_steady"]
    w("\nA steady group of %d nodes, resident size sampled every 5 s for %.0f s%s:\n" % (
        s["nodes"], s["seconds"], "" if long_run else " (the default; `bench/run --long` runs it for 10 minutes)"))
    w("| node | first sample | middle | last | growth over the second half |")
    w("|---|---:|---:|---:|---:|")
    for i in range(s["nodes"]):
        w("| %d | %d kB | %d kB | %d kB | %+d kB |" % (
            i + 1, s["rss_kb_first"][i], s["rss_kb_middle"][i], s["rss_kb_last"][i], s["growth_kb_second_half"][i]))
    w("")

    # 5. Groups and the chart
    w("## 5. Groups of nodes on loopback, every node listing every other\n")
    w("All nodes of a group are started at once. *Reached* is the time from the launch until every node has "
      "printed a value from every other node. The burst span is the time between the first and the last value "
      "of one burst as a receiver prints it (all pairs, over a %s s window); CPU is the sum over all nodes "
      "in that window.\n" % fmt(group_results(whole)[0]["window_seconds"], 0) if group_results(whole) else "")
    w("| nodes | all reached | reached after | burst span, median | burst span, 90th pct | total CPU (cores) | per node | list entries per contact (median / max) | RSS per node |")
    w("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for g in group_results(whole):
        w("| %d | %s | %s s | %s ms | %s ms | %s | %.2f%% | %s / %s | %d kB |" % (
            g["nodes"], "yes" if g["all_reached"] else "NO", fmt(g["reach_seconds"], 2),
            fmt(g["burst_span_ms_median"]), fmt(g["burst_span_ms_p90"]), fmt(g["total_cpu_cores"], 3),
            100 * g["cpu_core_share_per_node"], fmt(g["entries_per_contact_median"], 1),
            fmt(g["entries_per_contact_max"], 1), g["rss_kb_median"]))
    for g in group_results(whole):
        if g.get("pairs_never_reached"):
            w("\nIn the group of %d, %d pairs (receiver<-sender) had printed no value after %s s: %s. Peers that "
              "failed at start-up: %d; nodes that had exited: %s." % (
                  g["nodes"], len(g["pairs_never_reached"]), fmt(g["reach_seconds"], 0),
                  ", ".join("%d<-%d" % tuple(p) for p in g["pairs_never_reached"][:10]),
                  g.get("peers_failed_at_start", 0),
                  "; ".join("node %d, status %s: %s" % tuple(e) for e in g.get("nodes_exited", [])) or "none"))
    w("\n![Burst time against the number of contacts](%s)\n" % chart_name)
    rows = ["| contacts | layer burst | one call at a time | ratio |", "|---:|---:|---:|---:|"]
    for n in burst_sizes(b):
        lay, seq = ms(b["burst/layer_broadcast/contacts:%d" % n]), ms(b["burst/ice_sequential/contacts:%d" % n])
        rows.append("| %d | %s ms | %s ms | %.1f |" % (n, fmt(lay, 2), fmt(seq, 2), seq / lay))
    w("\n".join(rows) + "\n")
    slope = growth_per_contact(b)
    w("Burst time grows linearly with the number of contacts: about %s ms per contact per burst (%s µs per "
      "call, 20 calls per burst), fitted over 1 to %d contacts. That is the sender's CPU per call, not the round "
      "trip: one call at a time costs a full round trip per contact and grows %.1f times faster at %d contacts.\n" % (
          fmt(slope, 3), fmt(slope * 1000 / 20, 1), burst_sizes(b)[-1],
          ms(b["burst/ice_sequential/contacts:%d" % burst_sizes(b)[-1]]) / ms(b["burst/layer_broadcast/contacts:%d" % burst_sizes(b)[-1]]),
          burst_sizes(b)[-1]))

    spans = [g for g in group_results(whole) if g["burst_span_ms_median"]]
    if len(spans) >= 2:
        lo, hi = spans[0], spans[-1]
        exponent = math.log(hi["burst_span_ms_median"] / lo["burst_span_ms_median"]) / math.log(
            hi["contacts_each"] / lo["contacts_each"])
        w("In the groups, where every node bursts in the same whole second and every node is also receiving, the "
          "median burst span grows from %s ms with %d contacts to %s ms with %d: as contacts^%.1f. Each node's own "
          "sends grow linearly, but the group's work grows with the square of its size (every node sends to every "
          "other%s), and all of it lands on the same %s cores at the same moment.\n" % (
              fmt(lo["burst_span_ms_median"]), lo["contacts_each"], fmt(hi["burst_span_ms_median"]),
              hi["contacts_each"], exponent,
              ", and a median of %s list entries per contact in the largest group multiplies that" % fmt(
                  hi["entries_per_contact_median"], 1) if (hi["entries_per_contact_median"] or 1) > 1 else "",
              cores))

    # Closing note
    w("## Where the node stands\n")
    worst = max(r for _, r in verdicts)
    w("- **Send within 10%% of the better plain-Ice program:** %s. Layer / better plain: %s." % (
        "met at every size" if worst <= 1.10 else "not met everywhere",
        ", ".join("%.2f at %d" % (r, n) for n, r in verdicts)))
    a5 = b["send_all_slow_5ms/layer_broadcast/contacts:10"]
    o20 = b["send_one_slow_20ms/layer_broadcast/contacts:10"]
    slowest_ok = ms(a5) < 10 and ms(o20) < 25
    w("- **A send grows with the slowest contact's round trip, not with their sum:** %s. Ten contacts that "
      "each hold 5 ms take %s ms per send (one at a time: %s ms); with one contact holding 20 ms the send takes "
      "%s ms." % ("met" if slowest_ok else "not met", fmt(ms(a5), 2), fmt(ms(b["send_all_slow_5ms/ice_sequential/contacts:10"]), 2), fmt(ms(o20), 2)))
    w("- **Cost of the printed line:** about %s ns per received value, %.1f%% of a loopback round trip." % (
        fmt(line_ns, 0), 100 * line_ns / (us(st) * 1000)))
    idle_max = max(idle["no_contacts_core_share"], idle["three_silent_contacts_core_share"])
    w("- **Idle CPU under 1%% of a core:** %s: %s with no contacts, %s with three." % (
        "met" if idle_max < 0.01 else "not met", share(idle["no_contacts_core_share"], tick),
        share(idle["three_silent_contacts_core_share"], tick)))
    md = whole["memory_distinct"]
    w("- **Memory:** about %s bytes of resident size per contact entry (distinct contacts; %s bytes when the "
      "same contact is announced again and again). Largest growth over the second half of the steady run: %+d kB." % (
          fmt(md["bytes_per_entry"], 0), fmt(whole["memory_same"]["bytes_per_entry"], 0),
          max(s["growth_kb_second_half"])))
    gs = group_results(whole)
    if gs:
        big = gs[-1]
        w("- **Scale:** a group of %d nodes %s after %s s, bursts span %s ms at the median, and the whole group "
          "uses %s of a core." % (
              big["nodes"], "had all reached each other" if big["all_reached"] else "had NOT all reached each other",
              fmt(big["reach_seconds"], 1), fmt(big["burst_span_ms_median"]), fmt(big["total_cpu_cores"], 2)))
    w("")
    w("**What limits it.** A send waits for the slowest reply, so one slow contact sets the pace of every send "
      "(bounded by the 2 s invocation timeout and then by the back-off). With fast contacts the bound is the "
      "sender's CPU per call (marshalling, the reply's dispatch on Ice's client thread pool, the completion "
      "callbacks), which makes a burst grow linearly with the contact list. The time to reach each other is set "
      "by the driver's clock: a burst starts only when the whole-second clock is 2 s past the last one. The list "
      "keeps every announcement: a node that restarts grows its peers' lists by one entry each time, and two nodes "
      "that are both up when each starts reaching the other each stand in the other's list twice%s, and then "
      "receive every value twice.\n" % (
          " (the entries-per-contact column: up to %s in these groups)" % fmt(max(
              g["entries_per_contact_max"] or 0 for g in gs), 0) if gs else ""))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--send", required=True)
    parser.add_argument("--whole", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--chart", required=True)
    parser.add_argument("--command", default="bench/run")
    parser.add_argument("--long", action="store_true")
    args = parser.parse_args()
    ctx, b = load_benchmarks(args.send)
    with open(args.whole) as f:
        whole = json.load(f)
    chart(b, whole, os.path.abspath(args.chart), os.path.dirname(os.path.abspath(args.send)))
    with open(args.readme, "w") as f:
        f.write(report(b, ctx, whole, args.command, os.path.basename(args.chart), args.long))


if __name__ == "__main__":
    main()
