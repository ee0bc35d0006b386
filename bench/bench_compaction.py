"""Compaction and reopen of a directory database beside copying its bytes.

Builds N nodes and 3N edges through the log, then, in each of ROUNDS rounds on
a fresh copy of that directory, measures: `cp -r` of the directory followed
by `sync` of the copied files; reopening the copy (a replay of the whole
log); compacting it; reopening it after compaction; compacting it again (the
records already binary). The database side of a round runs in a fresh
process, so no round inherits another's heap or mappings; the copy and the
compaction alternate within every round. Figures are medians over the rounds
with the range.

MORVANE_PEER_PYTHONPATH (another build's module, e.g. one made before a
change) adds that build's figures: in every round it compacts a copy of its
own, before or after ours in turn, beside its own copy's `cp -r` + `sync`.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_rows import record
from graph_log import write_graph_log

N = int(os.environ.get("N_NODES", "1000000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))


def database_side(path, n):
    """Runs in the child: the four timed steps on `path`, as JSON on stdout."""
    import morvane

    times = {}
    t = time.perf_counter()
    db = morvane.DB(path)
    times["replay"] = time.perf_counter() - t
    t = time.perf_counter()
    db.compact()
    times["compact"] = time.perf_counter() - t
    db.close()

    t = time.perf_counter()
    db = morvane.DB(path)
    times["reopen"] = time.perf_counter() - t
    assert db.node_count() == n and db.edge_count() == 3 * n
    t = time.perf_counter()
    db.compact()
    times["again"] = time.perf_counter() - t
    db.close()
    print(json.dumps(times))


def main():
    root = tempfile.mkdtemp(prefix="morvane-compact-")
    try:
        path = os.path.join(root, "db")
        t = time.perf_counter()
        write_graph_log(path, N)
        build = time.perf_counter() - t
        size = dir_bytes(path)

        sides = {"morvane": os.environ.get("PYTHONPATH", "")}
        if os.environ.get("MORVANE_PEER_PYTHONPATH"):
            sides["peer build"] = os.environ["MORVANE_PEER_PYTHONPATH"]
        runs = {side: {k: [] for k in ("copy", "replay", "compact", "reopen", "again")} for side in sides}
        for r in range(ROUNDS):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for side in order:
                copy = os.path.join(root, "copy%d" % r)
                t = time.perf_counter()
                subprocess.run(["cp", "-r", path, copy], check=True)
                subprocess.run(["sync"] + [os.path.join(copy, n) for n in os.listdir(copy)], check=True)
                runs[side]["copy"].append(time.perf_counter() - t)

                env = dict(os.environ, PYTHONPATH=sides[side])
                child = subprocess.run([sys.executable, __file__, "--database-side", copy, str(N)], check=True,
                                       stdout=subprocess.PIPE, text=True, env=env)
                for k, v in json.loads(child.stdout.strip().splitlines()[-1]).items():
                    runs[side][k].append(v)
                shutil.rmtree(copy)

        def fig(xs, unit="s"):
            xs = sorted(xs)
            return f"{statistics.median(xs):.2f}{unit} ({xs[0]:.2f}-{xs[-1]:.2f})"

        for k, xs in runs["morvane"].items():
            record(k, xs, "cp" if k == "copy" else "morvane")
        print(f"{N:,} nodes, {3 * N:,} edges, {size / 1e6:.0f} MB before compaction (log written in {build:.1f}s); "
              f"median of {ROUNDS} rounds (range), each compaction in a fresh process")
        for side, run in runs.items():
            ratio_compact = [c / p for c, p in zip(run["compact"], run["copy"])]
            ratio_again = [c / p for c, p in zip(run["again"], run["copy"])]
            ratio_reopen = [p / c for c, p in zip(run["reopen"], run["replay"])]
            if len(runs) > 1:
                print(f"{side}:")
            print(f"cp -r + sync {fig(run['copy'])}")
            print(f"compaction {fig(run['compact'])}; {fig(ratio_compact, 'x')} the copy (goal <= 4x)")
            print(f"compacting the compacted database again (records already binary) {fig(run['again'])}; "
                  f"{fig(ratio_again, 'x')} the copy")
            print(f"reopen after compaction {fig(run['reopen'])}; replaying the log {fig(run['replay'])}; "
                  f"{fig(ratio_reopen, 'x')} faster (goal >= 4x)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--database-side":
        sys.exit(database_side(sys.argv[2], int(sys.argv[3])))
    sys.exit(main())
