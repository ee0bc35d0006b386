"""Parsing and planning speed of statements that carry a 1,536-dimension query vector.

Two statement shapes, each explained repeatedly through db.explain:
  SELECT * FROM docs WHERE VECTOR_NEAR(emb, [...], 10)
  SELECT k FROM docs ORDER BY emb <=> [...] LIMIT 10
beside DuckDB's EXPLAIN of
  SELECT k FROM t ORDER BY array_cosine_distance(emb, [...]::FLOAT[1536]) LIMIT 10
over an empty table with a FLOAT[1536] column, the same literal text. Goal: >= 50x
DuckDB's statements per second. SQLite preparing a statement of the same length
(the vector as a string literal) is reported for scale, without a goal.

Each figure is the median of RUNS runs, peers interleaved, with the range.

    PYTHONPATH=build/python python bench/bench_vector_parse.py [RUNS]
"""
import random
import sqlite3
import statistics
import sys
import time

import morvane
from bench_rows import record

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
DIM = 1536
STMTS = 300


def literal(rnd):
    return "[" + ", ".join(f"{rnd.uniform(-1, 1):.6f}" for _ in range(DIM)) + "]"


def shapes():
    rnd = random.Random(11)
    vecs = [literal(rnd) for _ in range(16)]
    near = [f"SELECT * FROM docs WHERE VECTOR_NEAR(emb, {v}, 10)" for v in vecs]
    order = [f"SELECT k FROM docs ORDER BY emb <=> {v} LIMIT 10" for v in vecs]
    duck = [f"EXPLAIN SELECT k FROM t ORDER BY array_cosine_distance(emb, {v}::FLOAT[{DIM}]) LIMIT 10" for v in vecs]
    lite = [f"SELECT k FROM t WHERE emb = '{v}' LIMIT 10" for v in vecs]
    return near, order, duck, lite


def run(fn, stmts):
    t = time.perf_counter()
    for i in range(STMTS):
        fn(stmts[i % len(stmts)])
    return STMTS / (time.perf_counter() - t)


def main():
    import duckdb

    near, order, duck, lite = shapes()
    db = morvane.DB()
    dconn = duckdb.connect()
    dconn.execute(f"CREATE TABLE t (k INTEGER, emb FLOAT[{DIM}])")
    sconn = sqlite3.connect(":memory:", cached_statements=0)
    sconn.execute("CREATE TABLE t (k INTEGER, emb TEXT)")
    figures = {"near": [], "order": [], "duckdb": [], "sqlite": []}
    for _ in range(RUNS):
        figures["near"].append(run(db.explain, near))
        figures["order"].append(run(db.explain, order))
        figures["duckdb"].append(run(lambda s: dconn.execute(s).fetchall(), duck))
        figures["sqlite"].append(run(lambda s: sconn.execute(s).fetchall(), lite))
    for name, rates in figures.items():
        record(f"EXPLAIN {name}" if name in ("near", "order") else "EXPLAIN", [STMTS / r for r in rates],
               "morvane" if name in ("near", "order") else name)
    print(f"statement text: ~{len(near[0]):,} bytes; {RUNS} runs of {STMTS} statements")
    for name in ("near", "order"):
        ratios = [o / d for o, d in zip(figures[name], figures["duckdb"])]
        med = statistics.median(ratios)
        print(f"  {name}: ours {statistics.median(figures[name]):,.0f}/s, DuckDB "
              f"{statistics.median(figures['duckdb']):,.0f}/s; ratio {med:.1f}x "
              f"[{min(ratios):.1f}-{max(ratios):.1f}] (goal >= 50x{'' if med >= 50 else ', MISSED'})")
        sl = [o / s for o, s in zip(figures[name], figures["sqlite"])]
        print(f"    vs SQLite prepare {statistics.median(figures['sqlite']):,.0f}/s: "
              f"{statistics.median(sl):.2f}x [{min(sl):.2f}-{max(sl):.2f}] (no goal)")


if __name__ == "__main__":
    main()
