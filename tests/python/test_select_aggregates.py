import json
import math
import re

import pytest

import morvane

# Integers and floats are kept apart: the rows are compared as JSON text, so
# 6 and 6.0 differ.
PEOPLE = [
    ("p0", {"city": "Oslo", "age": 30, "score": 1.5, "meta": {"k": "a"}}),
    ("p1", {"city": "Rome", "age": 20, "score": 2.5, "meta": {"k": "b"}}),
    ("p2", {"age": 5}),
    ("p3", {"city": None, "age": 7, "score": "x"}),
    ("p4", {"city": "Oslo", "age": 1, "score": 3, "meta": {"k": "z"}}),
    ("p5", {"city": "Bern", "age": "31", "score": 1, "tag": 1}),
    ("p6", {"city": "Rome", "age": 2.0, "tag": "1"}),
    ("p7", {"city": "Oslo", "tag": None}),
]


def dumps(row):
    return json.dumps(row, sort_keys=True, separators=(",", ":"))


def put_all(db, coll, docs):
    for key, doc in docs:
        db.put(f"{coll}/{key}", json.dumps({"_collection": coll, **doc}))


def rows(hits):
    assert all(h.slug == "" for h in hits)
    return [h.payload for h in hits]


def expect(hits, expected):
    assert rows(hits) == [dumps(r) for r in expected]


@pytest.fixture
def db():
    with morvane.DB() as d:
        put_all(d, "people", PEOPLE)
        d.put("empty/x", json.dumps({"_collection": "other"}))
        yield d


def index_all(db):
    for f in ("city", "age", "score", "tag"):
        db.execute(f"CREATE INDEX ON people USING btree ({f})")


