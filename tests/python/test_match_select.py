import json

import pytest

import morvane

GROUP_BY = 'column "a.name" must appear in the GROUP BY clause or be used in an aggregate function'
DEPTH = "invalid value: graph hop depth exceeds the maximum (100000)"


@pytest.fixture
def db():
    return morvane.DB()


def error(call):
    with pytest.raises(OSError) as err:
        call()
    return str(err.value)


def test_explain_rows(db):
    sql = ("SELECT a.name, COUNT(*) AS n FROM MATCH (a:users)-[:follows*1..3]->(b:users {active: true}) "
           "WHERE b.age > 30 AND BM25(b.bio, 'chess') > 1 GROUP BY a.name ORDER BY n DESC LIMIT 10")
    # Refused as the query is, until the index BM25 reads exists.
    with pytest.raises(OSError, match="BM25 needs a bm25 index on the field 'bio'"):
        db.explain(sql)
    db.execute("CREATE INDEX ON users USING bm25 (bio)")
    [row] = db.explain(sql)
    assert row.slug == ""
    assert json.loads(row.payload) == {"detail": "hops: 1, returns: 2, group_by: 1", "road": "accumulate, walk-where",
                                       "step": "MATCH Aggregate"}
    [row] = db.explain("SELECT a AS n FROM MATCH (a) UNION SELECT b AS n FROM MATCH (b)-[]->()-[]->(c) "
                       "UNION SELECT c AS n FROM MATCH (c)")
    assert row.slug == ""
    assert row.payload == ('{"detail":"arms: 3","road":"with-pipeline; path-rows, project-fields; with-pipeline",'
                           '"step":"MATCH Aggregate UNION"}')
    [row] = db.explain("SELECT a FROM MATCH (a)-[:k*100000]->(b)")
    assert json.loads(row.payload)["detail"] == "hops: 1, returns: 1, group_by: 0"


@pytest.mark.parametrize("sql", [
    "SELECT a FROM MATCH (a)",
    "SELECT a FROM MATCH ('a') UNION SELECT b AS a FROM MATCH ('b')",
])
def test_well_formed_queries_run(db, sql):
    db.put("a", '{"x":1}')
    assert [json.loads(h.payload)["a"]["x"] for h in db.query(sql)] == [1]


@pytest.mark.parametrize("sql,params,message", [
    ("SELECT a.name FROM MATCH (a) GROUP BY a.city", None, GROUP_BY),
    ("SELECT a.name FROM MATCH (a) GROUP BY a.city LIMIT x", None, GROUP_BY),
    ("SELECT a FROM MATCH (a)-[:k*100001]->(b)", None, DEPTH),
    ("SELECT a FROM MATCH (a)-[:k*1..100001]->(b)", None, DEPTH),
    ("SELECT a FROM MATCH (a)-[:k*3..1]->(b)", None, "invalid value: graph hop range invalid: min 3 > max 1"),
    ("SELECT a FROM MATCH (a)-[:knows]-(b)", None,
     "undirected hops are not supported (at the - after ]): write -[...]-> to follow edges forwards or <-[...]- to "
     "follow them backwards"),
    ("SELECT a FROM MATCH (a) UNION ALL SELECT b FROM MATCH (b)", None,
     "UNION ALL is not supported: a UNION of graph selects removes repeated rows; run the selects apart to keep them"),
    # rows are keyed by column name, so arms naming theirs apart mixed shapes
    ("SELECT a FROM MATCH (a) UNION SELECT b FROM MATCH (b)", None,
     "invalid value: every arm of a UNION returns the same columns: the first returns a, arm 2 returns b; "
     "name them alike with AS"),
    ("SELECT a.x AS k FROM MATCH (a) UNION SELECT a.x AS k FROM MATCH (a) UNION SELECT a.x AS k, a.y AS j "
     "FROM MATCH (a)", None, "invalid value: every arm of a UNION returns the same columns: the first returns k, "
     "arm 3 returns k, j; name them alike with AS"),
    ("SELECT 'x' FROM MATCH (a)", None,
     "a SELECT item is a field, a function of a field or an aggregate, not a constant (at 'x'); every SELECT reads "
     "FROM a collection or ALL"),
    ("SELECT SUM(a.x * 'y') FROM MATCH (a)", None, "expected number, var.field, or (expr), got `'y'`"),
    ("SELECT path_median(p.w) FROM MATCH (a)", None, "expected known PATH_* or time function, got `PATH_MEDIAN`"),
    ("SELECT a FROM MATCH ($2)", ["k"], "parameter $2 out of range (only 1 parameter(s) provided)"),
    ("SELECT a FROM MATCH ($1)", [7], "parameter $1: expected string"),
    ("SELECT SUM($1 * a.x) FROM MATCH (a)", ["x"], "parameter $1: expected number"),
    ("SELECT a FROM MATCH (a {x: 1", None, "unexpected end of input, expected }"),
    ("SELECT a FROM MATCH (a) WHERE a.x = 1 OR a.y = 2", None,
     "OR is not supported in a graph WHERE, which joins comparisons with AND only: run one select per branch and "
     "join them with UNION"),
    ("SELECT a FROM MATCH (a) LIMIT 5 OFFSET 3", None,
     "OFFSET is not supported in a graph select: ask for LIMIT n + k rows and drop the first k"),
    ("SELECT a FROM MATCH (a) LIMIT 5 ORDER BY a.x", None,
     "ORDER BY comes too late: a graph select's clauses come in the order MATCH, WHERE, GROUP BY, ORDER BY, LIMIT"),
    ("SELECT a FROM MATCH (a)-[:k*-2]->(b)", None, "invalid value: expected non-negative integer, got -2"),
    ("SELECT a FROM MATCH (a)-[:k {since: 2020}]->(b)", None,
     "a hop takes no property map: name the edge ([r:type]) and compare its fields in WHERE (r.since = 2020)"),
    ("SELECT a FROM MATCH (:users {x: 1})", None, "invalid value: property map on the start node needs a variable"),
    # A hop's parts, named as written.
    ("SELECT b FROM MATCH (a)-(b)", None, "expected [ after -, got `(`"),
    ("SELECT b FROM MATCH (a)<-(b)", None, "expected [ after <-, got `(`"),
    ("SELECT b FROM MATCH (a)-[:k](b)", None, "expected -> to close the forward hop, got `(`"),
    ("SELECT b FROM MATCH (a)<-[:k](b)", None, "expected - to close the backward hop, got `(`"),
    ("SELECT b FROM MATCH (a)-[:k]", None, "unexpected end of input, expected -> to close the forward hop"),
    ("SELECT b FROM MATCH (a)-[:k]->[b]", None, "expected (, got `[`"),
    ("SELECT b FROM MATCH (a)-[k:]->(b)", None, "expected identifier, got `]`"),
])
def test_errors(db, sql, params, message):
    if params is None:
        assert error(lambda: db.query(sql)) == message
        assert error(lambda: db.explain(sql)) == message
    else:
        assert error(lambda: db.query(sql, params)) == message


def test_hostile_text(db):
    for sql in ("SELECT a FROM MATCH (a)" + "-[:k]->()" * 50_000,
                "SELECT SUM(" + "(" * 100_000 + "a.x" + ")" * 100_000 + ") FROM MATCH (a)",
                "SELECT a FROM MATCH (a)" + "-[" * 100_000):
        try:
            db.explain(sql)
        except OSError:
            pass
