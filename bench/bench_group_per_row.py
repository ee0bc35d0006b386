"""GROUP BY with one group per row, in memory, beside SQLite: time and the
peak memory a group costs.

N documents, each its own group (a string key of 8 characters) with one
float: SELECT key, SUM(v), AVG(v), MIN(v), MAX(v) FROM t GROUP BY key, and
the same with HAVING SUM(v) < 0, which keeps no group: its peak is the
grouping's own, without the rows it returns. morvane in memory; SQLite in
memory over the same JSON texts (json_extract).
Sides alternated run by run, median of RUNS runs with the range, ratio =
SQLite time / morvane time (above 1: morvane faster). Memory: the heap's
free memory is given back (malloc_trim) and the process's peak resident
size reset ('5' to /proc/self/clear_refs) before each query, and the peak
read after it (VmHWM); a side's peak over its resident size before the
query, over N, is what a group costs it at its peak (the rows it returns
included). Each side runs once unmeasured first, so that what a first query
sets up once is not counted.

    PYTHONPATH=build/python python bench/bench_group_per_row.py [N] [RUNS]
"""
import ctypes
import gc
import json
import random
import sqlite3
import statistics
import sys
import time

import morvane
from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
LIBC = ctypes.CDLL("libc.so.6")


def status_kb(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError(name + " not in /proc/self/status")


def measured(fn):
    """(seconds, peak bytes over the resident size before the call, result size)."""
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kb("VmRSS")
    t = time.perf_counter()
    out = fn()
    seconds = time.perf_counter() - t
    peak = status_kb("VmHWM")
    size = len(out)
    del out
    gc.collect()
    return seconds, (peak - before) * 1024, size


def main():
    rng = random.Random(7)
    keys = [f"k{i:07d}" for i in range(N)]
    rng.shuffle(keys)
    docs = [json.dumps({"key": k, "v": rng.random() * 100}, separators=(",", ":")) for k in keys]
    db = morvane.DB()
    for i, d in enumerate(docs):
        db.put(f"t/d{i}", d[:-1] + ',"_collection":"t"}')
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (payload TEXT)")
    lite.executemany("INSERT INTO t VALUES (?)", ((d,) for d in docs))
    del docs, keys

    ours = "SELECT key, SUM(v), AVG(v), MIN(v), MAX(v) FROM t GROUP BY key"
    theirs = ("SELECT json_extract(payload, '$.key') k, SUM(json_extract(payload, '$.v')), "
              "AVG(json_extract(payload, '$.v')), MIN(json_extract(payload, '$.v')), "
              "MAX(json_extract(payload, '$.v')) FROM t GROUP BY k")
    none = " HAVING SUM(v) < 0"
    none_theirs = " HAVING SUM(json_extract(payload, '$.v')) < 0"
    # (name, call, rows it returns); each morvane row is followed by its peer.
    sides = [("morvane group per row", lambda: db.query(ours), N),
             ("sqlite json group per row", lambda: lite.execute(theirs).fetchall(), N),
             ("morvane group per row, none kept", lambda: db.query(ours + none), 0),
             ("sqlite json group per row, none kept", lambda: lite.execute(theirs + none_theirs).fetchall(), 0)]
    for _, fn, _ in sides:
        fn()
    times, peaks = {}, {}
    for r in range(RUNS):
        for name, fn, rows in (sides if r % 2 == 0 else sides[::-1]):
            seconds, peak, size = measured(fn)
            assert size == rows, (name, size)
            times.setdefault(name, []).append(seconds)
            peaks.setdefault(name, []).append(peak)

    print(f"N={N} RUNS={RUNS}")
    for name, _, _ in sides:
        record(name, times[name], "morvane" if name.startswith("morvane") else "sqlite")
        ts, ps = times[name], peaks[name]
        print(f"{name:38s} median {statistics.median(ts) * 1000:8.1f} ms [{min(ts) * 1000:.1f}-{max(ts) * 1000:.1f}]"
              f"  peak {statistics.median(ps) / 2**20:6.1f} MB = {statistics.median(ps) / N:5.0f} B/group"
              f" [{min(ps) / N:.0f}-{max(ps) / N:.0f}]")
    for ours_name, theirs_name in ((sides[0][0], sides[1][0]), (sides[2][0], sides[3][0])):
        rs = sorted(p / o for p, o in zip(times[theirs_name], times[ours_name]))
        print(f"{theirs_name} / {ours_name}: {statistics.median(rs):.2f}x [{rs[0]:.2f}-{rs[-1]:.2f}]")

if __name__ == "__main__":
    main()
