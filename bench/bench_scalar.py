"""Computed columns and function filters in memory beside SQLite (Python's sqlite3) and DuckDB.

N generated documents of ~180 bytes (ASCII name, city, RFC 3339 ts, score, a short note):
morvane in memory; SQLite in memory over the same JSON texts (json_extract with
lower/substr/strftime); DuckDB with a JSON column, one thread (->> with lower/substr/year).
Timed, peers interleaved, median of RUNS runs with the range of the paired ratios:
1. SELECT lower(name), substring(name, 2, 3), year(ts) AS y FROM people: goal >= 1x SQLite;
2. SELECT name FROM people WHERE month(ts) = 3: goal >= 0.6x SQLite.
Every peer's row count is checked against the others.

    PYTHONPATH=build/python python bench/bench_scalar.py [N] [RUNS]
"""
import json
import random
import statistics
import sys
import time

import morvane
from bench_rows import record
from peer_stores import json_peers

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CITIES = ["Paris", "Lyon", "Oslo", "Lima", "Kyiv", "Rome", "Bern", "Cork"]
FIRST = ["Alice", "Bruno", "Chloe", "Dmitri", "Elena", "Farid", "Greta", "Hiro"]


def doc(i, rng):
    ts = (f"20{20 + i % 6}-{1 + rng.randrange(12):02d}-{1 + rng.randrange(28):02d}"
          f"T{rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d}Z")
    return {"name": f"{FIRST[i % len(FIRST)]} Example{i}", "city": CITIES[i % len(CITIES)], "ts": ts,
            "score": round(rng.random() * 100, 3), "note": "n" * rng.randint(60, 80)}


def timed(fn):
    t = time.perf_counter()
    n = fn()
    return time.perf_counter() - t, n


def main():
    rng = random.Random(7)
    docs = [json.dumps(doc(i, rng), separators=(",", ":")) for i in range(N)]
    print(f"{N} documents, mean {statistics.mean(len(d) for d in docs):.0f} bytes")

    db = morvane.DB()
    for i, d in enumerate(docs):
        db.put(f"people/p{i}", d[:-1] + ',"_collection":"people"}')
    lite, duck = json_peers(docs, "people", "p", duck_threads=1)

    cases = {
        "projection": {
            "morvane": lambda: len(db.query("SELECT lower(name), substring(name, 2, 3), year(ts) AS y FROM people")),
            "sqlite": lambda: len(lite.execute(
                "SELECT lower(json_extract(payload, '$.name')), substr(json_extract(payload, '$.name'), 2, 3), "
                "CAST(strftime('%Y', json_extract(payload, '$.ts')) AS INTEGER) FROM people").fetchall()),
            "duckdb": lambda: len(duck.execute(
                "SELECT lower(payload->>'name'), substr(payload->>'name', 2, 3), "
                "year(CAST(payload->>'ts' AS TIMESTAMP)) FROM people").fetchall()),
        },
        "filter": {
            "morvane": lambda: len(db.query("SELECT name FROM people WHERE month(ts) = 3")),
            "sqlite": lambda: len(lite.execute(
                "SELECT json_extract(payload, '$.name') FROM people "
                "WHERE CAST(strftime('%m', json_extract(payload, '$.ts')) AS INTEGER) = 3").fetchall()),
            "duckdb": lambda: len(duck.execute(
                "SELECT payload->>'name' FROM people "
                "WHERE month(CAST(payload->>'ts' AS TIMESTAMP)) = 3").fetchall()),
        },
    }
    for name, peers in cases.items():
        times = {p: [] for p in peers}
        counts = {}
        for _ in range(RUNS):
            for p, fn in peers.items():
                t, n = timed(fn)
                times[p].append(t)
                counts[p] = n
        assert len(set(counts.values())) == 1, counts
        ours = times["morvane"]
        for p in peers:
            record(name, times[p], p)
        print(f"{name:10} rows {counts['morvane']}  morvane {statistics.median(ours):.3f}s "
              f"({counts['morvane'] / statistics.median(ours) / 1e3:.0f}k rows/s)")
        for p in peers:
            if p == "morvane":
                continue
            ratios = sorted(b / a for a, b in zip(ours, times[p]))
            print(f"{'':10} {p:7} {statistics.median(times[p]):.3f}s  ratio {statistics.median(ratios):.2f}x "
                  f"[{ratios[0]:.2f}-{ratios[-1]:.2f}]")


if __name__ == "__main__":
    main()
