"""Data statements and batched direct calls, beside SQLite and beside our own
multi-row INSERT.

Rows: N generated rows (key, name, city, n, score, bio) of about 300 bytes;
the DELETE and key cases use slimmer rows (key, name, city, n). SQLite
(Python's sqlite3) holds them in a typed table
t (_key TEXT PRIMARY KEY, name, city, n, score, bio); on disk in WAL mode with
synchronous=FULL, beside morvane in a directory (its log synced once per
statement or COMMIT). Every input (statement texts, row tuples, JSON texts)
is built before the timers start, the same for both sides; each run uses
fresh databases and alternates which side goes first; figures are medians of
RUNS runs with their range. A ratio above 1 means morvane is faster, except
where a goal says "<=", which compares morvane with itself.

1. INSERT of all rows in one statement, in memory and on disk, beside
   SQLite running the same statement text (goal >= 1x) and beside SQLite's
   executemany of the same rows in one transaction (goal >= 0.6x);
2. UPDATE of one field over all rows, physical and logical log mode, beside
   SQLite's UPDATE t SET payload = json_set(payload, '$.n', ?) on the rows
   as JSON texts: goal >= 1x (physical) and >= 1.5x (logical);
3. put() and link() for every row and edge inside BEGIN ... COMMIT, against
   the multi-row INSERT of the same rows and edges (on disk): goal <= 1.5x
   its time; one link() outside a transaction is shown for scale;
4. DELETE FROM t WHERE n < 100 (10% of the rows) at N and 4N rows, on disk,
   beside SQLite's same statement: goal >= 1x at N, and 4N taking <= 5x
   the time of N;
5. UPDATE and DELETE ... WHERE _key = $1, one row each, against
   SELECT * ... WHERE _key = $1 at 20,000 and 80,000 rows (in memory): goal
   <= 3x the SELECT's time at both sizes.

    PYTHONPATH=build-bench/python python bench/bench_dml.py [N] [RUNS]

Last run (N = 100,000, 5 runs, shared 8-core machine under load; median
[range]):
  INSERT, same text:     memory 1.45x [1.15-1.50], disk 1.24x [1.07-1.44]
  INSERT, executemany:   memory 0.63x [0.56-0.82], disk 0.82x [0.63-0.86]
  UPDATE all rows:       physical 0.83x [0.47-0.89], logical 1.42x [1.36-1.81]
  put() in a txn:        1.27x [0.97-1.51] the INSERT's time
  link() in a txn:       0.78x [0.65-1.11] the edge INSERT's time
                         (one link() alone: 2.7 ms; in a txn 0.004 ms per edge)
  DELETE 10%:            0.78x [0.60-1.15] SQLite at 100k; 400k / 100k 4.12x
                         [2.75-5.74]. Short of 1x: the scan that evaluates
                         n < 100 on every stored row (record lookup, field
                         search; shared with SELECT) takes 13-16 ms of it,
                         the removals about 4 ms, the log write 0.3 ms and
                         its one fdatasync 3-4 ms.
  By _key, per row:      UPDATE 1.45x / 1.40x, DELETE 0.66x / 0.77x the
                         SELECT by _key (20k / 80k rows)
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
from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CITIES = ["Paris", "Lyon", "Oslo", "Lima", "Kyiv", "Rome", "Bern", "Cork"]
KEY_SIZES = (20_000, 80_000)
KEY_OPS = 2_000
COLUMNS = "(_key, name, city, n, score, bio)"


def rows(rng, n):
    out = []
    for i in range(n):
        bio = "".join(rng.choice("abcdefghij ") for _ in range(200))
        out.append((f"k{i:07d}", f"user {i}", CITIES[i % len(CITIES)], i % 1000, rng.random() * 100, bio))
    return out


def slim_rows(n):
    return [(f"k{i:07d}", f"user {i}", CITIES[i % len(CITIES)], i % 1000) for i in range(n)]


def sql_value(v):
    return f"'{v}'" if isinstance(v, str) else repr(v)


def insert_text(columns, data):
    return f"INSERT INTO t {columns} VALUES " + ", ".join("(" + ", ".join(map(sql_value, r)) + ")" for r in data)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def lite_db(path, columns="(_key TEXT PRIMARY KEY, name, city, n, score, bio)"):
    lite = sqlite3.connect(path, isolation_level=None)
    if path != ":memory:":
        lite.execute("PRAGMA journal_mode=WAL")
        lite.execute("PRAGMA synchronous=FULL")
    lite.execute(f"CREATE TABLE t {columns}")
    return lite


def summary(ratios):
    return f"{statistics.median(ratios):.2f}x [{min(ratios):.2f}-{max(ratios):.2f}]"


class Figures:
    """Times by name, one per run."""

    def __init__(self):
        self.t = {}

    def add(self, name, seconds):
        self.t.setdefault(name, []).append(seconds)

    def ratios(self, slow, fast):
        return [s / f for s, f in zip(self.t[slow], self.t[fast])]

    def median(self, name):
        return statistics.median(self.t[name])


def both(run, ours, theirs):
    """Runs the two sides, the side going first alternating between runs."""
    if run % 2:
        theirs()
        ours()
    else:
        ours()
        theirs()


def run_insert(run, base, data, text, f):
    for where in ("memory", "disk"):
        def ours():
            db = morvane.DB() if where == "memory" else morvane.DB(os.path.join(base, f"ins-{where}"))
            f.add(f"ours insert {where}", timed(lambda: db.execute(text)))
            assert db.node_count() == len(data)
            db.close()

        def theirs():
            lite = lite_db(":memory:" if where == "memory" else os.path.join(base, f"text-{where}.db"))
            f.add(f"lite text {where}", timed(lambda: lite.execute(text)))
            lite.close()
            lite = lite_db(":memory:" if where == "memory" else os.path.join(base, f"many-{where}.db"))

            def many():
                lite.execute("BEGIN")
                lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", data)
                lite.execute("COMMIT")

            f.add(f"lite many {where}", timed(many))
            lite.close()

        both(run, ours, theirs)


def run_update(run, base, data, text, f):
    def ours():
        db = morvane.DB(os.path.join(base, "upd"))
        db.execute(text)
        f.add("ours update physical", timed(lambda: db.execute("UPDATE t SET n = 1")))
        db.execute("SET WAL_MODE = logical")
        f.add("ours update logical", timed(lambda: db.execute("UPDATE t SET n = 2")))
        assert json.loads(db.get("t/k0000000"))["n"] == 2.0
        db.close()

    def theirs():
        lite = lite_db(os.path.join(base, "upd.db"), "(slug TEXT PRIMARY KEY, payload TEXT)")
        lite.execute("BEGIN")
        lite.executemany("INSERT INTO t VALUES (?, ?)", (
            (f"t/{k}", json.dumps({"_collection": "t", "_key": k, "name": name, "city": city, "n": n,
                                   "score": score, "bio": bio}, separators=(",", ":")))
            for k, name, city, n, score, bio in data))
        lite.execute("COMMIT")
        f.add("lite update", timed(lambda: lite.execute("UPDATE t SET payload = json_set(payload, '$.n', ?)", (1,))))
        lite.close()

    both(run, ours, theirs)


def run_batched_calls(run, base, data, text, edges, edge_text, f):
    docs = [(f"t/{k}", json.dumps({"_collection": "t", "_key": k, "name": name, "city": city, "n": n,
                                   "score": score, "bio": bio}, separators=(",", ":")))
            for k, name, city, n, score, bio in data]

    def statements():
        db = morvane.DB(os.path.join(base, "stmt"))
        f.add("insert rows", timed(lambda: db.execute(text)))
        f.add("insert edges", timed(lambda: db.execute(edge_text)))
        db.close()

    def calls():
        db = morvane.DB(os.path.join(base, "calls"))

        def puts():
            db.execute("BEGIN")
            for slug, doc in docs:
                db.put(slug, doc)
            db.execute("COMMIT")

        def links():
            db.execute("BEGIN")
            for a, b in edges:
                db.link(a, b, "knows")
            db.execute("COMMIT")

        f.add("put in txn", timed(puts))
        f.add("link in txn", timed(links))
        assert db.node_count() == len(docs) and db.edge_count() == len(edges)
        single = edges[:200]
        f.add("link alone", timed(lambda: [db.link(a, b, "single") for a, b in single]) / len(single))
        db.close()

    both(run, statements, calls)


def run_delete(run, base, slim, f):
    for n in (N, 4 * N):
        data = slim[:n]

        def ours():
            db = morvane.DB(os.path.join(base, f"del-{n}"))
            db.execute(insert_text("(_key, name, city, n)", data))
            f.add(f"ours delete {n}", timed(lambda: db.execute("DELETE FROM t WHERE n < 100")))
            assert db.node_count() == n - n // 10
            db.close()

        def theirs():
            lite = lite_db(os.path.join(base, f"del-{n}.db"), "(_key TEXT PRIMARY KEY, name, city, n)")
            lite.execute("BEGIN")
            lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", data)
            lite.execute("COMMIT")
            f.add(f"lite delete {n}", timed(lambda: lite.execute("DELETE FROM t WHERE n < 100")))
            lite.close()

        both(run, ours, theirs)


def run_keyed(slim, f):
    for n in KEY_SIZES:
        db = morvane.DB()
        db.execute(insert_text("(_key, name, city, n)", slim[:n]))
        keys = [[f"k{i:07d}"] for i in random.Random(n).sample(range(n), KEY_OPS)]

        def each(sql, params_list):
            for p in params_list:
                db.query(sql, p) if sql.startswith("SELECT") else db.execute(sql, p)

        f.add(f"select {n}", timed(lambda: each("SELECT * FROM t WHERE _key = $1", keys)) / KEY_OPS)
        f.add(f"update {n}", timed(lambda: each("UPDATE t SET n = 5 WHERE _key = $1", keys)) / KEY_OPS)
        f.add(f"delete {n}", timed(lambda: each("DELETE FROM t WHERE _key = $1", keys)) / KEY_OPS)
        assert db.node_count() == n - KEY_OPS
        db.close()


def main():
    data = rows(random.Random(7), N)
    text = insert_text(COLUMNS, data)
    edges = [(f"t/k{i:07d}", f"t/k{(i * 7 + 1) % N:07d}") for i in range(N)]
    edge_text = "INSERT " + ", ".join(f"('{a}')-[:knows]->('{b}')" for a, b in edges)
    slim = slim_rows(max(4 * N, *KEY_SIZES))
    print(f"{N} rows, statement text {len(text) / 1e6:.1f} MB, {RUNS} runs")
    f = Figures()
    for run in range(RUNS):
        base = tempfile.mkdtemp(prefix="bench-dml-")
        try:
            run_insert(run, base, data, text, f)
            run_update(run, base, data, text, f)
            run_batched_calls(run, base, data, text, edges, edge_text, f)
            run_delete(run, base, slim, f)
            run_keyed(slim, f)
        finally:
            shutil.rmtree(base)

    for name, times in f.t.items():
        record(name, times, "sqlite3" if name.startswith("lite") else "morvane")

    def line(name, ratios, goal):
        print(f"{name:34s} {summary(ratios):22s} goal {goal}")

    print("-- INSERT of all rows (SQLite time / morvane time)")
    for where in ("memory", "disk"):
        line(f"same text, {where}", f.ratios(f"lite text {where}", f"ours insert {where}"), ">= 1x")
        line(f"executemany, {where}", f.ratios(f"lite many {where}", f"ours insert {where}"), ">= 0.6x")
    print("-- UPDATE of one field over all rows, on disk (SQLite time / morvane time)")
    line("physical log", f.ratios("lite update", "ours update physical"), ">= 1x")
    line("logical log", f.ratios("lite update", "ours update logical"), ">= 1.5x")
    print("-- direct calls in BEGIN ... COMMIT, on disk (their time / the multi-row INSERT's)")
    line(f"put() x {N}", f.ratios("put in txn", "insert rows"), "<= 1.5x")
    line(f"link() x {N}", f.ratios("link in txn", "insert edges"), "<= 1.5x")
    print(f"{'one link() outside a transaction':34s} {f.median('link alone') * 1e3:.3f} ms "
          f"(in a transaction: {f.median('link in txn') / N * 1e3:.4f} ms per edge)")
    print("-- DELETE of 10% of the rows, on disk")
    small, large = N, 4 * N
    line(f"{small} rows (SQLite / morvane)", f.ratios(f"lite delete {small}", f"ours delete {small}"), ">= 1x")
    line(f"{large} rows (SQLite / morvane)", f.ratios(f"lite delete {large}", f"ours delete {large}"), "")
    line(f"morvane {large} / {small} rows", f.ratios(f"ours delete {large}", f"ours delete {small}"), "<= 5x")
    print(f"-- one-row statements by _key, in memory (their time / SELECT by _key; {KEY_OPS} each)")
    for n in KEY_SIZES:
        print(f"{'SELECT at ' + str(n):34s} {f.median(f'select {n}') * 1e6:.1f} us")
        line(f"UPDATE at {n}", f.ratios(f"update {n}", f"select {n}"), "<= 3x")
        line(f"DELETE at {n}", f.ratios(f"delete {n}", f"select {n}"), "<= 3x")


if __name__ == "__main__":
    main()
