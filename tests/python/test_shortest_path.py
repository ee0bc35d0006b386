import subprocess
import sys

import pytest

from graph_cases import IN_MEMORY, graph_fixtures, put_graph, rows

# a -> x -> b and a -> y -> b (a's edge to x first); b -> a only backwards;
# two typed edges a -> z (t2 first); y -> b carries metadata; b -> ghost has
# no node at its end; a lone node.
NODES = [("p/a", {"name": "A", "age": 30}), ("p/x", {"name": "X", "age": 50}), ("p/y", {"name": "Y", "age": 10}),
         ("p/b", {"name": "B", "age": 25}), ("p/z", {"name": "Z"}), ("p/lone", {"name": "L", "age": 99}),
         ("q/k", {"name": "QK", "age": 40})]
EDGES = [("p/a", "p/x", "k", None), ("p/a", "p/y", "k", None), ("p/x", "p/b", "k", None),
         ("p/y", "p/b", "m", {"w": 2, "s": "t"}), ("p/b", "p/a", "k", None),
         ("p/a", "p/z", "t2", None), ("p/a", "p/z", "t1", None),
         ("p/b", "p/ghost", "k", None), ("p/b", "q/k", "k", None)]


def build(db, variant):
    put_graph(db, NODES, EDGES)


# Compaction may store adjacency lists in another order, so which of two
# equal-length paths comes first is checked exactly only in memory.
compacted, db = graph_fixtures(build)


def sp(start, end, items="p", extra=""):
    return (f"SELECT {items} FROM MATCH shortest (s:p)-[p]->(e:p) "
            f"WHERE s._key = '{start}' AND e._key = '{end}'{extra}")


def test_path_object_text(db):
    hits = db.query(sp("a", "b"))
    assert len(hits) == 1
    # The first of two equal-length paths in adjacency order; "attrs" only on
    # an edge with metadata.
    via_x = ('{"p":{"_path_keys":["p/a","p/x","p/b"],'
             '"edges":[{"from":"p/a","to":"p/x","type":"k"},{"from":"p/x","to":"p/b","type":"k"}],'
             '"length":2,"nodes":["p/a","p/x","p/b"]}}')
    via_y = ('{"p":{"_path_keys":["p/a","p/y","p/b"],'
             '"edges":[{"from":"p/a","to":"p/y","type":"k"},'
             '{"attrs":{"s":"t","w":2},"from":"p/y","to":"p/b","type":"m"}],'
             '"length":2,"nodes":["p/a","p/y","p/b"]}}')
    assert hits[0].payload in ([via_x] if id(db) in IN_MEMORY else [via_x, via_y])
    assert rows(db, sp("y", "b")) == [{"p": {
        "_path_keys": ["p/y", "p/b"], "edges": [{"attrs": {"s": "t", "w": 2}, "from": "p/y", "to": "p/b", "type": "m"}],
        "length": 1, "nodes": ["p/y", "p/b"]}}]


def test_lengths_and_directions(db):
    # start = end: one node, no edge
    assert rows(db, sp("a", "a")) == [{"p": {"_path_keys": ["p/a"], "edges": [], "length": 0, "nodes": ["p/a"]}}]
    # outgoing edges only: b -> a exists, x -> a does not
    assert rows(db, sp("b", "a", "p.length")) == [{"p.length": 1}]
    assert rows(db, sp("x", "a", "p.length")) == [{"p.length": 2}]
    assert rows(db, sp("lone", "a")) == []
    assert rows(db, sp("a", "lone")) == []
    # of two edges a -> z the first added is reported
    got = rows(db, sp("a", "z", "p.edges"))
    types = ["t2"] if id(db) in IN_MEMORY else ["t1", "t2"]
    assert got in [[{"p.edges": [{"from": "p/a", "to": "p/z", "type": t}]}] for t in types]
    # the end node's collection is its own: the pattern's label is not used
    got = rows(db, "SELECT p.nodes, e.name FROM MATCH shortest (s:p)-[p]->(e:q) "
                   "WHERE s._key = 'a' AND e._key = 'k'")
    assert len(got) == 1 and got[0]["e.name"] == "QK" and got[0]["p.nodes"][2:] == ["p/b", "q/k"]


