import json
import re
import uuid

import pytest

import morvane

SCORE_TERM = ("expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, "
              "VECTOR_L1, ST_DISTANCE_KM, or parentheses), got ")
NEEDS_ALIAS = "invalid value: score expression in SELECT requires AS alias"
SUBSTRING_BOUNDS = "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"
POINT_COMMA = ("POINT takes longitude and latitude separated by a space, as WKT writes them: write POINT(lon lat), "
               "for example POINT(2.35 48.86), without a comma")
SEARCH_SCORE_WORDS = ": SEARCH_SCORE looks up its words and their close variants once, then scores each row from the search index"
SEP = "\x01"
# The road a step takes, which EXPLAIN adds to its detail.
ROAD = re.compile(r": (tested on|answered by|candidates from|read in order|bounds the walk|in the order of|not scanned|"
                  r"every node's|every member of|the page from|the hnsw index on|one member per key|counted from|"
                  r"folded from|grouped from).*$")


@pytest.fixture
def db():
    with morvane.DB() as d:
        # EXPLAIN refuses what a run refuses: the text indexes the score
        # items and conditions read exist.
        for sql in ("CREATE INDEX ON c USING bm25 (body)", "CREATE INDEX ON c USING bm25 (b)",
                    "CREATE INDEX ON c USING search (body)"):
            d.execute(sql)
        yield d


def steps(db, sql):
    """The plan's steps as parsed: each label and detail, without the road a
    step takes (test_select_explain.py tests that)."""
    hits = db.explain(sql)
    return [(r["step"], ROAD.sub("", r["detail"])) for r in (json.loads(h.payload) for h in hits)]


def project(db, item):
    rows = steps(db, f"SELECT {item} FROM c")
    assert rows[-1][0] == "Project", rows
    return rows[-1][1]


def error(call):
    with pytest.raises(OSError) as err:
        call()
    return str(err.value)


@pytest.mark.parametrize("item, name", [
    ("lower(name)", "__FUNC__LOWER__name"),
    ("LEN(name)", "__FUNC__LEN__name"),
    ("substring(name, 1.9, 3)", "__FUNC__SUBSTRING__name__1_3"),
    ("SUBSTRING(name, 0, 100000000)", "__FUNC__SUBSTRING__name__0_100000000"),
    ("substring(name, -0, 2)", "__FUNC__SUBSTRING__name__0_2"),
    ("count(DISTINCT tag) AS n", "__AS__n" + SEP + "__AGG__COUNTD__tag"),
    ("COUNT(*)", "__AGG__COUNT__*"),
    ("sum(price) AS total", "__AS__total" + SEP + "__AGG__SUM__price"),
    ("now()", "__FUNC__NOW__"),
    ("now() AS t", "__AS__t" + SEP + "__FUNC__NOW__"),
    ("uuidv4()", "__FUNC__UUIDV4__"),
    ("uuidv5('ns', 'k')", "__FUNC__UUIDV5__ns__k"),
    ("date_trunc('day', ts)", "__FUNC__DATE_TRUNC__day__ts"),
    ("year(ts) AS y", "__AS__y" + SEP + "__FUNC__YEAR__ts"),
    ("json_array_length(tags)", "__FUNC__JSON_ARRAY_LENGTH__tags"),
    ("st_asgeojson(g) AS j", "__AS__j" + SEP + "__ST_AsGeoJSON__g"),
    ("st_centroid(g)", "__ST_Centroid__g"),
    ("concat(name, 'x')", "__FUNC__CONCAT__name__x"),
    ("concat(name, 'x__y_')", "__FUNC__CONCAT__name__x__y_"),
    ("replace(name, 'a', 'b')", "__FUNC__REPLACE__name__a__b"),
    ("'name'", "name"),
    ("count", "count"),
    ("data->'a' AS v", "__AS__v" + SEP + "__JP_OBJ__data__a"),
    ("CASE WHEN a = 1 THEN 'x' END",
     '__CASE__{"branches":[[{"var":"","field":"a","op":"Eq","val":1},"x"]],"else_val":null}'),
    ("CASE WHEN a = 1 THEN 'x' ELSE 'y' ELSE 'z' END",
     '__CASE__{"branches":[[{"var":"","field":"a","op":"Eq","val":1},"x"]],"else_val":"z"}'),
    ("CASE ELSE 0 WHEN b ILIKE 'q%' THEN true WHEN c <> 2 THEN null END AS k",
     '__AS__k' + SEP + '__CASE__{"branches":[[{"var":"","field":"b","op":"ILike","val":"q%"},true],'
     '[{"var":"","field":"c","op":"Neq","val":2},null]],"else_val":0}'),
])
def test_item_names(db, item, name):
    assert project(db, item) == name


