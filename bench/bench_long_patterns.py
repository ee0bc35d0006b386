"""Graph patterns of many hops beside SQLite's recursive walk.

A one-way cycle of 100 nodes; from one node, a walk of H hops. morvane runs
"SELECT COUNT(*) FROM MATCH ('c/0')-[:e]->()-[:e]->()..." with H hops (the
text parsed, planned and walked each time), the same pattern with every edge
named ("-[e0:e]->()-[e1:e]->()...", which the count reads none of), and
EXPLAIN of the named form (parse and plan alone); SQLite (in memory, an
indexed edge table) runs the same walk as a recursive query of depth H.
Sides interleaved, median of RUNS runs with the range; ratio = SQLite time /
morvane time (above 1: morvane faster), and named / unnamed. Goal: for each
form the cost per hop at the longest walk stays within 2x of that at the
shortest (the pattern's cost is linear in its hops; quadratic, it grows
with the hops).

    PYTHONPATH=build/python python bench/bench_long_patterns.py [RUNS] [H ...]

With one H (100,000 by default) the walks are H/10 and H hops; with several,
those.
"""
import json
import sqlite3
import statistics
import sys
import time

import morvane
from bench_rows import record

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
HOPS = [int(h) for h in sys.argv[2:]] or [100_000]
if len(HOPS) == 1:
    HOPS = [HOPS[0] // 10, HOPS[0]]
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
    per_hop = {"unnamed": {}, "named": {}, "explain named": {}}
    for hops in HOPS:
        sql = "SELECT COUNT(*) AS k FROM MATCH ('c/0')" + "-[:e]->()" * hops
        named = "SELECT COUNT(*) AS k FROM MATCH ('c/0')" + "".join(f"-[e{i}:e]->()" for i in range(hops))
        assert json.loads(db.query(sql)[0].payload)["k"] == 1
        assert json.loads(db.query(named)[0].payload)["k"] == 1
        assert lite.execute(walk, (hops, hops)).fetchone()[0] == 1
        sides = {"unnamed": lambda: db.query(sql), "named": lambda: db.query(named),
                 "explain named": lambda: db.explain(named),
                 "sqlite3": lambda: lite.execute(walk, (hops, hops)).fetchone()}
        times = {side: [] for side in sides}
        for r in range(RUNS):
            # Each run visits the sides in another order.
            order = list(sides)
            order = order[r % len(order):] + order[:r % len(order)]
            for side in order:
                times[side].append(timed(sides[side]))
        for side, ts in times.items():
            record(f"{hops} hops" if side in ("unnamed", "sqlite3") else f"{hops} hops, {side}", ts,
                   "sqlite3" if side == "sqlite3" else "morvane")
        line = f"{hops:>7} hops:"
        for side in ("unnamed", "named", "explain named"):
            med = statistics.median(times[side])
            per_hop[side][hops] = med / hops
            ratios = sorted(p / o for p, o in zip(times["sqlite3"], times[side]))
            line += (f" {side} {med * 1e3:8.1f} ms (SQLite ratio {statistics.median(ratios):.2f}, "
                     f"{ratios[0]:.2f}-{ratios[-1]:.2f});")
        vs = sorted(n / u for n, u in zip(times["named"], times["unnamed"]))
        print(line + f" SQLite {statistics.median(times['sqlite3']) * 1e3:8.1f} ms; named / unnamed "
              f"{statistics.median(vs):.2f} ({vs[0]:.2f}-{vs[-1]:.2f})")
    ok = True
    for side, costs in per_hop.items():
        growth = costs[HOPS[-1]] / costs[HOPS[0]]
        print(f"{side}: cost per hop at {HOPS[-1]:,} hops / at {HOPS[0]:,} hops: {growth:.2f} (linear: about 1)")
        ok = ok and growth < 2.0
    print("goal met" if ok else "goal missed")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
