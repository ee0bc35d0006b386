import json

import pytest

from graph_cases import IN_MEMORY, graph_fixtures, put_graph, rows

BIG_PAD = "x" * 40000


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


NODES = [
    ("pn/a", {"name": "A", "age": 40, "tag": None, "n": 1, "geometry": point(0, 0), "bio": "chess club"}),
    ("pn/b", {"name": "B", "age": 20, "n": 1.0, "geometry": point(1, 0), "bio": "go"}),
    ("pn/c", {"name": "C", "age": "31", "tag": "x"}),
    ("pn/k", {"name": "PK", "age": 35, "bio": "chess"}),
    ("pn/big", {"name": "Big", "pad1": BIG_PAD, "age": 70, "pad2": BIG_PAD}),
    ("tp/k", {"name": "TK", "age": 50}),
]
EDGES = [
    ("pn/a", "pn/b", "knows", None), ("pn/b", "pn/a", "knows", None),
    ("pn/a", "pn/b", "rates", {"w": 1, "note": "first"}), ("pn/a", "pn/b", "rates", {"w": 2, "note": "second"}),
    ("pn/a", "tp/k", "likes", None), ("pn/a", "pn/c", "likes", None),
    ("pn/b", "pn/k", "likes", None), ("pn/b", "pn/big", "likes", None),
    ("pn/c", "pn/a", "likes", None),
    ("pn/c", "pn/c", "self", None), ("pn/c", "pn/c", "self", None),
    ("tp/k", "cut/x", "likes", None),
]


CUT_HEAD = '{"_collection":"cut","name":"Cut","s":"'
CUT_BODY = CUT_HEAD + "h" * (508 - len(CUT_HEAD)) + '\\"ag' + "h" * 100 + '","age":5,"pad":"' + "p" * 70000 + \
    '","zone":99,"tail":"'


def put_cut_record(db):
    """A record over 65,536 bytes whose first 512 and last 16,384 bytes, put
    side by side, would read "age":99 across the cut; its own age is 5."""
    db.put("cut/x", CUT_BODY + '"}')
    text = db.get("cut/x")
    after_cut = len(text) - (text.index('"zone":99') + len('"zon'))
    db.put("cut/x", CUT_BODY + "t" * (16384 - after_cut) + '"}')
    text = db.get("cut/x")
    assert text[508:512] == '\\"ag' and text[-16384:].startswith('e":99')


def build(db, variant):
    put_graph(db, NODES, [])
    put_cut_record(db)
    put_graph(db, [], EDGES)


# Compaction may store members and adjacency lists in another order, so a
# reopened database is checked for the same rows in any order where the
# answer's order follows storage order.
compacted, db = graph_fixtures(build)


def same(db, got, expected, prefix_of=None):
    """Equal lists; on a reopened database the same elements in any order
    (a cut list: as many elements, all from `prefix_of`)."""
    if id(db) in IN_MEMORY:
        assert got == expected
        return
    key = lambda v: json.dumps(v, sort_keys=True)  # noqa: E731
    if prefix_of is None:
        assert sorted(got, key=key) == sorted(expected, key=key)
    else:
        pool = [key(v) for v in prefix_of]
        assert len(got) == len(expected) and all(key(v) in pool for v in got)


def col(db, sql, name="b.name"):
    return [r.get(name) for r in rows(db, sql)]


LIKES = "FROM MATCH (a:pn)-[:likes]->(b)"


@pytest.mark.parametrize("sql,expected", [
    # start order, then adjacency order; a destination's label keeps only its
    # collection's members
    (f"SELECT b.name {LIKES}", ["TK", "C", "PK", "Big", "A"]),
    ("SELECT b.name FROM MATCH (a:pn)-[:likes]->(b:pn)", ["C", "PK", "Big", "A"]),
    ("SELECT b.name FROM MATCH (a:pn)-[:likes]->(b:tp)", ["TK"]),
    ("SELECT b.name FROM MATCH (a:pn)<-[:likes]-(b)", ["C", "A", "B", "B"]),
    ("SELECT b.name FROM MATCH ('pn/a')-[]->(b)", ["B", "B", "B", "TK", "C"]),
    ("SELECT b.name FROM MATCH ('pn/a')-[:knows*1..3]->(b)", ["B", "A", "B"]),
    ("SELECT b.name FROM MATCH ('pn/a')-[:knows*0..2]->(b)", ["B", "A"]),
    ("SELECT b.name FROM MATCH ('pn/a')-[:knows*1..2]->(b)", ["B", "A"]),
    ("SELECT b.name FROM MATCH ('pn/a')-[:knows*0]->(b)", []),
    ("SELECT c.name FROM MATCH ('pn/a')-[:knows]->(b)-[:likes]->(c)", ["PK", "Big"]),
    ("SELECT b.name FROM MATCH (a:nobody)-[:likes]->(b)", []),
    (f"SELECT b.name {LIKES} LIMIT 2", ["TK", "C"]),
])
def test_walk_order(db, sql, expected):
    full = ["TK", "C", "PK", "Big", "A"] if "LIMIT" in sql else None
    same(db, col(db, sql, sql.split()[1]), expected, full)


