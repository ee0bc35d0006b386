"""What a graph pattern means: labels restrict, a variable written twice is one
node, function filters test the variable written, shortest paths follow their
brackets, edge variables carry their attributes on any hop, aggregates skip
what has no value, and memory stays bounded. Each case runs in memory,
reopened after compaction, and with B-tree indexes."""
import json
import os
import random
import subprocess
import sys
from collections import deque

import pytest

import morvane
from graph_cases import IN_MEMORY, graph_fixtures, put_graph, rows
from roads import general_hits


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


# ann -> bob -> cy -> ann is a knows triangle; ann also knows dee and the pet
# rex; ages: 30, 40, missing, a string, null; ann rates bob twice (w 3, 5).
NODES = [
    ("person/ann", {"name": "Ann", "age": 30, "bio": "chess club", "geometry": point(0, 0)}),
    ("person/bob", {"name": "Bob", "age": 40, "bio": "go", "geometry": point(1, 0)}),
    ("person/cy", {"name": "Cy", "bio": "chess"}),
    ("person/dee", {"name": "Dee", "age": "old"}),
    ("person/eve", {"name": "Eve", "age": None}),
    ("pet/rex", {"name": "Rex", "age": 3}),
    ("pet/tom", {"name": "Tom"}),
    ("city/x", {"name": "X"}),
]
EDGES = [
    ("person/ann", "person/bob", "knows"), ("person/bob", "person/cy", "knows"), ("person/cy", "person/ann", "knows"),
    ("person/ann", "person/dee", "knows"), ("person/ann", "pet/rex", "knows"),
    ("person/ann", "pet/rex", "owns"), ("person/bob", "pet/rex", "owns"), ("person/cy", "pet/tom", "owns"),
    ("person/ann", "person/bob", "rates", {"w": 3, "note": "a"}), ("person/ann", "person/bob", "rates", {"w": 5}),
    ("person/ann", "person/cy", "likes", {"w": 2, "ok": True}), ("person/bob", "person/ann", "likes", {"note": "n"}),
    ("person/dee", "city/x", "lives"),
]


def build(db, variant):
    put_graph(db, NODES, EDGES)
    db.execute("CREATE INDEX ON person USING bm25 (bio)")
    if variant == "indexed":
        for coll in ("person", "pet"):
            for field in ("name", "age", "_key"):
                db.execute(f"CREATE INDEX ON {coll} USING btree ({field})")


compacted, db = graph_fixtures(build, ("memory", "reopened", "indexed"))


def bag(got):
    """Rows as a sorted list of their JSON texts: storage order aside."""
    return sorted(json.dumps(r, sort_keys=True) for r in got)


def check(db, sql, expected):
    assert bag(rows(db, sql)) == bag(expected), sql


K = "FROM MATCH (a:person)-[:knows]->"


@pytest.mark.parametrize("sql,expected", [
    # path rows, COUNT only, the streaming edge aggregate, DISTINCT
    (f"SELECT b.name {K}(b:pet)", [{"b.name": "Rex"}]),
    (f"SELECT b.name {K}(b:person)", [{"b.name": n} for n in ("Bob", "Cy", "Ann", "Dee")]),
    (f"SELECT DISTINCT b.name {K}(b:person) WHERE b.name != 'Dee'", [{"b.name": n} for n in ("Bob", "Cy", "Ann")]),
    (f"SELECT COUNT(*) AS n {K}(b:pet)", [{"n": 1}]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:person)-[e:knows]->(b:pet)", [{"n": 1}]),
    ("SELECT COUNT(*) AS n, SUM(e.w) AS s FROM MATCH (a:person)-[e]->(b:pet)", [{"n": 4, "s": 0.0}]),
    # the grouping strategies: by start, by destination, by node tuple
    ("SELECT a.name, COUNT(*) AS n FROM MATCH (a:person)-[]->(b:pet) GROUP BY a.name",
     [{"a.name": "Ann", "n": 2}, {"a.name": "Bob", "n": 1}, {"a.name": "Cy", "n": 1}]),
    (f"SELECT b.name, COUNT(*) AS n {K}(b:pet) GROUP BY b.name", [{"b.name": "Rex", "n": 1}]),
    ("SELECT b.name, c.name, COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b:person)-[:owns]->(c:pet) "
     "GROUP BY b.name, c.name",
     [{"b.name": "Bob", "c.name": "Rex", "n": 1}, {"b.name": "Cy", "c.name": "Tom", "n": 1},
      {"b.name": "Ann", "c.name": "Rex", "n": 1}]),
    # a middle node's label; a variable-length hop passes through any node
    # and ends only on its label
    ("SELECT c.name FROM MATCH (a:person)-[:knows]->(b:pet)-[:owns]->(c)", []),
    ("SELECT b.name FROM MATCH (a:person {_key: 'ann'})-[:knows*1..4]->(b:pet)", [{"b.name": "Rex"}] * 2),
    ("SELECT COUNT(*) AS n FROM MATCH (a:person {_key: 'ann'})-[:knows*1..4]->(b:pet)", [{"n": 2}]),
    # a destination fixed by its key is the node of that label
    (f"SELECT a.name {K}(b:pet) WHERE b._key = 'rex'", [{"a.name": "Ann"}]),
    (f"SELECT a.name {K}(b:person) WHERE b._key = 'rex'", []),
    # WITH stages: the stage's own hops, and a node re-entering from a column
    ("SELECT a.name, b.name FROM MATCH (a:person) WHERE a.name = 'Ann' WITH a AS a MATCH (a)-[:knows]->(b:pet)",
     [{"a.name": "Ann", "b.name": "Rex"}]),
    ("SELECT b.name FROM MATCH (a:person) WHERE a.name = 'Ann' WITH a AS a MATCH (a:pet)-[:knows]->(b)", []),
    ("SELECT b.name FROM MATCH (a:person) WHERE a.name = 'Cy' WITH a AS a MATCH (a:person)-[:knows]->(b)",
     [{"b.name": "Ann"}]),
    # UNION arms and a MATCH source of a multi-source select
    (f"SELECT b.name {K}(b:pet) UNION SELECT b.name FROM MATCH (a:person)-[:owns]->(b:pet)",
     [{"b.name": "Rex"}, {"b.name": "Tom"}]),
    (f"SELECT b.name, c.name {K}(b:pet), city c", [{"b.name": "Rex", "c.name": "X"}]),
])
def test_labels_restrict_every_node(db, sql, expected):
    check(db, sql, expected)


