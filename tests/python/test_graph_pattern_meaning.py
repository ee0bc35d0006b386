"""A graph statement means what it says or is refused: a walk's variable
holds the walk (its members are refused by name), hop bounds are whole
numbers, dashes where a hop may stand are never a comment, MATCH … INSERT
links exactly the nodes the same pattern's SELECT lists, and a count of paths
is exact or refused, never capped."""
import json

import pytest

import morvane
from graph_cases import put_graph, rows

# ann rates bob (w 3) and cy (w 5); bob rates cy (w 1); ages: 30, 40,
# missing, a string, null, 30.0, true.
NODES = [
    ("p/ann", {"name": "Ann", "age": 30}),
    ("p/bob", {"name": "Bob", "age": 40}),
    ("p/cy", {"name": "Cy"}),
    ("p/dee", {"name": "Dee", "age": "old"}),
    ("p/eve", {"name": "Eve", "age": None}),
    ("p/fay", {"name": "Fay", "age": 30.0}),
    ("p/gil", {"name": "Gil", "age": True}),
]
EDGES = [
    ("p/ann", "p/bob", "rates", {"w": 3}), ("p/ann", "p/cy", "rates", {"w": 5}),
    ("p/bob", "p/cy", "rates", {"w": 1}),
]


def build(db, indexed=False):
    put_graph(db, NODES, EDGES)
    if indexed:
        db.execute("CREATE INDEX ON p USING btree (age)")
    return db


# ---- a variable-length hop's variable ----------------------------------------------

def walk_refusal(v, field):
    return (f"invalid value: {v}.{field}: {v} names a variable-length hop, which holds the walk and no edge's "
            f"attributes: read {v}._depth (its length) or {v}._path_keys (the slugs along it), or give {v} a hop "
            f"without a range (-[{v}:type]->) to read its edge's attributes")


W = "FROM MATCH (a:p)-[e:rates*1..2]->(b)"


@pytest.mark.parametrize("sql", [
    f"SELECT b.name {W} WHERE e.w > 1",
    f"SELECT SUM(e.w) AS s {W}",
    f"SELECT AVG(e.w * 2) AS s {W}",
    f"SELECT COUNT(e.w) AS n {W}",
    f"SELECT COUNT(DISTINCT e.w) AS n {W}",
    f"SELECT e.w {W}",
    f"SELECT CASE WHEN e.w > 1 THEN 'y' ELSE 'n' END AS c {W}",
    f"SELECT PATH_SUM(e.w) AS s {W}",
    f"SELECT e.w, COUNT(*) AS n {W} GROUP BY e.w",
    f"SELECT b.name {W} ORDER BY e.w",
    f"SELECT x {W} WITH e.w AS x MATCH (c:p)",
    f"SELECT b.name FROM MATCH (a:p)-[e:rates*2]->(b) WHERE e.w = 1",
    "SELECT c.name FROM MATCH (a:p) WITH a AS a MATCH (a)-[e:rates*1..2]->(c) WHERE e.w > 1",
    "SELECT c.name FROM MATCH (a:p) WITH a AS a MATCH (a)-[e:rates*1..2]->(c) ORDER BY e.w",
    "SELECT e.w FROM MATCH (a:p)-[e:rates*1..2]->(b), p AS q",
])
def test_a_walk_member_is_refused_by_name(sql):
    db = build(morvane.DB())
    with pytest.raises(OSError) as err:
        db.query(sql)
    assert str(err.value) == walk_refusal("e", "w")
    with pytest.raises(OSError):
        db.explain(sql)


# What a walk holds, and the attributes of a hop with one edge, still read.
@pytest.mark.parametrize("sql,expected", [
    (f"SELECT b.name, e._depth AS d {W} WHERE e._depth = 2",
     [{"b.name": "Cy", "d": 2}]),
    (f"SELECT PATH_LAST(e._path_keys) AS last, COUNT(*) AS n {W} GROUP BY e._depth ORDER BY n",
     [{"last": "p/cy", "n": 1}, {"last": "p/bob", "n": 3}]),
    (f"SELECT COUNT(e) AS n {W}", [{"n": 4}]),
    ("SELECT SUM(e.w) AS s FROM MATCH (a:p)-[e:rates]->(b)", [{"s": 9.0}]),
    ("SELECT SUM(e.w) AS s FROM MATCH (a:p)-[e:rates*1]->(b)", [{"s": 9.0}]),
    ("SELECT b.name FROM MATCH (a:p)-[e:rates*1..1]->(b) WHERE e.w > 2", [{"b.name": "Bob"}, {"b.name": "Cy"}]),
])
def test_what_a_walk_holds_still_reads(sql, expected):
    db = build(morvane.DB())
    assert rows(db, sql) == expected


