"""ORDER BY naming a SELECT item's alias, and `_key` lookups that stay inside their collection."""
import json

import pytest

import morvane

# `x` is also a payload member, ordered against `n`, so a sort that reads the
# member instead of the aliased item gives a visibly different order.
DOCS = [
    ("a", {"n": 3, "x": 1, "g": "p", "data": {"a": "k", "b": {"c": 2}}}),
    ("b", {"n": 1, "x": 3, "g": "q", "data": {"a": "m", "b": {"c": 9}}}),
    ("c", {"n": 2, "x": 2, "g": "p", "data": {"a": "a", "b": {"c": 5}}}),
    ("d", {"n": 5, "x": 0, "g": "q", "data": {"a": "z"}}),
    ("e", {"n": 4, "x": 4, "g": "p", "data": {"a": "b", "b": {"c": 1}}}),
    ("f", {"n": 1, "x": 5, "g": "r"}),
]


def fill(db):
    for key, doc in DOCS:
        db.put(f"c/{key}", json.dumps({"_collection": "c", **doc}))


@pytest.fixture(params=["scan", "btree"])
def db(request):
    with morvane.DB() as d:
        fill(d)
        d.execute("CREATE INDEX ON c USING bm25 (g)")  # its words are too short to score
        if request.param == "btree":
            d.execute("CREATE INDEX i_n ON c USING btree (n)")
        yield d


def rows(hits):
    return [(h.slug, json.loads(h.payload)) for h in hits]


# (query ordering by an alias, the same query ordering by the expression itself)
ALIAS_CASES = [
    ("SELECT n AS v FROM c ORDER BY v", "SELECT n AS v FROM c ORDER BY n"),
    ("SELECT n AS v FROM c ORDER BY v ASC", "SELECT n AS v FROM c ORDER BY n ASC"),
    ("SELECT n AS v FROM c ORDER BY v DESC", "SELECT n AS v FROM c ORDER BY n DESC"),
    ("SELECT n AS v FROM c ORDER BY v DESC LIMIT 2 OFFSET 1", "SELECT n AS v FROM c ORDER BY n DESC LIMIT 2 OFFSET 1"),
    ("SELECT n AS v FROM c WHERE n > 1 ORDER BY v LIMIT 3", "SELECT n AS v FROM c WHERE n > 1 ORDER BY n LIMIT 3"),
    ("SELECT DISTINCT g AS v FROM c ORDER BY v DESC", "SELECT DISTINCT g AS v FROM c ORDER BY g DESC"),
    # An alias that is also a payload member means the item.
    ("SELECT n AS x FROM c ORDER BY x", "SELECT n AS x FROM c ORDER BY n"),
    ("SELECT n AS x, x AS y FROM c ORDER BY x DESC", "SELECT n AS x, x AS y FROM c ORDER BY n DESC"),
    # The first item with the alias decides.
    ("SELECT x AS v, n AS v FROM c ORDER BY v", "SELECT x AS v, n AS v FROM c ORDER BY x"),
    # JSON paths.
    ("SELECT data->>'a' AS t FROM c ORDER BY t", "SELECT data->>'a' AS t FROM c ORDER BY data->>'a'"),
    ("SELECT data->'b'->'c' AS t FROM c ORDER BY t DESC", "SELECT data->'b'->'c' AS t FROM c ORDER BY data->'b'->'c' DESC"),
    # Two keys, one of them an alias (either place).
    ("SELECT g AS grp, n FROM c ORDER BY grp DESC, n", "SELECT g AS grp, n FROM c ORDER BY g DESC, n"),
    ("SELECT g, n AS v FROM c ORDER BY g, v DESC", "SELECT g, n AS v FROM c ORDER BY g, n DESC"),
    # Names that are no alias keep reading the payload (aliases match byte for byte).
    ("SELECT n AS v FROM c ORDER BY x", "SELECT n AS v FROM c ORDER BY x"),
    ("SELECT n AS v FROM c ORDER BY V DESC", "SELECT n AS v FROM c ORDER BY V DESC"),
]


@pytest.mark.parametrize("by_alias, by_expr", ALIAS_CASES)
def test_order_by_alias_is_order_by_the_expression(db, by_alias, by_expr):
    assert rows(db.query(by_alias)) == rows(db.query(by_expr))


