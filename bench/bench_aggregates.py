"""GROUP BY and whole-result aggregates in memory beside SQLite and DuckDB.

N documents (city among 1,000 values, integer age, float score): morvane in
memory; SQLite in memory over the JSON texts (json_extract), over the same
texts with an expression index on (city, score) and over a typed table with
a covering index on (city, score); DuckDB (one thread) over the
JSON texts and over a typed table. Peers interleaved, median of RUNS runs
with the range, ratio = peer time / morvane time (above 1: morvane faster):
1. SELECT city, COUNT(*), AVG(score) ... GROUP BY city: general path >= 1x
   SQLite-on-JSON; index-only path >= 10x the general path, >= 1x SQLite's
   expression index over (city, score) on the JSON texts and >= 0.5x
   SQLite's covering index on a typed table; COUNT(*)-only index GROUP BY
   >= 10x SQLite's covering index.
2. SELECT COUNT(*), SUM(age), AVG(score): index path >= 5x SQLite-on-JSON;
   COUNT(*) alone >= 10x.

    PYTHONPATH=build/python python bench/bench_aggregates.py [N] [RUNS]
"""
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import duckdb

import morvane
from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    rng = random.Random(7)
    docs = [json.dumps({"city": f"city{rng.randrange(1000):04d}", "age": rng.randrange(18, 90),
                        "score": rng.random() * 100}, separators=(",", ":")) for _ in range(N)]
    db = morvane.DB()
    for i, d in enumerate(docs):
        db.put(f"people/p{i}", d[:-1] + ',"_collection":"people"}')
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE pj (payload TEXT)")
    lite.executemany("INSERT INTO pj VALUES (?)", ((d,) for d in docs))
    lite.execute("CREATE TABLE pt (city TEXT, age INTEGER, score REAL)")
    lite.executemany("INSERT INTO pt VALUES (?, ?, ?)",
                     ((o["city"], o["age"], o["score"]) for o in map(json.loads, docs)))
    lite.execute("CREATE INDEX pt_cs ON pt (city, score)")
    # The same JSON texts with an expression index over the two fields, as
    # morvane's B-tree indexes cover them.
    lite.execute("CREATE TABLE pe (payload TEXT)")
    lite.executemany("INSERT INTO pe VALUES (?)", ((d,) for d in docs))
    lite.execute("CREATE INDEX pe_cs ON pe (json_extract(payload, '$.city'), json_extract(payload, '$.score'))")
    duck = duckdb.connect(config={"threads": 1})
    with tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False) as f:
        f.write("payload\n")
        for d in docs:
            f.write('"' + d.replace('"', '""') + '"\n')
    duck.execute(f"CREATE TABLE pj AS SELECT payload::JSON AS payload FROM read_csv('{f.name}', header=true, "
                 "columns={'payload': 'VARCHAR'})")
    os.unlink(f.name)
    duck.execute("CREATE TABLE pt AS SELECT payload->>'city' AS city, (payload->>'age')::INTEGER AS age, "
                 "(payload->>'score')::DOUBLE AS score FROM pj")

    group = "SELECT city, COUNT(*), AVG(score) FROM people GROUP BY city"
    group_count = "SELECT city, COUNT(*) FROM people GROUP BY city"
    whole = "SELECT COUNT(*), SUM(age), AVG(score) FROM people"
    count = "SELECT COUNT(*) FROM people"
    peers = {
        "sqlite json group": lambda: lite.execute("SELECT json_extract(payload,'$.city') c, COUNT(*), "
                                                  "AVG(json_extract(payload,'$.score')) FROM pj GROUP BY c").fetchall(),
        "sqlite index group": lambda: lite.execute("SELECT city, COUNT(*), AVG(score) FROM pt GROUP BY city").fetchall(),
        "sqlite index group count": lambda: lite.execute("SELECT city, COUNT(*) FROM pt GROUP BY city").fetchall(),
        "sqlite expression index group": lambda: lite.execute(
            "SELECT json_extract(payload, '$.city') c, COUNT(*), AVG(json_extract(payload, '$.score')) FROM pe "
            "GROUP BY json_extract(payload, '$.city')").fetchall(),
        "sqlite json whole": lambda: lite.execute("SELECT COUNT(*), SUM(json_extract(payload,'$.age')), "
                                                  "AVG(json_extract(payload,'$.score')) FROM pj").fetchall(),
        "sqlite json count": lambda: lite.execute("SELECT COUNT(*) FROM pj").fetchall(),
        "duckdb json group": lambda: duck.execute("SELECT payload->>'city' c, COUNT(*), "
                                                  "AVG((payload->>'score')::DOUBLE) FROM pj GROUP BY c").fetchall(),
        "duckdb typed group": lambda: duck.execute("SELECT city, COUNT(*), AVG(score) FROM pt GROUP BY city").fetchall(),
    }
    times = {}

    def run(name, fn):
        times.setdefault(name, []).append(timed(fn))

    # The peers that read an index run beside morvane's index roads.
    index_peers = {name: peers.pop(name) for name in ("sqlite index group", "sqlite index group count",
                                                       "sqlite expression index group")}
    def alternated(ours, theirs):
        # morvane first in even runs, the peers first in odd ones.
        for r in range(RUNS):
            for name, fn in (ours + theirs if r % 2 == 0 else theirs + ours):
                run(name, fn)

    alternated([("morvane general group", lambda: db.query(group)),
                ("morvane general whole", lambda: db.query(whole))], list(peers.items()))
    for f in ("city", "age", "score"):
        db.execute(f"CREATE INDEX ON people USING btree ({f})")
    alternated([("morvane index group", lambda: db.query(group)),
                ("morvane index group count", lambda: db.query(group_count)),
                ("morvane index whole", lambda: db.query(whole)),
                ("morvane count", lambda: db.query(count))], list(index_peers.items()))
    assert len(db.query(group)) == len(lite.execute("SELECT DISTINCT city FROM pt").fetchall())

    def med(name):
        return statistics.median(times[name])

    print(f"N={N} RUNS={RUNS}")
    for name in sorted(times):
        record(name, times[name], "morvane" if name.startswith("morvane") else name.split()[0])
        print(f"{name:28s} median {med(name) * 1000:9.1f} ms  [{min(times[name]) * 1000:.1f}-"
              f"{max(times[name]) * 1000:.1f}]")

    def ratio(peer, ours, goal):
        rs = sorted(p / o for p, o in zip(times[peer], times[ours]))
        print(f"{peer} / {ours}: {statistics.median(rs):.2f}x [{rs[0]:.2f}-{rs[-1]:.2f}] (goal >= {goal}x)")

    ratio("sqlite json group", "morvane general group", 1)
    ratio("morvane general group", "morvane index group", 10)
    ratio("sqlite index group", "morvane index group", 0.5)
    ratio("sqlite expression index group", "morvane index group", 1)
    ratio("sqlite index group count", "morvane index group count", 10)
    ratio("sqlite json whole", "morvane index whole", 5)
    ratio("sqlite json count", "morvane count", 10)
    ratio("duckdb json group", "morvane general group", "-")
    ratio("duckdb typed group", "morvane index group", "-")


if __name__ == "__main__":
    main()
