"""Reads bursts out of a node's output, with the time each line arrived.

A sender's burst is 10 doubles and 10 ints, alternating, double first. A receiver that
stands k times in the sender's contact list gets every value k times in a row (D D I I ...
for k = 2), so a burst is 20 runs of identical lines, all of length k. Lines carry no burst
number: while a stream is in step, the runs themselves tell where bursts end; a stream that
starts (or falls out of step) in the middle of a burst is brought into step again at the
first burst that follows a pause and arrives without one."""

PAUSE = 0.8  # seconds; bursts start every 2 s and last milliseconds without faults
LONG_PAUSE = 2.5  # longer than any wait of a sender on a timed-out call (2 s)
RUNS_PER_BURST = 20


class Burst:
    def __init__(self, start, end, copies):
        self.start = start  # arrival time of its first line
        self.end = end  # arrival time of its last line
        self.copies = copies  # how many times each value arrived

    def span(self):
        return self.end - self.start


def runs_from(timed, sender):
    """[kind, length, first_time, gap_before, gap_after, last_time] per run of identical
    lines from sender; a pause also ends a run."""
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
        else:
            if runs:
                runs[-1][4] = gap
            runs.append([kind, 1, t, gap, float("inf"), t])
        last_time = t
    return runs


def isolated(run):
    return run[3] >= PAUSE and run[4] >= PAUSE


def fits_next(runs, i, kind, copies):
    """Whether the run after runs[i] is the one the stream expects."""
    return i + 1 < len(runs) and runs[i + 1][0] == kind and runs[i + 1][1] == copies


def parse_bursts(timed, sender):
    """Returns (whole, broken, late): the whole bursts from sender, the start times of the
    pieces that were not whole bursts, and those of late values: a run that arrives alone,
    between two pauses or just before the run that the stream expects, and fits nowhere (as
    a request held up in a cut network and delivered when it heals, long after its call had
    timed out)."""
    whole, broken, late = [], [], []
    current, in_step, copies = [], False, 0
    runs = runs_from(timed, sender)
    i = 0
    while i < len(runs):
        run = runs[i]
        kind, length, start, gap = run[:4]
        if gap >= LONG_PAUSE and in_step:
            # the stream stopped (a node frozen or gone): what follows may be a partial burst
            if current:
                broken.append(current[0][2])
            current, in_step = [], False
        if in_step and length > copies:
            # a late value right before or after one of the stream's own: keep the run
            late += [start] * (length - copies)
            run = [kind, copies] + run[2:]
            length = copies
        if current:
            expected = "D" if len(current) % 2 == 0 else "I"
            fits = kind == expected and length == current[0][1]
            if fits and not in_step and gap >= PAUSE:
                fits = False  # a pause inside: the piece before it was not a whole burst
            if fits:
                current.append(run)
                if len(current) == RUNS_PER_BURST:
                    whole.append(Burst(current[0][2], current[-1][5], current[0][1]))
                    current, in_step, copies = [], True, current[0][1]
                i += 1
                continue
            if isolated(run) or (in_step and fits_next(runs, i, expected, current[0][1])):
                late += [start] * length
                i += 1
                continue
            if in_step and isolated(current[-1]):
                late.append(current.pop()[2])
                continue  # this run again, without the late one before it
            broken.append(current[0][2])
            current, in_step = [], False
        if kind == "D" and (in_step or gap >= PAUSE):
            current = [run]
        elif in_step and (isolated(run) or fits_next(runs, i, "D", copies)):
            late += [start] * length
        else:
            broken.append(start)
            in_step = False
        i += 1
    if current:
        broken.append(current[0][2])  # the burst still arriving, or cut short
    return whole, broken, late


def in_window(times, start, end):
    return [t for t in times if start <= t < end]