def test_alias_sorts_by_the_item_not_the_member(db):
    # Ties (two rows with n = 1) keep member order.
    assert [h.slug for h in db.query("SELECT n AS x FROM c ORDER BY x")] == ["c/b", "c/f", "c/c", "c/a", "c/e", "c/d"]
    assert [h.slug for h in db.query("SELECT n AS x FROM c ORDER BY x DESC LIMIT 2")] == ["c/d", "c/e"]
    # A name that is no alias reads the member x.
    assert [h.slug for h in db.query("SELECT n AS v FROM c ORDER BY x")] == ["c/d", "c/a", "c/c", "c/b", "c/e", "c/f"]


# ORDER BY a number standing alone names the SELECT item at that place (1
# for the first), as in SQL; every key, a score expression's too, sorts
# ascending unless DESC is written.
# (query ordering by a column number or a default, the same query spelt out)
COLUMN_CASES = [
    ("SELECT n, g FROM c ORDER BY 1", "SELECT n, g FROM c ORDER BY n ASC"),
    ("SELECT n, g FROM c ORDER BY 2 DESC, 1", "SELECT n, g FROM c ORDER BY g DESC, n ASC"),
    ("SELECT g, n AS v FROM c ORDER BY 2 DESC LIMIT 3", "SELECT g, n AS v FROM c ORDER BY n DESC LIMIT 3"),
    ("SELECT lower(g) AS l, n FROM c ORDER BY 1, 2 DESC", "SELECT lower(g) AS l, n FROM c ORDER BY l, n DESC"),
    ("SELECT data->>'a', n FROM c ORDER BY 1.0 DESC", "SELECT data->>'a', n FROM c ORDER BY data->>'a' DESC"),
    ("SELECT n, BM25(g, 'p') AS s FROM c ORDER BY 2 DESC", "SELECT n, BM25(g, 'p') AS s FROM c ORDER BY s DESC"),
    ("SELECT g, COUNT(*) FROM c GROUP BY g ORDER BY 2 DESC, 1", "SELECT g, COUNT(*) FROM c GROUP BY g ORDER BY count DESC, g"),
    # A number inside arithmetic is a constant, not a column.
    ("SELECT n FROM c ORDER BY 1 + 0", "SELECT n FROM c"),
    ("SELECT n FROM c ORDER BY n * 1", "SELECT n FROM c ORDER BY n ASC"),
    ("SELECT n FROM c ORDER BY 0 - n", "SELECT n FROM c ORDER BY n DESC"),
    ("SELECT n FROM c ORDER BY n * 1 DESC", "SELECT n FROM c ORDER BY n DESC"),
    # A JSON path (->) in arithmetic reads its number; a missing one counts 0.
    ("SELECT n FROM c ORDER BY data->'b'->'c' * -1", "SELECT n FROM c ORDER BY data->'b'->'c' DESC"),
    ("SELECT n FROM c ORDER BY data->'b'->'c' + 0", "SELECT n FROM c ORDER BY data->'b'->'c'"),
]


@pytest.mark.parametrize("numbered, spelt", COLUMN_CASES)
def test_order_by_column_number_and_default_direction(db, numbered, spelt):
    assert rows(db.query(numbered)) == rows(db.query(spelt))


def test_json_path_in_a_score_column(db):
    got = {h.slug: json.loads(h.payload)["s"] for h in db.query("SELECT BM25(g, 'p') + data->'b'->'c' * 2 AS s FROM c")}
    assert got == {"c/a": 4.0, "c/b": 18.0, "c/c": 10.0, "c/d": 0.0, "c/e": 2.0, "c/f": 0.0}


# An unaliased aggregate's output key names its column in ORDER BY.
@pytest.mark.parametrize("sql, expected", [
    ("SELECT g, COUNT(*) FROM c GROUP BY g ORDER BY count DESC, g DESC", ["p", "q", "r"]),
    ("SELECT g, COUNT(*) FROM c GROUP BY g ORDER BY count, g DESC", ["r", "q", "p"]),
    ("SELECT g, SUM(n) FROM c GROUP BY g ORDER BY sum", ["r", "q", "p"]),
    ("SELECT g, MIN(x), MAX(x), AVG(n) FROM c GROUP BY g ORDER BY max DESC", ["r", "p", "q"]),
    ("SELECT g, MIN(x) FROM c GROUP BY g ORDER BY min DESC", ["r", "p", "q"]),
    ("SELECT g, AVG(n) FROM c GROUP BY g ORDER BY avg", ["r", "p", "q"]),
])
def test_order_by_an_aggregates_output_key(db, sql, expected):
    assert [json.loads(h.payload)["g"] for h in db.query(sql)] == expected


