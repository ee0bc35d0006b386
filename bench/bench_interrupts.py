"""Long reads, whole and stopped by a signal, beside another build of morvane.

Each side runs in child processes of its own (the module given by its
build's python directory), the two sides in turn, child after child: a
child builds N documents and N edges in memory, then for every read form
times the whole call (the calling thread's processor time, median of three)
and the stop: a timer signals once the call has spent half its time, and
the child takes the calling thread's processor time from the handler to the
raise (median of three). Processor time, unlike the wall clock, does not
grow when the machine is busy with other work.

Reported per form: the whole call's time on this side and the other, the
ratio this / other (median of the children's ratios, with their range), and
each side's time from the handler to the raise. The sides alternate run by
run (this then other, other then this, ...). Without --vs only this side
runs, for its times from the handler to the raise. The goal: every form
raises within 0.1 s of the handler on this side (exit 1 otherwise).

Usage: bench_interrupts.py [--vs OTHER_PYTHON_DIR] [--rows N] [--runs R] [--only TEXT]
(this side is the morvane on PYTHONPATH)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

FORMS = [
    ("group by two fields", "SELECT g, COUNT(*) AS n, SUM(v) AS s FROM big GROUP BY g, v"),
    ("group by, limit", "SELECT v, COUNT(*) AS n FROM big GROUP BY v LIMIT 3"),
    ("distinct", "SELECT DISTINCT v FROM big"),
    ("two sources", "SELECT COUNT(DISTINCT a.v) AS n FROM big a, big b WHERE b._key = '3'"),
    ("graph by destination", "SELECT b.v, COUNT(*) AS n FROM MATCH (a:big)-[:e]->(b) GROUP BY b.v LIMIT 3"),
    ("graph by hop tuple",
     "SELECT b.s, c.s, COUNT(*) AS n FROM MATCH (a:big)-[:e]->(b)-[:e]->(c) GROUP BY b.s, c.s LIMIT 3"),
    ("graph folded per group",
     "SELECT b.s, SUM(c.v) AS n FROM MATCH (a:big)-[:e]->(b)-[:e]->(c) GROUP BY b.s LIMIT 3"),
    ("graph union", "SELECT a.v AS x FROM MATCH (a:big)-[:e]->(b) UNION "
                    "SELECT b.v AS x FROM MATCH (a:big)-[:e]->(b) LIMIT 3"),
    ("graph with stage", "SELECT w, n FROM MATCH (a:big)-[:e]->(b) WHERE a.g = 1 "
                         "WITH b.s AS w, COUNT(*) AS n MATCH (x:big WHERE _key = '1') LIMIT 3"),
]

CHILD = r"""
import json, signal, statistics, sys, time
import morvane

N = int(sys.argv[2])
forms = json.loads(sys.argv[1])
db = morvane.DB()
for s in range(0, N, 10_000):
    db.execute("INSERT INTO big (_key, g, v, s) VALUES " + ",".join(
        f"('{i}',{i % 7},{i % 1_000_003},'s{i % 1000}')" for i in range(s, min(N, s + 10_000))))
db.execute("BEGIN")
for i in range(N):
    db.link(f"big/{i}", f"big/{(i * 7 + 1) % N}", "e")
db.execute("COMMIT")

seen = {}
def handler(signum, frame):
    seen["at"] = time.thread_time()
    raise KeyboardInterrupt
signal.signal(signal.SIGPROF, handler)

# Every whole call first: a stopped call's rows are freed on another thread
# while the next call runs, which would slow that call.
whole = {}
for name, sql in forms:
    times = []
    for _ in range(3):
        t = time.thread_time()
        db.query(sql)
        times.append(time.thread_time() - t)
    whole[name] = statistics.median(times)
for name, sql in forms:
    stop = []
    for _ in range(3):
        seen.clear()
        signal.setitimer(signal.ITIMER_PROF, whole[name] / 2)
        try:
            db.query(sql)
            signal.setitimer(signal.ITIMER_PROF, 0)
        except KeyboardInterrupt:
            stop.append(time.thread_time() - seen["at"])
    print(json.dumps({"form": name, "whole": whole[name],
                      "stop": statistics.median(stop) if stop else None}), flush=True)
"""


STOP_GOAL = 0.1  # processor seconds from the handler to the raise


def run_child(python_dir, forms, rows):
    env = dict(os.environ, PYTHONPATH=python_dir)
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(forms), str(rows)], env=env,
                         capture_output=True, text=True, check=True)
    return {r["form"]: r for r in map(json.loads, out.stdout.splitlines())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vs", help="the other build's python directory")
    ap.add_argument("--rows", type=int, default=300_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="", help="only the forms whose name contains one of these comma-separated texts")
    args = ap.parse_args()
    here = os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    if not here:
        ap.error("set PYTHONPATH to this build's python directory")
    wanted = [w for w in args.only.split(",") if w]
    forms = [f for f in FORMS if not wanted or any(w in f[0] for w in wanted)]
    this, other = [], []
    for run in range(args.runs):
        sides = [(this, here)] + ([(other, args.vs)] if args.vs else [])
        for side, python_dir in (sides if run % 2 == 0 else sides[::-1]):
            side.append(run_child(python_dir, forms, args.rows))
    print(f"{args.rows:,} documents and edges, {args.runs} children a side, processor seconds of the calling thread")

    def med(side, name, key):
        xs = [r[name][key] for r in side if r[name][key] is not None]
        return statistics.median(xs) if xs else float("nan")

    late = []
    if args.vs:
        print(f"{'form':<24} {'whole':>8} {'other':>8} {'ratio (range)':>22} {'stop':>7} {'other':>7}")
    else:
        print(f"{'form':<24} {'whole':>8} {'stop':>7}")
    for name, _ in forms:
        stops = [r[name]["stop"] for r in this]
        if any(s is None or s > STOP_GOAL for s in stops):
            late.append(name)
        if not args.vs:
            print(f"{name:<24} {med(this, name, 'whole'):8.3f} {med(this, name, 'stop'):7.3f}")
            continue
        ratios = sorted(a[name]["whole"] / b[name]["whole"] for a, b in zip(this, other))
        print(f"{name:<24} {med(this, name, 'whole'):8.3f} {med(other, name, 'whole'):8.3f} "
              f"{statistics.median(ratios):8.3f} ({ratios[0]:.3f}-{ratios[-1]:.3f}) "
              f"{med(this, name, 'stop'):7.3f} {med(other, name, 'stop'):7.3f}")
    if late:
        print(f"raised later than {STOP_GOAL} s after the handler (or not at all): {', '.join(late)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
