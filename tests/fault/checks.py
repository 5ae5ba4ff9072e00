"""What must hold through a fault, judged from the figures that group.run_fault measured,
and the table of those figures."""

import statistics

RSS_GROWTH_LIMIT_KB = 4096  # the few entries a restart adds cost far less than this
SPAN_FACTOR = 2.0  # a healthy pair's median burst span in a fault, against the fault-free one
SPAN_FLOOR = 0.015  # seconds the fault-free median may grow by in any case: a busy machine
# adds a few milliseconds to a median (at most 3 ms seen), while a send held up by a faulty
# contact for 20 ms a value grew it by 20 to 280 ms; a factor alone would turn the scheduling
# noise of sub-millisecond spans into failures


def names(pair):
    return "%d<-%d" % (pair[0] + 1, pair[1] + 1)


def describe(counts):
    return ", ".join("%s %d" % (names(p), c[0]) for p, c in sorted(counts.items()))


def judge_baseline(baseline, expected):
    """Fault-free, every pair gets every burst (expected per window), each whole."""
    return ["fault-free: %s got %d whole bursts (of %d) and %d pieces"
            % (names(p), c[0], expected, c[1])
            for p, c in sorted(baseline.items()) if c[0] != expected or c[1]]


def span_limit(baseline_median):
    return max(SPAN_FACTOR * baseline_median, baseline_median + SPAN_FLOOR)


def ms(seconds):
    return "%.1f ms" % (1000 * seconds)


def judge(fault, result, baseline, baseline_span, min_share, recovery_limit):
    """Returns (row for the figures table, list of problems). baseline_span is the median
    span of the fault-free bursts."""
    problems = []
    shares = {}
    late = 0
    for pair, (whole, broken, copies, stray) in sorted(result["window"].items()):
        late += stray
        base = baseline[pair][0]
        shares[pair] = whole / base if base else 0.0
        expected = result["expected_copies"][pair]
        if shares[pair] < min_share:
            problems.append("%s got %d whole bursts, %.0f%% of the fault-free %d"
                            % (names(pair), whole, 100 * shares[pair], base))
        if broken:
            problems.append("%s got %d bursts that were not whole" % (names(pair), broken))
        if copies - {expected}:
            problems.append("%s got each value %s times, expected %d"
                            % (names(pair), sorted(copies), expected))
    times = {}
    for pair, found in sorted(result["recovery"].items()):
        if found is None:
            problems.append("%s: no whole burst within %.0f s after healing"
                            % (names(pair), recovery_limit + 5))
            continue
        times[pair], copies = found
        if times[pair] >= recovery_limit:
            problems.append("%s: first whole burst %.1f s after healing" % (names(pair), times[pair]))
        if copies != result["expected_copies"][pair]:
            problems.append("%s: after healing each value came %d times, expected %d"
                            % (names(pair), copies, result["expected_copies"][pair]))
    spans = result["spans"]
    span_median = statistics.median(spans) if spans else None
    if span_median is not None and span_median > span_limit(baseline_span):
        problems.append("healthy pairs' median burst span %s, above %s (fault-free median %s)"
                        % (ms(span_median), ms(span_limit(baseline_span)), ms(baseline_span)))
    problems += judge_reports(fault, result)
    passed_over = sum(r[2] for reports in result["trouble"].values() for r in reports.values())
    worst = min(shares, key=shares.get)
    slowest = max(times, key=times.get) if times else None
    print("%s: healthy pairs %s; burst span median %s, max %s; late values %d; values passed "
          "over %d; recovery %s" % (
              fault["name"], ", ".join("%s %.0f%%" % (names(p), 100 * v) for p, v in shares.items()),
              ms(span_median or 0), ms(max(spans, default=0)), late, passed_over,
              ", ".join("%s %.1f s" % (names(p), t) for p, t in times.items())))
    row = {"fault": fault["name"], "share": shares[worst], "worst_pair": worst,
           "bursts": result["window"][worst][0], "base": baseline[worst][0],
           "span_median": span_median, "span_max": max(spans, default=None),
           "recovery": times.get(slowest), "slowest": slowest, "late": late,
           "passed_over": passed_over}
    return row, problems