@pytest.mark.parametrize("sql, message", [
    ("SELECT n, g FROM c ORDER BY 3", "ORDER BY column 3 is not in the SELECT list (columns 1 to 2)"),
    ("SELECT n, g FROM c ORDER BY 0", "ORDER BY column 0 is not in the SELECT list (columns 1 to 2)"),
    ("SELECT n, g FROM c ORDER BY -1", "ORDER BY column -1 is not in the SELECT list (columns 1 to 2)"),
    ("SELECT n, g FROM c ORDER BY 1.5", "ORDER BY column 1.5 is not in the SELECT list (columns 1 to 2)"),
    ("SELECT n FROM c ORDER BY n, 2", "ORDER BY column 2 is not in the SELECT list (columns 1 to 1)"),
    ("SELECT * FROM c ORDER BY 1", "ORDER BY 1 names a column of the SELECT list, which * does not number"),
    ("SELECT n, BM25(g, 'p') AS s FROM c ORDER BY 2, 1",
     "ORDER BY column 2 is a score expression, which must be the only sort key"),
    ("SELECT n, BM25(g, 'p') AS s FROM c ORDER BY 1, 2",
     "ORDER BY column 2 is a score expression, which must be the only sort key"),
    ("SELECT n, BM25(g, 'p') AS s FROM c ORDER BY n, s",
     "ORDER BY s is a score expression, which must be the only sort key"),
    ("SELECT n FROM c ORDER BY n * 2, n", "a score expression must be the only ORDER BY key"),
    ("SELECT n FROM c ORDER BY data->>'a' * 2", "->> gives text, which score arithmetic cannot use; read the number with ->"),
    ("SELECT n, BM25(g, 'p') - data->>'a' AS s FROM c",
     "->> gives text, which score arithmetic cannot use; read the number with ->"),
])
def test_order_by_refusals(db, sql, message):
    for call in (db.query, db.explain):
        with pytest.raises(OSError) as err:
            call(sql)
        assert str(err.value) == "invalid value: " + message


@pytest.mark.parametrize("sql, detail", [
    ("SELECT n AS x FROM c ORDER BY x DESC", "n DESC"),
    ("SELECT data->>'a' AS t FROM c ORDER BY t", "__JP_TEXT__data__a ASC"),
    ("SELECT g AS grp, n AS v FROM c ORDER BY grp, x, v DESC", "g ASC, x ASC, n DESC"),
    ("SELECT n AS v FROM c ORDER BY w", "w ASC"),
    # GROUP BY plans resolve the same way: the group key's alias and an
    # aggregate's alias name the item, never a payload member of that name.
    ("SELECT g AS k, COUNT(*) AS cnt FROM c GROUP BY g ORDER BY cnt DESC", "__AGG__COUNT__* DESC"),
    ("SELECT g AS k, SUM(n) AS x FROM c GROUP BY g ORDER BY k, x", "g ASC, __AGG__SUM__n ASC"),
])
def test_explain_shows_the_resolved_sort_key(db, sql, detail):
    sorts = [json.loads(h.payload) for h in db.explain(sql)]
    # The key as resolved, before the road the sort takes.
    assert [r["detail"].split(": ")[0] for r in sorts if r["step"] == "Sort"] == [detail]


# A payload member named like the aliases ("cnt", "k") that orders the
# groups differently from their counts and keys: reading it would show.
GROUP_DOCS = [
    ("a", {"g": "p", "n": 1, "cnt": 0, "k": "z"}),
    ("b", {"g": "q", "n": 7, "cnt": 9, "k": "a"}),
    ("c", {"g": "p", "n": 2, "cnt": 0, "k": "z"}),
    ("d", {"g": "q", "n": 1, "cnt": 0, "k": "a"}),
    ("e", {"g": "r", "n": 5, "cnt": 0, "k": "m"}),
]


@pytest.fixture(params=["scan", "btree"])
def groups(request):
    with morvane.DB() as d:
        for key, doc in GROUP_DOCS:
            d.put(f"g/{key}", json.dumps({"_collection": "g", **doc}))
        if request.param == "btree":
            d.execute("CREATE INDEX i_g ON g USING btree (g)")
        yield d


