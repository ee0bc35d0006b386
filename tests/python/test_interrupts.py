"""Ctrl-C stops a long call while it runs: the signal's handler runs inside
the call, its exception (KeyboardInterrupt) ends it, a read leaves nothing
behind and a write statement is stopped only before its first change.

The signal comes from an interval timer (SIGALRM handled as SIGINT would
be), which the kernel delivers while the call holds the interpreter lock. A
handler tells whether it runs inside the call by asking for the handle in a
way the running call refuses (RuntimeError)."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import morvane

pytestmark = pytest.mark.alone


def inside_read(db):
    """True while a read holds `db`: it refuses a write (removing no node of
    a database in memory, which changes nothing)."""
    try:
        db.remove("none/none")
        return False
    except RuntimeError:
        return True


def inside_write(db):
    """True while a write holds `db`: it refuses a read."""
    try:
        db.node_count()
        return False
    except RuntimeError:
        return True


def stop_inside(inside):
    if inside:
        raise KeyboardInterrupt


@pytest.fixture
def alarm():
    """Arms SIGALRM once after `delay` (repeating every `every` when given);
    the handler records whether it ran inside a call (`inside()`), then calls
    `then` with that (by default it raises KeyboardInterrupt)."""
    seen = []
    busy = []

    def arm(inside, delay, every=0.0, then=None):
        def handler(signum, frame):
            # A repeating timer can fire again while the handler itself runs
            # (inside() makes a call): that signal is not another stop.
            if busy:
                return
            busy.append(True)
            try:
                seen.append(inside())
                if then is None:
                    raise KeyboardInterrupt
                then(seen[-1])
            finally:
                busy.clear()

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, delay, every)

    old = signal.getsignal(signal.SIGALRM)
    yield arm, seen
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def cross_db():
    db = morvane.DB()
    for i in range(100):
        db.put(f"c/{i}", json.dumps({"_collection": "c", "n": i}))
    return db


def chain_db():
    db = morvane.DB()
    for i in range(100):
        db.put(f"c/{i}", json.dumps({"_collection": "c", "n": i}))
        if i:
            db.link(f"c/{i - 1}", f"c/{i}", "e")
            db.link(f"c/{i}", f"c/{i - 1}", "e")
    return db


def cycle_db():
    db = morvane.DB()
    for i in range(100):
        db.put(f"c/{i}", json.dumps({"_collection": "c", "n": i}))
        db.link(f"c/{i}", f"c/{(i + 1) % 100}", "e")
    return db


# (database, a query that runs for seconds, a small one to check the
# database afterwards, its rows)
LONG_READS = [
    (cross_db, "SELECT x.n FROM c x, c y, c z ORDER BY x.n DESC LIMIT 1",
     "SELECT x.n FROM c x, c y ORDER BY x.n DESC LIMIT 1", ['{"x.n":99}']),
    (chain_db, "SELECT b.n FROM MATCH (a:c)-[:e*1..15]->(b) WHERE b.n = 3",
     "SELECT b.n FROM MATCH (a:c)-[:e*1..2]->(b) WHERE a.n = 1 AND b.n = 3", ['{"b.n":3}']),
    # The longest pattern the grammar takes.
    (cycle_db, "SELECT COUNT(*) AS k FROM MATCH (a:c)" + "-[:e]->()" * 100_000,
     "SELECT b.n FROM MATCH (a:c)-[:e]->(b) WHERE a.n = 1", ['{"b.n":2}']),
    # Counted under a condition on its last node.
    (cycle_db, "SELECT COUNT(*) AS k FROM MATCH (a:c)" + "-[:e]->()" * 100_000 + "-[:e]->(z) WHERE z.n = 1",
     "SELECT b.n FROM MATCH (a:c)-[:e]->(b) WHERE a.n = 1", ['{"b.n":2}']),
]


@pytest.mark.parametrize("make, long_sql, check_sql, check_rows", LONG_READS,
                         ids=["cross product", "walk", "long pattern", "long pattern counted under a condition"])
def test_a_long_read_stops_inside_the_call(alarm, make, long_sql, check_sql, check_rows):
    arm, seen = alarm
    db = make()
    arm(lambda: inside_read(db), 0.1)
    with pytest.raises(KeyboardInterrupt):
        db.query(long_sql)
    assert seen == [True]
    # Nothing is left behind: the handle is free and answers as before.
    assert not inside_read(db)
    assert [h.payload for h in db.query(check_sql)] == check_rows
    db.close()


def test_explain_analyze_stops_too(alarm):
    arm, seen = alarm
    db = cross_db()
    arm(lambda: inside_read(db), 0.1)
    with pytest.raises(KeyboardInterrupt):
        db.explain(LONG_READS[0][1], True)
    assert seen == [True]


def test_a_handler_that_does_not_raise_lets_the_call_finish(alarm):
    arm, seen = alarm
    db = cross_db()
    arm(lambda: inside_read(db), 0.05, then=lambda inside: None)
    assert [h.payload for h in db.query(LONG_READS[0][1])] == ['{"x.n":99}']
    assert seen and seen[0]


def test_no_handle_is_used_while_a_handler_runs_inside_a_call(alarm):
    # The stopped call holds caches and locks half-way; while the handler's
    # Python code runs (and other threads with it), every handle refuses.
    arm, seen = alarm
    db, other = cross_db(), morvane.DB()
    answers = []

    def then(inside):
        try:
            answers.append(other.node_count())
        except RuntimeError as e:
            answers.append(str(e))

    arm(lambda: inside_read(db), 0.05, then=then)
    db.query(LONG_READS[0][1])
    assert seen == [True]
    assert answers == ["DB calls are refused while a signal handler runs inside a DB call"]
    assert other.node_count() == 0


def test_a_process_forked_by_a_handler_inside_a_call(alarm):
    # The child of a handler that runs inside a call uses the module as any
    # process does; the call it inherited half-way is the parent's and ends
    # in the child before going on. The parent's call finishes.
    arm, seen = alarm
    db = cross_db()
    parent = os.getpid()
    r, w = os.pipe()

    def then(inside):
        if os.fork() != 0:
            return
        try:
            fresh = morvane.DB()
            fresh.put("c/1", "{}")
            told = f"new handle: {fresh.node_count()}"
        except Exception as e:  # noqa: BLE001 (reported to the parent)
            told = f"new handle: {e!r}"
        os.write(w, told.encode() + b"\n")

    arm(lambda: inside_read(db), 0.05, then=then)
    try:
        rows = [h.payload for h in db.query(LONG_READS[0][1])]
    except OSError as e:
        rows = str(e)
    if os.getpid() != parent:
        os.write(w, f"call: {rows}".encode())
        os._exit(0)
    os.close(w)
    told = b""
    while chunk := os.read(r, 4096):
        told += chunk
    os.close(r)
    os.wait()
    assert seen == [True]
    assert rows == ['{"x.n":99}']
    first, second = told.decode().split("\n")
    assert first == "new handle: 1"
    assert re.fullmatch(r"call: this DB call was started by process \d+ and cannot go on in process \d+ \(forked "
                        r"while it ran\); open the database again in this process", second), second


@pytest.mark.parametrize("path", [False, True], ids=["memory", "directory"])
def test_a_write_statement_stops_only_before_its_first_change(alarm, tmp_path, path):
    # Many documents and a condition no index serves: finding the rows takes
    # a while, and a signal every millisecond arrives while they are found.
    # A statement that was stopped changed nothing; one that was not changed
    # every row. Both outcomes must hold together with the log.
    where = str(tmp_path / "db") if path else None
    db = morvane.DB(where)
    db.execute("BEGIN")
    for i in range(30000):
        db.execute("INSERT INTO c (_key, n, s) VALUES ($1, $2, $3)", [f"k{i}", i, "x" * (i % 40)])
    db.execute("COMMIT")
    outcomes = []

    arm, seen = alarm
    for attempt in range(5):
        arm(lambda: inside_write(db), 0.001, 0.001, then=stop_inside)
        try:
            n = db.execute(f"UPDATE c SET s = 'changed{attempt}' WHERE s LIKE '%x' AND n >= 0")
            outcomes.append(("done", n))
        except KeyboardInterrupt:
            outcomes.append(("stopped", 0))
        signal.setitimer(signal.ITIMER_REAL, 0)
        changed = db.query(f"SELECT COUNT(*) AS n FROM c WHERE s = 'changed{attempt}'")[0].payload
        assert changed == json.dumps({"n": outcomes[-1][1]}, separators=(",", ":")), outcomes
        if outcomes[-1][0] == "done":
            break
    assert ("stopped", 0) in outcomes
    assert db.node_count() == 30000
    db.close()
    if where:
        with morvane.DB(where) as again:
            assert again.node_count() == 30000
            for attempt, (how, n) in enumerate(outcomes):
                got = again.query(f"SELECT COUNT(*) AS n FROM c WHERE s = 'changed{attempt}'")[0].payload
                assert got == json.dumps({"n": n}, separators=(",", ":"))


def test_a_transaction_commits_whole(alarm):
    arm, seen = alarm
    db = morvane.DB()
    for i in range(20000):
        db.put(f"c/{i}", json.dumps({"_collection": "c", "n": i}))
    db.execute("BEGIN")
    db.execute("DELETE FROM c WHERE n < 10000")
    db.execute("DELETE FROM c WHERE n >= 10000")
    arm(lambda: inside_write(db), 0.0005, 0.0005, then=stop_inside)
    try:
        db.execute("COMMIT")
    except KeyboardInterrupt:
        pass
    signal.setitimer(signal.ITIMER_REAL, 0)
    assert db.node_count() == 0


# ---- every read form, on millions of rows ------------------------------------

# (name, query): each runs for seconds over 1,000,000 documents and as many
# edges; the "indexed" rounds run them again once g, v and s have B-tree
# indexes, where some are answered from an index alone.
PLAIN_READS = [
    ("group by two fields", "SELECT g, COUNT(*) AS n, SUM(v) AS s FROM big GROUP BY g, v"),
    ("group by, limit", "SELECT v, COUNT(*) AS n FROM big GROUP BY v LIMIT 3"),
    ("count distinct", "SELECT COUNT(DISTINCT v) AS n FROM big"),
    ("distinct", "SELECT DISTINCT v FROM big"),
    ("two sources", "SELECT COUNT(DISTINCT a.v) AS n FROM big a, big b WHERE b._key = '3'"),
    ("group by, sum", "SELECT v, COUNT(*) AS n, SUM(g) AS s FROM big GROUP BY v LIMIT 3"),
]
GRAPH_READS = [
    ("by start", "SELECT a.v, COUNT(*) AS n FROM MATCH (a:big)-[:e]->(b) GROUP BY a.v LIMIT 3"),
    ("by destination", "SELECT b.v, COUNT(*) AS n FROM MATCH (a:big)-[:e]->(b) GROUP BY b.v LIMIT 3"),
    ("by hop tuple", "SELECT b.s, c.s, COUNT(*) AS n FROM MATCH (a:big)-[:e]->(b)-[:e]->(c) GROUP BY b.s, c.s LIMIT 3"),
    ("folded per group", "SELECT b.s, SUM(c.v) AS n FROM MATCH (a:big)-[:e]->(b)-[:e]->(c) GROUP BY b.s LIMIT 3"),
    ("count distinct", "SELECT COUNT(DISTINCT b.v) AS n FROM MATCH (a:big)-[:e]->(b)"),
    ("distinct", "SELECT DISTINCT b.v FROM MATCH (a:big)-[:e]->(b)"),
    ("union", "SELECT a.v AS x FROM MATCH (a:big)-[:e]->(b) UNION SELECT b.v AS x FROM MATCH (a:big)-[:e]->(b) LIMIT 3"),
    ("with stage", "SELECT w, n FROM MATCH (a:big)-[:e]->(b) WHERE a.g = 1 "
                   "WITH b.s AS w, COUNT(*) AS n MATCH (x:big WHERE _key = '1') LIMIT 3"),
]
# Reads of every edge outside a query: statements of show() and a method.
EDGE_CATALOG_READS = [
    ("show edges", "SHOW EDGES"),
    ("show edges from", "SHOW EDGES FROM big TO big"),
    ("edge schema", "edge_schema()"),
]

# The child builds the documents and edges once. It runs each form to its
# end twice, timing the processor time the second run takes, then twice
# more with a timer that signals once the call has spent a fifth, then
# half, of that time: a form spends its time in several stages (finding the
# rows, grouping them, building the result), and the two signals land in
# different ones. For each it reports whether the handler ran inside the
# call, how much processor time the call had spent past the signal when the
# handler ran ("handled"), how much the calling thread spent from the
# handler to the raise ("raised"), and whether the handle answers afterwards.
#
# The times are user processor time, which the machine's other work cannot
# stretch: the wall clock grows while the process waits for a processor, and
# system time while the kernel reclaims memory for other processes, neither
# of which is this code's. The timer counts the whole process's user time,
# so "handled" does too; from the handler on, only the calling thread's
# counts, since the caller waits for that thread alone: what the call built
# is freed by another thread after the raise.
MILLIONS_CHILD = r"""
import fcntl, json, resource, signal, sys, time
import morvane

