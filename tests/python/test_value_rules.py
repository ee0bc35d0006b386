"""Values answer the same on every road: no index, a B-tree or hash index
(which also serves the index-only GROUP BY and the index aggregates), a
database reopened from its log, and one reopened after compaction."""
import json
import os

import pytest

import morvane

MISSING = object()

# (key, n, s): n mixes integers, floats of the same value, both zeros, two
# integers one float apart beyond 2^53, null, a missing field, a numeric text
# and a fraction; s mixes strings (upper and lower case), null, missing, a
# number and an array.
DOCS = [
    ("a", 3, "apple"), ("b", 3.0, "melon"), ("c", 4, "fig"), ("d", -0.0, "zoo"), ("e", 0, "Apple"),
    ("f", None, None), ("g", MISSING, MISSING), ("h", 9007199254740993, "m"), ("i", 9007199254740992, "mango"),
    ("j", "3", 5), ("k", 2.5, ["x"]),
]
KEYS = [k for k, *_ in DOCS]
ROADS = ["scan", "btree", "hash", "reopened", "compacted"]


def put_docs(db):
    db.put("hub/x", json.dumps({"_collection": "hub"}))
    for key, n, s in DOCS:
        doc = {"_collection": "t"}
        for field, v in (("n", n), ("s", s)):
            if v is not MISSING:
                doc[field] = v
        db.put(f"t/{key}", json.dumps(doc))
        db.link(f"t/{key}", "hub/x", "to")


def open_road(road, tmp_path, fill=put_docs, fields=("n", "s")):
    """A database filled by `fill` and indexed on `fields` as the road says:
    in memory without an index or with one of each kind, or on disk with a
    B-tree index, reopened from its log or after compaction."""
    if road in ("scan", "btree", "hash"):
        db = morvane.DB()
        fill(db)
        if road != "scan":
            for f in fields:
                db.execute(f"CREATE INDEX ON t USING {road} ({f})")
        return db
    path = str(tmp_path / road)
    with morvane.DB(path) as db:
        fill(db)
        for f in fields:
            db.execute(f"CREATE INDEX ON t USING btree ({f})")
        if road == "compacted":
            db.compact()
    return morvane.DB(path)


@pytest.fixture(params=ROADS)
def db(request, tmp_path):
    d = open_road(request.param, tmp_path)
    yield d
    d.close()


def keys(db, where):
    return sorted(h.slug.split("/", 1)[1] for h in db.query(f"SELECT _key FROM t WHERE {where}"))


def texts(db, sql):
    return [h.payload for h in db.query(sql)]


def but(*excluded):
    return [k for k in KEYS if k not in excluded]


# ---- 1. Integer literals are exact; numbers compare by exact value -------------

@pytest.mark.parametrize("where,expected", [
    ("n = 9007199254740992", ["i"]),
    ("n = 9007199254740993", ["h"]),
    ("n > 9007199254740992", ["h"]),
    ("n >= 9007199254740993", ["h"]),
    ("n < 9007199254740993 AND n > 4", ["i"]),
    ("n = 9007199254740992.0", ["i"]),  # the float 2^53 equals the integer 2^53 only
    ("n BETWEEN 9007199254740992 AND 9007199254740993", ["h", "i"]),
    ("n IN (9007199254740993, 4)", ["c", "h"]),
    ("n = 3", ["a", "b"]),
    ("n = 3.0", ["a", "b"]),
    ("n = 3e0", ["a", "b"]),
    ("n = 25E-1", ["k"]),
    ("n = 0", ["d", "e"]),
    ("n = -0", ["d", "e"]),
    ("n = -0.0", ["d", "e"]),
    ("n > -1 AND n < 1", ["d", "e"]),
    ("n != 3", but("a", "b")),
    ("n = '3'", ["j"]),
])
def test_numbers_compare_by_exact_value(db, where, expected):
    assert keys(db, where) == expected