GROUPED = [
    # first-seen order; missing and null city share the group of p2, which lacks city
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city",
     [{"city": "Oslo", "n": 3}, {"city": "Rome", "n": 2}, {"n": 2}, {"city": "Bern", "n": 1}]),
    ("SELECT city, SUM(age), AVG(score), COUNT(age) AS c FROM people GROUP BY city",
     [{"city": "Oslo", "sum": 31.0, "avg": 2.25, "c": 2}, {"city": "Rome", "sum": 22.0, "avg": 2.5, "c": 2},
      {"sum": 12.0, "avg": None, "c": 2}, {"city": "Bern", "sum": 0.0, "avg": 1.0, "c": 1}]),
    ("SELECT city, MIN(age) AS lo, MAX(age) AS hi FROM people GROUP BY city",
     # the winner as stored: Rome's 2.0 is a float, every other an integer
     [{"city": "Oslo", "lo": 1, "hi": 30}, {"city": "Rome", "lo": 2.0, "hi": 20},
      {"lo": 5, "hi": 7}, {"city": "Bern", "lo": None, "hi": None}]),
    # COUNT(DISTINCT) tells 1 from "1" and skips null
    ("SELECT COUNT(DISTINCT tag) AS d FROM people GROUP BY city", [{"d": 0}, {"d": 1}, {"d": 0}, {"d": 1}]),
    # an item that is no group field takes the group's first node's value
    ("SELECT city, meta->>'k' AS k FROM people GROUP BY city",
     [{"city": "Oslo", "k": "a"}, {"city": "Rome", "k": "b"}, {}, {"city": "Bern"}]),
    ("SELECT age, COUNT(*) AS n FROM people WHERE age > 4 GROUP BY age",
     [{"age": 30, "n": 1}, {"age": 20, "n": 1}, {"age": 5, "n": 1}, {"age": 7, "n": 1}]),
    ("SELECT COUNT(*) AS n FROM empty GROUP BY city", []),
    ("SELECT COUNT(*) AS n FROM nowhere GROUP BY city", []),
    # HAVING, also on an aggregate the select list lacks
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city HAVING COUNT(*) > 1",
     [{"city": "Oslo", "n": 3}, {"city": "Rome", "n": 2}, {"n": 2}]),
    ("SELECT city FROM people GROUP BY city HAVING COUNT(*) > 2", [{"city": "Oslo"}]),
    ("SELECT city FROM people GROUP BY city HAVING COUNT(*) != 2", [{"city": "Oslo"}, {"city": "Bern"}]),
    ("SELECT city FROM people GROUP BY city HAVING SUM(age) >= 22 AND COUNT(*) < 3", [{"city": "Rome"}]),
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city HAVING city = 'Rome'", [{"city": "Rome", "n": 2}]),
    # HAVING by a select alias: of an aggregate, of a group field, and one that
    # shadows a group field's name
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city HAVING n > 1",
     [{"city": "Oslo", "n": 3}, {"city": "Rome", "n": 2}, {"n": 2}]),
    ("SELECT city AS c, COUNT(*) AS n FROM people GROUP BY city HAVING c = 'Rome'", [{"c": "Rome", "n": 2}]),
    ("SELECT city AS c, COUNT(*) AS city FROM people GROUP BY city HAVING city = 3",
     [{"c": "Oslo", "city": 3}]),
    # ORDER BY an aggregate's output key, stable among ties
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY n DESC",
     [{"city": "Oslo", "n": 3}, {"city": "Rome", "n": 2}, {"n": 2}, {"city": "Bern", "n": 1}]),
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY n",
     [{"city": "Bern", "n": 1}, {"city": "Rome", "n": 2}, {"n": 2}, {"city": "Oslo", "n": 3}]),
    ("SELECT city, SUM(age) AS s FROM people GROUP BY city ORDER BY city",
     [{"s": 12.0}, {"city": "Bern", "s": 0.0}, {"city": "Oslo", "s": 31.0}, {"city": "Rome", "s": 22.0}]),
    # paging acts on groups whose aggregates cover every node
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city LIMIT 2",
     [{"city": "Oslo", "n": 3}, {"city": "Rome", "n": 2}]),
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city LIMIT 2 OFFSET 1",
     [{"city": "Rome", "n": 2}, {"n": 2}]),
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY n DESC LIMIT 1 OFFSET 3",
     [{"city": "Bern", "n": 1}]),
    ("SELECT city FROM people GROUP BY city OFFSET 9", []),
    # DISTINCT before paging: three distinct rows exist
    ("SELECT DISTINCT COUNT(*) AS n FROM people GROUP BY city", [{"n": 3}, {"n": 2}, {"n": 1}]),
    ("SELECT DISTINCT COUNT(*) AS n FROM people GROUP BY city LIMIT 3", [{"n": 3}, {"n": 2}, {"n": 1}]),
    ("SELECT DISTINCT COUNT(*) AS n FROM people GROUP BY city LIMIT 1 OFFSET 1", [{"n": 2}]),
    # two items with one output key: each has its own accumulator, the later shows
    ("SELECT SUM(age), SUM(score) FROM people GROUP BY city",
     [{"sum": 4.5}, {"sum": 2.5}, {"sum": 0.0}, {"sum": 1.0}]),
]


@pytest.mark.parametrize("sql,expected", GROUPED)
def test_group_by(db, sql, expected):
    expect(db.query(sql), expected)


def test_group_by_over_compacted_records(tmp_path):
    """Members read out of stored records give the rows whole payloads give."""
    path = str(tmp_path / "db")
    with morvane.DB(path) as d:
        put_all(d, "people", PEOPLE)
        d.compact()
    with morvane.DB(path) as d:
        for sql, expected in GROUPED[:4] + [(q, e) for q, e in WHOLE if "FROM people" in q and "city" not in q and "tag FROM" not in q]:
            expect(d.query(sql), expected)


def test_group_by_select_star_shows_first_payloads(db):
    hits = db.query("SELECT * FROM people GROUP BY city")
    assert [json.loads(h.payload)["_key"] for h in hits] == ["p0", "p1", "p2", "p5"]
    assert all(h.slug == "" for h in hits)


