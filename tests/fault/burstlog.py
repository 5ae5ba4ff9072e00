"""Reads bursts out of a node's output, with the time each line arrived.

A sender's burst is 10 doubles and 10 ints, alternating, double first. A receiver that
stands k times in the sender's contact list gets every value k times in a row (D D I I ...
for k = 2), so a burst is 20 runs of identical lines, all of length k. Lines carry no burst
number: while a stream is in step, the runs themselves tell where bursts end; a stream that
starts (or falls out of step) in the middle of a burst is brought into step again at the
first burst that follows a pause and arrives without one."""

import time

from collabnode import Node

PAUSE = 0.8  # seconds; bursts start every 2 s and last milliseconds without faults
RUNS_PER_BURST = 20


class TimedNode(Node):
    """A Node that also keeps, for every stdout line, the monotonic time it arrived."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.timed = []
        self.timed_err = []

    def _collect(self, stream, sink):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            now = time.monotonic()
            with self._lock:
                sink.append(line)
                (self.timed if sink is self.out else self.timed_err).append((now, line))
        stream.close()

    def timed_lines(self):
        with self._lock:
            return list(self.timed)

    def timed_errors(self):
        with self._lock:
            return list(self.timed_err)

    def pid(self):
        return self.proc.pid if self.proc else None


class Burst:
    def __init__(self, start, copies):
        self.start = start  # arrival time of its first line
        self.copies = copies  # how many times each value arrived


def runs_from(timed, sender):
    """(kind, length, first_time, gap_before) per run of identical lines from sender."""
    double = "Received double 1 from %d" % sender
    integer = "Received int 1 from %d" % sender
    suffix = " from %d" % sender
    runs, last_time = [], None
    for t, line in timed:
        if not (line.startswith("Received ") and line.endswith(suffix)):
            continue
        kind = "D" if line == double else "I" if line == integer else "?"
        if runs and runs[-1][0] == kind and kind != "?":
            runs[-1][1] += 1
        else:
            gap = float("inf") if last_time is None else t - last_time
            runs.append([kind, 1, t, gap])
        last_time = t
    return runs


def parse_bursts(timed, sender):
    """Returns (whole, broken): the whole bursts from sender and the start times of the
    pieces that were not whole bursts."""
    whole, broken = [], []
    current, in_step = [], False
    for run in runs_from(timed, sender):
        kind, length, start, gap = run
        if current:
            expected = "D" if len(current) % 2 == 0 else "I"
            fits = kind == expected and length == current[0][1]
            if fits and not in_step and gap >= PAUSE:
                fits = False  # a pause inside: the piece before it was not a whole burst
            if fits:
                current.append(run)
                if len(current) == RUNS_PER_BURST:
                    whole.append(Burst(current[0][2], current[0][1]))
                    current, in_step = [], True
                continue
            broken.append(current[0][2])
            current, in_step = [], False
        if kind == "D" and (in_step or gap >= PAUSE):
            current = [run]
        else:
            broken.append(start)
            in_step = False
    if current:
        broken.append(current[0][2])  # the burst still arriving, or cut short
    return whole, broken


def in_window(times, start, end):
    return [t for t in times if start <= t < end]
