"""A database's history changes none of its answers: the same reads give the
same rows in the same order on the handle that wrote, after compact(),
after a reopen and in another process with another hash seed
(tests/python/history.py), in memory and in a directory."""
import json
import random

import pytest

import history
import morvane


def put(slug, doc):
    return ("put", slug, json.dumps(doc))


def members(n, coll="p", **fields):
    return [put(f"{coll}/m{i:02}", {"_collection": coll, "_key": f"m{i:02}", "k": i % 3, **fields}) for i in range(n)]


# More members than a list drops at once (32): the leavers are noted and the
# list is settled when next read. Each case ends in a compaction that runs
# before anything reads the collection.
REJOIN_READS = ["SELECT _key FROM p", "SELECT _key FROM p WHERE k = 1", "SELECT _key FROM p LIMIT 3 OFFSET 4",
                "SELECT _key FROM p WHERE k = 1 LIMIT 2"]
REJOINS = {
    "removed and put again": [("remove", "p/m04"), put("p/m04", {"_collection": "p", "_key": "m04", "k": 1})],
    "deleted and inserted": [("execute", "DELETE FROM p WHERE _key = 'm04'"),
                             ("execute", "INSERT INTO p (_key, k) VALUES ('m04', 1)")],
    "moved away and back": [put("p/m04", {"_collection": "q", "k": 1}), put("p/m04", {"_collection": "p", "k": 1})],
    "in a transaction": [("execute", "BEGIN"), ("remove", "p/m04"), put("p/m04", {"_collection": "p", "k": 1}),
                         ("execute", "COMMIT")],
}


@pytest.mark.parametrize("case", REJOINS)
@pytest.mark.parametrize("where", ["memory", "dir"])
def test_a_member_that_joined_again_stays_last(tmp_path, case, where):
    writes = members(40) + [("execute", "CREATE INDEX ON p USING btree (k)")] + REJOINS[case] + [("compact",)]
    path = str(tmp_path / "db") if where == "dir" else None
    assert history.check(writes, REJOIN_READS, path) == []
    db = morvane.DB(path) if path else morvane.DB()
    try:
        if not path:
            history.apply(db, writes)
        assert [h.slug for h in db.query("SELECT _key FROM p")][-1] == "p/m04"
    finally:
        db.close()


# Edges linked out of their ends' order: c before b from a, and several
# sources into z in no order of theirs. c holds 1.0, b holds 1: a group over
# both shows the first edge's end.
LINKED = [put("p/a", {"_collection": "p", "_key": "a"}), put("p/b", {"_collection": "p", "_key": "b", "v": 1}),
          put("p/c", {"_collection": "p", "_key": "c", "v": 1.0}), put("p/z", {"_collection": "p", "_key": "z"}),
          put("p/y", {"_collection": "p", "_key": "y", "v": 1.0})]
LINKED += [("link", "p/a", "p/c", "t"), ("link", "p/a", "p/b", "t"), ("link", "p/a", "p/y", "u"),
           ("link", "p/a", "p/b", "u"), ("link", "p/c", "p/z", "t"), ("link", "p/a", "p/z", "t"),
           ("link", "p/y", "p/z", "t"), ("link", "p/b", "p/z", "t"), ("link", "p/a", "p/z", "t")]
LINKED += [("link_meta", f"x/{i}", f"x/{(i * 7) % 11}", "w", json.dumps({"i": i})) for i in range(11)]
LINKED_READS = [
    "SELECT b.v AS v, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b) WHERE a._key = 'a' GROUP BY b.v",
    "SELECT b._key FROM MATCH (a:p)-[:t]->(b) WHERE a._key = 'a' LIMIT 1",
    "SELECT b._key FROM MATCH (a:p)-[]->(b) WHERE a._key = 'a'",
    "SELECT a._key FROM MATCH (a)-[:t]->(b:p) WHERE b._key = 'z'",
    "SELECT a._key FROM MATCH (b:p)<-[:t]-(a) WHERE b._key = 'z' LIMIT 2",
    "SELECT a._key, b._key FROM MATCH (a)-[:t]->(b) LIMIT 3",
    "SELECT b.v AS v, COUNT(*) AS n FROM MATCH (a)-[]->(b) GROUP BY b.v",
    "SELECT e.i FROM MATCH (a)-[e:w]->(b)",
    "SELECT _key FROM p",
    "SHOW p",
]


