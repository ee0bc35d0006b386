"""SELECT * WHERE age < 30 (a fifth of the rows) beside SQLite, by the road the
documents took into the store.

N generated documents (~230 bytes: name, age, city, score, bio): SQLite in
memory (slug TEXT PRIMARY KEY, payload TEXT, json_extract in the WHERE) holds
the same documents. Roads: written by put (the caller's text, keys in the
caller's order), written by INSERT (stored compact with sorted keys, so rows
leave as stored), and written by put, compacted and reopened from a
directory. Timed, sides alternated, median of RUNS runs with the range of the
per-run ratios (SQLite time / morvane time). Goal >= 0.8x SQLite on every road.

    PYTHONPATH=build-bench/python python bench/bench_select_star.py [N] [RUNS]
"""
import json
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import morvane
from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
CITIES = ["Paris", "Lyon", "Oslo", "Lima", "Kyiv", "Rome", "Bern", "Cork"]
QUERY = "SELECT * FROM users WHERE age < 30"
PEER = "SELECT * FROM users WHERE json_extract(payload, '$.age') < 30"


def put_all(db, docs, batch):
    for i, d in enumerate(docs):
        if batch and i % 50_000 == 0:
            if i:
                db.execute("COMMIT")
            db.execute("BEGIN")
        db.put(f"users/u{i}", d[:-1] + ',"_collection":"users"}')
    if batch:
        db.execute("COMMIT")


def insert_all(db, rows):
    for s in range(0, len(rows), 1000):
        values = ",".join(f"('{k}','{n}',{a},'{c}',{sc!r},'{b}')" for k, n, a, c, sc, b in rows[s:s + 1000])
        db.execute(f"INSERT INTO users (_key, name, age, city, score, bio) VALUES {values}")


def compare(road, db, lite):
    ours, theirs = [], []
    for _ in range(RUNS):
        t = time.perf_counter()
        n = len(db.query(QUERY))
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        m = len(lite.execute(PEER).fetchall())
        theirs.append(time.perf_counter() - t)
    record(road, ours)
    record(road, theirs, "sqlite3")
    ratios = sorted(b / a for a, b in zip(ours, theirs))
    same = "" if n == m else f"  ROW COUNTS DIFFER {n} vs {m}"
    print(f"{road:22} morvane {statistics.median(ours):.3f}s  sqlite {statistics.median(theirs):.3f}s  "
          f"ratio {statistics.median(ratios):.2f}x [{ratios[0]:.2f}-{ratios[-1]:.2f}]  rows {n}{same}", flush=True)


def main():
    rng = random.Random(7)
    rows = [(f"u{i}", f"user{i}", 18 + i % 60, CITIES[i % 8], rng.random() * 100, "x" * rng.randint(100, 130))
            for i in range(N)]
    docs = [json.dumps({"name": n, "age": a, "city": c, "score": sc, "bio": b}, separators=(",", ":"))
            for _, n, a, c, sc, b in rows]
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE users (slug TEXT PRIMARY KEY, payload TEXT)")
    lite.executemany("INSERT INTO users VALUES (?, ?)", ((f"u{i}", d) for i, d in enumerate(docs)))
    lite.commit()

    db = morvane.DB()
    put_all(db, docs, batch=False)
    compare("put", db, lite)
    db.close()

    db = morvane.DB()
    insert_all(db, rows)
    compare("INSERT", db, lite)
    db.close()

    with tempfile.TemporaryDirectory() as d:
        db = morvane.DB(d)
        put_all(db, docs, batch=True)
        db.compact()
        db.close()
        db = morvane.DB(d)
        compare("put, compacted, reopened", db, lite)
        db.close()


if __name__ == "__main__":
    main()
