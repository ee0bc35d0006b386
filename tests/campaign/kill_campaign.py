"""Kill -9 campaign with injected I/O errors: no acknowledged write may be lost.

A writer process runs single writes, multi-row INSERT, DELETE and UPDATE
statements, BEGIN ... COMMIT blocks and compactions against one database
directory, while fault_shim.c (preloaded) makes its file system calls fail:

  - disk full (ENOSPC, short writes) on every write and sync, during the data
    statements and COMMIT blocks;
  - EIO on any call (open, write, read, sync, rename, unlink, truncate) during
    a compaction, which is then followed by a second, fault-free compaction;
  - EMFILE on opens and directory listings while the database is opened.

The writer reports each change before it starts and after it returns, and is
killed with SIGKILL at a random moment. The database is then opened without
faults and every document is checked against what the writer was told: a
change acknowledged must be there unless a later change may have replaced
it; a change that failed or was cut short may be there or not; nothing else
may appear.

    PYTHONPATH=build/python .venv/bin/python tests/campaign/kill_campaign.py [--rounds N] [--seed S]

It is not part of `make test`: it needs a C compiler and runs for minutes.
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import morvane

HERE = os.path.dirname(os.path.abspath(__file__))

WRITER = r"""
import ctypes, json, os, random, sys
import morvane

path, seed = sys.argv[1], int(sys.argv[2])
shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
shim.faults_set.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_double, ctypes.c_ulong]
shim.faults_injected.restype = ctypes.c_long
DISK_FULL, EIO, EMFILE = 1, 2, 4
rng = random.Random(seed)
seq = [seed * 1000000]
KEYS = ["k%d" % i for i in range(40)]
VEC = 100000


def faults(mode, rate=0.0):
    shim.faults_set(path.encode(), mode, rate, rng.getrandbits(63) | 1)


def say(**kw):
    kw["faults"] = shim.faults_injected()
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def outcome(e):
    # The kind of a failure, and whether the handle must be opened again.
    text = str(e)
    reopen = "opened again" in text or "no open log" in text
    return type(e).__name__ + ": " + text[:160], reopen


def open_db():
    # EMFILE while opening: a refused open must leave everything in place.
    for attempt in range(6):
        faults(EMFILE, 0.15 if attempt < 5 else 0.0)
        try:
            db = morvane.DB(path)
            faults(0)
            return db
        except OSError as e:
            say(event="open_refused", error=str(e)[:160])
    faults(0)
    return morvane.DB(path)


def next_value():
    seq[0] += 1
    return seq[0]


def keys(n):
    return rng.sample(KEYS, n)


def in_list(ks):
    return "(" + ", ".join("'%s'" % k for k in ks) + ")"


def statement():
    # (sql, effects): effects are (op, key, value) in the order applied.
    kind = rng.choice(["insert", "insert", "delete", "update", "one"])
    if kind == "one":
        k, v = keys(1)[0], next_value()
        return "INSERT INTO t (_key, v) VALUES ('%s', %d)" % (k, v), [("set", "t/" + k, v)]
    if kind == "insert":
        rows = [(k, next_value()) for k in keys(rng.randint(2, 8))]
        sql = "INSERT INTO t (_key, v) VALUES " + ", ".join("('%s', %d)" % r for r in rows)
        return sql, [("set", "t/" + k, v) for k, v in rows]
    if kind == "delete":
        ks = keys(rng.randint(2, 6))
        return "DELETE FROM t WHERE _key IN " + in_list(ks), [("del", "t/" + k, None) for k in ks]
    ks, v = keys(rng.randint(2, 6)), next_value()
    return "UPDATE t SET v = %d WHERE _key IN %s" % (v, in_list(ks)), [("upd", "t/" + k, v) for k in ks]


db = open_db()
say(event="opened")
op = 0
while True:
    op += 1
    r = rng.random()
    if r < 0.06:
        # A compaction with EIO anywhere in it, then one without.
        say(event="attempt", op=op, effects=[])
        faults(EIO, 0.01)
        try:
            db.compact()
            first = "ok"
        except BaseException as e:
            first, reopen = outcome(e)
        faults(0)
        try:
            db.compact()
            second = "ok"
        except BaseException as e:
            second, reopen = outcome(e)
        say(event="compacted", op=op, first=first, second=second)
        continue
    if r < 0.3:
        k, v = keys(1)[0], next_value()
        effects, run = [("set", "t/" + k, v)], (lambda k=k, v=v: db.put("t/" + k, json.dumps({"_collection": "t", "v": v})))
    elif r < 0.4:
        k = keys(1)[0]
        effects, run = [("del", "t/" + k, None)], (lambda k=k: db.remove("t/" + k))
    elif r < 0.48:
        # A document and its vector, which must stay together: the vector's
        # first component is the document's v modulo VEC (exact in a float).
        k, v = keys(1)[0], next_value()
        sql = "INSERT INTO w (_key, v, emb) VALUES ('%s', %d, [%d, 1])" % (k, v, v % VEC + 1)
        effects, run = [("set", "w/" + k, v)], (lambda sql=sql: db.execute(sql))
    elif r < 0.8:
        sql, effects = statement()
        run = lambda sql=sql: db.execute(sql)
    else:
        block = [statement() for _ in range(rng.randint(2, 4))]
        effects = [e for _, es in block for e in es]

        def run(block=block):
            db.execute("BEGIN")
            for sql, _ in block:
                db.execute(sql)
            db.execute("COMMIT")
    say(event="attempt", op=op, effects=effects)
    faults(DISK_FULL, 0.004)
    try:
        run()
        faults(0)
        say(event="ok", op=op)
    except BaseException as e:
        faults(0)
        error, reopen = outcome(e)
        say(event="failed", op=op, error=error)
        try:
            db.execute("ROLLBACK")
        except OSError:
            pass
        if reopen:
            db.close()
            db = open_db()
            say(event="opened")
