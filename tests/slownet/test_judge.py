"""The slow-network check's verdicts on made-up figures: what a busy machine does to burst
spans passes, what a node that waits for replies does fails."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "fault"), os.path.join(HERE, "..", "support")]

from slow_network import judge  # noqa: E402

SIZE = 4
PAIRS = [(r, s) for r in range(SIZE) for s in range(SIZE) if r != s]


def row(rtt_ms, span_ms, whole=18, broken=0, loss=0.0, pair_spans=None, pair_whole=None):
    """A row in which every pair got `whole` bursts of span_ms each (pair_spans and pair_whole
    override single pairs), through a router that made exactly the network the row claims."""
    pairs = {}
    for pair in PAIRS:
        span = (pair_spans or {}).get(pair, span_ms) / 1000.0
        count = (pair_whole or {}).get(pair, whole)
        pairs[pair] = {"whole": count, "spans": [span] * count, "broken": broken}
    return {"size": SIZE, "rtt": rtt_ms, "loss": loss, "problems": [], "pairs": pairs,
            "probe_rtt": rtt_ms / 1000.0 + 0.0003, "device_drops": 0,
            "packets": {"forwarded": 10000, "lost": round(10000 * loss / (1 - loss)) if loss else 0,
                        "overflow": 0, "failed": 0, "dropped": 0}}


class SpanVerdicts(unittest.TestCase):
    # (what, RTT 0 span ms, RTT ms, span ms at that RTT, passes)
    CASES = [
        ("idle machine", 1.8, 50, 1.9, True),
        ("shorter than at RTT 0", 9.0, 500, 2.0, True),
        ("busy machine at 50 ms (seen: 16.9 ms, 1.7 ms at RTT 0)", 1.7, 50, 16.9, True),
        ("busy machine at 200 ms (seen: 21.9 ms, 6.8 ms at RTT 0)", 6.8, 200, 21.9, True),
        ("busy machine, the 10 ms floor at RTT 0 + 50 ms", 1.7, 50, 26.0, True),
        ("a send that waits for every reply, 50 ms (seen: 971 ms)", 14.7, 50, 971.0, False),
        ("a send that waits for every reply, 200 ms", 14.7, 200, 19 * 200.0, False),
        ("a send that waits once per burst, 50 ms", 1.8, 50, 1.8 + 50, False),
        ("a send that waits once per burst, 200 ms", 1.8, 200, 1.8 + 200, False),
        ("a send that waits once per burst, 500 ms", 1.8, 500, 1.8 + 500, False),
    ]

    def test_median_span_against_rtt_0(self):
        for what, base_ms, rtt_ms, span_ms, passes in self.CASES:
            with self.subTest(what):
                base, slow = row(0, base_ms), row(rtt_ms, span_ms)
                judge(base, None)
                judge(slow, base)
                self.assertEqual(base["problems"], [])
                self.assertEqual(slow["problems"] == [], passes, slow["problems"])
                if not passes:
                    self.assertTrue(all("median burst span" in p for p in slow["problems"]), slow["problems"])

    def test_one_slow_receiver_is_named(self):
        base = row(0, 2.0)
        slow = row(200, 2.0, pair_spans={(2, 0): 900.0, (2, 1): 900.0})
        judge(slow, base)
        self.assertEqual(len(slow["problems"]), 1, slow["problems"])
        self.assertIn("node 3:", slow["problems"][0])

    def test_spans_under_loss_are_recorded_not_judged(self):
        base, lossy = row(0, 2.0), row(50, 400.0, loss=0.05)
        judge(lossy, base)
        self.assertEqual(lossy["problems"], [])


class BurstVerdicts(unittest.TestCase):
    def test_every_burst_whole_however_short_the_spans(self):
        base = row(0, 2.0)
        for what, slow in [("a burst missing", row(50, 2.0, whole=17)),
                           ("a burst not whole", row(50, 2.0, broken=1))]:
            with self.subTest(what):
                judge(slow, base)
                self.assertEqual(len(slow["problems"]), len(PAIRS), slow["problems"])

    def test_under_loss_one_burst_per_pair_and_two_percent_in_all(self):
        base = row(0, 2.0)
        short = {pair: 17 for pair in PAIRS[:4]}  # 212 of 216
        too_short = {pair: 17 for pair in PAIRS[:5]}  # 211 of 216
        # (what, figures of the row at 5% loss, passes)
        cases = [
            ("a call past its bound: one burst in pieces", dict(pair_whole={(1, 0): 17}, broken=14), True),
            ("four pairs a burst short", dict(pair_whole=short), True),
            ("five pairs a burst short", dict(pair_whole=too_short), False),
            ("a pair two bursts short", dict(pair_whole={(1, 0): 16}), False),
            ("a send that waits for every reply (seen: 11 of 15)", dict(whole=13), False),
        ]
        for what, figures, passes in cases:
            with self.subTest(what):
                lossy = row(50, 50.0, loss=0.05, **figures)
                judge(lossy, base)
                self.assertEqual(lossy["problems"] == [], passes, lossy["problems"])

    def test_a_network_unlike_the_row_fails(self):
        base, slow = row(0, 2.0), row(200, 2.0)
        slow["probe_rtt"] = 0.001
        judge(slow, base)
        self.assertEqual(len(slow["problems"]), 1, slow["problems"])
        self.assertIn("probe", slow["problems"][0])


if __name__ == "__main__":
    unittest.main()
