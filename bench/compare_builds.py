"""Times every bench row of two builds against each other.

    .venv/bin/python bench/compare_builds.py OLD_BUILD NEW_BUILD [--runs 3] [--only a,b] [--skip a,b]
        [--full] [--out rows.jsonl] [--log-dir DIR] [--list] [--timeout SECONDS]

OLD_BUILD and NEW_BUILD are Release build folders configured with
MORVANE_BENCH=ON: each holds python/ (the module) and bench/*_bench (the C++
benches). Every Python bench script of this folder runs with PYTHONPATH set
to one build's python/ and MORVANE_BENCH_ROWS naming a file its rows are
appended to (see bench_rows.py); every C++ bench runs from each build's
bench/ with Google Benchmark's JSON report. The builds alternate run by run
(old then new, new then old, ...), RUNS runs each, every run a fresh process.

Sizes: by default each bench gets the small sizes in QUICK below (most runs
take seconds; a build without the faster roads a script times can take
minutes); --full runs every bench at its own default sizes. The C++ benches
build their data at fixed sizes (index_files_bench, which keeps its own
timing loop and writes its medians as Google Benchmark's report, gets a
smaller document count): text_bench takes minutes a run, so a first pass is
quicker with --skip of it, run apart.
--only and --skip take comma-separated bench names (bench_dml, json_bench).

Printed per row: the old and new medians, new/old as the median of the
per-run ratios with their range, and a mark: SLOWER where the whole range
lies more than 5% above 1 (every run's ratio above 1.05), faster where it
lies more than 5% below 1. A run that outlasts --timeout seconds (default
1800) is stopped and counted as failed, so that no bench can hold up the
sweep. Rows of the peers (SQLite,
DuckDB, ...) are listed after ours: they run the same code on both sides, so
their ratios show how much the machine's load moved between runs. `uptime`
is recorded before every bench and printed at the end.
"""
import argparse
import glob
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (arguments, environment) for the quick sweep.
QUICK = {
    "bench_aggregates": (["100000", "3"], {}),
    "bench_compaction": ([], {"N_NODES": "100000", "ROUNDS": "1"}),
    "bench_ddl": ([], {"N_DOCS": "20000", "ROUNDS": "1"}),
    "bench_dml": (["20000", "1"], {}),
    "bench_durable": ([], {"N_DURABLE": "1000", "N_REOPEN": "100000", "ROUNDS": "1"}),
    "bench_filter": (["100000", "1"], {}),
    "bench_group_per_row": (["100000", "3"], {}),
    "bench_graph": (["--nodes", "10000", "--edges", "100000", "--anchors", "50", "--runs", "1"], {}),
    "bench_index_upkeep": (["5000", "1"], {}),
    "bench_join": (["2000", "3", "20"], {}),
    "bench_kv": ([], {"ROUNDS": "1"}),
    "bench_long_patterns": (["1", "20000"], {}),
    "bench_parse": (["1"], {}),
    "bench_remote": ([], {"N_NODES": "20000", "N_READS": "2000", "RUNS": "1"}),
    "bench_reopen": ([], {"N_NODES": "50000", "ROUNDS": "3"}),
    "bench_scalar": (["50000", "1"], {}),
    "bench_search_after_write": (["5000", "1"], {"K": "40"}),
    "bench_search_steps": (["0.1", "1"], {}),
    "bench_select": (["50000", "1"], {}),
    "bench_select_items": (["1"], {}),
    "bench_select_star": (["100000", "1"], {}),
    "bench_sql_rows": (["100000", "1"], {}),
    "bench_vector_parse": (["1"], {}),
    "bench_vector_search": ([], {"VEC_N": "20000", "EXACT_N": "20000", "LOAD_N": "20000", "REOPEN_N": "20000",
                                 "ROUNDS": "1"}),
    # C++ benches: Google Benchmark rows only; the HNSW graph comparison of
    # hnsw_bench's main() is left out (bench_vector_search times it through SQL).
    "*_bench": (["--benchmark_min_time=0.05"], {"MORVANE_HNSW_SETS": "none"}),
    # Its own timing loop, reported in Google Benchmark's JSON form.
    "index_files_bench": (["--docs", "20000"], {}),
}
# Not timed here: bench_differential checks answers against the peers,
# bench_roads every road against the general one (it runs the whole test
# suite), bench_interrupts pairs two builds itself (--vs), and the remaining
# modules are helpers of the others.
NOT_BENCHES = {"bench_differential", "bench_interrupts", "bench_roads", "bench_rows", "compare_builds",
               "graph_log", "peer_stores", "make_text_vectors"}
