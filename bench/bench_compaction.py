"""Compaction and reopen of a directory database beside copying its bytes.

Builds N nodes and 3N edges through the log, then measures: compaction time
beside `cp -r` of the directory, and reopen after compaction beside reopening
(replaying) the uncompacted copy."""
import os
import shutil
import subprocess
import sys
import tempfile
import struct
import time
import zlib

import morvane

N = int(os.environ.get("N_NODES", "1000000"))


def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def frame(payload):
    n = struct.pack("<I", len(payload))
    return struct.pack("<I", zlib.crc32(n + payload)) + n + payload


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))


def main():
    root = tempfile.mkdtemp(prefix="morvane-compact-")
    try:
        path = os.path.join(root, "db")
        os.makedirs(path)
        t = time.perf_counter()
        # The log a user's writes would leave, written directly: a durable put
        # per node through Python would take hours of fdatasync.
        with open(os.path.join(path, "wal.log"), "wb") as f:
            f.write(b"MVWB" + struct.pack("<I", 1))
            now = 1_700_000_000_000
            for i in range(N):
                payload = ('{"i": %d, "name": "node %d", "group": %d, "_updated_unix": %d, '
                           '"_created_unix": %d, "_id": "n/%d", "_key": "%d"}' % (i, i, i % 100, now, now, i, i))
                f.write(frame(bytes([0]) + text("n/%d" % i) + text(payload)))
            for i in range(N):
                for peer, kind in (((i * 7 + 1) % N, "a"), ((i * 13 + 5) % N, "b"), ((i // 2) % N, "c")):
                    f.write(frame(bytes([2]) + text("n/%d" % i) + text("n/%d" % peer) + text(kind)))
        build = time.perf_counter() - t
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
        t = time.perf_counter()
        db.compact()
        again = time.perf_counter() - t
        db.close()

        print(f"{N:,} nodes, {3 * N:,} edges, {size / 1e6:.0f} MB before compaction (log written in {build:.1f}s)")
        print(f"compaction {compact:.2f}s; cp -r {copy:.2f}s; ratio {compact / copy:.2f}x")
        print(f"compacting the compacted database again (records already binary): {again:.2f}s")
        print(f"reopen after compaction {reopen:.2f}s; reopen replaying the log {replay:.2f}s; "
              f"{replay / reopen:.1f}x faster")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
