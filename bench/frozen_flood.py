"""Resident size and calls in flight of a node whose announced contacts are frozen: ports that
accept connections and never read (as a process stopped with SIGSTOP looks once the kernel has
taken the connection), on one port in several spellings of its address, or spread over many
ports, while the node keeps sending bursts to them and to one healthy node listed in local.cfg.
Prints one JSON object per case (and writes them all with --out). Every process started here is
stopped here, by its pid."""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import collabnode as cn  # noqa: E402
import floods  # noqa: E402
import icepeer as ip  # noqa: E402

HOST = "127.0.0.1"
# Spellings of 127.0.0.1 that Ice connects to alike.
SPELLINGS = ["127.0.0.1", "127.0.0.01", "0x7f.0.0.1", "2130706433", "127.1", "::ffff:127.0.0.1", "LOCALHOST",
             "0177.0.0.1"]


def flood(node_binary, entries, ports, spellings, identities=None, seconds=20):
    frozen = floods.FrozenPorts(ports)
    port, healthy_port, admin = cn.free_port(), cn.free_port(), cn.free_port()
    members = [(1, HOST, port), (2, HOST, healthy_port)]
    healthy = cn.Node(node_binary, cn.config_text(2, HOST, healthy_port, members))
    node = cn.Node(node_binary, cn.config_text(1, HOST, port, members))
    with open(os.path.join(node.dir, "ice.cfg"), "w") as f:
        f.write(floods.admin_settings(admin))
    node.env["ICE_CONFIG"] = os.path.join(node.dir, "ice.cfg")
    try:
        healthy.start()
        cn.wait_listening(HOST, healthy_port)
        node.start()
        cn.wait_listening(HOST, admin)
        healthy.wait_until(lambda lines: cn.bursts(lines, 1)[0] >= 1, timeout=30)
        before = floods.rss_kb(node.pid())
        proxies = [ip.proxy("frozen-%d" % (i % (identities or entries)), [ip.tcp_endpoint(spellings[i % len(spellings)],
                                                              frozen.ports[(i // len(spellings)) % ports])])
                   for i in range(entries)]
        started = time.monotonic()
        statuses = floods.announce_all(port, proxies)
        announce_seconds = time.monotonic() - started
        after = floods.rss_kb(node.pid())
        bursts_before = cn.bursts(healthy.lines(), 1)[0]
        peak, in_flight_max = after, 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(0.25)
            peak = max(peak, floods.rss_kb(node.pid()))
            in_flight_max = max(in_flight_max, int(floods.counts(admin, prefix="Calls.").get("Calls.InFlight", 0)))
        counts = floods.counts(admin, prefix="Calls.")
        whole, broken = cn.bursts(healthy.lines(), 1)
        return {
            "entries": entries,
            "ports": ports,
            "spellings": len(spellings),
        "identities": identities or entries,
            "accepted": statuses.count(ip.OK),
            "announce_seconds": announce_seconds,
            "seconds": seconds,
            "rss_kb_before": before,
            "rss_kb_after_announcing": after,
            "rss_kb_peak_while_sending": peak,
            "bytes_per_entry_peak": 1024.0 * (peak - before) / entries,
            "calls_in_flight_sampled_max": in_flight_max,
            "calls_in_flight_peak": int(counts.get("Calls.InFlight.Peak", 0)),
            "healthy_whole_bursts": whole - bursts_before,
            "healthy_broken_bursts": broken,
            "bound_reports": [l for l in node.errors() if "calls in flight" in l or "address and port" in l][:3],
            "stderr_lines": len(node.errors()),
        }
    finally:
        node.stop()
        healthy.stop()
        frozen.stop()


CASES = {
    "one_port_one_spelling": lambda a: (a.entries_one_port, 1, SPELLINGS[:1]),
    "one_port_many_spellings": lambda a: (a.entries_one_port, 1, SPELLINGS),
    "many_ports": lambda a: (a.entries_many_ports, a.ports, SPELLINGS[:1]),
    "one_port_one_identity": lambda a: (a.entries_one_port, 1, SPELLINGS[:1], 1),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--node", required=True, help="the collab-node executable")
    parser.add_argument("--out", help="JSON file to write")
    parser.add_argument("--entries-one-port", type=int, default=2000)
    parser.add_argument("--entries-many-ports", type=int, default=6000)
    parser.add_argument("--ports", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=20, help="seconds of bursts while memory is sampled")
    parser.add_argument("--only", default="", help="cases to run, comma separated: " + ", ".join(CASES))
    args = parser.parse_args()
    results = {}
    for name, case in CASES.items():
        if args.only and name not in args.only.split(","):
            continue
        results[name] = flood(os.path.abspath(args.node), *case(args), seconds=args.seconds)
        print(json.dumps({name: results[name]}), flush=True)
        if args.out:
            with open(args.out, "w") as f:
                json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
