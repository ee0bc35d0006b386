import json

import pytest

import morvane

from graph_cases import graph_fixtures, put_graph
from roads import general_hits

# Every edge of type r carries w except one (a string x instead); one edge
# leads to a node that does not exist; c has no age; d's age is a string.
NODES = [("p/a", {"name": "A", "age": 30, "team": "red"}), ("p/b", {"name": "B", "age": 30, "team": "blue"}),
         ("p/c", {"name": "C", "team": "red"}), ("p/d", {"name": "D", "age": "30"}), ("p/e", {"name": "E", "age": None}),
         ("t/red", {"name": "Red"}), ("pet/rex", {"name": "Rex", "age": 3})]
EDGES = [("p/a", "p/b", "r", {"w": 1}), ("p/a", "p/c", "r", {"w": 2}), ("p/b", "p/c", "r", {"w": 3}),
         ("p/c", "p/d", "r", {"x": "s"}), ("p/d", "p/gone", "r", {"w": 100}), ("p/d", "p/a", "other", None),
         ("p/a", "pet/rex", "owns", None), ("p/b", "pet/rex", "owns", None), ("p/c", "t/red", "in", None),
         ("p/a", "t/red", "in", None), ("p/b", "p/d", "knows", None), ("p/a", "p/d", "knows", None),
         ("p/a", "p/c", "knows", None), ("p/b", "p/e", "knows", None)]


def build(db, variant):
    put_graph(db, NODES, EDGES)
    if variant == "indexed":
        db.execute("CREATE INDEX ON p USING btree (age)")


compacted, db = graph_fixtures(build, ("memory", "reopened", "indexed"))


def texts(db, sql):
    hits = db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [h.payload for h in hits]


AGGS = "COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS av, MIN(e.w) AS lo, MAX(e.w) AS hi"


@pytest.mark.parametrize("sql,expected", [
    # 1, 2, 3 and a missing attribute, which counts in COUNT(*) only; the
    # edge to a missing node is neither counted nor folded
    (f"SELECT {AGGS} FROM MATCH (a:p)-[e:r]->(b)", '{"av":2.0,"hi":3,"lo":1,"n":4,"s":6.0}'),
    (f"SELECT {AGGS} FROM MATCH (a:t)-[e:r]->(b)", '{"av":null,"hi":null,"lo":null,"n":0,"s":0.0}'),
    (f"SELECT {AGGS} FROM MATCH (a:p)-[e:none]->(b)", '{"av":null,"hi":null,"lo":null,"n":0,"s":0.0}'),
    (f"SELECT SUM(e.w * 2 + 1) AS s FROM MATCH (a:p)-[e:r]->(b)", '{"s":15.0}'),
    (f"SELECT COUNT(*) AS n, SUM(e.w) AS s FROM MATCH (a:p)<-[e:r]-(b)", '{"n":4,"s":6.0}'),
    # an item on e._depth or another variable takes the general path: same answers
    (f"SELECT {AGGS}, SUM(e._depth) AS d FROM MATCH (a:p)-[e:r]->(b)",
     '{"av":2.0,"d":4.0,"hi":3,"lo":1,"n":4,"s":6.0}'),
    (f"SELECT {AGGS}, MAX(a.age) AS m FROM MATCH (a:p)-[e:r]->(b)",
     '{"av":2.0,"hi":3,"lo":1,"m":30,"n":4,"s":6.0}'),
])
def test_streaming_edge_aggregate(db, sql, expected):
    assert texts(db, sql) == [expected]


def test_streaming_now_is_an_integer(db):
    [row] = texts(db, "SELECT NOW() AS t, COUNT(*) AS n FROM MATCH (a:p)-[e:r]->(b)")
    assert isinstance(json.loads(row)["t"], int)


def grouped(db, sql):
    return sorted(texts(db, sql))


