"""Conditions on a pattern's nodes are tested where the walk reaches each
node, counts under conditions are counted per node reached, and aggregates
grouped by the start are folded per group: the answers are a plain model's
(every walk listed in Python), in memory, with an index on the tested field
and reopened."""
import itertools
import json
import random
from collections import defaultdict

import pytest

import morvane
from graph_cases import graph_fixtures, put_graph, rows
from roads import general_hits


def make_graph():
    rnd = random.Random(82)
    nodes = []
    for i in range(24):
        body = {"g": i % 3}
        if i % 5:
            body["v"] = rnd.randrange(4)
        nodes.append((f"p/n{i}", body))
    nodes += [(f"q/m{i}", {"v": i % 2, "g": 9}) for i in range(6)]
    slugs = [s for s, _ in nodes]
    edges = []
    for s in slugs:
        for _ in range(rnd.randrange(4)):
            edges.append((s, rnd.choice(slugs), rnd.choice("ttu")))
    # A self-loop and parallel edges: each is a path of its own.
    edges += [("p/n1", "p/n1", "t"), ("p/n2", "p/n3", "t"), ("p/n2", "p/n3", "t")]
    return nodes, edges


NODES, EDGES = make_graph()
BODY = dict(NODES)


def build(db, variant):
    put_graph(db, NODES, EDGES)
    if variant == "indexed":
        db.execute("CREATE INDEX ON p USING btree (v)")
        db.execute("CREATE INDEX ON q USING btree (v)")


compacted, db = graph_fixtures(build, variants=("memory", "indexed", "reopened"))

# ---- the model ----------------------------------------------------------------

OUT = defaultdict(list)
IN = defaultdict(list)
for src, dst, kind in EDGES:
    OUT[src].append((kind, dst))
    IN[dst].append((kind, src))


def collection(slug):
    return slug.split("/")[0]


def walks(hops, start_label):
    """Every path as its tuple of nodes (start, then each hop's end); a hop
    is (kind, lo, hi, label, backward)."""
    paths = [(s,) for s, _ in NODES if collection(s) == start_label]
    for kind, lo, hi, label, backward in hops:
        adj = IN if backward else OUT
        grown = []
        for p in paths:
            level = [p[-1]]
            for d in range(1, hi + 1):
                level = [n for x in level for k, n in adj[x] if k == kind]
                if d >= lo:
                    grown += [p + (n,) for n in level if label is None or collection(n) == label]
        paths = grown
    return paths


def holds(slug, field, op, value):
    got = slug.split("/")[1] if field == "_key" else BODY[slug].get(field)
    if got is None:  # a missing field fails every operator
        return False
    return {"=": got == value, "!=": got != value, ">=": got >= value, "<": got < value}[op]


# (pattern, model hops, the position each variable binds)
CHAIN = ("(a:p)-[:t]->(b)-[:t*1..3]->(c)", [("t", 1, 1, None, False), ("t", 1, 3, None, False)])
LABELLED = ("(a:p)-[:t*1..2]->(b:q)-[:u]->(c)", [("t", 1, 2, "q", False), ("u", 1, 1, None, False)])
BACKWARD = ("(a:q)<-[:t]-(b)-[:t*2..3]->(c:p)", [("t", 1, 1, None, True), ("t", 2, 3, "p", False)])
VARS = {"a": 0, "b": 1, "c": 2}

CONDITIONS = [
    (CHAIN, [("b", "_key", "=", "n7")]),
    (CHAIN, [("c", "v", "=", 3)]),
    (CHAIN, [("b", "v", "=", 3)]),
    (CHAIN, [("b", "v", ">=", 1), ("c", "v", "!=", 1)]),
    (CHAIN, [("a", "g", "=", 0), ("c", "_key", "=", "n3")]),
    (LABELLED, [("b", "v", "=", 1)]),
    (LABELLED, [("c", "v", "<", 2)]),
    (BACKWARD, [("b", "v", "!=", 0), ("c", "g", "=", 2)]),
]


def where_text(conds):
    return " AND ".join(f"{v}.{f} {op} {json.dumps(x).replace(chr(34), chr(39))}" for v, f, op, x in conds)


def model_paths(shape, conds):
    (text, hops) = shape
    start_label = text[3]
    return [p for p in walks(hops, start_label) if all(holds(p[VARS[v]], f, op, x) for v, f, op, x in conds)]


def key(slug):
    return slug.split("/")[1]


def road_of(db, sql):
    return json.loads(db.explain(sql)[0].payload)["road"]


