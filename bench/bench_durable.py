"""Durable single puts through Python beside SQLite (WAL, synchronous=FULL) and
a raw os.write + os.fdatasync loop, and reopen time of a logged database beside
loading the same nodes into an in-memory DB."""
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import morvane

N_DURABLE = int(os.environ.get("N_DURABLE", "3000"))
N_REOPEN = int(os.environ.get("N_REOPEN", "1000000"))


def payload(i):
    return '{"name": "user %d", "age": %d, "city": "c%d", "tags": ["a", "b"]}' % (i, i % 90, i % 500)


def rate(n, seconds):
    return n / seconds if seconds else float("inf")


def bench_morvane(root):
    path = os.path.join(root, "mv")
    db = morvane.DB(path)
    t = time.perf_counter()
    for i in range(N_DURABLE):
        db.put("users/u%d" % i, payload(i))
    dt = time.perf_counter() - t
    db.close()
    return rate(N_DURABLE, dt)


def bench_sqlite(root):
    con = sqlite3.connect(os.path.join(root, "s.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE n (slug TEXT PRIMARY KEY, payload TEXT)")
    t = time.perf_counter()
    for i in range(N_DURABLE):
        con.execute("BEGIN")
        con.execute("INSERT OR REPLACE INTO n VALUES (?, ?)", ("users/u%d" % i, payload(i)))
        con.execute("COMMIT")
    dt = time.perf_counter() - t
    con.close()
    return rate(N_DURABLE, dt)


def bench_raw(root):
    fd = os.open(os.path.join(root, "raw.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    t = time.perf_counter()
    for i in range(N_DURABLE):
        data = ("users/u%d" % i + payload(i)).encode()
        os.write(fd, len(data).to_bytes(8, "little") + data)
        os.fdatasync(fd)
    dt = time.perf_counter() - t
    os.close(fd)
    return rate(N_DURABLE, dt)


def bench_reopen(root):
    path = os.path.join(root, "big")
    db = morvane.DB(path)
    for i in range(N_REOPEN):
        db.put("users/u%d" % i, payload(i))
    db.close()
    t = time.perf_counter()
    db = morvane.DB(path)
    reopen = time.perf_counter() - t
    assert db.node_count() == N_REOPEN
    db.close()
    mem = morvane.DB()
    t = time.perf_counter()
    for i in range(N_REOPEN):
        mem.put("users/u%d" % i, payload(i))
    load = time.perf_counter() - t
    return reopen, load


def main():
    root = tempfile.mkdtemp(prefix="morvane-durable-")
    try:
        mv = bench_morvane(root)
        sq = bench_sqlite(root)
        raw = bench_raw(root)
        print(f"durable puts/s: morvane {mv:,.0f}  sqlite {sq:,.0f}  raw write+fdatasync {raw:,.0f}")
        print(f"  morvane/raw {mv / raw:.2f}x  morvane/sqlite {mv / sq:.2f}x")
        reopen, load = bench_reopen(root)
        print(f"reopen of {N_REOPEN:,} logged puts: {reopen:.2f}s; loading them into DB(): {load:.2f}s; "
              f"ratio {reopen / load:.2f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
