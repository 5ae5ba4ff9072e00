"""Reads bursts out of a node's output, with the time each line arrived.

A sender's burst is 10 doubles and 10 ints, alternating, double first. A receiver that
stands k times in the sender's contact list gets every value k times in a row (D D I I ...
for k = 2), so a burst is 20 runs of identical lines, all of length k. A sender puts a
whole burst on the wire at once, so its lines arrive together; bursts start 2 s apart.

Lines carry no burst number, so the stream is cut at every pause into clusters, and each
cluster is read on its own: the bursts in it are the most 20-run stretches that fit, the
shortest (in time) where there is a choice. Runs of a cluster left over next to a whole
burst, and a piece that arrives alone between two whole bursts that follow each other
at the sender's pace, are late values: requests held up in a cut network that reach the
receiver when it heals, long after their calls timed out. Other pieces are broken bursts."""

PAUSE = 0.8  # seconds; bursts start every 2 s, and a burst's lines arrive within milliseconds
PERIOD = 2.0  # seconds between two bursts of a sender
RUNS_PER_BURST = 20


class Burst:
    def __init__(self, start, end, copies):
        self.start = start  # arrival time of its first line
        self.end = end  # arrival time of its last line
        self.copies = copies  # how many times each value arrived

    def span(self):
        return self.end - self.start


def runs_from(timed, sender):
    """[kind, length, first_time, gap_before, gap_after, last_time, times] per run of
    identical lines from sender; a pause also ends a run."""
    double = "Received double 1 from %d" % sender
    integer = "Received int 1 from %d" % sender
    suffix = " from %d" % sender
    runs, last_time = [], None
    for t, line in timed:
        if not (line.startswith("Received ") and line.endswith(suffix)):
            continue
        kind = "D" if line == double else "I" if line == integer else "?"
        gap = float("inf") if last_time is None else t - last_time
        if runs and runs[-1][0] == kind and kind != "?" and gap < PAUSE:
            runs[-1][1] += 1
            runs[-1][5] = t
            runs[-1][6].append(t)
        else:
            if runs:
                runs[-1][4] = gap
            runs.append([kind, 1, t, gap, float("inf"), t, [t]])
        last_time = t
    return runs


def clusters_of(runs):
    """The runs cut at every pause (a run that follows a pause starts a cluster)."""
    clusters = []
    for run in runs:
        if not clusters or run[3] >= PAUSE:
            clusters.append([])
        clusters[-1].append(run)
    return clusters


def common_length(cluster):
    lengths = [run[1] for run in cluster]
    return max(set(lengths), key=lambda n: (lengths.count(n), -n))


def fits_burst(runs, copies):
    return len(runs) == RUNS_PER_BURST and all(
        run[0] == "DI"[i % 2] and run[1] == copies for i, run in enumerate(runs))


def trim(run, copies, before, after):
    """A run longer than the cluster's others carries late values: keeps the copies lines
    that arrived closest to the runs around it (before: the last time of the run before,
    after: the first time of the run after, None where there is none) and returns (the run
    cut to them, the others' times)."""
    times = run[6]

    def reach(j):
        kept = times[j:j + copies]
        ends = [kept[0], kept[-1]] + [t for t in (before, after) if t is not None]
        return max(ends) - min(ends)

    first = min(range(len(times) - copies + 1), key=reach)
    kept = times[first:first + copies]
    return ([run[0], copies, kept[0]] + run[3:5] + [kept[-1], kept],
            times[:first] + times[first + copies:])


def read_cluster(cluster):
    """(bursts as lists of runs, leftover pieces as lists of runs, extra values in runs that
    were longer than the others: their arrival times)."""
    copies = common_length(cluster)
    extra = []
    trimmed = []
    for i, run in enumerate(cluster):
        # a late value joins the first or last run of a cluster; a value twice inside one
        # (a call delivered twice) leaves the burst broken
        if run[0] != "?" and run[1] > copies and i in (0, len(cluster) - 1):
            before = cluster[i - 1][5] if i > 0 else None
            after = cluster[i + 1][2] if i + 1 < len(cluster) else None
            run, late = trim(run, copies, before, after)
            extra += late
        trimmed.append(run)
    n = len(trimmed)
    # best[i]: (bursts, -total span) of the best choice among trimmed[i:]
    best = [(0, 0.0, None)] * (n + 1)
    for i in range(n - 1, -1, -1):
        best[i] = best[i + 1][:2] + (None,)
        part = trimmed[i:i + RUNS_PER_BURST]
        if fits_burst(part, copies):
            after = best[i + RUNS_PER_BURST]
            take = (after[0] + 1, after[1] - (part[-1][5] - part[0][2]), i)
            if take[:2] > best[i][:2]:
                best[i] = take
    bursts, pieces, piece, i = [], [], [], 0
    while i < n:
        if best[i][2] == i:
            if piece:
                pieces.append(piece)
                piece = []
            bursts.append(trimmed[i:i + RUNS_PER_BURST])
            i += RUNS_PER_BURST
        else:
            piece.append(trimmed[i])
            i += 1
    if piece:
        pieces.append(piece)
    if not bursts:
        return [], [cluster], []  # a longer run here is no late value, but part of the piece
    return bursts, pieces, extra


def parse_bursts(timed, sender):
    """Returns (whole, broken, late): the whole bursts from sender, the start times of the
    pieces that were not whole bursts, and the arrival times of late values."""
    whole, loose, late = [], [], []
    for cluster in clusters_of(runs_from(timed, sender)):
        bursts, pieces, extra = read_cluster(cluster)
        late += extra
        for runs in bursts:
            whole.append(Burst(runs[0][2], runs[-1][5], runs[0][1]))
        for piece in pieces:
            if bursts:
                late += [t for run in piece for t in run[6]]
            else:
                loose.append(piece)
    broken = []
    starts = [b.start for b in whole]
    for piece in loose:
        t = piece[0][2]
        before = [s for s in starts if s < t]
        after = [s for s in starts if s > t]
        if before and after and after[0] - before[-1] < 1.5 * PERIOD:
            late += [t for run in piece for t in run[6]]  # no burst is missing
        else:
            broken.append(t)
    return whole, sorted(broken), sorted(late)


def in_window(times, start, end):
    return [t for t in times if start <= t < end]