@pytest.mark.parametrize("width", [3, 5_000, 40_000])
def test_group_by_with_many_aggregates_keeps_each_group_apart(width):
    # Groups' accumulators lie side by side in blocks: a long select list
    # must neither ask for room for thousands of groups of them nor mix up
    # groups across blocks.
    with morvane.DB() as d:
        for i in range(30):
            d.put(f"t/{i}", json.dumps({"_collection": "t", "g": i % 7, "n": i}))
        items = ", ".join(f"SUM(n) AS s{k}" if k % 2 else f"COUNT(*) AS c{k}" for k in range(width))
        rows = [json.loads(h.payload) for h in d.query(f"SELECT g, {items} FROM t GROUP BY g")]
    assert [r["g"] for r in rows] == list(range(7))
    for r in rows:
        members = [i for i in range(30) if i % 7 == r["g"]]
        want = {f"c{k}": len(members) for k in range(0, width, 2)} | {f"s{k}": sum(members) for k in range(1, width, 2)}
        assert {k: v for k, v in r.items() if k != "g"} == want


# Over more groups than one block of group states holds (4,096), with every
# kind of column: a page is the slice of the whole grouping at every offset,
# across block edges too, whether a group keeps its first row whole (an
# item computed from it) or only its group fields.
PAGED = [
    "SELECT g, COUNT(*) AS n, COUNT(v) AS c, SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi, "
    "COUNT(DISTINCT w) AS d FROM t GROUP BY g",
    "SELECT g, UPPER(w) AS u, SUM(v) AS s FROM t GROUP BY g",
    "SELECT g, COUNT(*) AS n FROM t GROUP BY g HAVING MAX(v) > 3",
    "SELECT * FROM t GROUP BY g",
    "SELECT g, COUNT(*) AS n, SUM(v) AS s, MIN(v) AS lo FROM t GROUP BY g",
]


def paged_totals(g):
    rows = [(None if i % 7 == 0 else i % 11, f"{'ab'[i % 2]}{i % 3}") for i in (g, g + 5000)]
    vs = [v for v, _ in rows if v is not None]
    return {"g": g, "n": 2, "c": len(vs), "s": float(sum(vs)), "a": sum(vs) / len(vs) if vs else None,
            "lo": min(vs) if vs else None, "hi": max(vs) if vs else None, "d": len({w for _, w in rows})}


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("sql", PAGED)
def test_group_by_pages_are_slices_of_the_whole(sql, indexed):
    with morvane.DB() as d:
        d.execute("INSERT INTO t (_key, g, v, w) VALUES " + ", ".join(
            f"('{i}', {i % 5000}, {'null' if i % 7 == 0 else i % 11}, '{'ab'[i % 2]}{i % 3}')" for i in range(10_000)))
        if indexed:
            # The index GROUP BY answers the plain LIMIT pages of the last form.
            for f in ("g", "v"):
                d.execute(f"CREATE INDEX ON t USING btree ({f})")
        whole = [h.payload for h in d.query(sql)]
        assert len(whole) > 4096 if "HAVING" not in sql else len(whole) > 100
        if sql == PAGED[0]:
            assert whole == [dumps(paged_totals(g)) for g in range(5000)]
        for offset, limit in [(0, 1), (4095, 3), (4000, 200), (len(whole) - 2, 5), (len(whole), 1)]:
            assert [h.payload for h in d.query(f"{sql} LIMIT {limit} OFFSET {offset}")] == \
                whole[offset:offset + limit], (offset, limit)


def test_group_by_two_fields(db):
    expect(db.query("SELECT city, tag, COUNT(*) AS n FROM people GROUP BY city, tag"),
           [{"city": "Oslo", "n": 3}, {"city": "Rome", "n": 1}, {"n": 2}, {"city": "Bern", "tag": 1, "n": 1},
            {"city": "Rome", "tag": "1", "n": 1}])