def test_tracked_depth_and_path_keys(db):
    got = rows(db, "SELECT b.name, e._depth, e._path_keys FROM MATCH ('pn/a')-[e:knows*1..3]->(b)")
    assert [(r["b.name"], r["e._depth"]) for r in got] == [("B", 1), ("A", 2), ("B", 3)]
    assert got[2]["e._path_keys"] == ["pn/a", "pn/b", "pn/a", "pn/b"]
    two = rows(db, "SELECT s._depth, s._path_keys FROM MATCH ('pn/a')-[:knows]->(b)-[s:likes]->(c)")
    same(db, two, [{"s._depth": 2, "s._path_keys": ["pn/a", "pn/b", "pn/k"]},
                   {"s._depth": 2, "s._path_keys": ["pn/a", "pn/b", "pn/big"]}])


WHERE_CASES = [
    ("b.age != 40", ["TK", "PK", "Big"]),  # C's string age is no number; A fails !=
    ("b.tag != 'x'", ["A"]),  # a missing member fails even for !=; null != 'x' holds
    ("b.tag = NULL", ["A"]),  # only where present and null
    ("b.tag != NULL", ["C"]),
    ("b.age ILIKE 5", []),
    ("b.name ILIKE 'b%'", ["Big"]),
    ("b.name ILIKE 'k'", []),  # an end without '%' is anchored
    ("b.name ILIKE '%k'", ["TK", "PK"]),
    ("b.name ILIKE 'BIG'", ["Big"]),
    ("b.name ILIKE '%i%'", ["Big"]),
    ("b.age > 30", ["TK", "PK", "Big", "A"]),
    ("b.age >= 40", ["TK", "Big", "A"]),
    ("b.age < 45", ["PK", "A"]),
    ("b.age <= 35", ["PK"]),
    ("b.age = 35", ["PK"]),
    ("b.age = 35.0", ["PK"]),
    ("b.age < 'z'", ["C"]),
    ("b.name = 'C'", ["C"]),
    ("b.name > 'PK'", ["TK"]),
    ("b.name <= 'Big'", ["Big", "A"]),
    ("b.age > 30 AND b.name != 'TK'", ["PK", "Big", "A"]),
    ("a.name = 'B'", ["PK", "Big"]),  # the start variable
    ("b._key = 'k'", ["TK", "PK"]),
]


@pytest.mark.parametrize("where,expected", WHERE_CASES)
def test_where_same_with_and_without_index(db, where, expected):
    sql = f"SELECT b.name {LIKES} WHERE {where}"
    same(db, col(db, sql), expected)
    for field in ("age", "tag", "name"):
        db.execute(f"CREATE INDEX ON pn USING btree ({field})")
    same(db, col(db, sql), expected)


def test_destination_key_with_and_without_label(db):
    # One forward hop whose destination is fixed by its key: a label names
    # the one node of that collection, no label any node with the key.
    for label, expected in (("", [("A", "TK"), ("B", "PK")]), (":tp", [("A", "TK")]), (":pn", [("B", "PK")]),
                            (":zz", [])):
        sql = f"SELECT a.name, b.name FROM MATCH (a:pn)-[:likes]->(b{label}) WHERE b._key = 'k'"
        assert [(r["a.name"], r["b.name"]) for r in rows(db, sql)] == expected, label
    same(db, rows(db, "SELECT a.name FROM MATCH (a:pn)-[:likes]->(b:tp) WHERE b._key = 'none'"), [])


