"""Reopen of a compacted directory database, beside another build of the module.

Builds N nodes and 3N edges through the log, compacts them once, then times
`DB(path)` on the compacted directory in fresh processes, alternating between
this build and the peer build named by MORVANE_PEER_PYTHONPATH (a directory
holding another build's morvane module, e.g. one made before a change). Both
open the same files; the log is empty, so the open only loads the compacted
state. Prints the median and range of each and their ratio."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import morvane
from bench_rows import record
from graph_log import write_graph_log

N = int(os.environ.get("N_NODES", "200000"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))

CHILD = ("import sys, time, morvane\n"
         "t = time.perf_counter()\n"
         "db = morvane.DB(sys.argv[1])\n"
         "print(time.perf_counter() - t, db.node_count())\n"
         "db.close()\n")


def build(path):
    write_graph_log(path, N)
    with morvane.DB(path) as db:
        db.compact()


def reopen(path, pythonpath):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, "-c", CHILD, path], env=env, check=True, capture_output=True,
                         text=True).stdout.split()
    assert int(out[1]) == N, out
    return float(out[0])


def main():
    # The directory that holds the package morvane/.
    here = os.path.dirname(os.path.dirname(morvane.__file__))
    peer = os.environ.get("MORVANE_PEER_PYTHONPATH")
    root = tempfile.mkdtemp(prefix="morvane-reopen-")
    try:
        path = os.path.join(root, "db")
        t = time.perf_counter()
        build(path)
        print(f"built and compacted {N} nodes, {3 * N} edges in {time.perf_counter() - t:.1f} s")
        reopen(path, here)  # page cache warm-up
        ours, theirs = [], []
        for r in range(ROUNDS):
            # Alternating which build goes first keeps either from always
            # finding the other's leftovers in the caches.
            if peer and r % 2:
                theirs.append(reopen(path, peer))
            ours.append(reopen(path, here))
            if peer and not r % 2:
                theirs.append(reopen(path, peer))
        record("reopen after compaction", ours)
        m = statistics.median(ours)
        print(f"reopen, this build: median {m:.3f} s (range {min(ours):.3f}-{max(ours):.3f}, {ROUNDS} runs)")
        if peer:
            p = statistics.median(theirs)
            print(f"reopen, peer build: median {p:.3f} s (range {min(theirs):.3f}-{max(theirs):.3f})")
            ratios = sorted(a / b for a, b in zip(ours, theirs))
            print(f"ratio this/peer: median {statistics.median(ratios):.3f} "
                  f"(range {ratios[0]:.3f}-{ratios[-1]:.3f}, per interleaved pair)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
