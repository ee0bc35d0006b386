"""Graph patterns of many hops beside SQLite's recursive walk.

A one-way cycle of 100 nodes; from one node, a walk of H hops. morvane runs
"SELECT COUNT(*) FROM MATCH ('c/0')-[:e]->()-[:e]->()..." with H hops (the
text parsed, planned and walked each time); SQLite (in memory, an indexed
edge table) runs the same walk as a recursive query of depth H. Peers
interleaved, median of RUNS runs with the range; ratio = SQLite time /
morvane time (above 1: morvane faster). Goal: the cost per hop at 100,000
hops stays within 2x of that at 10,000 (the pattern's cost is linear in its
hops; quadratic, it grows tenfold).

    PYTHONPATH=build/python python bench/bench_long_patterns.py [RUNS] [H]

H (100,000) is the longer walk; the shorter is a tenth of it.
"""
import json
import sqlite3
import statistics
import sys
import time

import morvane
from bench_rows import record

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
LONG = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
SHORT = LONG // 10
NODES = 100


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    db = morvane.DB()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE e (src INTEGER, dst INTEGER)")
    lite.execute("CREATE INDEX e_src ON e (src)")
    for i in range(NODES):
        db.put(f"c/{i}", json.dumps({"_collection": "c", "n": i}))
        db.link(f"c/{i}", f"c/{(i + 1) % NODES}", "e")
        lite.execute("INSERT INTO e VALUES (?, ?)", (i, (i + 1) % NODES))
    walk = ("WITH RECURSIVE w(node, depth) AS (SELECT 0, 0 UNION ALL "
            "SELECT e.dst, w.depth + 1 FROM w JOIN e ON e.src = w.node WHERE w.depth < ?) "
            "SELECT COUNT(*) FROM w WHERE depth = ?")
    per_hop = {}
    for hops in (SHORT, LONG):
        sql = "SELECT COUNT(*) AS k FROM MATCH ('c/0')" + "-[:e]->()" * hops
        assert json.loads(db.query(sql)[0].payload)["k"] == 1
        assert lite.execute(walk, (hops, hops)).fetchone()[0] == 1
        ours, peer = [], []
        for _ in range(RUNS):
            ours.append(timed(lambda: db.query(sql)))
            peer.append(timed(lambda: lite.execute(walk, (hops, hops)).fetchone()))
        record(f"{hops} hops", ours)
        record(f"{hops} hops", peer, "sqlite3")
        ratios = sorted(p / o for p, o in zip(peer, ours))
        med = statistics.median(ours)
        per_hop[hops] = med / hops
        print(f"{hops:>7} hops: morvane {med * 1e3:8.1f} ms, SQLite {statistics.median(peer) * 1e3:8.1f} ms, "
              f"ratio {statistics.median(ratios):.2f} (range {ratios[0]:.2f}-{ratios[-1]:.2f})")
    growth = per_hop[LONG] / per_hop[SHORT]
    print(f"cost per hop at {LONG:,} hops / at {SHORT:,} hops: {growth:.2f} (linear: about 1)")
    ok = growth < 2.0
    print("goal met" if ok else "goal missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
