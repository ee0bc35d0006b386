import json
import random

import pytest

import morvane

# The road of a field condition labelled "Index Scan" that no index serves.
EACH = ": tested on each candidate's document"


@pytest.fixture
def db():
    with morvane.DB() as d:
        for i in range(3):
            d.put(f"users/u{i}", json.dumps({"_collection": "users", "age": 20 + 10 * i}))
        yield d


def rows(db, sql):
    hits = db.explain(sql)
    assert all(h.slug == "" for h in hits)
    out = [json.loads(h.payload) for h in hits]
    assert [r["seq"] for r in out] == list(range(len(out)))
    return out


def steps(db, sql):
    return [(r["step"], r["detail"]) for r in rows(db, sql)]


def error(call):
    with pytest.raises(OSError) as err:
        call()
    return str(err.value)


def test_explain_rows(db):
    assert rows(db, "SELECT * FROM users WHERE age > 30 ORDER BY age LIMIT 10") == [
        {"detail": "collection (3 rows)", "seq": 0, "step": "Seq Scan"},
        {"detail": "age > 30" + EACH, "seq": 1, "step": "Index Scan"},
        {"detail": "age ASC", "seq": 2, "step": "Sort"},
        {"detail": "10", "seq": 3, "step": "Limit"},
    ]
    assert steps(db, "select * from nobody")[0] == ("Seq Scan", "collection (0 rows)")
    # Nothing carries an index mark without a B-tree field index.
    assert all("index" not in r for r in rows(db, "SELECT * FROM users WHERE age = 30 AND age IN (1)"))


def test_key_lookup(db):
    first = steps(db, "SELECT * FROM users WHERE age > 3 AND _key = 'u1' AND _key = 'u2'")
    assert first[0][0] == "Scan" and first[0][1].startswith("lookup slug hash ")
    assert int(first[0][1].rsplit(" ", 1)[1]) > 0
    assert first[1:] == [("Index Scan", '_collection = "users" (index: false)' + EACH), ("Index Scan", "age > 3" + EACH),
                         ("Index Scan", '_key = "u1" (index: false)' + EACH),
                         ("Index Scan", '_key = "u2" (index: false)' + EACH)]
    assert steps(db, "SELECT * FROM users WHERE _key = 'u1'")[0] == first[0]
    assert steps(db, "SELECT * FROM users WHERE _key = 'u2'")[0] != first[0]
    for sql in ("SELECT * FROM ALL WHERE _key = 'u1'", "SELECT * FROM users WHERE _key = 1",
                "SELECT * FROM users WHERE _key != 'u1'"):
        assert steps(db, sql)[0][0] == "Seq Scan", sql
    db._roads_taken()
    assert [h.slug for h in db.query("SELECT * FROM users WHERE _key = 'u1'")] == ["users/u1"]
    assert "key-lookup" in db._roads_taken()


@pytest.mark.parametrize("off", [[], ["key-lookup"]])
def test_key_lookup_over_the_members(db, off):
    """A collection with a member under a slug outside it, or the lookup
    switched off: the key's condition tests every member."""
    if not off:
        db.put("elsewhere/u1", json.dumps({"_collection": "users", "age": 5}))
    db._roads_off(off)
    sql = "SELECT * FROM users WHERE _key = 'u1'"
    first = steps(db, sql)[0]
    assert first[0] == "Scan" and first[1].endswith(": every member of the collection is tested")
    db._roads_taken()
    got = [(h.slug, h.payload) for h in db.query(sql)]
    assert "key-lookup" not in db._roads_taken()
    db._roads_off(db._roads_off([]))
    assert got == [(h.slug, h.payload) for h in db.query(sql)] and "users/u1" in dict(got)


