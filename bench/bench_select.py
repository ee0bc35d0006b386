"""Running plain SELECTs in memory beside SQLite (Python's sqlite3) and DuckDB.

N generated user documents (~230 bytes: name, age, city, score, tags, bio):
morvane in memory; SQLite in memory (slug TEXT PRIMARY KEY, payload TEXT,
fields with json_extract); DuckDB with a JSON column loaded from a JSON-lines
file. Timed, peers interleaved, median of RUNS runs with the range:
1. point lookups by key (LOOKUPS random keys): goal >= 1x SQLite, >= 50x DuckDB;
2. SELECT name, age over all rows: goal >= 1.5x SQLite's two json_extract calls;
3. SELECT * over all rows, before and after compact(): goal >= 0.7x SQLite;
4. SELECT * WHERE age < 30 (a fifth of the rows, no index), before and after
   compact(): goal >= 0.8x SQLite's json_extract scan.
Peak memory (ru_maxrss) of the whole process is printed at the end.

    PYTHONPATH=build-bench/python python bench/bench_select.py [N] [RUNS]
"""
import json
import random
import resource
import statistics
import sys
import time

import morvane
from bench_rows import record
from peer_stores import json_peers

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
LOOKUPS = 20_000
CITIES = ["Paris", "Lyon", "Oslo", "Lima", "Kyiv", "Rome", "Bern", "Cork"]


def doc(i, rng):
    return {"name": f"user{i}", "age": 18 + i % 60, "city": CITIES[i % len(CITIES)], "score": rng.random() * 100,
            "tags": [f"t{i % 7}", f"t{i % 11}"], "bio": "x" * rng.randint(100, 130)}


def timed(fn):
    t = time.perf_counter()
    n = fn()
    return time.perf_counter() - t, n


def main():
    rng = random.Random(7)
    docs = [json.dumps(doc(i, rng), separators=(",", ":")) for i in range(N)]
    keys = [f"u{rng.randrange(N)}" for _ in range(LOOKUPS)]

    db = morvane.DB()
    for i, d in enumerate(docs):
        db.put(f"users/u{i}", d[:-1] + ',"_collection":"users"}')
    lite, duck = json_peers(docs, "users", "u")

    cases = {
        "lookup": {
            "morvane": lambda: sum(len(db.query("SELECT * FROM users WHERE _key = $1", [k])) for k in keys),
            "sqlite": lambda: sum(len(lite.execute("SELECT * FROM users WHERE slug = ?", (k,)).fetchall())
                                  for k in keys),
            "duckdb": lambda: sum(len(duck.execute("SELECT * FROM users WHERE slug = ?", [k]).fetchall())
                                  for k in keys[:LOOKUPS // 20]) * 20,
        },
        "name, age": {
            "morvane": lambda: len(db.query("SELECT name, age FROM users")),
            "sqlite": lambda: len(lite.execute("SELECT json_extract(payload, '$.name'), "
                                               "json_extract(payload, '$.age') FROM users").fetchall()),
        },
        "*": {
            "morvane": lambda: len(db.query("SELECT * FROM users")),
            "sqlite": lambda: len(lite.execute("SELECT * FROM users").fetchall()),
        },
        "* WHERE": {
            "morvane": lambda: len(db.query("SELECT * FROM users WHERE age < 30")),
            "sqlite": lambda: len(lite.execute("SELECT * FROM users WHERE json_extract(payload, '$.age') < 30")
                                  .fetchall()),
        },
    }
    for phase in ("fresh", "compacted"):
        if phase == "compacted":
            db.compact()
        for name, peers in cases.items():
            if phase == "compacted" and not name.startswith("*"):
                continue
            times = {p: [] for p in peers}
            for _ in range(RUNS):
                for p, fn in peers.items():
                    # DuckDB runs a twentieth of the lookups; scaled to all of them.
                    times[p].append(timed(fn)[0] * (20 if p == "duckdb" and name == "lookup" else 1))
            ours = times["morvane"]
            for p in peers:
                record(f"{phase} {name}", times[p], p)
            for p in peers:
                if p == "morvane":
                    continue
                ratios = sorted(b / a for a, b in zip(ours, times[p]))
                print(f"{phase:9} {name:10} morvane {statistics.median(ours):.3f}s  {p} "
                      f"{statistics.median(times[p]):.3f}s  ratio {statistics.median(ratios):.2f}x "
                      f"[{ratios[0]:.2f}-{ratios[-1]:.2f}]")
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB (all peers, one process)")


if __name__ == "__main__":
    main()