def test_large_payload_fields(db):
    same(db, col(db, f"SELECT b.name {LIKES} WHERE b.age > 60"), ["Big"])
    same(db, col(db, f"SELECT b.name {LIKES} WHERE b.name = 'Big' AND b.pad2 != 'q'"), ["Big"])
    same(db, rows(db, "SELECT b.age FROM MATCH ('pn/b')-[:likes]->(b) WHERE b.age > 60"), [{"b.age": 70}])
    # The first and last bytes of a large record are searched apart, never
    # joined: a match across the cut is no match.
    assert col(db, "SELECT b.name FROM MATCH (a:tp)-[:likes]->(b) WHERE b.age = 99") == []
    assert col(db, "SELECT b.name FROM MATCH (a:tp)-[:likes]->(b) WHERE b.age = 5") == ["Cut"]
    assert col(db, "SELECT b.name FROM MATCH (a:tp)-[:likes]->(b) WHERE b.zone = 99") == ["Cut"]


@pytest.mark.parametrize("sql,expected", [
    (f"SELECT COUNT(*) {LIKES}", [{"count": 5}]),
    (f"SELECT COUNT(*) AS n, COUNT(*) AS n {LIKES}", [{"n": 5}]),
    ("SELECT COUNT(*) FROM MATCH (a:nobody)-[:likes]->(b)", [{"count": 0}]),
    ("SELECT COUNT(*) FROM MATCH ('pn/a')-[:knows*1..3]->(b)", [{"count": 3}]),
    (f"SELECT COUNT(*) AS n, SUM(b.age) AS s {LIKES} LIMIT 1", [{"n": 5, "s": 195.0}]),
    (f"SELECT COUNT(*) AS n {LIKES} WHERE b.age > 30", [{"n": 4}]),
    # C's age is a string: no number, so MIN and AVG pass it over
    (f"SELECT COUNT(DISTINCT b) AS d, MIN(b.age) AS lo, MAX(b.age) AS hi, AVG(b.age) AS m {LIKES}",
     [{"d": 5, "lo": 35.0, "hi": 70.0, "m": 48.75}]),
    (f"SELECT b.tag, COUNT(*) AS n {LIKES} GROUP BY b.tag", [{"b.tag": None, "n": 4}, {"b.tag": "x", "n": 1}]),
    # 1 and 1.0 are one group (the row shows one of them)
    ("SELECT b.n, COUNT(*) AS n FROM MATCH (a:pn)-[:knows]->(b) GROUP BY b.n", [{"b.n": 1, "n": 2}]),
    (f"SELECT a.name, COUNT(*) AS n {LIKES} GROUP BY a.name", [
        {"a.name": "A", "n": 2}, {"a.name": "B", "n": 2}, {"a.name": "C", "n": 1}]),
    ("SELECT a.name, COUNT(*) AS n FROM MATCH (a:pn)-[:knows*1..3]->(b) WHERE b.age > 30 GROUP BY a.name "
     "ORDER BY n DESC LIMIT 10", [{"a.name": "B", "n": 2}, {"a.name": "A", "n": 1}]),
])
def test_aggregates(db, sql, expected):
    got = rows(db, sql)
    if "GROUP BY" in sql and "ORDER BY" not in sql:
        # grouping by counts gives its groups in no defined order
        key = lambda v: json.dumps(v, sort_keys=True)  # noqa: E731
        got, expected = sorted(got, key=key), sorted(expected, key=key)
    same(db, got, expected)


def test_counts_are_integers_and_never_capped(db):
    [hit] = db.query(f"SELECT COUNT(*) AS n {LIKES}")
    assert hit.payload == '{"n":5}'
    # Two loops on one node: 2 ** 100 walks of 100 edges alone.
    with pytest.raises(OSError) as err:
        db.query("SELECT COUNT(*) AS n FROM MATCH ('pn/c')-[:self*1..100]->(b)")
    assert str(err.value) == ("COUNT(*) of the pattern's paths reaches 18446744073709551615, more than a count "
                              "holds exactly; narrow the pattern or lower its depth")


def test_sum_over_nothing_texts(db):
    # The sum of no number is 0.0 on every road, as in SQL.
    [acc] = db.query(f"SELECT SUM(b.age) AS s {LIKES} WHERE b.age > 1000")
    assert acc.payload == '{"s":0.0}'
    [path_rows] = db.query(f"SELECT SUM(a.age) AS s {LIKES} WHERE b.age > 1000")
    assert path_rows.payload == '{"s":0.0}'
    same(db, rows(db, f"SELECT b.tag, SUM(b.age) AS s {LIKES} WHERE b.age > 1000 GROUP BY b.tag"), [])