"""


def apply(effect, state):
    op, _, value = effect
    if op == "set":
        return value
    if op == "del":
        return None
    return value if state is not None else None


class Model:
    """Per key, the values the database may hold (None: no document)."""

    def __init__(self):
        self.possible = {}

    def settle(self, actual):
        self.possible = {k: {v} for k, v in actual.items()}

    def acknowledged(self, effects):
        for e in effects:
            k = e[1]
            self.possible[k] = {apply(e, s) for s in self.possible.get(k, {None})}

    def uncertain(self, effects):
        # Any part of a change that failed, or was cut short, may have stayed.
        for e in effects:
            k = e[1]
            before = self.possible.get(k, {None})
            self.possible[k] = before | {apply(e, s) for s in before}


VEC = 100000


def read_state(path):
    """Every document's v by slug, and the documents of w whose vector is not theirs."""
    with morvane.DB(path) as db:
        out = {h.slug: json.loads(h.payload).get("v") for h in db.query("SELECT * FROM ALL")}
        apart = [(h.slug, doc["v"], doc["x"]) for h in db.query("SELECT *, VECTOR_DOT(emb, [1, 0]) AS x FROM w")
                 for doc in [json.loads(h.payload)] if doc["x"] != doc["v"] % VEC + 1]
        return out, apart


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="morvane-campaign-")
    shim = os.path.join(work, "fault_shim.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, os.path.join(HERE, "fault_shim.c"), "-ldl"],
                   check=True)
    path = os.path.realpath(os.path.join(work, "db"))
    env = dict(os.environ, LD_PRELOAD=shim)
    model = Model()
    totals = dict(acked=0, failed=0, cut=0, faults=0, open_refused=0, compactions=0,
                  compactions_failed=0, after_commit=0, second_failed=0)
    errors = {}
    start = time.time()
    for round_ in range(args.rounds):
        proc = subprocess.Popen([sys.executable, "-c", WRITER, path, str(round_ + 1)], stdout=subprocess.PIPE,
                                text=True, env=env)
        kill_after = rng.randint(3, 400)
        pending = {}
        lines = 0
        faults = 0
        killed = False
        for line in proc.stdout:
            ev = json.loads(line)
            faults = ev["faults"]
            kind = ev["event"]
            if kind == "attempt":
                pending[ev["op"]] = [tuple(e) for e in ev["effects"]]
            elif kind == "ok":
                model.acknowledged(pending.pop(ev["op"]))
                totals["acked"] += 1
            elif kind == "failed":
                model.uncertain(pending.pop(ev["op"]))
                totals["failed"] += 1
                errors[ev["error"][:90]] = errors.get(ev["error"][:90], 0) + 1
            elif kind == "compacted":
                pending.pop(ev["op"], None)
                totals["compactions"] += 1
                totals["compactions_failed"] += ev["first"] != "ok"
                totals["after_commit"] += "committed but could not finish" in ev["first"]
                totals["second_failed"] += ev["second"] != "ok"
                if ev["second"] != "ok":
                    key = "second compaction: " + ev["second"][:70]
                    errors[key] = errors.get(key, 0) + 1
            elif kind == "open_refused":
                totals["open_refused"] += 1
            lines += 1
            if lines == kill_after and not killed:
                time.sleep(rng.random() * 0.004)
                os.kill(proc.pid, signal.SIGKILL)
                killed = True
        proc.wait()
        if not killed:
            print("writer ended on its own:", proc.returncode, file=sys.stderr)
            sys.exit(1)
        for effects in pending.values():
            model.uncertain(effects)
            totals["cut"] += 1
        totals["faults"] += faults
        actual, apart = read_state(path)
        if apart:
            print("round %d: documents with another write's vector: %s" % (round_, apart))
            print("database kept at", path)
            sys.exit(1)
        lost = {k: (sorted(model.possible.get(k, {None}), key=str), actual.get(k))
                for k in set(model.possible) | set(actual) if actual.get(k) not in model.possible.get(k, {None})}
        if lost:
            print("round %d: documents that no acknowledged or attempted change explains: %s" % (round_, lost))
            print("database kept at", path)
            sys.exit(1)
        model.settle(actual)
    print("rounds (kill -9):           %d" % args.rounds)
    print("acknowledged changes:       %d" % totals["acked"])
    print("changes failed with error: %d" % totals["failed"])
    print("changes cut by the kill:    %d" % totals["cut"])
    print("injected I/O failures:      %d" % totals["faults"])
    print("opens refused (EMFILE):     %d" % totals["open_refused"])
    print("compaction pairs:           %d (first failed %d, %d of them after the commit point; second failed %d)" %
          (totals["compactions"], totals["compactions_failed"], totals["after_commit"], totals["second_failed"]))
    print("errors seen:")
    for k, n in sorted(errors.items(), key=lambda kv: -kv[1])[:15]:
        print("  %5d  %s" % (n, k))
    print("no acknowledged change lost (%.0f s)" % (time.time() - start))


if __name__ == "__main__":
    main()
