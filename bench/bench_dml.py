"""Data statements on a directory database beside SQLite on a file.

N generated rows of about 300 bytes (key, name, city, n, score, bio). morvane
in a temporary directory; SQLite (Python's sqlite3) on a file in WAL mode with
synchronous=FULL, table (slug TEXT PRIMARY KEY, payload TEXT). Timed in the
same run, peers interleaved, fresh files each run; median of RUNS ratios with
their range:
1. INSERT of all rows in one statement, beside executemany in one
   transaction: goal >= 1x SQLite's rows/s (the statement text is built
   beforehand and its parse is part of the time);
2. UPDATE of one field over all rows, physical and logical log mode, beside
   UPDATE t SET payload = json_set(payload, '$.n', ?): goal >= 1x (physical)
   and >= 1.5x (logical).

    PYTHONPATH=build-bench/python python bench/bench_dml.py [N] [RUNS]
"""
import json
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

import morvane

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CITIES = ["Paris", "Lyon", "Oslo", "Lima", "Kyiv", "Rome", "Bern", "Cork"]


def rows(rng):
    out = []
    for i in range(N):
        bio = "".join(rng.choice("abcdefghij ") for _ in range(200))
        out.append((f"k{i:07d}", f"user {i}", CITIES[i % len(CITIES)], i % 1000, rng.random() * 100, bio))
    return out


def insert_text(data):
    parts = [f"('{k}', '{name}', '{city}', {n}, {score!r}, '{bio}')" for k, name, city, n, score, bio in data]
    return "INSERT INTO t (_key, name, city, n, score, bio) VALUES " + ", ".join(parts)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def run_ours(base, text, results):
    path = os.path.join(base, "morvane")
    db = morvane.DB(path)
    results["insert"].append(timed(lambda: db.execute(text)))
    assert db.node_count() == N
    results["update_physical"].append(timed(lambda: db.execute("UPDATE t SET n = 1")))
    db.execute("SET WAL_MODE = logical")
    results["update_logical"].append(timed(lambda: db.execute("UPDATE t SET n = 2")))
    assert json.loads(db.get("t/k0000000"))["n"] == 2.0
    db.close()


def run_sqlite(base, data, results):
    lite = sqlite3.connect(os.path.join(base, "lite.db"), isolation_level=None)
    lite.execute("PRAGMA journal_mode=WAL")
    lite.execute("PRAGMA synchronous=FULL")
    lite.execute("CREATE TABLE t (slug TEXT PRIMARY KEY, payload TEXT)")
    payloads = [(f"t/{k}", json.dumps({"_collection": "t", "_key": k, "name": name, "city": city, "n": n,
                                       "score": score, "bio": bio}, separators=(",", ":")))
                for k, name, city, n, score, bio in data]

    def insert():
        lite.execute("BEGIN")
        lite.executemany("INSERT INTO t VALUES (?, ?)", payloads)
        lite.execute("COMMIT")

    results["insert"].append(timed(insert))
    results["update"].append(timed(lambda: lite.execute("UPDATE t SET payload = json_set(payload, '$.n', ?)", (1,))))
    lite.close()


def summary(ratios):
    return f"{statistics.median(ratios):.2f}x [{min(ratios):.2f}-{max(ratios):.2f}]"


def main():
    data = rows(random.Random(7))
    text = insert_text(data)
    print(f"{N} rows, statement text {len(text) / 1e6:.1f} MB, {RUNS} runs")
    ours = {"insert": [], "update_physical": [], "update_logical": []}
    lite = {"insert": [], "update": []}
    for _ in range(RUNS):
        base = tempfile.mkdtemp(prefix="bench-dml-")
        try:
            run_ours(base, text, ours)
            run_sqlite(base, data, lite)
        finally:
            shutil.rmtree(base)
    for name, mine, theirs, goal in (("INSERT", ours["insert"], lite["insert"], 1.0),
                                     ("UPDATE physical", ours["update_physical"], lite["update"], 1.0),
                                     ("UPDATE logical", ours["update_logical"], lite["update"], 1.5)):
        ratios = [t / m for m, t in zip(mine, theirs)]
        print(f"{name:16s} morvane {N / statistics.median(mine):>10,.0f} rows/s  "
              f"sqlite {N / statistics.median(theirs):>10,.0f} rows/s  ratio {summary(ratios)}  goal >= {goal}x")


if __name__ == "__main__":
    main()
