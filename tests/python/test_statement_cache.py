"""A read statement run again answers as a fresh parse would.

Each case runs its queries often enough on one database for their parses to
be kept, changes the schema, then runs them again: every answer must equal
the one a second database gives that saw the same changes and never ran the
queries before."""
import json
import time

import pytest

import morvane

DOCS = [(f"people/p{i}", {"_collection": "people", "age": 20 + i % 7, "name": f"n{i}", "city": f"c{i % 3}"})
        for i in range(12)]
EDGES = [(f"people/p{i}", f"people/p{(i * 5 + 1) % 12}", "knows") for i in range(12)]

QUERIES = [
    ("SELECT _key, age FROM people WHERE age >= $1 ORDER BY age DESC, _key LIMIT 4", [22]),
    ("SELECT _key FROM people WHERE age >= 24 AND age < 26 ORDER BY age LIMIT 3", []),
    ("SELECT _key FROM people WHERE name = $1", ["n3"]),
    ("SELECT name, age, city FROM people WHERE city = 'c1'", []),
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city", []),
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1", ["p2"]),
    ("SELECT b.age AS a FROM MATCH (a:people)-[:knows]->(b) WHERE a.age > $1 ORDER BY b.age", [23]),
    ("SELECT hall FROM people WHERE hall IS NOT NULL", []),
    ("SELECT _key FROM meetups", []),
]

# Each change is a list of statements run on both databases.
CHANGES = {
    "create btree index": ["CREATE INDEX ON people USING btree (age)"],
    "create hash index": ["CREATE INDEX ON people USING hash (name)"],
    "create and drop index": ["CREATE INDEX ON people USING btree (age)", "DROP INDEX ON people USING btree (age)"],
    "create table": ["CREATE TABLE people (name TEXT, age INTEGER, hall TEXT)"],
    "alter add column": ["CREATE TABLE people (name TEXT)", "ALTER TABLE people ADD COLUMN hall TEXT"],
    "alter rename column": ["CREATE TABLE people (name TEXT, city TEXT)", "ALTER TABLE people RENAME COLUMN city TO hall"],
    "alter rename table": ["CREATE TABLE people (name TEXT)", "ALTER TABLE people RENAME TO meetups"],
    "drop table then create": ["CREATE TABLE people (name TEXT)", "DROP TABLE people",
                               "CREATE TABLE people (name TEXT)",
                               "INSERT INTO people (_key, name, age, city) VALUES ('p1', 'x', 25, 'c1')"],
    "data change": ["UPDATE people SET age = 25 WHERE _key = 'p2'", "DELETE FROM people WHERE _key = 'p3'"],
}


def make_db(path=None):
    db = morvane.DB(path) if path else morvane.DB()
    for slug, doc in DOCS:
        db.put(slug, json.dumps(doc))
    for a, b, t in EDGES:
        db.link(a, b, t)
    return db


def answers(db):
    out = []
    for sql, params in QUERIES:
        try:
            out.append([(h.slug, h.payload) for h in db.query(sql, params)])
        except Exception as e:  # the same error on both sides counts as the same answer
            out.append((type(e).__name__, str(e)))
    return out


@pytest.mark.parametrize("change", list(CHANGES))
def test_answers_after_schema_change_match_a_fresh_database(change):
    warm = make_db()
    for _ in range(3):
        answers(warm)
    for sql in CHANGES[change]:
        warm.execute(sql)
    fresh = make_db()
    for sql in CHANGES[change]:
        fresh.execute(sql)
    assert answers(warm) == answers(fresh)


def test_answers_after_reopen_and_compaction(tmp_path):
    db = make_db(str(tmp_path / "db"))
    before = answers(db)
    assert answers(db) == before
    db.execute("CREATE INDEX ON people USING btree (age)")
    db.compact()
    assert answers(db) == before
    db.close()
    db = morvane.DB(str(tmp_path / "db"))
    assert answers(db) == before