@pytest.mark.parametrize("shape, conds", CONDITIONS)
def test_conditions_tested_during_the_walk_give_the_models_paths(db, shape, conds):
    expected = model_paths(shape, conds)
    assert expected, "each case keeps some paths"
    where = where_text(conds)
    count = f"SELECT COUNT(*) AS n FROM MATCH {shape[0]} WHERE {where}"
    assert road_of(db, count) == "walk-where"
    assert rows(db, count) == [{"n": len(expected)}]
    listing = f"SELECT a._key AS a, b._key AS b, c._key AS c FROM MATCH {shape[0]} WHERE {where}"
    assert "walk-where" in road_of(db, listing).split(", ")
    got = rows(db, listing)
    assert sorted((r["a"], r["b"], r["c"]) for r in got) == sorted(tuple(map(key, p)) for p in expected)
    # In the order the general road lists them, and cut by LIMIT there.
    assert db.query(listing) and [h.payload for h in db.query(listing)] == [p for _, p in general_hits(db, listing)]
    first = [h.payload for h in db.query(listing + " LIMIT 2")]
    assert first == [p for _, p in general_hits(db, listing)][:2]


def test_a_count_past_64_bits_is_refused_not_capped():
    # Two nodes, each linked to itself and the other: 2^d walks of depth d
    # from each, half of them ending on each node.
    db = morvane.DB()
    put_graph(db, [("z/x", {"v": 1}), ("z/y", {"v": 2})],
              [("z/x", "z/x", "e"), ("z/x", "z/y", "e"), ("z/y", "z/y", "e"), ("z/y", "z/x", "e")])
    sql = "SELECT COUNT(*) AS n FROM MATCH (a:z)-[:e*{d}]->(b) WHERE b.v = 1"
    assert road_of(db, sql.format(d=63)) == "walk-where"
    assert rows(db, sql.format(d=63)) == [{"n": 2 ** 63}]
    with pytest.raises(Exception, match=r"paths reaches 18446744073709551615, more than a count holds exactly"):
        db.query(sql.format(d=64))
    db.close()


# ---- aggregates grouped by the start's members ------------------------------------

def fold(kind, xs):
    xs = [x for x in xs if x is not None]
    if kind == "COUNT(DISTINCT ":
        return len(set(xs))
    if kind == "MAX(":
        return max(xs) if xs else None
    if kind == "SUM(":
        return float(sum(xs))
    return len(xs)


def field_of(slug, f):
    return key(slug) if f == "_key" else BODY[slug].get(f)


GROUPED = [
    # (pattern, model hops, group var.field, aggregate, its var.field)
    ("(a:p)-[:t*1..3]->(b)", [("t", 1, 3, None, False)], ("a", "_key"), "COUNT(DISTINCT ", ("b", "_key")),
    ("(a:p)-[:t*1..3]->(b)", [("t", 1, 3, None, False)], ("a", "_key"), "MAX(", ("b", "v")),
    ("(a:p)-[:t*1..3]->(b)", [("t", 1, 3, None, False)], ("a", "g"), "COUNT(DISTINCT ", ("b", "g")),
    ("(a:p)-[:u]->(b)", [("u", 1, 1, None, False)], ("b", "g"), "COUNT(DISTINCT ", ("a", "v")),
    ("(a:p)-[:t]->(b)-[:u]->(c)", [("t", 1, 1, None, False), ("u", 1, 1, None, False)], ("c", "v"), "SUM(",
     ("a", "v")),
]


@pytest.mark.parametrize("pattern, hops, group, agg, arg", GROUPED)
def test_aggregates_grouped_over_walks_are_folded_per_group(db, pattern, hops, group, agg, arg):
    sql = (f"SELECT {group[0]}.{group[1]} AS k, {agg}{arg[0]}.{arg[1]}) AS x FROM MATCH {pattern} "
           f"GROUP BY {group[0]}.{group[1]}")
    assert road_of(db, sql) == "accumulate"
    pos = {"a": 0, "b": 1, "c": 2}
    groups = defaultdict(list)
    for p in walks(hops, "p"):
        groups[field_of(p[pos[group[0]]], group[1])].append(field_of(p[pos[arg[0]]], arg[1]))
    expected = sorted((json.dumps(k), json.dumps(fold(agg, xs))) for k, xs in groups.items())
    got = rows(db, sql)
    assert sorted((json.dumps(r.get("k")), json.dumps(r["x"])) for r in got) == expected
    assert [h.payload for h in db.query(sql)] == [p for _, p in general_hits(db, sql)]
