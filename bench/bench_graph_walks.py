"""Graph walks whose cost is the answer's: conditions on the pattern's nodes
and grouped aggregates over walks, beside Kùzu (one thread) on the same data.

Two generated graphs, loaded into morvane's DB() and Kùzu (temporary
directory, connection of one thread):
- "p": N nodes with D out-edges each of type t to random nodes, every node
  an integer `v` in 0..9. COUNT(*) of (a)-[:t]->(b)-[:t*1..K]->(c) under a
  key condition on b, and under a value condition on b or on c (goal: at
  least as fast as Kùzu, none refused).
- "mods": an import graph of M modules with power-law imports, `lines` and
  `package` on each; per module the distinct modules reached in 1..3
  imports, the largest `lines` reached, and per package the distinct
  packages reached. "big": B edges over nodes with `w` and `g`; per `g` of
  the destination the distinct `w` of the sources.

Each query's answers are checked equal first; then the two sides are timed
in turn (morvane then Kùzu, then Kùzu then morvane, ...), and the ratio
Kùzu time / morvane time is reported as the median of the runs with its
range (above 1: morvane is faster).

Usage: bench_graph_walks.py [--nodes N] [--degree D] [--modules M] [--big-edges B] [--runs R] [--only TEXT]
"""

import argparse
import json
import os
import random
import statistics
import tempfile
import time

import morvane
from bench_rows import record


def kz_all(conn, q):
    r = conn.execute(q)
    out = []
    while r.has_next():
        out.append(r.get_next())
    return out


def mv_rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def kuzu_db(tmp, name, node_cols, nodes, rel, edges):
    """A Kùzu database of one node table N (id STRING plus node_cols) and one
    rel table `rel`, loaded by COPY from CSV files."""
    import kuzu
    nodes_csv = os.path.join(tmp, f"{name}_nodes.csv")
    with open(nodes_csv, "w") as f:
        for row in nodes:
            f.write(",".join(str(x) for x in row) + "\n")
    edges_csv = os.path.join(tmp, f"{name}_edges.csv")
    with open(edges_csv, "w") as f:
        for s, t in edges:
            f.write(f"{s},{t}\n")
    db = kuzu.Database(os.path.join(tmp, name))
    conn = kuzu.Connection(db, num_threads=1)
    cols = ", ".join(f"{c} {t}" for c, t in node_cols)
    conn.execute(f"CREATE NODE TABLE N(id STRING, {cols}, PRIMARY KEY(id))")
    conn.execute(f'COPY N FROM "{nodes_csv}"')
    conn.execute(f"CREATE REL TABLE {rel}(FROM N TO N)")
    conn.execute(f'COPY {rel} FROM "{edges_csv}"')
    return db, conn


def p_graph(n, degree, tmp):
    rnd = random.Random(82)
    vs = [rnd.randrange(10) for _ in range(n)]
    edges = [(f"n{i}", f"n{rnd.randrange(n)}") for i in range(n) for _ in range(degree)]
    db = morvane.DB()
    for i in range(n):
        db.put(f"p/n{i}", json.dumps({"_collection": "p", "v": vs[i]}))
    for s, t in edges:
        db.link(f"p/{s}", f"p/{t}", "t")
    kz = kuzu_db(tmp, "p", [("v", "INT64")], [(f"n{i}", vs[i]) for i in range(n)], "t", edges)
    return db, kz


