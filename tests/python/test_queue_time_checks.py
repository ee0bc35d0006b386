"""Inside a transaction, what a statement or call would be refused for at
COMMIT whatever the queue before it does is refused by its own execute or
put, with the text it gets outside a transaction; the transaction stays open
without it. What the queue may change waits for COMMIT."""
import json

import pytest

import morvane


@pytest.fixture
def db():
    d = morvane.DB()
    d.execute("CREATE TABLE t (p REAL, v VECTOR)")
    d.execute("CREATE INDEX ON t USING search (p)")
    d.execute("INSERT INTO t (_key, p, v) VALUES ('a', 1.5, [1, 0, 0]), ('b', 2.5, [0, 1, 0])")
    yield d
    d.close()


WRONG_TYPE = "invalid value: field 'p': expected Real, got \"cheap\""
WRONG_LENGTH = "vector dimension mismatch for field 'v': its vectors have 3 dimensions, this one has 2"

# (call, its error outside a transaction and when queued)
REFUSED = [
    (lambda d: d.execute("INSERT INTO t (_key, p) VALUES ('c', 'cheap')"), WRONG_TYPE),
    (lambda d: d.execute("INSERT INTO t (_key, p) VALUES ('c', 1), ('e', 'cheap')"), WRONG_TYPE),
    (lambda d: d.execute("UPDATE t SET p = 'cheap' WHERE _key = 'a'"), WRONG_TYPE),
    # Refused whether or not a row matches, as a type error is.
    (lambda d: d.execute("UPDATE t SET p = 'cheap' WHERE _key = 'nobody'"), WRONG_TYPE),
    (lambda d: d.execute("INSERT INTO t (_key, v) VALUES ('c', [1, 2])"), "invalid value: " + WRONG_LENGTH),
    (lambda d: d.execute("UPDATE t SET v = [1, 2] WHERE _key = 'nobody'"), "invalid value: " + WRONG_LENGTH),
    (lambda d: d.put("t/c", json.dumps({"_collection": "t", "v": [1, 2]})), WRONG_LENGTH),
    (lambda d: d.put("t/c", json.dumps({"_collection": "t", "v": "flat"})), "field 'v': expected Vector, got \"flat\""),
    (lambda d: d.execute("INSERT INTO u (name) VALUES ('x')"), "INSERT requires a `_key` field"),
    (lambda d: d.execute("ALTER TABLE t DROP COLUMN q"), "invalid value: column 'q' does not exist in 't'"),
    (lambda d: d.execute("ALTER TABLE t RENAME COLUMN p TO v"), "invalid value: column 'v' already exists in 't'"),
    (lambda d: d.execute("ALTER TABLE nosuch ADD COLUMN q TEXT"), "invalid value: table 'nosuch' does not exist"),
    (lambda d: d.execute("DROP INDEX ON t USING btree (p)"),
     "invalid value: index on 'p' does not exist for table 't'"),
    (lambda d: d.execute("DROP TABLE nosuch"), "invalid value: table 'nosuch' does not exist"),
    (lambda d: d.execute("CREATE INDEX ON t USING search (v)"),
     "invalid value: table 't' already has a search index on (p); drop it first with DROP INDEX ON t USING "
     "search (p)"),
]


@pytest.mark.parametrize("call,message", REFUSED, ids=[m for _, m in REFUSED])
def test_refused_when_queued_as_outside_a_transaction(db, call, message):
    with pytest.raises(OSError) as outside:
        call(db)
    assert str(outside.value) == message
    before = [h.payload for h in db.query("SELECT * FROM t")]
    db.execute("BEGIN")
    db.put("t/ok", '{"_collection": "t", "p": 4.0}')
    # Sets no field that holds vectors: the vectors' length is still known.
    db.execute("UPDATE t SET note = 'x' WHERE _key = 'nobody'")
    with pytest.raises(OSError) as queued:
        call(db)
    assert str(queued.value) == message
    # The rest of the transaction stands.
    assert db.execute("COMMIT") == 0
    assert [h.payload for h in db.query("SELECT * FROM t")][:2] == before
    assert db.contains("t/ok")


# What an earlier queued item may change is checked when COMMIT runs the
# statement: these are accepted when queued and succeed at COMMIT.
LATER = [
    ("a column's type changed before", ["ALTER TABLE t ALTER COLUMN p TYPE TEXT"],
     "UPDATE t SET p = 'cheap' WHERE _key = 'a'"),
    ("a table created before", ["CREATE TABLE w (q TEXT)"], "ALTER TABLE w RENAME COLUMN q TO r"),
    ("rows put before", ["INSERT INTO gone (_key) VALUES ('x')"], "DROP TABLE gone"),
    ("a document put before", [], "DROP TABLE put"),
    ("every vector removed before", ["DELETE FROM t"], "INSERT INTO t (_key, v) VALUES ('c', [1, 2])"),
    ("every vector set to NULL before", ["UPDATE t SET v = NULL"], "INSERT INTO t (_key, v) VALUES ('c', [1, 2])"),
    ("the vector's node replaced before", ["INSERT INTO t (_key) VALUES ('a'), ('b')"],
     "INSERT INTO t (_key, v) VALUES ('c', [1, 2])"),
]


@pytest.mark.parametrize("label,earlier,statement", LATER, ids=[c[0] for c in LATER])
def test_checked_at_commit_when_the_queue_may_change_it(db, label, earlier, statement):
    db.execute("BEGIN")
    for sql in earlier:
        db.execute(sql)
    db.put("put/x", '{"_collection": "put"}')
    assert db.execute(statement) == 0
    db.execute("COMMIT")
