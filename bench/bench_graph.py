"""Graph pattern selects beside Kùzu (one thread) and networkx.

One generated social graph: person nodes with ~200-byte payloads and three
edge types (knows, likes, follows) with power-law out-degrees, parallel
edges of one type and pairs joined by several types, every edge carrying an
integer attribute `w`. It is loaded into morvane's DB(), Kùzu (temporary
directory, one rel table per type, connection of one thread) and networkx
(a MultiDiGraph of every edge, plus one per type, as a networkx user keeps a
typed graph). For each query the answers are checked equal first; then the
sides are timed in turn (morvane, Kùzu, networkx, run after run) and the
ratios peer time / morvane time reported as the median of the runs with
their range.

Queries (goals in brackets):
- k-hop walk counts over `knows` from one anchor, k = 1..3 (stay far ahead
  of Kùzu);
- two hops with a filter on the last node, as COUNT and as rows, with and
  without a B-tree index on age;
- shortest path between random pairs, over any type and over `knows`
  (>= 1x networkx);
- GROUP BY over each person's `knows` neighbours: a._key, COUNT(*)
  (>= 1x Kùzu);
- distinct 3-hop reach over `knows` from one anchor (>= 5x networkx), as
  rows and as COUNT(DISTINCT c._key) (the same road: >= 5x networkx);
- 1-hop `knows` neighbours' keys from 1,000 starts, one query each
  (>= 3x networkx).
For these three the timed calls are each side's call returning its rows as
Python objects; morvane's JSON rows are parsed only to check the answers.
The GROUP BY is timed a second time with morvane's rows parsed and both
sides' rows sorted ("parsed, sorted").
- whole-graph scans: COUNT/SUM/MAX of `w` over `knows`, destinations
  grouped by city with and without a B-tree index on city;
- the whole-collection 2-hop COUNT in a child process: time and peak memory
  per path.

Usage: bench_graph.py [--nodes N] [--edges M] [--anchors A] [--runs R] [--only TEXT]
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import morvane
from bench_rows import record
from peer_stores import status_kib

TYPES = ("knows", "likes", "follows")


def gen_graph(n, m, seed=7):
    """(degrees, edges as (src, dst, type), ages). Out-degrees follow a
    Pareto law scaled to about m edges; 5% of edges are doubled with the same
    type and 5% with another type."""
    rnd = random.Random(seed)
    weights = [rnd.paretovariate(1.5) for _ in range(n)]
    scale = m / 1.1 / sum(weights)
    degrees = [min(n - 1, max(0, int(w * scale))) for w in weights]
    edges = []
    for src, deg in enumerate(degrees):
        targets = set()
        while len(targets) < deg:
            t = rnd.randrange(n)
            if t != src:
                targets.add(t)
        for t in targets:
            kind = rnd.choices(TYPES, (5, 3, 2))[0]
            edges.append((src, t, kind))
            r = rnd.random()
            if r < 0.05:
                edges.append((src, t, kind))
            elif r < 0.10:
                edges.append((src, t, rnd.choice([k for k in TYPES if k != kind])))
    ages = [rnd.randrange(18, 81) for _ in range(n)]
    return degrees, edges, ages


def weight(s, t):
    return (s * 7 + t) % 10


def payload(i, age):
    return json.dumps({"_collection": "person", "name": f"person {i}", "age": age, "city": f"city {i % 97}",
                       "bio": "x" * 120})


def load_morvane(n, edges, ages):
    db = morvane.DB()
    for i in range(n):
        db.put(f"person/p{i}", payload(i, ages[i]))
    for s, t, kind in edges:
        db.link_meta(f"person/p{s}", f"person/p{t}", kind, json.dumps({"w": weight(s, t)}))
    return db


def load_kuzu(n, edges, ages, tmp):
    import kuzu
    nodes_csv = os.path.join(tmp, "nodes.csv")
    with open(nodes_csv, "w") as f:
        for i in range(n):
            f.write(f"p{i},person {i},{ages[i]},city {i % 97}\n")
    db = kuzu.Database(os.path.join(tmp, "kuzu"))
    conn = kuzu.Connection(db, num_threads=1)
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, city STRING, PRIMARY KEY(id))")
    conn.execute(f'COPY Person FROM "{nodes_csv}"')
    for kind in TYPES:
        path = os.path.join(tmp, f"{kind}.csv")
        with open(path, "w") as f:
            for s, t, k in edges:
                if k == kind:
                    f.write(f"p{s},p{t},{weight(s, t)}\n")
        conn.execute(f"CREATE REL TABLE {kind}(FROM Person TO Person, w INT64)")
        conn.execute(f'COPY {kind} FROM "{path}"')
    return db, conn


def load_networkx(n, edges, ages):
    import networkx as nx
    g = nx.MultiDiGraph()
    by_type = {k: nx.MultiDiGraph() for k in TYPES}
    for i in range(n):
        attrs = {"name": f"person {i}", "age": ages[i], "city": f"city {i % 97}"}
        g.add_node(f"p{i}", **attrs)
        for t in by_type.values():
            t.add_node(f"p{i}", **attrs)
    for s, t, kind in edges:
        g.add_edge(f"p{s}", f"p{t}", type=kind, w=weight(s, t))
        by_type[kind].add_edge(f"p{s}", f"p{t}", w=weight(s, t))
    return g, by_type


# ---- the queries: (morvane, Kùzu, networkx) callables of one anchor ------------------

def mv_rows(db, sql, key=None):
    hits = db.query(sql, [key]) if key is not None else db.query(sql)
    return [json.loads(h.payload) for h in hits]


def kz_all(conn, q, params=None):
    r = conn.execute(q, params or {})
    out = []
    while r.has_next():
        out.append(r.get_next())
    return out


def khop(db, conn, gk, k):
    sql = f"SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows*1..{k}]->(b) WHERE a._key = $1"
    kq = f"MATCH (a:Person)-[:knows*1..{k}]->(b:Person) WHERE a.id = $id RETURN count(*)"

    def nx_run(key):
        counts, total = {key: 1}, 0
        for _ in range(k):
            nxt = {}
            for node, c in counts.items():
                for nb, parallel in gk.succ[node].items():
                    nxt[nb] = nxt.get(nb, 0) + c * len(parallel)
            total += sum(nxt.values())
            counts = nxt
        return total
    return (lambda key: mv_rows(db, sql, key)[0]["n"], lambda key: conn.execute(kq, {"id": key}).get_next()[0],
            nx_run)


TWO = "FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c) WHERE a._key = $1 AND c.age > 40"
KZ_TWO = "MATCH (a:Person)-[:knows]->(b:Person)-[:knows]->(c:Person) WHERE a.id = $id AND c.age > 40 "


def two_hop(db, conn, gk, rows_out):
    ages = gk.nodes

    def nx_run(key):
        out = []
        for b, pb in gk.succ[key].items():
            for c, pc in gk.succ[b].items():
                age = ages[c]["age"]
                if age > 40:
                    out.extend([(c, age)] * (len(pb) * len(pc)))
        return sorted(out) if rows_out else len(out)
    if rows_out:
        sql = "SELECT c._key AS k, c.age AS age " + TWO
        return (lambda key: sorted((r["k"], r["age"]) for r in mv_rows(db, sql, key)),
                lambda key: sorted(tuple(r) for r in kz_all(conn, KZ_TWO + "RETURN c.id, c.age", {"id": key})),
                nx_run)
    sql = "SELECT COUNT(*) AS n " + TWO
    return (lambda key: mv_rows(db, sql, key)[0]["n"],
            lambda key: conn.execute(KZ_TWO + "RETURN count(*)", {"id": key}).get_next()[0], nx_run)


def shortest(db, conn, graph, kind):
    import networkx as nx
    brackets = f"p:{kind}" if kind else "p"
    kz_rel = f":{kind}" if kind else ""
    kq = (f"MATCH p = (a:Person)-[{kz_rel}* SHORTEST 1..30]->(b:Person) WHERE a.id = $a AND b.id = $b "
          "RETURN length(p)")

    def mv_run(pair):
        sql = (f"SELECT p.length AS n FROM MATCH shortest (s:person)-[{brackets}]->(e:person) "
               f"WHERE s._key = '{pair[0]}' AND e._key = '{pair[1]}'")
        got = mv_rows(db, sql)
        return got[0]["n"] if got else None

    def kz_run(pair):
        got = kz_all(conn, kq, {"a": pair[0], "b": pair[1]})
        return got[0][0] if got else None

    def nx_run(pair):
        try:
            return nx.shortest_path_length(graph, pair[0], pair[1])
        except nx.NetworkXNoPath:
            return None
    return mv_run, kz_run, nx_run


def distinct_reach(db, conn, gk):
    import networkx as nx
    sql = "SELECT DISTINCT c._key AS k FROM MATCH (a:person)-[:knows*1..3]->(c) WHERE a._key = $1"
    kq = "MATCH (a:Person)-[:knows*1..3]->(c:Person) WHERE a.id = $id RETURN DISTINCT c.id"

    def nx_run(key):
        # Walks of 1 to 3 edges reach the nodes within distance 3, and the
        # start itself when a cycle of at most 3 edges returns to it.
        near = nx.single_source_shortest_path_length(gk, key, cutoff=3)
        out = {v for v in near if v != key}
        if any(near.get(p, 9) <= 2 for p in gk.predecessors(key)):
            out.add(key)
        return sorted(out)
    check = (lambda key: sorted(r["k"] for r in mv_rows(db, sql, key)),
             lambda key: sorted(r[0] for r in kz_all(conn, kq, {"id": key})), nx_run)
    timed = (lambda key: db.query(sql, [key]), lambda key: kz_all(conn, kq, {"id": key}), nx_run)
    return check, timed


def count_distinct_reach(db, conn, gk):
    sql = "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:person)-[:knows*1..3]->(c) WHERE a._key = $1"
    kq = "MATCH (a:Person)-[:knows*1..3]->(c:Person) WHERE a.id = $id RETURN count(DISTINCT c.id)"
    nx_reach = distinct_reach(db, conn, gk)[0][2]
    check = (lambda key: mv_rows(db, sql, key)[0]["n"], lambda key: kz_all(conn, kq, {"id": key})[0][0],
             lambda key: len(nx_reach(key)))
    # As for the rows, the timed call is the one returning the answer as
    # Python objects (the Hit list); its JSON is parsed only for the check.
    timed = (lambda key: db.query(sql, [key]), check[1], check[2])
    return check, timed


def neighbours(db, conn, gk):
    """Answers (keys per start, checked equal) and the timed calls: each
    side's call returning its rows as Python objects (morvane's rows are
    parsed only for the check)."""
    sql = "SELECT b._key AS k FROM MATCH (a:person)-[:knows]->(b) WHERE a._key = $1"
    kq = "MATCH (a:Person)-[:knows]->(b:Person) WHERE a.id = $id RETURN b.id"

    def many(one):
        return lambda starts: [one(s) for s in starts]
    check = (many(lambda s: sorted(r["k"] for r in mv_rows(db, sql, s))),
             many(lambda s: sorted(r[0] for r in kz_all(conn, kq, {"id": s}))),
             many(lambda s: sorted(v for v, parallel in gk.succ[s].items() for _ in parallel)))
    timed = (many(lambda s: db.query(sql, [s])), many(lambda s: kz_all(conn, kq, {"id": s})),
             many(lambda s: [v for v, parallel in gk.succ[s].items() for _ in parallel]))
    return check, timed


def group_by_start(db, conn, gk, parsed):
    sql = "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b) GROUP BY a._key"
    kq = "MATCH (a:Person)-[:knows]->(b:Person) RETURN a.id, count(*)"

    def nx_run(_):
        out = {}
        for u, nbrs in gk.succ.items():
            n = sum(len(p) for p in nbrs.values())
            if n:
                out[u] = n
        return sorted(out.items())
    check = (lambda _: sorted((r["k"], r["n"]) for r in mv_rows(db, sql)),
             lambda _: sorted(tuple(r) for r in kz_all(conn, kq)), nx_run)
    if parsed:
        return check
    return check, (lambda _: db.query(sql), lambda _: kz_all(conn, kq), nx_run)


SCANS = [
    ("edge COUNT/SUM/MAX", "SELECT COUNT(*) AS n, SUM(e.w) AS s, MAX(e.w) AS m FROM MATCH (a:person)-[e:knows]->(b)",
     "MATCH (a:Person)-[e:knows]->(b:Person) RETURN count(*), sum(e.w), max(e.w)"),
    ("GROUP BY b.city", "SELECT b.city, COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b:person) GROUP BY b.city",
     "MATCH (a:Person)-[:knows]->(b:Person) RETURN b.city, count(*)"),
]


def scan(db, conn, gk, name, mv_sql, kz_sql):
    if name.startswith("edge"):
        def nx_run(_):
            ws = [w for _, _, w in gk.edges(data="w")]
            return len(ws), float(sum(ws)), float(max(ws))
        def mv_run(_):
            r = mv_rows(db, mv_sql)[0]
            return float(r["n"]), float(r["s"]), float(r["m"])
        return (mv_run,
                lambda _: tuple(float(v) for v in kz_all(conn, kz_sql)[0]),
                lambda _: tuple(float(v) for v in nx_run(_)))

    def nx_run(_):
        counts, nodes = {}, gk.nodes
        for _, t in gk.edges():
            c = nodes[t]["city"]
            counts[c] = counts.get(c, 0) + 1
        return sorted(counts.items())
    return (lambda _: sorted((r["b.city"], r["n"]) for r in mv_rows(db, mv_sql)),
            lambda _: sorted(tuple(r) for r in kz_all(conn, kz_sql)), nx_run)


# ---- measuring ----------------------------------------------------------------------

def median_latency(fn, inputs):
    times = []
    for x in inputs:
        t0 = time.perf_counter()
        fn(x)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def fmt_ratio(values):
    return f"{statistics.median(values):.2f}x [{min(values):.2f}-{max(values):.2f}]"


def measure(name, sides, inputs, runs, unit="us"):
    """Checks the three answers equal on every input, then times the sides in
    turn, run after run, as the median latency over the inputs. `sides` is
    the three answering calls, or (those, the three timed calls)."""
    if isinstance(sides[0], tuple):
        sides, timed = sides
    else:
        timed = sides
    for x in inputs:
        a, b, c = (f(x) for f in sides)
        assert a == b == c, (name, x, a, b, c)
    mv, kz, nx_fn = timed
    ours, vs_kz, vs_nx = [], [], []
    for _ in range(runs):
        m = median_latency(mv, inputs)
        k = median_latency(kz, inputs)
        x = median_latency(nx_fn, inputs)
        ours.append(m)
        vs_kz.append(k / m)
        vs_nx.append(x / m)
    record(name, ours)
    scale, label = (1e6, "us") if unit == "us" else (1e3, "ms")
    print(f"{name:34s} morvane {statistics.median(ours) * scale:10.1f} {label}   vs kuzu {fmt_ratio(vs_kz):24s} "
          f"vs networkx {fmt_ratio(vs_nx)}", flush=True)


def whole_collection(n, m):
    """Child process: load morvane only, then time the COUNT over every
    start node and report peak memory growth per path."""
    _, edges, ages = gen_graph(n, m)
    db = load_morvane(n, edges, ages)
    # Reset the peak resident size so that the load's own peak does not hide
    # the query's.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status_kib("VmRSS")
    sql = "SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c) WHERE c.age > 40"
    t0 = time.perf_counter()
    matched = json.loads(db.query(sql)[0].payload)["n"]
    seconds = time.perf_counter() - t0
    peak = status_kib("VmHWM")
    total = json.loads(db.query("SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c)")[0]
                       .payload)["n"]
    print(json.dumps({"paths": total, "matched": matched, "seconds": seconds,
                      "bytes_per_path": (peak - base) * 1024 / max(total, 1)}))


def wanted(only, name):
    return any(part in name for part in only.split(","))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--anchors", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="", help="run only the cases whose name contains one of these comma-separated texts")
    ap.add_argument("--whole", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.whole:
        whole_collection(args.nodes, args.edges)
        return

    t0 = time.perf_counter()
    degrees, edges, ages = gen_graph(args.nodes, args.edges)
    per_type = {k: sum(1 for e in edges if e[2] == k) for k in TYPES}
    print(f"graph: {args.nodes} nodes, {len(edges)} edges {per_type}, max out-degree {max(degrees)} "
          f"({time.perf_counter() - t0:.1f} s)")
    rnd = random.Random(11)
    anchors = [f"p{rnd.randrange(args.nodes)}" for _ in range(args.anchors)]
    starts = [f"p{rnd.randrange(args.nodes)}" for _ in range(1000)]
    pairs = [(f"p{rnd.randrange(args.nodes)}", f"p{rnd.randrange(args.nodes)}") for _ in range(args.anchors)]

    t0 = time.perf_counter()
    db = load_morvane(args.nodes, edges, ages)
    record("load", time.perf_counter() - t0)
    print(f"morvane loaded in {time.perf_counter() - t0:.1f} s")
    tmp = tempfile.mkdtemp(prefix="bench_graph_")
    t0 = time.perf_counter()
    _kdb, conn = load_kuzu(args.nodes, edges, ages, tmp)
    print(f"kuzu loaded in {time.perf_counter() - t0:.1f} s")
    t0 = time.perf_counter()
    g, by_type = load_networkx(args.nodes, edges, ages)
    gk = by_type["knows"]
    print(f"networkx loaded in {time.perf_counter() - t0:.1f} s")

    cases = []
    for k in (1, 2, 3):
        cases.append((f"{k}-hop walk count", lambda k=k: khop(db, conn, gk, k), anchors, None))
    cases.append(("2-hop filter COUNT", lambda: two_hop(db, conn, gk, False), anchors, None))
    cases.append(("2-hop filter rows", lambda: two_hop(db, conn, gk, True), anchors, None))
    cases.append(("2-hop filter COUNT, age index", lambda: two_hop(db, conn, gk, False), anchors, "age"))
    cases.append(("2-hop filter rows, age index", lambda: two_hop(db, conn, gk, True), anchors, "age"))
    cases.append(("shortest path, any type", lambda: shortest(db, conn, g, None), pairs, None))
    cases.append(("shortest path, knows", lambda: shortest(db, conn, gk, "knows"), pairs, None))
    cases.append(("distinct 3-hop reach", lambda: distinct_reach(db, conn, gk), anchors, None))
    cases.append(("COUNT(DISTINCT) 3-hop reach", lambda: count_distinct_reach(db, conn, gk), anchors, None))
    cases.append(("1-hop neighbours, 1000 starts", lambda: neighbours(db, conn, gk), [starts], None))
    cases.append(("GROUP BY a._key neighbours", lambda: group_by_start(db, conn, gk, False), [None], None))
    cases.append(("GROUP BY a._key neighbours, parsed, sorted", lambda: group_by_start(db, conn, gk, True), [None],
                  None))
    for name, mv_sql, kz_sql in SCANS:
        cases.append((name, lambda name=name, m=mv_sql, k=kz_sql: scan(db, conn, gk, name, m, k), [None], None))
    cases.append(("GROUP BY b.city, city index",
                  lambda: scan(db, conn, gk, "GROUP BY b.city", SCANS[1][1], SCANS[1][2]), [None], "city"))

    indexed = set()
    for name, make, inputs, index in cases:
        if not wanted(args.only, name):
            continue
        if index and index not in indexed:
            db.execute(f"CREATE INDEX ON person USING btree ({index})")
            indexed.add(index)
        whole = inputs == [None] or len(inputs) == 1
        measure(name, make(), inputs, args.runs, "ms" if whole else "us")

    if args.only:
        return
    child = subprocess.run([sys.executable, __file__, "--whole", "--nodes", str(args.nodes), "--edges",
                            str(args.edges)], capture_output=True, text=True, check=True)
    w = json.loads(child.stdout.strip().splitlines()[-1])
    record("whole collection 2-hop COUNT", w["seconds"])
    print(f"whole collection 2-hop COUNT: {w['paths']} paths ({w['matched']} matched) in {w['seconds']:.2f} s, "
          f"peak memory growth {w['bytes_per_path']:.1f} bytes per path")


if __name__ == "__main__":
    main()
