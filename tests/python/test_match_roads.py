"""Which road a MATCH select takes is decided before it runs: EXPLAIN's
"road" names it, the run takes those roads (and only tactics that the data
decides besides), the rows are the general road's, and an edge variable that
nothing reads changes nothing."""
import json

import morvane
import pytest

from graph_cases import graph_fixtures, put_graph
from roads import DB as PlainDB, general_hits

NODES = [("p/a", {"name": "A", "age": 30}), ("p/b", {"name": "B", "age": 31}), ("p/c", {"name": "C", "age": 30}),
         ("p/d", {"name": "D"}), ("q/x", {"name": "X", "age": 2})]
EDGES = [("p/a", "p/b", "r", {"w": 2}), ("p/a", "p/c", "r", {"w": 3}), ("p/b", "p/c", "r", {"w": 5}),
         ("p/c", "p/d", "r", None), ("p/d", "q/x", "r", {"w": 1}), ("p/a", "p/b", "s", None)]


def build(db, variant):
    put_graph(db, NODES, EDGES)


compacted, db = graph_fixtures(build)

# Roads the data or the caller decides while the rows are made, which EXPLAIN
# cannot name.
DATA_TACTICS = {"key-from-slug", "slug-key-text", "direct-reads", "index-where", "graph-row-text"}
GENERAL = {"path-rows", "with-pipeline"}

ROADS = [
    ("SELECT b.name AS n FROM MATCH (a:p)-[:r]->(b) WHERE a._key = 'a'", "one-hop-fields"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:r*1..2]->(b)", "count-paths"),
    ("SELECT SUM(e.w) AS s, COUNT(*) AS n FROM MATCH (a:p)-[e:r]->(b)", "edge-aggregate"),
    ("SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY a.name", "group-by-start"),
    ("SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) WHERE b._key = 'c' GROUP BY a.name",
     "group-by-start, reverse-anchor"),
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY b.age", "group-by-destination"),
    ("SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) WHERE b._key = 'c' GROUP BY b.name",
     "group-by-destination, reverse-anchor"),
    ("SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b)-[:r]->(c) GROUP BY b.name", "group-by-tuple"),
    ("SELECT DISTINCT c.name AS n FROM MATCH (a:p)-[:r*1..2]->(c)", "distinct-walk, last-node-fields"),
    ("SELECT DISTINCT c._key AS k FROM MATCH (a:p)-[:r]->(c)", "distinct-walk, last-node-fields, key-rows"),
    ("SELECT DISTINCT c._key AS k FROM MATCH (a:p)-[:r*1..3]->(c)", "distinct-keys, graph-row-text"),
    ("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:r*2..3]->(c) WHERE a._key = 'a'", "distinct-keys, graph-row-text"),
    ("SELECT DISTINCT c._key AS __k FROM MATCH (a:p)-[:r*1..3]->(c)", "distinct-walk, last-node-fields, key-rows"),
    ("SELECT DISTINCT c._key AS k FROM MATCH (a:p)-[:r*1..3]->(c) WHERE c.age = 30", "distinct-walk, project-fields"),
    ("SELECT DISTINCT c.name AS n FROM MATCH (a:p)-[:r]->(c) WHERE c.age = 30", "distinct-walk, project-fields"),
    ("SELECT COUNT(DISTINCT c.age) AS n FROM MATCH (a:p)-[:r]->(c)",
     "count-distinct-walk, distinct-walk, last-node-fields"),
    ("SELECT SUM(b.age) AS s, COUNT(b.age) AS n FROM MATCH (a:p)-[:r]->(b)", "accumulate"),
    ("SELECT a.name, MAX(b.age) AS m FROM MATCH (a:p)-[:r*1..2]->(b) GROUP BY a.name", "accumulate"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b)-[:r*1..2]->(c) WHERE b.age = 30", "walk-where"),
    ("SELECT a.name AS x, c.name AS y FROM MATCH (a:p)-[:r]->(b)-[:r]->(c) WHERE b.age = 30",
     "path-rows, project-fields, walk-where"),
    ("SELECT a.name AS x FROM MATCH (a:p)-[:r]->(b)-[:r]->(c) WHERE c.age = 30 LIMIT 1",
     "path-rows, project-fields, walk-limit, walk-where"),
    ("SELECT a.name AS x, b.name AS y FROM MATCH (a:p)-[:r]->(b) LIMIT 2", "path-rows, project-fields, walk-limit"),
    ("SELECT a.name AS x FROM MATCH (a:p)-[:r]->(b:p) WHERE b._key = 'c'",
     "path-rows, project-fields, reverse-anchor"),
    ("SELECT a.name AS x, e.w AS w FROM MATCH (a:p)-[e:r]->(b)", "path-rows"),
    ("SELECT a.name AS n FROM MATCH (a:p)", "with-pipeline"),
    ("SELECT c.name AS n FROM MATCH (a:p)-[:r]->(b) WITH b AS b MATCH (b)-[:r]->(c)", "with-pipeline, with-simple-walk"),
    ("SELECT c.name AS n FROM MATCH (a:p)-[:r]->(b) WITH b AS b MATCH (b)-[:r*1..2]->(c)", "with-pipeline"),
    ("SELECT b.name AS n FROM MATCH (a:p)-[:r]->(b) WHERE a._key = 'a' UNION SELECT a.name AS n FROM MATCH (a:p)",
     "path-rows, project-fields; with-pipeline"),
]


def road_of(db, sql):
    [row] = db.explain(sql)
    return json.loads(row.payload)["road"]


def taken_by(db, sql):
    db._roads_taken()
    hits = PlainDB.query(db, sql)
    return [(h.slug, h.payload) for h in hits], set(db._roads_taken())