@pytest.mark.parametrize("where", ["memory", "dir"])
def test_edges_keep_their_link_order(tmp_path, where):
    path = str(tmp_path / "db") if where == "dir" else None
    assert history.check(LINKED, LINKED_READS, path) == []
    db = morvane.DB()
    history.apply(db, LINKED)
    got = history.answers(db, LINKED_READS[:2])
    assert got == [[["", '{"n":2,"v":1.0}'], ["", '{"n":2,"v":null}']], [["", '{"b._key":"c"}']]]


# A column's kind is fixed by its first value; after a compaction the first
# value the load meets may be another. Every number reads back as it would
# from a number column.
EDGE_KINDS = [put("p/a", {"_collection": "p"}), put("p/b", {"_collection": "p"}),
              ("link_meta", "p/b", "p/a", "r", '{"w": true}'), ("link_meta", "p/a", "p/b", "r", '{"w": 2.0}'),
              ("link_meta", "p/a", "p/a", "r", '{"w": -0.0}'), ("link_meta", "p/b", "p/b", "r", '{"w": 2.5}')]
EDGE_KIND_READS = ["SELECT e.w AS w FROM MATCH (a:p)-[e:r]->(b)", "SELECT MAX(e.w) AS m FROM MATCH (a:p)-[e:r]->(b)"]


@pytest.mark.parametrize("where", ["memory", "dir"])
def test_an_edge_number_reads_back_whatever_its_column_met_first(tmp_path, where):
    path = str(tmp_path / "db") if where == "dir" else None
    assert history.check(EDGE_KINDS, EDGE_KIND_READS, path) == []
    db = morvane.DB()
    history.apply(db, EDGE_KINDS)
    rows = history.answers(db, EDGE_KIND_READS)
    assert sorted(p for _, p in rows[0]) == ['{"w":0}', '{"w":2.5}', '{"w":2}', '{"w":true}']
    assert rows[1] == [["", '{"m":2.5}']]


# Nodes in several collections and none, under slugs whose ids hash in no
# order of their writing: reads over every node, and the inferred columns.
MIXED = [put(f"m/{i}", {"_collection": "m", "v": 1 if i % 2 else 1.0, "f": i if i % 3 else str(i)})
         for i in range(30)]
MIXED += [put(f"loose{i}", {"v": i % 2}) for i in range(10)]
MIXED += [("link", f"m/{i}", f"loose{i % 10}", "t") for i in range(30)]
MIXED_READS = ["SELECT a._key FROM MATCH (a)-[:t]->(b) LIMIT 3", "SELECT a.v AS v FROM MATCH (a)-[:t]->(b) LIMIT 1",
               "SELECT a.v AS v, COUNT(*) AS n FROM MATCH (a)-[:t]->(b) GROUP BY a.v",
               "SELECT v, COUNT(*) AS n FROM m GROUP BY v", "SHOW m", "SELECT * LIMIT 4"]


@pytest.mark.parametrize("where", ["memory", "dir"])
def test_reads_over_every_node_walk_the_nodes_in_one_order(tmp_path, where):
    path = str(tmp_path / "db") if where == "dir" else None
    assert history.check(MIXED, MIXED_READS, path, seed=7) == []


def test_an_index_changes_no_tie_under_order_by():
    # The nearest come first; an index on `kind` keeps them so.
    sql = "SELECT _key FROM items WHERE VECTOR_NEAR(emb, [1.0, 0.0], 3) ORDER BY kind"
    for index in [None, "btree", "hash"]:
        db = morvane.DB()
        db.execute("CREATE TABLE items (kind TEXT, emb VECTOR)")
        for i, key in enumerate("abcd"):
            db.execute(f"INSERT INTO items (_key, kind, emb) VALUES ('{key}', 'same', [{i}.0, 1.0])")
        if index:
            db.execute(f"CREATE INDEX ON items USING {index} (kind)")
        assert [h.slug for h in db.query(sql)] == ["items/d", "items/c", "items/b"], index


