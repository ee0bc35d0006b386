"""Machine-readable figures beside a bench's prose, for comparing two builds.

When MORVANE_BENCH_ROWS names a file, record() appends one JSON line per
timed row: {"bench", "row", "side", "seconds"}. Without it nothing is
written and the bench prints only its usual report. bench/compare_builds.py
sets it and reads the lines back.
"""
import json
import os
import statistics
import sys


def record(row, seconds, side="morvane", bench=None):
    """Append one row's time; a list of times is reduced to its median."""
    path = os.environ.get("MORVANE_BENCH_ROWS")
    if not path:
        return
    if isinstance(seconds, (list, tuple)):
        seconds = statistics.median(seconds)
    if bench is None:
        bench = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    with open(path, "a") as f:
        f.write(json.dumps({"bench": bench, "row": row, "side": side, "seconds": float(seconds)}) + "\n")