@pytest.mark.parametrize("sql,plain,with_index", [
    # start-variable grouping: a value read through an index is the stored one
    ("SELECT a.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY a.age",
     ['{"a.age":30,"n":3}', '{"a.age":null,"n":1}'], None),
    # destination grouping: a missing field and a null one group under null,
    # counts summed; a string "30" apart from 30
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) GROUP BY b.age",
     ['{"b.age":"30","n":2}', '{"b.age":null,"n":2}'], None),
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) GROUP BY b.age",
     ['{"b.age":"30","n":1}', '{"b.age":30,"n":1}', '{"b.age":null,"n":2}'], None),
    # a destination of another collection: the label keeps it out; without
    # a label it is read from its payload
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:owns]->(b:p) GROUP BY b.age", [], None),
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:owns]->(b) GROUP BY b.age", ['{"b.age":3,"n":2}'], None),
    # null and missing differ under WHERE whatever resolves the field
    ("SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) WHERE b.age = NULL GROUP BY b.name",
     ['{"b.name":"E","n":1}'], None),
    ("SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) WHERE b.age != 30 GROUP BY b.name",
     ['{"b.name":"E","n":1}'], None),
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) WHERE b.age = 30 GROUP BY b.age",
     ['{"b.age":30,"n":1}'], None),
    # node-tuple grouping over two hops
    ("SELECT b.age, c.name, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p)-[:r]->(c) GROUP BY b.age, c.name",
     ['{"b.age":30,"c.name":"C","n":1}', '{"b.age":null,"c.name":"D","n":2}'], None),
    # no path: no row
    ("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:none]->(b:p) GROUP BY b.age", [], None),
    ("SELECT a.age, COUNT(*) AS n FROM MATCH (a:p)-[:none]->(b:p) GROUP BY a.age", [], None),
])
def test_grouping_strategies(db, request, sql, plain, with_index):
    expected = with_index if with_index is not None and "indexed" in request.node.name else plain
    assert grouped(db, sql) == expected


def test_grouping_now(db):
    by_start = [json.loads(r) for r in texts(db, "SELECT a.team, NOW() AS t, COUNT(*) AS n "
                                                 "FROM MATCH (a:p)-[:r]->(b) GROUP BY a.team")]
    assert by_start and all(isinstance(r["t"], str) and r["t"].endswith("+00:00") for r in by_start)
    by_dest = [json.loads(r) for r in texts(db, "SELECT b.team, NOW() AS t, COUNT(*) AS n "
                                                "FROM MATCH (a:p)-[:r]->(b) GROUP BY b.team")]
    assert by_dest and all(isinstance(r["t"], int) for r in by_dest)


# The general road's answer: a COUNT(*) beside the items keeps the walks
# listed one by one.
@pytest.mark.parametrize("items, pattern", [
    ("COUNT(DISTINCT b._key) AS k", "(a:p)-[:r*1..3]->(b)"),
    ("COUNT(DISTINCT b.age) AS k, COUNT(DISTINCT b.team) AS t", "(a:p)-[:r*1..3]->(b)"),
    ("COUNT(DISTINCT b.age) AS k", "(a:p)-[:r*2..3]->(b:p)"),
    ("COUNT(DISTINCT b) AS k", "(a:p)-[:r]->(c)-[:knows*1..2]->(b)"),
    ("COUNT(DISTINCT b.name) AS k", "(a:p)-[*1..4]->(b) WHERE a._key = 'a' AND b.age > 2"),
    ("COUNT(DISTINCT b.name) AS k", "(a:p)-[:none*1..3]->(b)"),
    ("COUNT(DISTINCT b.name) AS k", "(a:p)-[:r*1..3]->(b) LIMIT 0"),
])
def test_count_distinct_over_walks(db, items, pattern):
    general = texts(db, f"SELECT {items}, COUNT(*) AS zz FROM MATCH {pattern}")
    walked = texts(db, f"SELECT {items} FROM MATCH {pattern}")
    assert [r.split(',"zz":')[0] + "}" for r in general] == walked


def test_match_item_lists_keep_the_last_of_each_name(db):
    fields = ["team", "name", "age", "gone"]
    items = [(f"b.{fields[i % 4]}", f"x{(i * 7) % 50}") for i in range(200)]
    sql = "SELECT " + ", ".join(f"{e} AS {n}" for e, n in items) + " FROM MATCH (a:p)-[:knows]->(b) WHERE a._key = 'b'"
    last = {n: e.split(".")[1] for e, n in items}
    expected = sorted(json.dumps({n: body.get(f) for n, f in sorted(last.items())}, separators=(",", ":"))
                      for slug, body in NODES if slug in ("p/d", "p/e"))
    assert grouped(db, sql) == expected


def test_count_distinct_keys_over_walks(tmp_path):
    # Keys repeat across collections, one is given in the document (and is
    # not the slug's), one is null and one a number.
    nodes = [("s/s", {}), ("x/k1", {}), ("y/k1", {}), ("z/q", {"_key": "k1"}), ("z/r", {"_key": None}),
             ("z/t", {"_key": 7}), ("z/u", {"_key": 7.0}), ("x/k2", {})]
    edges = [("s/s", n, "e") for n, _ in nodes[1:5]] + [("x/k1", "z/t", "e"), ("y/k1", "z/u", "e"),
                                                          ("z/u", "x/k2", "e"), ("z/u", "s/s", "e")]
    with morvane.DB(str(tmp_path / "g")) as d:
        put_graph(d, nodes, edges)
        sql = "SELECT COUNT(DISTINCT b._key) AS k{} FROM MATCH (a:s)-[:e*{}]->(b)"
        depths = ("1..1", "1..2", "1..3", "2..3", "3..3")
        expected = [texts(d, sql.format(", COUNT(*) AS zz", r))[0].split(',"zz":')[0] + "}" for r in depths]
        assert [texts(d, sql.format("", r))[0] for r in depths] == expected
        d.compact()
    with morvane.DB(str(tmp_path / "g")) as d:
        assert [texts(d, sql.format("", r))[0] for r in depths] == expected