# C++ rows whose name holds one of these time a peer or a bare baseline loop.
CPP_PEERS = ("sqlite", "fts5", "rapidjson", "simdjson", "plain")
SLOWER, FASTER = 1.05, 0.95
TIMEOUT = 1800  # seconds one run of one bench may take (--timeout)


def python_benches():
    names = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(HERE, "*.py")))
    return [n for n in names if n not in NOT_BENCHES]


def cpp_benches(builds):
    found = [set(os.path.basename(p) for p in glob.glob(os.path.join(b, "bench", "*_bench"))) for b in builds]
    return sorted(set.union(*found))


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


class Finished:
    """What run_bounded gives: the exit code (124 when stopped at the time
    limit) and the output."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


def run_bounded(cmd, env, timeout, cwd=None):
    """Runs one bench process in a session of its own, its output to files:
    a helper it leaves running (a server holding the output open) cannot
    keep the sweep waiting, and whatever of the session is left when the
    bench ends, or when it outlasts `timeout`, is killed."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                text=True, start_new_session=True)
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            code = 124
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        out.seek(0)
        err.seek(0)
        stderr = err.read()
        if code == 124:
            stderr += f"\n(stopped after {timeout} s)\n"
        return Finished(code, out.read(), stderr)


def run_python(name, build, full, log):
    args, env = ([], {}) if full else QUICK.get(name, ([], {}))
    with tempfile.NamedTemporaryFile(prefix="rows-", suffix=".jsonl", delete=False) as f:
        rows_file = f.name
    env = dict(os.environ, **env, PYTHONPATH=os.path.join(build, "python"), MORVANE_BENCH_ROWS=rows_file)
    t = time.perf_counter()
    proc = run_bounded([sys.executable, os.path.join(HERE, name + ".py"), *args], env, TIMEOUT, cwd=HERE)
    log.write(f"== {name} {build} exit {proc.returncode} {time.perf_counter() - t:.1f}s\n{proc.stdout}{proc.stderr}")
    with open(rows_file) as f:
        rows = [json.loads(line) for line in f]
    os.unlink(rows_file)
    return [(r["row"], r["side"], r["seconds"]) for r in rows], proc.returncode