def test_group_keys_that_run_into_each_other_stay_apart():
    # Keys lie end to end in the group table: a key that is another's
    # prefix, or two fields whose texts join the same way, stay their own
    # groups; equal values (1 and 1.0) and null or missing share one.
    db = morvane.DB()
    docs = [{"a": "a", "b": "bc"}, {"a": "ab", "b": "c"}, {"a": "", "b": ""}, {"b": ""}, {"a": None, "b": ""},
            {"a": 1, "b": 1.0}, {"a": 1.0, "b": 1}]
    docs += [{"a": "k" * (i % 40), "b": i % 3} for i in range(600)]
    put_all(db, "t", [(f"d{i}", d) for i, d in enumerate(docs)])
    def key(a, b):  # equal numbers of either kind key alike
        return tuple(json.dumps(float(v) if isinstance(v, (int, float)) else v) for v in (a, b))
    want = {}
    for d in docs:
        k = key(d.get("a"), d.get("b"))
        want[k] = want.get(k, 0) + 1
    rows = [(r.get("a"), r.get("b"), r["n"]) for r in (json.loads(h.payload) for h in
                                                        db.query("SELECT a, b, COUNT(*) AS n FROM t GROUP BY a, b"))]
    assert rows[:6] == [("a", "bc", 1), ("ab", "c", 1), ("", "", 1), (None, "", 2), (1, 1.0, 2), ("", 0, 5)]
    assert len(rows) == len(want)
    assert [n for _, _, n in rows] == [want[key(a, b)] for a, b, _ in rows]


WHOLE = [
    ("SELECT COUNT(*) FROM people", [{"count": 8}]),
    ("SELECT COUNT(*) FROM empty", [{"count": 0}]),
    ("SELECT COUNT(*) AS a, COUNT(*) AS b FROM people", [{"a": 8, "b": 8}]),
    ("SELECT COUNT(*) AS a, COUNT(*) AS b FROM people WHERE age >= 7", [{"a": 3, "b": 3}]),
    ("SELECT SUM(nope), AVG(nope), COUNT(nope) AS c FROM people", [{"sum": 0.0, "avg": None, "c": 0}]),
    ("SELECT SUM(nope), AVG(nope), COUNT(nope) AS c FROM empty", [{"sum": 0.0, "avg": None, "c": 0}]),
    ("SELECT COUNT(*), SUM(age), MIN(age) AS lo, MAX(score) AS hi FROM people",
     [{"count": 8, "sum": 65.0, "lo": 1, "hi": 3}]),
    # COUNT of a field counts its values of any kind, not null
    ("SELECT SUM(age), COUNT(score) AS c FROM people WHERE age >= 7", [{"sum": 57.0, "c": 3}]),
    ("SELECT COUNT(*), city FROM people", [{"count": 8, "city": "Oslo"}]),
    ("SELECT COUNT(*), tag FROM people", [{"count": 8, "tag": 1}]),
    ("SELECT COUNT(DISTINCT tag) AS d, COUNT(tag) AS c FROM people", [{"d": 2, "c": 2}]),
    ("SELECT COUNT(*) FROM ALL", [{"count": 9}]),
    # OFFSET and LIMIT apply to the one row, after every candidate is counted
    ("SELECT COUNT(*) FROM people LIMIT 1", [{"count": 8}]),
    ("SELECT SUM(age) FROM people LIMIT 1", [{"sum": 65.0}]),
    ("SELECT COUNT(*) FROM people LIMIT 0", []),
    ("SELECT COUNT(*) FROM people OFFSET 1", []),
    # HAVING without GROUP BY filters the row
    ("SELECT COUNT(*) AS n FROM people HAVING COUNT(*) > 1", [{"n": 8}]),
    ("SELECT COUNT(*) AS n FROM people HAVING COUNT(*) > 8", []),
    ("SELECT COUNT(*) AS n FROM people HAVING SUM(age) = 65", [{"n": 8}]),
    ("SELECT COUNT(*) AS n FROM people HAVING n = 8", [{"n": 8}]),
    ("SELECT COUNT(*) AS n FROM people HAVING n = 7", []),
    ("SELECT SUM(age), SUM(score) FROM people", [{"sum": 8.0}]),
]


@pytest.mark.parametrize("sql,expected", WHOLE)
@pytest.mark.parametrize("indexed", [False, True])
def test_whole_result(db, sql, expected, indexed):
    if indexed:
        index_all(db)
    expect(db.query(sql), expected)


