"""One hop from one node to plain fields of the nodes reached: the rows
written straight as text equal, byte for byte, the rows of the general path
(the same pattern with an edge variable it does not read), in memory and
reopened after compaction."""
import json

import pytest

from graph_cases import graph_fixtures, put_graph

BIG = "x" * 70_000  # a record larger than those read in place
NODES = [("p/a", {"name": "A", "age": 30}), ("p/b", {"name": 'B "quoted" \\ é', "age": 30.5}),
         ("p/c", {"name": "C", "tags": ["x", {"y": 1}]}), ("p/d", {"name": "D", "age": "30", "_key": "own-key"}),
         ("p/e", {"name": "E", "age": None}), ("p/big", {"name": "Big", "pad": BIG, "age": 7}),
         ("pet/rex", {"name": "Rex", "age": 3})]
EDGES = [("p/a", "p/b", "r"), ("p/a", "p/c", "r"), ("p/a", "p/b", "r"), ("p/a", "p/gone", "r"),
         ("p/a", "pet/rex", "r"), ("p/a", "p/d", "knows"), ("p/a", "p/e", "r"), ("p/a", "p/big", "r"),
         ("p/b", "p/a", "r"), ("p/c", "p/a", "knows"), ("p/d", "p/a", "r")]


def build(db, variant):
    put_graph(db, NODES, EDGES)


compacted, db = graph_fixtures(build)

ITEMS = ["b._key AS k", "b.name AS n", "b.age", "b.tags AS t, b.name AS n", "b.name AS z, b.age AS z",
         "b.age AS zz, b._key AS aa, b.missing AS m", "b._id AS i, b.pad AS p"]
HOPS = ["-[:r]->(b)", "-[:r]->(b:p)", "-[:r]->(b:pet)", "-[]->(b)", "<-[:r]-(b)", "-[:knows]->(b)",
        "-[:none]->(b)"]


@pytest.mark.parametrize("items", ITEMS)
@pytest.mark.parametrize("hop", HOPS)
def test_rows_equal_the_general_path(db, items, hop):
    with_edge = hop.replace("[", "[e", 1)
    for start in ["a", "b", "d", "gone", "rex"]:
        for tail in ["", " LIMIT 0", " LIMIT 1", " LIMIT 2"]:
            fast = f"SELECT {items} FROM MATCH (a:p){hop} WHERE a._key = $1{tail}"
            general = f"SELECT {items} FROM MATCH (a:p){with_edge} WHERE a._key = $1{tail}"
            got = [(h.slug, h.payload) for h in db.query(fast, [start])]
            assert got == [(h.slug, h.payload) for h in db.query(general, [start])], (fast, start)
            # The literal key and the parameter give the same rows.
            assert got == [(h.slug, h.payload) for h in db.query(fast.replace("$1", json.dumps(start)))]


def test_rows_read_as_values(db):
    rows = [json.loads(h.payload) for h in db.query("SELECT b.name AS n, b.age FROM MATCH (a:p)-[:r]->(b:p) "
                                                    "WHERE a._key = 'a'")]
    names = [r["n"] for r in rows]
    assert sorted(names) == sorted(['B "quoted" \\ é', "C", 'B "quoted" \\ é', "E", "Big"])
    assert {r["b.age"] for r in rows} == {30.5, None, 7}