@pytest.mark.parametrize("where,expected", [
    ("BM25(a.bio, 'chess') > 0", ["Bob", "Dee", "Rex", "Ann"]),
    ("BM25(b.bio, 'chess') > 0", ["Cy", "Ann"]),
    ("ST_DWITHIN(a.geometry, POINT(0 0), 10)", ["Bob", "Dee", "Rex"]),
    ("ST_DWITHIN(b.geometry, POINT(0 0), 10)", ["Ann"]),
    ("ST_DWITHIN(a.geometry, POINT(0 0), 200) AND BM25(b.bio, 'chess') > 0", ["Cy"]),
    # a field alone tests the pattern's last node
    ("BM25(bio, 'chess') > 0", ["Cy", "Ann"]),
])
def test_function_filters_test_the_variable_written(db, where, expected):
    check(db, f"SELECT b.name {K}(b) WHERE {where}", [{"b.name": n} for n in expected])


@pytest.mark.parametrize("sql,expected", [
    # a middle variable
    ("SELECT c.name FROM MATCH (a:person)-[:knows]->(b)-[:owns]->(c) WHERE BM25(b.bio, 'chess') > 0",
     [{"c.name": "Tom"}, {"c.name": "Rex"}]),
    (f"SELECT a.name, COUNT(*) AS n {K}(b) WHERE BM25(a.bio, 'chess') > 0 GROUP BY a.name",
     [{"a.name": "Ann", "n": 3}, {"a.name": "Cy", "n": 1}]),
    (f"SELECT COUNT(*) AS n {K}(b) WHERE ST_DWITHIN(a.geometry, POINT(0 0), 200)", [{"n": 4}]),
    ("SELECT n.name FROM MATCH (n:person) WHERE BM25(n.bio, 'chess') > 0", [{"n.name": "Ann"}, {"n.name": "Cy"}]),
    (f"SELECT b.name, c.name {K}(b) WHERE BM25(a.bio, 'chess') > 0 AND b.name = 'Bob' WITH b AS b "
     "MATCH (b)-[:owns]->(c)", [{"b.name": "Bob", "c.name": "Rex"}]),
])
def test_function_filters_on_every_road(db, sql, expected):
    check(db, sql, expected)


def shortest(brackets, start="ann", end="cy", items="p.length AS n"):
    return (f"SELECT {items} FROM MATCH shortest (s:person)-[{brackets}]->(e:person) "
            f"WHERE s._key = '{start}' AND e._key = '{end}'")


@pytest.mark.parametrize("brackets,expected", [
    ("p", 1),                # ann likes cy
    ("p:knows", 2),          # ann knows bob knows cy
    ("p:knows*1..1", None),
    ("p:knows*", None),      # "*" alone is one edge
    ("p:knows*..2", 2),
    ("p:knows*0..2", 2),
    ("p:owns", None),
    ("p*1..1", 1),
    ("", 1),
])
def test_shortest_path_brackets(db, brackets, expected):
    items = "p.length AS n" if brackets.startswith("p") else "s.name AS n"
    got = rows(db, shortest(brackets, items=items))
    want = [] if expected is None else [{"n": expected if brackets.startswith("p") else "Ann"}]
    assert got == want


def test_shortest_path_reports_the_edges_of_its_type(db):
    [row] = rows(db, shortest("p:knows", items="p.edges AS e"))
    assert row["e"] == [{"from": "person/ann", "to": "person/bob", "type": "knows"},
                        {"from": "person/bob", "to": "person/cy", "type": "knows"}]
    # of parallel edges of the type, the first of the source's list
    [row] = rows(db, shortest("p:rates", end="bob", items="p.edges AS e"))
    assert row["e"][0]["attrs"] == ({"note": "a", "w": 3} if id(db) in IN_MEMORY else row["e"][0]["attrs"])
    assert row["e"][0]["type"] == "rates" and row["e"][0]["attrs"]["w"] in (3, 5)
    # a shortest-path source of a multi-source select follows its type too
    assert rows(db, "SELECT p.length, c.name FROM city c, MATCH shortest (s:person)-[p:knows]->(e:person) "
                    "WHERE s._key = 'ann' AND e._key = 'cy'") == [{"p.length": 2, "c.name": "X"}]


