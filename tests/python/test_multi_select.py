import itertools
import json
import random

import pytest

import morvane

SP = "SELECT p FROM MATCH shortest (a:people)-[p]->(b:people) WHERE "
NO_EFFECT = "invalid value: condition on {} has no effect: only start and end _key conditions are allowed"
ALIAS = "expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"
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
    [row] = db.explain("SELECT u.name, t.name FROM users u, teams t WHERE u.age > 30 ORDER BY u.name LIMIT 10")
    assert row.payload == '{"step":"Multi-FROM Join"}'
    plan, actual = db.explain("SELECT u.name FROM users u, teams t WHERE u.age > 30", analyze=True)
    assert plan.payload == '{"step":"Multi-FROM Join"}'
    assert json.loads(actual.payload)["rows"] == 4
    [row] = db.explain("SELECT d FROM MATCH (a:users)-[:wrote]->(p) "
                       "WITH a.city, COUNT(*) AS n MATCH (c:cities WHERE _key = 'x')-[:near]->(d) "
                       "WHERE d.size > n")
    assert json.loads(row.payload) == {"detail": "hops: 1, returns: 1, group_by: 0", "step": "MATCH Aggregate"}


@pytest.mark.parametrize("sql, message", [
    (SP + "a._key = 'ann'", "unexpected end of input, expected end node _key condition"),
    (SP + "ALL(x IN nodes(p) WHERE x.age > 30)", "unexpected end of input, expected start node _key condition"),
    (SP + "a._key = 'ann' AND b._key = 'bob' AND ALL(x IN EDGES(p) WHERE x.age > 30)",
     "expected nodes(path_var), got `EDGES`"),
    (SP + "a._key > 'ann'", "expected =, got `Gt`"),
    (SP + "a.name = 'ann' AND b._key = 'bob'", NO_EFFECT.format("a.name")),
    (SP + "a._key = 'a' AND b._key = 'b' LIMIT 5 ORDER BY a.x", "expected end of query, got `Kw(Order)`"),
    ("SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE s._key = 'a'", "unexpected end of input, expected end _key"),
    ("SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE e._key = 'a'",
     "unexpected end of input, expected start _key"),
    ("SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE s._key = 'a' AND e._key = 'b' AND "
     "ALL(x IN nodes(p) WHERE x.n = 1)", "expected end of query, got `Kw(And)`"),
    ("SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE s._key = 'a' AND x.y = 'b'", NO_EFFECT.format("x.y")),
    ("SELECT a FROM users, 'users'", 'expected MATCH or collection name, got `Str("users")`'),
    ("SELECT a FROM users u, teams t LIMIT 5 ORDER BY a", "expected end of query, got `Kw(Order)`"),
    ("SELECT a FROM users u, teams t OFFSET 2", "expected end of query, got `Kw(Offset)`"),
    (HEAD + "WITH SUM(a.x) MATCH (b)", ALIAS),
    (HEAD + "WITH a.x * 2 MATCH (b)", ALIAS),
    (HEAD + "WITH ,", "expected number, identifier, or ( in WITH expression, got `Comma`"),
    (HEAD + "WITH COUNT(a) AS c MATCH (b)", 'expected ), got `Ident("a")`'),
    (HEAD + "WITH a MATCH ()", "expected identifier, got `RParen`"),
    (HEAD + "WITH a MATCH (x:users {a: 1})", "expected ), got `LBrace`"),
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
                "SELECT u.name FROM users u, teams t WHERE z.x = 1", "SELECT u.name FROM users u, teams t LIMIT 0"]:
        assert rows(db, sql) == [], sql


@pytest.mark.parametrize("sql, want", [
    # Aliases: AS, a bare identifier, or the collection name itself.
    ("SELECT users.name, o.name FROM users, teams o WHERE users.age = 25 AND o.size = 2",
     [{"users.name": "u0", "o.name": "t1"}]),
    # A name two sources bind keeps the later source's value, also in WHERE.
    ("SELECT x.name FROM users x, teams x", [{"x.name": n} for n in ["t0", "t1"] * 3]),
    ("SELECT x.name FROM users x, teams x WHERE x.age > 1", []),
    ("SELECT x.name FROM teams x, users x WHERE x.age > 30", [{"x.name": n} for n in ["u1", "u2"] * 2]),
    # WHERE drops rows whose field is missing; "u age" reads as "u.age".
    ("SELECT u.name FROM users u, teams t WHERE u age > 30 AND t.size = 1", [{"u.name": "u1"}, {"u.name": "u2"}]),
    ("SELECT u.name FROM users u, teams t WHERE u.nothing != 1", []),
    # Two items with one output name keep the later value.
    ("SELECT u.name AS v, t.name AS v FROM users u, teams t WHERE u.age = 25 AND t.size = 1", [{"v": "t0"}]),
    # Items over one combined row.
    ("SELECT COUNT(*) AS c, SUM(u.age + t.size) AS s, CASE WHEN t.size = 2 THEN 'big' ELSE 'small' END AS k, "
     "JSON_ARRAY_LENGTH(u.name) AS n, MAX(u.age / 0) AS m FROM users u, teams t WHERE u.age = 45 AND t.size = 2",
     [{"c": 1, "s": 47.0, "k": "big", "n": None, "m": 0.0}]),
    ("SELECT u.name FROM users u, teams t WHERE u.age < 40 ORDER BY u.name DESC LIMIT 3",
     [{"u.name": "u1"}, {"u.name": "u1"}, {"u.name": "u0"}]),
])
def test_join_rows(db, sql, want):
    assert rows(db, sql) == want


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
    assert rows(db, "SELECT nobody.name FROM MATCH (users/u2), MATCH (nobody)") == []
    assert rows(db, "SELECT a.name FROM MATCH (a), teams t WHERE t.size = 2") == []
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
    # An edge variable is bound to the edge taken.
    got = rows(db, "SELECT a.name, r._depth AS d FROM MATCH (a:users)-[r:in]->(t), teams x WHERE x.size = 2")
    assert got == [{"a.name": "u0", "d": 1}, {"a.name": "u1", "d": 1}, {"a.name": "u2", "d": 1}]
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