def test_ends_and_return_items(db):
    got = rows(db, sp("a", "b", "s.name, e.name AS en, p.length, s"))
    assert len(got) == 1 and got[0]["s"]["age"] == 30 and got[0]["s"]["_key"] == "a"
    assert {k: v for k, v in got[0].items() if k != "s"} == {"s.name": "A", "en": "B", "p.length": 2}
    assert rows(db, sp("a", "b", "p.length", " LIMIT 0")) == []
    assert rows(db, sp("a", "b", "p.length", " LIMIT 1")) == [{"p.length": 2}]
    assert rows(db, sp("a", "b", "p.length", " ORDER BY p.length DESC")) == [{"p.length": 2}]


@pytest.mark.parametrize("cond,expected", [
    # x(50) b(25) a(30) on the one path x -> b -> a
    ("ANY(n IN NODES(p) WHERE n.age > 40)", True),
    ("ANY(n IN NODES(p) WHERE n.age > 60)", False),
    ("ALL(n IN NODES(p) WHERE n.age > 20)", True),
    ("ALL(n IN NODES(p) WHERE n.age > 26)", False),
    ("NONE(n IN NODES(p) WHERE n.age > 60)", True),
    ("NONE(n IN NODES(p) WHERE n.age = 25)", False),
    ("SINGLE(n IN NODES(p) WHERE n.age = 25)", True),
    ("SINGLE(n IN NODES(p) WHERE n.age > 20)", False),
    ("ALL(n IN NODES(p) WHERE n.name != 'Q')", True),
    # a missing field compares as null: never greater than a number
    ("ALL(n IN NODES(p) WHERE n.nick > 0)", False),
    # a variable other than the path is refused
    ("NONE(n IN NODES(q) WHERE n.age > 0)", None),
    ("ANY(n IN NODES(q) WHERE n.age > 0)", None),
    ("ALL(n IN NODES(q) WHERE n.age > 0)", None),
    ("SINGLE(n IN NODES(q) WHERE n.age > 0)", None),
])
def test_path_predicates(db, cond, expected):
    if expected is None:
        with pytest.raises(OSError, match="unknown variable 'q' in nodes()"):
            db.query(sp("x", "a", "p.length", f" AND {cond}"))
        return
    got = rows(db, sp("x", "a", "p.length", f" AND {cond}"))
    assert got == ([{"p.length": 2}] if expected else [])


def test_predicates_all_must_hold(db):
    both = " AND ANY(n IN NODES(p) WHERE n.age > 40) AND ALL(n IN NODES(p) WHERE n.age > 20)"
    assert rows(db, sp("x", "a", "p.length", both)) == [{"p.length": 2}]
    assert rows(db, sp("x", "a", "p.length", both + " AND NONE(n IN NODES(p) WHERE n.age = 30)")) == []


def test_missing_nodes_warn_on_stderr(compacted):
    script = f"""
import morvane
db = morvane.DB({compacted!r})
for sql in {[sp("zz", "qq"), sp("a", "qq"), sp("a", "lone")]!r}:
    print(len(db.query(sql)))
db.close()
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["0", "0", "0"]
    assert done.stderr.splitlines() == [
        "MATCH SHORTEST: start node 'p/zz' not found — did you specify the collection? e.g. (s:collection)",
        "MATCH SHORTEST: end node 'p/qq' not found — did you specify the collection? e.g. (e:collection)",
    ]


def test_edge_to_a_missing_node_is_not_walked(db):
    # b -> ghost has no node at its end: no path leads through or to it.
    db_sql = ("SELECT p.length FROM MATCH shortest (s:p)-[p]->(e:p) WHERE s._key = 'b' AND e._key = 'ghost'")
    assert rows(db, db_sql) == []
    assert rows(db, sp("b", "x", "p.nodes")) == [{"p.nodes": ["p/b", "p/a", "p/x"]}]


def test_shortest_source_in_a_join(db):
    sql = ("SELECT u.name, p.length, e.name FROM p u, MATCH shortest (s:p)-[p]->(e:p) "
           "WHERE s._key = 'a' AND e._key = 'b'")
    got = rows(db, sql)
    assert sorted(r["u.name"] for r in got) == ["A", "B", "L", "X", "Y", "Z"]
    assert all(r["p.length"] == 2 and r["e.name"] == "B" for r in got)
    # no path: the product is empty
    assert rows(db, "SELECT u.name FROM p u, MATCH shortest (s:p)-[p]->(e:p) "
                    "WHERE s._key = 'a' AND e._key = 'lone'") == []
    # nothing joins the sources, so a name both bind is refused
    with pytest.raises(OSError, match="the name 's' is bound by two sources of FROM"):
        db.query("SELECT s.name, p.length FROM p s, MATCH shortest (s:p)-[p]->(e:p) "
                 "WHERE s._key = 'x' AND e._key = 'a'")