def judge_reports(fault, result):
    """Each contact's trouble is reported once when it starts and once when it ends; every
    healthy node reports the trouble of a contact that fails for the whole window."""
    problems = []
    for node, reports in sorted(result["trouble"].items()):
        for name, (began, ended, _) in sorted(reports.items()):
            if began > 1 or ended != began:
                problems.append("node %d reported %s failing %d times and answering %d times"
                                % (node + 1, name, began, ended))
        for line in result["other_errors"][node]:
            problems.append("node %d wrote on stderr: %s" % (node + 1, line))
    for observer, contact in healthy_pairs(result):
        address = " -h 10.77.0.%d " % (contact + 1)
        for name, (began, _, _) in result["trouble"][observer].items():
            if began and address in name + " ":
                problems.append("node %d reported healthy node %d failing" % (observer + 1, contact + 1))
    if fault["heal_after"] is not None:
        return problems  # a short fault may fall between two bursts and go unseen
    for observer, contact in trouble_pairs(result):
        address = " -h 10.77.0.%d " % (contact + 1)
        seen = [n for n, (began, _, _) in result["trouble"][observer].items()
                if began and address in n + " "]
        if not seen:
            problems.append("node %d did not report the trouble of node %d" % (observer + 1, contact + 1))
    return problems


def healthy_pairs(result):
    return sorted(result["window"])


def trouble_pairs(result):
    if result["sides"]:
        a, b = result["sides"]
        return [(o, c) for o in a for c in b] + [(o, c) for o in b for c in a]
    victim = result["victims"][0]
    return [(o, victim) for o in range(len(result["trouble"])) if o != victim]


class MemoryWatch:
    """VmRSS of each node process, first and latest sample."""

    def __init__(self, group):
        self.group = group
        self.first, self.last = {}, {}
        self.sample("fault-free")

    def sample(self, when):
        problems = []
        for node in self.group.nodes:
            if not node.running():
                continue
            kb = vmrss_kb(node.pid())
            self.first.setdefault(node, kb)
            self.last[node] = kb
            if kb - self.first[node] > RSS_GROWTH_LIMIT_KB:
                problems.append("after %s: pid %d grew from %d kB to %d kB"
                                % (when, node.pid(), self.first[node], kb))
        return problems

    def lines(self):
        return ["- pid %d (%s): %d kB -> %d kB" % (n.pid(), n.dir, self.first[n], self.last[n])
                for n in self.first]


def vmrss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def figures_table(rows, baseline, baseline_spans, window, memory, load):
    base = sorted({c[0] for c in baseline.values()})
    median = statistics.median(baseline_spans) if baseline_spans else 0.0
    out = ["Fault suite figures: 4 nodes, each on a network namespace of its own; a %.0f s window "
           "per fault; %s. Fault-free, each pair got %s whole bursts per window; burst span "
           "(first to last line of a burst at its receiver) median %s, max %s; limit per "
           "fault for the healthy pairs' median: %s." % (
               window, load.describe(),
               " to ".join(str(b) for b in (base[0], base[-1])) if len(base) > 1 else base[0],
               ms(median), ms(max(baseline_spans, default=0)), ms(span_limit(median))),
           "",
           "| Fault | Bursts received, share of the fault-free rate (worst healthy pair) "
           "| Burst span at healthy pairs, median / max "
           "| Recovery of the faulty node (slowest pair) | Values passed over (all reports) "
           "| Late values at healthy nodes |",
           "|---|---|---|---|---|---|"]
    for row in rows:
        recovery = ("%.1f s (%s)" % (row["recovery"], names(row["slowest"]))
                    if row["recovery"] is not None else "none")
        span = ("%s / %s" % (ms(row["span_median"]), ms(row["span_max"]))
                if row["span_median"] is not None else "none")
        out.append("| %s | %.0f%% (%s: %d of %d) | %s | %s | %d | %d |" % (
            row["fault"], 100 * row["share"], names(row["worst_pair"]), row["bursts"], row["base"],
            span, recovery, row["passed_over"], row["late"]))
    out += ["", "Late values: values that arrived outside every whole burst, alone or next to "
            "one, while the pair lost no burst; a request held up in a cut network reaches its "
            "receiver when the network heals (TCP retransmits it), long after its call timed "
            "out. Values passed over: the sum of N over the nodes' "
            "\"answers again (N values passed over)\" reports in the fault's window and its healing.",
            "", "Resident memory of each node process (first sample after the fault-free window, "
            "last after the last fault):"] + memory.lines()
    return "\n".join(out) + "\n"
