"""Turns the results of one bench/run (Google Benchmark JSON of send_bench and the JSON of
whole_process.py) into bench/README.md and the chart of burst time against contacts."""

import argparse
import json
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


def paired_cpu_table(b, sizes):
    """The process's CPU during each way in the same interleaved iterations; None when the
    benchmark did not record it."""
    if "layer_cpu_us" not in b["send_paired/contacts:%d" % sizes[0]]:
        return None
    rows = ["| contacts | layer broadcast | plain Ice, one after another | plain Ice, all at once (futures) "
            "| plain Ice, all at once (callbacks) | layer / better plain at once |",
            "|---:|---:|---:|---:|---:|---:|"]
    for n in sizes:
        p = b["send_paired/contacts:%d" % n]
        rows.append("| %d | %s µs | %s µs | %s µs | %s µs | **%.3f** |" % (
            n, fmt(p["layer_cpu_us"]), fmt(p["ice_sequential_cpu_us"]), fmt(p["ice_async_cpu_us"]),
            fmt(p["ice_async_callbacks_cpu_us"]), p["layer_cpu_over_plain_at_once"]))
    return "\n".join(rows)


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


def chart(b, scale, png, workdir):
    """Burst time against contacts: the layer, one call at a time, and the groups of nodes."""
    data = os.path.join(workdir, "burst.dat")
    groups = os.path.join(workdir, "groups.dat")
    with open(data, "w") as f:
        for n in burst_sizes(b):
            at_once = b.get("burst/ice_async/contacts:%d" % n)
            f.write("%d %f %f %s\n" % (n, ms(b["burst/layer_broadcast/contacts:%d" % n]),
                                       ms(b["burst/ice_sequential/contacts:%d" % n]),
                                       "%f" % ms(at_once) if at_once else "NaN"))
    with open(groups, "w") as f:
        for size, runs in scale_by_size(scale):
            spans = [r["burst_span_ms_median"] for r in runs if r["burst_span_ms_median"] is not None]
            if spans:
                f.write("%d %f\n" % (size - 1, sorted(spans)[len(spans) // 2]))
    script = """
set terminal png size 900,560
set output '%s'
set title 'One burst (10 x sendDouble + sendInt) against the number of contacts, loopback'
set xlabel 'contacts (log scale)'
set ylabel 'burst time (ms, log scale)'
set key left top
set grid
set logscale xy
plot '%s' using 1:2 with linespoints lw 2 title 'layer broadcast (all contacts at once)', \\
     '%s' using 1:3 with linespoints lw 2 title 'plain Ice, one twoway call at a time', \\
     '%s' using 1:4 with linespoints lw 2 title 'plain Ice, all calls at once', \\
     '%s' using 1:2 with points pt 7 ps 1.5 title 'group of nodes: burst span at receivers (median)'
""" % (png, data, data, data, groups)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def scale_by_size(scale):
    """[(nodes, [run, ...])] in order of size, the runs in the order they ran."""
    sizes = {}
    for r in scale.get("runs", []):
        sizes.setdefault(r["nodes"], []).append(r)
    return sorted(sizes.items())


def load_text(load):
    return ", ".join("%.1f" % x for x in load)


def growth_per_contact(b):
    """Least-squares slope of layer burst time over contacts, in ms per contact."""
    pts = [(n, ms(b["burst/layer_broadcast/contacts:%d" % n])) for n in burst_sizes(b)]
    mx = sum(x for x, _ in pts) / len(pts)
    my = sum(y for _, y in pts) / len(pts)
    return sum((x - mx) * (y - my) for x, y in pts) / sum((x - mx) ** 2 for x, _ in pts)


def report(b, ctx, whole, scale, frozen, command, chart_name, long_run, flood=None):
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
    w("Run it with `bench/run` from the repository root (`bench/run --long` for the 10-minute memory checks). "
      "It installs what is missing (Debian packages, with apt-get update first), builds in `build-bench/` with "
      "`-DCOLLAB_BUILD_BENCH=ON`, runs `send_bench` (Google Benchmark, 5 repetitions of at least 1 s of every benchmark in random interleaved order, medians shown; raw JSON "
      "in `build-bench/results/`) and `bench/whole_process.py` (whole processes, read from /proc), and "
      "rewrites this file and `%s`; `bench/group_scale.py` and `bench/frozen_contact.py` (groups of nodes, a frozen contact) run in it too and can be run alone (`--help`). A default run takes about 16 minutes once built, `--long` about 30. The benchmarks are not "
      "among the tests; `.ci/run` only builds them, so that they keep compiling.\n" % chart_name)
    w("Every contact in `send_bench` is a `bench-peer` process of its own, serving one Contact object on its own "
      "port, so each contact has its own connection. The layer's figures are `collab::broadcast` over a "
      "`collab::ContactList`, with the call `CollabLayer::sendInt` makes, followed by `ContactList::waitForCalls` "
      "(the broadcast returns as soon as it has started its calls; waiting for them makes it comparable; like the plain-Ice "
      "ways, it waits without a time bound); plain Ice is the generated proxy "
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
    cpu_paired = paired_cpu_table(b, [1, 10, 100])
    if cpu_paired:
        w("The whole process's CPU (all threads, Ice's included) during each way, in the same iterations, per "
          "send; the ratio is the layer's over the better of the two plain-Ice ways that also start every call "
          "at once:\n")
        w(cpu_paired + "\n")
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
    kinds = [(mode, kind) for kind in ("answering", "refusing", "silent") for mode in ("distinct", "same")
             if "memory_%s_%s" % (mode, kind) in whole]
    settle = whole["memory_%s_%s" % kinds[0]]["settle_seconds"] if kinds else 0
    w("Resident size (VmRSS) of a node with no configured peers, before and after 10,000 `announce` calls "
      "from a bench-peer, and over %.0f s of sending bursts to those entries (sampled every 0.25 s). The "
      "announced proxies name a port that answers every call, one where nothing listens (refusing), or one "
      "that takes connections and requests and never answers (silent); as 10,000 distinct identities, or one "
      "proxy 10,000 times. *Node CPU* is the node's CPU from its start to the end of the sending:\n" % settle)
    w("| announced | contact | before | after announcing | peak while sending | bytes per entry, after announcing "
      "| bytes per entry, peak while sending | node CPU |")
    w("|---|---|---:|---:|---:|---:|---:|---:|")
    for mode, kind in kinds:
        m = whole["memory_%s_%s" % (mode, kind)]
        w("| %s | %s | %d kB | %d kB | %d kB | %s | %s | %.1f s |" % (
            "10,000 distinct identities" if mode == "distinct" else "one proxy 10,000 times", kind,
            m["rss_kb_before"], m["rss_kb_after_announcing"], m["rss_kb_peak_while_sending"],
            fmt(m["bytes_per_entry"], 0), fmt(m["bytes_per_entry_peak"], 0), m["node_cpu_seconds"]))
    s = whole["memory_steady"]
    w("\nA steady group of %d nodes, resident size sampled every 5 s for %.0f s%s:\n" % (
        s["nodes"], s["seconds"], "" if long_run else " (the default; `bench/run --long` runs it for 10 minutes)"))
    w("| node | first sample | middle | last | growth over the second half |")
    w("|---|---:|---:|---:|---:|")
    for i in range(s["nodes"]):
        w("| %d | %d kB | %d kB | %d kB | %+d kB |" % (
            i + 1, s["rss_kb_first"][i], s["rss_kb_middle"][i], s["rss_kb_last"][i], s["growth_kb_second_half"][i]))
    f = frozen
    if f:
        w("\nA node sending to a contact that is frozen (SIGSTOP) for %.0f s%s, with a second contact that answers "
          "throughout: three nodes on loopback that list each other, run alongside the whole-process figures above; the sender's resident size, open descriptors "
          "and threads sampled every %.0f s (load average at the start %s):\n" % (
              f["freeze_seconds"], "" if long_run else " (the default; `bench/run --long` freezes it for 10 minutes)",
              f["sample_every_seconds"], load_text(f["load_average_at_start"])))
        w("| | at the freeze | max | at the end | after the thaw |")
        w("|---|---:|---:|---:|---:|")
        w("| sender's VmRSS | %d kB | %d kB | %d kB | %d kB |" % (
            f["rss_kb_at_freeze"], f["rss_kb_max"], f["rss_kb_at_end"], f["rss_kb_after_thaw"]))
        w("| sender's open descriptors | %d | %d | %d | |" % (f["fds_at_freeze"], f["fds_max"], f["fds_at_end"]))
        w("")
        w("Growth over the freeze: %+d kB (%+d kB over its second half); threads at most %d. The healthy contact "
          "printed %d of the %d bursts the sender's cadence gives in that time (%.0f%%); after SIGCONT the frozen "
          "contact printed a whole burst again after %s s. What the sender reported on standard error:\n" % (
              f["growth_kb"], frozen_second_half(f), f["threads_max"], f["healthy_whole_bursts"],
              f["healthy_bursts_expected"], 100 * (f["healthy_share"] or 0),
              fmt(f["recovery_seconds"], 1) if f["recovery_seconds"] is not None else "(not within the bound)"))
        for t, line in f["sender_stderr"][:4]:
            w("    %6.1f s  %s" % (t, line))
        w("")

    if flood:
        w(frozen_flood_section(flood))

    # 5. Groups of nodes
    w("## 5. Groups of nodes on loopback, every node listing every other\n")
    if scale.get("runs"):
        w("`bench/group_scale.py` starts N nodes at once on 127.0.0.1, each with its own port and a `local.cfg` "
          "listing all of them. *Reached* is the time from the launch until every pair has received a whole burst "
          "(10 doubles and 10 ints alternating, double first). Then over a %.0f s window that opens half-way "
          "between two whole seconds: the *cadence kept* by a pair is its whole bursts received over the %d that one "
          "burst every 2 s gives (the lowest pair shown, and how many pairs kept less than 95%%); the *burst span* "
          "is the time from the first to the last value of one whole burst at its receiver (all pairs' bursts); "
          "*CPU* is utime+stime of all nodes over the window, as a share of one core (1500%% would be all %s "
          "cores). The output is read by reader processes (one per 16 nodes, at most 6) whose own CPU (%s of a "
          "core at most) is not in that figure. Runs of every size: %d, one after the other; the load average is the machine's at the start of each run (other "
          "work ran on the machine meanwhile).\n" % (
              scale["window_seconds"], int(scale["window_seconds"] / 2), cores,
              "%.0f%%" % max(r["reader_cpu_core_percent"] for r in scale["runs"]),
              max(len(runs) for _, runs in scale_by_size(scale))))
        w("| nodes | run | reached | time to reach | cadence kept, lowest pair | pairs below 95% | burst span, median "
          "| burst span, p95 | total CPU | per node | RSS per node (median) | load at start |")
        w("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        for size, runs in scale_by_size(scale):
            for r in runs:
                w("| %d | %d | %s | %s s | %.1f%% | %d of %d | %s ms | %s ms | %.0f%% | %.2f%% | %d kB | %s |" % (
                    size, r["run"], "all" if r["all_reached"] else "%d of %d pairs" % (r["pairs_reached"], r["pairs"]),
                    fmt(r["reach_seconds"], 2) if r["reach_seconds"] else "not within %.0f" % scale.get(
                        "reach_timeout_seconds", 60), 100 * (r["cadence_share_min"] or 0), r["pairs_below_95_percent"],
                    r["pairs"], fmt(r["burst_span_ms_median"]), fmt(r["burst_span_ms_p95"]),
                    r["total_cpu_core_percent"], r["cpu_core_percent_per_node"], r["rss_kb_median"],
                    load_text(r["load_average_at_start"])))
        w("")
        odd = [r for r in scale["runs"] if r["nodes_exited"] or r["stderr_lines"] or r["broken_bursts_in_window"]]
        for r in odd:
            w("In run %d of %d nodes: %d broken bursts in the window, %d lines on standard error%s%s." % (
                r["run"], r["nodes"], r["broken_bursts_in_window"], r["stderr_lines"],
                " (first: `%s`)" % r["stderr_first"][0] if r["stderr_first"] else "",
                "; nodes that exited: %s" % r["nodes_exited"] if r["nodes_exited"] else ""))
        dup = max((r["entries_per_contact_max"] or 1) for r in scale["runs"])
        if dup > 1:
            w("\nA receiver can stand more than once in a sender's list (two nodes that reach each other while both "
              "start), and then gets every value that many times in a row (up to %d here); such a burst counts as "
              "one whole burst.\n" % dup)

    # 6. Burst time and the chart
    w("## 6. A burst against the number of contacts\n")
    w("The driver's burst (ten times `sendDouble` then `sendInt`) in `send_bench`: through the layer as the node "
      "sends it (the twenty sends started one after the other, then waiting until every call has ended), as plain "
      "Ice with all its calls started at once and then waiting for every future, and as one twoway call at a "
      "time. The points are the median burst span of the groups above at their receivers.\n")
    w("![Burst time against the number of contacts](%s)\n" % chart_name)
    rows = ["| contacts | layer burst | plain Ice, all calls at once | layer / plain at once | one call at a time "
            "| one at a time / layer |", "|---:|---:|---:|---:|---:|---:|"]
    for n in burst_sizes(b):
        lay, seq = ms(b["burst/layer_broadcast/contacts:%d" % n]), ms(b["burst/ice_sequential/contacts:%d" % n])
        at_once = b.get("burst/ice_async/contacts:%d" % n)
        rows.append("| %d | %s ms | %s | %s | %s ms | %.1f |" % (
            n, fmt(lay, 2), "%s ms" % fmt(ms(at_once), 2) if at_once else "n/a",
            "%.2f" % (lay / ms(at_once)) if at_once else "n/a", fmt(seq, 2), seq / lay))
    w("\n".join(rows) + "\n")
    paired_bursts = sorted(int(k.rsplit(":", 1)[1]) for k in b if k.startswith("burst_paired/"))
    if paired_bursts:
        w("These drift with the machine's load from one benchmark to the next. Taken in turn within every "
          "iteration, the layer's burst against plain Ice with every call at once (time and the process's CPU "
          "per burst):\n")
        w("| contacts | layer burst | plain Ice, all calls at once | layer / plain | layer CPU | plain CPU | layer CPU / plain CPU |")
        w("|---:|---:|---:|---:|---:|---:|---:|")
        for n in paired_bursts:
            p = b["burst_paired/contacts:%d" % n]
            w("| %d | %s ms | %s ms | **%.2f** | %s ms | %s ms | **%.2f** |" % (
                n, fmt(p["layer_ms"], 2), fmt(p["ice_async_ms"], 2), p["layer_over_plain"], fmt(p["layer_cpu_ms"], 2),
                fmt(p["ice_async_cpu_ms"], 2), p["layer_cpu_over_plain"]))
        w("")
    slope = growth_per_contact(b)
    last = burst_sizes(b)[-1]
    w("Burst time grows linearly with the number of contacts: about %s ms per contact per burst (%s µs per "
      "call, 20 calls per burst), fitted over 1 to %d contacts. That is the sender's CPU per call, not the round "
      "trip: one call at a time costs a full round trip per contact and takes %.1f times as long at %d contacts.\n" % (
          fmt(slope, 3), fmt(slope * 1000 / 20, 1), last,
          ms(b["burst/ice_sequential/contacts:%d" % last]) / ms(b["burst/layer_broadcast/contacts:%d" % last]), last))

    # Closing note
    w("## Where the node stands\n")
    worst = max(r for _, r in verdicts)
    w("- **Send within 10%% of the better plain-Ice program:** %s. Layer / better plain: %s." % (
        "met at every size" if worst <= 1.10 else "not met everywhere",
        ", ".join("%.2f at %d" % (r, n) for n, r in verdicts)))
    if cpu_paired:
        w("- **CPU per send against plain Ice starting every call at once** (same iterations): %s." % ", ".join(
            "%.2f at %d" % (b["send_paired/contacts:%d" % n]["layer_cpu_over_plain_at_once"], n) for n in (1, 10, 100)))
    a5 = b["send_all_slow_5ms/layer_broadcast/contacts:10"]
    o20 = b["send_one_slow_20ms/layer_broadcast/contacts:10"]
    slowest_ok = ms(a5) < 10 and ms(o20) < 25
    w("- **A send's calls complete in the slowest contact's round trip, not in their sum:** %s. Ten contacts that "
      "each hold 5 ms take %s ms per send (one at a time: %s ms); with one contact holding 20 ms the send takes "
      "%s ms." % ("met" if slowest_ok else "not met", fmt(ms(a5), 2),
                  fmt(ms(b["send_all_slow_5ms/ice_sequential/contacts:10"]), 2), fmt(ms(o20), 2)))
    w("- **Cost of the printed line:** about %s ns per received value, %.1f%% of a loopback round trip." % (
        fmt(line_ns, 0), 100 * line_ns / (us(st) * 1000)))
    idle_max = max(idle["no_contacts_core_share"], idle["three_silent_contacts_core_share"])
    w("- **Idle CPU under 1%% of a core:** %s: %s with no contacts, %s with three." % (
        "met" if idle_max < 0.01 else "not met", share(idle["no_contacts_core_share"], tick),
        share(idle["three_silent_contacts_core_share"], tick)))
    peaks = [whole["memory_%s_%s" % k]["bytes_per_entry_peak"] for k in kinds]
    w("- **Memory:** %s to %s bytes of resident size per contact entry with bursts going on (at the peak; "
      "goal at most 4 KB whatever the contact does: %s). Largest growth over the second half of the steady "
      "run: %+d kB." % (fmt(min(peaks), 0), fmt(max(peaks), 0), "met" if max(peaks) <= 4096 else "not met",
                        max(s["growth_kb_second_half"])))
    if flood:
        per_entry = [c["bytes_per_entry_peak"] for c in flood.values()]
        w("- **Contacts at frozen ports:** %s to %s bytes per entry at the peak (goal at most 4 KB: %s); calls in "
          "flight at most %d." % (fmt(min(per_entry), 0), fmt(max(per_entry), 0),
                                  "met" if max(per_entry) <= 4096 else "not met",
                                  max(c["calls_in_flight_peak"] for c in flood.values())))
    if f:
        w("- **A frozen contact costs the sender no memory (less than 100 kB of growth over the second half of "
          "the freeze):** %s: %d kB at the freeze, at most %d kB, %d kB after "
          "%.0f s (%+d kB over the second half); the healthy contact kept %.0f%% of its bursts." % (
              "met" if frozen_second_half(f) < 100 else "not met", f["rss_kb_at_freeze"], f["rss_kb_max"],
              f["rss_kb_at_end"], f["freeze_seconds"], frozen_second_half(f), 100 * (f["healthy_share"] or 0)))
    sized = scale_by_size(scale)
    if sized:
        size, runs = sized[-1]
        kept = min(r["cadence_share_min"] or 0 for r in runs)
        ok = all(r["all_reached"] for r in runs) and kept >= 0.95
        w("- **A group of %d reaches itself and every pair keeps at least 95%% of the cadence:** %s (met in %d of %d "
          "runs): time to reach %s; lowest pair %s; bursts span %s ms at the median (p95 %s ms); all nodes together "
          "use %s of one core." % (
              size, "met" if ok else "not met", sum(1 for r in runs if r["all_reached"] and
                                                   (r["cadence_share_min"] or 0) >= 0.95), len(runs),
              " / ".join("%.1f s" % r["reach_seconds"] if r["reach_seconds"] else "not reached" for r in runs),
              " / ".join("%.1f%%" % (100 * (r["cadence_share_min"] or 0)) for r in runs),
              " / ".join(fmt(r["burst_span_ms_median"]) for r in runs),
              " / ".join(fmt(r["burst_span_ms_p95"]) for r in runs),
              " / ".join("%.0f%%" % r["total_cpu_core_percent"] for r in runs)))
    w("")
    w("**What limits it.** A send starts one call per contact entry and returns; a contact that stops answering "
      "holds at most 40 calls per entry and is then passed over, so it costs the others neither time nor the "
      "sender memory. With fast contacts the bound is CPU: the sender's per call (marshalling, the reply's "
      "dispatch on Ice's client thread pool, the completion callbacks) and the receivers' (dispatch and the "
      "printed line). In a group every node bursts in the same whole second and every node sends to every "
      "other, so the group's work grows with the square of its size and lands on the same cores at the same "
      "moment: that sets the burst span of the large groups. The time to reach each other is set by the driver's "
      "clock: a burst starts only when the whole-second clock is 2 s past the last one.%s\n" % overload_note(scale))
    return "\n".join(out)


def overload_note(scale):
    """What the largest group showed when it did not keep its cadence."""
    sized = scale_by_size(scale)
    if not sized:
        return ""
    size, runs = sized[-1]
    failed = [r for r in runs if not r["all_reached"] or (r["cadence_share_min"] or 0) < 0.95]
    if not failed:
        return ""
    return (" The twenty calls of a burst start at once, so the 2 s bound of a call also covers the time a busy "
            "receiver takes to work through the bursts of all its senders. When the group's work in one burst cycle "
            "takes longer than that, as in %d of the %d runs of %d nodes here (total CPU %s of a core, the machine's "
            "load average %s at the start), calls time out; each timeout closes its connection, which ends the other calls in flight on it, the "
            "contact enters its back-off and values are passed over, and the next burst meets a fresh connection "
            "and the same backlog: the nodes' standard error carried %s trouble reports in those runs, bursts "
            "arrived broken and the pairs concerned lost their cadence." % (
                len(failed), len(runs), size, " / ".join("%.0f%%" % r["total_cpu_core_percent"] for r in failed),
                " / ".join("%.0f" % r["load_average_at_start"][0] for r in failed),
                " / ".join(str(r["stderr_lines"]) for r in failed)))


FLOOD_CASES = [("one_port_one_identity", "one identity, announced again and again"),
               ("one_port_one_spelling", "distinct identities, one spelling of the address"),
               ("one_port_many_spellings", "distinct identities, the address in eight spellings"),
               ("many_ports", "distinct identities over many ports")]


def frozen_flood_section(flood):
    """The table of bench/frozen_flood.py: frozen contacts at one port and over many ports."""
    first = next(iter(flood.values()))
    lines = ["\nContacts announced at frozen ports (`bench/frozen_flood.py`: listeners that accept connections and "
             "never read, as a process stopped with SIGSTOP looks), while the node sends bursts to them and to a "
             "healthy node listed in its `local.cfg`, over %.0f s; the calls in flight are the node's own count "
             "(`Calls.InFlight.Peak` of its `CollabCounts` facet):\n" % first["seconds"],
             "| announced | entries | ports | before | after announcing | peak while sending | bytes per entry, peak "
             "| calls in flight, peak | healthy node: whole / broken bursts |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for name, what in FLOOD_CASES:
        c = flood.get(name)
        if c:
            lines.append("| %s | %d | %d | %d kB | %d kB | %d kB | %s | %d | %d / %d |" % (
                what, c["entries"], c["ports"], c["rss_kb_before"], c["rss_kb_after_announcing"],
                c["rss_kb_peak_while_sending"], fmt(c["bytes_per_entry_peak"], 0), c["calls_in_flight_peak"],
                c["healthy_whole_bursts"], c["healthy_broken_bursts"]))
    return "\n".join(lines) + "\n"


def frozen_second_half(f):
    samples = f["samples"]
    return samples[-1]["rss_kb"] - samples[len(samples) // 2]["rss_kb"]



def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--send", required=True)
    parser.add_argument("--whole", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--chart", required=True)
    parser.add_argument("--scale", help="JSON of bench/group_scale.py")
    parser.add_argument("--frozen", help="JSON of bench/frozen_contact.py")
    parser.add_argument("--frozen-flood", help="JSON of bench/frozen_flood.py")
    parser.add_argument("--command", default="bench/run")
    parser.add_argument("--long", action="store_true")
    args = parser.parse_args()
    ctx, b = load_benchmarks(args.send)
    with open(args.whole) as f:
        whole = json.load(f)
    scale, frozen = {}, None
    if args.scale:
        with open(args.scale) as f:
            scale = json.load(f)
    if args.frozen:
        with open(args.frozen) as f:
            frozen = json.load(f)
    flood = None
    if args.frozen_flood:
        with open(args.frozen_flood) as f:
            flood = json.load(f)
    chart(b, scale, os.path.abspath(args.chart), os.path.dirname(os.path.abspath(args.send)))
    with open(args.readme, "w") as f:
        f.write(report(b, ctx, whole, scale, frozen, args.command, os.path.basename(args.chart), args.long, flood))


if __name__ == "__main__":
    main()
