import json

import pytest

from graph_cases import IN_MEMORY, graph_fixtures, put_graph, rows

# Users live in cities; cities are near each other; a knows b.
NODES = [
    ("u/a", {"name": "A", "city": "x", "age": 30, "z": -0.0}),
    ("u/b", {"name": "B", "city": "x", "age": 20, "z": -0.0}),
    ("u/c", {"name": "C", "city": 1, "age": 40, "z": -0.0}),
    ("u/d", {"name": "D", "city": "1", "age": 50, "z": -0.0}),
    ("c/x", {"name": "X", "size": 3}), ("c/y", {"name": "Y", "size": 10}), ("c/z", {"name": "Z", "size": 1}),
]
EDGES = [("u/a", "c/x", "lives"), ("u/b", "c/x", "lives"), ("u/c", "c/y", "lives"), ("u/d", "c/z", "lives"),
         ("c/x", "c/y", "near"), ("c/x", "c/z", "near"), ("c/y", "c/z", "near"), ("c/z", "c/x", "near"),
         ("u/a", "u/b", "knows"), ("c/y", "c/gone", "near")]


def build(db, variant):
    put_graph(db, NODES, EDGES)


compacted, db = graph_fixtures(build)


def same(db, got, expected):
    """Equal lists in memory; after compaction (which may store members and
    adjacency in another order) the same rows in any order."""
    if id(db) in IN_MEMORY:
        assert got == expected
    else:
        key = lambda v: json.dumps(v, sort_keys=True)  # noqa: E731
        assert sorted(got, key=key) == sorted(expected, key=key)


LIVES = "FROM MATCH (a:u)-[:lives]->(c)"


@pytest.mark.parametrize("sql,expected", [
    # grouping by the value's JSON text: "1" and 1 apart, first appearance order
    (f"SELECT city, n, m.name {LIVES} WITH a.city AS city, COUNT(*) AS n MATCH (m:c {{name: 'X'}})",
     None),
    (f"SELECT city, n, m.name {LIVES} WITH a.city AS city, COUNT(*) AS n MATCH (m:c WHERE name = 'X')",
     [{"city": "x", "n": 2, "m.name": "X"}, {"city": 1, "n": 1, "m.name": "X"},
      {"city": "1", "n": 1, "m.name": "X"}]),
    # plain outputs: one row per row, duplicates kept
    (f"SELECT k {LIVES} WITH c.name AS k MATCH (m:c WHERE name = 'Y')",
     [{"k": "X"}, {"k": "X"}, {"k": "Y"}, {"k": "Z"}]),
    # the first pattern's variables are gone after WITH: reading one is refused
    (f"SELECT a.name, k {LIVES} WITH c.name AS k MATCH (m:c WHERE name = 'Y') LIMIT 1", None),
    # a column that is not an object reads as itself
    (f"SELECT x.name {LIVES} WHERE a.age > 35 WITH a.age AS x MATCH (m:c WHERE name = 'Y')",
     [{"x.name": 40}, {"x.name": 50}]),
    # SUM over a group starts from 0.0, as SQL's
    (f"SELECT s {LIVES} WITH SUM(a.z) AS s MATCH (m:c WHERE name = 'Y')", [{"s": 0.0}]),
    (f"SELECT s, t, lo, hi {LIVES} WITH SUM(a.age) AS s, AVG(a.age) AS t, MIN(a.age) AS lo, MAX(a.age * 2) AS hi "
     "MATCH (m:c WHERE name = 'Y')", [{"s": 140.0, "t": 35.0, "lo": 20.0, "hi": 100.0}]),
    # RETURN aggregates over pipeline columns
    (f"SELECT SUM(x) AS t, COUNT(*) AS n {LIVES} WITH a.age AS x MATCH (m:c WHERE name = 'Y')",
     [{"t": 140.0, "n": 4}]),
    # an aggregate without GROUP BY gives one row over an empty pipeline
    (f"SELECT COUNT(*) {LIVES} WHERE a.age > 100 WITH a.city AS city MATCH (m:c)", [{"count": 0}]),
    (f"SELECT COUNT(*) {LIVES} WITH a.city AS city MATCH (m:c WHERE name = 'nope')", [{"count": 0}]),
    (f"SELECT n, m.name {LIVES} WHERE a.age > 100 WITH COUNT(*) AS n MATCH (m:c WHERE name = 'Y')",
     [{"n": 0, "m.name": "Y"}]),
    (f"SELECT k, COUNT(*) AS n {LIVES} WHERE a.age > 100 WITH a.city AS k MATCH (m:c) GROUP BY k.v", []),
    # LIMIT keeps the first rows in pipeline order
    (f"SELECT n, m.name {LIVES} WITH a.name AS n MATCH (m:c WHERE size > 2) LIMIT 3",
     [{"n": "A", "m.name": "X"}, {"n": "A", "m.name": "Y"}, {"n": "B", "m.name": "X"}]),
])
def test_projection_and_return(db, sql, expected):
    if expected is None:
        with pytest.raises(OSError):
            db.query(sql)
        return
    got = rows(db, sql)
    if "LIMIT" in sql and id(db) not in IN_MEMORY:
        assert len(got) == len(expected)
        return
    same(db, got, expected)
    if expected and "s" in expected[0] and expected[0]["s"] == 0:
        assert db.query(sql)[0].payload == '{"s":0.0}'


