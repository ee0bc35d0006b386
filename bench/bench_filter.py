"""Index-served and scanned WHERE / ORDER BY / LIKE beside SQLite and DuckDB.

N generated user documents (~230 bytes: name, age, city, score, tags, bio),
the same JSON texts everywhere: morvane in memory; SQLite in memory (slug,
payload TEXT; json_extract, with expression indexes for the indexed runs,
and an FTS5 trigram table for LIKE); DuckDB with a JSON column loaded from a
JSON-lines file. Every query returns the key. Peers interleaved, median of
RUNS runs with the range of the per-run ratios (peer time / morvane time).

Queries: city = 'c7' (0.5%), age > 97 (2%), ORDER BY score DESC LIMIT 10,
score in [400, 600) ORDER BY score (ASC and DESC) LIMIT 10 (20% in range),
DISTINCT city (200 values), and name LIKE '%<rare word>%' (under 1%). Without
indexes also two conditions joined by OR (three fields; an AND inside an OR
with IN and IS NULL), about 2% of the rows.
Goals: indexed >= 1x SQLite with expression indexes (>= 0.8x for the LIMIT 10
query; >= 1x for the ranged LIMIT 10 and DISTINCT) and >= 10x DuckDB;
unindexed >= 1x SQLite's json_extract scan; LIKE through GIN >= 1x SQLite FTS5
trigram.

    PYTHONPATH=build-bench/python python bench/bench_filter.py [N] [RUNS]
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
WORDS = ["river", "stone", "maple", "cloud", "ember", "frost", "grove", "haven", "lumen", "quill"]
RARE = "zephyr"


def doc(i, rng):
    name = f"{rng.choice(WORDS)} {rng.choice(WORDS)} {i}"
    if rng.random() < 0.005:
        name = f"{rng.choice(WORDS)} {RARE} {i}"
    return {"name": name, "age": rng.randrange(100), "city": f"c{rng.randrange(200)}", "score": rng.random() * 1000,
            "tags": [f"t{i % 7}", f"t{i % 11}"], "bio": "b" * rng.randint(95, 125)}


def median_time(fn, reps):
    t = time.perf_counter()
    for _ in range(reps):
        n = fn()
    return (time.perf_counter() - t) / reps, n


def compare(title, peers, reps):
    """peers: {name: fn}; the first is morvane. Prints one line per peer."""
    times = {p: [] for p in peers}
    counts = {}
    for _ in range(RUNS):
        for p, fn in peers.items():
            t, n = median_time(fn, reps)
            times[p].append(t)
            counts[p] = n
    names = list(peers)
    ours = times[names[0]]
    for p in names[1:]:
        record(f"{title}, beside {p}", ours)
        record(f"{title}, {p}", times[p], p)
        ratios = sorted(b / a for a, b in zip(ours, times[p]))
        same = "" if counts[p] == counts[names[0]] else f"  ROW COUNTS DIFFER {counts[names[0]]} vs {counts[p]}"
        print(f"{title:34} morvane {statistics.median(ours) * 1e3:8.2f} ms  {p:14} "
              f"{statistics.median(times[p]) * 1e3:8.2f} ms  ratio {statistics.median(ratios):6.2f}x "
              f"[{ratios[0]:.2f}-{ratios[-1]:.2f}]  rows {counts[names[0]]}{same}")


def main():
    rng = random.Random(11)
    docs = [json.dumps(doc(i, rng), separators=(",", ":")) for i in range(N)]
    print(f"{N} documents, mean {sum(map(len, docs)) / N:.0f} bytes")

    t = time.perf_counter()
    db = morvane.DB()
    for i, d in enumerate(docs):
        db.put(f"users/u{i}", d[:-1] + ',"_collection":"users"}')
    record("load", time.perf_counter() - t)
    print(f"morvane load {time.perf_counter() - t:.1f}s")
    lite, duck = json_peers(docs, "users", "u", duck_threads=1)
    lite.execute("CREATE VIRTUAL TABLE names USING fts5(slug UNINDEXED, name, tokenize='trigram')")
    lite.execute("INSERT INTO names SELECT slug, json_extract(payload, '$.name') FROM users")
    lite.commit()
    del docs

    def ours(sql):
        return lambda: len(db.query(sql))

    def sq(sql):
        return lambda: len(lite.execute(sql).fetchall())

    def dk(sql):
        return lambda: len(duck.execute(sql).fetchall())

    queries = [
        ("city = 'c7'", "SELECT _key FROM users WHERE city = 'c7'",
         "SELECT slug FROM users WHERE json_extract(payload, '$.city') = 'c7'",
         "SELECT slug FROM users WHERE payload->>'city' = 'c7'"),
        ("age > 97", "SELECT _key FROM users WHERE age > 97",
         "SELECT slug FROM users WHERE json_extract(payload, '$.age') > 97",
         "SELECT slug FROM users WHERE (payload->>'age')::INTEGER > 97"),
        ("ORDER BY score DESC LIMIT 10", "SELECT _key FROM users ORDER BY score DESC LIMIT 10",
         "SELECT slug FROM users ORDER BY json_extract(payload, '$.score') DESC LIMIT 10",
         "SELECT slug FROM users ORDER BY (payload->>'score')::DOUBLE DESC LIMIT 10"),
    ]
    for order in ("", " DESC"):
        queries.append((f"score in range ORDER BY{order} LIMIT 10",
                        f"SELECT _key FROM users WHERE score >= 400 AND score < 600 ORDER BY score{order} LIMIT 10",
                        "SELECT slug FROM users WHERE json_extract(payload, '$.score') >= 400 AND "
                        "json_extract(payload, '$.score') < 600 "
                        f"ORDER BY json_extract(payload, '$.score'){order} LIMIT 10",
                        "SELECT slug FROM users WHERE (payload->>'score')::DOUBLE >= 400 AND "
                        f"(payload->>'score')::DOUBLE < 600 ORDER BY (payload->>'score')::DOUBLE{order} LIMIT 10"))
    queries.append(("DISTINCT city", "SELECT DISTINCT city FROM users",
                    "SELECT DISTINCT json_extract(payload, '$.city') FROM users",
                    "SELECT DISTINCT payload->>'city' FROM users"))
    print("-- without indexes")
    for title, m, s, d in queries:
        compare(title, {"morvane": ours(m), "sqlite scan": sq(s)}, 1)
    ors = [("OR of three fields", "city = 'c7' OR age = 42 OR score < 5",
            "json_extract(payload, '$.city') = 'c7' OR json_extract(payload, '$.age') = 42 OR "
            "json_extract(payload, '$.score') < 5"),
           ("AND, IN, IS NULL inside OR", "(city IN ('c7', 'c8') AND age > 50) OR (score < 10 AND bio IS NOT NULL)",
            "(json_extract(payload, '$.city') IN ('c7', 'c8') AND json_extract(payload, '$.age') > 50) OR "
            "(json_extract(payload, '$.score') < 10 AND json_extract(payload, '$.bio') IS NOT NULL)")]
    for title, m, s in ors:
        compare(title, {"morvane": ours(f"SELECT _key FROM users WHERE {m}"),
                        "sqlite scan": sq(f"SELECT slug FROM users WHERE {s}")}, 3)

    t = time.perf_counter()
    for f in ("city", "age", "score", ):
        db.execute(f"CREATE INDEX i_{f} ON users USING btree ({f})")
    db.execute("CREATE INDEX i_name ON users USING gin (name)")
    record("create indexes", time.perf_counter() - t)
    print(f"morvane indexes {time.perf_counter() - t:.1f}s")
    for f in ("city", "age", "score"):
        lite.execute(f"CREATE INDEX i_{f} ON users (json_extract(payload, '$.{f}'))")
    print("-- with indexes")
    for title, m, s, d in queries:
        reps = 20 if "LIMIT" in title else 5
        if "range" in title:
            same = [h.slug.split("/")[1] for h in db.query(m)] == [r[0] for r in lite.execute(s)]
            print(f"  same keys in the same order as SQLite: {same}")
        compare(title, {"morvane": ours(m), "sqlite index": sq(s)}, reps)
        compare(title, {"morvane": ours(m), "duckdb": dk(d)}, 2)
    like = f"SELECT _key FROM users WHERE name LIKE '%{RARE}%'"
    compare(f"name LIKE '%{RARE}%'", {"morvane": ours(like),
                                       "sqlite fts5": sq(f"SELECT slug FROM names WHERE name LIKE '%{RARE}%'")}, 5)
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB (all peers, one process)")


if __name__ == "__main__":
    main()