def test_whole_result_index_path_equals_general_path():
    sql = "SELECT COUNT(*), SUM(v), AVG(v), MIN(v) AS lo, MAX(v) AS hi, COUNT(v) AS c FROM nums"
    docs = [(f"n{i}", {"v": (i * 0.37 if i % 3 else i) if i % 7 else "s"}) for i in range(300)]
    with morvane.DB() as plain, morvane.DB() as indexed:
        put_all(plain, "nums", docs)
        put_all(indexed, "nums", docs)
        indexed.execute("CREATE INDEX ON nums USING btree (v)")
        a, b = json.loads(plain.query(sql)[0].payload), json.loads(indexed.query(sql)[0].payload)
        assert a == b and a["c"] == a["count"] == 300


# Member order and key order add these in different orders; a plain running
# sum gives 1.0 one way and 0.0 the other (the exact total is 2), and 0.1 * 3
# + 1 + 1 gives 2.3000000000000003 or 2.3.
ORDER_SENSITIVE = [
    [1e16, 1, -1e16, 1],
    [1, 0.1, 1, 0.1, 0.1],
    # one carried correction is not enough once far apart magnitudes cancel:
    # key order gave 2e16, the exact total rounds to 2.0000000000000004e16
    [1e200, -1e200, 1e16, 1e16, 2.5],
    # zero and minus zero are equal; which one a road meets first is no matter
    [-0.0, 0, -0.0],
    [0, -0.0, -1],
]


def exact(hits, expected):
    [hit] = hits
    assert json.loads(hit.payload) == expected and "-0.0" not in hit.payload


@pytest.mark.parametrize("values", ORDER_SENSITIVE)
def test_sums_and_extremes_do_not_depend_on_the_road(values, tmp_path):
    total = math.fsum(values)
    expected = {"s": total, "a": total / len(values), "lo": min(values) + 0.0, "hi": max(values) + 0.0}
    sql = "SELECT SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi FROM nums WHERE v > -1e300"
    grouped = "SELECT g, SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi FROM nums GROUP BY g"
    match = ("SELECT SUM(b.v) AS s, AVG(b.v) AS a, MIN(b.v) AS lo, MAX(b.v) AS hi "
             "FROM MATCH (h:hub)-[:has]->(b:nums)")
    docs = [(f"n{i}", {"v": v, "g": 1}) for i, v in enumerate(values)]
    with morvane.DB() as plain, morvane.DB() as indexed, morvane.DB(str(tmp_path / "d")) as graph:
        for d in (plain, indexed, graph):
            put_all(d, "nums", docs)
        indexed.execute("CREATE INDEX ON nums USING btree (v)")
        indexed.execute("CREATE INDEX ON nums USING btree (g)")
        graph.put("hub/h", json.dumps({"_collection": "hub"}))
        for i in reversed(range(len(values))):
            graph.link("hub/h", f"nums/n{i}", "has")
        for d in (plain, indexed):
            exact(d.query(sql), expected)
            exact(d.query(grouped), dict(expected, g=1))
        exact(graph.query(match), expected)


INDEX_ONLY = [
    # first-seen order, as on the general path, though the index lists the
    # keys in their own order: the missing-or-null group shows what its first
    # node holds (p2 lacks city)
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city",
     [{"city": "Oslo", "n": 3}, {"city": "Rome", "n": 2}, {"n": 2}, {"city": "Bern", "n": 1}]),
    ("SELECT city, SUM(age), AVG(score), COUNT(age) AS c FROM people GROUP BY city",
     [{"city": "Oslo", "sum": 31.0, "avg": 2.25, "c": 2}, {"city": "Rome", "sum": 22.0, "avg": 2.5, "c": 2},
      {"sum": 12.0, "avg": None, "c": 2}, {"city": "Bern", "sum": 0.0, "avg": 1.0, "c": 1}]),
    ("SELECT city, MIN(age) AS lo, MAX(age) AS hi FROM people GROUP BY city",
     [{"city": "Oslo", "lo": 1, "hi": 30}, {"city": "Rome", "lo": 2.0, "hi": 20},
      {"lo": 5, "hi": 7}, {"city": "Bern", "lo": None, "hi": None}]),
    # ties keep first-seen order
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY n DESC LIMIT 2",
     [{"city": "Oslo", "n": 3}, {"city": "Rome", "n": 2}]),
    # a group value keeps its stored kind
    ("SELECT age, COUNT(*) AS n FROM people GROUP BY age",
     [{"age": 30, "n": 1}, {"age": 20, "n": 1}, {"age": 5, "n": 1}, {"age": 7, "n": 1},
      {"age": 1, "n": 1}, {"age": "31", "n": 1}, {"age": 2.0, "n": 1}, {"n": 1}]),
    ("SELECT DISTINCT COUNT(*) AS n FROM people GROUP BY city LIMIT 3", [{"n": 3}, {"n": 2}, {"n": 1}]),
    ("SELECT SUM(age), SUM(score) FROM people GROUP BY city",
     [{"sum": 4.5}, {"sum": 2.5}, {"sum": 0.0}, {"sum": 1.0}]),
]