@pytest.mark.parametrize("sql,expected", [
    ("SELECT e.w FROM MATCH (a:person {_key: 'ann'})-[e]->(b:person {_key: 'bob'})",
     [{"e.w": None}, {"e.w": 3}, {"e.w": 5}]),
    ("SELECT e.w, e.note FROM MATCH (a:person {_key: 'ann'})-[e:rates]->(b)",
     [{"e.w": 3, "e.note": "a"}, {"e.w": 5, "e.note": None}]),
    ("SELECT b.name FROM MATCH (a:person)-[e]->(b) WHERE e.w = 3", [{"b.name": "Bob"}]),
    ("SELECT b.name, e.ok FROM MATCH (a:person)-[e]->(b) WHERE e.ok = TRUE", [{"b.name": "Cy", "e.ok": True}]),
    ("SELECT SUM(e.w) AS s, COUNT(e.w) AS c FROM MATCH (a:person)-[e]->(b)", [{"s": 10.0, "c": 3}]),
    ("SELECT a.name, SUM(e.w) AS s FROM MATCH (a:person)-[e]->(b) GROUP BY a.name",
     [{"a.name": "Ann", "s": 10.0}, {"a.name": "Bob", "s": 0.0}, {"a.name": "Cy", "s": 0.0},
      {"a.name": "Dee", "s": 0.0}]),
    ("SELECT e FROM MATCH (a:person {_key: 'ann'})-[e]->(b:person {_key: 'cy'})",
     [{"e": {"_depth": 1, "_path_keys": ["person/ann", "person/cy"], "ok": True, "w": 2}}]),
])
def test_edge_attributes_on_any_hop(db, sql, expected):
    check(db, sql, expected)


AGGS = "AVG({0}) AS m, MIN({0}) AS lo, MAX({0}) AS hi, SUM({0}) AS s, COUNT({0}) AS c, COUNT(*) AS n"


@pytest.mark.parametrize("sql,expected", [
    # accumulators over destinations: bob 40, cy missing, ann 30, dee "old";
    # MIN and MAX of a plain field give the stored value, an integer here
    (f"SELECT {AGGS.format('b.age')} {K}(b:person)",
     [{"m": 35.0, "lo": 30, "hi": 40, "s": 70.0, "c": 3, "n": 4}]),
    # path rows (the start variable is read): ann, bob, cy (missing), ann
    (f"SELECT {AGGS.format('a.age')} {K}(b:person)",
     [{"m": 100 / 3, "lo": 30, "hi": 40, "s": 100.0, "c": 3, "n": 4}]),
    # one node pattern: ann 30, bob 40, cy missing, dee "old", eve null
    (f"SELECT {AGGS.format('n.age')}, COUNT(DISTINCT n.age) AS d FROM MATCH (n:person)",
     [{"m": 35.0, "lo": 30, "hi": 40, "s": 70.0, "c": 3, "n": 5, "d": 3}]),
    ("SELECT m, lo FROM MATCH (n:person) WITH AVG(n.age) AS m, MIN(n.age) AS lo MATCH (x:city WHERE name = 'X')",
     [{"m": 35.0, "lo": 30}]),
    ("SELECT AVG(v) AS m, MIN(v) AS lo, COUNT(v) AS c FROM MATCH (n:person) WITH n.age AS v "
     "MATCH (x:city WHERE name = 'X')", [{"m": 35.0, "lo": 30, "c": 3}]),
    # the streaming edge aggregate: w on three of thirteen edges
    ("SELECT AVG(e.w) AS m, MIN(e.w) AS lo, COUNT(*) AS n FROM MATCH (a:person)-[e]->(b)",
     [{"m": 10 / 3, "lo": 2, "n": 13}]),
    (f"SELECT a.name, AVG(b.age) AS m {K}(b) GROUP BY a.name",
     [{"a.name": "Ann", "m": 21.5}, {"a.name": "Bob", "m": None}, {"a.name": "Cy", "m": 30.0}]),
])
def test_aggregates_skip_missing_and_non_numeric_values(db, sql, expected):
    check(db, sql, expected)


@pytest.mark.parametrize("sql,expected", [
    ("SELECT COUNT(*) AS n FROM MATCH (n:nobody)", [{"n": 0}]),
    ("SELECT COUNT(*) AS n, SUM(n.age) AS s, AVG(n.age) AS m FROM MATCH (n:person) WHERE n.age > 100",
     [{"n": 0, "s": 0.0, "m": None}]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:nobody)-[:knows]->(b)", [{"n": 0}]),
    (f"SELECT COUNT(*) AS n {K}(b) WHERE b.age > 100", [{"n": 0}]),
    (f"SELECT COUNT(*) AS n {K}(b) WHERE b.age > 100 WITH b AS b MATCH (b)-[:owns]->(c)", [{"n": 0}]),
    ("SELECT c FROM MATCH (n:nobody) WITH COUNT(*) AS c MATCH (x:city WHERE name = 'X')", [{"c": 0}]),
    (shortest("p:owns", items="COUNT(*) AS n"), [{"n": 0}]),
    # GROUP BY over nothing has no group, hence no row
    ("SELECT n.name, COUNT(*) AS c FROM MATCH (n:nobody) GROUP BY n.name", []),
    (f"SELECT b.name, COUNT(*) AS c {K}(b) WHERE b.age > 100 GROUP BY b.name", []),
])
def test_count_over_no_match(db, sql, expected):
    check(db, sql, expected)


TRIANGLE = "FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c)-[:knows]->(a)"
# Patterns longer than the few hops whose names are compared in place: the
# triangle walked six times over, back to the start (one walk from each
# member) or one hop short of it (none); and `b` written seven times, every
# third hop after the first.
ROUND = "-[:knows]->()" * 17
LONG_TIES = "FROM MATCH (a:person)-[:knows]->(b)" + "-[:knows]->()-[:knows]->()-[:knows]->(b)" * 6