@pytest.mark.parametrize("sql, expected", [
    # Counts p 2, q 2, r 1; ties keep the order groups first appear in.
    ("SELECT g AS k, COUNT(*) AS cnt FROM g GROUP BY g ORDER BY cnt DESC", ["p", "q", "r"]),
    ("SELECT g AS k, COUNT(*) AS cnt FROM g GROUP BY g ORDER BY cnt", ["r", "p", "q"]),
    # Sums p 3, q 8, r 5.
    ("SELECT g AS k, SUM(n) AS cnt FROM g GROUP BY g ORDER BY cnt DESC", ["q", "r", "p"]),
    ("SELECT g AS k, SUM(n) AS s FROM g GROUP BY g ORDER BY s", ["p", "r", "q"]),
    ("SELECT g AS k, COUNT(*) AS c FROM g GROUP BY g ORDER BY k DESC", ["r", "q", "p"]),
    ("SELECT g AS k, COUNT(*) AS c FROM g GROUP BY g ORDER BY k", ["p", "q", "r"]),
    ("SELECT g AS k, COUNT(*) AS cnt, SUM(n) AS s FROM g GROUP BY g ORDER BY cnt DESC, s DESC", ["q", "p", "r"]),
    ("SELECT g AS k, COUNT(*) AS cnt FROM g GROUP BY g ORDER BY cnt DESC LIMIT 2", ["p", "q"]),
])
def test_group_by_orders_groups_by_an_alias(groups, sql, expected):
    assert [json.loads(h.payload)["k"] for h in groups.query(sql)] == expected


def test_group_by_alias_is_group_by_the_expression(groups):
    for alias_sql, expr_sql in [
        ("SELECT g AS k, COUNT(*) AS c FROM g GROUP BY g ORDER BY k DESC",
         "SELECT g AS k, COUNT(*) AS c FROM g GROUP BY g ORDER BY g DESC"),
        ("SELECT g AS k, SUM(n) AS s FROM g GROUP BY g ORDER BY k",
         "SELECT g AS k, SUM(n) AS s FROM g GROUP BY g ORDER BY g"),
    ]:
        assert rows(groups.query(alias_sql)) == rows(groups.query(expr_sql))


def test_group_by_order_by_alias_plans_like_the_expression(db):
    def sort_detail(sql):
        return [json.loads(h.payload)["detail"] for h in db.explain(sql) if json.loads(h.payload)["step"] == "Sort"]

    assert sort_detail("SELECT g AS k, COUNT(*) AS n FROM c GROUP BY g ORDER BY k DESC") == \
        sort_detail("SELECT g AS k, COUNT(*) AS n FROM c GROUP BY g ORDER BY g DESC")


# ---- `_key` lookups ---------------------------------------------------------

@pytest.fixture(params=[False, True], ids=["own-slugs", "foreign-slug-in-c"])
def stray(request):
    """Nodes whose slug and payload disagree about where they belong."""
    with morvane.DB() as d:
        d.put("c/k", json.dumps({"_collection": "d", "v": 1}))      # slug says c, payload says d
        d.put("c/j", json.dumps({"v": 2}))                          # slug says c, no collection
        d.put("c/m", json.dumps({"_collection": "c", "_key": "m2", "v": 3}))  # its own _key
        d.put("c/ok", json.dumps({"_collection": "c", "v": 4}))
        if request.param:
            d.put("e/k", json.dumps({"_collection": "c", "v": 5}))  # a member of c with key k
        yield d


@pytest.mark.parametrize("coll", ["c", "d"])
@pytest.mark.parametrize("where", [
    "_key = 'k'", "_key = 'j'", "_key = 'm'", "_key = 'ok'", "_key = 'zz'",
    "v > 0 AND _key = 'ok'", "v > 9 AND _key = 'ok'", "_key = 'ok' AND _key = 'k'",
])
def test_key_lookup_answers_what_the_scan_answers(stray, coll, where):
    # `_key = 'k' OR _key = 'k'` is not a lookup: the whole collection is scanned.
    scan_where = " AND ".join(
        f"({p} OR {p})" if p.startswith("_key") else p for p in where.split(" AND ")
    )
    lookup, scan = f"SELECT * FROM {coll} WHERE {where}", f"SELECT * FROM {coll} WHERE {scan_where}"
    assert json.loads(stray.explain(lookup)[0].payload)["step"] == "Scan"
    assert json.loads(stray.explain(scan)[0].payload)["step"] == "Seq Scan"
    assert rows(stray.query(lookup)) == rows(stray.query(scan)), where