@pytest.mark.parametrize("sql,expected", INDEX_ONLY)
def test_index_only_group_by(db, sql, expected):
    index_all(db)
    expect(db.query(sql), expected)


# Grouped rows hold the items only: a key naming none of them sorted
# nothing, so ASC and DESC gave the same first-seen order. Refused instead,
# with or without the index-only path, by query and explain alike.
GROUP_ORDER_REFUSED = [
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY age DESC",
     'column "age" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY missing LIMIT 2",
     'column "missing" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT COUNT(*) AS n FROM people GROUP BY city ORDER BY city",
     "ORDER BY city names no column of the grouped rows, which are n; return it as an item to sort by it"),
    ("SELECT city, SUM(age) AS s FROM people GROUP BY city ORDER BY sum DESC",
     "ORDER BY sum names no column of the grouped rows, which are city, s; return it as an item to sort by it"),
    ("SELECT city, tag, COUNT(*) AS c FROM people GROUP BY city, tag ORDER BY city, count",
     "ORDER BY count names no column of the grouped rows, which are city, tag, c; return it as an item"),
]


@pytest.mark.parametrize("sql,message", GROUP_ORDER_REFUSED)
def test_group_order_by_a_key_no_group_row_holds_is_refused(db, sql, message):
    for indexed in (False, True):
        if indexed:
            index_all(db)
        with pytest.raises(OSError, match=re.escape(message)):
            db.query(sql)
        with pytest.raises(OSError, match=re.escape(message)):
            db.explain(sql)


DECLINES = [
    "SELECT city, COUNT(*) AS n FROM people WHERE age > 0 GROUP BY city",
    "SELECT city, COUNT(*) AS n FROM people GROUP BY city OFFSET 1",
    "SELECT city, COUNT(*) AS n FROM people GROUP BY city HAVING COUNT(*) > 0",
    "SELECT city, COUNT(DISTINCT tag) AS n FROM people GROUP BY city",
    "SELECT city, COUNT(*) AS n FROM ALL GROUP BY city",
    "SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY n * 2",
    "SELECT city, COUNT(*) AS n FROM people GROUP BY city, tag",
]


@pytest.mark.parametrize("sql", DECLINES)
def test_index_only_path_declines(db, sql):
    """Each statement gives first-seen group order, which only the general path gives."""
    try:
        plain = rows(db.query(sql))
    except OSError as e:  # a form not runnable yet is refused the same way either side
        index_all(db)
        with pytest.raises(OSError, match=str(e)):
            db.query(sql)
        return
    index_all(db)
    assert rows(db.query(sql)) == plain


def test_index_only_declines_without_an_index(db):
    db.execute("CREATE INDEX ON people USING btree (city)")
    sql = "SELECT city, COUNT(*) AS n, SUM(age) FROM people GROUP BY city"
    db._roads_taken()
    general = rows(db.query(sql))
    assert "index-group-by" not in db._roads_taken()
    db.execute("CREATE INDEX ON people USING btree (age)")
    assert rows(db.query(sql)) == general
    assert "index-group-by" in db._roads_taken()


