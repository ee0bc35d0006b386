"""One answer however a statement is written, whichever road serves it
(no index, B-tree or hash index, reopened, compacted) and in every process."""
import json
import os
import subprocess
import sys

import pytest

import morvane
from graph_cases import put_graph


def payloads(hits):
    return [h.payload for h in hits]


def roads(tmp_path, build, indexes=()):
    """The same data on every road: in memory, in memory with each index
    statement, reopened from the log, and compacted then reopened."""
    out = []
    plain = morvane.DB()
    build(plain)
    out.append(("memory", plain))
    for i, stmt in enumerate(indexes):
        d = morvane.DB()
        build(d)
        d.execute(stmt)
        out.append((f"index{i}", d))
    for name, compact in (("reopened", False), ("compacted", True)):
        path = str(tmp_path / name)
        with morvane.DB(path) as d:
            build(d)
            for stmt in indexes:
                d.execute(stmt)
            if compact:
                d.compact()
        out.append((name, morvane.DB(path)))
    return out


def close_all(dbs):
    for _, d in dbs:
        d.close()


# ---- graph GROUP BY: the groups, their order and the value each shows ----------

# Destinations holding 1, 1.0, null, a missing field and more values; every
# group's members are reached from one hub.
GROUP_NODES = [("hub/h", {})] + [(f"d/n{i}", body) for i, body in enumerate(
    [{"g": 1}, {"g": 1.0}, {"g": None}, {}, {"g": 2}, {"g": 2.0}, {"g": "a"}, {"g": "b"},
     {"g": 3}, {"g": 3.0}, {"g": True}, {"g": "c"}])]
GROUP_EDGES = [("hub/h", f"d/n{i}", "to") for i in range(12)] + [("d/n0", f"d/n{i}", "to") for i in range(12)]
GROUP_QUERIES = [
    "SELECT b.g AS g, COUNT(*) AS n FROM MATCH (a:hub)-[:to]->(b:d) GROUP BY b.g",
    "SELECT c.g AS g, COUNT(*) AS n FROM MATCH (a:hub)-[:to]->(b:d)-[:to]->(c:d) GROUP BY c.g",
    "SELECT b.g AS g, c.g AS h, COUNT(*) AS n FROM MATCH (a:hub)-[:to]->(b:d)-[:to]->(c:d) GROUP BY b.g, c.g",
]
GROUP_SCRIPT = """
import json, sys
import morvane
sys.path.insert(0, {tests!r})
from test_one_answer import GROUP_NODES, GROUP_EDGES, GROUP_QUERIES, put_graph
db = morvane.DB({path!r}) if {path!r} else morvane.DB()
if not {path!r}:
    put_graph(db, GROUP_NODES, GROUP_EDGES)
print(json.dumps([[h.payload for h in db.query(q)] for q in GROUP_QUERIES]))
"""


def group_answers_in_process(path=""):
    env = dict(os.environ, PYTHONHASHSEED=str(len(path) + os.getpid() % 1000))
    script = GROUP_SCRIPT.format(tests=os.path.dirname(__file__), path=path)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def test_graph_groups_are_the_same_in_every_process_and_on_every_road(tmp_path):
    def build(d):
        put_graph(d, GROUP_NODES, GROUP_EDGES)

    # Each road is asked in this process and in fresh ones: processes hash
    # differently, and neither the groups' order nor the value a group of
    # 1 and 1.0 shows may follow the hash.
    fresh = [group_answers_in_process() for _ in range(3)]
    assert fresh[0] == fresh[1] == fresh[2]
    dbs = roads(tmp_path, build, ["CREATE INDEX ON d USING btree (g)"])
    try:
        for name, d in dbs:
            # compacted files keep the member and edge orders
            assert [payloads(d.query(q)) for q in GROUP_QUERIES] == fresh[0], name
        path = str(tmp_path / "compacted")
        dict(dbs)["compacted"].close()
        assert group_answers_in_process(path) == group_answers_in_process(path) == fresh[0]
    finally:
        close_all(dbs)
    rows = [json.loads(p) for p in fresh[0][0]]
    # one group for 1 and 1.0, one for null and missing
    assert sorted(r["n"] for r in rows) == [1, 1, 1, 1, 2, 2, 2, 2]


# ---- WITH: a column named again in the next pattern is that column's node ----

