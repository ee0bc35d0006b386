"""Durable single puts through Python beside SQLite (WAL, synchronous=FULL) and
raw os.write + os.fdatasync loops; the replay of a long log at reopen; the
pause of the put that sets off an automatic compaction.

Every figure is taken ROUNDS times in one run; the ratios are reported as the
median of the rounds with their range.

The raw loops write the same bytes three ways: appending to a growing file,
into space reserved by posix_fallocate alone, and into space written as zeros
and synced once. The last is the disk's limit for a durable append.

The logs replayed at reopen are made by real puts through the engine, in a
directory on tmpfs (where fdatasync costs nothing, so a million puts take
seconds), then copied to the benchmark's directory on disk. The automatic
compaction that would fire once the log passes 64 MiB is held off for that
build by the test-only DB._set_autocompact_threshold, so the reopen really
replays every put.

MORVANE_PEER_PYTHONPATH names another build for the durable puts; DURABLE_ONLY=1
stops after them."""
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import morvane
from bench_rows import record

N_DURABLE = int(os.environ.get("N_DURABLE", "3000"))
N_REOPEN = int(os.environ.get("N_REOPEN", "1000000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
# Another build of the module (e.g. one made before a change), timed in the same rounds.
PEER = os.environ.get("MORVANE_PEER_PYTHONPATH")
AUTOCOMPACT_BYTES = 64 << 20
FAST_DIR = os.environ.get("FAST_DIR", "/dev/shm")


def payload(i):
    return '{"name": "user %d", "age": %d, "city": "c%d", "tags": ["a", "b"]}' % (i, i % 90, i % 500)


def rate(n, seconds):
    return n / seconds if seconds else float("inf")


PUTS = """
import sys, time, morvane
path, n = sys.argv[1], int(sys.argv[2])
db = morvane.DB(path)
t = time.perf_counter()
for i in range(n):
    db.put("users/u%d" % i, '{"name": "user %d", "age": %d, "city": "c%d", "tags": ["a", "b"]}' % (i, i % 90, i % 500))
print(n / (time.perf_counter() - t))
db.close()
"""


def bench_morvane(root, pythonpath=None):
    """Durable puts in a fresh process, with this build or the one at `pythonpath`."""
    path = os.path.join(root, "mv")
    env = dict(os.environ, PYTHONPATH=pythonpath) if pythonpath else None
    out = subprocess.run([sys.executable, "-c", PUTS, path, str(N_DURABLE)], check=True, capture_output=True,
                         text=True, env=env).stdout
    shutil.rmtree(path)
    return float(out)


def bench_sqlite(root):
    file = os.path.join(root, "s.db")
    con = sqlite3.connect(file, isolation_level=None)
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
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(file + suffix):
            os.remove(file + suffix)
    return rate(N_DURABLE, dt)


def records():
    return [("users/u%d" % i + payload(i)).encode() for i in range(N_DURABLE)]


def bench_raw(root, how):
    """how: "append" (the file grows at every write), "fallocate" (space
    reserved, extents unwritten) or "zeros" (space written as zeros, synced)."""
    file = os.path.join(root, "raw.log")
    data = [len(r).to_bytes(8, "little") + r for r in records()]
    size = sum(map(len, data))
    fd = os.open(file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | (os.O_APPEND if how == "append" else 0), 0o644)
    if how == "fallocate":
        os.posix_fallocate(fd, 0, size)
    elif how == "zeros":
        os.write(fd, bytes(size))
    os.fsync(fd)
    t = time.perf_counter()
    at = 0
    for d in data:
        if how == "append":
            os.write(fd, d)
        else:
            os.pwrite(fd, d, at)
            at += len(d)
        os.fdatasync(fd)
    dt = time.perf_counter() - t
    os.close(fd)
    os.remove(file)
    return rate(N_DURABLE, dt)


BUILD = """
import sys, morvane
path, n = sys.argv[1], int(sys.argv[2])
db = morvane.DB(path)
db._set_autocompact_threshold(1 << 62)
for i in range(n):
    db.put("users/u%d" % i, '{"name": "user %d", "age": %d, "city": "c%d", "tags": ["a", "b"]}' % (i, i % 90, i % 500))
db.close()
"""

REOPEN = """
import sys, time, morvane
t = time.perf_counter()
db = morvane.DB(sys.argv[1])
dt = time.perf_counter() - t
print(dt, db.node_count())
"""

LOAD = """
import sys, time, morvane
n = int(sys.argv[1])
db = morvane.DB()
t = time.perf_counter()
for i in range(n):
    db.put("users/u%d" % i, '{"name": "user %d", "age": %d, "city": "c%d", "tags": ["a", "b"]}' % (i, i % 90, i % 500))
print(time.perf_counter() - t)
"""


def python(code, *args):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], check=True, capture_output=True,
                          text=True).stdout.split()


def logged_db(root, name, n):
    """A directory holding a log of n puts and nothing else, on disk."""
    fast = tempfile.mkdtemp(prefix="morvane-durable-", dir=FAST_DIR)
    try:
        python(BUILD, os.path.join(fast, "db"), n)
        target = os.path.join(root, name)
        shutil.copytree(os.path.join(fast, "db"), target)
    finally:
        shutil.rmtree(fast, ignore_errors=True)
    assert not os.path.exists(os.path.join(target, "snapshot.json"))
    with open(os.path.join(target, "wal.log"), "rb") as f:
        os.fsync(f.fileno())
    return target