def test_index_only_declines_when_group_values_are_not_all_listed(db):
    db.put("people/arr", json.dumps({"_collection": "people", "city": ["Oslo"], "age": 1}))
    index_all(db)
    hits = [json.loads(r) for r in rows(db.query("SELECT city, COUNT(*) AS n FROM people GROUP BY city"))]
    assert sum(r["n"] for r in hits) == 9 and hits[0]["city"] == "Oslo"


DIFFERENTIAL = [
    "SELECT city, COUNT(*) AS n FROM people GROUP BY city",
    "SELECT city, COUNT(*) AS n, SUM(age), AVG(score) FROM people GROUP BY city",
    "SELECT city, MIN(score) AS lo, MAX(score) AS hi, COUNT(score) AS c FROM people GROUP BY city",
    "SELECT COUNT(*) AS n FROM people GROUP BY city",
    "SELECT city AS town, COUNT(*) AS n FROM people GROUP BY city",
    "SELECT tag, COUNT(*) AS n FROM people GROUP BY tag",
    "SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY n DESC LIMIT 2",
]


def normal(row, group_col):
    """The documented differences: float group values and null shown for the null group."""
    r = json.loads(row)
    if group_col:
        v = r.get(group_col)
        r[group_col] = float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else v
    return json.dumps(r, sort_keys=True)


@pytest.mark.parametrize("sql", DIFFERENTIAL)
def test_index_only_path_matches_general_path(sql):
    with morvane.DB() as plain, morvane.DB() as indexed:
        put_all(plain, "people", PEOPLE)
        put_all(indexed, "people", PEOPLE)
        index_all(indexed)
        col = "town" if "town" in sql else ("city" if "SELECT city" in sql else ("tag" if "SELECT tag" in sql else None))
        a = [normal(r, col) for r in rows(plain.query(sql))]
        b = [normal(r, col) for r in rows(indexed.query(sql))]
        if "ORDER BY" in sql:
            # ties fall in first-seen order on one side and key order on the other
            assert [json.loads(x)["n"] for x in a] == [json.loads(x)["n"] for x in b]
        else:
            assert sorted(a) == sorted(b)


def refusal(call, sql):
    with pytest.raises(OSError) as err:
        call(sql)
    return str(err.value)


# A statement that cannot run as written is refused by query, EXPLAIN and
# EXPLAIN ANALYZE alike, with the same text.
@pytest.mark.parametrize("sql", [
    "SELECT COUNT(*) AS n FROM people WHERE COUNT(*) > 1",
    "SELECT city FROM people WHERE SUM(age) = 3 GROUP BY city",
    "SELECT * FROM people WHERE NOT (MAX(age) > 3 OR age = 1)",
    "UPDATE people SET x = 1 WHERE COUNT(*) > 1",
    "UPDATE ALL SET x = 1 WHERE AVG(age) > 1",
    "DELETE FROM people WHERE age > 1 AND MIN(age) < 3",
])
def test_aggregates_outside_select_and_having_are_refused(db, sql):
    calls = [db.execute] if sql.startswith(("UPDATE", "DELETE")) else [
        db.query, db.explain, lambda q: db.explain(q, analyze=True)]
    for call in calls:
        assert refusal(call, sql) == "invalid value: aggregates are allowed only in the select list and HAVING"


# A HAVING name that is no aggregate, group field or select alias has no
# value in the group's row: refused rather than dropping every group.
@pytest.mark.parametrize("sql, name", [
    ("SELECT city FROM people GROUP BY city HAVING age > 1", "age"),
    ("SELECT city, COUNT(*) FROM people GROUP BY city HAVING count > 1", "count"),
    ("SELECT COUNT(*) AS n, city AS c FROM people HAVING c = 'Oslo'", "c"),
])
def test_having_on_a_name_the_group_row_lacks_is_refused(db, sql, name):
    for call in (db.query, db.explain, lambda q: db.explain(q, analyze=True)):
        assert refusal(call, sql) == (f"invalid value: HAVING condition on {name} names no aggregate, group field "
                                      "or select alias")