def test_foreign_slugs_are_counted_while_they_are_members():
    with morvane.DB() as db:
        db.put("c/a", '{"_collection":"c"}')
        db.put("x/b", '{"_collection":"c"}')
        assert [h.slug for h in db.query("SELECT * FROM c WHERE _key = 'b'")] == ["x/b"]
        db.put("x/b", '{"_collection":"x"}')      # moves to its own collection
        assert db.query("SELECT * FROM c WHERE _key = 'b'") == []
        assert [h.slug for h in db.query("SELECT * FROM x WHERE _key = 'b'")] == ["x/b"]
        db.put("y/b", '{"_collection":"c"}')
        db.remove("y/b")
        assert db.query("SELECT * FROM c WHERE _key = 'b'") == []
        assert [h.slug for h in db.query("SELECT * FROM c WHERE _key = 'a'")] == ["c/a"]


def test_foreign_slugs_survive_reopen_and_compaction(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.put("c/k", '{"_collection":"d","v":1}')
        db.put("d/k", '{"_collection":"c","v":2}')
    for step in ("reopen", "compact"):
        with morvane.DB(path) as db:
            assert [h.slug for h in db.query("SELECT * FROM d WHERE _key = 'k'")] == ["c/k"], step
            assert [h.slug for h in db.query("SELECT * FROM c WHERE _key = 'k'")] == ["d/k"], step
            if step == "reopen":
                db.compact()


def test_key_lookup_finds_members(stray):
    assert [h.slug for h in stray.query("SELECT * FROM c WHERE _key = 'ok'")] == ["c/ok"]
    members = {h.slug for h in stray.query("SELECT * FROM c")}
    assert [h.slug for h in stray.query("SELECT * FROM c WHERE _key = 'k'")] == (["e/k"] if "e/k" in members else [])
    assert [h.slug for h in stray.query("SELECT * FROM d WHERE _key = 'k'")] == ["c/k"]


def test_key_lookup_after_a_table_rename():
    with morvane.DB() as db:
        db.execute("CREATE TABLE t (a TEXT)")
        db.put("t/1", '{"_collection":"t","a":"x"}')
        assert [h.slug for h in db.query("SELECT * FROM t WHERE _key = '1'")] == ["t/1"]
        db.execute("ALTER TABLE t RENAME TO u")
        # t/1 now belongs to u: t has no members left, by lookup or by scan.
        assert db.query("SELECT * FROM t WHERE _key = '1'") == []
        assert db.query("SELECT * FROM t WHERE _key = '1' OR _key = '1'") == []
        assert [h.slug for h in db.query("SELECT * FROM u WHERE _key = '1' OR _key = '1'")] == ["t/1"]
        assert [h.slug for h in db.query("SELECT * FROM u WHERE _key = '1'")] == ["t/1"]


def test_order_by_alias_of_a_function_item():
    # ORDER BY cannot take the function itself, so the expected order is
    # written out: the years are 2021, 2019, 2023, 2019 in member order.
    with morvane.DB() as db:
        for key, ts in [("a", "2021-03-01T00:00:00Z"), ("b", "2019-05-01T00:00:00Z"),
                        ("c", "2023-01-01T00:00:00Z"), ("d", "2019-01-01T00:00:00Z")]:
            db.put(f"f/{key}", json.dumps({"_collection": "f", "ts": ts, "y": 0}))
        by_year = [h.slug for h in db.query("SELECT year(ts) AS y FROM f ORDER BY y")]
        assert by_year == ["f/b", "f/d", "f/a", "f/c"]
        assert [h.slug for h in db.query("SELECT year(ts) AS y FROM f ORDER BY y DESC LIMIT 2")] == ["f/c", "f/a"]
        assert [h.slug for h in db.query("SELECT date_trunc('day', ts) AS y FROM f ORDER BY y DESC")] == \
            ["f/c", "f/a", "f/b", "f/d"]
        sort = [json.loads(h.payload) for h in db.explain("SELECT year(ts) AS y FROM f ORDER BY y")][1]
        assert sort == {"detail": "__FUNC__YEAR__ts ASC", "seq": 1, "step": "Sort"}