@pytest.mark.parametrize("sql", [
    f"SELECT COUNT(*) {LIKES} LIMIT 0",
    f"SELECT SUM(b.age) {LIKES} LIMIT 0",
    f"SELECT SUM(a.age) {LIKES} LIMIT 0",
    f"SELECT b.name {LIKES} LIMIT 0",
    f"SELECT b.tag, COUNT(*) {LIKES} GROUP BY b.tag LIMIT 0",
    f"SELECT a.name, COUNT(*) {LIKES} GROUP BY a.name LIMIT 0",
    f"SELECT b.name {LIKES} ORDER BY b.name LIMIT 0",
    f"SELECT DISTINCT b.name {LIKES} LIMIT 0",
    "SELECT COUNT(*) FROM MATCH (n:pn) LIMIT 0",
    "SELECT n.name FROM MATCH (n:pn) LIMIT 0",
    "SELECT SUM(e.w) FROM MATCH ('pn/a')-[e:rates]->(b) LIMIT 0",
])
def test_limit_zero_gives_no_row(db, sql):
    same(db, rows(db, sql), [])


def test_distinct_and_order(db):
    same(db, col(db, "SELECT DISTINCT b.name FROM MATCH ('pn/a')-[]->(b) LIMIT 2"), ["B", "TK"], ["B", "TK", "C"])
    # A missing member reads null; numbers sort after every other value.
    same(db, col(db, f"SELECT b.name {LIKES} ORDER BY b.age"), ["C", "PK", "A", "TK", "Big"])
    same(db, col(db, f"SELECT b.name {LIKES} ORDER BY b.age DESC"), ["Big", "TK", "A", "PK", "C"])
    same(db, col(db, f"SELECT b.name {LIKES} ORDER BY b.tag"), ["C", "TK", "PK", "Big", "A"])
    same(db, col(db, f"SELECT b.name AS who {LIKES} ORDER BY who DESC", "who"), ["TK", "PK", "C", "Big", "A"])
    with pytest.raises(OSError, match="unknown variable 'nosuch' in ORDER BY"):
        db.query(f"SELECT b.name {LIKES} ORDER BY nosuch")
    got = rows(db, f"SELECT b.name {LIKES} ORDER BY b.age LIMIT 2")
    assert got == [{"b.name": "C"}, {"b.name": "PK"}]  # no synthetic key is left
    same(db, rows(db, f"SELECT b.age AS age {LIKES} ORDER BY b.age DESC LIMIT 1"), [{"age": 70}])
    same(db, col(db, "SELECT DISTINCT b.name FROM MATCH (a:pn)-[]->(b) ORDER BY b.name DESC LIMIT 3"), [
        "TK", "PK", "C"])


def test_union(db):
    sql = ("SELECT b.name FROM MATCH ('pn/a')-[:rates]->(b) UNION "
           "SELECT b.name FROM MATCH ('pn/b')-[:knows]->(b) UNION SELECT b.name FROM MATCH ('pn/a')-[]->(b)")
    same(db, col(db, sql), ["B", "A", "TK", "C"])
    # ORDER BY and LIMIT after the last arm sort and cut the whole union.
    for tail, want in [(" ORDER BY b.name DESC", ["TK", "C", "B", "A"]), (" ORDER BY 1 LIMIT 2", ["A", "B"])]:
        assert col(db, sql + tail) == want, tail
    same(db, col(db, sql + " LIMIT 3"), ["B", "A", "TK"], ["B", "A", "TK", "C"])
    for tail, message in [(" ORDER BY b.age", "ORDER BY b.age names no column of the UNION"),
                          (" ORDER BY BM25(b.bio, 'chess')", "a UNION sorts by one of its columns, not a score expression")]:
        for call in (db.query, db.explain):
            with pytest.raises(OSError) as err:
                call(sql + tail)
            assert str(err.value) == "invalid value: " + message
    # commas in the select list of the later arms keep it one union
    sql = ("SELECT a.name, b.name FROM MATCH (a:pn)-[:knows]->(b) WHERE a.name = 'A' UNION "
           "SELECT a.name, b.name FROM MATCH (a:pn)-[:knows]->(b)")
    assert [(r["a.name"], r["b.name"]) for r in rows(db, sql)] == [("A", "B"), ("B", "A")]