def test_reentering_the_graph(db):
    # a column holding a node object re-enters at that node; a two-hop stage
    # gives its rows in the order the first pattern's walk would
    got = rows(db, f"SELECT c.name, d.name, e.name {LIVES} WHERE a.name = 'D' "
                   "WITH c AS c MATCH (c)-[:near]->(d)-[:near]->(e)")
    assert got == [{"c.name": "Z", "d.name": "X", "e.name": "Y"}, {"c.name": "Z", "d.name": "X", "e.name": "Z"}]
    got = rows(db, f"SELECT c.name, d.name, e.name {LIVES} WHERE a.name = 'C' "
                   "WITH c AS c MATCH (c)-[:near]->(d)-[:near]->(e)")
    assert got == [{"c.name": "Y", "d.name": "Z", "e.name": "X"}]
    got = rows(db, "SELECT c.name, d.name, e.name FROM MATCH (c:c) WHERE c.name = 'X' "
                   "WITH c AS c MATCH (c)-[:near]->(d)-[:near]->(e)")
    same(db, got, [{"c.name": "X", "d.name": "Y", "e.name": "Z"}, {"c.name": "X", "d.name": "Z", "e.name": "X"}])
    # a node object kept alongside a count
    assert rows(db, f"SELECT a.name, n, b.name {LIVES} WITH a AS a, COUNT(*) AS n MATCH (a)-[:knows]->(b)") == [
        {"a.name": "A", "n": 1, "b.name": "B"}]
    # any other column yields no row
    assert rows(db, f"SELECT d.name {LIVES} WITH a.age AS x MATCH (x)-[:near]->(d)") == []
    assert rows(db, f"SELECT d.name {LIVES} WITH a.city AS x MATCH (x)-[:near]->(d)") == []


def test_stage_predicates(db):
    # inline WHERE against a column of the projected row
    got = rows(db, f"SELECT lim, d.name {LIVES} WITH c.size AS lim MATCH (d:c WHERE size > lim)")
    same(db, got, [{"d.name": "Y", "lim": 3}, {"d.name": "Y", "lim": 3}, {"d.name": "X", "lim": 1},
                   {"d.name": "Y", "lim": 1}])
    # a column the stage does not make is refused
    with pytest.raises(OSError, match="unknown variable 'nolim' in WHERE"):
        db.query(f"SELECT d.name {LIVES} WITH c.size AS lim MATCH (d:c WHERE size > nolim)")
    assert rows(db, f"SELECT n, d.name {LIVES} WITH COUNT(*) AS n MATCH (d:c) WHERE d.size > n") == [
        {"n": 4, "d.name": "Y"}]
    # predicates on the stage's destinations filter
    got = rows(db, f"SELECT c.name, d.name {LIVES} WITH c AS c MATCH (c)-[:near]->(d) WHERE d.size > 2")
    same(db, got, [{"c.name": "X", "d.name": "Y"}, {"c.name": "X", "d.name": "Y"}, {"c.name": "Z", "d.name": "X"}])


def test_stage_hops_follow_pattern_rules(db):
    # direction
    got = rows(db, f"SELECT c.name, d.name {LIVES} WHERE a.name = 'C' WITH c AS c MATCH (c)<-[:near]-(d)")
    assert got == [{"c.name": "Y", "d.name": "X"}]
    # depth range and edge variable
    got = rows(db, f"SELECT d.name, e._depth {LIVES} WHERE a.name = 'C' WITH c AS c MATCH (c)-[e:near*1..2]->(d)")
    same(db, got, [{"d.name": "Z", "e._depth": 1}, {"d.name": "X", "e._depth": 2}])
    got = rows(db, f"SELECT d.name {LIVES} WHERE a.name = 'C' WITH c AS c MATCH (c)-[:near*2]->(d)")
    assert got == [{"d.name": "X"}]


def test_grouped_return_over_pipeline_rows(db):
    # a GROUP BY member that a column's value lacks groups by the value itself
    got = rows(db, f"SELECT k, COUNT(*) AS n {LIVES} WITH c.name AS k MATCH (m:c WHERE name = 'Y') GROUP BY k.v")
    same(db, got, [{"k": "X", "n": 2}, {"k": "Y", "n": 1}, {"k": "Z", "n": 1}])