# Parameters that are equal as numbers or look alike in text but differ in
# kind must never share a parse.
PARAM_CASES = [
    ("SELECT _key FROM people WHERE age = $1 ORDER BY _key", [[22], [22.0], ["22"], [True], [None], [-0.0], [0]]),
    ("SELECT _key FROM people WHERE name = $1", [["n1"], ["n1 "], ["N1"], [["n1"]], [{"a": 1}]]),
    ("SELECT _key FROM people ORDER BY _key LIMIT $1", [[2], [3], [2.5], ["2"], [-1]]),
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1",
     [["p1"], ["p2"], [1], [None], ["p3"], ["nobody"], [["p1"]], [2.0], [True]]),
    # A MATCH select keeps one parse for the values of each kind: every run
    # still compares with, and anchors at, its own values.
    ("SELECT b._key AS k, b.age AS age FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1 AND b.age >= $2",
     [["p1", 20], ["p2", 23], ["p3", 23.5], ["p4", "23"], [None, 22], [3, None], ["p5", 22], ["p6", 26]]),
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1 AND a._key = $2",
     [["p1", "p1"], ["p1", "p2"], [1, "p2"], ["p2", 1], [None, "p3"], ["p3", "p3"]]),
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1 "
     "UNION SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE b._key = $2 ORDER BY k",
     [["p1", "p2"], ["p3", "p6"], [1, "p5"], ["p6", None], ["p0", "p1"]]),
    # $1 also chooses the LIMIT: keyed by its value.
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > $1 ORDER BY k LIMIT $1",
     [[1], [2], [3], [21], [22]]),
]


def run_once(db, sql, params):
    """The rows' payloads, or the error as its type and text."""
    try:
        return [h.payload for h in db.query(sql, params)]
    except Exception as e:
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("sql,param_lists", PARAM_CASES)
def test_parameters_of_each_kind_get_their_own_answer(sql, param_lists):
    warm = make_db()
    expected = [run_once(make_db(), sql, params) for params in param_lists]
    for _ in range(3):
        # Interleaved, so each run follows a cached parse of other values.
        assert [run_once(warm, sql, params) for params in param_lists] == expected


@pytest.mark.parametrize("sql,params", [
    ("SELECT _key FROM people WHERE age = $2", [1]),
    ("SELECT _key FROM people LIMIT $1", ["many"]),
    ("SELECT _key FROM people WHERE", []),
    ("SELECT b._key FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1", []),
])
def test_a_failing_statement_fails_every_time(sql, params):
    db = make_db()
    errors = []
    for _ in range(4):
        with pytest.raises(Exception) as info:
            db.query(sql, params)
        errors.append((info.type, str(info.value)))
    assert len(set(errors)) == 1
    # The same text with parameters that fit still runs.
    if "$" in sql:
        good = [1, 2] if "$2" in sql else (["p1"] if "MATCH" in sql else [3])
        assert isinstance(db.query(sql, good), list)


@pytest.mark.parametrize("sql", [
    "SELECT _key FROM t WHERE ends > NOW()",
    "SELECT _key FROM t WHERE ends > now() AND kind = 'x'",
    "SELECT a._key FROM MATCH (a:t) WHERE a.ends > NOW()",
])
def test_now_is_read_on_every_run(sql):
    # NOW() is read while the text is parsed: a kept parse would go on
    # comparing with the time of its first run.
    db = morvane.DB()
    ends = int(time.time() * 1000) + 1000
    db.put("t/a", json.dumps({"_collection": "t", "ends": ends, "kind": "x"}))
    for _ in range(3):
        assert len(db.query(sql)) == 1
    while time.time() * 1000 <= ends + 50:
        time.sleep(0.05)
    assert db.query(sql) == []