def test_index_only_group_by_over_many_nodes_matches_general_path():
    sql = "SELECT g, COUNT(*) AS n, SUM(v), AVG(v), MIN(v) AS lo, MAX(v) AS hi, COUNT(v) AS c FROM nums GROUP BY g"
    docs = [(f"n{i}", {"g": i % 37, "v": (i * 0.37 if i % 3 else i) if i % 7 else "s"}) for i in range(3000)]
    with morvane.DB() as plain, morvane.DB() as indexed:
        put_all(plain, "nums", docs)
        put_all(indexed, "nums", docs)
        indexed.execute("CREATE INDEX ON nums USING btree (g)")
        indexed.execute("CREATE INDEX ON nums USING btree (v)")
        a = sorted((json.loads(r) for r in rows(plain.query(sql))), key=lambda r: r["g"])
        b = [json.loads(r) for r in rows(indexed.query(sql))]
        assert [r["g"] for r in b] == [float(r["g"]) for r in a]
        for x, y in zip(a, b):
            assert (x["n"], x["c"]) == (y["n"], y["c"])
            for k in ("sum", "avg", "lo", "hi"):
                assert y[k] == pytest.approx(x[k], rel=1e-12)


def _spread(i):
    return i * 0.37


def _mixed_kinds(i):
    # Integers beside floats of the same value (7 and 7.0 are two keys of one
    # value), negative numbers, -0.0, keys before and after the numbers, and
    # one number far above the rest: the walk's runs are cut by value, so all
    # but a few hold next to nothing.
    if i == 5:
        return 1e300
    if i % 97 == 0:
        return [-0.0, None, True, "s", [1]][i // 97 % 5]
    return [i, float(i - 1), -i * 0.5, i + 0.25][i % 4]


@pytest.mark.parametrize("value", [_spread, _mixed_kinds], ids=lambda f: f.__name__)
def test_index_group_by_over_a_large_value_index_matches_general_road(value):
    # Enough distinct values that the value index is walked in several runs.
    from roads import general_hits
    sql = "SELECT g, COUNT(*) AS n, SUM(v), AVG(v), MIN(v) AS lo, MAX(v) AS hi, COUNT(v) AS c FROM nums GROUP BY g"
    with morvane.DB() as db:
        for i in range(150000):
            doc = {"g": i % 37} if i % 11 == 3 else {"g": i % 37, "v": value(i)}
            db.put(f"nums/n{i}", json.dumps({"_collection": "nums", **doc}))
        db.execute("CREATE INDEX ON nums USING btree (g)")
        db.execute("CREATE INDEX ON nums USING btree (v)")
        db._roads_taken()
        got = [(h.slug, h.payload) for h in db.query(sql)]
        assert "index-group-by" in db._roads_taken()
        assert got == general_hits(db, sql)


def test_index_group_order_follows_member_places_through_removals_and_rewrites():
    # Few groups over many members: each group's first member is found by
    # reading the member list from its start. One group's only member comes
    # last, removals shift the places after them, a rewrite moves a member to
    # another group in its place, and 3 and 3.0 are one group whose first
    # member sits under the later key.
    from roads import general_hits
    sql = "SELECT g, COUNT(*) AS n, SUM(v) FROM nums GROUP BY g"
    with morvane.DB() as db:
        for i in range(400):
            g = "late" if i == 399 else (3.0 if i == 7 else i % 4)
            db.put(f"nums/n{i}", json.dumps({"_collection": "nums", "g": g, "v": i * 0.5}))
        db.execute("CREATE INDEX ON nums USING btree (g)")
        db.execute("CREATE INDEX ON nums USING btree (v)")

        def check(order):
            db._roads_taken()
            got = [(h.slug, h.payload) for h in db.query(sql)]
            assert "index-group-by" in db._roads_taken()
            assert got == general_hits(db, sql)
            assert [json.loads(p)["g"] for _, p in got] == order

        check([0, 1, 2, 3, "late"])
        db.remove("nums/n0")
        db.remove("nums/n1")
        check([2, 3, 0, 1, "late"])
        db.put("nums/n3", json.dumps({"_collection": "nums", "g": 1, "v": 1.5}))
        check([2, 1, 0, 3.0, "late"])