WITH_NODES = [("p/a", {"n": "a"}), ("p/b", {"n": "b"}), ("p/c", {"n": "c"}), ("q/x", {"n": "x"}), ("q/y", {"n": "y"})]
WITH_EDGES = [("p/a", "q/x", "t"), ("p/b", "q/y", "t"), ("p/c", "q/x", "t"),
              ("q/x", "p/a", "u"), ("q/x", "p/b", "u"), ("q/y", "p/c", "u"), ("q/y", "p/b", "u")]


@pytest.mark.parametrize("sql,expected", [
    # a -> x -> a closes; b -> y -> b closes; c -> x does not lead back to c
    ("SELECT a.n AS a, b.n AS b FROM MATCH (a:p)-[:t]->(b) WITH a AS a, b AS b MATCH (b)-[:u]->(a)",
     [{"a": "a", "b": "x"}, {"a": "b", "b": "y"}]),
    # the same through two hops of the next pattern, and with a label on it
    ("SELECT a.n AS a FROM MATCH (a:p)-[:t]->(b) WITH a AS a MATCH (a)-[:t]->(m)-[:u]->(a)",
     [{"a": "a"}, {"a": "b"}]),
    ("SELECT a.n AS a FROM MATCH (a:p)-[:t]->(b) WITH a AS a MATCH (m:q)-[:u]->(a:p)",
     [{"a": "a"}, {"a": "b"}, {"a": "b"}, {"a": "c"}]),
    # a hop of a range goes the general way: the same join
    ("SELECT a.n AS a FROM MATCH (a:p)-[:t]->(b) WITH a AS a, b AS b MATCH (b)-[:u*1..1]->(a)",
     [{"a": "a"}, {"a": "b"}]),
    # a column that holds no node reaches nothing
    ("SELECT a FROM MATCH (a:p)-[:t]->(b) WITH a.n AS a, b AS b MATCH (b)-[:u]->(a)", []),
])
def test_with_column_named_again_is_the_same_node(tmp_path, sql, expected):
    dbs = roads(tmp_path, lambda d: put_graph(d, WITH_NODES, WITH_EDGES))
    try:
        for name, d in dbs:
            got = [json.loads(p) for p in payloads(d.query(sql))]
            key = lambda r: json.dumps(r, sort_keys=True)  # noqa: E731
            assert sorted(got, key=key) == sorted(expected, key=key), name
    finally:
        close_all(dbs)


def test_with_column_named_by_an_edge_variable_is_refused():
    with morvane.DB() as d:
        put_graph(d, WITH_NODES, WITH_EDGES)
        with pytest.raises(OSError, match="edge variable 'r' names a WITH column"):
            d.query("SELECT a.n FROM MATCH (a:p)-[r:t]->(b) WITH r AS r, b AS b MATCH (b)-[r:u]->(c)")


# ---- HAVING on the group of null and missing values -----------------------------

def having_docs(first_missing):
    docs = [{"_key": "m"}, {"_key": "z", "g": None}]
    docs = docs if first_missing else docs[::-1]
    return docs + [{"_key": "k", "g": 1}, {"_key": "l", "g": "x"}]


@pytest.mark.parametrize("cond,groups", [
    ("g = NULL", [None]), ("g IN (NULL)", [None]), ("g IN (NULL, 1)", [None, 1]),
    ("g != NULL", [1, "x"]), ("g <> NULL", [1, "x"]), ("k = NULL", [None]),
])
@pytest.mark.parametrize("first_missing", [True, False])
def test_having_on_the_null_group_answers_as_null(tmp_path, cond, groups, first_missing):
    def build(d):
        for doc in having_docs(first_missing):
            d.put("t/" + doc["_key"], json.dumps(dict(doc, _collection="t")))

    sql = f"SELECT g AS k, COUNT(*) AS n FROM t GROUP BY g HAVING {cond}"
    dbs = roads(tmp_path, build, ["CREATE INDEX ON t USING btree (g)", "CREATE INDEX ON t USING hash (g)"])
    try:
        for name, d in dbs:
            got = [json.loads(p).get("k") for p in payloads(d.query(sql))]
            assert sorted(got, key=json.dumps) == sorted(groups, key=json.dumps), name
    finally:
        close_all(dbs)


# ---- exact SUM and AVG, MIN and MAX with the winner's kind ----------------------

BIG = 2 ** 63 - 1