def test_number_literals_are_stored_as_written(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.execute("INSERT INTO w (_key, i, big, neg, f, e, small) "
                   "VALUES ('x', 30, 18446744073709551615, -9223372036854775808, 30.0, 2.5E3, 1e-05)")
        db.execute("UPDATE w SET j = 7 WHERE _key = 'x'")
    with morvane.DB(path) as db:
        doc = db.get("w/x")
        for part in ('"i":30,', '"big":18446744073709551615,', '"neg":-9223372036854775808,', '"f":30.0,',
                     '"e":2500.0,', '"small":0.00001,', '"j":7}'):
            assert part in doc, part
        # A float's repr (exponent form) reads back as that float.
        assert db.query("SELECT _key FROM w WHERE small = 1e-05 AND e = 2500 AND big = 18446744073709551615")


def test_vectors_written_with_exponents(db):
    # Python's repr writes small floats with an exponent; such a vector reads
    # in SQL as written.
    vec = [1e-05, 2.5e-07, 0.5]
    db.execute(f"INSERT INTO t (_key, emb) VALUES ('v', {vec!r})")
    hits = db.query(f"SELECT _key FROM t ORDER BY emb <-> {vec!r} LIMIT 1")
    assert [h.slug for h in hits] == ["t/v"]


def test_array_elements_compare_by_value(db):
    db.put("t/arr", json.dumps({"_collection": "t", "v": [1, 2.5]}))
    for where in ("v @> [1]", "v @> [1.0, 2.5]", "v = ANY([[1, 2.5]])"):
        assert db.query(f"SELECT _key FROM t WHERE {where}"), where
    assert not db.query("SELECT _key FROM t WHERE v @> [2]")


# ---- 2. Numbers group by value ------------------------------------------------

GROUPS = {
    # group by n: the first member of each group shows its value as stored
    # (3 before 3.0, -0.0 before 0); missing and null are one group, shown
    # as its first member (f, which holds null)
    "SELECT n, COUNT(*) AS c FROM t GROUP BY n": [
        '{"c":2,"n":3}', '{"c":1,"n":4}', '{"c":2,"n":-0.0}', '{"c":2,"n":null}', '{"c":1,"n":9007199254740993}',
        '{"c":1,"n":9007199254740992}', '{"c":1,"n":"3"}', '{"c":1,"n":2.5}'],
    "SELECT n, SUM(n) AS total FROM t GROUP BY n": [
        '{"n":3,"total":6.0}', '{"n":4,"total":4.0}', '{"n":-0.0,"total":0.0}', '{"n":null,"total":0.0}',
        '{"n":9007199254740993,"total":9007199254740992.0}', '{"n":9007199254740992,"total":9007199254740992.0}',
        '{"n":"3","total":0.0}', '{"n":2.5,"total":2.5}'],
    "SELECT DISTINCT n FROM t": [
        '{"n":3}', '{"n":4}', '{"n":-0.0}', '{"n":null}', '{"n":9007199254740993}', '{"n":9007199254740992}',
        '{"n":"3"}', '{"n":2.5}'],
    "SELECT COUNT(DISTINCT n) AS d FROM t": ['{"d":7}'],
    "SELECT n, COUNT(DISTINCT n) AS d FROM t GROUP BY n HAVING COUNT(*) > 1": [
        '{"d":1,"n":3}', '{"d":1,"n":-0.0}', '{"d":0,"n":null}'],
}


@pytest.mark.parametrize("sql", list(GROUPS))
def test_numbers_group_by_value(db, sql):
    # Group order follows the road (first appearance, or index key order).
    assert sorted(texts(db, sql)) == sorted(GROUPS[sql])


@pytest.mark.parametrize("sql,expected", [
    # the groups and first values of a single source
    ("SELECT a.n, COUNT(*) AS c FROM t a, hub h GROUP BY a.n", [
        '{"a.n":3,"c":2}', '{"a.n":4,"c":1}', '{"a.n":-0.0,"c":2}', '{"a.n":null,"c":2}',
        '{"a.n":9007199254740993,"c":1}', '{"a.n":9007199254740992,"c":1}', '{"a.n":"3","c":1}',
        '{"a.n":2.5,"c":1}']),
    ("SELECT x.n, COUNT(*) AS c FROM MATCH (x:t)-[:to]->(y:hub), hub h GROUP BY x.n", [
        '{"c":2,"x.n":3}', '{"c":1,"x.n":4}', '{"c":2,"x.n":-0.0}', '{"c":2,"x.n":null}',
        '{"c":1,"x.n":9007199254740993}', '{"c":1,"x.n":9007199254740992}', '{"c":1,"x.n":"3"}',
        '{"c":1,"x.n":2.5}']),
    ("SELECT a.n, COUNT(DISTINCT a.n) AS d FROM t a, hub h WHERE a.n < 4 GROUP BY a.n",
     ['{"a.n":3,"d":1}', '{"a.n":-0.0,"d":1}', '{"a.n":2.5,"d":1}']),
    ("SELECT COUNT(DISTINCT a.n) AS d FROM t a, hub h", ['{"d":7}']),
])
def test_several_sources_group_numbers_by_value(db, sql, expected):
    assert sorted(texts(db, sql)) == sorted(expected)


@pytest.mark.parametrize("sql,expected", [
    # groups sort as rows do: missing and null first ascending and last
    # descending, numbers by value, strings after numbers
    ("SELECT n, COUNT(*) AS c FROM t GROUP BY n ORDER BY n", [
        '{"c":2,"n":null}', '{"c":2,"n":-0.0}', '{"c":1,"n":2.5}', '{"c":2,"n":3}', '{"c":1,"n":4}',
        '{"c":1,"n":9007199254740992}', '{"c":1,"n":9007199254740993}', '{"c":1,"n":"3"}']),
    ("SELECT n, COUNT(*) AS c FROM t GROUP BY n ORDER BY n DESC LIMIT 3", [
        '{"c":1,"n":"3"}', '{"c":1,"n":9007199254740993}', '{"c":1,"n":9007199254740992}']),
    ("SELECT n, COUNT(*) AS c FROM t GROUP BY n ORDER BY c DESC, n LIMIT 3", [
        '{"c":2,"n":null}', '{"c":2,"n":-0.0}', '{"c":2,"n":3}']),
])
def test_groups_in_order(db, sql, expected):
    assert texts(db, sql) == expected


@pytest.mark.parametrize("road", ROADS)
def test_a_group_shows_its_first_value(tmp_path, road):
    # Which value a group shows depends on which member comes first, not on
    # the road: here the float 3.0 and the integer 0 come first.
    def fill(db):
        for i, v in enumerate([3.0, 3, 0, -0.0]):
            db.put(f"t/{i}", json.dumps({"_collection": "t", "n": v}))
    with open_road(road, tmp_path, fill, ("n",)) as db:
        got = sorted(texts(db, "SELECT n, COUNT(*) AS c FROM t GROUP BY n"))
        assert got == ['{"c":2,"n":0}', '{"c":2,"n":3.0}']


# ---- 3. NULL against a missing field, and stored kinds through an index --------

@pytest.mark.parametrize("where,expected", [
    ("n = NULL", ["f"]),
    ("n IN (NULL)", ["f"]),
    ("n IN (NULL, 4)", ["c", "f"]),
    ("n != NULL", but("f")),
    ("NOT n = NULL", but("f")),
    ("n NOT IN (NULL)", but("f")),
    ("n IS NULL", ["f", "g"]),
    ("n IS NOT NULL", but("f", "g")),
    ("n = ANY([NULL])", ["f"]),
])
def test_null_matches_a_stored_null_only(db, where, expected):
    assert keys(db, where) == expected


def case_keys(db, sql, column):
    return sorted(r[column] for r in map(json.loads, texts(db, sql)) if r["y"] == 1)


@pytest.mark.parametrize("cond", [
    "n = NULL", "n != NULL", "s = NULL", "n != 3", "n = 3", "s != 'apple'", "s != 5", "n <= 3", "s > 'm'",
    "s ILIKE 'a%'",
])
def test_case_tests_as_the_where_of_its_statement(db, cond):
    # A plain SELECT's CASE takes the plain rule, a missing field included;
    # a graph pattern's CASE takes the graph rule its WHERE takes.
    plain = case_keys(db, f"SELECT _key, CASE WHEN {cond} THEN 1 ELSE 0 END AS y FROM t", "_key")
    assert plain == keys(db, cond)
    walk = "FROM MATCH (x:t)-[:to]->(h)"
    where = sorted(json.loads(r)["x._key"] for r in texts(db, f"SELECT x._key {walk} WHERE x.{cond}"))
    graph = case_keys(db, f"SELECT x._key, CASE WHEN x.{cond} THEN 1 ELSE 0 END AS y {walk}", "x._key")
    assert graph == where


@pytest.mark.parametrize("cond", ["s = [1, 2]", "s != [1, 2]", "s = [2.0, 1]"])
def test_several_sources_test_arrays_as_a_plain_where(cond):
    db = morvane.DB()
    db.put("hub/x", json.dumps({"_collection": "hub"}))
    for key, s in [("p", [1, 2]), ("q", [1.0, 2]), ("r", [2, 1]), ("u", 3)]:
        db.put(f"t/{key}", json.dumps({"_collection": "t", "s": s}))
    joined = sorted(json.loads(r)["x._key"] for r in texts(db, f"SELECT x._key FROM t x, hub h WHERE x.{cond}"))
    assert joined == keys(db, cond)


def put_nulls(db):
    for i, v in enumerate([None, MISSING, 1, None, MISSING, 2, [1], None, MISSING]):
        doc = {"_collection": "t", "i": i, "m": i % 2}
        if v is not MISSING:
            doc["n"] = v
        db.put(f"t/k{i}", json.dumps(doc))


@pytest.mark.parametrize("sql,expected", [
    # ascending: missing (1, 4, 8), null (0, 3, 7), numbers, then the array
    ("SELECT i FROM t ORDER BY n", [1, 4, 8, 0, 3, 7, 2, 5, 6]),
    ("SELECT i FROM t ORDER BY n LIMIT 3 OFFSET 2", [8, 0, 3]),
    ("SELECT i FROM t ORDER BY n DESC", [5, 2, 0, 3, 7, 1, 4, 8, 6]),
    ("SELECT i FROM t ORDER BY n DESC LIMIT 2 OFFSET 4", [7, 1]),
    ("SELECT i FROM t WHERE m = 0 ORDER BY n LIMIT 4", [4, 8, 0, 2]),
    ("SELECT i FROM t WHERE m = 0 ORDER BY n DESC LIMIT 3", [2, 0, 4]),
    ("SELECT i FROM t WHERE n IS NULL ORDER BY n LIMIT 4", [1, 4, 8, 0]),
    ("SELECT i FROM t WHERE n != 1 ORDER BY n DESC LIMIT 4", [5, 0, 3, 7]),
    ("SELECT i FROM t ORDER BY n, i DESC", [8, 4, 1, 7, 3, 0, 2, 5, 6]),
])
@pytest.mark.parametrize("road", ROADS)
def test_missing_sorts_before_null_on_every_road(tmp_path, road, sql, expected):
    with open_road(road, tmp_path, put_nulls, ("n",)) as db:
        assert [json.loads(t)["i"] for t in texts(db, sql)] == expected


def test_values_read_through_an_index_keep_their_kind(db):
    got = sorted(texts(db, "SELECT m.n, COUNT(*) AS c FROM MATCH (m:t)-[:to]->(x) GROUP BY m.n"))
    assert '{"c":2,"m.n":3}' in got and '{"c":1,"m.n":9007199254740993}' in got
    assert not any('"m.n":3.0' in g for g in got)


# ---- 4. COUNT(field) counts values of any kind ---------------------------------

@pytest.mark.parametrize("sql,expected", [
    # s holds 9 values (strings, a number, an array), null in f, nothing in g
    ("SELECT COUNT(s) AS s, COUNT(n) AS n, COUNT(*) AS all FROM t", ['{"all":11,"n":9,"s":9}']),
    ("SELECT COUNT(s) AS s FROM t WHERE n >= 3", ['{"s":5}']),
    ("SELECT COUNT(nothing) AS c FROM t", ['{"c":0}']),
    # SUM, AVG, MIN and MAX read numbers only
    ("SELECT SUM(s) AS sum, AVG(s) AS avg, MIN(s) AS lo, MAX(s) AS hi FROM t",
     ['{"avg":5.0,"hi":5,"lo":5,"sum":5.0}']),
    ("SELECT n, COUNT(s) AS c FROM t WHERE n >= 3 GROUP BY n", None),
])
def test_count_counts_values_of_any_kind(db, sql, expected):
    got = sorted(texts(db, sql))
    if expected is None:
        expected = ['{"c":1,"n":4}', '{"c":1,"n":9007199254740992}', '{"c":1,"n":9007199254740993}',
                    '{"c":2,"n":3}']
    assert got == sorted(expected)


def test_index_only_group_count_sees_unindexed_values(db):
    # k's s is an array, which no index key holds; it is still a value.
    got = sorted(texts(db, "SELECT n, COUNT(s) AS c, COUNT(*) AS all FROM t GROUP BY n"))
    assert '{"all":1,"c":1,"n":2.5}' in got and '{"all":2,"c":0,"n":null}' in got


# ---- 5. String ranges -----------------------------------------------------------

@pytest.mark.parametrize("where,expected", [
    ("s > 'm'", ["b", "d", "i"]),
    ("s >= 'm'", ["b", "d", "h", "i"]),
    ("s < 'B'", ["e"]),  # bytewise: upper case before lower case
    ("s <= 'apple'", ["a", "e"]),
    ("s BETWEEN 'a' AND 'g'", ["a", "c"]),
    ("s BETWEEN 'm' AND 'mango'", ["h", "i"]),
    ("s > 'm' AND s < 'n'", ["b", "i"]),
    ("s > 1", ["j"]),  # a number bound takes numbers only
    ("n < 'a'", ["j"]),  # a string bound takes strings only
    ("s BETWEEN 1 AND 'z'", []),  # bounds of two kinds match nothing
    ("s > $1", ["b", "d", "i"]),
])
def test_string_ranges(db, where, expected):
    assert keys(db, where.replace("$1", "'m'")) == expected
    assert sorted(h.slug.split("/")[1] for h in db.query(f"SELECT _key FROM t WHERE {where}", ["m"])) == expected


def test_string_ranges_agree_with_case_order_by_and_having(db):
    rows = [json.loads(r) for r in texts(db, "SELECT _key, CASE WHEN s > 'm' THEN 1 ELSE 0 END AS big FROM t")]
    assert sorted(r["_key"] for r in rows if r["big"] == 1) == keys(db, "s > 'm'")
    ordered = [json.loads(r).get("s") for r in texts(db, "SELECT s FROM t WHERE s >= 'A' ORDER BY s")]
    assert ordered == ["Apple", "apple", "fig", "m", "mango", "melon", "zoo"]
    groups = sorted(texts(db, "SELECT s, COUNT(*) AS c FROM t GROUP BY s HAVING s > 'm'"))
    assert groups == ['{"c":1,"s":"mango"}', '{"c":1,"s":"melon"}', '{"c":1,"s":"zoo"}']


@pytest.mark.parametrize("sql,column", [
    ("SELECT _key FROM w ORDER BY s", "_key"),
    ("SELECT x._key FROM MATCH (x:w)-[:to]->(h) ORDER BY x.s", "x._key"),
    ("SELECT x._key FROM w x, hub h ORDER BY x.s", "x._key"),  # sorted by a column it does not return
])
def test_strings_sort_bytewise_on_every_form(sql, column):
    # A space and "!" sort below the end of a shorter string's JSON text.
    db = morvane.DB()
    db.put("hub/x", json.dumps({"_collection": "hub"}))
    for key, s in [("p", "a b"), ("q", "a"), ("r", "B"), ("u", "a!"), ("v", "ab")]:
        db.put(f"w/{key}", json.dumps({"_collection": "w", "s": s}))
        db.link(f"w/{key}", "hub/x", "to")
    rows = [json.loads(t) for t in texts(db, sql)]
    assert [r[column] for r in rows] == ["r", "q", "p", "u", "v"]
    assert all(list(r) == [column] for r in rows)


# ---- 6. An unterminated string literal is refused -----------------------------

@pytest.mark.parametrize("call,sql,quote", [
    ("query", "SELECT * FROM t WHERE s = 'abc", "'"),
    ("query", 'SELECT * FROM t WHERE s = "abc', '"'),
    ("execute", "INSERT INTO t (_key) VALUES ('x", "'"),
    ("execute", "DELETE FROM t WHERE s = 'it''s", "'"),
    ("explain", "SELECT * FROM t WHERE s = 'abc", "'"),
])
def test_an_unterminated_string_is_refused(db, call, sql, quote):
    before = db.node_count()
    with pytest.raises(OSError) as err:
        getattr(db, call)(sql)
    assert str(err.value) == f"unexpected end of input, expected {quote} to close the string literal"
    assert db.node_count() == before


# ---- 7. Row order across a reopen ---------------------------------------------

def test_rewrites_keep_row_order_across_reopen_and_compaction(tmp_path):
    path = str(tmp_path / "db")
    statements = [
        "UPDATE t SET n = 100 WHERE _key = 'b'",         # the in-place UPDATE
        "UPDATE t SET e = [1.5, 2] WHERE _key = 'c'",    # the UPDATE that rewrites whole documents
        "UPDATE t SET _collection = 'gone' WHERE _key = 'e'",  # leaves the collection
    ]
    queries = ["SELECT _key FROM t", "SELECT _key FROM t LIMIT 3", "SELECT n, COUNT(*) AS c FROM t",
               "SELECT _key FROM t WHERE n >= 0"]
    with morvane.DB(path) as db:
        put_docs(db)
        db.execute("CREATE INDEX ON t USING btree (n)")
        for sql in statements:
            db.execute(sql)
        db.put("t/d", json.dumps({"_collection": "t", "n": 7}))  # a put over an existing slug
        live = [texts(db, q) for q in queries]
    assert [json.loads(r)["_key"] for r in live[0]] == ["a", "b", "c", "d", "f", "g", "h", "i", "j", "k"]
    for step in ("reopened", "compacted", "reopened after compaction"):
        with morvane.DB(path) as db:
            assert [texts(db, q) for q in queries] == live, step
            if step == "compacted":
                db.compact()
                assert [texts(db, q) for q in queries] == live, step


# ---- an index saved in the older key form --------------------------------------

def test_an_index_saved_in_the_older_key_form_is_rebuilt(tmp_path):
    """Entries without "key_version" filed a missing field under Null and
    every number as a float; the open rebuilds them from the documents."""
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        put_docs(db)
        db.execute("CREATE INDEX ON t USING hash (n)")
        db.compact()
    snap_path = os.path.join(path, "snapshot.json")
    raw = open(snap_path, "rb").read()
    snap = json.loads(raw[16:])
    for rec in snap["btree_indexes"]:
        del rec["key_version"]
        old = {}
        for key, ids in rec["entries"]:
            if key == "Missing":
                key = "Null"
            elif isinstance(key, dict) and "Number" in key:
                key = {"Number": float(key["Number"])}
            old.setdefault(json.dumps(key), []).extend(ids)
        rec["entries"] = [[json.loads(k), ids] for k, ids in old.items()]
    body = json.dumps(snap, separators=(",", ":")).encode()
    with open(snap_path, "wb") as f:
        f.write(raw[:12] + b"\0\0\0\0" + body)  # no checksum recorded
    with morvane.DB(path) as db:
        assert keys(db, "n = NULL") == ["f"]
        assert keys(db, "n = 9007199254740993") == ["h"]
        assert '{"c":2,"n":3}' in texts(db, "SELECT n, COUNT(*) AS c FROM t GROUP BY n")


# ---- ties after rewrites that change a node's key -------------------------------

def put_and_rewrite(db):
    # Rewrites in place move k0 to key 1 and k3, k7 to key 2 while they keep
    # their places among the members.
    for i, v in enumerate([2, None, MISSING, 1, 2, MISSING, None, 1, 2]):
        doc = {"_collection": "t", "i": i}
        if v is not MISSING:
            doc["n"] = v
        db.put(f"t/k{i}", json.dumps(doc))
    db.put("t/k0", json.dumps({"_collection": "t", "i": 0, "n": 1}))
    db.put("t/k3", json.dumps({"_collection": "t", "i": 3, "n": 2}))
    db.execute("UPDATE t SET n = 2 WHERE i = 7")
    # Long key lists (their leaving ids are dropped when next read), with
    # every third node moved to the other key by a put or an UPDATE.
    for i in range(9, 90):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "i": i, "n": 5 + i % 2}))
    for i in range(9, 90, 3):
        if i % 2:
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "i": i, "n": 5}))
        else:
            db.execute(f"UPDATE t SET n = 6 WHERE i = {i}")