# A query vector given as a parameter is bound at every run while the rest
# of the parse is kept: each vector must get its own nearest rows, and a
# value that is no vector the same error every time.
VECTOR_SQL = [
    ("SELECT _key FROM v ORDER BY emb <=> $1 LIMIT 3", [[[1, 0]], [[0, 1]], [[1, 1]], [[-1, 0.5]], [[1, "x"]], ["x"],
                                                        [[1, 0, 0]], [[]], [[2.0, -0.25]]]),
    ("SELECT _key FROM v ORDER BY emb <-> $2 LIMIT $1", [[2, [1, 0]], [3, [0, 1]], [2, [0.5, 0.5]], [1, [1, None]]]),
    # $1 is also folded into VECTOR_NEAR: the parse is keyed by its value.
    ("SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 4) ORDER BY emb <=> $1 LIMIT 2", [[[1, 0]], [[0, 1]], [[-1, -1]]]),
]


@pytest.mark.parametrize("index", ["", "CREATE INDEX ON v USING hnsw (emb)"])
@pytest.mark.parametrize("sql,param_lists", VECTOR_SQL)
def test_each_query_vector_gets_its_own_nearest_rows(index, sql, param_lists):
    def vectors_db():
        db = morvane.DB()
        db.execute("CREATE TABLE v (emb VECTOR)")
        if index:
            db.execute(index)
        for i in range(16):
            db.execute("INSERT INTO v (_key, emb) VALUES ($1, $2)", [f"k{i}", [(i % 5) - 2.0, (i % 3) - 1.5 + i / 10]])
        return db

    expected = [run_once(vectors_db(), sql, params) for params in param_lists]
    assert len({str(e) for e in expected}) > 2  # the vectors tell the rows apart
    warm = vectors_db()
    for _ in range(3):
        assert [run_once(warm, sql, params) for params in param_lists] == expected


# `_key = $1` keeps one parse for every key string and each run binds its
# own key (the slug looked up and the filter after it): every key must get
# what a parse of its own gives, on every road a key lookup takes (members
# under other collections' slugs, members holding keys of their own, an
# index on _key), for values of every kind, and after whatever changed
# between two runs.
KEY_SQL = [
    "SELECT _key, age FROM people WHERE _key = $1",
    "SELECT * FROM people WHERE age > 21 AND _key = $1",
    "SELECT _key FROM ALL WHERE _key = $1",
    "SELECT _key FROM people WHERE _key = $1 AND _key = 'p2'",
    "SELECT _key FROM people WHERE _key = $1 OR age = 25 ORDER BY _key",
    "SELECT _key FROM people WHERE _key = $1 AND name = $1",
]
KEYS = ["p1", "p2", "nobody", "", "p/1", "p'1", "k\u00e9", "own", "p3", 5, None, 2.0, ["p1"], True]
# Each step runs on the database, then every query is asked every key.
KEY_STEPS = [
    [],
    [("put", "people/z", {"_collection": "people", "_key": "own", "age": 41})],
    [("put", "people/p4", {"_collection": "people", "_key": "own", "age": 42})],
    [("put", "people/p4", {"_collection": "people", "_key": "p3", "age": 43})],
    [("put", "elsewhere/x", {"_collection": "people", "_key": "p1", "age": 44})],
    [("remove", "elsewhere/x")],
    ["CREATE INDEX ON people USING btree (_key)"],
    ["DROP INDEX ON people USING btree (_key)", "CREATE INDEX ON people USING hash (_key)"],
    ["BEGIN", "INSERT INTO people (_key, age) VALUES ('nobody', 45)", "DELETE FROM people WHERE _key = 'p2'"],
    ["ROLLBACK"],
]


def test_a_kept_key_lookup_answers_every_key_as_its_own_parse():
    db = make_db()
    pads = iter(range(1, 1_000_000))
    for step in KEY_STEPS:
        for change in step:
            if isinstance(change, str):
                db.execute(change)
            elif change[0] == "put":
                db.put(change[1], json.dumps(change[2]))
            else:
                db.remove(change[1])
        for _ in range(2):
            for sql in KEY_SQL:
                for key in KEYS:
                    # A text never seen before is parsed for its own key.
                    fresh = run_once(db, sql + " " * next(pads), [key])
                    assert run_once(db, sql, [key]) == fresh, (step, sql, key)