@pytest.mark.parametrize("values,expected", [
    ([BIG, 1, -2 ** 63], {"s": 0.0, "lo": -2 ** 63, "hi": BIG}),
    ([2 ** 53 + 1, 1], {"s": 9007199254740994.0, "lo": 1, "hi": 2 ** 53 + 1}),
    ([2 ** 64 - 1, -(2 ** 63), 2 ** 53 + 1, 0.5], {"s": float(2 ** 64 - 1 - 2 ** 63 + 2 ** 53 + 1) + 0.5,
                                                    "lo": -(2 ** 63), "hi": 2 ** 64 - 1}),
    ([30, 20], {"s": 50.0, "lo": 20, "hi": 30}),
    ([30.0, 20], {"s": 50.0, "lo": 20, "hi": 30.0}),
    # of members equal in value the integer shows, whichever comes first
    ([30.0, 30, 1.5], {"s": 61.5, "lo": 1.5, "hi": 30}),
    ([-0.0, 0, -0.0], {"s": 0.0, "lo": 0, "hi": 0}),
    ([-0.0, 0.0], {"s": 0.0, "lo": 0.0, "hi": 0.0}),
    ([2 ** 53, 2 ** 53 + 1, 9007199254740992.0], {"s": 27021597764222977.0, "lo": 2 ** 53, "hi": 2 ** 53 + 1}),
])
@pytest.mark.parametrize("reverse", [False, True])
def test_sums_are_exact_and_extremes_keep_their_kind(tmp_path, values, expected, reverse):
    values = values[::-1] if reverse else values

    def build(d):
        d.put("hub/h", '{"_collection": "hub"}')
        for i, v in enumerate(values):
            d.put(f"n/{i}", json.dumps({"_collection": "n", "v": v, "g": 1}))
            d.link_meta("hub/h", f"n/{i}", "has", json.dumps({"v": v}))

    n = len(values)
    exact_avg = expected["s"] / n
    items = "SUM({0}) AS s, AVG({0}) AS a, MIN({0}) AS lo, MAX({0}) AS hi"
    queries = {
        f"SELECT {items.format('v')} FROM n": None,
        f"SELECT {items.format('v')} FROM n WHERE g = 1": None,
        f"SELECT g, {items.format('v')} FROM n GROUP BY g": 1,
        # graph patterns: over paths, over an edge's attributes (streamed),
        # grouped, over a WITH column, and over several sources
        f"SELECT {items.format('b.v')} FROM MATCH (h:hub)-[:has]->(b:n)": None,
        f"SELECT {items.format('e.v')} FROM MATCH (h:hub)-[e:has]->(b)": None,
        f"SELECT b.g AS g, {items.format('b.v')} FROM MATCH (h:hub)-[:has]->(b:n) GROUP BY b.g": 1,
        f"SELECT {items.format('x')} FROM MATCH (b:n) WITH b.v AS x MATCH (h:hub)": None,
        "SELECT s, a, lo, hi FROM MATCH (b:n) WITH SUM(b.v) AS s, AVG(b.v) AS a, MIN(b.v) AS lo, MAX(b.v) AS hi "
        "MATCH (h:hub)": None,
        f"SELECT {items.format('b.v')} FROM hub h, n b": None,
    }
    dbs = roads(tmp_path, build, ["CREATE INDEX ON n USING btree (v)",
                                  "CREATE INDEX ON n USING btree (g)", "CREATE INDEX ON n USING hash (g)"])
    try:
        for name, d in dbs:
            for sql, g in queries.items():
                [row] = [json.loads(p) for p in payloads(d.query(sql))]
                want = dict(expected, a=exact_avg, **({"g": g} if g else {}))
                assert row == want, (name, sql)
                # (an edge column reads a float with no fraction back as an
                # integer, as `e.v` itself reads)
                for k in ("lo", "hi"):
                    if "e.v" not in sql:
                        assert type(row[k]) is type(expected[k]), (name, sql, k)
            # arithmetic gives floats
            [row] = [json.loads(p) for p in payloads(d.query(
                "SELECT MIN(b.v * 1) AS lo, MAX(b.v + 0) AS hi FROM MATCH (h:hub)-[:has]->(b:n)"))]
            assert (type(row["lo"]), type(row["hi"])) == (float, float), name
    finally:
        close_all(dbs)