# ---- hop bounds --------------------------------------------------------------------

def bound_refusal(text):
    return f"invalid value: hop bound {text} is not a whole number of edges: give an integer, as in -[:type*1..3]->"


@pytest.mark.parametrize("bracket,params,expected", [
    (":rates*2.5", None, bound_refusal("2.5")),
    (":rates*1..2.5", None, bound_refusal("2.5")),
    (":rates*..1.5", None, bound_refusal("1.5")),
    (":rates*$1", [2.5], bound_refusal("2.5")),
    (":rates*1..$1", [0.5], bound_refusal("0.5")),
    (":rates*$1..2", [1e-9], bound_refusal("0.000000001")),
    (":rates*$1", [-1], "invalid value: expected non-negative integer, got -1"),
])
def test_a_hop_bound_is_a_whole_number(bracket, params, expected):
    db = build(morvane.DB())
    sql = f"SELECT b.name FROM MATCH (a:p)-[{bracket}]->(b)"
    with pytest.raises(OSError) as err:
        db.query(sql, params) if params else db.query(sql)
    assert str(err.value) == expected
    with pytest.raises(OSError) as err:
        db.query(f"SELECT p.length AS n FROM MATCH SHORTEST (a:p)-[p{bracket}]->(b) "
                 "WHERE a._key = 'ann' AND b._key = 'cy'", params)
    assert str(err.value) == expected


def test_a_whole_bound_given_as_a_float_walks_that_far():
    db = build(morvane.DB())
    sql = "SELECT b.name FROM MATCH (a:p)-[:rates*$1]->(b) WHERE a._key = 'ann'"
    assert rows(db, sql, [2.0]) == rows(db, sql, [2]) == [{"b.name": "Cy"}]


# ---- dashes where a hop may stand --------------------------------------------------

HOP_SHAPES = "a hop in brackets: -[]-> or <-[]- for edges of any type, -[:type]-> for one type"


@pytest.mark.parametrize("pattern,found", [
    ("(a:p) -- > (b) WHERE a.age > 100", "-->"),
    ("(a:p) --[:rates]->(b) WHERE a.age > 100", "--"),
    ("(a:p)\n--[:rates]->(b) WHERE a.age > 100", "--"),
    ("(a:p)  --\t[:rates]->(b)", "--"),
    ("(a:p) ---> (b)", "-->"),
    ("(a:p) --- (b)", "--"),
    ("(a:p) -- -[:rates]->(b)", "--"),
    ("(a:p)-[:rates] -- > (b)", "-->"),
    ("(a:p)-[:rates]->(b) --[:rates]->(c) WHERE a.age > 100", "--"),
])
def test_dashes_where_a_hop_may_stand_are_never_a_comment(pattern, found):
    db = build(morvane.DB())
    expected = f"expected {HOP_SHAPES}, got `{found}`"
    calls = [lambda: db.query(f"SELECT COUNT(*) AS n FROM MATCH {pattern}"),
             lambda: db.explain(f"SELECT COUNT(*) AS n FROM MATCH {pattern}")]
    first, rest = pattern.split(")", 1)
    if rest.lstrip().startswith("--"):
        # MATCH … INSERT takes one node: the dashes follow it.
        calls.append(lambda: db.execute(f"MATCH {first}){rest} INSERT (a)-[:x]->(p/ann)"))
    for call in calls:
        with pytest.raises(OSError) as err:
            call()
        assert str(err.value) == expected
    assert db.edge_count() == len(EDGES)


# ---- MATCH … INSERT selects as the graph select does -------------------------------

MISSING = object()


