"""The burst reader on made-up streams: what it must count as whole, broken and late."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from burstlog import parse_bursts  # noqa: E402

SENDER = 3
D = "Received double 1 from %d" % SENDER
I = "Received int 1 from %d" % SENDER


def burst(at, copies=1, step=0.0002):
    """A whole burst arriving from time at, one line every step seconds."""
    lines = [kind for kind in (D, I) * 10 for _ in range(copies)]
    return [(at + n * step, line) for n, line in enumerate(lines)]


def stream(*parts):
    return sorted(line for part in parts for line in part)


def values(at, *lines):
    return [(at + n * 0.0001, line) for n, line in enumerate(lines)]


class ParseBurstsTest(unittest.TestCase):
    def check(self, timed, whole, broken, late, spans_below=0.01):
        got_whole, got_broken, got_late = parse_bursts(timed, SENDER)
        self.assertEqual([round(b.start, 3) for b in got_whole], whole)
        self.assertEqual(len(got_broken), broken)
        self.assertEqual(len(got_late), late)
        for b in got_whole:
            self.assertLess(b.span(), spans_below)
        return got_whole

    def test_streams(self):
        cases = [
            # name, stream, start times of whole bursts, broken pieces, late values
            ("fault-free", stream(burst(10), burst(12), burst(14)), [10, 12, 14], 0, 0),
            ("two entries: every value twice", stream(burst(10, 2), burst(12, 2)), [10, 12], 0, 0),
            ("late pair alone between bursts",
             stream(burst(10), values(10.9, D, I), burst(12)), [10, 12], 0, 2),
            ("late pair shortly before a burst",
             stream(burst(10), values(11.5, D, I), burst(12)), [10, 12], 0, 2),
            ("late pair right after a burst",
             stream(burst(10), values(10.3, D, I), burst(12)), [10, 12], 0, 2),
            ("late double merging into a burst's first run",
             stream(burst(10), values(11.6, D), burst(12)), [10, 12], 0, 1),
            ("late double merging, two entries",
             stream(burst(10, 2), values(11.6, D, D), burst(12, 2)), [10, 12], 0, 2),
            ("a burst cut short, the next one missing",
             stream(burst(10), burst(12)[:11], burst(16)), [10, 16], 1, 0),
            ("a value twice inside a burst",
             stream(burst(10), burst(12)[:7] + [(12.00125, burst(12)[6][1])] + burst(12)[7:], burst(14)),
             [10, 14], 1, 0),
            ("a burst with a value lost", stream(burst(10), burst(12)[:7] + burst(12)[8:], burst(14)),
             [10, 14], 1, 0),
            ("a burst with a pause inside", stream(burst(10), burst(12)[:10],
                                                   [(t + 1.0, l) for t, l in burst(12)[10:]], burst(14)),
             [10, 14], 2, 0),
            ("a value of another kind", stream(burst(10), [(t, "Received double 2 from 3") if n == 4
                                                           else (t, l) for n, (t, l) in enumerate(burst(12))]),
             [10], 1, 0),
            ("two bursts held up and delivered together",
             stream(burst(10), burst(12.5), burst(12.51)), [10, 12.5, 12.51], 0, 0),
            ("a stream that starts mid-burst", stream(burst(10)[6:], burst(12)), [12], 1, 0),
            ("other senders' lines do not count",
             stream(burst(10), [(10.0001, "Received double 1 from 2")], burst(12)), [10, 12], 0, 0),
        ]
        for name, timed, whole, broken, late in cases:
            with self.subTest(name):
                self.check(timed, whole, broken, late)

    def test_span_is_first_to_last_line(self):
        whole = self.check(stream(burst(10, step=0.001)), [10], 0, 0, spans_below=0.1)
        self.assertAlmostEqual(whole[0].span(), 0.019, places=6)
        self.assertEqual(whole[0].copies, 1)


if __name__ == "__main__":
    unittest.main()