def bench_reopen(root):
    path = logged_db(root, "big", N_REOPEN)
    log_mb = os.path.getsize(os.path.join(path, "wal.log")) / 2**20
    reopen, load = [], []
    for _ in range(ROUNDS):
        out = python(REOPEN, path)
        assert int(out[1]) == N_REOPEN
        reopen.append(float(out[0]))
        load.append(float(python(LOAD, N_REOPEN)[0]))
    shutil.rmtree(path)
    return log_mb, reopen, load


def puts_to_pass(limit):
    """Puts whose log passes `limit` bytes (measured on a small log)."""
    fast = tempfile.mkdtemp(prefix="morvane-durable-", dir=FAST_DIR)
    try:
        python(BUILD, os.path.join(fast, "db"), 10000)
        per_put = (os.path.getsize(os.path.join(fast, "db", "wal.log")) - 8) / 10000
    finally:
        shutil.rmtree(fast, ignore_errors=True)
    return int(limit / per_put) + 100


def bench_autocompact_pause(root, n):
    """Durable puts on a log just past the threshold until one compacts."""
    path = logged_db(root, "pause", n)
    db = morvane.DB(path)
    times = []
    i = n
    while not os.path.exists(os.path.join(path, "snapshot.json")):
        t = time.perf_counter()
        db.put("users/u%d" % i, payload(i))
        times.append(time.perf_counter() - t)
        i += 1
        assert len(times) <= 200, "no automatic compaction"
    db.close()
    shutil.rmtree(path)
    return times[-1], statistics.median(times[:-1])


def summary(values, fmt="{:.2f}"):
    return (fmt + " (range " + fmt + "-" + fmt + ")").format(statistics.median(values), min(values), max(values))


def main():
    root = tempfile.mkdtemp(prefix="morvane-durable-")
    try:
        runs = {k: [] for k in ("morvane", "peer", "sqlite", "append", "fallocate", "zeros")}
        for _ in range(ROUNDS):
            runs["morvane"].append(bench_morvane(root))
            if PEER:
                runs["peer"].append(bench_morvane(root, PEER))
            runs["sqlite"].append(bench_sqlite(root))
            for how in ("append", "fallocate", "zeros"):
                runs[how].append(bench_raw(root, how))
        for k, rates in runs.items():
            if rates and k != "peer":
                record("durable put", [1 / r for r in rates], k)
        print(f"durable puts/s, {N_DURABLE} puts, median of {ROUNDS} rounds (range):")
        for k, label in (("morvane", "morvane put"), ("peer", "morvane put, peer build"), ("sqlite", "SQLite WAL FULL"),
                         ("append", "raw write+fdatasync, appending"),
                         ("fallocate", "raw, into posix_fallocate'd space"),
                         ("zeros", "raw, into space written as zeros")):
            if runs[k]:
                print(f"  {label:38s} {summary(runs[k], '{:,.0f}')}")

        def ratio(a, b):
            return [x / y for x, y in zip(runs[a], runs[b])]

        print(f"  morvane / raw into zeros (goal >= 0.9)   {summary(ratio('morvane', 'zeros'))}")
        print(f"  morvane / SQLite WAL FULL (goal >= 1.3)  {summary(ratio('morvane', 'sqlite'))}")
        print(f"  morvane / raw appending                  {summary(ratio('morvane', 'append'))}")
        if PEER:
            print(f"  morvane / peer build                     {summary(ratio('morvane', 'peer'))}")
            print(f"  peer build / raw into zeros              {summary(ratio('peer', 'zeros'))}")
            print(f"  peer build / SQLite WAL FULL             {summary(ratio('peer', 'sqlite'))}")
        print(f"  raw zeros / raw fallocate                {summary(ratio('zeros', 'fallocate'))}")
        print(f"  raw zeros / raw appending                {summary(ratio('zeros', 'append'))}")

        if os.environ.get("DURABLE_ONLY"):
            return
        log_mb, reopen, load = bench_reopen(root)
        ratios = [a / b for a, b in zip(reopen, load)]
        record("reopen replaying the log", reopen)
        record("puts into DB()", load)
        print(f"reopen replaying {N_REOPEN:,} logged puts ({log_mb:.0f} MiB of log, no compaction): "
              f"{summary(reopen)} s; putting them into DB(): {summary(load)} s; ratio {summary(ratios)}")

        n = puts_to_pass(AUTOCOMPACT_BYTES)
        pauses, typical = [], []
        for _ in range(ROUNDS):
            p, m = bench_autocompact_pause(root, n)
            pauses.append(p)
            typical.append(m)
        record("put starting the automatic compaction", pauses)
        record("durable put before it", typical)
        print(f"put that starts the automatic compaction of a {AUTOCOMPACT_BYTES >> 20} MiB log ({n:,} puts): "
              f"{summary(pauses, '{:.3f}')} s; other durable puts {summary([t * 1e3 for t in typical], '{:.3f}')} ms")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