@pytest.mark.parametrize("sql, want", [
    ("SELECT DISTINCT g, h FROM users GROUP BY g, h HAVING COUNT(*) > 2 ORDER BY g DESC, h OFFSET 0 LIMIT 2.9",
     [("Seq Scan", "collection (3 rows)"), ("GroupBy", "g, h"), ("Having", "filter"), ("Distinct", "deduplicate"),
      ("Sort", "g DESC, h ASC"), ("Offset", "0"), ("Limit", "2"), ("Project", "g, h")]),
    ("SELECT * FROM users LIMIT 10 OFFSET 5", [("Seq Scan", "collection (3 rows)"), ("Offset", "5"), ("Limit", "10")]),
    ("SELECT * FROM users OFFSET 5 LIMIT 10 LIMIT 7",
     [("Seq Scan", "collection (3 rows)"), ("Offset", "5"), ("Limit", "7")]),
    ("SELECT * FROM ALL WHERE x > 5.0 AND y < 2.5 AND z >= -1 AND w BETWEEN 1 AND 2.5",
     [("Seq Scan", "all nodes"), ("Index Scan", "x > 5" + EACH), ("Index Scan", "y < 2.5" + EACH),
      ("Index Scan", "z >= -1" + EACH), ("Index Scan", "w BETWEEN 1 AND 2.5" + EACH)]),
    ("SELECT * FROM ALL WHERE age = 30.0 AND status = 'open' AND s != 'x' AND o = NULL",
     [("Seq Scan", "all nodes"), ("Index Scan", "age = 30.0 (index: false)" + EACH),
      ("Index Scan", 'status = "open" (index: false)' + EACH), ("Filter", 's != "x"'),
      ("Index Scan", "o = null (index: false)" + EACH)]),
    ("SELECT * FROM ALL WHERE data->'a'->>'b' = 'x' AND year(ts) = 2024 AND DATE_TRUNC('day', ts) = 'd'",
     [("Seq Scan", "all nodes"), ("Index Scan", '__JP_TEXT__data__a__b = "x" (index: false)' + EACH),
      ("Index Scan", "__FUNC__YEAR__ts = 2024 (index: false)" + EACH),
      ("Index Scan", '__FUNC__DATE_TRUNC__day__ts = "d" (index: false)' + EACH)]),
    ("SELECT * FROM ALL WHERE a IN (1, 2, 3) AND t @> [1, 2] AND n LIKE 'a%' AND n ILIKE 'b' AND x IS NOT NULL "
     "AND y IS NULL AND a NOT IN (1) AND (a = 1 OR b = 2 OR c = 3) AND SEARCH('hello world')",
     [("Seq Scan", "all nodes"), ("Index Scan", "a IN (3 values)" + EACH), ("Filter", "t @> (2 values)"),
      ("Filter", "n LIKE 'a%'"), ("Filter", "n ILIKE 'b'"), ("Filter", "x IS NOT NULL"), ("Filter", "y IS NULL"),
      ("Filter", "NOT (...)"), ("Filter", "OR (3 branches)"), ("Search Filter", "SEARCH('hello world')")]),
    ("SELECT name AS n, data->'a' AS v, 'quoted' FROM users",
     [("Seq Scan", "collection (3 rows)"), ("Project", "__AS__n\x01name, __AS__v\x01__JP_OBJ__data__a, quoted")]),
    ("SELECT * FROM users ORDER BY emb <=> [1, 0.5]", [("Seq Scan", "collection (3 rows)"), ("Vector Sort", "emb")]),
    ("SELECT * FROM users ORDER BY data->'a' DESC",
     [("Seq Scan", "collection (3 rows)"), ("Sort", "__JP_OBJ__data__a DESC")]),
    ("SELECT city FROM users GROUP BY city HAVING city = 'x'",
     [("Seq Scan", "collection (3 rows)"), ("GroupBy", "city"), ("Having", "filter"), ("Project", "city")]),
    ("SELECT c AS town FROM users GROUP BY c", [("Seq Scan", "collection (3 rows)"), ("GroupBy", "c"),
                                                ("Project", "__AS__town\x01c")]),
])
def test_plan_shapes(db, sql, want):
    # SEARCH over ALL needs a search index somewhere.
    db.execute("CREATE INDEX ON notes USING search (text)")
    assert steps(db, sql) == want


def deep(levels, inner="a = 1"):
    return "SELECT * FROM c WHERE " + "(" * levels + inner + ")" * levels


PATH_PART = ('invalid value: JSON path part "a__b" is not supported: path parts may not contain "__" or end in '
             '"_" before another part')
NESTED_SEARCH = ("invalid value: SEARCH(...) cannot be used inside OR, NOT or a parenthesised condition list; "
                 "write it as a top-level WHERE condition joined by AND")