def test_items_keep_order_and_aggregates_allow_having(db):
    assert project(db, "a, lower(b), COUNT(*) AS n") == "a, __FUNC__LOWER__b, __AS__n" + SEP + "__AGG__COUNT__*"
    assert steps(db, "SELECT COUNT(*) AS n FROM c HAVING COUNT(*) > 1")[1] == ("Having", "filter")
    assert steps(db, "SELECT city, COUNT(*) FROM c GROUP BY city")[1] == ("GroupBy", "city")


@pytest.mark.parametrize("sql, want", [
    ("SELECT *, BM25(body, 'q') FROM c", [("Score Project", "1 projection(s)")]),
    ("SELECT name, BM25(body, 'q') AS s FROM c", [("Score Project", "1 projection(s)"), ("Project", "name")]),
    ("SELECT name, BM25(body, 'q') AS s FROM c ORDER BY s",
     [("Score Sort", "ASC"), ("Score Project", "1 projection(s)"), ("Project", "name")]),
    ("SELECT name, BM25(body, 'q') AS s FROM c ORDER BY s DESC",
     [("Score Sort", "DESC"), ("Score Project", "1 projection(s)"), ("Project", "name")]),
    ("SELECT * FROM c ORDER BY BM25(body, 'q')", [("Score Sort", "ASC")]),  # ascending unless DESC
    ("SELECT * FROM c ORDER BY BM25(body, 'q') DESC", [("Score Sort", "DESC")]),
    ("SELECT * FROM c ORDER BY BM25(body, 'q') ASC", [("Score Sort", "ASC")]),
    ("SELECT * FROM c ORDER BY price * 2 + 1", [("Score Sort", "ASC")]),
    ("SELECT * FROM c ORDER BY price", [("Sort", "price ASC")]),
    ("SELECT * FROM c ORDER BY price DESC, name", [("Sort", "price DESC, name ASC")]),
    ("SELECT * FROM c ORDER BY emb <-> [1, 2]", [("Vector Sort", "emb")]),
    ("SELECT * FROM c ORDER BY emb <=> [1] LIMIT 3", [("Vector Sort", "emb"), ("Limit", "3")]),
    ("SELECT *, VECTOR_COSINE(emb, [1, 0]) AS sim, BM25_NORM(b, 'x', 2) * 2 AS n, SEARCH_SCORE('x') AS t, "
     "ST_DISTANCE_KM(loc, POINT(1 2)) AS d FROM c", [("Score Project", "4 projection(s)" + SEARCH_SCORE_WORDS)]),
    ("SELECT name, SEARCH_SCORE('q') AS s FROM c ORDER BY s DESC LIMIT 5",
     [("Score Sort", "DESC" + SEARCH_SCORE_WORDS), ("Limit", "5"), ("Score Project", "1 projection(s)" + SEARCH_SCORE_WORDS),
      ("Project", "name")]),
])
def test_score_items_and_order(db, sql, want):
    assert steps(db, sql)[1:] == want


@pytest.mark.parametrize("cond, want", [
    ("VECTOR_NEAR(emb, [1, 2], 1000000)", [("Vector Scan", "emb top-1000000 nearest")]),
    ("VECTOR_NEAR(emb, [1 2], 2.9)", [("Vector Scan", "emb top-2 nearest")]),
    ("vector_near(emb, [1, - 2], 0)", [("Vector Scan", "emb top-0 nearest")]),
    ("BM25(body, 'q') > 0.5", [("BM25 Filter", "body match 'q' score > 0.5")]),
    # >= keeps a score equal to the threshold under the strict test.
    ("BM25(body, 'q') >= 0.5", [("BM25 Filter", "body match 'q' score > 0.49999999999999994")]),
    ("SEARCH('x')", [("Search Filter", "SEARCH('x')")]),
])
def test_index_conditions(db, cond, want):
    rows = steps(db, f"SELECT * FROM c WHERE {cond}")
    assert rows[1:] == want