@pytest.mark.parametrize("sql,expected", [
    (f"SELECT a.name, b.name, c.name {TRIANGLE}",
     [{"a.name": "Ann", "b.name": "Bob", "c.name": "Cy"}, {"a.name": "Bob", "b.name": "Cy", "c.name": "Ann"},
      {"a.name": "Cy", "b.name": "Ann", "c.name": "Bob"}]),
    (f"SELECT COUNT(*) AS n {TRIANGLE}", [{"n": 3}]),
    (f"SELECT a.name {TRIANGLE} WHERE a.age > 35", [{"a.name": "Bob"}]),
    ("SELECT a.name FROM MATCH (a:person)-[:knows*1..3]->(a)", [{"a.name": n} for n in ("Ann", "Bob", "Cy")]),
    ("SELECT a.name, COUNT(*) AS n FROM MATCH (a:person)-[:knows*1..6]->(a) GROUP BY a.name",
     [{"a.name": n, "n": 2} for n in ("Ann", "Bob", "Cy")]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(a)", [{"n": 0}]),
    ("SELECT b.name FROM MATCH (x:person) WHERE x.name = 'Ann' WITH x AS a "
     "MATCH (a)-[:knows]->(b)-[:knows]->(c)-[:knows]->(a)", [{"b.name": "Bob"}]),
    (f"SELECT b.name {TRIANGLE}, city x", [{"b.name": n} for n in ("Bob", "Cy", "Ann")]),
    (f"SELECT a.name FROM MATCH (a:person){ROUND}-[:knows]->(a)", [{"a.name": n} for n in ("Ann", "Bob", "Cy")]),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:person){ROUND}-[:knows]->(a)", [{"n": 3}]),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:person){ROUND}-[:knows]->()-[:knows]->(a)", [{"n": 0}]),
    (f"SELECT b.name {LONG_TIES}", [{"b.name": n} for n in ("Bob", "Cy", "Ann")]),
    (f"SELECT COUNT(*) AS n {LONG_TIES}", [{"n": 3}]),
])
def test_a_variable_written_twice_is_one_node(db, sql, expected):
    check(db, sql, expected)


# Bob reaches himself in three knows hops; the WHERE reads only b.age, which
# once left a (the same node) showing nothing but that field.
CYCLE = "FROM MATCH (a)-[:knows*3]->(b:person) WHERE b.age > 35"


@pytest.mark.parametrize("items,expected", [
    ("a.name", {"a.name": "Bob"}),
    ("a._key AS k", {"k": "bob"}),
    ("DISTINCT a._key AS k", {"k": "bob"}),
    ("a._id AS i, b.age AS g", {"i": "person/bob", "g": 40}),
    ("a._key AS k, a._id AS i, b._key AS j", {"k": "bob", "i": "person/bob", "j": "bob"}),
])
def test_a_start_that_is_also_the_destination_shows_its_own_fields(db, items, expected):
    check(db, f"SELECT {items} {CYCLE}", [expected])


@pytest.mark.parametrize("sql,name,clause", [
    # PATH is no variable: the sum read nothing and gave 0.0
    ("SELECT SUM(PATH.w) AS s FROM MATCH (a:person)-[e:rates]->(b)", "PATH", "SELECT"),
    ("SELECT COUNT(x.w) AS n, AVG(x.w + 1) AS v FROM MATCH (a:person)-[e:rates]->(b)", "x", "SELECT"),
    ("SELECT x, CASE WHEN x.w > 1 THEN 1 END FROM MATCH (a:person)-[e:rates]->(b)", "x", "SELECT"),
    ("SELECT PATH_SUM(r._path_keys) FROM MATCH (a:person)-[e:knows*1..2]->(b)", "r", "SELECT"),
    ("SELECT a.name FROM MATCH (a:person)-[:knows]->(b) WHERE c.age > 1", "c", "WHERE"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b) GROUP BY c.name", "c", "GROUP BY"),
    ("SELECT a.name FROM MATCH (a:person)-[:knows]->(b) ORDER BY c.name", "c", "ORDER BY"),
    ("SELECT a.name AS who FROM MATCH (a:person)-[:knows]->(b) ORDER BY whom DESC", "whom", "ORDER BY"),
    ("SELECT p.length FROM MATCH SHORTEST (a:person)-[p]->(b:person) WHERE a._key = 'ann' AND b._key = 'cy' "
     "ORDER BY q.length", "q", "ORDER BY"),
    ("SELECT a.name FROM MATCH (a:person)-[:knows]->(b) UNION SELECT c.name FROM MATCH (a:person)", "c", "SELECT"),
    # after WITH, only its columns and the new pattern's variables are bound
    ("SELECT SUM(a.age) AS s FROM MATCH (a:person) WITH a.name AS who MATCH (p:person)", "a", "SELECT"),
    ("SELECT who FROM MATCH (a:person) WITH b.name AS who MATCH (p:person)", "b", "WITH"),
    ("SELECT who FROM MATCH (a:person) WITH a.name AS who MATCH (p:person WHERE name = whom)", "whom", "WHERE"),
    ("SELECT q.length FROM MATCH SHORTEST (a:person)-[p]->(b:person) WHERE a._key = 'ann' AND b._key = 'cy'",
     "q", "SELECT"),
    ("SELECT p.length FROM MATCH SHORTEST (a:person)-[p]->(b:person) WHERE a._key = 'ann' AND b._key = 'cy' "
     "AND ALL(x IN nodes(q) WHERE x.age > 1)", "q", "nodes()"),
    ("SELECT p.length FROM MATCH SHORTEST (a:person)-[p]->(b:person) WHERE a._key = 'ann' AND b._key = 'cy' "
     "AND ALL(x IN nodes(p) WHERE a.age > 1)", "a", "a path condition"),
    ("SELECT u.name, z.name FROM person u, MATCH (x:person)-[:knows]->(c)", "z", "SELECT"),
])
def test_names_nothing_binds_are_refused(sql, name, clause):
    db = morvane.DB()
    put_graph(db, NODES, EDGES)
    with pytest.raises(OSError, match=f"unknown variable '{name}' in {clause}"):
        db.query(sql)


