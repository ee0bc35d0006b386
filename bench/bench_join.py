"""A select over two FROM sources beside SQLite (Python's sqlite3) and DuckDB.

Two collections c1 and c2 of N documents each (~120 bytes: name, g, city,
score, bio); every hundredth document of each side has a given g, so
    SELECT a.name, b.name FROM c1 a, c2 b WHERE a.g = 5 AND b.g = 7
    ORDER BY a.name LIMIT 50
keeps 1% of each side. SQLite and DuckDB (one thread) hold the same JSON
texts (slug, payload) and run the same filters with json_extract / ->>.
All three answer first and must agree; then the query is timed, peers
interleaved, REPS queries per run, median of RUNS runs with the range.

Goal: >= 1x SQLite's speed.

Memory: each peer runs in a child process that loads the data, resets its
peak RSS (/proc/self/clear_refs), runs the query once and reports the peak
growth. Goal for morvane: within 2x the size of the returned rows (the
product is never materialized).

    PYTHONPATH=build-bench/python python bench/bench_join.py [N] [RUNS] [REPS]
"""
import json
import multiprocessing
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
from peer_stores import status_kib

N = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
REPS = int(sys.argv[3]) if len(sys.argv) > 3 else 50
CITIES = ["Paris", "Lyon", "Oslo", "Lima", "Kyiv", "Rome", "Bern", "Cork"]

OURS = "SELECT a.name, b.name FROM c1 a, c2 b WHERE a.g = 5 AND b.g = 7 ORDER BY a.name LIMIT 50"
LITE = ("SELECT json_extract(a.payload, '$.name') AS an, json_extract(b.payload, '$.name') AS bn "
        "FROM c1 a, c2 b WHERE json_extract(a.payload, '$.g') = 5 AND json_extract(b.payload, '$.g') = 7 "
        "ORDER BY an LIMIT 50")
DUCK = ("SELECT a.payload->>'$.name' AS an, b.payload->>'$.name' AS bn FROM c1 a, c2 b "
        "WHERE (a.payload->>'$.g')::INTEGER = 5 AND (b.payload->>'$.g')::INTEGER = 7 ORDER BY an LIMIT 50")


def docs_of(coll):
    rng = random.Random(hash(coll) & 0xFFFF)
    out = []
    for i in range(N):
        d = {"name": f"{coll}-{rng.randrange(10**6):06d}-{i}", "g": i % 100, "city": CITIES[i % len(CITIES)],
             "score": round(rng.random() * 100, 3), "bio": "x" * rng.randint(30, 60)}
        out.append((f"k{i}", json.dumps(d, separators=(",", ":"))))
    return out


def load(peer):
    data = {c: docs_of(c) for c in ("c1", "c2")}
    if peer == "morvane":
        db = morvane.DB()
        for c, docs in data.items():
            for k, d in docs:
                db.put(f"{c}/{k}", d[:-1] + f',"_collection":"{c}"}}')
        return lambda: [tuple(json.loads(h.payload).values()) for h in db.query(OURS)]
    if peer == "sqlite":
        lite = sqlite3.connect(":memory:")
        for c, docs in data.items():
            lite.execute(f"CREATE TABLE {c} (slug TEXT PRIMARY KEY, payload TEXT)")
            lite.executemany(f"INSERT INTO {c} VALUES (?, ?)", docs)
        return lambda: lite.execute(LITE).fetchall()
    duck = duckdb.connect(config={"threads": 1})
    for c, docs in data.items():
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
            for k, d in docs:
                f.write(json.dumps({"slug": k, "payload": json.loads(d)}) + "\n")
        duck.execute(f"CREATE TABLE {c} AS SELECT slug, payload::JSON AS payload FROM read_json('{f.name}', "
                     "columns={slug: 'VARCHAR', payload: 'JSON'})")
        os.unlink(f.name)
    return lambda: duck.execute(DUCK).fetchall()


def peak_growth(run):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    result = run()
    return status_kib("VmHWM") - before, len(json.dumps(result))


def memory_child(peer, out):
    # The first query after loading also pays one-time set-up (allocator
    # arenas, caches); the second shows what a query itself holds.
    run = load(peer)
    cold, _ = peak_growth(run)
    warm, result_bytes = peak_growth(run)
    out.put((cold, warm, result_bytes))


def main():
    peers = ["morvane", "sqlite", "duckdb"]
    runs = {p: load(p) for p in peers}
    answers = {p: [tuple(r) for r in runs[p]()] for p in peers}
    # (a.name, b.name) pairs. The order among equal a.name values is each
    # engine's own, so the last a.name the LIMIT cuts may pair with other b's.
    last = answers["morvane"][-1][0]
    for p in peers:
        assert [a for a, _ in answers[p]] == [a for a, _ in answers["morvane"]], p
        assert sorted(r for r in answers[p] if r[0] != last) == sorted(r for r in answers["morvane"] if r[0] != last), p
    assert len(answers["morvane"]) == 50

    times = {p: [] for p in peers}
    for _ in range(RUNS):
        for p in peers:
            t = time.perf_counter()
            for _ in range(REPS):
                runs[p]()
            times[p].append((time.perf_counter() - t) / REPS)
    ours = times["morvane"]
    for p in peers:
        record("two-collection join", times[p], p)
    print(f"N={N} per side, {RUNS} runs x {REPS} queries; median per query")
    print(f"morvane {statistics.median(ours) * 1e3:.3f} ms")
    for p in peers[1:]:
        ratios = sorted(b / a for a, b in zip(ours, times[p]))
        print(f"{p:7} {statistics.median(times[p]) * 1e3:.3f} ms  speed ratio {statistics.median(ratios):.2f}x "
              f"[{ratios[0]:.2f}-{ratios[-1]:.2f}]")

    ctx = multiprocessing.get_context("spawn")
    for p in peers:
        q = ctx.Queue()
        child = ctx.Process(target=memory_child, args=(p, q))
        child.start()
        cold, warm, result_bytes = q.get()
        child.join()
        print(f"{p:7} peak RSS growth: first query {cold} KiB, second {warm} KiB; "
              f"{result_bytes} bytes of result rows")


if __name__ == "__main__":
    main()