@pytest.mark.parametrize("cond, detail", [
    # Points as written: longitude first.
    ("ST_DWITHIN(loc, POINT(103.8 1.35), 5)", "ST_DWithin(loc, POINT(103.8 1.35), 5km)"),
    ("ST_CONTAINS(area, point(103.8 1.35))", "ST_Contains(area, POINT(103.8 1.35))"),
    ("ST_WITHIN(loc, POLYGON((0 0, 10 0, 10 10)))", "ST_Within(loc, polygon)"),
    ("ST_CONTAINS(area, polygon((0 0)))", "ST_Contains(area, polygon)"),
    ("ST_INTERSECTS(loc, POLYGON((0 0, 1 1)))", "ST_Intersects(loc, polygon)"),
    ("ST_DISTANCE(loc, POINT(1 2), 3)", "ST_Distance(loc, POINT(1 2)) < 3km"),
    ("ST_LENGTH(route, 2)", "ST_Length(route) > 2km"),
    ("ST_AREA(g, 3)", "ST_Area(g) > 3km²"),
])
def test_spatial_conditions(db, cond, detail):
    assert steps(db, f"SELECT * FROM c WHERE a = 1 AND {cond} AND b = 2") == [
        ("Spatial Filter", detail), ("Index Scan", '_collection = "c" (index: false)'),
        ("Index Scan", "a = 1 (index: false)"), ("Index Scan", "b = 2 (index: false)")]
    assert steps(db, f"SELECT * FROM ALL WHERE {cond}") == [("Seq Scan", "all nodes"), ("Spatial Filter", detail)]


def nested(name):
    return (f"invalid value: {name}(...) cannot be used inside OR, NOT or a parenthesised condition list; "
            "write it as a top-level WHERE condition joined by AND")


@pytest.mark.parametrize("cond, name", [
    ("VECTOR_NEAR(e, [1], 2)", "VECTOR_NEAR"),
    ("SEARCH('x')", "SEARCH"),
    ("BM25(b, 'x') > 1", "BM25"),
    ("ST_DWITHIN(g, POINT(1 2), 3)", "ST_DWithin"),
    ("ST_AREA(g, 1)", "ST_Area"),
])
def test_index_conditions_stay_top_level(db, cond, name):
    for where in (f"a = 1 OR {cond}", f"NOT {cond}", f"({cond} AND a = 1)", f"(a = 1 OR (b = 2 AND {cond}))"):
        assert error(lambda: db.explain(f"SELECT * FROM c WHERE {where}")) == nested(name), where
    assert steps(db, f"SELECT * FROM ALL WHERE ({cond})")[1][0] != "Filter"


