"""Key-value speed of an in-memory morvane DB beside Python's sqlite3 in memory.

100,000 nodes of about 300 bytes of JSON each, written and read from a Python
loop: put, get and contains per second, and the peak memory each store adds.
Each peer runs in its own child process so that peak resident memory can be
measured per store; the two alternate for ROUNDS rounds (default 5), and the
figures are medians with their range.
"""
import json
import multiprocessing as mp
import os
import queue
import sqlite3
import statistics
import sys
import time

from bench_rows import record
from peer_stores import status_kib

N = 100_000
ROUNDS = int(os.environ.get("ROUNDS", "5"))


def payloads():
    out = []
    for i in range(N):
        doc = {
            "_collection": "items",
            "_key": f"k{i:06d}",
            "name": f"item number {i}",
            "price": round(i * 0.37, 2),
            "tags": ["alpha", "beta", "gamma"][: 1 + i % 3],
            "stock": i % 97,
            "active": i % 2 == 0,
            "description": "a plain description of this item, long enough for a realistic record " * 2,
        }
        out.append((f"items/k{i:06d}", json.dumps(doc, separators=(",", ":"))))
    return out


def rss_kib():
    return status_kib("VmRSS")


def reset_peak():
    """Starts the peak resident size afresh at the current size (the child
    inherits its parent's peak, which building the payloads set)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def run_morvane(rows, q):
    import morvane

    reset_peak()
    base = rss_kib()
    db = morvane.DB()
    put = db.put
    t = time.perf_counter()
    for slug, text in rows:
        put(slug, text)
    t_put = time.perf_counter() - t
    mem = rss_kib() - base
    peak = status_kib("VmHWM") - base
    get = db.get
    t = time.perf_counter()
    for slug, _ in rows:
        get(slug)
    t_get = time.perf_counter() - t
    contains = db.contains
    t = time.perf_counter()
    for slug, _ in rows:
        contains(slug)
    t_has = time.perf_counter() - t
    q.put(("morvane", t_put, t_get, t_has, mem, peak))


def run_sqlite(rows, q):
    reset_peak()
    base = rss_kib()
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE kv (slug TEXT PRIMARY KEY, payload TEXT)")
    ins = "INSERT OR REPLACE INTO kv (slug, payload) VALUES (?, ?)"
    sel = "SELECT payload FROM kv WHERE slug = ?"
    has = "SELECT 1 FROM kv WHERE slug = ?"
    ex = con.execute
    t = time.perf_counter()
    for slug, text in rows:
        ex(ins, (slug, text))
    con.commit()
    t_put = time.perf_counter() - t
    mem = rss_kib() - base
    peak = status_kib("VmHWM") - base
    t = time.perf_counter()
    for slug, _ in rows:
        ex(sel, (slug,)).fetchone()
    t_get = time.perf_counter() - t
    t = time.perf_counter()
    for slug, _ in rows:
        ex(has, (slug,)).fetchone() is not None
    t_has = time.perf_counter() - t
    q.put(("sqlite3", t_put, t_get, t_has, mem, peak))


def fig(xs, fmt):
    xs = sorted(xs)
    return f"{fmt.format(statistics.median(xs))} ({fmt.format(xs[0])}-{fmt.format(xs[-1])})"


def child_result(p, q):
    # A child that dies (a module it cannot import, a crash) sends nothing:
    # stop with its exit code rather than wait for ever.
    while True:
        try:
            return q.get(timeout=1)
        except queue.Empty:
            if not p.is_alive() and q.empty():
                sys.exit(f"bench_kv: the child {p.name} ended with exit code {p.exitcode} and sent no result")


def main():
    rows = payloads()
    payload_bytes = sum(len(t) for _, t in rows)
    runs = {"morvane": [], "sqlite3": []}
    ctx = mp.get_context("fork")
    for _ in range(ROUNDS):
        for fn in (run_morvane, run_sqlite):
            q = ctx.Queue()
            p = ctx.Process(target=fn, args=(rows, q))
            p.start()
            name, *vals = child_result(p, q)
            p.join()
            runs[name].append(vals)
    print(f"{N} nodes, mean payload {payload_bytes / N:.0f} bytes; median of {ROUNDS} rounds (range)")
    print(f"{'store':10} {'put/s':>12} {'get/s':>12} {'contains/s':>12} {'added MiB':>10} {'bytes/node':>11}"
          f" {'peak MiB':>9}")
    for name, vals in runs.items():
        tp, tg, th, mem, peak = (statistics.median(v[k] for v in vals) for k in range(5))
        for row, seconds in (("put", tp), ("get", tg), ("contains", th)):
            record(row, seconds, name)
        print(f"{name:10} {N / tp:12,.0f} {N / tg:12,.0f} {N / th:12,.0f} {mem / 1024:10.1f} {mem * 1024 / N:11.0f}"
              f" {peak / 1024:9.1f}")
    pairs = list(zip(runs["morvane"], runs["sqlite3"]))
    ratio = [[s[k] / m[k] for m, s in pairs] for k in range(3)]
    print(f"ratios morvane/sqlite3: put {fig(ratio[0], '{:.2f}x')}, get {fig(ratio[1], '{:.2f}x')}, "
          f"contains {fig(ratio[2], '{:.2f}x')}")
    per_node = [[m[k] * 1024 / payload_bytes for m, _ in pairs] for k in (3, 4)]
    print(f"morvane memory per node / payload bytes: {fig(per_node[0], '{:.2f}')} after the puts, "
          f"{fig(per_node[1], '{:.2f}')} at peak")


if __name__ == "__main__":
    sys.exit(main())