@pytest.mark.parametrize("sql, road", ROADS)
def test_explain_names_the_road_the_run_takes(db, sql, road):
    db._roads_taken()
    assert road_of(db, sql) == road
    # EXPLAIN runs nothing, so it takes no road.
    assert not db._roads_taken(), sql
    rows, taken = taken_by(db, sql)
    named = {name for arm in road.split("; ") for name in arm.split(", ")} - GENERAL
    assert named <= taken, sql
    assert taken - named <= DATA_TACTICS, sql
    # Groups counted per destination come in node order (the road check
    # reports that order apart); the rows themselves are the same.
    assert sorted(rows) == sorted(general_hits(db, sql))


@pytest.mark.parametrize("sql", [
    "SELECT b.name AS n FROM MATCH (a:p)-[{e}:r]->(b) WHERE a._key = 'a'",
    "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[{e}:r]->(b) GROUP BY b.age",
    "SELECT COUNT(*) AS n, MAX(b.age) AS m FROM MATCH (a:p)-[{e}:r]->(b)",
    "SELECT DISTINCT c.name AS n FROM MATCH (a:p)-[{e}:r*1..2]->(c)",
    "SELECT a.name AS x, b.name AS y FROM MATCH (a:p)-[{e}:r]->(b) ORDER BY y",
])
def test_an_unread_edge_variable_changes_no_road(db, sql):
    bare, named = sql.format(e=""), sql.format(e="e")
    assert road_of(db, named) == road_of(db, bare)
    assert taken_by(db, named) == taken_by(db, bare)


# A group road reads its nodes' fields from the B-tree indexes when the
# collection it reads (the start's, or the last hop's destination's) indexes
# every field it reads: chosen ahead, so EXPLAIN names it and the run takes
# it, and the groups are the records' (a node without the field, one of
# another collection).
INDEX_FIELD_CASES = [
    ("SELECT a.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY a.age", "group-by-start, index-field-values"),
    ("SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY a.name", "group-by-start"),
    ("SELECT a.age, a.name, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY a.age, a.name", "group-by-start"),
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) GROUP BY b.age",
     "group-by-destination, index-field-values"),
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY b.age", "group-by-destination"),
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) WHERE b.name = 'C' GROUP BY b.age",
     "group-by-destination"),
    ("SELECT c.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b)-[:r]->(c:p) GROUP BY b.name, c.age", "group-by-tuple"),
    ("SELECT c.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b)-[:r]->(c:p) GROUP BY c.age, b.age",
     "group-by-tuple, index-field-values"),
]


@pytest.fixture
def indexed():
    d = morvane.DB()
    put_graph(d, NODES, EDGES)
    d.execute("CREATE INDEX ON p USING btree (age)")
    yield d
    d.close()


@pytest.mark.parametrize("sql, road", INDEX_FIELD_CASES)
def test_a_group_road_reads_indexed_fields_as_explain_names(indexed, sql, road):
    assert road_of(indexed, sql) == road
    rows, taken = taken_by(indexed, sql)
    assert taken - GENERAL == set(road.split(", ")), sql
    assert sorted(rows) == sorted(general_hits(indexed, sql))


# Members of every kind, missing and null among them, met on many paths: the
# accumulate road decides each node's group and values once and must fold
# them as the general road does.
MIXED_NODES = [(f"m/n{i}", body) for i, body in enumerate([
    {"w": 1, "g": 0}, {"w": 1.0, "g": 0}, {"w": "1", "g": 1}, {"w": None, "g": 1}, {"g": None}, {"w": [1], "g": "0"},
    {"w": {"a": 1}}, {"w": 2.5, "g": 0}, {"w": True, "g": 1}, {"w": -3, "g": 0}])]
MIXED_EDGES = [(f"m/n{s}", f"m/n{t}", kind) for s in range(10) for t in range(10)
               for kind in ("e", "f") if (s * 3 + t * (7 if kind == "e" else 5)) % 4 == 0]
FOLDS = [
    "SELECT b.g AS g, COUNT(DISTINCT a.w) AS n, COUNT(a.w) AS c, COUNT(*) AS k FROM MATCH (a:m)-[:e]->(b) GROUP BY b.g",
    "SELECT a.g AS g, SUM(c.w) AS s, AVG(c.w) AS v, MIN(c.w) AS lo, MAX(c.w) AS hi "
    "FROM MATCH (a:m)-[:e]->(b)-[:f]->(c) GROUP BY a.g",
    "SELECT COUNT(DISTINCT c.w) AS n, SUM(a.w) AS s FROM MATCH (a:m)-[:e]->(b)-[:f*1..2]->(c)",
    "SELECT a._key AS k, COUNT(DISTINCT b.w) AS n, MAX(b.w) AS m FROM MATCH (a:m)-[:e*1..3]->(b) GROUP BY a._key",
    "SELECT b.g AS g, b.w AS w, COUNT(DISTINCT a) AS n FROM MATCH (a:m)-[:e]->(b) GROUP BY b.g, b.w",
    "SELECT b.g AS g, COUNT(DISTINCT a.w) AS n FROM MATCH (a:m)-[:e]->(b) WHERE b.w > 0 GROUP BY b.g",
    "SELECT b.g AS g, SUM(a.w * 2) AS n FROM MATCH (a:m)-[:e]->(b)-[:e]->(a) GROUP BY b.g",
]


@pytest.fixture
def mixed():
    with morvane.DB() as d:
        put_graph(d, MIXED_NODES, MIXED_EDGES)
        yield d


@pytest.mark.parametrize("sql", FOLDS)
def test_accumulate_folds_members_of_every_kind_as_the_general_road(mixed, sql):
    assert road_of(mixed, sql).startswith("accumulate")
    assert sorted(taken_by(mixed, sql)[0]) == sorted(general_hits(mixed, sql))
