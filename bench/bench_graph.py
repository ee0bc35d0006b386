"""Graph pattern selects beside Kùzu and networkx.

One generated social graph (person nodes with ~200-byte payloads, `knows`
edges with power-law out-degrees and no parallel edges, so every peer sees
the same walks) is loaded into morvane's DB(), Kùzu (temporary directory)
and a networkx DiGraph. For shared random anchors the answers are checked
equal first, then each query's latency is measured per anchor and the
median reported; ratios are peer time / morvane time, median of the runs
with their range.

Queries:
- k-hop walk counts from one anchor, k = 1..3 (Kùzu walk semantics,
  networkx by per-level count propagation);
- two hops with a filter on the last node, as COUNT and as rows, with and
  without a B-tree index on age (Kùzu and networkx run the same query both
  times);
- the same COUNT over the whole collection: time and peak memory per path,
  measured in a child process holding only morvane;
- shortest paths between random pairs at distance 2 to 6 (networkx's
  bidirectional search; reported by distance);
- whole-graph scans: COUNT/SUM/MAX of an edge attribute `w` (on every
  edge), and destinations grouped by city with and without a B-tree index
  on city; peak memory growth of each scan.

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
from peer_stores import status_kib


def gen_graph(n, m, seed=7):
    rnd = random.Random(seed)
    # Power-law out-degrees: Pareto weights scaled to m edges in total.
    weights = [rnd.paretovariate(1.5) for _ in range(n)]
    scale = m / sum(weights)
    degrees = [min(n - 1, max(0, int(w * scale))) for w in weights]
    short = m - sum(degrees)
    order = sorted(range(n), key=lambda i: -weights[i])
    i = 0
    while short > 0:
        v = order[i % n]
        if degrees[v] < n - 1:
            degrees[v] += 1
            short -= 1
        i += 1
    edges = []
    for src, deg in enumerate(degrees):
        targets = set()
        while len(targets) < deg:
            t = rnd.randrange(n)
            if t != src:
                targets.add(t)
        edges.extend((src, t) for t in targets)
    ages = [rnd.randrange(18, 81) for _ in range(n)]
    return degrees, edges, ages


def payload(i, age):
    filler = "x" * 120
    return json.dumps({"_collection": "person", "name": f"person {i}", "age": age, "city": f"city {i % 97}",
                       "bio": filler})


def load_morvane(n, edges, ages):
    db = morvane.DB()
    for i in range(n):
        db.put(f"person/p{i}", payload(i, ages[i]))
    for s, t in edges:
        db.link_meta(f"person/p{s}", f"person/p{t}", "knows", json.dumps({"w": weight(s, t)}))
    return db


def weight(s, t):
    return (s * 7 + t) % 10


def load_kuzu(n, edges, ages, tmp):
    import kuzu
    nodes_csv = os.path.join(tmp, "nodes.csv")
    edges_csv = os.path.join(tmp, "edges.csv")
    with open(nodes_csv, "w") as f:
        for i in range(n):
            f.write(f"p{i},person {i},{ages[i]},city {i % 97}\n")
    with open(edges_csv, "w") as f:
        for s, t in edges:
            f.write(f"p{s},p{t},{weight(s, t)}\n")
    db = kuzu.Database(os.path.join(tmp, "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, city STRING, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE knows(FROM Person TO Person, w INT64)")
    conn.execute(f'COPY Person FROM "{nodes_csv}"')
    conn.execute(f'COPY knows FROM "{edges_csv}"')
    return db, conn


def load_networkx(n, edges, ages):
    import networkx as nx
    g = nx.DiGraph()
    for i in range(n):
        g.add_node(f"p{i}", name=f"person {i}", age=ages[i], city=f"city {i % 97}")
    g.add_edges_from((f"p{s}", f"p{t}", {"w": weight(s, t)}) for s, t in edges)
    return g


# ---- the queries -----------------------------------------------------------------

def mv_khop(db, k):
    sql = f"SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows*1..{k}]->(b) WHERE a._key = $1"
    return lambda key: json.loads(db.query(sql, [key])[0].payload)["n"]


MV_TWO = "FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c) WHERE a._key = $1 AND c.age > 40"


def mv_two_count(db):
    sql = "SELECT COUNT(*) AS n " + MV_TWO
    return lambda key: json.loads(db.query(sql, [key])[0].payload)["n"]


def mv_two_rows(db):
    sql = "SELECT c._key AS k, c.age AS age " + MV_TWO
    return lambda key: sorted((r["k"], r["age"]) for r in (json.loads(h.payload) for h in db.query(sql, [key])))


def kz_khop(conn, k):
    q = f"MATCH (a:Person)-[:knows*1..{k}]->(b:Person) WHERE a.id = $id RETURN count(*)"
    return lambda key: conn.execute(q, {"id": key}).get_next()[0]


KZ_TWO = "MATCH (a:Person)-[:knows]->(b:Person)-[:knows]->(c:Person) WHERE a.id = $id AND c.age > 40 "


def kz_two_count(conn):
    q = KZ_TWO + "RETURN count(*)"
    return lambda key: conn.execute(q, {"id": key}).get_next()[0]


def kz_two_rows(conn):
    q = KZ_TWO + "RETURN c.id, c.age"

    def run(key):
        r = conn.execute(q, {"id": key})
        out = []
        while r.has_next():
            cid, age = r.get_next()
            out.append((cid, age))
        return sorted(out)
    return run


def nx_khop(g, k):
    def run(key):
        counts = {key: 1}
        total = 0
        for _ in range(k):
            nxt = {}
            for node, c in counts.items():
                for nb in g.successors(node):
                    nxt[nb] = nxt.get(nb, 0) + c
            total += sum(nxt.values())
            counts = nxt
        return total
    return run


def nx_two_count(g):
    ages = g.nodes

    def run(key):
        n = 0
        for b in g.successors(key):
            for c in g.successors(b):
                if ages[c]["age"] > 40:
                    n += 1
        return n
    return run


def nx_two_rows(g):
    ages = g.nodes

    def run(key):
        out = []
        for b in g.successors(key):
            for c in g.successors(b):
                a = ages[c]["age"]
                if a > 40:
                    out.append((c, a))
        return sorted(out)
    return run


def mv_shortest(db):
    def run(pair):
        sql = ("SELECT p.length AS n FROM MATCH shortest (s:person)-[p]->(e:person) "
               f"WHERE s._key = '{pair[0]}' AND e._key = '{pair[1]}'")
        return json.loads(db.query(sql)[0].payload)["n"]
    return run


def kz_shortest(conn):
    q = ("MATCH p = (a:Person)-[:knows* SHORTEST 1..30]->(b:Person) WHERE a.id = $a AND b.id = $b "
         "RETURN length(p)")
    return lambda pair: conn.execute(q, {"a": pair[0], "b": pair[1]}).get_next()[0]


def nx_shortest(g):
    import networkx as nx
    return lambda pair: len(nx.shortest_path(g, pair[0], pair[1])) - 1


def shortest_pairs(g, count, seed=13):
    """Pairs by distance (2 to 6), found by breadth-first search from random
    sources."""
    import networkx as nx
    rnd = random.Random(seed)
    nodes = list(g.nodes)
    by_dist = {d: [] for d in range(2, 7)}
    for _ in range(20 * count):
        if all(len(v) >= count for v in by_dist.values()):
            break
        src = rnd.choice(nodes)
        lengths = nx.single_source_shortest_path_length(g, src, cutoff=6)
        for d in by_dist:
            ends = [t for t, n in lengths.items() if n == d]
            if ends and len(by_dist[d]) < count:
                by_dist[d].append((src, rnd.choice(ends)))
    return by_dist


SCANS = [
    ("edge COUNT/SUM/MAX", "SELECT COUNT(*) AS n, SUM(e.w) AS s, MAX(e.w) AS m FROM MATCH (a:person)-[e:knows]->(b)",
     "MATCH (a:Person)-[e:knows]->(b:Person) RETURN count(*), sum(e.w), max(e.w)"),
    ("GROUP BY b.city", "SELECT b.city, COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b:person) GROUP BY b.city",
     "MATCH (a:Person)-[:knows]->(b:Person) RETURN b.city, count(*)"),
]


def scan_answers(db, conn, g, name, mv_sql, kz_sql):
    if name.startswith("edge"):
        [row] = db.query(mv_sql)
        r = json.loads(row.payload)
        ws = [w for _, _, w in g.edges(data="w")]
        return ((r["n"], r["s"], r["m"]), tuple(conn.execute(kz_sql).get_next()), (len(ws), float(sum(ws)), float(max(ws))))
    ours = sorted((r["b.city"], r["n"]) for r in (json.loads(h.payload) for h in db.query(mv_sql)))
    res = conn.execute(kz_sql)
    theirs = []
    while res.has_next():
        theirs.append(tuple(res.get_next()))
    counts = {}
    for _, t in g.edges():
        c = g.nodes[t]["city"]
        counts[c] = counts.get(c, 0) + 1
    return ours, sorted(theirs), sorted(counts.items())


def nx_scan(g, name):
    if name.startswith("edge"):
        def run():
            n, s, m = 0, 0, None
            for _, _, w in g.edges(data="w"):
                n += 1
                s += w
                m = w if m is None or w > m else m
            return n, s, m
        return run

    def run():
        counts = {}
        nodes = g.nodes
        for _, t in g.edges():
            c = nodes[t]["city"]
            counts[c] = counts.get(c, 0) + 1
        return counts
    return run


def run_scans(db, conn, g, runs, only):
    indexed = False
    for with_index in (False, True):
        for name, mv_sql, kz_sql in SCANS:
            if with_index and not name.startswith("GROUP"):
                continue
            label = name + (", city index" if with_index else "")
            if not wanted(only, label):
                continue
            if with_index and not indexed:
                db.execute("CREATE INDEX ON person USING btree (city)")
                indexed = True
            a, b, c = scan_answers(db, conn, g, name, mv_sql, kz_sql)
            if name.startswith("edge"):
                assert a[0] == b[0] == c[0] and float(a[1]) == float(b[1]) == c[1] and float(a[2]) == float(b[2]), (a, b, c)
            else:
                assert [(k, n) for k, n in a] == [(k, n) for k, n in b] == c, label
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            base = status_kib("VmRSS")
            db.query(mv_sql)
            growth_mb = (status_kib("VmHWM") - base) / 1024
            nx_fn = nx_scan(g, name)
            ours, vs_kz, vs_nx = [], [], []
            for _ in range(runs):
                t0 = time.perf_counter()
                db.query(mv_sql)
                m = time.perf_counter() - t0
                t0 = time.perf_counter()
                conn.execute(kz_sql).get_all()
                k = time.perf_counter() - t0
                t0 = time.perf_counter()
                nx_fn()
                x = time.perf_counter() - t0
                ours.append(m)
                vs_kz.append(k / m)
                vs_nx.append(x / m)
            print(f"{label:32s} morvane {statistics.median(ours) * 1e3:9.1f} ms   vs kuzu {fmt_ratio(vs_kz):22s} "
                  f"vs networkx {fmt_ratio(vs_nx):22s} peak growth {growth_mb:.1f} MB")


def wanted(only, name):
    return any(part in name for part in only.split(","))


def median_latency(fn, anchors):
    times = []
    for key in anchors:
        t0 = time.perf_counter()
        fn(key)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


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


def fmt_ratio(values):
    return f"{statistics.median(values):.2f}x [{min(values):.2f}-{max(values):.2f}]"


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
    print(f"graph: {args.nodes} nodes, {len(edges)} edges, max out-degree {max(degrees)} "
          f"({time.perf_counter() - t0:.1f} s)")
    rnd = random.Random(11)
    anchors = [f"p{rnd.randrange(args.nodes)}" for _ in range(args.anchors)]

    t0 = time.perf_counter()
    db = load_morvane(args.nodes, edges, ages)
    print(f"morvane loaded in {time.perf_counter() - t0:.1f} s")
    tmp = tempfile.mkdtemp(prefix="bench_graph_")
    t0 = time.perf_counter()
    _kdb, conn = load_kuzu(args.nodes, edges, ages, tmp)
    print(f"kuzu loaded in {time.perf_counter() - t0:.1f} s")
    t0 = time.perf_counter()
    g = load_networkx(args.nodes, edges, ages)
    print(f"networkx loaded in {time.perf_counter() - t0:.1f} s")

    cases = []
    for k in (1, 2, 3):
        cases.append((f"{k}-hop walk count", mv_khop(db, k), kz_khop(conn, k), nx_khop(g, k), False))
    cases.append(("2-hop filter COUNT", mv_two_count(db), kz_two_count(conn), nx_two_count(g), False))
    cases.append(("2-hop filter rows", mv_two_rows(db), kz_two_rows(conn), nx_two_rows(g), False))
    cases.append(("2-hop filter COUNT, age index", mv_two_count(db), kz_two_count(conn), nx_two_count(g), True))
    cases.append(("2-hop filter rows, age index", mv_two_rows(db), kz_two_rows(conn), nx_two_rows(g), True))

    indexed = False
    for name, mv, kz, nx_fn, needs_index in cases:
        if not wanted(args.only, name):
            continue
        if needs_index and not indexed:
            db.execute("CREATE INDEX ON person USING btree (age)")
            indexed = True
        for key in anchors:
            a, b, c = mv(key), kz(key), nx_fn(key)
            assert a == b == c, (name, key, a, b, c)
        vs_kz, vs_nx, ours = [], [], []
        for _ in range(args.runs):
            m = median_latency(mv, anchors)
            k = median_latency(kz, anchors)
            x = median_latency(nx_fn, anchors)
            ours.append(m)
            vs_kz.append(k / m)
            vs_nx.append(x / m)
        print(f"{name:32s} morvane {statistics.median(ours) * 1e6:9.1f} us   vs kuzu {fmt_ratio(vs_kz):22s} "
              f"vs networkx {fmt_ratio(vs_nx)}")

    by_dist = shortest_pairs(g, args.anchors // 5 or 1)
    for lo, hi in ((2, 3), (4, 6)):
        name = f"shortest path, distance {lo}-{hi}"
        if not wanted(args.only, name):
            continue
        pairs = [p for d in range(lo, hi + 1) for p in by_dist[d]]
        mv, kz, nx_fn = mv_shortest(db), kz_shortest(conn), nx_shortest(g)
        for pair in pairs:
            a, b, c = mv(pair), kz(pair), nx_fn(pair)
            assert a == b == c, (name, pair, a, b, c)
        vs_kz, vs_nx, ours = [], [], []
        for _ in range(args.runs):
            m = median_latency(mv, pairs)
            ours.append(m)
            vs_kz.append(median_latency(kz, pairs) / m)
            vs_nx.append(median_latency(nx_fn, pairs) / m)
        print(f"{name:32s} morvane {statistics.median(ours) * 1e6:9.1f} us   vs kuzu {fmt_ratio(vs_kz):22s} "
              f"vs networkx {fmt_ratio(vs_nx)}")

    run_scans(db, conn, g, args.runs, args.only)

    if args.only:
        return
    child = subprocess.run([sys.executable, __file__, "--whole", "--nodes", str(args.nodes), "--edges",
                            str(args.edges)], capture_output=True, text=True, check=True)
    w = json.loads(child.stdout.strip().splitlines()[-1])
    print(f"whole collection 2-hop COUNT: {w['paths']} paths ({w['matched']} matched) in {w['seconds']:.2f} s, "
          f"peak memory growth {w['bytes_per_path']:.1f} bytes per path")


if __name__ == "__main__":
    main()
