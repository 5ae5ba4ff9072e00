"""What must hold through a fault, judged from the figures that group.run_fault measured,
and the table of those figures."""

RSS_GROWTH_LIMIT_KB = 4096  # the few entries a restart adds cost far less than this


def names(pair):
    return "%d<-%d" % (pair[0] + 1, pair[1] + 1)


def describe(counts):
    return ", ".join("%s %d" % (names(p), c[0]) for p, c in sorted(counts.items()))


def judge_baseline(baseline):
    return ["fault-free: %s got %d whole bursts and %d pieces" % (names(p), c[0], c[1])
            for p, c in sorted(baseline.items()) if c[0] == 0 or c[1]]


def judge(fault, result, baseline, min_share, recovery_limit):
    """Returns (row for the figures table, list of problems)."""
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
    problems += judge_reports(fault, result)
    worst = min(shares, key=shares.get)
    slowest = max(times, key=times.get) if times else None
    print("%s: healthy pairs %s; late values %d; recovery %s" % (
        fault["name"], ", ".join("%s %.0f%%" % (names(p), 100 * v) for p, v in shares.items()), late,
        ", ".join("%s %.1f s" % (names(p), t) for p, t in times.items())))
    row = {"fault": fault["name"], "share": shares[worst], "worst_pair": worst,
           "bursts": result["window"][worst][0], "base": baseline[worst][0],
           "recovery": times.get(slowest), "slowest": slowest, "late": late}
    return row, problems


def judge_reports(fault, result):
    """Each contact's trouble is reported once when it starts and once when it ends; every
    healthy node reports the trouble of a contact that fails for the whole window."""
    problems = []
    for node, reports in sorted(result["trouble"].items()):
        for name, (began, ended) in sorted(reports.items()):
            if began > 1 or ended != began:
                problems.append("node %d reported %s failing %d times and answering %d times"
                                % (node + 1, name, began, ended))
        for line in result["other_errors"][node]:
            problems.append("node %d wrote on stderr: %s" % (node + 1, line))
    for observer, contact in healthy_pairs(result):
        address = " -h 10.77.0.%d " % (contact + 1)
        for name, (began, _) in result["trouble"][observer].items():
            if began and address in name + " ":
                problems.append("node %d reported healthy node %d failing" % (observer + 1, contact + 1))
    if fault["heal_after"] is not None:
        return problems  # a short fault may fall between two bursts and go unseen
    for observer, contact in trouble_pairs(result):
        address = " -h 10.77.0.%d " % (contact + 1)
        seen = [n for n, (began, _) in result["trouble"][observer].items()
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


def figures_table(rows, baseline, window, memory):
    base = sorted({c[0] for c in baseline.values()})
    out = ["Fault suite figures: 4 nodes, each on its own network namespace; a %.0f s window "
           "per fault; fault-free, each pair got %s whole bursts per window." % (
               window, " to ".join(str(b) for b in (base[0], base[-1])) if len(base) > 1 else base[0]),
           "",
           "| Fault | Bursts received, share of the fault-free rate (worst healthy pair) "
           "| Recovery of the faulty node (slowest pair) | Late values at healthy nodes |",
           "|---|---|---|---|"]
    for row in rows:
        recovery = ("%.1f s (%s)" % (row["recovery"], names(row["slowest"]))
                    if row["recovery"] is not None else "none")
        out.append("| %s | %.0f%% (%s: %d of %d) | %s | %d |" % (
            row["fault"], 100 * row["share"], names(row["worst_pair"]), row["bursts"], row["base"],
            recovery, row["late"]))
    out += ["", "Late values: single values that arrived alone, outside every burst; a request "
            "held up in a cut network reaches its receiver when the network heals, long after "
            "its call timed out.",
            "", "Resident memory of each node process (first sample after the fault-free window, "
            "last after the last fault):"] + memory.lines()
    return "\n".join(out) + "\n"