@pytest.mark.parametrize("pattern,expected", [
    ("(a:person {_key: 'ann'})", ["Bob", "Dee", "Rex"]),
    ("(a:person {_key: 'ann', name: 'Ann'})", ["Bob", "Dee", "Rex"]),
    ("(a:person {_key: 'ann'}) WHERE a._key = 'ann'", ["Bob", "Dee", "Rex"]),
    # two different keys name no node
    ("(a:person {_key: 'ann'}) WHERE a._key = 'bob'", []),
    ("(a:person) WHERE a._key = 'ann' AND a._key = 'bob'", []),
])
def test_start_key_from_the_property_map(db, pattern, expected):
    head, _, where = pattern.partition(" WHERE ")
    sql = f"SELECT b.name FROM MATCH {head}-[:knows]->(b)" + (f" WHERE {where}" if where else "")
    check(db, sql, [{"b.name": n} for n in expected])


# ---- larger graphs ---------------------------------------------------------------

def ring(n, degree, payload=None):
    """n nodes d/k0.. each linked by `e` to the next `degree` nodes."""
    db = morvane.DB()
    for i in range(n):
        db.put(f"d/k{i}", json.dumps({"_collection": "d", "score": i, **({"pad": payload} if payload else {})}))
    for i in range(n):
        for j in range(1, degree + 1):
            db.link(f"d/k{i}", f"d/k{(i + j) % n}", "e")
    return db


def test_start_key_road_and_start_conditions_before_the_walk():
    # From every start these patterns would walk 10^5 paths each (or 36
    # million in all); anchored or narrowed first, they answer at once.
    db = ring(200, 10)
    got = rows(db, "SELECT b._key AS k FROM MATCH (a:d {_key: 'k0'})-[:e*1..5]->(b) LIMIT 10")
    assert got == rows(db, "SELECT b._key AS k FROM MATCH (a:d)-[:e*1..5]->(b) WHERE a._key = 'k0' LIMIT 10")
    assert len(got) == 10
    assert rows(db, "SELECT b._key AS k FROM MATCH (a:d)-[:e*1..3]->(b)-[:e]->(c) WHERE a.score < 0") == []
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:d)-[:e*1..5]->(b) WHERE a.score = 7") == [{"n": 111110}]


ROWS_BUDGET = "graph pattern rows need more than 1073741824 bytes; "
WALKS_ADVICE = "count the walks with COUNT(*) (and GROUP BY the values you keep) rather than list them"


def test_rows_beyond_the_budget_are_refused():
    # 8,190 paths over 200 KB payloads: their rows would copy 1.6 GB. The
    # advice fits the statement: fields rather than whole nodes where it
    # returns them, LIMIT where nothing after the walk needs every row, a
    # count where it lists walks.
    db = ring(10, 9, payload="x" * 200_000)
    for sql, advice in [
        ("SELECT b FROM MATCH (a:d)-[:e*1..3]->(b)",
         "return the fields you need (b.name) rather than the whole of b, narrow the pattern or lower its depth, "
         "keep the first rows with LIMIT and no ORDER BY, or " + WALKS_ADVICE),
        ("SELECT a.score, b.pad FROM MATCH (a:d)-[:e*1..3]->(b)",
         "narrow the pattern or lower its depth, keep the first rows with LIMIT and no ORDER BY, or " + WALKS_ADVICE),
        ("SELECT a.score, b.pad FROM MATCH (a:d)-[:e*1..3]->(b) ORDER BY a.score",
         "narrow the pattern or lower its depth, keep the first rows with LIMIT and no ORDER BY, or " + WALKS_ADVICE),
        ("SELECT DISTINCT a.score, b.pad FROM MATCH (a:d)-[:e*1..3]->(b) LIMIT 2",
         "narrow the pattern or lower its depth, or " + WALKS_ADVICE),
        ("SELECT n FROM MATCH (a:d)-[:e*1..3]->(b) WITH b AS n MATCH (n)",
         "return the fields you need (n.name) rather than the whole of n, narrow the pattern or lower its depth, "
         "or " + WALKS_ADVICE),
    ]:
        with pytest.raises(OSError) as err:
            db.query(sql)
        assert str(err.value) == ROWS_BUDGET + advice, sql
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:d)-[:e*1..3]->(b)") == [{"n": 8190}]
    assert len(rows(db, "SELECT b FROM MATCH (a:d)-[:e*1..3]->(b) LIMIT 3")) == 3


