"""Whole rows found through an index, in memory, beside SQLite (Python's sqlite3).

N generated user documents (~230 bytes: name, email, age, city, score, bio)
written by put(); SQLite holds the same texts in memory as (slug TEXT PRIMARY
KEY, payload TEXT) with expression indexes on the fields queried. Timed, sides
alternated, median of RUNS runs with the range of the per-run ratios (SQLite's
time over ours: above 1, morvane is faster):
1. SELECT * of every row: goal >= 0.8x;
2. SELECT * ... WHERE email = $1 through a USING hash index, LOOKUPS random
   emails: goal >= 1x;
3. SELECT * ... WHERE score >= $1 AND score < $2 ORDER BY score LIMIT 10
   through a B-tree index, LOOKUPS random ranges: goal >= 1x.
Every query's rows are checked equal (as parsed JSON) on both sides first.

MORVANE_PEER_PYTHONPATH (another build's module, e.g. one made before a
change) adds that build's figures, run in the same process's turn.

    PYTHONPATH=build-bench/python python bench/bench_sql_rows.py [N] [RUNS]
"""
import importlib.util
import json
import os
import random
import sqlite3
import statistics
import sys
import time

from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
LOOKUPS = 20_000
CITIES = ["Paris", "Lyon", "Oslo", "Lima", "Kyiv", "Rome", "Bern", "Cork"]


def load_module(path):
    """The morvane module of the build at `path`, or the one on sys.path."""
    if path is None:
        import morvane
        return morvane
    folder = os.path.join(path, "morvane")
    so = next(f for f in os.listdir(folder) if f.endswith(".so"))
    spec = importlib.util.spec_from_file_location("morvane", os.path.join(folder, so))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def doc(i, rng):
    return {"name": f"user{i}", "email": f"user{i}@example.org", "age": 18 + i % 60, "city": CITIES[i % len(CITIES)],
            "score": rng.random() * 1000, "bio": "x" * rng.randint(100, 130)}


def build(mod, docs):
    db = mod.DB()
    for i, d in enumerate(docs):
        db.put(f"users/u{i}", d[:-1] + ',"_collection":"users"}')
    db.execute("CREATE INDEX ON users USING hash (email)")
    db.execute("CREATE INDEX ON users USING btree (score)")
    return db


def main():
    rng = random.Random(7)
    docs = [json.dumps(doc(i, rng), separators=(",", ":")) for i in range(N)]
    emails = [f"user{rng.randrange(N)}@example.org" for _ in range(LOOKUPS)]
    ranges = []
    for _ in range(LOOKUPS):
        lo = rng.random() * 990
        ranges.append((lo, lo + 10))

    sides = {"morvane": build(load_module(None), docs)}
    peer_path = os.environ.get("MORVANE_PEER_PYTHONPATH")
    if peer_path:
        sides["peer build"] = build(load_module(peer_path), docs)
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE users (slug TEXT PRIMARY KEY, payload TEXT)")
    lite.executemany("INSERT INTO users VALUES (?, ?)", ((f"u{i}", d) for i, d in enumerate(docs)))
    lite.execute("CREATE INDEX i_email ON users (json_extract(payload, '$.email'))")
    lite.execute("CREATE INDEX i_score ON users (json_extract(payload, '$.score'))")
    lite.commit()
    del docs

    hash_sql = "SELECT * FROM users WHERE email = $1"
    range_sql = "SELECT * FROM users WHERE score >= $1 AND score < $2 ORDER BY score LIMIT 10"
    cases = {
        "SELECT * of every row": (
            lambda db: lambda: [db.query("SELECT * FROM users")],
            lambda: [lite.execute("SELECT * FROM users").fetchall()]),
        "hash point lookup": (
            lambda db: lambda: [db.query(hash_sql, [e]) for e in emails],
            lambda: [lite.execute("SELECT * FROM users WHERE json_extract(payload, '$.email') = ?", (e,)).fetchall()
                     for e in emails]),
        "range ORDER BY LIMIT 10": (
            lambda db: lambda: [db.query(range_sql, [lo, hi]) for lo, hi in ranges],
            lambda: [lite.execute("SELECT * FROM users WHERE json_extract(payload, '$.score') >= ? AND "
                                  "json_extract(payload, '$.score') < ? ORDER BY json_extract(payload, '$.score') "
                                  "LIMIT 10", (lo, hi)).fetchall() for lo, hi in ranges]),
    }
    # The same rows on every side (the stored text is the caller's; rows
    # are compared as values, SQLite's payload without the system fields).
    for name, (ours, peer) in cases.items():
        for side, db in sides.items():
            got = [[{k: v for k, v in json.loads(h.payload).items() if not k.startswith("_")} for h in rows[:1000]]
                   for rows in ours(db)()[:200]]
            want = [[json.loads(r[1]) for r in rows[:1000]] for rows in peer()[:200]]
            assert got == want, (name, side)
    print(f"{N:,} documents, {LOOKUPS:,} queries per run, {RUNS} runs; SQLite time / ours, median [range]")
    for name, (ours, peer) in cases.items():
        times = {side: [] for side in sides}
        lite_times = []
        for run in range(RUNS):
            order = list(sides) + ["sqlite"]
            if run % 2:
                order.reverse()
            for side in order:
                t = time.perf_counter()
                (peer if side == "sqlite" else ours(sides[side]))()
                (lite_times if side == "sqlite" else times[side]).append(time.perf_counter() - t)
        record(name, times["morvane"])
        record(name, lite_times, "sqlite3")
        for side in sides:
            ratios = sorted(b / a for a, b in zip(times[side], lite_times))
            queries = 1 if name.startswith("SELECT *") else LOOKUPS
            per = statistics.median(times[side]) / queries * 1e6
            goal = 0.8 if name.startswith("SELECT *") else 1
            print(f"  {name:26s} {side:10s} {per:9.2f} us/query  sqlite "
                  f"{statistics.median(lite_times) / queries * 1e6:9.2f} us  ratio {statistics.median(ratios):.2f}x "
                  f"[{ratios[0]:.2f}-{ratios[-1]:.2f}] (goal >= {goal}x)")


if __name__ == "__main__":
    main()
