"""Every road against the general road, on the whole corpus.

Runs the road check (tests/python/roads.py) in full: the Python test suite
with --road-check=all in a subprocess (without test_interrupts.py, whose
tests time their reads and interrupt them), then the random corpora of
tests/python/test_roads.py at larger counts and over many seeds: random
plain SELECTs (the differential benchmark's generators) over documents
without an index, with B-tree and with hash indexes, in memory, reopened
from the log and reopened after a compaction; and the MATCH statements over
random graphs, with and without field indexes, in the same three forms.
Each read is run again with each road it took switched off, and with every
road off, and the rows are compared byte for byte and in order. The one
road of a write, UPDATE's in-place road, is compared by twin databases (one
with the road off) that take the same random UPDATEs, without an index, with
B-tree and with text indexes: the stored texts and the rows of a few reads
must be the same after each.

Prints per road the reads that took it, the shadow runs compared, those
skipped (by reason) and the faults; exits 1 on any fault, or when a road of
the registry was never taken. It measures no speed.

    PYTHONPATH=build-bench/python python bench/bench_roads.py [SEEDS] [DOCS] [QUERIES] [--no-suite]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTS = os.path.join(ROOT, "tests", "python")
sys.path.insert(0, TESTS)
sys.path.insert(0, HERE)

import morvane  # noqa: E402
import roads  # noqa: E402
import test_roads  # noqa: E402
import bench_differential as differential  # noqa: E402

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
SEEDS = int(ARGS[0]) if len(ARGS) > 0 else 12
DOCS = int(ARGS[1]) if len(ARGS) > 1 else 400
QUERIES = int(ARGS[2]) if len(ARGS) > 2 else 300
SUITE = "--no-suite" not in sys.argv
FORMS = ("memory", "reopened", "compacted")
SHOWN = 20

faults = []


def opened(tmp, name, form, fill):
    """A database filled by `fill`, in memory or on disk and reopened (after
    a compaction for "compacted")."""
    if form == "memory":
        db = morvane.DB()
        fill(db)
        return db
    path = os.path.join(tmp, name)
    db = morvane.DB(path)
    fill(db)
    if form == "compacted":
        db.compact()
    db.close()
    return morvane.DB(path)


def check(db, statements):
    for sql in statements:
        faults.extend(roads.check_read(db, sql)[1])


def plain_selects(tmp, seed):
    rng = random.Random(seed)
    differential.N_DOCS = DOCS
    docs = differential.make_docs(rng)
    for index in ("none", "btree", "hash"):
        for form in FORMS:
            def fill(db):
                differential.put_docs(db, docs)
                if index != "none":
                    for f in differential.FIELDS:
                        db.execute(f"CREATE INDEX ON d USING {index} ({f})")
            db = opened(tmp, f"plain-{seed}-{index}-{form}", form, fill)
            check(db, [differential.make_query(rng).ours for _ in range(QUERIES)])
            db.close()


def match_selects(tmp, seed):
    rng = random.Random(seed)
    for index in (False, True):
        for form in FORMS:
            for graph in range(3):
                db = opened(tmp, f"graph-{seed}-{index}-{form}-{graph}", form,
                            lambda db: test_roads.random_graph(db, rng, index))
                check(db, test_roads.MATCH_STATEMENTS)
                db.close()


def suite():
    """The test suite's reads through the check, in a subprocess; its table."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "roads.json")
        cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--road-check=all",
               f"--road-table={out}", "--ignore", os.path.join(TESTS, "test_interrupts.py"), TESTS]
        done = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
        tail = done.stdout.strip().splitlines()[-12:]
        print("test suite with --road-check=all:", *tail, sep="\n  ")
        if not os.path.exists(out):
            print(done.stderr[-4000:])
            return None, done.returncode
        with open(out) as f:
            return json.load(f), done.returncode


def updates(seed):
    """The UPDATE twins of tests/python/test_roads.py at larger counts."""
    rng = random.Random(seed)
    for index in ("none", "btree", "text"):
        n = max(1, QUERIES // 4)
        try:
            took = test_roads.update_twins(rng, index, DOCS, n)
        except AssertionError as e:
            faults.append(f"UPDATE twins, seed {seed}, index {index}: {str(e)[:400]}")
            roads.faulty["update-in-place"] += 1
            continue
        roads.taken["update-in-place"] += took
        roads.compared["update-in-place"] += n


def main():
    counts = {"taken": Counter(), "compared": Counter(), "faulty": Counter(), "skipped": Counter()}
    suite_failed = False
    if SUITE:
        got, rc = suite()
        suite_failed = rc != 0
        if got:
            for road, t, c, reasons, f in got["table"]:
                counts["taken"][road] += t
                counts["compared"][road] += c
                counts["faulty"][road] += f
                for reason, n in reasons.items():
                    counts["skipped"][road, reason] += n
            faults.extend(got["faults"])
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(1, SEEDS + 1):
            plain_selects(tmp, seed)
            match_selects(tmp, 20261215 + seed)
            updates(20261216 + seed)
    for road, t, c, reasons, f in roads.table():
        counts["taken"][road] += t
        counts["compared"][road] += c
        counts["faulty"][road] += f
        for reason, n in reasons.items():
            counts["skipped"][road, reason] += n

    every = morvane.DB()._roads_off([])
    print(f"\n{'road':22} {'taken':>8} {'compared':>9} {'faults':>7}  skipped")
    for road in every:
        skip = ", ".join(f"{reason} {n}" for (r, reason), n in sorted(counts["skipped"].items()) if r == road)
        print(f"{road:22} {counts['taken'][road]:8} {counts['compared'][road]:9} {counts['faulty'][road]:7}  {skip}")
    never = [r for r in every if not counts["taken"][r]]
    print(f"\nseeds {SEEDS}, documents {DOCS}, plain queries per database {QUERIES}; "
          f"suite {'run' if SUITE else 'not run'}")
    for text in faults[:SHOWN]:
        print("FAULT", text)
    if len(faults) > SHOWN:
        print(f"... and {len(faults) - SHOWN} more faults")
    if never:
        print("roads never taken:", ", ".join(never))
    if suite_failed:
        print("the test suite failed under the check (see above)")
    return 1 if faults or never or suite_failed else 0


if __name__ == "__main__":
    sys.exit(main())