def mods_graph(m, tmp):
    rnd = random.Random(3)
    packages = [f"pkg{i}" for i in range(m // 20 + 1)]
    lines = [rnd.randrange(10, 5000) for _ in range(m)]
    package = [packages[min(len(packages) - 1, int(rnd.paretovariate(1.2)) - 1)] for _ in range(m)]
    weights = [rnd.paretovariate(1.3) for _ in range(m)]
    edges = set()
    target = 6 * m
    while len(edges) < target:
        s = rnd.randrange(m)
        t = rnd.choices(range(m), weights)[0] if rnd.random() < 0.7 else rnd.randrange(m)
        if s != t:
            edges.add((f"m{s}", f"m{t}"))
    edges = sorted(edges)
    db = morvane.DB()
    for i in range(m):
        db.put(f"mods/m{i}", json.dumps({"_collection": "mods", "lines": lines[i], "package": package[i]}))
    for s, t in edges:
        db.link(f"mods/{s}", f"mods/{t}", "imports")
    kz = kuzu_db(tmp, "mods", [("lines", "INT64"), ("package", "STRING")],
                 [(f"m{i}", lines[i], package[i]) for i in range(m)], "imports", edges)
    return db, kz


def big_graph(b, tmp):
    rnd = random.Random(5)
    n = max(b // 5, 10)
    ws = [rnd.randrange(1000) for _ in range(n)]
    gs = [rnd.randrange(7) for _ in range(n)]
    edges = [(f"b{rnd.randrange(n)}", f"b{rnd.randrange(n)}") for _ in range(b)]
    db = morvane.DB()
    for i in range(n):
        db.put(f"big/b{i}", json.dumps({"_collection": "big", "w": ws[i], "g": gs[i]}))
    for s, t in edges:
        db.link(f"big/{s}", f"big/{t}", "e")
    kz = kuzu_db(tmp, "big", [("w", "INT64"), ("g", "INT64")], [(f"b{i}", ws[i], gs[i]) for i in range(n)], "e",
                 edges)
    return db, kz


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def compare(name, mv, kz, check, runs, only):
    """Checks the answers equal, then times the sides in turn."""
    if only and only not in name:
        return
    a, b = check(mv(), kz())
    if a != b:
        raise SystemExit(f"{name}: answers differ: morvane {str(a)[:200]} kuzu {str(b)[:200]}")
    mvt, kzt = [], []
    for r in range(runs):
        sides = [(mv, mvt), (kz, kzt)] if r % 2 == 0 else [(kz, kzt), (mv, mvt)]
        for fn, times in sides:
            times.append(timed(fn)[0])
    ratios = sorted(k / m for m, k in zip(mvt, kzt))
    print(f"{name:58s} morvane {statistics.median(mvt) * 1000:9.1f} ms  kuzu {statistics.median(kzt) * 1000:9.1f} ms  "
          f"kuzu/morvane {statistics.median(ratios):6.2f}x [{ratios[0]:.2f}-{ratios[-1]:.2f}]", flush=True)
    record(name, mvt)
    record(name, kzt, side="kuzu")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=3000)
    ap.add_argument("--degree", type=int, default=8)
    ap.add_argument("--modules", type=int, default=1843)
    ap.add_argument("--big-edges", type=int, default=500_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    runs = max(args.runs, 3)
    count = lambda x, y: (x[0]["n"], y[0][0])  # noqa: E731
    rows = lambda x, y: (sorted(tuple(r.values()) for r in x), sorted(tuple(r) for r in y))  # noqa: E731
    with tempfile.TemporaryDirectory() as tmp:
        db, (kdb, kc) = p_graph(args.nodes, args.degree, tmp)
        print(f"p: {args.nodes} nodes, {args.degree} edges each; runs {runs}")
        for depth, where, kwhere in [(4, "b._key = 'n7'", "b.id = 'n7'"), (3, "b._key = 'n7'", "b.id = 'n7'"),
                                     (4, "c.v = 3", "c.v = 3"), (4, "b.v = 3", "b.v = 3")]:
            sql = f"SELECT COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b)-[:t*1..{depth}]->(c) WHERE {where}"
            kq = f"MATCH (a:N)-[:t]->(b:N)-[:t*1..{depth}]->(c:N) WHERE {kwhere} RETURN count(*)"
            compare(f"count *1..{depth} where {where}", lambda s=sql: mv_rows(db, s),
                    lambda q=kq: kz_all(kc, q), count, runs, args.only)
        db.close()
        del kc, kdb

        db, (kdb, kc) = mods_graph(args.modules, tmp)
        print(f"mods: {args.modules} modules")
        for name, sql, kq in [
            ("reach per module *1..3",
             "SELECT a._key AS k, COUNT(DISTINCT b._key) AS n FROM MATCH (a:mods)-[:imports*1..3]->(b) GROUP BY a._key",
             "MATCH (a:N)-[:imports*1..3]->(b:N) RETURN a.id, count(DISTINCT b.id)"),
            ("max lines reached per module *1..3",
             "SELECT a._key AS k, MAX(b.lines) AS n FROM MATCH (a:mods)-[:imports*1..3]->(b) GROUP BY a._key",
             "MATCH (a:N)-[:imports*1..3]->(b:N) RETURN a.id, max(b.lines)"),
            ("packages reached per package *1..3",
             "SELECT a.package AS k, COUNT(DISTINCT b.package) AS n FROM MATCH (a:mods)-[:imports*1..3]->(b) "
             "GROUP BY a.package",
             "MATCH (a:N)-[:imports*1..3]->(b:N) RETURN a.package, count(DISTINCT b.package)"),
        ]:
            compare(name, lambda s=sql: mv_rows(db, s), lambda q=kq: kz_all(kc, q), rows, runs, args.only)
        db.close()
        del kc, kdb

        db, (kdb, kc) = big_graph(args.big_edges, tmp)
        print(f"big: {args.big_edges} edges")
        compare("distinct source w per destination g",
                lambda: mv_rows(db, "SELECT b.g AS g, COUNT(DISTINCT a.w) AS n FROM MATCH (a:big)-[:e]->(b) GROUP BY b.g"),
                lambda: kz_all(kc, "MATCH (a:N)-[:e]->(b:N) RETURN b.g, count(DISTINCT a.w)"), rows, runs, args.only)
        db.close()


if __name__ == "__main__":
    main()