def test_single_node_patterns(db):
    same(db, col(db, "SELECT n.name FROM MATCH (n:pn)", "n.name"), ["A", "B", "C", "PK", "Big"])
    same(db, col(db, "SELECT n.name FROM MATCH (n:pn) WHERE n.age > 30", "n.name"), ["A", "PK", "Big"])
    same(db, rows(db, "SELECT COUNT(*) AS n FROM MATCH (n:nobody)"), [{"n": 0}])
    # a member an object lacks reads null, in items and in group keys
    assert [r["n.tag"] for r in rows(db, "SELECT n.tag FROM MATCH (n:pn)")] == [None, None, "x", None, None]
    same(db, rows(db, "SELECT n.tag, COUNT(*) AS c FROM MATCH (n:pn) GROUP BY n.tag"), [
        {"n.tag": None, "c": 4}, {"n.tag": "x", "c": 1}])
    same(db, rows(db, "SELECT n.name FROM MATCH (n:pn) ORDER BY n.age DESC LIMIT 2"), [
        {"n.name": "Big"}, {"n.name": "A"}])


def test_edge_attributes_follow_the_edge_taken(db):
    sql = "SELECT e.w, e.note FROM MATCH ('pn/a')-[e:rates]->(b)"
    same(db, rows(db, sql), [{"e.w": 1, "e.note": "first"}, {"e.w": 2, "e.note": "second"}])
    same(db, rows(db, "SELECT SUM(e.w) AS s FROM MATCH ('pn/a')-[e:rates]->(b)"), [{"s": 3.0}])
    same(db, rows(db, "SELECT b.name, SUM(e.w) AS s FROM MATCH ('pn/a')-[e:rates]->(b) GROUP BY b.name"), [
        {"b.name": "B", "s": 3.0}])


def test_function_filters_test_each_rows_own_node(db):
    db.execute("CREATE INDEX ON pn USING bm25 (bio)")
    near = "ST_DWITHIN(b.geometry, POINT(0 0), 10)"
    same(db, col(db, f"SELECT b.name FROM MATCH (a:pn)-[:knows]->(b) WHERE {near}"), ["A"])
    same(db, col(db, "SELECT b.name FROM MATCH (a:pn)-[:knows]->(b) WHERE ST_DWITHIN(b.geometry, POINT(0 0), 112)"), [
        "B", "A"])
    chess = "BM25(b.bio, 'chess') > 0"
    same(db, col(db, f"SELECT b.name FROM MATCH (a:pn)-[:likes]->(b:pn) WHERE {chess}"), ["PK", "A"])
    same(db, col(db, f"SELECT b.name {LIKES} WHERE {chess} AND b.age > 36"), ["A"])
    same(db, rows(db, f"SELECT COUNT(*) AS n {LIKES} WHERE {chess}"), [{"n": 2}])
    same(db, rows(db, f"SELECT a.name, COUNT(*) AS n {LIKES} WHERE {chess} GROUP BY a.name"), [
        {"a.name": "B", "n": 1}, {"a.name": "C", "n": 1}])
    same(db, col(db, f"SELECT b.name {LIKES} WHERE BM25(b.bio, 'chess') < 0.0001"), ["TK", "C", "Big"])
    with pytest.raises(OSError, match="BM25 needs a bm25 index on the field 'nofield'"):
        db.query(f"SELECT b.name {LIKES} WHERE BM25(b.nofield, 'chess') < 1")
    same(db, col(db, "SELECT n.name FROM MATCH (n:pn) WHERE ST_DWITHIN(n.geometry, POINT(0 0), 120)", "n.name"), [
        "A", "B"])
    same(db, col(db, f"SELECT DISTINCT b.name {LIKES} WHERE {chess} ORDER BY b.name"), ["A", "PK"])


def test_refusals(db):
    with pytest.raises(OSError, match="more than 134217728 path entries"):
        db.query("SELECT e._depth FROM MATCH ('pn/a')-[e:knows*1..100000]->(b)")


def test_order_by_score(db):
    db.execute("CREATE INDEX ON pn USING bm25 (bio)")
    sql = "SELECT b.name FROM MATCH (a:pn)-[:likes]->(b) ORDER BY BM25(b.bio, 'chess') {}"
    best = col(db, sql.format("DESC"))
    assert best[:2] == ["PK", "A"] and sorted(best[2:]) == ["Big", "C", "TK"]
    worst = col(db, sql.format("ASC"))
    assert worst[3:] == ["A", "PK"] and sorted(worst[:3]) == ["Big", "C", "TK"]
