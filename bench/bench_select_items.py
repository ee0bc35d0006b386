"""The cost of a select list with very many items.

One statement per shape with N items, for N = 10,000 and 40,000: plain
fields under aliases, aggregates, aggregates per group, score items, MATCH
items (one field of the last node, a different field each, counts per
group, DISTINCT over a walk range) and items over two FROM sources. A
projection whose cost grows with the square of its item count takes about
16 times as long for four times the items; the goal is linear growth: at
most 6x (the text to lex and parse grows 4x, and sorting the row's keys adds
a log factor).

Peer: DuckDB answering the alias and aggregate shapes over a one-row table;
the ratio is DuckDB's time over ours at 40,000 items (goal >= 1x).

Each figure is the median of RUNS runs, the sides interleaved, with the range.

    PYTHONPATH=build/python python bench/bench_select_items.py [RUNS]
"""
import json
import statistics
import sys
import time

import morvane
from bench_rows import record

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
SIZES = (10_000, 40_000)
GROWTH_GOAL = 6.0

SHAPES = {
    "aliases": lambda n: "SELECT " + ", ".join(f"a AS x{i}" for i in range(n)) + " FROM c",
    "aggregates": lambda n: "SELECT " + ", ".join(f"COUNT(*) AS x{i}" for i in range(n)) + " FROM c",
    "groups": lambda n: "SELECT a, " + ", ".join(f"COUNT(*) AS x{i}" for i in range(n)) + " FROM c GROUP BY a",
    "scores": lambda n: "SELECT " + ", ".join(f"BM25(b, 'y') AS x{i}" for i in range(n)) + " FROM c",
    "match": lambda n: "SELECT " + ", ".join(f"q.a AS x{i}" for i in range(n)) + " FROM MATCH (p:p)-[:e]->(q)",
    "match fields": lambda n: "SELECT " + ", ".join(f"q.f{i} AS x{i}" for i in range(n)) + " FROM MATCH (p:p)-[:e]->(q)",
    "match groups": lambda n: "SELECT p.a, " + ", ".join(f"COUNT(*) AS x{i}" for i in range(n))
    + " FROM MATCH (p:p)-[:e]->(q) GROUP BY p.a",
    "match walks": lambda n: "SELECT DISTINCT " + ", ".join(f"q.a AS x{i}" for i in range(n))
    + " FROM MATCH (p:p)-[:e*1..2]->(q)",
    "two sources": lambda n: "SELECT " + ", ".join(f"x.a AS x{i}" for i in range(n)) + " FROM c x, p y",
}
PEER_SHAPES = {
    "aliases": lambda n: "SELECT " + ", ".join(f"a AS x{i}" for i in range(n)) + " FROM c",
    "aggregates": lambda n: "SELECT " + ", ".join(f"count(*) AS x{i}" for i in range(n)) + " FROM c",
}


def ours():
    db = morvane.DB()
    db.put("c/1", json.dumps({"_collection": "c", "a": 1, "b": "x y"}))
    db.put("c/2", json.dumps({"_collection": "c", "a": 2, "b": "y"}))
    db.put("p/1", json.dumps({"_collection": "p", "a": 1}))
    db.link("p/1", "c/1", "e")
    db.execute("CREATE INDEX ON c USING bm25 (b)")
    return db


def timed(run, sql):
    t = time.perf_counter()
    run(sql)
    return time.perf_counter() - t


def main():
    import duckdb

    db = ours()
    duck = duckdb.connect()
    duck.execute("CREATE TABLE c (a INTEGER)")
    duck.execute("INSERT INTO c VALUES (1)")
    texts = {(name, n): f(n) for name, f in SHAPES.items() for n in SIZES}
    peer_texts = {name: f(SIZES[-1]) for name, f in PEER_SHAPES.items()}
    times = {key: [] for key in texts}
    peer = {name: [] for name in peer_texts}
    for _ in range(RUNS):
        for key, sql in texts.items():
            times[key].append(timed(db.query, sql))
            if key[1] == SIZES[-1] and key[0] in peer_texts:
                peer[key[0]].append(timed(lambda s: duck.execute(s).fetchall(), peer_texts[key[0]]))
    small, large = SIZES
    for (name, n), values in times.items():
        record(f"{name} x {n}", values)
    for name, values in peer.items():
        record(f"{name} x {large}", values, "duckdb")
    print(f"Select lists of {small:,} and {large:,} items ({RUNS} runs, medians [range]):")
    for name in SHAPES:
        a, b = times[(name, small)], times[(name, large)]
        growth = [y / x for x, y in zip(a, b)]
        g = statistics.median(growth)
        print(f"  {name:12s} {statistics.median(a) * 1e3:8.1f} ms -> {statistics.median(b) * 1e3:8.1f} ms;"
              f" growth {g:.1f}x [{min(growth):.1f}-{max(growth):.1f}] (goal <= {GROWTH_GOAL}x"
              f"{'' if g <= GROWTH_GOAL else ', MISSED'})")
        if name in peer:
            ratios = [p / o for o, p in zip(b, peer[name])]
            r = statistics.median(ratios)
            print(f"  {'':12s} DuckDB {statistics.median(peer[name]) * 1e3:8.1f} ms at {large:,}; ratio {r:.1f}x"
                  f" [{min(ratios):.1f}-{max(ratios):.1f}] (goal >= 1x{'' if r >= 1 else ', MISSED'})")


if __name__ == "__main__":
    main()