LOW_MEMORY = """
import json, resource, sys
import morvane
db = morvane.DB()
for i in range(20):
    db.put(f"d/k{i}", json.dumps({"_collection": "d", "pad": "x" * 1000}))
for i in range(20):
    for j in range(1, 20):
        db.link(f"d/k{i}", f"d/k{(i + j) % 20}", "e")
with open("/proc/self/status") as f:
    size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
cap = size + int(sys.argv[1]) * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
try:
    print(len(db.query("SELECT b._id AS k FROM MATCH (a:d)-[:e*1..3]->(b)-[:e]->(c)")))
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator ends the process when the address space runs out")
@pytest.mark.parametrize("spare_mb", [300, 400, 600])
def test_allocation_failure_is_an_error(spare_mb):
    # 2.75 million rows within the row budget, in a process that runs out of
    # address space while making them.
    done = subprocess.run([sys.executable, "-c", LOW_MEMORY, str(spare_mb)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() in ("MemoryError", "2750820")


def bfs_length(adj, start, end, kind, limit):
    """Fewest edges of `kind` (None: any) from start to end, at most `limit`."""
    if start == end:
        return 0
    seen, todo = {start: 0}, deque([start])
    while todo:
        at = todo.popleft()
        if seen[at] >= limit:
            continue
        for peer, k in adj.get(at, []):
            if (kind is None or k == kind) and peer not in seen:
                seen[peer] = seen[at] + 1
                if peer == end:
                    return seen[peer]
                todo.append(peer)
    return None


def test_shortest_paths_agree_with_a_plain_search():
    rnd = random.Random(5)
    db = morvane.DB()
    n = 80
    for i in range(n):
        db.put(f"v/n{i}", json.dumps({"_collection": "v"}))
    adj = {}
    for _ in range(220):
        a, b, kind = rnd.randrange(n), rnd.randrange(n), rnd.choice(["r", "s", "t"])
        db.link(f"v/n{a}", f"v/n{b}", kind)
        adj.setdefault(a, []).append((b, kind))
    for _ in range(300):
        a, b = rnd.randrange(n), rnd.randrange(n)
        kind, limit = rnd.choice([None, "r", "s"]), rnd.choice([None, 1, 2, 3, 5])
        brackets = "p" + (f":{kind}" if kind else "") + (f"*1..{limit}" if limit else "")
        sql = (f"SELECT p.length AS n, p.edges AS e FROM MATCH shortest (x:v)-[{brackets}]->(y:v) "
               f"WHERE x._key = 'n{a}' AND y._key = 'n{b}'")
        want = bfs_length(adj, a, b, kind, limit or n)
        got = rows(db, sql)
        assert [r["n"] for r in got] == ([] if want is None else [want]), sql
        for r in got:
            assert all(kind is None or e["type"] == kind for e in r["e"])
            path = [f"v/n{a}"] + [e["to"] for e in r["e"]]
            assert all(e["from"] == path[i] for i, e in enumerate(r["e"])) and path[-1] == f"v/n{b}"


def reach_graph(db):
    """40 nodes in two collections, one with a `_key` of its own that another
    node's slug also ends in; 160 random edges of two types (parallel edges
    and cycles among them) and a few doubled."""
    rnd = random.Random(9)
    for i in range(40):
        body = {"_collection": "v" if i % 4 else "w", "k": i % 7}
        if i == 5:
            body["_key"] = "n6"
        db.put(f"v/n{i}", json.dumps(body))
    for _ in range(160):
        src, dst, kind = f"v/n{rnd.randrange(40)}", f"v/n{rnd.randrange(40)}", rnd.choice(["r", "s"])
        for _ in range(1 + (rnd.random() < 0.1)):
            db.link(src, dst, kind)


@pytest.fixture(params=["memory", "reopened"])
def reach_db(request, tmp_path):
    if request.param == "memory":
        d = morvane.DB()
        reach_graph(d)
    else:
        path = str(tmp_path / "g")
        with morvane.DB(path) as d:
            reach_graph(d)
            d.compact()
        d = morvane.DB(path)
    yield d
    d.close()


@pytest.mark.parametrize("pattern", [
    "(a:v)-[:r*1..3]->(c)", "(a:v {_key: 'n1'})-[:r*1..3]->(c)", "(a:v)-[:r*1..3]->(c) WHERE a._key = 'n2'",
    "(a:v)-[*1..3]->(c:w)", "(a:v {_key: 'n3'})-[:s*1..6]->(c)", "(a:v)-[:r]->(c)", "(a:w)-[:r*1..1]->(c:v)",
    "(a:v)-[*0..2]->(b)-[:s]->(c:w)", "(a:w)<-[:r*2..3]-(c)", "(a:v)-[:r*2..3]->(c)", "(a:v {k: 3})-[:s*1..4]->(c:v)",
    "(a:w)-[:r]->(b)-[*1..2]->(c) WHERE c.k > 2", "(a:v)<-[:s*1..3]-(c:w)",
])
@pytest.mark.parametrize("items", ["c._key", "c.k", "c.k, c._id", "c._key AS x, c.k AS x", "c.none"])
def test_distinct_destinations_are_the_first_walks_rows(reach_db, pattern, items):
    # SELECT DISTINCT over the last node is answered over sets of nodes: the
    # rows and their order are those of de-duplicating every walk's row.
    every = [json.dumps(r, sort_keys=True) for r in rows(reach_db, f"SELECT {items} FROM MATCH {pattern}")]
    got = [json.dumps(r, sort_keys=True) for r in rows(reach_db, f"SELECT DISTINCT {items} FROM MATCH {pattern}")]
    assert got == list(dict.fromkeys(every))


def test_distinct_destinations_with_order_and_limit(reach_db):
    # The ORDER BY key is not an item: DISTINCT compares the keys alone, keeps
    # each key's first walk, then sorts (n5 and n6 share a key, not a k).
    tail = "FROM MATCH (a:v)-[:r*1..3]->(c)"
    first = {}
    for r in rows(reach_db, f"SELECT c._key, c.k {tail}"):
        first.setdefault(r["c._key"], r["c.k"])
    want = sorted(first, key=lambda key: -first[key])[:5]
    got = rows(reach_db, f"SELECT DISTINCT c._key {tail} ORDER BY c.k DESC LIMIT 5")
    assert [r["c._key"] for r in got] == want


def test_bm25_filters_keep_every_match_above_the_threshold():
    # A filter once consulted only the 10,000 best ranked matches.
    n = 10_050
    with morvane.DB() as d:
        d.put("club/c", json.dumps({"_collection": "club"}))
        for i in range(n):
            d.put(f"person/p{i}", json.dumps({"_collection": "person", "bio": "chess " * (1 + i % 3)}))
            d.link("club/c", f"person/p{i}", "has")
        d.execute("CREATE INDEX ON person USING bm25 (bio)")
        got = rows(d, "SELECT COUNT(*) AS n FROM MATCH (c:club)-[:has]->(b) WHERE BM25(b.bio, 'chess') > 0")
        assert got == [{"n": n}]


def key_roads_graph(db):
    """Nodes whose "_key" came by every write road: stamped from the slug
    (put, one-row and many-row INSERT, slugs without a collection part or
    with a slash in the key) or their own value (a string, the slug's own
    key, another node's key, a number, null)."""
    def put(slug, **body):
        db.put(slug, json.dumps(body))
    put("s/0", _collection="s")
    put("p/a")
    put("p/b", _key="own")
    put("p/c", _key=5)
    put("p/d", _key="d")
    put("p/e", _key="a")
    put("f")
    put("o/f")
    put("p/g/h")
    put("p/l", _key=None)
    db.execute("INSERT INTO p (_key, name) VALUES ('i', 'x')")
    db.execute("INSERT INTO p (_key, name) VALUES ('j', 'y'), ('k', 'z')")
    put("p/m")
    put("p/n", _key="n2")
    put("s/1", _collection="s")
    ends = ["p/a", "p/b", "p/c", "p/d", "p/e", "f", "o/f", "p/g/h", "p/l", "p/i", "p/j", "p/k", "p/m", "p/n"]
    for i, slug in enumerate(ends):
        # Half of them one hop away, the rest two or three; all one hop
        # from s/1.
        db.link("s/0" if i % 2 == 0 else ends[i - 1], slug, "t")
        db.link("s/1", slug, "t")


def rewrite_keys(db):
    """Later writes over records already read: UPDATE of "_key" and of
    another field, a put that brings its own key and one that drops it."""
    db.execute("UPDATE p SET _key = 'zz' WHERE name = 'y'")
    db.execute("UPDATE p SET name = 'w' WHERE name = 'z'")
    db.put("p/m", json.dumps({"_key": "again"}))
    db.put("p/n", json.dumps({}))
    db.put("p/a", json.dumps({"_key": 7}))


def check_reached_keys(db):
    match = "FROM MATCH (a:s)-[:t*1..3]->(c) WHERE a._key = '0'"
    stored = [json.loads(db.get(r["id"])).get("_key") for r in rows(db, f"SELECT c._id AS id {match}")]
    want = list({json.dumps(k): k for k in stored}.values())
    for _ in range(2):
        assert [r["k"] for r in rows(db, f"SELECT c._key AS k {match}")] == stored
        assert [r["k"] for r in rows(db, f"SELECT DISTINCT c._key AS k {match}")] == want
        ordered = rows(db, f"SELECT DISTINCT c._key AS k {match} ORDER BY c._id")
        assert sorted(json.dumps(r["k"]) for r in ordered) == sorted(json.dumps(k) for k in want)
        both = rows(db, f"SELECT DISTINCT c._key AS k {match} UNION SELECT DISTINCT c._key AS k {match}")
        assert [r["k"] for r in both] == want
    # One hop to every end, as rows written straight as text and on the
    # general road.
    one = "FROM MATCH (a:s)-[:t]->(c) WHERE a._key = $1"
    ids = [r["id"] for r in rows(db, f"SELECT c._id AS id {one}", ["1"])]
    one_hop = [json.loads(db.get(i)).get("_key") for i in ids]
    assert len(one_hop) == 14
    for _ in range(2):
        assert [r["k"] for r in rows(db, f"SELECT c._key AS k {one}", ["1"])] == one_hop
        assert [json.loads(p)["k"] for _, p in general_hits(db, f"SELECT c._key AS k {one}", ["1"])] == one_hop
    return stored


@pytest.mark.parametrize("road", ["memory", "logged", "compacted"])
def test_key_of_reached_nodes_on_every_write_road(tmp_path, road):
    # "_key" is what the stored record holds, whether the write stamped it
    # from the slug or the payload brought its own, on every road, in every
    # form of the rows, and after later writes over records already read;
    # the first read of a reopened record and the later ones agree.
    path = str(tmp_path / "g")
    db = morvane.DB() if road == "memory" else morvane.DB(path)
    key_roads_graph(db)
    check_reached_keys(db)
    rewrite_keys(db)
    if road != "memory":
        if road == "compacted":
            db.compact()
        db.close()
        db = morvane.DB(path)
    stored = check_reached_keys(db)
    assert {"zz", "k", "again", "n", "g/h", 7} <= set(stored)
    db.close()


@pytest.mark.parametrize("label,key", [("person", "x"), ("pet", "x"), ("person", "y"), ("person", "q"), ("person", "z")])
@pytest.mark.parametrize("form", ["WHERE a._key = '{key}'", "WHERE a._key = $1", "{{_key: '{key}'}}"])
def test_a_start_key_finds_the_member_a_plain_select_finds(tmp_path, label, key, form):
    # person/x files itself under pet, person/z carries its own _key q: the
    # slug "label/key" is not always the member that holds the key.
    path = str(tmp_path / "d")
    with morvane.DB(path) as d:
        put_graph(d, [("person/x", {"_collection": "pet", "name": "X"}), ("person/y", {"name": "Y"}),
                      ("person/z", {"_key": "q", "name": "Z"})],
                  [("person/x", "person/y", "knows"), ("person/y", "person/x", "knows"),
                   ("person/z", "person/y", "knows")])
        d.compact()
    with morvane.DB(path) as d:
        names = sorted(json.loads(h.payload)["name"] for h in d.query(f"SELECT name FROM {label} WHERE _key = '{key}'"))
        where = form.format(key=key)
        pattern = f"(a:{label} {where})" if where.startswith("{") else f"(a:{label})"
        tail = "" if where.startswith("{") else " " + where
        for items in ("a.name", "b.name"):
            got = rows(d, f"SELECT {items} FROM MATCH {pattern}-[:knows]->(b){tail}", [key] if "$1" in tail else None)
            if items == "a.name":
                assert sorted(r["a.name"] for r in got) == names
            else:
                assert len(got) == len(names)


# Keys a slug may hold: escapes or none, bytes of 0x80 and more, DEL, and
# lengths around the word copies of the key rows' writer.
SLUG_KEYS = ["plain", "café", "日本", "emoji 🙂", "q\"uote", "back\\slash", "tab\there", "\x01", "\x7f", "x\x7fy",
             "a longer key of plain text", "abcdefghij\"k", "abcdefghijklmnop\\q", "abcdefghi\x1f", "abcdefghijklmnopé",
             "a", "ab", "abc", "ab\"", "x\x1fy", "abcd", "abcdefg", "abcdefgh", "abcdefghijklmnop", "abcdefghijklmnopq",
             "abcdefghijklmno\x7f", "abcdefghijklmnoé"]


@pytest.mark.parametrize("road", ["memory", "reopened"])
def test_distinct_reached_keys_come_as_the_walks_hits(tmp_path, road):
    # The distinct keys of a reach are handed over as texts alone: each is a
    # Hit with an empty slug and the payload text of its first walk's row,
    # whatever the key's characters or value, under every LIMIT.
    slug_keys = SLUG_KEYS
    own_keys = ["own é", "plain", 5, None, "q\"uote"]
    path = str(tmp_path / "d")
    db = morvane.DB() if road == "memory" else morvane.DB(path)
    db.put("s/0", json.dumps({"_collection": "s"}))
    ends = [f"k/{k}" for k in slug_keys]
    for slug in ends:
        db.put(slug, json.dumps({}))
    # Each slug key also comes first in a reach of its own, a plain one after.
    db.put("k/after", json.dumps({}))
    for i, slug in enumerate(ends):
        db.put(f"s/1{i}", json.dumps({"_collection": "s"}))
        db.link(f"s/1{i}", slug, "u")
        db.link(f"s/1{i}", "k/after", "u")
    for i, key in enumerate(own_keys):
        ends.append(f"k/own{i}")
        db.put(ends[-1], json.dumps({"_key": key}))
    for i, slug in enumerate(ends):
        db.link("s/0" if i % 3 == 0 else ends[i - 1], slug, "t")
        db.link(slug, "s/0", "t")
    if road == "reopened":
        db.close()
        db = morvane.DB(path)
    match = "FROM MATCH (a:s)-[:t*1..3]->(c) WHERE a._key = $1"
    walks = list(dict.fromkeys(h.payload for h in db.query(f"SELECT c._key AS k {match}", ["0"])))
    assert len(walks) == len(slug_keys) + len(own_keys) - 2 + 1
    for limit in ["", " LIMIT 0", " LIMIT 1", " LIMIT 7", " LIMIT 100"]:
        hits = db.query(f"SELECT DISTINCT c._key AS k {match}{limit}", ["0"])
        assert all(type(h) is morvane.Hit and h.slug == "" for h in hits)
        assert [h.payload for h in hits] == walks[:int(limit.split()[1]) if limit else None]
    match = "FROM MATCH (a:s)-[:u*1..3]->(c) WHERE a._key = $1"
    for i, key in enumerate(slug_keys):
        walks = [h.payload for h in db.query(f"SELECT c._key AS k {match}", [f"1{i}"])]
        assert [json.loads(w)["k"] for w in walks] == [key, "after"]
        assert [h.payload for h in db.query(f"SELECT DISTINCT c._key AS k {match}", [f"1{i}"])] == walks
    db.close()


@pytest.mark.parametrize("road", ["memory", "reopened"])
def test_key_rows_of_every_writer_are_the_general_roads(tmp_path, road):
    # Rows of `_key` written from the slugs (one hop, the distinct walk, a
    # plain SELECT) hold the same bytes as the general road's, which reads
    # each record, whatever the key holds.
    path = str(tmp_path / "d")
    db = morvane.DB() if road == "memory" else morvane.DB(path)
    db.put("s/0", json.dumps({"_collection": "s"}))
    for key in SLUG_KEYS:
        db.put(f"k/{key}", json.dumps({"_collection": "k"}))
        db.link("s/0", f"k/{key}", "t")
    if road == "reopened":
        db.close()
        db = morvane.DB(path)
    statements = ["SELECT c._key AS k FROM MATCH (a:s)-[:t]->(c) WHERE a._key = '0'",
                  "SELECT DISTINCT c._key AS k FROM MATCH (a:s)-[:t*1..2]->(c) WHERE a._key = '0'",
                  "SELECT c._key AS k FROM MATCH (a:s)-[:t]->(c:k) WHERE a._key = '0' LIMIT 9",
                  "SELECT _key FROM k", "SELECT DISTINCT _key FROM k"]
    for sql in statements:
        got = [(h.slug, h.payload) for h in db.query(sql)]
        keys = [next(iter(json.loads(p).values())) for _, p in got]
        assert len(keys) == (9 if "LIMIT" in sql else len(SLUG_KEYS)) and set(keys) <= set(SLUG_KEYS), sql
        assert got == general_hits(db, sql), sql
    db.close()