# ---- integer minus zero ---------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT * FROM z", "SELECT v FROM z", "SELECT v AS w FROM z", "SELECT DISTINCT v FROM z",
    "SELECT v, COUNT(*) AS n FROM z GROUP BY v", "SELECT o->'v' AS w FROM z", "SELECT o->>'v' AS w FROM z",
    "SELECT a FROM z", "SELECT * FROM z WHERE v = 0",
])
def test_integer_minus_zero_reads_as_an_integer(tmp_path, sql):
    def build(d):
        d.put("z/1", '{"_collection": "z", "v": -0, "o": {"v": -0}, "a": [-0, -0.0]}')

    dbs = roads(tmp_path, build, ["CREATE INDEX ON z USING btree (v)", "CREATE INDEX ON z USING hash (v)"])
    try:
        for name, d in dbs:
            [text] = payloads(d.query(sql))
            assert "-0," not in text and "-0}" not in text and '"-0.0"' not in text, (name, text)
            row = json.loads(text)
            for k in ("v", "w"):
                if k in row and not isinstance(row[k], str):
                    assert row[k] == 0 and type(row[k]) is int, (name, text)
            if "a" in row:
                assert [type(x) for x in row["a"]] == [int, float], (name, text)
            assert '"v": -0' in d.get("z/1"), name
    finally:
        close_all(dbs)


# ---- v.* of a pattern without hops ----------------------------------------------

@pytest.mark.parametrize("sql,expected", [
    ("SELECT v.* FROM MATCH (v:c) WHERE v.n = 1", [{"n": 1, "s": "a"}]),
    ("SELECT v.*, v.n AS k FROM MATCH (v:c) WHERE v.n = 2", [{"n": 2, "s": "b", "k": 2}]),
    ("SELECT v FROM MATCH (v:c) WHERE v.n = 1", [{"v": {"n": 1, "s": "a"}}]),
    ("SELECT w.* FROM MATCH (v:c) WHERE v.n = 1 WITH v AS w MATCH (w:c)", [{"n": 1, "s": "a"}]),
])
def test_star_of_a_pattern_without_hops_spreads_the_node(tmp_path, sql, expected):
    def build(d):
        d.put("c/1", '{"_collection": "c", "n": 1, "s": "a"}')
        d.put("c/2", '{"_collection": "c", "n": 2, "s": "b"}')

    system = ("_collection", "_created_unix", "_id", "_key", "_updated_unix")
    dbs = roads(tmp_path, build)
    try:
        for name, d in dbs:
            got = [json.loads(p) for p in payloads(d.query(sql))]
            for r in got:
                for k in system:
                    assert r.pop(k, None) is not None or "v" in r, (name, r)
                if "v" in r:
                    r["v"] = {k: x for k, x in r["v"].items() if k not in system}
            assert got == expected, name
    finally:
        close_all(dbs)


# ---- edge attributes that change kind -------------------------------------------

def test_edge_attribute_of_another_kind_keeps_its_value(tmp_path):
    metas = [{"w": True}, {"w": 5}, {"w": 2.5}, {"w": False}, {"w": 2 ** 53 + 1}, {"w": 7, "x": "s"},
             {"x": 1}, {"w": None}]

    def build(d):
        for i, m in enumerate(metas):
            d.link_meta("a/1", f"b/{i}", "r", json.dumps(m))
            d.put(f"b/{i}", json.dumps({"_collection": "b", "i": i}))
        d.put("a/1", '{"_collection": "a"}')

    dbs = roads(tmp_path, build)
    try:
        for name, d in dbs:
            got = {json.loads(p)["i"]: json.loads(p)["w"]
                   for p in payloads(d.query("SELECT b.i AS i, e.w AS w FROM MATCH (a:a)-[e:r]->(b)"))}
            assert got == {i: m.get("w") for i, m in enumerate(metas)}, name
            for i, m in enumerate(metas):
                if "w" in m and m["w"] is not None:
                    assert type(got[i]) is type(m["w"]), (name, i)
            [s] = payloads(d.query("SELECT SUM(e.w) AS s, COUNT(e.w) AS n FROM MATCH (a:a)-[e:r]->(b)"))
            assert json.loads(s) == {"s": float(5 + 2.5 + 2 ** 53 + 1 + 7), "n": 6}, name
    finally:
        close_all(dbs)


# ---- UPDATE stores a string holding JSON as INSERT does --------------------------