def test_order_by_the_same_member_twice_reads_a_large_member():
    db = morvane.DB()
    for key, size in [("a", 70_000), ("b", 10), ("c", 66_000), ("d", 5)]:
        db.put(f"d/{key}", json.dumps({"_collection": "d", "x": key * size, "n": size}))
    want = [h.slug for h in db.query("SELECT _key FROM d ORDER BY x")]
    assert want == ["d/a", "d/b", "d/c", "d/d"]
    for sql in ["SELECT _key FROM d ORDER BY x, x", "SELECT _key, x AS y FROM d ORDER BY y, x",
                "SELECT _key, x FROM d ORDER BY 2, x", "SELECT _key FROM d ORDER BY x DESC, x"]:
        got = [h.slug for h in db.query(sql)]
        assert got == (want[::-1] if "DESC" in sql else want), sql


def test_invariants_catch_a_planted_order_fault(tmp_path):
    writes = members(40) + [("execute", "CREATE INDEX ON p USING btree (k)"), ("link", "p/m01", "p/m02", "t"),
                            ("link", "p/m01", "p/m00", "t"), ("link", "p/m03", "p/m01", "u")]
    for kind in ["member-order", "adjacency-order"]:
        path = str(tmp_path / kind)
        db = morvane.DB(path)
        history.apply(db, writes)
        db.compact()
        db._check_invariants()
        assert db._plant_order_fault(kind)
        with pytest.raises(AssertionError, match="not in the order"):
            db._check_invariants()
        db.close()


# Random writes with compactions and reopens between them, against the same
# writes on a memory database that never compacts.
def random_writes(rng, n):
    writes = []
    keys = [f"r/{i}" for i in range(50)] + [f"s/{i}" for i in range(20)]
    for _ in range(n):
        op = rng.random()
        a, b = rng.choice(keys), rng.choice(keys)
        if op < 0.4:
            coll = rng.choice(["r", "s", None])
            doc = {"v": rng.choice([1, 1.0, 2, -0.0, "x", True, None]), "w": rng.randrange(5)}
            if coll:
                doc["_collection"] = coll
            writes.append(put(a, doc))
        elif op < 0.5:
            writes.append(("remove", a))
        elif op < 0.75:
            writes.append(("link", a, b, rng.choice(["t", "u"])))
        elif op < 0.85:
            writes.append(("link_meta", a, b, "t", json.dumps({"w": rng.choice([1, 2.0, -0.0, True, 3.5])})))
        elif op < 0.9:
            writes.append(("unlink", a, b, rng.choice(["t", "u"])))
        else:
            writes.append(("compact",))
    return writes


RANDOM_READS = ["SELECT _key, v FROM r", "SELECT _key FROM r WHERE w = 2 LIMIT 3", "SELECT v, COUNT(*) AS n FROM r GROUP BY v",
                "SELECT a._key, b._key FROM MATCH (a:r)-[:t]->(b)", "SELECT a._key, b._key FROM MATCH (a)-[:u]->(b:s)",
                "SELECT b._key FROM MATCH (a)<-[:t]-(b) LIMIT 7", "SELECT e.w AS w FROM MATCH (a)-[e:t]->(b)",
                "SELECT b.v AS v, COUNT(*) AS n FROM MATCH (a:r)-[]->(b) GROUP BY b.v", "SHOW r"]


@pytest.mark.parametrize("seed", range(4))
def test_random_writes_with_compactions_and_reopens(tmp_path, seed):
    rng = random.Random(seed)
    writes = random_writes(rng, 300)
    if seed % 2:
        writes.insert(0, ("execute", "CREATE INDEX ON r USING btree (w)"))
    reference = morvane.DB()
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    try:
        for start in range(0, len(writes), 60):
            part = writes[start:start + 60]
            history.apply(reference, [w for w in part if w[0] != "compact"])
            history.apply(db, part)
            if start // 60 % 2:
                db.close()
                db = morvane.DB(path)
            db._check_invariants()
            assert history.answers(db, RANDOM_READS) == history.answers(reference, RANDOM_READS), start
    finally:
        db.close()
        reference.close()
    assert history.check(writes, RANDOM_READS, str(tmp_path / "whole")) == []
