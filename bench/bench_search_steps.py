"""Index-served conditions beside their peers, same run, same data.

1. VECTOR_NEAR: 100k clustered 128-d vectors in a directory database; `SELECT * FROM docs WHERE
   VECTOR_NEAR(emb, $1, 10)` (the collection's members scanned exactly) beside numpy's exact top-10
   (pre-normalised matrix times the query, argpartition, one BLAS thread). Goal: >= 0.5x numpy's
   queries/s, same ids.
2. BM25: 200k documents of ~50 words from a Zipf vocabulary, in memory; `ORDER BY BM25(body, 'w')
   DESC LIMIT 10` and `WHERE BM25(body, 'w') > t` (alone, with LIMIT 10, and with ORDER BY BM25 DESC
   LIMIT 10) beside SQLite FTS5 (bm25() ordering and threshold). Goal: latency <= FTS5's. Thresholds
   are each system's median score of the word's matches, so about half the matches pass on both
   sides.
3. ST_DWITHIN: 1M points in memory with the spatial grid; 10 km around random points beside a numpy
   haversine scan of all points. Goal: >= 50x faster, same ids.

Each figure is the median of RUNS runs (peers interleaved) with the range.

    PYTHONPATH=build-bench/python python bench/bench_search_steps.py [SCALE] [RUNS]

SCALE (default 1.0) multiplies the data sizes.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import json  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import sqlite3  # noqa: E402
import statistics  # noqa: E402
import struct  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import zlib  # noqa: E402

import numpy as np  # noqa: E402

import morvane  # noqa: E402
from bench_rows import record  # noqa: E402

SCALE = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def fmt(ratios):
    return f"{statistics.median(ratios):.2f}x [{min(ratios):.2f}-{max(ratios):.2f}]"


def best_of(fn, queries):
    t = time.perf_counter()
    for q in queries:
        fn(q)
    return (time.perf_counter() - t) / len(queries)


# ---- 1. vectors --------------------------------------------------------------------------------

def log_frames(entries):
    out = []
    for e in entries:
        length = struct.pack("<I", len(e))
        out.append(struct.pack("<I", zlib.crc32(length + e)) + length + e)
    return b"".join(out)


def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def vectors():
    n, dim, centres = int(100_000 * SCALE), 128, 100
    rng = np.random.default_rng(7)
    c = rng.normal(size=(centres, dim)).astype(np.float32)
    data = (c[rng.integers(0, centres, n)] + 0.35 * rng.normal(size=(n, dim))).astype(np.float32)
    queries = (c[rng.integers(0, centres, 200)] + 0.35 * rng.normal(size=(200, dim))).astype(np.float32)

    path = tempfile.mkdtemp(prefix="bench_search_steps_")
    db = morvane.DB(path)
    db.execute("CREATE TABLE docs (n INTEGER, emb VECTOR)")
    db.close()
    # Rows and vectors go in as logged writes (a Put and a PutVector each), replayed by the open.
    with open(os.path.join(path, "wal.log"), "ab") as f:
        for i in range(n):
            slug = f"docs/d{i}"
            f.write(log_frames([
                bytes([0]) + text(slug) + text(json.dumps({"_collection": "docs", "n": i})),
                bytes([6]) + text(slug) + text("emb") + struct.pack("<I", dim) + data[i].tobytes()]))
    t = time.perf_counter()
    db = morvane.DB(path)
    record("vectors, open with replay", time.perf_counter() - t)
    print(f"vectors: {n} x {dim}, open with replay {time.perf_counter() - t:.1f} s")

    norm = data / np.linalg.norm(data, axis=1, keepdims=True)
    sql = "SELECT * FROM docs WHERE VECTOR_NEAR(emb, $1, 10)"

    def ours(q):
        return [int(json.loads(h.payload)["n"]) for h in db.query(sql, [q.tolist()])]

    def peer(q):
        s = norm @ (q / np.linalg.norm(q))
        top = np.argpartition(-s, 10)[:10]
        return top[np.argsort(-s[top])].tolist()

    same = sum(ours(q) == peer(q) for q in queries[:50])
    ratios, per_query = [], []
    for _ in range(RUNS):
        t_ours = best_of(ours, queries)
        t_peer = best_of(peer, queries)
        ratios.append(t_peer / t_ours)
        per_query.append(t_ours)
        print(f"  run: ours {1 / t_ours:.0f} q/s, numpy {1 / t_peer:.0f} q/s")
    record("VECTOR_NEAR", per_query)
    print(f"VECTOR_NEAR vs numpy (queries/s ratio, goal >= 0.5x): {fmt(ratios)}; same ids in {same}/50 queries")
    db.close()
    shutil.rmtree(path)


# ---- 2. BM25 -------------------------------------------------------------------------------------

def bm25():
    n, vocab = int(200_000 * SCALE), 50_000
    rng = random.Random(11)
    weights = [1 / (r + 1) ** 1.07 for r in range(vocab)]
    words = [f"w{r:05d}" for r in range(vocab)]
    bodies = [" ".join(rng.choices(words, weights, k=rng.randint(40, 60))) for _ in range(n)]

    db = morvane.DB()
    db.execute("CREATE TABLE docs (body TEXT)")
    for i, b in enumerate(bodies):
        db.put(f"docs/d{i}", json.dumps({"_collection": "docs", "body": b}))
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE VIRTUAL TABLE docs USING fts5(slug UNINDEXED, body)")
    lite.executemany("INSERT INTO docs VALUES (?, ?)", ((f"d{i}", b) for i, b in enumerate(bodies)))
    lite.commit()

    for label, word in (("frequent", words[20]), ("mid", words[400]), ("rare", words[8000])):
        ours_scores = sorted(json.loads(h.payload)["s"] for h in db.query(
            "SELECT BM25(body, $1) AS s FROM docs WHERE BM25(body, $1) > 0", [word]))
        fts_scores = sorted(r[0] for r in lite.execute(
            "SELECT bm25(docs) FROM docs WHERE docs MATCH ?", (word,)))
        if not ours_scores:
            print(f"  {label} {word}: no matches")
            continue
        t_ours, t_fts = statistics.median(ours_scores), statistics.median(fts_scores)
        order_sql = "SELECT _key FROM docs ORDER BY BM25(body, $1) DESC LIMIT 10"
        thr_sql = "SELECT _key FROM docs WHERE BM25(body, $1) > $2"
        try:
            db.query(order_sql, [word])
            has_order = True
        except OSError as e:
            has_order = False
            print(f"  ORDER BY BM25 not run here: {e}")

        fts_thr = "SELECT slug FROM docs WHERE docs MATCH ? AND bm25(docs) < ?"
        cases = [("threshold", lambda _: db.query(thr_sql, [word, t_ours]),
                  lambda _: lite.execute(fts_thr, (word, t_fts)).fetchall()),
                 ("threshold LIMIT 10", lambda _: db.query(thr_sql + " LIMIT 10", [word, t_ours]),
                  lambda _: lite.execute(fts_thr + " LIMIT 10", (word, t_fts)).fetchall()),
                 ("threshold ORDER BY LIMIT 10",
                  lambda _: db.query(thr_sql + " ORDER BY BM25(body, $1) DESC LIMIT 10", [word, t_ours]),
                  lambda _: lite.execute(fts_thr + " ORDER BY bm25(docs) LIMIT 10", (word, t_fts)).fetchall())]
        if has_order:
            cases.insert(0, ("ORDER BY", lambda _: db.query(order_sql, [word]),
                             lambda _: lite.execute("SELECT slug FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) "
                                                    "LIMIT 10", (word,)).fetchall()))
        for name, ours, peer in cases:
            ratios, lat = [], []
            for _ in range(RUNS):
                a = best_of(ours, range(5))
                b = best_of(peer, range(5))
                ratios.append(b / a)
                lat.append((a, b))
            a, b = statistics.median(x for x, _ in lat), statistics.median(y for _, y in lat)
            record(f"BM25 {name}, {label} word", a)
            record(f"BM25 {name}, {label} word", b, "fts5")
            print(f"BM25 {name} {label} word ({len(ours_scores)} matches): ours {a * 1e3:.2f} ms, FTS5 "
                  f"{b * 1e3:.2f} ms; FTS5/ours (goal >= 1x) {fmt(ratios)}")


# ---- 3. spatial ----------------------------------------------------------------------------------

def spatial():
    n = int(1_000_000 * SCALE)
    rng = np.random.default_rng(3)
    lon = rng.uniform(-10, 30, n)
    lat = rng.uniform(35, 60, n)
    db = morvane.DB()
    for i in range(n):
        db.put(f"places/p{i}", '{"_collection":"places","i":%d,"geometry":{"type":"Point","coordinates":[%r,%r]}}'
               % (i, float(lon[i]), float(lat[i])))
    db.execute("CREATE TABLE places (i INTEGER)")
    db.execute("CREATE INDEX ON places USING spatial (geometry)")
    qs = [(float(rng.uniform(-9, 29)), float(rng.uniform(36, 59))) for _ in range(100)]
    rlat, rlon = np.radians(lat), np.radians(lon)

    def ours(q):
        return sorted(json.loads(h.payload)["i"] for h in db.query(
            f"SELECT i FROM places WHERE ST_DWITHIN(geometry, POINT({q[0]!r} {q[1]!r}), 10)"))

    def peer(q):
        qa, qo = np.radians(q[1]), np.radians(q[0])
        h = np.sin((rlat - qa) / 2) ** 2 + np.cos(qa) * np.cos(rlat) * np.sin((rlon - qo) / 2) ** 2
        d = 2 * 6371 * np.arcsin(np.sqrt(np.minimum(h, 1.0)))
        return np.nonzero(d <= 10)[0].tolist()

    same = sum(ours(q) == peer(q) for q in qs[:20])
    ratios, per_query = [], []
    for _ in range(RUNS):
        a = best_of(ours, qs)
        b = best_of(peer, qs[:20])
        ratios.append(b / a)
        per_query.append(a)
        print(f"  run: ours {a * 1e6:.0f} us, numpy {b * 1e3:.1f} ms")
    record("ST_DWITHIN 10 km", per_query)
    print(f"ST_DWITHIN 10 km vs numpy haversine (goal >= 50x): {fmt(ratios)}; same ids in {same}/20 queries")


if __name__ == "__main__":
    which = set(os.environ.get("BENCH_PARTS", "vectors,bm25,spatial").split(","))
    for name, fn in (("vectors", vectors), ("bm25", bm25), ("spatial", spatial)):
        if name in which:
            fn()
