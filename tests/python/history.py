"""The history check: a database's history (a compaction, a reopen, the
process that reads it) changes none of its answers. Each checked read must
give the same rows, byte for byte and in the same order (which rows a LIMIT
keeps, which of two equal values a group shows), on the handle that made
the writes, on that handle after compact(), on a handle opened again on the
files, and in another process with another hash seed; the engine's
invariant check runs at each of those points too.

The writes are given as data, a list of (method, *args) calls on the DB
(("put", slug, json), ("link", a, b, type), ("execute", sql), ("compact",)
...), so that the other process can make them again: a memory database is
built afresh there, a directory database is opened on the same files."""
import json
import os
import subprocess
import sys

import morvane

HERE = os.path.dirname(os.path.abspath(__file__))

SCRIPT = """
import json, sys
sys.path.insert(0, {here!r})
import history
writes, reads, path = json.loads(sys.stdin.read())
print(json.dumps(history.answers_in_this_process(writes, reads, path)))
"""


def apply(db, writes):
    for method, *args in writes:
        getattr(db, method)(*args)


def answers(db, reads):
    """Per read, its rows as (slug, payload) lists, or the error it raised."""
    out = []
    for read in reads:
        sql, params = (read, None) if isinstance(read, str) else read
        try:
            if sql.lstrip()[:4].upper() == "SHOW":
                hits = db.show(sql)
            else:
                hits = db.query(sql, params) if params is not None else db.query(sql)
            out.append([[h.slug, h.payload] for h in hits])
        except Exception as e:  # an error must be the same error everywhere
            out.append(["raised", type(e).__name__, str(e)])
    return out


def answers_in_this_process(writes, reads, path):
    if path:
        db = morvane.DB(path)
    else:
        db = morvane.DB()
        apply(db, writes)
    try:
        db._check_invariants()
        return answers(db, reads)
    finally:
        db.close()


def answers_in_another_process(writes, reads, path, seed):
    env = dict(os.environ, PYTHONHASHSEED=str(seed))
    out = subprocess.run([sys.executable, "-c", SCRIPT.format(here=HERE)], env=env, capture_output=True, text=True,
                         input=json.dumps([writes, reads, path]))
    if out.returncode != 0:
        raise AssertionError(f"the other process failed:\n{out.stderr}")
    return json.loads(out.stdout)


def _difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"row {i}: {x!r:.200} against {y!r:.200}"
    return f"{len(a)} rows against {len(b)}"


def check(writes, reads, path=None, seed=1):
    """Makes `writes` on a database (in memory, or in the directory `path`)
    and compares every read of `reads` at each point of its history with
    its first answer. Returns the faults, one text per read and point that
    differs (or invariant that fails)."""
    faults = []
    want = None

    def compare(point, got):
        for read, w, g in zip(reads, want, got):
            if w != g:
                faults.append(f"{read!r} {point}: {_difference(w, g)}")

    def invariants(point, db):
        try:
            db._check_invariants()
        except AssertionError as e:
            faults.append(f"invariants {point}: {e}")

    db = morvane.DB(path) if path else morvane.DB()
    try:
        apply(db, writes)
        invariants("after the writes", db)
        want = answers(db, reads)
        compare("asked again", answers(db, reads))
        db.compact()
        invariants("after compact()", db)
        compare("after compact()", answers(db, reads))
    finally:
        db.close()
    if path:
        db = morvane.DB(path)
        try:
            invariants("after a reopen", db)
            compare("after a reopen", answers(db, reads))
            db.compact()
            invariants("after a second compact()", db)
            compare("after a second compact()", answers(db, reads))
        finally:
            db.close()
    compare(f"in another process (hash seed {seed})", answers_in_another_process(writes, reads, path or "", seed))
    return faults