def leading(func, arg):
    return (f'invalid value: {func} argument "{arg}" is not supported: an argument before the last may not '
            'contain "__" or end in "_"')


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT BM25(body, 'x') * 2 FROM c", None, NEEDS_ALIAS),
    ("SELECT VECTOR_COSINE(emb, [1, 0]) FROM c", None, NEEDS_ALIAS),
    ("SELECT *, SEARCH_SCORE('x') FROM c", None, NEEDS_ALIAS),
    ("SELECT SUBSTRING(name, 0, 100000001) FROM c", None, SUBSTRING_BOUNDS),
    ("SELECT SUBSTRING(name, -1, 2) FROM c", None, SUBSTRING_BOUNDS),
    ("SELECT SUBSTRING(name, 0, $1) FROM c", [1e300], SUBSTRING_BOUNDS),
    ("SELECT SUBSTRING(name, 'a', 2) FROM c", None, "expected number, got `'a'`"),
    ("SELECT CASE ELSE 'y' END FROM c", None, "invalid value: CASE requires at least one WHEN branch"),
    ("SELECT CASE END FROM c", None, "invalid value: CASE requires at least one WHEN branch"),
    ("SELECT CASE WHEN a LIKE 'x' THEN 1 END FROM c", None,
     "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `LIKE`"),
    ("SELECT CASE WHEN a = 1 'x' END FROM c", None, "expected THEN, got `'x'`"),
    ("SELECT CASE WHEN a = 1 THEN 'x' FROM c", None, "expected END, got `FROM`"),
    ("SELECT SUM(*) FROM c", None, "expected identifier, got `*`"),
    ("SELECT lower(a.b) FROM c", None, "expected ), got `.`"),
    ("SELECT uuidv5($1, 'k') FROM c", [3], "parameter $1: expected string"),
    ("SELECT name AS FROM c", None, 'expected FROM, got `c`'),
    ("SELECT BM25(body, 'x') AS FROM c", None, 'expected FROM, got `c`'),
    ("SELECT * FROM c WHERE BM25(body, 'x') = 1", None, "expected > or >= after BM25(...), got `=`"),
    ("SELECT * FROM c WHERE BM25(body, 'x')", None, "unexpected end of input, expected > or >= after BM25(...)"),
    ("SELECT * FROM c WHERE BM25(body, 'x') > 'a'", None, "expected number, got `'a'`"),
    ("SELECT * FROM c WHERE BM25(body, 3) > 1", None, "expected string literal, got `3`"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, [1, -], 2)", None, "expected number after -, got `]`"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, [1, 2", None, "unexpected end of input, expected number or ]"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, [1, 'a'], 2)", None, "expected number or ], got `'a'`"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, [1], 1000001)", None,
     "invalid value: VECTOR_NEAR k too large (> 1000000)"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, [1], 1000001", None,
     "invalid value: VECTOR_NEAR k too large (> 1000000)"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, [1], -1)", None, "invalid value: expected non-negative integer, got -1"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, $1, 5)", ["x"], "parameter $1: expected array of numbers"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, $1, 5)", [5], "parameter $1: expected array of numbers"),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, $3, 5)", [[1], [2]],
     "parameter $3 out of range (only 2 parameter(s) provided)"),
    ("SELECT * FROM c ORDER BY emb <-> $1", [None], "parameter $1: expected array of numbers"),
    ("SELECT * FROM c WHERE ST_DWITHIN(loc, POINT(1, 2), 5)", None, POINT_COMMA),
    ("SELECT * FROM c WHERE ST_CONTAINS(loc, POINT(-87.6, 41.8))", None, POINT_COMMA),
    ("SELECT * FROM c WHERE VECTOR_NEAR(emb, [0.1, 0.2])", None,
     "VECTOR_NEAR takes how many nearest documents to keep: write VECTOR_NEAR(emb, [...], k), for example k = 10"),
    ("SELECT * FROM c WHERE ST_DWITHIN(loc, PT(1 2), 5)", None, "expected POINT, got `PT`"),
    ("SELECT * FROM c WHERE ST_CONTAINS(area, CIRCLE(1 2))", None, "expected POINT or POLYGON, got `CIRCLE`"),
    ("SELECT * FROM c WHERE ST_WITHIN(area, Box((1 2)))", None, "expected POLYGON, got `Box`"),
    ("SELECT * FROM c WHERE ST_WITHIN(area, POLYGON(()))", None, "expected number, got `)`"),
    ("SELECT * FROM c WHERE ST_WITHIN(area, POLYGON((1 2, 3 4))", None, "unexpected end of input, expected )"),
    ("SELECT * FROM c WHERE ST_LENGTH(route)", None, "expected ,, got `)`"),
    ("SELECT * FROM c ORDER BY bm25 + 1", None, "expected (, got `+`"),
    ("SELECT * FROM c ORDER BY 'name'", None, SCORE_TERM + "`'name'`"),
    ("SELECT * FROM c ORDER BY limit", None, SCORE_TERM + "`LIMIT`"),
    ("SELECT * FROM c ORDER BY a +", None, "unexpected end of input, " + SCORE_TERM.removesuffix(", got ")),
    ("SELECT * FROM c ORDER BY (a + 1", None, "unexpected end of input, expected )"),
    ("SELECT * FROM c ORDER BY BM25(doc.body.x, 'q')", None, "expected ,, got `.`"),
    ("SELECT * FROM c ORDER BY BM25(data->'x', 'q')", None, "expected ,, got `->`"),
    ("SELECT * FROM c ORDER BY BM25_NORM(b, 'q', 'k')", None, "expected number, got `'k'`"),
    ("SELECT * FROM c ORDER BY $1", ["x"], "parameter $1: expected number"),
    ("SELECT * FROM c ORDER BY $3", [1, 2], "parameter $3 out of range (only 2 parameter(s) provided)"),
    # x -1 ends the expression after x; the number is left over.
    ("SELECT * FROM c ORDER BY x -1", None,
     "a minus sign right before a number makes a negative number (at -1): write a space after the minus, x - 1"),
    ("SELECT * FROM c ORDER BY " + "- " * 257 + "x", None,
     "invalid value: score expression nesting too deep (> 256 levels of unary minus/parentheses)"),
    ("SELECT * FROM c ORDER BY " + "- " * 50_000 + "x", None,
     "invalid value: score expression nesting too deep (> 256 levels of unary minus/parentheses)"),
    ("SELECT * FROM c ORDER BY " + "- (" * 129 + "x" + ")" * 129, None,
     "invalid value: score expression nesting too deep (> 256 levels of unary minus/parentheses)"),
    # Only the arguments before the last are read back by position.
    ("SELECT concat(na__me, 'x') FROM c", None, leading("CONCAT", "na__me")),
    ("SELECT concat(name_, 'x') FROM c", None, leading("CONCAT", "name_")),
    ("SELECT replace(name, 'a__b', 'c') FROM c", None, leading("REPLACE", "a__b")),
    ("SELECT replace(name, 'a_', 'c') FROM c", None, leading("REPLACE", "a_")),
    ("SELECT uuidv5('n__s', 'k') FROM c", None, leading("UUIDV5", "n__s")),
    ("SELECT substring(f_, 1, 2) FROM c", None, leading("SUBSTRING", "f_")),
    # A unit DATE_TRUNC does not know is refused rather than leaving the value as it is.
    *[(sql, None, "invalid value: DATE_TRUNC unit '" + unit +
       "' is unknown: expected year, quarter, month, day, hour, minute or second")
      for sql, unit in [("SELECT date_trunc('day_', ts) FROM c", "day_"),
                        ("SELECT date_trunc('week', ts) AS w FROM c", "week"),
                        ("SELECT * FROM c WHERE DATE_TRUNC('fortnight', ts) = '2024-01-01'", "fortnight")]],
])
def test_errors(db, sql, params, message):
    if params is None:
        assert error(lambda: db.query(sql)) == message
        assert error(lambda: db.explain(sql)) == message
    else:
        assert error(lambda: db.query(sql, params)) == message


