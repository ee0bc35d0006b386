"""Statement parsing and planning speed of morvane's EXPLAIN beside SQLite and DuckDB.

1. 5,000 distinct texts shaped
   SELECT * FROM users WHERE age > N AND city = 'cN' ORDER BY score DESC LIMIT 10
   through db.explain, beside SQLite's EXPLAIN QUERY PLAN of the same shape
   (cached_statements=0, so every text is prepared; fields read with
   json_extract from a JSON column) and DuckDB's EXPLAIN over a table with
   those columns. Statements per second; goal >= 2x SQLite, >= 50x DuckDB.
2. One statement with a 100,000-value IN list: parse and explain time beside
   SQLite preparing the same list; goal >= 1x. Peak memory added by each,
   measured in a child process per peer (peak RSS reset before the run).

Each figure is the median of RUNS runs, peers interleaved, with the range.
"""
import multiprocessing as mp
import sqlite3
import statistics
import sys
import time

import morvane
from bench_rows import record

RUNS = 5
TEXTS = 5_000
IN_VALUES = 100_000


def texts():
    return [f"SELECT * FROM users WHERE age > {n} AND city = 'c{n}' ORDER BY score DESC LIMIT 10" for n in range(TEXTS)]


def sqlite_texts():
    return [f"EXPLAIN QUERY PLAN SELECT * FROM users WHERE json_extract(doc, '$.age') > {n} AND "
            f"json_extract(doc, '$.city') = 'c{n}' ORDER BY json_extract(doc, '$.score') DESC LIMIT 10"
            for n in range(TEXTS)]


def time_morvane(stmts):
    db = morvane.DB()
    for i in range(100):
        db.put(f"users/u{i}", '{"_collection":"users","age":%d,"city":"c%d","score":%d}' % (i, i, i))
    explain = db.explain
    t = time.perf_counter()
    for s in stmts:
        explain(s)
    return time.perf_counter() - t


def sqlite_conn():
    conn = sqlite3.connect(":memory:", cached_statements=0)
    conn.execute("CREATE TABLE users (doc TEXT)")
    return conn


def time_sqlite(stmts):
    conn = sqlite_conn()
    t = time.perf_counter()
    for s in stmts:
        conn.execute(s).fetchall()
    return time.perf_counter() - t


def time_duckdb(stmts):
    import duckdb

    conn = duckdb.connect()
    conn.execute("CREATE TABLE users (age INTEGER, city VARCHAR, score DOUBLE)")
    t = time.perf_counter()
    for s in stmts:
        conn.execute("EXPLAIN " + s).fetchall()
    return time.perf_counter() - t


def summary(name, ours, peer, goal):
    ratios = [p / o for o, p in zip(ours, peer)]
    med = statistics.median(ratios)
    print(f"  vs {name}: ours {TEXTS / statistics.median(ours):,.0f}/s, {name} {TEXTS / statistics.median(peer):,.0f}/s;"
          f" ratio {med:.2f}x [{min(ratios):.2f}-{max(ratios):.2f}] (goal >= {goal}x"
          f"{'' if med >= goal else ', MISSED'})")


def many_texts():
    ours_t, sqlite_t, duck_t = [], [], []
    stmts, sq = texts(), sqlite_texts()
    try:
        import duckdb  # noqa: F401
        have_duck = True
    except ImportError:
        have_duck = False
    for _ in range(RUNS):
        ours_t.append(time_morvane(stmts))
        sqlite_t.append(time_sqlite(sq))
        if have_duck:
            duck_t.append(time_duckdb(stmts))
    record("EXPLAIN of distinct texts", ours_t)
    record("EXPLAIN of distinct texts", sqlite_t, "sqlite3")
    print(f"{TEXTS} distinct SELECT texts, EXPLAIN each ({RUNS} runs):")
    summary("SQLite", ours_t, sqlite_t, 2)
    if have_duck:
        summary("DuckDB", ours_t, duck_t, 50)
    else:
        print("  DuckDB not installed (scripts/bootstrap.sh bench installs it)")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def in_list_child(peer, q):
    values = ",".join(str(i) for i in range(IN_VALUES))
    if peer == "morvane":
        db = morvane.DB()
        text = f"SELECT * FROM users WHERE age IN ({values})"
        run = lambda: db.explain(text)  # noqa: E731
    else:
        conn = sqlite_conn()
        text = f"EXPLAIN QUERY PLAN SELECT * FROM users WHERE json_extract(doc, '$.age') IN ({values})"
        run = lambda: conn.execute(text).fetchall()  # noqa: E731
    run()
    base = status_kib("VmRSS:")
    reset_peak()
    t = time.perf_counter()
    run()
    elapsed = time.perf_counter() - t
    q.put((elapsed, max(0, status_kib("VmHWM:") - base)))


def in_list():
    ctx = mp.get_context("fork")
    results = {"morvane": [], "sqlite": []}
    for _ in range(RUNS):
        for peer in results:
            q = ctx.Queue()
            p = ctx.Process(target=in_list_child, args=(peer, q))
            p.start()
            results[peer].append(q.get())
            p.join()
    ours = [r[0] for r in results["morvane"]]
    peer = [r[0] for r in results["sqlite"]]
    record("IN list parse and plan", ours)
    record("IN list parse and plan", peer, "sqlite3")
    ratios = [p / o for o, p in zip(ours, peer)]
    med = statistics.median(ratios)
    print(f"IN list of {IN_VALUES:,} values, parse and plan ({RUNS} runs):")
    print(f"  ours {statistics.median(ours) * 1e3:.1f} ms, SQLite prepare {statistics.median(peer) * 1e3:.1f} ms;"
          f" ratio {med:.2f}x [{min(ratios):.2f}-{max(ratios):.2f}] (goal >= 1x{'' if med >= 1 else ', MISSED'})")
    print(f"  peak memory added: ours {statistics.median(r[1] for r in results['morvane']) / 1024:.1f} MiB,"
          f" SQLite {statistics.median(r[1] for r in results['sqlite']) / 1024:.1f} MiB")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        RUNS = int(sys.argv[1])
    many_texts()
    in_list()
