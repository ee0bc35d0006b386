"""Instructions per put and per remove in a table with several index kinds declared, for two
builds of the module side by side (one is the peer, e.g. the build before a change), counted by
callgrind so that a loaded machine does not skew them.

Data: a table with btree, hash, gin, gist, bm25, search and spatial indexes; N rows (default 400)
put one at a time with db.put(), then N/2 of them removed with db.remove(), in memory and in a
directory. Each count is callgrind's over the binding's put (or remove) calls only
(--toggle-collect), divided by the number of calls; the sides alternate, each counted RUNS times
(default 3); figures are medians with their range, and the ratio is the second build's count over
the first's (below 1: the second executes fewer instructions).

    python bench/bench_index_kind_writes.py BEFORE/python AFTER/python [N] [RUNS]

Without builds (as `make bench` runs it) only the module on the current path is counted, once.

Last run (N = 40, 1 run, as time allowed on a machine loaded to 35; callgrind counts repeat
exactly from run to run): main at fd267dc against the branch with every index kind behind one
interface (Ir per call, second/first):
  memory     put     92,439 -> 92,533  1.0010     remove  61,190 -> 61,485  1.0048
  directory  put     96,474 -> 96,518  1.0005     remove  64,742 -> 64,955  1.0033
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

SETUP = [
    "CREATE TABLE dishes (name TEXT, price REAL, notes TEXT, loc GEO)",
    "CREATE INDEX ON dishes USING btree (price)",
    "CREATE INDEX ON dishes USING hash (name)",
    "CREATE INDEX ON dishes USING gin (notes)",
    "CREATE INDEX ON dishes USING gist (notes)",
    "CREATE INDEX ON dishes USING bm25 (notes)",
    "CREATE INDEX ON dishes USING search (name, notes)",
    "CREATE INDEX ON dishes USING spatial (loc)",
]
WORDS = ["leek", "butter", "cream", "crust", "pear", "smoky", "glaze", "pie", "stew", "salt"]


def work(where, n):
    import morvane

    rows = []
    for i in range(n):
        notes = " ".join(WORDS[(i * k + 3) % len(WORDS)] for k in range(1, 6))
        rows.append(("dishes/d%d" % i, json.dumps({
            "_collection": "dishes", "name": "dish %d" % (i % 50), "price": (i * 7) % 100 / 4, "notes": notes,
            "loc": {"type": "Point", "coordinates": [2 + (i % 97) / 100, 48 + (i % 89) / 100]}})))
    with tempfile.TemporaryDirectory() as tmp:
        db = morvane.DB() if where == "memory" else morvane.DB(os.path.join(tmp, "db"))
        for sql in SETUP:
            db.execute(sql)
        for slug, text in rows:
            db.put(slug, text)
        for slug, _ in rows[::2]:
            db.remove(slug)
        db.close()


def count(path, where, call, n):
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--collect-atstart=no",
         f"--toggle-collect=*db_{call}*", sys.executable, __file__, "--work", where, str(n)],
        env=env, capture_output=True, text=True, check=True)
    collected = re.search(r"Collected : (\d+)", out.stderr)
    calls = n if call == "put" else (n + 1) // 2
    return int(collected.group(1)) / calls


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--work":
        work(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) < 3:
        here = os.environ.get("PYTHONPATH", "")
        for where in ("memory", "directory"):
            for call in ("put", "remove"):
                print(f"{where:9} {call:6}  this build {count(here, where, call, 100):10.0f} Ir/call", flush=True)
        return
    before, after = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 400
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    for where in ("memory", "directory"):
        for call in ("put", "remove"):
            got = {before: [], after: []}
            for r in range(runs):
                sides = (before, after) if r % 2 == 0 else (after, before)
                for side in sides:
                    got[side].append(count(side, where, call, n))
            b, a = got[before], got[after]
            ratios = [x / y for x, y in zip(a, b)]
            print(f"{where:9} {call:6}  first {statistics.median(b):10.0f} Ir/call [{min(b):.0f}-{max(b):.0f}]"
                  f"  second {statistics.median(a):10.0f} [{min(a):.0f}-{max(a):.0f}]"
                  f"  second/first {statistics.median(ratios):.4f} [{min(ratios):.4f}-{max(ratios):.4f}]",
                  flush=True)


if __name__ == "__main__":
    main()
