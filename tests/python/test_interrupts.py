"""Ctrl-C stops a long call while it runs: the signal's handler runs inside
the call, its exception (KeyboardInterrupt) ends it, a read leaves nothing
behind and a write statement is stopped only before its first change.

The signal comes from an interval timer (SIGALRM handled as SIGINT would
be), which the kernel delivers while the call holds the interpreter lock. A
handler tells whether it runs inside the call by asking for the handle in a
way the running call refuses (RuntimeError)."""

import json
import signal

import pytest

import morvane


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

    def arm(inside, delay, every=0.0, then=None):
        def handler(signum, frame):
            seen.append(inside())
            if then is None:
                raise KeyboardInterrupt
            then(seen[-1])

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
]


@pytest.mark.parametrize("make, long_sql, check_sql, check_rows", LONG_READS,
                         ids=["cross product", "walk", "long pattern"])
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