def graph_holds(v, op, lit):
    """A plain model of a graph WHERE comparison."""
    if v is MISSING:
        return False
    if v is None or lit is None:
        same = v is None and lit is None
        return {"=": same, "!=": not same}.get(op, False)
    if isinstance(v, bool) or isinstance(lit, bool):
        if not (isinstance(v, bool) and isinstance(lit, bool)):
            return False
        return {"=": v == lit, "!=": v != lit}.get(op, False)
    if isinstance(v, str) != isinstance(lit, str):
        return False
    return {"=": v == lit, "!=": v != lit, ">": v > lit, "<": v < lit, ">=": v >= lit, "<=": v <= lit}[op]


@pytest.mark.parametrize("indexed", [False, True], ids=["memory", "indexed"])
@pytest.mark.parametrize("node,conds", [
    ("(q:p)", [("age", "!=", 30)]),
    ("(q:p)", [("age", "!=", "old")]),
    ("(q:p)", [("age", "=", 30)]),
    ("(q:p)", [("age", ">", 20)]),
    ("(q:p)", [("age", "<=", "z")]),
    ("(q:p)", [("age", "!=", None)]),
    ("(q:p)", [("age", "=", None)]),
    ("(q:p)", [("age", "!=", True)]),
    ("(q:p)", [("name", "!=", "Ann"), ("age", ">=", 30)]),
    ("(q:p {age: 30})", []),
    ("(q)", [("age", "<>", 40)]),
])
def test_match_insert_links_what_the_same_select_lists(indexed, node, conds):
    db = build(morvane.DB(), indexed)
    literal = lambda v: json.dumps(v) if not isinstance(v, str) else f"'{v}'"
    where = " AND ".join(f"q.{f} {op} {'NULL' if v is None else literal(v)}" for f, op, v in conds)
    where = f" WHERE {where}" if where else ""
    listed = {r["q._key"] for r in rows(db, f"SELECT q._key FROM MATCH {node}{where}")}
    model_conds = conds + ([("age", "=", 30)] if "{" in node else [])
    model = {slug.split("/")[1] for slug, body in NODES
             if all(graph_holds(body.get(f, MISSING), "!=" if op == "<>" else op, v) for f, op, v in model_conds)}
    assert listed == model
    assert db.execute(f"MATCH {node}{where} INSERT (q)-[:seen]->(p/ann)") == len(model)
    linked = {r["q._key"] for r in rows(db, "SELECT q._key FROM MATCH (q)-[:seen]->(t)")}
    assert linked == model


# ---- counts of paths ---------------------------------------------------------------

TOO_MANY = ("COUNT(*) of the pattern's paths reaches 18446744073709551615, more than a count holds exactly; "
            "narrow the pattern or lower its depth")
BUDGET = "graph pattern walk needs more than 134217728 path entries; narrow the pattern or lower its depth"


def answer(db, sql):
    try:
        return [r["k"] for r in rows(db, sql)]
    except OSError as e:
        return str(e)


def test_a_count_of_paths_is_exact_or_refused():
    # Two nodes that each link to both: from each, 2 ** depth walks, half
    # of them ending at each node. The roads that count walks without
    # listing them give the exact count or refuse it; the general road,
    # which lists them, stops at its budget long before.
    db = morvane.DB()
    put_graph(db, [("n/a", {}), ("n/b", {}), ("m/c", {})],
              [(s, d, "e") for s in ("n/a", "n/b") for d in ("n/a", "n/b")])
    for depth in (62, 63, 64, 100):
        cases = [
            (f"SELECT COUNT(*) AS k FROM MATCH (x:n)-[:e*{depth}]->(y)", [2 ** (depth + 1)]),
            (f"SELECT y._key, COUNT(*) AS k FROM MATCH (x:n)-[:e*{depth}]->(y) GROUP BY y._key",
             [2 ** depth] * 2),
            # Walks beyond any count that end nowhere the label admits: none.
            (f"SELECT COUNT(*) AS k FROM MATCH (x:n)-[:e*{depth}]->(y:m)", [0]),
        ]
        for sql, counts in cases:
            assert answer(db, sql) == (counts if max(counts) < 2 ** 64 - 1 else TOO_MANY), sql
    everything = db._roads_off([])
    db._roads_off(everything)
    assert answer(db, "SELECT COUNT(*) AS k FROM MATCH (x:n)-[:e*63]->(y)") == BUDGET