def test_parameters_reach_the_grammar(db):
    for sql, params in [("SELECT * FROM c WHERE VECTOR_NEAR(emb, $1, $2)", [[1, 2.5], 3]),
                        ("SELECT * FROM c WHERE VECTOR_NEAR(emb, $1, 3)", [[]]),
                        ("SELECT * FROM c ORDER BY emb <=> $1 LIMIT 3", [[0.5, 1]]),
                        ("SELECT * FROM c ORDER BY BM25(b, $1) * $2", ["q", 2])]:
        if "BM25" in sql:
            db.execute("CREATE INDEX ON c USING bm25 (b)")
        assert db.query(sql, params) == [], sql
    db.put("c/x", json.dumps({"_collection": "c"}))
    rows = [json.loads(h.payload) for h in db.query("SELECT uuidv5($1, $2) FROM c", ["ns", "k"])]
    assert rows == [{"__FUNC__UUIDV5__ns__k": str(uuid.uuid5(uuid.NAMESPACE_DNS, "k"))}]


def test_deep_and_long_score_expressions(db):
    assert steps(db, "SELECT * FROM c ORDER BY " + "- " * 256 + "x")[1] == ("Score Sort", "ASC")
    assert steps(db, "SELECT * FROM c ORDER BY " + " + ".join(["x"] * 50_000))[1] == ("Score Sort", "ASC")
    vec = ", ".join(str(i / 7) for i in range(1536))
    assert steps(db, f"SELECT * FROM c WHERE VECTOR_NEAR(emb, [{vec}], 10)")[1] == (
        "Vector Scan", "emb top-10 nearest")
