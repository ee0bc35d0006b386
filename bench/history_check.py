"""The history check's full form: many random write histories, each checked
as tests/python/test_history.py checks a few (the reads on the writing
handle, after compact(), after a reopen and in another process with another
hash seed, and against the same writes on a memory database that never
compacts, with compactions and reopens between the writes).

    PYTHONPATH=build/python .venv/bin/python bench/history_check.py [SEEDS] [WRITES]

Prints each history that differs, with its seed, and exits 1 if any did.
"""
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import history  # noqa: E402
import morvane  # noqa: E402
from test_history import RANDOM_READS, random_writes  # noqa: E402


def one_history(seed, n, root):
    rng = random.Random(seed)
    writes = random_writes(rng, n)
    if seed % 2:
        writes.insert(0, ("execute", "CREATE INDEX ON r USING btree (w)"))
    faults = []
    reference = morvane.DB()
    path = os.path.join(root, f"db{seed}")
    db = morvane.DB(path)
    try:
        step = rng.randrange(20, 80)
        for start in range(0, len(writes), step):
            part = writes[start:start + step]
            history.apply(reference, [w for w in part if w[0] != "compact"])
            history.apply(db, part)
            if rng.random() < 0.5:
                db.close()
                db = morvane.DB(path)
            try:
                db._check_invariants()
            except AssertionError as e:
                faults.append(f"invariants after write {start + len(part)}: {e}")
            got, want = history.answers(db, RANDOM_READS), history.answers(reference, RANDOM_READS)
            for read, g, w in zip(RANDOM_READS, got, want):
                if g != w:
                    faults.append(f"{read!r} after write {start + len(part)}: {g!r:.200} against {w!r:.200}")
    finally:
        db.close()
        reference.close()
    faults += history.check(writes, RANDOM_READS, os.path.join(root, f"whole{seed}"), seed=seed + 1)
    faults += history.check(writes, RANDOM_READS, None, seed=seed + 2)
    return faults


def main():
    seeds = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    bad = 0
    with tempfile.TemporaryDirectory(prefix="morvane-history-") as root:
        for seed in range(seeds):
            faults = one_history(seed, n, root)
            if faults:
                bad += 1
                print(f"seed {seed}:\n  " + "\n  ".join(faults[:10]))
    print(f"{seeds} histories of {n} writes, {bad} with differences")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
