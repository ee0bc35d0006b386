"""One hop from one node to plain fields of the nodes reached: the rows
written straight as text equal, byte for byte, the rows of the general road
(every road switched off), in memory and reopened after compaction."""
import json

import pytest

from graph_cases import graph_fixtures, put_graph
from roads import general_hits

BIG = "x" * 70_000  # a record larger than those read in place
NODES = [("p/a", {"name": "A", "age": 30}), ("p/b", {"name": 'B "quoted" \\ é', "age": 30.5}),
         ("p/c", {"name": "C", "tags": ["x", {"y": 1}]}), ("p/d", {"name": "D", "age": "30", "_key": "own-key"}),
         ("p/e", {"name": "E", "age": None}), ("p/big", {"name": "Big", "pad": BIG, "age": 7}),
         ("pet/rex", {"name": "Rex", "age": 3})]
EDGES = [("p/a", "p/b", "r"), ("p/a", "p/c", "r"), ("p/a", "p/b", "r"), ("p/a", "p/gone", "r"),
         ("p/a", "pet/rex", "r"), ("p/a", "p/d", "knows"), ("p/a", "p/e", "r"), ("p/a", "p/big", "r"),
         ("p/b", "p/a", "r"), ("p/c", "p/a", "knows"), ("p/d", "p/a", "r")]


# Reached from p/k: keys the rows may write from the slug (quotes,
# backslashes, non-ASCII) and nodes INSERT wrote, one row and many.
KEYED = [("p/q\"u\\o", {"name": "Q"}), ("p/\u00e9t\u00e9", {"name": "U"}), ("p/same", {"name": "S", "_key": "same"}),
         ("p/k", {"name": "K"})]
INSERTS = ["INSERT INTO p (_key, name) VALUES ('i1', 'I')",
           "INSERT INTO p (_key, name) VALUES ('i2', 'J'), ('i \"3', 'K'), ('\u00fc4', 'L')",
           "INSERT INTO p (name, _key) VALUES ('M', 'i5')"]


def build(db, variant):
    put_graph(db, NODES + KEYED, EDGES)
    for sql in INSERTS:
        db.execute(sql)
    for end in ["p/q\"u\\o", "p/\u00e9t\u00e9", "p/same", "p/i1", "p/i2", "p/i \"3", "p/\u00fc4", "p/i5", "p/d", "p/b"]:
        db.link("p/k", end, "r")


compacted, db = graph_fixtures(build)

ITEMS = ["b._key AS k", "b.name AS n", "b.age", "b.tags AS t, b.name AS n", "b.name AS z, b.age AS z",
         "b.age AS zz, b._key AS aa, b.missing AS m", "b._id AS i, b.pad AS p"]
HOPS = ["-[:r]->(b)", "-[:r]->(b:p)", "-[:r]->(b:pet)", "-[]->(b)", "<-[:r]-(b)", "-[:knows]->(b)",
        "-[:none]->(b)"]


@pytest.mark.parametrize("items", ITEMS)
@pytest.mark.parametrize("hop", HOPS)
def test_rows_equal_the_general_road(db, items, hop):
    for start in ["a", "b", "d", "gone", "rex", "k", "i \"3"]:
        for tail in ["", " LIMIT 0", " LIMIT 1", " LIMIT 2"]:
            fast = f"SELECT {items} FROM MATCH (a:p){hop} WHERE a._key = $1{tail}"
            got = [(h.slug, h.payload) for h in db.query(fast, [start])]
            assert got == general_hits(db, fast, [start]), (fast, start)
            # The literal key and the parameter give the same rows.
            literal = "'" + start.replace("'", "''") + "'"
            assert got == [(h.slug, h.payload) for h in db.query(fast.replace("$1", literal))]


def test_rows_read_as_values(db):
    rows = [json.loads(h.payload) for h in db.query("SELECT b.name AS n, b.age FROM MATCH (a:p)-[:r]->(b:p) "
                                                    "WHERE a._key = 'a'")]
    names = [r["n"] for r in rows]
    assert sorted(names) == sorted(['B "quoted" \\ é', "C", 'B "quoted" \\ é', "E", "Big"])
    assert {r["b.age"] for r in rows} == {30.5, None, 7}


def test_keys_are_the_stored_records_keys(db):
    # Whichever road wrote a node and however its key is spelled, "_key" of a
    # reached node is what its stored record holds, on the first read of a
    # reopened record and on the later ones.
    sql = "SELECT b._key AS k, b._id AS i FROM MATCH (a:p)-[:r]->(b) WHERE a._key = 'k'"
    for _ in range(2):
        rows = [json.loads(h.payload) for h in db.query(sql)]
        assert len(rows) == 10
        assert [r["k"] for r in rows] == [json.loads(db.get(r["i"]))["_key"] for r in rows]
    assert {r["k"] for r in rows} >= {'q"u\\o', "\u00e9t\u00e9", "same", "i1", 'i "3', "\u00fc4", "i5", "own-key"}
