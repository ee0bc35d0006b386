"""Compaction and reopen of a directory database beside copying its bytes.

Builds N nodes and 3N edges through the log, then measures: compaction time
beside `cp -r` of the directory, and reopen after compaction beside reopening
(replaying) the uncompacted copy."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import morvane

N = int(os.environ.get("N_NODES", "1000000"))


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))


def main():
    root = tempfile.mkdtemp(prefix="morvane-compact-")
    try:
        path = os.path.join(root, "db")
        db = morvane.DB(path)
        t = time.perf_counter()
        for i in range(N):
            db.put("n/%d" % i, '{"i": %d, "name": "node %d", "group": %d}' % (i, i, i % 100))
        for i in range(N):
            db.link("n/%d" % i, "n/%d" % ((i * 7 + 1) % N), "a")
            db.link("n/%d" % i, "n/%d" % ((i * 13 + 5) % N), "b")
            db.link("n/%d" % i, "n/%d" % ((i // 2) % N), "c")
        build = time.perf_counter() - t
        db.close()
        size = dir_bytes(path)

        t = time.perf_counter()
        subprocess.run(["cp", "-r", path, os.path.join(root, "copy")], check=True)
        copy = time.perf_counter() - t

        t = time.perf_counter()
        db = morvane.DB(os.path.join(root, "copy"))
        replay = time.perf_counter() - t
        db.close()

        db = morvane.DB(path)
        t = time.perf_counter()
        db.compact()
        compact = time.perf_counter() - t
        db.close()

        t = time.perf_counter()
        db = morvane.DB(path)
        reopen = time.perf_counter() - t
        assert db.node_count() == N and db.edge_count() == 3 * N
        db.close()

        print(f"{N:,} nodes, {3 * N:,} edges, {size / 1e6:.0f} MB before compaction (built in {build:.1f}s)")
        print(f"compaction {compact:.2f}s; cp -r {copy:.2f}s; ratio {compact / copy:.2f}x")
        print(f"reopen after compaction {reopen:.2f}s; reopen replaying the log {replay:.2f}s; "
              f"{replay / reopen:.1f}x faster")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