TIE_QUERIES = [
    "SELECT i FROM t WHERE n = 2",
    "SELECT i FROM t WHERE n = 2 LIMIT 2",
    "SELECT i FROM t ORDER BY n LIMIT 6",
    "SELECT i FROM t ORDER BY n DESC LIMIT 4",
    "SELECT i FROM t WHERE n >= 1 ORDER BY n LIMIT 3",
    "SELECT i, n FROM t WHERE n > 1 AND n < 5 ORDER BY n",
    "SELECT i FROM t WHERE n = 5",
    "SELECT i FROM t WHERE n >= 5 ORDER BY n DESC LIMIT 50",
]


@pytest.mark.parametrize("road", ["btree", "hash", "reopened", "compacted"])
def test_ties_after_rewrites_come_in_member_order(tmp_path, road):
    def answers(db):
        return [texts(db, q) for q in TIE_QUERIES]
    scan = morvane.DB()
    put_and_rewrite(scan)
    want = answers(scan)
    if road in ("btree", "hash"):
        db = morvane.DB()
        db.execute(f"CREATE INDEX ON t USING {road} (n)")  # declared first: the rewrites refile the keys
        put_and_rewrite(db)
        assert answers(db) == want
        return
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.execute("CREATE INDEX ON t USING btree (n)")
        put_and_rewrite(db)
        if road == "compacted":
            db.compact()
            assert answers(db) == want
    with morvane.DB(path) as db:
        assert answers(db) == want