def user_time(who=resource.RUSAGE_SELF):
    return resource.getrusage(who).ru_utime

def settle():
    # A stopped call's rows are freed on another thread after it raised;
    # that thread's time would count as the next call's.
    while True:
        before = user_time()
        time.sleep(0.05)
        if user_time() - before < 0.002:
            return

N = int(sys.argv[2])
forms = json.loads(sys.argv[1])

def next_form():
    # The forms are taken in their order, each by the first child free: the
    # count of those taken is kept in a file the children share.
    with open(sys.argv[3], "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        n = int(f.read())
        f.seek(0)
        f.write(str(n + 1))
        f.truncate()
    return forms[n] if n < len(forms) else None

db = morvane.DB()
for s in range(0, N, 10_000):
    db.execute("INSERT INTO big (_key, g, v, s) VALUES " + ",".join(
        f"('{i}',{i % 7},{i % 1_000_003},'s{i % 1000}')" for i in range(s, min(N, s + 10_000))))
db.execute("BEGIN")
for i in range(N):
    db.link(f"big/{i}", f"big/{(i * 7 + 1) % N}", "e")
db.execute("COMMIT")

def inside_call():
    try:
        db.remove("none/none")
        return False
    except RuntimeError:
        return True

def run(sql):
    if sql == "edge_schema()":
        return db.edge_schema()
    return db.show(sql) if sql.startswith("SHOW") else db.query(sql)

seen = {}
def handler(signum, frame):
    seen["handled"] = user_time()
    seen["inside"] = inside_call()
    seen["thread"] = user_time(resource.RUSAGE_THREAD)
    raise KeyboardInterrupt

signal.signal(signal.SIGVTALRM, handler)
indexed = False
while (form := next_form()) is not None:
    kind, name, sql = form
    if kind.startswith("indexed") and not indexed:
        for f in ("g", "v", "s"):
            db.execute(f"CREATE INDEX ON big USING btree ({f})")
        indexed = True
    # A form's first run may fill what later runs reuse (a collection's
    # member places): the whole is timed on a second run, as the stopped
    # runs find things.
    run(sql)
    settle()
    cpu = user_time()
    run(sql)
    whole = user_time() - cpu
    for part in (0.2, 0.5):
        due = whole * part
        seen.clear()
        settle()
        cpu = user_time()
        signal.setitimer(signal.ITIMER_VIRTUAL, due)
        try:
            run(sql)
            signal.setitimer(signal.ITIMER_VIRTUAL, 0)
            raised = None
        except KeyboardInterrupt:
            raised = round(user_time(resource.RUSAGE_THREAD) - seen["thread"], 3)
        handled = round(seen["handled"] - cpu - due, 3) if "handled" in seen else None
        answer = db.query("SELECT g, COUNT(*) AS n FROM big WHERE _key = '5' GROUP BY g")
        print(json.dumps({"form": f"{kind}: {name}", "whole": round(whole, 3), "due": round(due, 3),
                          "inside": seen.get("inside"), "handled": handled, "raised": raised,
                          "answer": [h.payload for h in answer]}), flush=True)
"""

# Under the sanitizers every step is many times slower: the forms run over
# fewer rows there, for what the stopped calls leave behind, not for speed.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def test_every_long_read_stops_soon_after_the_signal(tmp_path):
    forms = [(kind, name, sql) for prefix in ("", "indexed ")
             for kind, table in ((prefix + "plain", PLAIN_READS), (prefix + "graph", GRAPH_READS))
             for name, sql in table] + [("edges", name, sql) for name, sql in EDGE_CATALOG_READS]
    rows = 50_000 if SANITIZED else 1_000_000
    # The forms are run by children side by side, at most one for every two
    # processors this process may use, so that each child has a processor to
    # itself: the times measured are its own processor time. Each child takes
    # the next form not yet taken, in the forms' order (the plain ones before
    # the indexes are made), so that the children end together.
    children = max(1, min(4, len(os.sched_getaffinity(0)) // 2))
    taken = tmp_path / "taken"
    taken.write_text("0")
    procs = [subprocess.Popen([sys.executable, "-c", MILLIONS_CHILD, json.dumps(forms), str(rows), str(taken)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(children)]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=1800)
        assert proc.returncode == 0, err
        got = [json.loads(line) for line in out.splitlines()]
        # A child's forms come in the order it took them, each twice.
        assert [r["form"] for r in got[::2]] == [r["form"] for r in got[1::2]]
        results += got
    assert sorted(r["form"] for r in results) == sorted(f"{kind}: {name}" for kind, name, _ in forms for _ in range(2))
    # Every form polls: the handler runs inside the call, most often within
    # a hundredth of a second of processor time (the timer's clock and the
    # one read here differ by a few hundredths, mostly early), and no stretch
    # between two polls runs much above 0.1 s, freeing included. From the
    # handler on, the call raises within 0.1 s, leaving what it built to be
    # freed aside.
    to_handler, to_raise = (float("inf"), float("inf")) if SANITIZED else (0.15, 0.1)
    late = [r for r in results
            if not (r["inside"] and r["raised"] is not None and r["handled"] < to_handler and r["raised"] < to_raise)]
    assert not late, json.dumps(late)
    assert all(r["answer"] == ['{"g":5,"n":1}'] for r in results), results


# Writes that begin run to their end: a signal that comes meanwhile is
# raised as the call returns, and everything the call wrote is there, also
# after the database is opened again. Each case readies its call (texts made,
# a transaction queued), which then runs with the signal due.
def insert_rows(db):
    sql = "INSERT INTO c (_key, n) VALUES " + ",".join(f"('k{i}', {i})" for i in range(20000))
    return lambda: db.execute(sql)


def insert_edges(db):
    sql = "INSERT " + ",".join(f"('c/k{i}')-[:e]->('c/k{i + 1}')" for i in range(20000))
    return lambda: db.execute(sql)


def commit_puts(db):
    db.execute("BEGIN")
    for i in range(20000):
        db.put(f"c/k{i}", json.dumps({"_collection": "c", "n": i}))
    return lambda: db.execute("COMMIT")


def compact(db):
    insert_rows(db)()
    return db.compact


WHOLE_WRITES = [(insert_rows, 20000, 0), (insert_edges, 0, 20000), (commit_puts, 20000, 0), (compact, 20000, 0)]


@pytest.mark.parametrize("ready, nodes, edges", WHOLE_WRITES, ids=["INSERT", "edge INSERT", "COMMIT", "compact"])
def test_a_begun_write_runs_to_its_end(alarm, tmp_path, ready, nodes, edges):
    arm, seen = alarm
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    call = ready(db)

    def stop_once(inside):
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

    arm(lambda: inside_write(db), 0.001, 0.001, then=stop_once)
    with pytest.raises(KeyboardInterrupt):
        call()
    # The handler ran once, after the write had returned.
    assert seen == [False]
    assert (db.node_count(), db.edge_count()) == (nodes, edges)
    db.close()
    with morvane.DB(path) as again:
        assert (again.node_count(), again.edge_count()) == (nodes, edges)


def test_ctrl_c_during_compaction_is_raised_by_compact(tmp_path):
    # Compaction works on threads of the module's own as well; a signal sent
    # to the process (the timer's, handled as Ctrl-C's SIGINT is) while it
    # runs must be raised by compact() itself in every round, never by a
    # later call.
    db = morvane.DB(str(tmp_path / "db"))
    db.execute("BEGIN")
    for i in range(60_000):
        db.put(f"c/{i}", json.dumps({"_collection": "c", "n": i, "s": "x" * (i % 50)}))
        db.link(f"c/{i}", f"c/{(i * 7 + 1) % 60_000}", "e")
    db.execute("COMMIT")
    start = time.monotonic()
    db.compact()
    whole = time.monotonic() - start
    old = signal.signal(signal.SIGALRM, signal.default_int_handler)
    outcomes = []
    try:
        for attempt in range(30):
            db.put(f"c/{attempt}", json.dumps({"_collection": "c", "round": attempt}))
            outcome = None
            try:
                signal.setitimer(signal.ITIMER_REAL, whole * (0.2 + 0.5 * (attempt % 5) / 5))
                try:
                    db.compact()
                    # Still due: it came after the call, and is no round.
                    if signal.setitimer(signal.ITIMER_REAL, 0)[0] == 0:
                        outcome = "returned"
                except KeyboardInterrupt:
                    outcome = "raised by compact()"
                # A signal that compact() did not raise comes out here at
                # the latest.
                for _ in range(1000):
                    time.sleep(0)
            except KeyboardInterrupt:
                outcome = "raised later"
            if outcome:
                outcomes.append(outcome)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert outcomes and set(outcomes) == {"raised by compact()"}, outcomes
    assert db.node_count() == 60_000
    db.close()