# Starts with walks back to themselves (s/a at depth 3, s/c at each depth)
# and with none (s/lone; s/nobody does not exist); ends of two collections
# with the same key (x/k1, y/k1), keys given in the document (z/q holds k1,
# z/nul null, z/n7 and z/f7 one number), a member of x under y's slug that
# holds the key of x/k2, a slug without '/' (k1), a node of no collection,
# and a collection whose members hold their slugs' keys (v).
KEY_NODES = [("s/a", {}), ("s/b", {}), ("s/c", {}), ("s/d", {}), ("s/lone", {}), ("x/k1", {}), ("y/k1", {}),
             ("z/q", {"_key": "k1"}), ("z/nul", {"_key": None}), ("z/n7", {"_key": 7}), ("z/f7", {"_key": 7.0}),
             ("x/k2", {}), ("v/1", {}), ("v/2", {}), ("v/3", {})]
KEY_EDGES = [("s/a", "x/k1", "e"), ("s/a", "y/k1", "e"), ("x/k1", "z/q", "e"), ("z/q", "s/a", "e"),
             ("s/a", "z/nul", "e"), ("z/nul", "z/n7", "e"), ("z/n7", "z/f7", "e"),
             ("s/b", "x/k2", "e"), ("x/k2", "y/k2", "e"), ("y/k2", "s/b", "e"),
             ("s/c", "s/c", "e"), ("s/c", "k1", "e"), ("s/c", "loose/k3", "e"), ("k1", "x/k1", "e"),
             ("s/d", "v/1", "e"), ("v/1", "v/2", "e"), ("v/2", "v/3", "e"), ("v/3", "v/1", "e")]
# Distinct keys other than null from each start over 1..3 hops (7 and 7.0
# are one value).
KEYS_REACHED = {"a": 3, "b": 2, "c": 3, "d": 3, "lone": 0, "nobody": 0}
KEY_PATTERNS = ["(a:s)-[:e*{}]->(m) WHERE a._key = $1", "(a:s)<-[:e*{}]-(m) WHERE a._key = $1",
                "(a:s)-[:e]->(h)-[:e*{}]->(m) WHERE a._key = $1", "(a:s)-[:e*{}]->(m:x) WHERE a._key = $1"]


def distinct_key_answers(d):
    """Every form's rows from every start, each checked against the general
    road's and the road named by EXPLAIN."""
    out = []
    for pattern in KEY_PATTERNS:
        for depths in ("1..3", "2..3", "3..3", "1..2"):
            for item, tail in (("DISTINCT m._key AS k", ""), ("DISTINCT m._key AS k", " LIMIT 1"),
                               ("COUNT(DISTINCT m._key) AS n", ""), ("COUNT(DISTINCT m._key) AS n", " LIMIT 0")):
                sql = f"SELECT {item} FROM MATCH {pattern.format(depths)}{tail}"
                for start in KEYS_REACHED:
                    assert json.loads(d.explain(sql, params=[start])[0].payload)["road"] == "distinct-keys, graph-row-text", sql
                    got = [(h.slug, h.payload) for h in d.query(sql, [start])]
                    assert got == general_hits(d, sql, [start]), (sql, start)
                    # Compaction may store adjacency lists in another
                    # order, which decides the rows a LIMIT keeps.
                    if not tail:
                        out.append(sorted(got))
    return out


def test_distinct_keys_from_each_start(tmp_path):
    path = str(tmp_path / "g")
    with morvane.DB(path) as d:
        put_graph(d, KEY_NODES, [])
        d.put("y/k2", json.dumps({"_collection": "x"}))
        d.put("k1", json.dumps({"_collection": "w"}))
        d.put("loose/k3", "{}")
        put_graph(d, [], KEY_EDGES)
        sql = "SELECT COUNT(DISTINCT m._key) AS n FROM MATCH (a:s)-[:e*1..3]->(m) WHERE a._key = $1"
        assert {s: json.loads(d.query(sql, [s])[0].payload)["n"] for s in KEYS_REACHED} == KEYS_REACHED
        fresh = distinct_key_answers(d)
        d.compact()
    # Reopened, no record is known to hold its slug's key until it is read.
    with morvane.DB(path) as d:
        assert distinct_key_answers(d) == fresh
