"""Where a graph pattern starts: a first node written as a plain variable
walks from every node, as "()" does; a quoted slug, a $n parameter and a
word holding "/" start from that one node."""
import json

import pytest

from graph_cases import graph_fixtures, put_graph, rows

# a -t-> b -t-> c -t-> d, a -t-> c, d -u-> a; n: 1..4
NODES = [("p/a", {"n": 1}), ("p/b", {"n": 2}), ("q/c", {"n": 3}), ("q/d", {"n": 4})]
EDGES = [("p/a", "p/b", "t"), ("p/b", "q/c", "t"), ("q/c", "q/d", "t"), ("p/a", "q/c", "t"), ("q/d", "p/a", "u")]


def build(db, variant):
    put_graph(db, NODES, EDGES)


compacted, db = graph_fixtures(build)


def bag(got):
    return sorted(json.dumps(r, sort_keys=True) for r in got)


def pairs(*keys):
    return [{"a": a, "b": b} for a, b in keys]


def keys(name, *values):
    return [{name: v} for v in values]


AB = "SELECT a._key AS a, b._key AS b FROM MATCH "


@pytest.mark.parametrize("sql,expected", [
    # a plain variable, the empty node and a label, one hop
    (AB + "(a)-[:t]->(b)", pairs("ab", "bc", "cd", "ac")),
    ("SELECT b._key AS b FROM MATCH ()-[:t]->(b)", keys("b", "b", "c", "d", "c")),
    (AB + "(a:p)-[:t]->(b)", pairs("ab", "bc", "ac")),
    (AB + "(a)-[:t*2]->(b)", pairs("ac", "bd", "ad")),
    (AB + "(a)-[:t]->(b:q)", pairs("bc", "cd", "ac")),
    (AB + "(a)<-[:t]-(b)", pairs("ba", "cb", "dc", "ca")),
    ("SELECT a._key AS a FROM MATCH (a)", keys("a", "a", "b", "c", "d")),
    # written twice, the variable closes a cycle
    ("SELECT a._key AS a FROM MATCH (a)-[]->(b)-[]->(c)-[]->(a)", keys("a", "a", "c", "d")),
    # COUNT only, GROUP BY, DISTINCT
    ("SELECT COUNT(*) AS n FROM MATCH (a)-[:t]->(b)", [{"n": 4}]),
    ("SELECT COUNT(*) AS n FROM MATCH (a)-[:t*1..2]->(b)", [{"n": 7}]),
    ("SELECT COUNT(*) AS n FROM MATCH (a)", [{"n": 4}]),
    ("SELECT a._key AS a, COUNT(*) AS n FROM MATCH (a)-[:t]->(b) GROUP BY a._key",
     [{"a": "a", "n": 2}, {"a": "b", "n": 1}, {"a": "c", "n": 1}]),
    ("SELECT b._key AS b, COUNT(*) AS n FROM MATCH (a)-[:t]->(b) GROUP BY b._key",
     [{"b": "b", "n": 1}, {"b": "c", "n": 2}, {"b": "d", "n": 1}]),
    ("SELECT SUM(a.n) AS s FROM MATCH (a)-[:t]->(b)", [{"s": 7.0}]),
    ("SELECT DISTINCT b._key AS b FROM MATCH (a)-[:t]->(b)", keys("b", "b", "c", "d")),
    ("SELECT DISTINCT b._key AS b FROM MATCH (a)-[:t*1..3]->(b)", keys("b", "b", "c", "d")),
    # conditions on the start variable
    (AB + "(a)-[:t]->(b) WHERE a.n > 2", pairs("cd")),
    (AB + "(a)-[:t]->(b) WHERE a._id = 'q/c'", pairs("cd")),
    (AB + "(a)-[:t]->(b) WHERE a._key = 'a'", pairs("ab", "ac")),
    (AB + "(a {_key: 'c'})-[:t]->(b)", pairs("cd")),
    (AB + "(a {n: 2})-[:t]->(b)", pairs("bc")),
    (AB + "(a:p)-[:t]->(b) WHERE a._key = 'a'", pairs("ab", "ac")),
    (AB + "(a:q)-[:t]->(b) WHERE a._key = 'a'", []),
    # WITH: an unbound plain variable in a stage walks from every node too
    ("SELECT c._key AS c FROM MATCH (a)-[:t]->(b) WHERE b._key = 'd' WITH b AS m MATCH (m)-[:u]->(c)", keys("c", "a")),
    ("SELECT y._key AS y, z._key AS z FROM MATCH (x:p) WHERE x._key = 'b' WITH x._key AS k MATCH (y)-[:u]->(z)",
     [{"y": "d", "z": "a"}]),
    ("SELECT z._key AS z FROM MATCH (x:p) WHERE x._key = 'b' WITH x._key AS k MATCH (p/a)-[:t]->(z)",
     keys("z", "b", "c")),
    # UNION arms
    ("SELECT a._key AS k FROM MATCH (a)-[:u]->(b) UNION SELECT b._key AS k FROM MATCH (a)-[:u]->(b)",
     keys("k", "d", "a")),
    # a MATCH source of a multi-source select
    ("SELECT x.n AS x, b._key AS b FROM q x, MATCH (a)-[:u]->(b)", [{"x": 3, "b": "a"}, {"x": 4, "b": "a"}]),
    ("SELECT x.n AS x, b._key AS b FROM q x, MATCH (a)-[:t]->(b) WHERE a._key = 'c'",
     [{"x": 3, "b": "d"}, {"x": 4, "b": "d"}]),
    # a name written as a slug starts from that one node
    ("SELECT b._key AS b FROM MATCH ('p/a')-[:t]->(b)", keys("b", "b", "c")),
    ("SELECT b._key AS b FROM MATCH (p/a)-[:t]->(b)", keys("b", "b", "c")),
    ("SELECT COUNT(*) AS n FROM MATCH ('q/c')-[:t]->(b)", [{"n": 1}]),
    ("SELECT b._key AS b FROM MATCH ('p/zz')-[:t]->(b)", []),
])
def test_where_the_first_node_starts(db, sql, expected):
    assert bag(rows(db, sql)) == bag(expected), sql


def test_a_parameter_names_the_start_node(db):
    sql = "SELECT b._key AS b FROM MATCH ($1)-[:t]->(b)"
    assert bag(rows(db, sql, ["p/a"])) == bag(keys("b", "b", "c"))
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH ($1)-[:t]->(b)", ["a"]) == [{"n": 0}]
