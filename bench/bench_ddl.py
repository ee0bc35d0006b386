"""Schema statements on a directory database beside Python's sqlite3.

N documents of about 300 bytes (and N edges) in a compacted directory; SQLite
holds the same documents in a file (WAL journal, synchronous=FULL) as
(slug TEXT PRIMARY KEY, payload TEXT). Each round works on fresh copies of
both and times, for each side:
  CREATE INDEX ... USING btree (age)  vs  CREATE INDEX ON t(json_extract(payload, '$.age'))
  ALTER TABLE ... DROP COLUMN tags    vs  UPDATE t SET payload = json_remove(payload, '$.tags')
and also SHOW TABLES and SHOW EDGES. Ratios are SQLite's time over ours
(above 1: we are faster); medians and ranges over ROUNDS rounds."""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

import morvane
from bench_rows import record
from graph_log import link_entry, put_entry, write_log

N = int(os.environ.get("N_DOCS", "100000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CITIES = ["Amsterdam", "Berlin", "Copenhagen", "Dublin", "Edinburgh", "Florence", "Geneva", "Helsinki"]


def document(i):
    d = {
        "_collection": "people",
        "name": f"person number {i}",
        "age": i % 90,
        "city": CITIES[i % len(CITIES)],
        "tags": [f"tag{i % 7}", f"tag{i % 11}", f"tag{i % 13}"],
        "email": f"person{i}@example.org",
        "bio": "",
    }
    pad = 300 - len(json.dumps(d, separators=(",", ":")))
    d["bio"] = ("lorem ipsum dolor sit amet " * 12)[:max(pad, 0)]
    return json.dumps(d, separators=(",", ":"))


def build_ours(path):
    def entries():
        for i in range(N):
            yield put_entry(f"people/{i}", document(i))
        for i in range(N):
            yield link_entry(f"people/{i}", f"people/{(i * 7 + 1) % N}", "knows")

    write_log(path, entries())
    with morvane.DB(path) as db:
        db.execute("CREATE TABLE people (name TEXT, age INTEGER, city TEXT, tags JSON, email TEXT, bio TEXT)")
        db.compact()


def build_sqlite(path):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE t (slug TEXT PRIMARY KEY, payload TEXT)")
    with con:
        con.executemany("INSERT INTO t VALUES (?, ?)", ((f"people/{i}", document(i)) for i in range(N)))
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def one_round(root, ours_base, lite_base):
    ours = os.path.join(root, "ours")
    lite = os.path.join(root, "lite.db")
    shutil.rmtree(ours, ignore_errors=True)
    subprocess.run(["cp", "-r", ours_base, ours], check=True)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(lite + suffix):
            os.remove(lite + suffix)
    shutil.copy(lite_base, lite)
    out = {}
    with morvane.DB(ours) as db:
        out["index_ours"], n = timed(lambda: db.execute("CREATE INDEX ON people USING btree (age)"))
        assert n == 1
        out["drop_ours"], n = timed(lambda: db.execute("ALTER TABLE people DROP COLUMN tags"))
        assert n == N, n
        assert "tags" not in json.loads(db.get("people/5"))
        out["show_tables"], rows = timed(lambda: db.show("SHOW TABLES"))
        assert json.loads(rows[0].payload)["count"] == N
        out["show_edges"], rows = timed(lambda: db.show("SHOW EDGES"))
        assert json.loads(rows[0].payload)["count"] == N
    con = sqlite3.connect(lite, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    out["index_lite"], _ = timed(lambda: con.execute("CREATE INDEX idx_age ON t(json_extract(payload, '$.age'))"))
    out["drop_lite"], cur = timed(lambda: con.execute("UPDATE t SET payload = json_remove(payload, '$.tags')"))
    assert cur.rowcount == N
    con.close()
    return out


def summary(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}-{max(values):.3f})"


def main():
    root = tempfile.mkdtemp(prefix="morvane-ddl-")
    try:
        ours_base, lite_base = os.path.join(root, "ours-base"), os.path.join(root, "lite-base.db")
        t = time.perf_counter()
        build_ours(ours_base)
        build_sqlite(lite_base)
        print(f"{N:,} documents of ~300 bytes, {N:,} edges; built in {time.perf_counter() - t:.1f}s; {ROUNDS} rounds")
        rounds = [one_round(root, ours_base, lite_base) for _ in range(ROUNDS)]
        for key in rounds[0]:
            record(key, [r[key] for r in rounds], "sqlite3" if key.endswith("_lite") else "morvane")
        for what, ours_key, lite_key in (("CREATE INDEX btree (age)", "index_ours", "index_lite"),
                                         ("ALTER TABLE DROP COLUMN tags", "drop_ours", "drop_lite")):
            ours = [r[ours_key] for r in rounds]
            lite = [r[lite_key] for r in rounds]
            ratios = [r[lite_key] / r[ours_key] for r in rounds]
            print(f"{what}: ours {summary(ours)} s, sqlite3 {summary(lite)} s, "
                  f"sqlite/ours {statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f}) goal >= 1x")
        print(f"SHOW TABLES {summary([r['show_tables'] * 1e3 for r in rounds])} ms; "
              f"SHOW EDGES {summary([r['show_edges'] * 1e3 for r in rounds])} ms")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