@pytest.mark.parametrize("text,stored", [
    ("[1,2]", [1, 2]), ('{"a": 1}', {"a": 1}), (" [\"x\"] ", ["x"]), ("[1,", "[1,"), ("plain", "plain"),
])
def test_update_stores_json_text_as_insert_does(tmp_path, text, stored):
    def build(d):
        d.execute("INSERT INTO t (_key, f) VALUES ('i', $1)", [text])
        d.execute("INSERT INTO t (_key, f) VALUES ('u', 0), ('w', 0)")
        d.execute("UPDATE t SET f = $1 WHERE _key = 'u'", [text])
        d.execute("UPDATE t SET f = $1, _collection = 't' WHERE _key = 'w'", [text])

    dbs = roads(tmp_path, build)
    try:
        for name, d in dbs:
            for key in "iuw":
                assert json.loads(d.get(f"t/{key}"))["f"] == stored, (name, key)
            got = [json.loads(p) for p in payloads(d.query("SELECT _key, f FROM t ORDER BY _key"))]
            assert got == [{"_key": k, "f": stored} for k in "iuw"], name
    finally:
        close_all(dbs)


def test_update_with_a_list_of_numbers_still_writes_a_vector():
    with morvane.DB() as d:
        d.execute("INSERT INTO t (_key, f) VALUES ('u', 0)")
        d.execute("UPDATE t SET f = [1, 2] WHERE _key = 'u'")
        d.execute("UPDATE t SET g = '[1, 2]' WHERE _key = 'u'")
        # the list is the field's vector, the document keeps its old value
        doc = json.loads(d.get("t/u"))
        assert doc["f"] == 0 and doc["g"] == [1, 2]


# ---- `=` through a hash index, as the index's writes go on ---------------------

# Values equal across kinds (1 and 1.0, 0 and -0.0, 2**53 and its float), a
# value shared by several nodes, and values no node holds.
EQ_VALUES = [1, 1.0, 3, 0, -0.0, -5, -5.0, 2 ** 53, 2 ** 53 + 1, 9007199254740992.0, 2 ** 64 - 1, 1e300, 0.5,
             "a", "b", "", None, True, False, "zz", 7, "q"]


def eq_answers(d):
    return [sorted(json.loads(p)["_key"] for p in payloads(d.query("SELECT * FROM h WHERE v = $1", [v])))
            for v in EQ_VALUES]


def test_equality_through_a_hash_index_answers_as_a_scan(tmp_path):
    values = [1, 1.0, 3, 3, 0, -0.0, -5, 2 ** 53, 9007199254740992.0, 2 ** 53 + 1, 2 ** 64 - 1, 1e300, 0.5,
              "a", "a", "b", "", None, True, False, [1], {"x": 1}]

    def build(d):
        for i, v in enumerate(values):
            d.put(f"h/n{i}", json.dumps({"_collection": "h", "v": v}))
        d.put("h/none", '{"_collection": "h"}')

    # Each step's writes move nodes between values that one node, several
    # nodes and no node hold, by every kind of write.
    steps = [
        lambda d: d.put("h/n2", '{"_collection": "h", "v": "q"}'),
        lambda d: d.execute("UPDATE h SET v = $1 WHERE _key = $2", [7, "n14"]),
        lambda d: d.execute("UPDATE h SET v = $1 WHERE _key IN ($2, $3)", ["a", "n0", "n1"]),
        lambda d: d.remove("h/n13"),
        lambda d: d.execute("DELETE FROM h WHERE _key = $1", ["n3"]),
        lambda d: d.execute("INSERT INTO h (_key, v) VALUES ($1, $2), ($3, $4)", ["m1", 3, "m2", 1.0]),
        lambda d: d.put("h/n7", '{"_collection": "other", "v": 1}'),
        lambda d: (d.execute("BEGIN"), d.put("h/n4", '{"_collection": "h", "v": 3.0}'),
                   d.execute("UPDATE h SET v = $1 WHERE _key = $2", ["b", "m1"]), d.execute("COMMIT")),
        lambda d: (d.execute("BEGIN"), d.remove("h/n15"), d.execute("ROLLBACK")),
        lambda d: d.put("h/n2", '{"_collection": "h", "v": "zz"}'),
    ]
    dbs = roads(tmp_path, build, ["CREATE INDEX ON h USING hash (v)", "CREATE INDEX ON h USING btree (v)"])
    try:
        want = eq_answers(dbs[0][1])
        assert want[EQ_VALUES.index("a")] == ["n13", "n14"] and want[EQ_VALUES.index(1)] == ["n0", "n1"]
        for name, d in dbs:
            assert eq_answers(d) == want, name
        for step in steps:
            for _, d in dbs:
                step(d)
            want = eq_answers(dbs[0][1])
            for name, d in dbs[1:]:
                assert eq_answers(d) == want, (name, step)
        assert want[EQ_VALUES.index("a")] == ["n0", "n1"] and want[EQ_VALUES.index("zz")] == ["n2"]
    finally:
        close_all(dbs)