TOO_DEEP = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"


@pytest.mark.parametrize("sql, params, message", [
    ("", None, "unexpected end of input, expected SELECT"),
    (";", None, "unexpected end of input, expected SELECT"),
    ("MATCH (a) RETURN a", None,
     "expected SELECT ... FROM MATCH (...), got `bare MATCH statement — write it as `SELECT ... FROM MATCH (...)``"),
    ("SELECT * FROM c UNION SELECT * FROM d", None,
     "expected end of query, got `UNION — plain `SELECT … UNION SELECT …` is not supported; use `SELECT … FROM "
     "MATCH … UNION SELECT … FROM MATCH …`, or run the two SELECTs separately and merge`"),
    (deep(257), None, TOO_DEEP),
    (deep(256, "a = [1]"), None, TOO_DEEP),
    ("SELECT * FROM c LIMIT -1", None, "invalid value: expected non-negative integer, got -1"),
    ("SELECT * FROM c OFFSET 1" + "0" * 400, None, "invalid value: expected non-negative integer, got inf"),
    ("SELECT * FROM 'x'", None, "FROM names a collection or ALL, not a string or a file (at 'x')"),
    ("SELECT * FROM where", None, "expected collection name or ALL, got `WHERE`"),
    ("SELECT * FROM", None, "unexpected end of input, expected collection name or ALL"),
    ("SELECT *, name FROM c", None,
     "invalid value: cannot mix * with plain fields; use score functions with AS alias after *"),
    ("SELECT name, city FROM c GROUP BY city", None,
     'column "name" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT * FROM c WHERE a NOT LIKE 'x'", None, "expected IN, got `LIKE`"),
    ("SELECT * FROM c WHERE SUM(x) BETWEEN 1 AND 2", None,
     "expected comparison operator after aggregate function, got `BETWEEN`"),
    ("SELECT * FROM c WHERE a", None, "unexpected end of input, expected comparison operator"),
    ("SELECT * FROM c WHERE lower(name) = 'x'", None,
     "LOWER(...) cannot stand in a condition, which compares a field, a JSON path, a date part (YEAR(f), ...) or "
     "DATE_TRUNC(...) with a value; ILIKE matches text without regard to letter case"),
    ("SELECT * FROM c WHERE search = 'x'", None, "expected (, got `=`"),
    ("EXPLAIN SELECT * FROM c", None,
     "EXPLAIN goes to db.explain(sql), with the statement after EXPLAIN as its text (analyze=True runs it as EXPLAIN "
     "ANALYZE)"),
    ("SELECT * FROM c LIMIT $1", ["x"], "parameter $1: expected number"),
    ("SELECT * FROM c WHERE a = $2", [1], "parameter $2 out of range (only 1 parameter(s) provided)"),
    ("SELECT * FROM c WHERE a BETWEEN 1 2", None, "expected AND, got `2`"),
    ("SELECT * FROM c WHERE a IS 1", None, "IS compares with NULL only (at 1): write f = 1"),
    ("SELECT * FROM c WHERE ()", None, "expected identifier, got `)`"),
    ("SELECT * FROM c ORDER name", None, "expected BY, got `name`"),
    ("SELECT * FROM c ORDER BY 'name'", None,
     "expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, VECTOR_L1, "
     "ST_DISTANCE_KM, or parentheses), got `'name'`"),
    ("SELECT * FROM c ORDER BY", None,
     "unexpected end of input, expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, "
     "VECTOR_L2, VECTOR_DOT, VECTOR_L1, ST_DISTANCE_KM, or parentheses)"),
    ("SELECT foo(x) FROM c", None,
     "unknown function FOO: a SELECT item takes LOWER, UPPER, TRIM, LTRIM, RTRIM, LEN, LENGTH, CONCAT, REPLACE, "
     "SUBSTRING, YEAR, QUARTER, MONTH, DAY, DOW, HOUR, MINUTE, SECOND, DATE_TRUNC, AGE_DAYS, AGE_HOURS, NOW, UUIDV4, "
     "UUIDV5, JSON_ARRAY_LENGTH, ST_AsGeoJSON, ST_Centroid, the aggregates COUNT, SUM, AVG, MIN and MAX, and the "
     "score functions (BM25, VECTOR_COSINE, ...)"),
    ("SELECT name AS FROM c", None, "expected FROM, got `c`"),
    # A token left after the statement is refused, not passed over.
    ("SELECT * FROM c WERE x = 1", None, 'expected end of query, got `WERE`'),
    ("SELECT * FROM c LIMIT 5 extra", None, 'expected end of query, got `extra`'),
    ("SELECT * FROM c LIMIT 5 WHERE a = 1", None,
     "WHERE comes too late: a SELECT's clauses come in the order FROM, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT and "
     "OFFSET"),
    ("SELECT * FROM c WHERE a = 1 b = 2", None, 'expected end of query, got `b`'),
    ("SELECT * FROM c; SELECT * FROM d", None,
     "db.query runs one statement per call: the statement before SELECT is complete; give SELECT a call of its own"),
    # Ordering comparisons need numbers or strings.
    ("SELECT * FROM c WHERE name > true", None,
     "invalid value: name > true: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string"),
    ("SELECT * FROM c WHERE n <= $1", [None],
     "invalid value: n <= null: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string"),
    ("SELECT g FROM c GROUP BY g HAVING COUNT(*) >= [1]", None,
     "invalid value: __AGG__COUNT__* >= [1.0]: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string"),
    # HAVING without GROUP BY needs an aggregate to filter.
    ("SELECT * FROM c HAVING a = 1", None,
     "invalid value: HAVING requires GROUP BY or an aggregate in the SELECT list"),
    ("SELECT name FROM c HAVING COUNT(*) > 1", None,
     "invalid value: HAVING requires GROUP BY or an aggregate in the SELECT list"),
    # SEARCH is answered from its index: never inside OR or NOT.
    ("SELECT * FROM c WHERE a = 1 OR SEARCH('x')", None, NESTED_SEARCH),
    ("SELECT * FROM c WHERE NOT SEARCH('x')", None, NESTED_SEARCH),
    ("SELECT * FROM c WHERE (SEARCH('x') AND a = 1)", None, NESTED_SEARCH),
    ("SELECT * FROM c WHERE data->'a__b' = 1", None, PATH_PART),
    ("SELECT a__b->'c' FROM c", None,
     'invalid value: JSON path part "a__b" is not supported: path parts may not contain "__" or end in "_" before '
     'another part'),
    ("SELECT * FROM c WHERE " + "NOT " * 257 + "a = 1", None,
     "invalid value: condition nesting too deep (> 256 levels of NOT/parentheses)"),
])
def test_errors(db, sql, params, message):
    if params is None:
        assert error(lambda: db.query(sql)) == message
        assert error(lambda: db.explain(sql)) == message
    else:
        assert error(lambda: db.query(sql, params)) == message


def test_nesting_limits(db):
    assert len(rows(db, deep(256))) == 2
    assert len(rows(db, deep(255, "a = [1]"))) == 2
    assert len(rows(db, "SELECT * FROM c WHERE " + "NOT " * 256 + "a = 1")) == 2
    # Closers never take the depth below zero; braces are not counted.
    assert error(lambda: db.explain(")))(((SELECT")) == "expected SELECT, got `)`"
    assert error(lambda: db.explain("SELECT * FROM c " + "{" * 5000)) == "expected end of query, got `{`"


def test_in_list_limit(db):
    base = "SELECT * FROM c WHERE x IN (" + "1," * 999_999
    assert steps(db, base + "1)")[1] == ("Index Scan", "x IN (1000000 values)" + EACH)
    assert error(lambda: db.explain(base + "1,1)")) == "invalid value: IN list too large (> 1000000)"


def test_parameters(db):
    assert error(lambda: db.explain("SELECT * FROM c WHERE a = $1")) == (
        "parameter $1 out of range (only 0 parameter(s) provided)")
    assert db.query("SELECT * FROM c WHERE a = $1 LIMIT $2", ["x", 3]) == []


def test_hostile_input(db):
    pieces = ["SELECT", "*", "FROM", "c", "WHERE", "NOT", "(", ")", "[", "]", "{", "}", ",", "a", "=", "1", "'s'",
              "AND", "OR", "IN", "ANY", "@>", "->", "->>", "LIMIT", "OFFSET", "ORDER", "BY", "GROUP", "HAVING",
              "MATCH", "UNION", "$1", "$9", "-", "<->", "IS", "NULL", "BETWEEN", "COUNT", "DISTINCT", "AS", "year",
              "SEARCH", "ALL", "-1" + "0" * 400, "9" * 400, "\x00", "é", "\"q\"", ";", "ASC", "WITH", "shortest"]
    rnd = random.Random(7)
    for _ in range(3000):
        text = " ".join(rnd.choice(pieces) for _ in range(rnd.randint(0, 30)))
        if rnd.random() < 0.5:
            text = "SELECT * FROM c WHERE " + text
        for call in (lambda: db.explain(text), lambda: db.query(text, [[1, 2]])):
            try:
                result = call()
            except OSError:
                continue
            assert isinstance(result, list)
    for text in ("SELECT * FROM c WHERE " + "NOT (" * 100_000, "[" * 100_000, "SELECT " + "a," * 100_000 + "b FROM c",
                 "SELECT * FROM c WHERE " + " AND ".join(["a = 1"] * 50_000)):
        try:
            db.explain(text)
        except OSError:
            pass


# ---- EXPLAIN refuses what a run refuses, and takes parameters ---------------------------------------------------

NO_BM25 = "invalid value: BM25 needs a bm25 index on the field 'bio' (CREATE INDEX ON <collection> USING bm25 (bio))"
NO_SEARCH = ("invalid value: SEARCH needs a search index on collection 'users' (CREATE INDEX ON users USING search "
             "(fields))")


@pytest.mark.parametrize("sql, message, fix", [
    ("SELECT * FROM users WHERE BM25(bio, 'chess') > 0", NO_BM25, "CREATE INDEX ON users USING bm25 (bio)"),
    ("SELECT age, BM25(bio, 'chess') AS s FROM users", NO_BM25, "CREATE INDEX ON users USING bm25 (bio)"),
    ("SELECT * FROM users ORDER BY BM25(bio, 'chess') DESC", NO_BM25, "CREATE INDEX ON users USING bm25 (bio)"),
    ("SELECT * FROM users WHERE SEARCH('chess')", NO_SEARCH, "CREATE INDEX ON users USING search (bio)"),
    ("SELECT age, SEARCH_SCORE('chess') AS s FROM users ORDER BY s", NO_SEARCH,
     "CREATE INDEX ON users USING search (bio)"),
    ("SELECT a.age FROM MATCH (a:users) WHERE BM25(a.bio, 'chess') > 0", NO_BM25,
     "CREATE INDEX ON users USING bm25 (bio)"),
    ("SELECT a.age AS x FROM MATCH (a:users) UNION SELECT a.age AS x FROM MATCH (a:users) "
     "WHERE BM25(a.bio, 'chess') > 0", NO_BM25, "CREATE INDEX ON users USING bm25 (bio)"),
    ("SELECT * FROM users WHERE VECTOR_NEAR(emb, [1, 0], 1)",
     "vector dimension mismatch for field 'emb': its vectors have 3 dimensions, the query vector has 2", None),
])
def test_explain_refuses_what_query_refuses(db, sql, message, fix):
    db.execute("INSERT INTO users (_key, bio, emb) VALUES ('v', 'chess club', [1, 0, 0])")
    for call in (lambda: db.query(sql), lambda: db.explain(sql), lambda: db.explain(sql, analyze=True)):
        assert error(call) == message
    if fix:
        db.execute(fix)
        assert db.explain(sql) and db.explain(sql, analyze=True)[-1].payload.startswith('{"rows":')


def test_search_over_an_empty_collection_with_its_index_declared(db):
    # Declared while the collection is empty, the index is built with its
    # first document; until then SEARCH finds nothing rather than refusing.
    db.execute("CREATE INDEX ON notes USING search (text)")
    assert db.query("SELECT * FROM notes WHERE SEARCH('chess')") == []
    assert [json.loads(h.payload)["step"] for h in db.explain("SELECT * FROM notes WHERE SEARCH('chess')")] == [
        "Seq Scan", "Search Filter"]
    db.put("notes/1", '{"_collection":"notes","text":"chess club"}')
    assert [h.slug for h in db.query("SELECT * FROM notes WHERE SEARCH('chess')")] == ["notes/1"]


def test_explain_takes_parameters(db):
    sql = "SELECT * FROM users WHERE age > $1 ORDER BY age LIMIT $2"
    written = "SELECT * FROM users WHERE age > 25 ORDER BY age LIMIT 1"
    assert db.explain(sql, params=[25, 1])[1].payload == db.explain(written)[1].payload
    assert [h.payload for h in db.explain(sql, False, [25, 1])] == [h.payload for h in db.explain(written)]
    last = json.loads(db.explain(sql, analyze=True, params=[25, 5])[-1].payload)
    assert last["rows"] == 2 and last["step"] == "Actual Results" and isinstance(last["time_ms"], float)
    # Without them the statement is refused as query refuses it.
    assert error(lambda: db.explain(sql)) == error(lambda: db.query(sql)) == (
        "parameter $1 out of range (only 0 parameter(s) provided)")
    assert error(lambda: db.explain(sql, params=[25])) == "parameter $2 out of range (only 1 parameter(s) provided)"
    graph = "SELECT COUNT(*) AS n FROM MATCH (a:users) WHERE a.age >= $1"
    assert json.loads(db.explain(graph, params=[30])[0].payload)["step"] == "MATCH Aggregate"


TEAMS = "INSERT INTO users (_key, team) VALUES " + ", ".join(f"('t{i}', '{'red' if i % 3 else 'blue'}')"
                                                               for i in range(40))


# What runs, as the plan's road is chosen: the index a step goes through,
# or its test on each candidate's document; and the roads the statement
# then takes hold the roads EXPLAIN names.
@pytest.mark.parametrize("setup, sql, want, taken", [
    ([], "SELECT * FROM users WHERE age = 30",
     [("Seq Scan", "collection (3 rows)", None),
      ("Index Scan", "age = 30 (index: false)" + EACH, None)], set()),
    (["CREATE INDEX ON users USING btree (age)"], "SELECT * FROM users WHERE age >= 30 AND name = 'x'",
     [("Seq Scan", "collection (3 rows): candidates from the btree index on age", "btree"),
      ("Index Scan", "age >= 30: answered by the btree index on age", "btree"),
      ("Index Scan", 'name = "x" (index: false)' + EACH, None)], {"btree-seed"}),
    (["CREATE INDEX ON users USING btree (age)"], "SELECT * FROM users WHERE age < 40 ORDER BY age DESC LIMIT 1",
     [("Seq Scan", "collection (3 rows): read in order from the btree index on age", "btree"),
      ("Index Scan", "age < 40: bounds the walk of the btree index on age", "btree"),
      ("Sort", "age DESC: in the order of the btree index on age", "btree"), ("Limit", "1", None)],
     {"ordered-index-walk"}),
    (["CREATE INDEX ON users USING btree (age)"], "SELECT * FROM users WHERE age > 20 AND age < 40 AND age != 1",
     [("Seq Scan", "collection (3 rows): candidates from the btree index on age", "btree"),
      ("Index Scan", "age > 20: answered by the btree index on age", "btree"),
      ("Index Scan", "age < 40: answered by the btree index on age", "btree"),
      ("Filter", "age != 1", None)], {"btree-seed"}),
    (["CREATE INDEX ON users USING btree (age)"], "SELECT * FROM users WHERE age IN (20, 40) ORDER BY age",
     [("Seq Scan", "collection (3 rows)", None),
      ("Index Scan", "age IN (2 values): answered by the btree index on age", "btree"),
      ("Sort", "age ASC: in the order of the btree index on age", "btree")], {"field-index", "sort-from-index"}),
    (["CREATE INDEX ON users USING hash (age)"], "SELECT * FROM users WHERE age = 30",
     [("Seq Scan", "collection (3 rows): candidates from the hash index on age", "hash"),
      ("Index Scan", "age = 30 (index: true): answered by the hash index on age", "hash")],
     {"btree-seed", "hash-probe"}),
    (["UPDATE users SET name = 'ann'", "CREATE INDEX ON users USING gin (name)"],
     "SELECT * FROM users WHERE name LIKE 'a%'",
     [("Seq Scan", "collection (3 rows)", None),
      ("Filter", "name LIKE 'a%': candidates from the gin index on name", "gin")], {"trigram-index"}),
    (["CREATE INDEX ON users USING bm25 (bio)"], "SELECT * FROM users WHERE BM25(bio, 'chess') > 0",
     [("Seq Scan", "collection (3 rows): candidates from the bm25 index on bio", "bm25"),
      ("BM25 Filter", "bio match 'chess' score > 0: answered by the bm25 index on bio", "bm25")], {"bm25-seed"}),
    (["UPDATE users SET bio = 'chess'", "CREATE INDEX ON users USING bm25 (bio)"],
     "SELECT * FROM users ORDER BY BM25(bio, 'chess') DESC LIMIT 2",
     [("Seq Scan", "collection (3 rows)", None),
      ("Score Sort", "DESC: the page from the bm25 index on bio", "bm25"), ("Limit", "2", None)],
     {"bm25-top-page"}),
    ([], "SELECT * FROM users WHERE ST_DWITHIN(loc, POINT(2.35 48.86), 5)",
     [("Spatial Filter", "ST_DWithin(loc, POINT(2.35 48.86), 5km): every node's geometry is tested", None),
      ("Index Scan", '_collection = "users" (index: false)' + EACH, None)], {"spatial-seed"}),
    (["CREATE INDEX ON users USING spatial (loc)"], "SELECT * FROM users WHERE ST_CONTAINS(loc, POINT(2.35 48.86))",
     [("Spatial Filter", "ST_Contains(loc, POINT(2.35 48.86)): candidates from the spatial grid", "spatial"),
      ("Index Scan", '_collection = "users" (index: false)' + EACH, None)], {"spatial-seed", "spatial-grid"}),
    ([TEAMS, "CREATE INDEX ON users USING btree (team)"], "SELECT DISTINCT team FROM users LIMIT 5",
     [("Seq Scan", "collection (43 rows)", None),
      ("Distinct", "deduplicate: one member per key of the btree index on team", "btree"),
      ("Limit", "5", None), ("Project", "team", None)], {"distinct-from-index"}),
])
def test_explain_says_what_runs(db, setup, sql, want, taken):
    for s in setup:
        db.execute(s)
    db._roads_taken()
    got = [(r["step"], r["detail"], r.get("index")) for r in rows(db, sql)]
    assert got == want
    # EXPLAIN runs nothing, so it takes no road.
    assert not db._roads_taken()
    db.query(sql)
    assert taken <= set(db._roads_taken())
    # Switched off, a road is neither named nor taken.
    if taken:
        db._roads_off(sorted(taken))
        plain = [(r["step"], r["detail"], r.get("index")) for r in rows(db, sql)]
        assert plain != want and not taken & set(db._roads_taken())
        db.query(sql)
        assert not taken & set(db._roads_taken())
        db._roads_off([])


def test_the_hash_probe_is_chosen_with_its_seed(db):
    """Switched off, the probe is not named: the seed reads the B-tree beside
    the hash index, as EXPLAIN says."""
    db.execute("CREATE INDEX ON users USING hash (age)")
    sql = "SELECT * FROM users WHERE age = 30"
    want = [h.payload for h in db.query(sql)]
    db._roads_off(["hash-probe"])
    got = [(r["step"], r["detail"], r.get("index")) for r in rows(db, sql)]
    assert got == [("Seq Scan", "collection (3 rows): candidates from the btree index on age", "btree"),
                   ("Index Scan", "age = 30 (index: true): answered by the btree index on age", "btree")]
    db._roads_taken()
    assert [h.payload for h in db.query(sql)] == want
    taken = set(db._roads_taken())
    assert "btree-seed" in taken and "hash-probe" not in taken
    db._roads_off([])


# How an aggregate's rows are made, on the row of the step that makes them.
@pytest.mark.parametrize("setup, sql, step, words, index, road", [
    ([], "SELECT COUNT(*) AS n FROM users", "Project", ": counted from the member list", None, "count-members"),
    (["CREATE INDEX ON users USING btree (age)"], "SELECT MIN(age) AS lo, COUNT(*) AS n FROM users WHERE age > 20",
     "Project", ": folded from the btree indexes on age", "btree", "index-aggregate"),
    (["CREATE INDEX ON users USING btree (age)", "UPDATE users SET w = 2", "CREATE INDEX ON users USING btree (w)"],
     "SELECT age, SUM(w) AS t, COUNT(*) AS n FROM users GROUP BY age", "GroupBy",
     ": grouped from the btree indexes on age, w", "btree", "index-group-by"),
])
def test_explain_names_the_aggregate_road(db, setup, sql, step, words, index, road):
    for s in setup:
        db.execute(s)
    row = next(r for r in rows(db, sql) if r["step"] == step)
    assert row["detail"].endswith(words) and row.get("index") == index
    db._roads_taken()
    want = [h.payload for h in db.query(sql)]
    assert road in db._roads_taken()
    db._roads_off([road])
    row = next(r for r in rows(db, sql) if r["step"] == step)
    assert not row["detail"].endswith(words) and "index" not in row
    assert [h.payload for h in db.query(sql)] == want and road not in db._roads_taken()
    db._roads_off([])


def test_explain_shows_the_hnsw_road(db):
    db.execute("CREATE TABLE items (emb VECTOR)")
    db.execute("CREATE INDEX ON items USING hnsw (emb)")
    rnd = random.Random(3)
    db.execute("INSERT INTO items (_key, emb) VALUES " +
               ", ".join(f"('{i}', [{rnd.random()}, {rnd.random()}, {rnd.random()}])" for i in range(100)))
    for source, scanned in (("items", "collection (100 rows)"), ("ALL", "all nodes")):
        got = [(r["step"], r["detail"], r.get("index"))
               for r in rows(db, f"SELECT * FROM {source} WHERE VECTOR_NEAR(emb, [1, 0, 0], 3)")]
        assert got == [("Seq Scan", scanned + ": not scanned; the hnsw index on emb gives the candidates", "hnsw"),
                       ("Vector Index Scan", "emb top-3 nearest (hnsw, ef_search 40)", "hnsw")], source
    # Another measure than the graph's is the exact scan of every candidate.
    got = [(r["step"], r.get("index")) for r in rows(db, "SELECT * FROM items ORDER BY emb <-> [1, 0, 0] LIMIT 3")]
    assert got == [("Seq Scan", None), ("Vector Sort", None), ("Limit", None)]


# An aggregate lists its candidates by its plan without the paging (and, when
# it groups, without the ORDER BY, which orders the groups once made), or by
# no step at all when the indexes answer it: EXPLAIN names the roads of
# exactly what runs, and the run takes exactly those.
@pytest.mark.parametrize("sql, want, taken", [
    ("SELECT age, COUNT(*) AS n FROM users WHERE age < 40 GROUP BY age ORDER BY age LIMIT 1",
     [("Seq Scan", "collection (3 rows): candidates from the btree index on age", "btree"),
      ("Index Scan", "age < 40: answered by the btree index on age", "btree"), ("GroupBy", "age", None),
      ("Sort", "age ASC", None), ("Limit", "1", None), ("Project", "age, __AS__n\x01__AGG__COUNT__*", None)],
     {"btree-seed"}),
    ("SELECT age, COUNT(*) AS n FROM users GROUP BY age ORDER BY age LIMIT 1",
     [("Seq Scan", "collection (3 rows)", None),
      ("GroupBy", "age: grouped from the btree indexes on age", "btree"), ("Sort", "age ASC", None),
      ("Limit", "1", None), ("Project", "age, __AS__n\x01__AGG__COUNT__*", None)], {"index-group-by"}),
    ("SELECT name, COUNT(*) AS n FROM users WHERE age < 40 ORDER BY age",
     [("Seq Scan", "collection (3 rows): read in order from the btree index on age", "btree"),
      ("Index Scan", "age < 40: bounds the walk of the btree index on age", "btree"),
      ("Sort", "age ASC: in the order of the btree index on age", "btree"),
      ("Project", "name, __AS__n\x01__AGG__COUNT__*", None)], {"ordered-index-walk"}),
])
def test_explain_names_the_road_an_aggregate_takes(db, sql, want, taken):
    db.execute("CREATE INDEX ON users USING btree (age)")
    assert [(r["step"], r["detail"], r.get("index")) for r in rows(db, sql)] == want
    db._roads_taken()
    db.query(sql)
    assert set(db._roads_taken()) == taken
