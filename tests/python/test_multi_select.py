import itertools
import json
import random

import pytest

import morvane

SP = "SELECT p FROM MATCH shortest (a:people)-[p]->(b:people) WHERE "
SOURCES = ("a select over several sources reads collections and patterns: name each source as a collection (FROM "
           "people p, cities c) or MATCH (...), ")
NO_EFFECT = "invalid value: condition on {} has no effect: only start and end _key conditions are allowed"
ALIAS = "expected AS alias (required for aggregate/complex expressions), got `MATCH`"
HEAD = "SELECT x FROM MATCH (a:users)-[:wrote]->(p) "


def put(db, slug, **fields):
    coll, key = slug.split("/")
    db.put(slug, json.dumps({"_collection": coll, "_key": key, **fields}))


@pytest.fixture
def db():
    d = morvane.DB()
    for i, age in enumerate([25, 35, 45]):
        put(d, f"users/u{i}", name=f"u{i}", age=age)
    for i in range(2):
        put(d, f"teams/t{i}", name=f"t{i}", size=i + 1)
    return d


def rows(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


def error(call):
    with pytest.raises(OSError) as err:
        call()
    return str(err.value)


def test_explain_rows(db):
    [row] = db.explain(SP + "a._key = 'ann' AND b._key = 'bob' AND ALL(x IN nodes(p) WHERE x.age > 30)")
    assert row.payload == '{"step":"Shortest Path"}'
    # The join's row tells one output row per combined row (no aggregate),
    # one over the whole join (aggregates), or one per group, and the road
    # a run takes: the join, with the tactics that shorten its walk.
    for sql, detail, road in [
        ("SELECT u.name, t.name FROM users u, teams t WHERE u.age > 30 ORDER BY u.name LIMIT 10",
         "sources: 2, returns: 2, aggregates: 0, group_by: 0", "join, join-source-filters, join-top-rows"),
        ("SELECT u.name FROM users u, teams t LIMIT 3", "sources: 2, returns: 1, aggregates: 0, group_by: 0",
         "join, join-top-rows"),
        ("SELECT COUNT(*), SUM(u.age) AS s FROM users u, teams t WHERE u.age > 30 LIMIT 5",
         "sources: 2, returns: 2, aggregates: 2, group_by: 0", "join, join-source-filters"),
        ("SELECT t.name, COUNT(DISTINCT u) AS n FROM users u, teams t, MATCH (a) GROUP BY t.name",
         "sources: 3, returns: 2, aggregates: 1, group_by: 1", "join"),
    ]:
        [row] = db.explain(sql)
        assert json.loads(row.payload) == {"detail": detail, "road": road, "step": "Multi-FROM Join"}
        db._roads_off(["join-source-filters", "join-top-rows"])
        [row] = db.explain(sql)
        assert json.loads(row.payload)["road"] == "join"
        db._roads_off([])
        db._roads_taken()
        db.query(sql)
        assert ["join"] + list(db._roads_taken()) == road.split(", "), sql
    plan, actual = db.explain("SELECT u.name FROM users u, teams t WHERE u.age > 30", analyze=True)
    assert json.loads(plan.payload)["step"] == "Multi-FROM Join"
    assert json.loads(actual.payload)["rows"] == 4
    [row] = db.explain("SELECT d FROM MATCH (a:users)-[:wrote]->(p) "
                       "WITH a.city, COUNT(*) AS n MATCH (c:cities WHERE _key = 'x')-[:near]->(d) "
                       "WHERE d.size > n")
    assert json.loads(row.payload) == {"detail": "hops: 1, returns: 1, group_by: 0",
                                       "road": "with-pipeline, with-simple-walk", "step": "MATCH Aggregate"}


@pytest.mark.parametrize("sql, message", [
    (SP + "a._key = 'ann'", "unexpected end of input, expected end node _key condition"),
    (SP + "ALL(x IN nodes(p) WHERE x.age > 30)", "unexpected end of input, expected start node _key condition"),
    (SP + "a._key = 'ann' AND b._key = 'bob' AND ALL(x IN EDGES(p) WHERE x.age > 30)",
     "expected nodes(path_var), got `EDGES`"),
    (SP + "a._key > 'ann'", "expected =, got `>`"),
    (SP + "a.name = 'ann' AND b._key = 'bob'", NO_EFFECT.format("a.name")),
    (SP + "a._key = 'a' AND b._key = 'b' LIMIT 5 ORDER BY a.x",
     "ORDER BY comes too late: a graph select's clauses come in the order MATCH, WHERE, GROUP BY, ORDER BY, LIMIT"),
    ("SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE s._key = 'a'", "unexpected end of input, expected end _key"),
    ("SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE e._key = 'a'",
     "unexpected end of input, expected start _key"),
    ("SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE s._key = 'a' AND e._key = 'b' AND "
     "ALL(x IN nodes(p) WHERE x.n = 1)", "expected end of query, got `AND`"),
    ("SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE s._key = 'a' AND x.y = 'b'", NO_EFFECT.format("x.y")),
    ("SELECT a FROM users, 'users'", SOURCES + "not a string or a file (at 'users')"),
    ("SELECT a FROM ALL u, users", SOURCES + "not ALL (at ALL)"),
    ("SELECT * FROM users u, teams t", "SELECT * is not supported in a select over several sources: name the items, "
     "p.* for a source's fields or p.name for one"),
    ("SELECT a FROM users u, teams t LIMIT 5 ORDER BY a",
     "ORDER BY comes too late: a SELECT's clauses come in the order FROM, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT and "
     "OFFSET"),
    ("SELECT a FROM users u, teams t OFFSET 2",
     "OFFSET is not supported in a select over several sources: ask for LIMIT n + k rows and drop the first k"),
    (HEAD + "WITH SUM(a.x) MATCH (b)", ALIAS),
    (HEAD + "WITH a.x * 2 MATCH (b)", ALIAS),
    (HEAD + "WITH ,", "expected number, identifier, or ( in WITH expression, got `,`"),
    (HEAD + "WITH COUNT(a) AS c MATCH (b)", 'expected ), got `a`'),
    (HEAD + "WITH a MATCH ()", "expected identifier, got `)`"),
    (HEAD + "WITH a MATCH (x:users {a: 1})",
     "the first node of a WITH stage's pattern takes no property map: compare in it, as in (x:c WHERE f = 1)"),
])
def test_errors(db, sql, message):
    assert error(lambda: db.query(sql)) == message
    assert error(lambda: db.explain(sql)) == message


def test_join_order_and_empty_sources(db):
    got = rows(db, "SELECT u.name, t.name AS team FROM users u, teams t")
    assert [(r["u.name"], r["team"]) for r in got] == [
        ("u0", "t0"), ("u0", "t1"), ("u1", "t0"), ("u1", "t1"), ("u2", "t0"), ("u2", "t1")]
    # A bare variable is the whole node.
    [first] = rows(db, "SELECT u, t.* FROM users u, teams t LIMIT 1")
    assert (first["u"]["_key"], first["u"]["age"], first["t"]["name"]) == ("u0", 25, "t0")
    db.execute("CREATE TABLE empty (x TEXT)")
    for sql in ["SELECT u.name FROM users u, empty e", "SELECT u.name FROM nothing n, users u",
                "SELECT u.name FROM users u, teams t LIMIT 0"]:
        assert rows(db, sql) == [], sql


@pytest.mark.parametrize("sql, want", [
    # Aliases: AS, a bare identifier, or the collection name itself.
    ("SELECT users.name, o.name FROM users, teams o WHERE users.age = 25 AND o.size = 2",
     [{"users.name": "u0", "o.name": "t1"}]),
    # WHERE drops rows whose field is missing; "u age" reads as "u.age".
    ("SELECT u.name FROM users u, teams t WHERE u age > 30 AND t.size = 1", [{"u.name": "u1"}, {"u.name": "u2"}]),
    # != keeps a row whose field is missing, or of another kind, as a plain
    # WHERE does.
    ("SELECT u.name FROM users u, teams t WHERE u.nothing != 1 AND t.size = 1",
     [{"u.name": "u0"}, {"u.name": "u1"}, {"u.name": "u2"}]),
    ("SELECT u.name FROM users u, teams t WHERE u.name != 5 AND u.age != 35 AND t.name != 't0'",
     [{"u.name": "u0"}, {"u.name": "u2"}]),
    ("SELECT u.name FROM teams t, users u WHERE u.name != 'u1' AND t.nothing != 't0' AND t.size != 2",
     [{"u.name": "u0"}, {"u.name": "u2"}]),
    # Two items with one output name keep the later value.
    ("SELECT u.name AS v, t.name AS v FROM users u, teams t WHERE u.age = 25 AND t.size = 1", [{"v": "t0"}]),
    # Items over one combined row.
    ("SELECT COUNT(*) AS c, SUM(u.age + t.size) AS s, CASE WHEN t.size = 2 THEN 'big' ELSE 'small' END AS k, "
     "JSON_ARRAY_LENGTH(u.name) AS n, MAX(u.age / 0) AS m FROM users u, teams t WHERE u.age = 45 AND t.size = 2",
     [{"c": 1, "s": 47.0, "k": "big", "n": None, "m": 0.0}]),
    ("SELECT u.name FROM users u, teams t WHERE u.age < 40 ORDER BY u.name DESC LIMIT 3",
     [{"u.name": "u1"}, {"u.name": "u1"}, {"u.name": "u0"}]),
    # ORDER BY a field no item returns, an item through its alias, or a
    # column number (1 for the first item).
    ("SELECT u.name FROM users u, teams t WHERE t.size = 1 ORDER BY u.age DESC",
     [{"u.name": "u2"}, {"u.name": "u1"}, {"u.name": "u0"}]),
    ("SELECT t.name FROM users u, teams t WHERE u.age = 25 ORDER BY t.size DESC LIMIT 5",
     [{"t.name": "t1"}, {"t.name": "t0"}]),
    ("SELECT u.name AS n, t.name FROM users u, teams t WHERE t.size = 2 ORDER BY u.name DESC LIMIT 2",
     [{"n": "u2", "t.name": "t1"}, {"n": "u1", "t.name": "t1"}]),
    ("SELECT u.name, t.name FROM users u, teams t WHERE u.age = 35 ORDER BY 2 DESC",
     [{"u.name": "u1", "t.name": "t1"}, {"u.name": "u1", "t.name": "t0"}]),
    ("SELECT SUM(t.size) AS s FROM users u, teams t WHERE u.age > 30 GROUP BY t.size ORDER BY t.size DESC",
     [{"s": 4}, {"s": 2}]),
    ("SELECT t.name, SUM(u.age) AS s FROM users u, teams t GROUP BY t.name ORDER BY 1 DESC",
     [{"t.name": "t1", "s": 105}, {"t.name": "t0", "s": 105}]),
    ("SELECT a.name, a.age FROM MATCH (a:users) ORDER BY 2 DESC",
     [{"a.name": "u2", "a.age": 45}, {"a.name": "u1", "a.age": 35}, {"a.name": "u0", "a.age": 25}]),
    ("SELECT a.age, COUNT(*) FROM MATCH (a:users) WHERE a.age > 30 GROUP BY a.age ORDER BY 1 DESC",
     [{"a.age": 45, "count": 1}, {"a.age": 35, "count": 1}]),
])
def test_join_rows(db, sql, want):
    assert rows(db, sql) == want


# Aggregates fold the whole joined result into one row, or one row per
# GROUP BY group (first-seen order unless ORDER BY says otherwise).
@pytest.mark.parametrize("sql, want", [
    ("SELECT COUNT(*) AS c FROM users u, teams t", [{"c": 6}]),
    ("SELECT COUNT(*) AS c, SUM(u.age) AS s, MIN(t.size) AS lo, MAX(u.age) AS hi, AVG(t.size) AS m, "
     "COUNT(DISTINCT t.name) AS d FROM users u, teams t", [{"c": 6, "s": 210, "lo": 1, "hi": 45, "m": 1.5, "d": 2}]),
    ("SELECT COUNT(*) AS c, SUM(u.age + t.size) AS s FROM users u, teams t WHERE u.age > 30", [{"c": 4, "s": 166}]),
    # Over no combined row still one row, as a plain SELECT gives it.
    ("SELECT COUNT(*) AS c, MAX(u.age) AS m FROM users u, teams t WHERE u.age > 99", [{"c": 0, "m": None}]),
    ("SELECT COUNT(*) AS c FROM users u, nothing n", [{"c": 0}]),
    # COUNT(v.f) alone folds as the other aggregates do.
    ("SELECT COUNT(u.age) AS n FROM users u, teams t", [{"n": 6}]),
    ("SELECT COUNT(u.age) AS n FROM users u, teams t WHERE u.age > 99", [{"n": 0}]),
    ("SELECT COUNT(*) AS c FROM users u, teams t LIMIT 0", []),
    # A non-aggregate item next to aggregates reads the first combined row.
    ("SELECT u.name, COUNT(*) AS c FROM users u, teams t WHERE u.age > 30", [{"u.name": "u1", "c": 4}]),
    ("SELECT t.name, COUNT(*) AS c, SUM(u.age) AS s FROM users u, teams t GROUP BY t.name",
     [{"t.name": "t0", "c": 3, "s": 105}, {"t.name": "t1", "c": 3, "s": 105}]),
    ("SELECT u.name, SUM(t.size) AS s FROM users u, teams t GROUP BY u.name ORDER BY u.name DESC LIMIT 2",
     [{"u.name": "u2", "s": 3}, {"u.name": "u1", "s": 3}]),
    ("SELECT t.size, COUNT(*) AS c FROM users u, teams t WHERE u.age > 30 GROUP BY t.size ORDER BY t.size DESC",
     [{"t.size": 2, "c": 2}, {"t.size": 1, "c": 2}]),
    ("SELECT u.name, t.name, COUNT(*) AS c FROM users u, teams t WHERE u.age = 25 GROUP BY u.name, t.name",
     [{"u.name": "u0", "t.name": "t0", "c": 1}, {"u.name": "u0", "t.name": "t1", "c": 1}]),
    ("SELECT t.name, COUNT(*) AS c FROM users u, teams t WHERE u.age > 99 GROUP BY t.name", []),
    ("SELECT COUNT(*) AS c FROM users u, teams t GROUP BY t.missing", [{"c": 6}]),
])
def test_join_aggregates(db, sql, want):
    assert rows(db, sql) == want


def test_join_aggregates_skip_what_has_no_value():
    # As in a graph select: SUM, AVG, MIN and MAX skip values that are
    # missing or not numbers, COUNT(v.f) and COUNT(DISTINCT) skip null and
    # missing ones, COUNT(*) counts every combined row.
    d = morvane.DB()
    for key, fields in [("a", {"age": 30}), ("b", {"age": "old"}), ("c", {"age": None}), ("d", {}),
                        ("e", {"age": 10})]:
        put(d, f"p/{key}", **fields)
    put(d, "c/x", name="X")
    assert rows(d, "SELECT AVG(p.age) AS a, SUM(p.age) AS s, MIN(p.age) AS lo, MAX(p.age) AS hi, "
                   "COUNT(p.age) AS n, COUNT(*) AS c, COUNT(DISTINCT p.age) AS dn FROM p p, c x") == [
        {"a": 20.0, "s": 40, "lo": 10, "hi": 30, "n": 3, "c": 5, "dn": 3}]
    assert rows(d, "SELECT AVG(p.age) AS a, COUNT(p.age) AS n FROM p p, c x WHERE p.age = 'old'") == [
        {"a": None, "n": 1}]


TWICE = "invalid value: the name '{}' is bound by two sources of FROM; give each source its own names"


@pytest.mark.parametrize("sql, message", [
    ("SELECT u.name, COUNT(*) FROM users u, teams t GROUP BY t.name",
     'column "u.name" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT t.name, COUNT(*) FROM users u, teams t GROUP BY t.name ORDER BY u.age",
     'column "u.age" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT a.age, COUNT(*) FROM MATCH (a:users) GROUP BY a.age ORDER BY a.name",
     'column "a.name" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT u.name, t.name FROM users u, teams t ORDER BY 3",
     "invalid value: ORDER BY column 3 is not in the SELECT list (columns 1 to 2)"),
    ("SELECT a.name FROM MATCH (a:users) ORDER BY 0",
     "invalid value: ORDER BY column 0 is not in the SELECT list (columns 1 to 1)"),
    ("SELECT a.name, a.age FROM MATCH (a:users) ORDER BY 1.5",
     "invalid value: ORDER BY column 1.5 is not in the SELECT list (columns 1 to 2)"),
    # a condition or group on a name no source binds kept no row, or one group
    ("SELECT u.name FROM users u, teams t WHERE x.age > 30",
     "invalid value: unknown variable 'x' in WHERE: the names in scope are u, t"),
    ("SELECT COUNT(*) AS n FROM users u, teams t WHERE u.age > 30 AND users.age > 1",
     "invalid value: unknown variable 'users' in WHERE: the names in scope are u, t"),
    ("SELECT COUNT(*) AS n FROM users u, teams t GROUP BY x.name",
     "invalid value: unknown variable 'x' in GROUP BY: the names in scope are u, t"),
    # nothing joins the sources, so a name bound twice stood for one of them
    ("SELECT u.name FROM users u, teams u", TWICE.format("u")),
    ("SELECT x.name FROM teams x, users x WHERE x.age > 30", TWICE.format("x")),
    ("SELECT COUNT(*) AS c FROM users u, teams t WHERE z.x = 1",
     "invalid value: unknown variable 'z' in WHERE: the names in scope are u, t"),
    ("SELECT users.name FROM users, users", TWICE.format("users")),
    ("SELECT t.name, b.name FROM teams t, MATCH (t:users)-[:in]->(b)", TWICE.format("t")),
    ("SELECT b.name FROM MATCH (a:users)-[:in]->(b), MATCH (a:users)-[e:in]->(c)", TWICE.format("a")),
])
def test_join_order_and_group_refusals(db, sql, message):
    for call in (db.query, db.explain):
        assert error(lambda: call(sql)) == message


def test_match_sources_without_hops(db):
    # A pattern without hops gives one row per start node.
    got = rows(db, "SELECT a.name, t.name AS team FROM MATCH (a:users), teams t")
    assert [(r["a.name"], r["team"]) for r in got] == [
        ("u0", "t0"), ("u0", "t1"), ("u1", "t0"), ("u1", "t1"), ("u2", "t0"), ("u2", "t1")]
    # Its conditions and property maps filter its own rows; a _key anchors it.
    for sql in ["SELECT a.name FROM teams t, MATCH (a:users {name: 'u1'})",
                "SELECT a.name FROM teams t, MATCH (a:users) WHERE a.name = 'u1'",
                "SELECT a.name FROM teams t, MATCH (a:users) WHERE a._key = 'u1'",
                "SELECT a.name FROM teams t, MATCH (a:users) WHERE a._key = 'u1' AND a.age = 35"]:
        assert rows(db, sql) == [{"a.name": "u1"}] * 2, sql
    assert rows(db, "SELECT a.name FROM teams t, MATCH (a:users) WHERE a._key = 'u1' AND a.age = 36") == []
    assert (error(lambda: db.query("SELECT a.name FROM teams t, MATCH (a:users) WHERE t.name = 't1'"))
            == "invalid value: condition on t.name names no variable of the MATCH source it follows")
    # A start without a variable binds nothing but still counts rows.
    assert len(rows(db, "SELECT t.name FROM MATCH (:users), teams t")) == 6
    assert rows(db, "SELECT nobody.name FROM MATCH (users/u2), MATCH ('nobody')") == []
    # A plain variable starts from every node, as () does, and binds it.
    every = rows(db, "SELECT a.name FROM MATCH (a), teams t WHERE t.size = 2")
    assert every and len(every) == len(rows(db, "SELECT t.name FROM MATCH (), teams t WHERE t.size = 2"))
    assert len(rows(db, "SELECT t.name FROM MATCH (), teams t WHERE t.size = 1")) == 5


def test_match_sources_with_hops(db):
    for src, dst in [("users/u0", "teams/t0"), ("users/u1", "teams/t1"), ("users/u2", "teams/t0")]:
        db.link(src, dst, "in")
    db.link("teams/t0", "users/u1", "lead")
    # One row per path, in the pattern's own order, combined as a nested loop.
    got = rows(db, "SELECT a.name, t.name AS team, x.name AS other FROM MATCH (a:users)-[:in]->(t), teams x")
    assert [(r["a.name"], r["team"], r["other"]) for r in got] == [
        ("u0", "t0", "t0"), ("u0", "t0", "t1"), ("u1", "t1", "t0"), ("u1", "t1", "t1"),
        ("u2", "t0", "t0"), ("u2", "t0", "t1")]
    # The source's property maps and its own WHERE filter its rows.
    for sql in ["SELECT a.name FROM teams x, MATCH (a:users)-[:in]->(t {name: 't0'}) WHERE a.name = 'u2'",
                "SELECT a.name FROM teams x, MATCH (a:users {name: 'u2'})-[:in]->(t) WHERE t.name = 't0'",
                "SELECT a.name FROM teams x, MATCH (a:users)-[:in]->(t) WHERE a._key = 'u2'"]:
        assert rows(db, sql) == [{"a.name": "u2"}] * 2, sql
    assert rows(db, "SELECT a.name FROM teams x, MATCH (a:users)-[:in]->(t) WHERE a._key = 'u2' AND t.name = 't1'") == []
    # A statement WHERE after a collection source reaches every source's names.
    got = rows(db, "SELECT a.name, l.name AS lead FROM MATCH (a:users)-[:in]->(t)-[:lead]->(l), users u "
                   "WHERE u.name = 'u1' AND a.age > 30")
    assert got == [{"a.name": "u2", "lead": "u1"}]
    # An edge variable is bound to the edge taken, with its attributes.
    got = rows(db, "SELECT a.name, r._depth AS d FROM MATCH (a:users)-[r:in]->(t), teams x WHERE x.size = 2")
    assert got == [{"a.name": "u0", "d": 1}, {"a.name": "u1", "d": 1}, {"a.name": "u2", "d": 1}]
    db.execute("INSERT ('users/u0')-[:rates {w: 5, note: 'ok'}]->('teams/t0'), "
               "('users/u0')-[:rates {w: 2}]->('teams/t1'), ('users/u1')-[:rates]->('teams/t1')")
    for sql, want in [
        ("SELECT a.name, t.name, r.w FROM MATCH (a:users)-[r:rates]->(t), teams x WHERE r.w = 5 AND x.size = 1",
         [{"a.name": "u0", "t.name": "t0", "r.w": 5}]),
        ("SELECT t.name, r.note FROM MATCH (a:users)-[r:rates]->(t), teams x WHERE r.w < 5 AND x.size = 1",
         [{"t.name": "t1", "r.note": None}]),
        ("SELECT t.name FROM MATCH (a:users)-[r:rates]->(t), teams x WHERE r.w != 5 AND x.size = 1",
         [{"t.name": "t1"}, {"t.name": "t1"}]),
        ("SELECT SUM(r.w) AS s, COUNT(*) AS c FROM MATCH (a:users)-[r:rates]->(t), teams x", [{"s": 14, "c": 6}]),
        ("SELECT a.name, r._depth AS d FROM MATCH (a:users)-[r:rates*1..2]->(t), teams x WHERE x.size = 1 "
         "ORDER BY a.name", [{"a.name": "u0", "d": 1}, {"a.name": "u0", "d": 1}, {"a.name": "u1", "d": 1}]),
    ]:
        assert rows(db, sql) == want, sql
    assert rows(db, "SELECT a.name FROM MATCH (a:users)-[:nothing]->(b), teams t") == []
    assert rows(db, "SELECT t.name FROM MATCH (users/u1)-[:in]->(t), MATCH (teams/t1)") == [{"t.name": "t1"}]


def test_order_by_kinds_and_ties():
    d = morvane.DB()
    for i, k in enumerate([10, "b", None, "absent", 2, "b"]):
        fields = {"i": i} if k == "absent" else {"i": i, "k": k}
        put(d, f"docs/d{i}", **fields)
    put(d, "one/x")
    asc = [r["i"] for r in rows(d, "SELECT d.k AS k, d.i AS i FROM docs d, one o ORDER BY k")]
    # A missing member reads as null; "b" ties keep their order.
    assert asc == [1, 5, 2, 3, 4, 0]
    desc = [r["i"] for r in rows(d, "SELECT d.k AS k, d.i AS i FROM docs d, one o ORDER BY k DESC")]
    assert desc == [0, 4, 2, 3, 1, 5]
    assert [r["i"] for r in rows(d, "SELECT d.k AS k, d.i AS i FROM docs d, one o ORDER BY k DESC LIMIT 4")] == desc[:4]
    # A key that names no output and no source is refused.
    with pytest.raises(OSError, match="unknown variable 'zz' in ORDER BY"):
        d.query("SELECT d.i AS i FROM docs d, one o ORDER BY zz LIMIT 3")


def nested_loop(sources, where, returns, order, limit):
    """The join as its definition states it: full product, filter, project, stable sort, cut."""
    combined = []
    for parts in itertools.product(*[[(alias, doc) for doc in docs] for alias, docs in sources]):
        combined.append(dict(parts))
    out = []
    for row in combined:
        if all(isinstance(row.get(v), dict) and f in row[v] and op(row[v][f], val) for v, f, op, val in where):
            out.append({name: row.get(v, {}).get(f) for name, (v, f) in returns.items()})
    if order:
        key, asc = order
        out = sorted(out, key=lambda r: (r[key] is not None, r[key] if r[key] is not None else 0), reverse=not asc)
    return out if limit is None else out[:limit]


def test_streamed_join_matches_nested_loop():
    rng = random.Random(7)
    d = morvane.DB()
    docs = {}
    for coll in ["c1", "c2", "c3"]:
        docs[coll] = []
        for i in range(40 if coll != "c3" else 5):
            doc = {"_collection": coll, "_key": f"k{i}", "g": rng.randrange(4), "v": rng.randrange(10)}
            if rng.random() < 0.2:
                del doc["v"]
            d.put(f"{coll}/k{i}", json.dumps(doc))
            docs[coll].append(doc)
    gt = (lambda a, b: a > b)
    eq = (lambda a, b: a == b)
    returns = {"a": ("x", "v"), "b": ("y", "v"), "c": ("z", "g")}
    sources = [("x", docs["c1"]), ("y", docs["c2"]), ("z", docs["c3"])]
    for where_sql, where, order, limit in [
        ("", [], None, None),
        ("", [], None, 7),
        ("WHERE x.g = 1 AND y.v > 5", [("x", "g", eq, 1), ("y", "v", gt, 5)], None, None),
        ("WHERE x.g = 1 AND y.v > 5", [("x", "g", eq, 1), ("y", "v", gt, 5)], ("b", False), 9),
        ("WHERE z.g = 2", [("z", "g", eq, 2)], ("a", True), 50),
        ("WHERE z.g = 2 AND x.v > 8", [("z", "g", eq, 2), ("x", "v", gt, 8)], ("a", True), None),
    ]:
        sql = "SELECT x.v AS a, y.v AS b, z.g AS c FROM c1 x, c2 y, c3 z " + where_sql
        if order:
            sql += f" ORDER BY {order[0]} {'ASC' if order[1] else 'DESC'}"
        if limit is not None:
            sql += f" LIMIT {limit}"
        want = nested_loop(sources, where, returns, order, limit)
        assert rows(d, sql) == want, sql
        # The same join folded: over everything and per z.g.
        kept = nested_loop(sources, where, {"v": ("x", "v"), "g": ("z", "g")}, None, None)
        agg = "SELECT COUNT(*) AS n, SUM(x.v) AS s FROM c1 x, c2 y, c3 z " + where_sql
        assert rows(d, agg) == [{"n": len(kept), "s": sum(r["v"] or 0 for r in kept)}], agg
        groups = {}
        for r in kept:
            g = groups.setdefault(r["g"], {"z.g": r["g"], "n": 0, "s": 0})
            g["n"] += 1
            g["s"] += r["v"] or 0
        assert rows(d, agg.replace("COUNT(*)", "z.g, COUNT(*)") + " GROUP BY z.g") == list(groups.values()), agg


def test_large_product_with_limit_stops_early():
    d = morvane.DB()
    for coll in ["big1", "big2"]:
        for i in range(3000):
            put(d, f"{coll}/k{i}", n=i)
    # Nine million combinations; the walk ends after the first three rows.
    got = rows(d, "SELECT a.n AS x, b.n AS y FROM big1 a, big2 b LIMIT 3")
    assert got == [{"x": 0, "y": 0}, {"x": 0, "y": 1}, {"x": 0, "y": 2}]
    # Filters are applied per source before combining.
    got = rows(d, "SELECT a.n AS x, b.n AS y FROM big1 a, big2 b WHERE a.n < 2 AND b.n > 2997 ORDER BY y DESC")
    assert got == [{"x": 0, "y": 2999}, {"x": 1, "y": 2999}, {"x": 0, "y": 2998}, {"x": 1, "y": 2998}]


def test_hostile_text():
    d = morvane.DB()
    put(d, "one/x", n=1)
    many = ("SELECT a0.n FROM " + ", ".join(f"one a{i}" for i in range(20000)) + " WHERE "
            + " AND ".join(f"a{i}.n = 1" for i in range(0, 20000, 7)))
    assert rows(d, many) == [{"a0.n": 1}]
    [row] = d.explain("SELECT b FROM MATCH (b) " + "WITH b AS b MATCH (b) " * 20000)
    assert json.loads(row.payload)["step"] == "MATCH Aggregate"
    deep = "SELECT b FROM MATCH (a) WITH {} AS b MATCH (c)"
    assert d.explain(deep.format("(" * 250 + "a" + ")" * 250))
    assert (error(lambda: d.explain(deep.format("(" * 300 + "a" + ")" * 300)))
            == "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)")