def run_cpp(name, build, full, log):
    exe = os.path.join(build, "bench", name)
    if not os.path.exists(exe):
        return [], None
    args, env = ([], {}) if full else QUICK.get(name, QUICK["*_bench"])
    with tempfile.NamedTemporaryFile(prefix="rows-", suffix=".json", delete=False) as f:
        out = f.name
    t = time.perf_counter()
    proc = run_bounded([exe, *args, f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       dict(os.environ, **env), TIMEOUT)
    log.write(f"== {name} {build} exit {proc.returncode} {time.perf_counter() - t:.1f}s\n{proc.stdout}{proc.stderr}")
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    try:
        with open(out) as f:
            report = json.load(f)
    except ValueError:
        report = {"benchmarks": []}
    os.unlink(out)
    rows = []
    for b in report["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or "error_occurred" in b:
            continue
        lowered = b["name"].lower()
        side = next((p for p in CPP_PEERS if p in lowered), "morvane")
        rows.append((b["name"], side, b["real_time"] * scale[b.get("time_unit", "ns")]))
    return rows, proc.returncode


def sweep(args, names, cpp):
    """{(bench, row, side): {"old": [...], "new": [...]}} with one value per run, in run order."""
    found, failures, loads = {}, [], []
    builds = {"old": args.old, "new": args.new}
    os.makedirs(args.log_dir, exist_ok=True)
    with open(os.path.join(args.log_dir, "compare_builds.log"), "a") as log:
        for name in names:
            loads.append((name, uptime()))
            print(f"{name}: {loads[-1][1]}", file=sys.stderr, flush=True)
            for run in range(args.runs):
                for which in (("old", "new") if run % 2 == 0 else ("new", "old")):
                    runner = run_cpp if name in cpp else run_python
                    rows, code = runner(name, builds[which], args.full, log)
                    log.flush()
                    if code:
                        failures.append((name, which, run, code, len(rows)))
                    seen = {}
                    for row, side, seconds in rows:
                        # A row a bench reports twice in one run (the same title beside two peers) keeps both.
                        key = (name, row, side)
                        seen[key] = seen.get(key, 0) + 1
                        if seen[key] > 1:
                            key = (name, f"{row} #{seen[key]}", side)
                        found.setdefault(key, {"old": [], "new": []})[which].append(seconds)
                    if args.out:
                        with open(args.out, "a") as f:
                            for row, side, seconds in rows:
                                f.write(json.dumps({"bench": name, "row": row, "side": side, "build": which,
                                                    "run": run, "seconds": seconds}) + "\n")
    loads.append(("end", uptime()))
    return found, failures, loads


def read_rows(files):
    """The values a sweep appended to --out files, in the shape sweep() returns."""
    found = {}
    for path in files:
        with open(path) as f:
            for line in f:
                r = json.loads(line)
                found.setdefault((r["bench"], r["row"], r["side"]), {"old": [], "new": []})[r["build"]].append(
                    r["seconds"])
    return found


def fmt_time(s):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def table(found, peers):
    lines = []
    for (bench, row, side), t in sorted(found.items()):
        if (side != "morvane") != peers:
            continue
        old, new = t["old"], t["new"]
        if not old or not new:
            lines.append(f"{bench:26s} {row[:56]:56s} {side:8s} only {'old' if old else 'new'}")
            continue
        ratios = sorted(n / o for o, n in zip(old, new) if o > 0)
        if not ratios:
            continue
        med = statistics.median(ratios)
        mark = ""
        if ratios[0] > SLOWER:
            mark = "SLOWER"
        elif ratios[-1] < FASTER:
            mark = "faster"
        lines.append(f"{bench:26s} {row[:56]:56s} {side:8s} {fmt_time(statistics.median(old)):>9s} "
                     f"{fmt_time(statistics.median(new)):>9s} {med:6.3f} [{ratios[0]:.3f}-{ratios[-1]:.3f}] {mark}")
    return lines


def print_table(found):
    print("new/old: median [range] of the per-run ratios; SLOWER / faster: the whole range beyond 5% on that "
          "side of 1")
    print(f"{'bench':26s} {'row':56s} {'side':8s} {'old':>9s} {'new':>9s} new/old")
    print("\n".join(table(found, peers=False)))
    print("-- peers (the same code on both sides: their ratios show the noise)")
    print("\n".join(table(found, peers=True)))


def main():
    global TIMEOUT
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old", nargs="?")
    ap.add_argument("new", nargs="?")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="")
    ap.add_argument("--skip", default="")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--out", help="also append every measured value to this JSON-lines file")
    ap.add_argument("--log-dir", default=".", help="where compare_builds.log (the benches' own output) goes")
    ap.add_argument("--list", action="store_true", help="print the benches that would run, then stop")
    ap.add_argument("--timeout", type=float, default=TIMEOUT, help="seconds one run of one bench may take")
    ap.add_argument("--report", nargs="+", metavar="ROWS",
                    help="print the table of earlier sweeps' --out files instead of running one")
    args = ap.parse_args()
    if args.report:
        print_table(read_rows(args.report))
        return 0
    if not args.old or not args.new:
        ap.error("give the old and the new build folders")
    TIMEOUT = args.timeout
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    # The benches run from this folder: a relative build folder would name
    # no module there (and a bench whose child cannot import waits forever).
    args.old, args.new = os.path.abspath(args.old), os.path.abspath(args.new)
    for b in (args.old, args.new):
        if not os.path.isdir(os.path.join(b, "python")):
            ap.error(f"{b} holds no python/ folder: give a build folder configured with MORVANE_BENCH=ON")
    cpp = cpp_benches([args.old, args.new])
    names = python_benches() + cpp
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - set(names)
        if unknown:
            ap.error(f"no such bench: {', '.join(sorted(unknown))}")
        names = [n for n in names if n in wanted]
    names = [n for n in names if n not in set(args.skip.split(","))]
    if args.list:
        print("\n".join(names))
        return 0
    found, failures, loads = sweep(args, names, set(cpp))
    print(f"old {args.old}, new {args.new}; {args.runs} runs each, alternated")
    print_table(found)
    print("-- load (uptime) before each bench")
    for name, load in loads:
        print(f"{name:26s} {load}")
    broken = False
    for name, which, run, code, rows in failures:
        # Some benches exit 1 when a goal is missed; their rows still count.
        what = f"exit {code} after {rows} rows" if rows else f"FAILED: exit {code}, no rows"
        print(f"{name} on the {which} build, run {run}: {what} (see compare_builds.log)")
        broken = broken or not rows
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
