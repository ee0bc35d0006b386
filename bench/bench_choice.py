"""What choosing a road costs, at few and at many distinct keys.

Two collections of N rows in one database, each with a B-tree index on
`city`: one holds 10 distinct cities, the other N. EXPLAIN makes the same
choice a run makes (the DISTINCT-from-index and index GROUP BY choosers read
the index's kept counts), so its time at N keys against its time at 10 keys
shows whether a choice walks the index: goal <= 2x. Each timed side runs
REPEAT EXPLAINs; the two sides alternate (10 keys first in even runs), median
of RUNS runs with the range of the per-run ratios.

    PYTHONPATH=build-bench/python python bench/bench_choice.py [N] [RUNS]
"""
import statistics
import sys
import time

import morvane
from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
REPEAT = 2000
STATEMENTS = {
    "distinct": "SELECT DISTINCT city FROM {}",
    "group by": "SELECT city, COUNT(*) FROM {} GROUP BY city",
}


def timed(fn):
    t = time.perf_counter()
    for _ in range(REPEAT):
        fn()
    return (time.perf_counter() - t) / REPEAT


def main():
    db = morvane.DB()
    for coll, keys in (("few", 10), ("many", N)):
        for i in range(N):
            db.put(f"{coll}/r{i}", '{"city":"c%d","n":%d,"_collection":"%s"}' % (i % keys, i, coll))
        db.execute(f"CREATE INDEX ON {coll} USING btree (city)")
    print(f"N={N} RUNS={RUNS} REPEAT={REPEAT}")
    for name, sql in STATEMENTS.items():
        sides = {"10 keys": lambda: db.explain(sql.format("few")), f"{N} keys": lambda: db.explain(sql.format("many"))}
        # Both choose the same road, and the first question counts what the
        # writes keep from then on.
        for fn in sides.values():
            fn()
        times = {side: [] for side in sides}
        for r in range(RUNS):
            order = list(sides) if r % 2 == 0 else list(sides)[::-1]
            for side in order:
                times[side].append(timed(sides[side]))
        for side, ts in times.items():
            record(f"explain {name}", ts, side)
            print(f"explain {name:9s} {side:11s} median {statistics.median(ts) * 1e6:7.1f} us "
                  f"[{min(ts) * 1e6:.1f}-{max(ts) * 1e6:.1f}]")
        many, few = times[f"{N} keys"], times["10 keys"]
        rs = sorted(m / f for m, f in zip(many, few))
        print(f"explain {name}: {N} keys / 10 keys {statistics.median(rs):.2f}x [{rs[0]:.2f}-{rs[-1]:.2f}] "
              f"(goal <= 2x)")


if __name__ == "__main__":
    main()
