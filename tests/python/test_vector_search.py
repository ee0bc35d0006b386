"""Vector search as users meet it: vectors written by put() or INSERT, the HNSW road of k-nearest
queries (EXPLAIN names it), index parameters and their survival, and dimension checks."""
import json
import math
import random
import os
import re
import struct
import subprocess
import sys
import types

import pytest

import morvane


def rows(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    return [(h.slug, json.loads(h.payload)) for h in hits]


def slugs(db, sql, params=None):
    return [s for s, _ in rows(db, sql, params)]


def steps(db, sql):
    return [(json.loads(h.payload)["step"], json.loads(h.payload).get("detail")) for h in db.explain(sql)]


def ddl(db, table):
    return db.schema_ddl(table)


def f32(v):
    return [struct.unpack("<f", struct.pack("<f", x))[0] for x in v]


def sql_vec(v):
    return "[" + ", ".join(f"{x:.6f}" for x in v) + "]"


def unit(v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def cosine(a, b):
    return 1 - sum(x * y for x, y in zip(unit(a), unit(b)))


def vectors(n, dim=8, seed=3):
    """Points around a few centres, so that near neighbours are meaningful."""
    rng = random.Random(seed)
    centres = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(6)]
    return [[c + rng.gauss(0, 0.3) for c in centres[i % 6]] for i in range(n)]


@pytest.fixture(params=["memory", "directory"])
def db(request, tmp_path):
    d = morvane.DB() if request.param == "memory" else morvane.DB(str(tmp_path / "db"))
    yield d
    d.close()


# ---- put() vectors ---------------------------------------------------------------------------------

PUT_ROWS = {"a": [1.0, 0.0, 0.0], "b": [0.0, 1.0, 0.0], "c": [0.7, 0.7, 0.1]}


def write(db, road, table, key, doc):
    if road == "put":
        db.put(f"{table}/{key}", json.dumps({"_collection": table, "_key": key, **doc}))
    else:
        cols = ", ".join(["_key", *doc])
        vals = ", ".join([repr(key), *(json.dumps(v) if isinstance(v, list) else repr(v) for v in doc.values())])
        db.execute(f"INSERT INTO {table} ({cols}) VALUES ({vals})")


@pytest.mark.parametrize("declared", ["VECTOR column", "HNSW index"])
def test_put_vectors_are_stored_and_searched_as_insert_stores_them(tmp_path, declared):
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    for table in ("by_put", "by_insert"):
        if declared == "VECTOR column":
            db.execute(f"CREATE TABLE {table} (title TEXT, emb VECTOR)")
        else:
            db.execute(f"CREATE INDEX ON {table} USING hnsw (emb)")
    for key, vec in PUT_ROWS.items():
        write(db, "put", "by_put", key, {"title": key, "emb": vec})
        write(db, "insert", "by_insert", key, {"title": key, "emb": vec})

    def seen(d):
        out = {}
        for table in ("by_put", "by_insert"):
            docs = {k: json.loads(d.get(f"{table}/{k}")) for k in PUT_ROWS}
            out[table] = {
                "get": {k: (v["title"], v["emb"]) for k, v in docs.items()},
                "star": {s: (p["title"], p["emb"]) for s, p in rows(d, f"SELECT * FROM {table}")}.values(),
                "ranked": [s.split("/")[1] for s in slugs(d, f"SELECT * FROM {table} ORDER BY emb <-> [1, 0.1, 0] LIMIT 3")],
                "near": [s.split("/")[1] for s in slugs(d, f"SELECT * FROM {table} WHERE VECTOR_NEAR(emb, [0, 1, 0], 2)")],
            }
        return out

    for d in (db, None):
        if d is None:
            db.close()
            d = db = morvane.DB(path)
        got = seen(d)
        assert got["by_put"]["get"] == got["by_insert"]["get"] == {k: (k, f32(v)) for k, v in PUT_ROWS.items()}
        assert sorted(got["by_put"]["star"]) == sorted(got["by_insert"]["star"])
        assert got["by_put"]["ranked"] == got["by_insert"]["ranked"] == ["a", "c", "b"]
        assert got["by_put"]["near"] == got["by_insert"]["near"] == ["b", "c"]
    db.close()


def test_put_refuses_what_insert_refuses_and_writes_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    db.execute("CREATE TABLE t (emb VECTOR)")
    db.execute("CREATE INDEX ON t USING hnsw (tag)")
    db.put("t/a", json.dumps({"_collection": "t", "emb": [1, 2, 3]}))
    refused = [
        ([1, 2], "vector dimension mismatch for field 'emb': its vectors have 3 dimensions, this one has 2"),
        ("x", "field 'emb': expected Vector, got \"x\""),
        ([], "field 'emb': expected Vector, got []"),
        ([1, "a", 3], "field 'emb': expected Vector, got [1,\"a\",3]"),  # INSERT cannot write this one
    ]
    for value, message in refused:
        with pytest.raises(OSError) as err:
            db.put("t/b", json.dumps({"_collection": "t", "emb": value}))
        assert str(err.value) == message
        if not isinstance(value, list) or all(isinstance(x, int) for x in value):
            with pytest.raises(OSError) as err:
                db.execute("INSERT INTO t (_key, emb) VALUES ('b', $1)", [value])
            assert str(err.value) == "invalid value: " + message
        assert db.get("t/b") is None
    # A field with an HNSW index but no VECTOR type keeps other values in the document, as INSERT does;
    # null leaves a VECTOR field without a vector.
    db.put("t/c", json.dumps({"_collection": "t", "tag": "plain", "emb": None}))
    assert json.loads(db.get("t/c"))["tag"] == "plain"
    db.close()
    db = morvane.DB(path)  # nothing refused was logged
    assert db.get("t/b") is None and json.loads(db.get("t/a"))["emb"] == [1.0, 2.0, 3.0]
    assert json.loads(db.get("t/c"))["emb"] is None
    db.close()


DROPS = [
    ("put without the field", lambda d: d.put("t/a", json.dumps({"_collection": "t", "title": "a2"}))),
    ("put of null", lambda d: d.put("t/a", json.dumps({"_collection": "t", "title": "a2", "emb": None}))),
    ("UPDATE to NULL", lambda d: d.execute("UPDATE t SET emb = NULL WHERE _key = 'a'")),
    ("INSERT without it", lambda d: d.execute("INSERT INTO t (_key, title) VALUES ('a', 'a2')")),
    ("multi-row INSERT", lambda d: d.execute("INSERT INTO t (_key, title) VALUES ('a', 'a2'), ('z', 'z')")),
    ("INSERT of NULL", lambda d: d.execute("INSERT INTO t (_key, title, emb) VALUES ('a', 'a2', NULL)")),
    ("a later row of the same key", lambda d: d.execute(
        "INSERT INTO t (_key, title, emb) VALUES ('y', 'y', [1, 0, 0]), ('a', 'a2', NULL), ('y', 'y2', NULL)")),
]


# A collection without a table keeps the vectors SQL gives it only in the vector store; a write that
# replaces the row drops them all the same.
@pytest.mark.parametrize("declared", [True, False], ids=["table", "no table"])
@pytest.mark.parametrize("name, drop", DROPS, ids=[n for n, _ in DROPS])
def test_a_write_without_the_vector_drops_it(tmp_path, name, drop, declared):
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    if declared:
        db.execute("CREATE TABLE t (title TEXT, emb VECTOR)")
        db.execute("CREATE INDEX ON t USING hnsw (emb)")
    db.execute("INSERT INTO t (_key, title, emb) VALUES " + ", ".join(
        f"('{k}', '{k}', {sql_vec(v)})" for k, v in [("a", [1, 0, 0]), ("b", [0.9, 0.1, 0])] + [
            (f"f{i}", [0.1, 1, i / 20]) for i in range(20)]))
    drop(db)
    near = "SELECT * FROM t WHERE VECTOR_NEAR(emb, [1, 0, 0], 2)"
    for step in ("written", "reopened", "compacted"):
        assert json.loads(db.get("t/a")).get("emb") is None, step
        assert not declared or "Vector Index Scan" in [s for s, _ in steps(db, near)], step
        assert slugs(db, near) == ["t/b", "t/f0"], step
        assert slugs(db, "SELECT * FROM t ORDER BY emb <-> [1, 0, 0] LIMIT 2") == ["t/b", "t/f0"], step
        db.close()
        db = morvane.DB(path)
        if step == "reopened":
            db.compact()
    db.close()


# ---- the HNSW road ---------------------------------------------------------------------------------

N = 2400


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    """Two collections sharing the field emb (one graph), a category to filter on."""
    db = morvane.DB(str(tmp_path_factory.mktemp("road") / "db"))
    db.execute("CREATE TABLE docs (cat TEXT, n INTEGER, tenth INTEGER, emb VECTOR)")
    db.execute("CREATE TABLE other (emb VECTOR)")
    db.execute("CREATE TABLE plain (emb VECTOR)")  # declares no index of its own
    db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (m = 8, ef_construction = 64)")
    db.execute("CREATE INDEX ON other USING hnsw (emb)")
    db.execute("CREATE INDEX ON docs USING btree (cat)")
    vs = vectors(N)
    db.execute("INSERT INTO docs (_key, cat, n, tenth, emb) VALUES " + ", ".join(
        f"('d{i}', '{'rare' if i % 97 == 0 else 'ab'[i % 2]}', {i}, {i % 10}, {sql_vec(v)})"
        for i, v in enumerate(vs)))
    db.execute("INSERT INTO other (_key, emb) VALUES " + ", ".join(
        f"('o{i}', {sql_vec(v)})" for i, v in enumerate(vectors(600, seed=4))))
    db.execute("INSERT INTO plain (_key, emb) VALUES " + ", ".join(
        f"('p{i}', {sql_vec(v)})" for i, v in enumerate(vectors(50, seed=6))))
    yield types.SimpleNamespace(db=db, vs=vs)
    db.close()


def exact(vs, q, k, keep=lambda i: True):
    order = sorted((i for i in range(len(vs)) if keep(i)), key=lambda i: (cosine(q, vs[i]), i))
    return [f"docs/d{i}" for i in order[:k]]


ROAD = [
    ("WHERE VECTOR_NEAR(emb, $1, 10)", lambda i: True),
    ("ORDER BY emb <=> $1 LIMIT 10", lambda i: True),
    ("WHERE cat = 'a' AND VECTOR_NEAR(emb, $1, 10)", lambda i: i % 2 == 0 and i % 97 != 0),
    ("WHERE tenth = 3 ORDER BY emb <=> $1 LIMIT 10", lambda i: i % 10 == 3),
    ("WHERE n > 500 AND VECTOR_NEAR(emb, $1, 10)", lambda i: i > 500),
]


@pytest.mark.parametrize("tail, keep", ROAD)
def test_the_graph_serves_k_nearest_queries(indexed, tail, keep):
    sql = f"SELECT * FROM docs {tail}"
    plan = steps(indexed.db, sql.replace("$1", sql_vec(indexed.vs[0])))
    knn = [s for s in plan if s[0] == "Vector Index Scan"]
    assert len(knn) == 1 and knn[0][1] == "emb top-10 nearest (hnsw, ef_search 40)", plan
    hit = total = 0
    rng = random.Random(5)
    for _ in range(20):
        q = [x + rng.gauss(0, 0.2) for x in rng.choice(indexed.vs)]
        got = slugs(indexed.db, sql, [q])
        want = exact(indexed.vs, q, 10, keep)
        assert len(got) == 10 and all(keep(int(s.split("/d")[1])) for s in got)
        assert all(s.startswith("docs/") for s in got)  # never the other collection's vectors
        hit += len(set(got) & set(want))
        total += len(want)
    assert hit / total >= 0.95


@pytest.mark.parametrize("sql, step", [
    ("SELECT * FROM docs ORDER BY emb <-> $1 LIMIT 10", "Vector Sort"),  # L2: not the graph's metric
    ("SELECT * FROM docs ORDER BY emb <=> $1", "Vector Sort"),  # no LIMIT: every row is ordered
    ("SELECT * FROM docs WHERE cat = 'rare' AND VECTOR_NEAR(emb, $1, 3)", "Vector Scan"),  # a small seed
    ("SELECT * FROM docs WHERE VECTOR_NEAR(emb, $1, 1600)", "Vector Scan"),  # most of the field
    ("SELECT * FROM plain WHERE VECTOR_NEAR(emb, $1, 3)", "Vector Scan"),  # its table declares no index
    ("SELECT * FROM docs WHERE VECTOR_NEAR(emb, $1, 3) AND cat = 'a'", "Vector Index Scan"),
])
def test_roads_left_to_the_exact_scan(indexed, sql, step):
    q = indexed.vs[7]
    names = [s for s, _ in steps(indexed.db, sql.replace("$1", sql_vec(q)))]
    assert step in names and (step == "Vector Index Scan") == ("Vector Index Scan" in names)
    # Either road gives the exact answer on a request this easy.
    got = slugs(indexed.db, sql, [q])
    if "<->" in sql:
        assert got[0] == "docs/d7"
    elif "rare" in sql:
        assert got == exact(indexed.vs, q, 3, lambda i: i % 97 == 0)


def test_fewer_passing_nodes_than_asked_for(indexed):
    # The graph is searched ever wider, then the exact road gives every passing node.
    q = indexed.vs[3]
    for sql in ("SELECT * FROM docs WHERE n > 2390 ORDER BY emb <=> $1 LIMIT 50",
                "SELECT * FROM docs WHERE n > 2390 AND VECTOR_NEAR(emb, $1, 50)"):
        assert "Vector Index Scan" in [s for s, _ in steps(indexed.db, sql.replace("$1", sql_vec(q)))]
        assert slugs(indexed.db, sql, [q]) == exact(indexed.vs, q, 50, lambda i: i > 2390)


# ---- VECTOR_NEAR among the other conditions --------------------------------------------------------

@pytest.fixture(scope="module")
def unindexed(indexed):
    """The rows of `indexed` without any index: every request is an exact scan."""
    db = morvane.DB()
    db.execute("INSERT INTO docs (_key, cat, n, tenth, emb) VALUES " + ", ".join(
        f"('d{i}', '{'rare' if i % 97 == 0 else 'ab'[i % 2]}', {i}, {i % 10}, {sql_vec(v)})"
        for i, v in enumerate(indexed.vs)))
    yield db
    db.close()


AMONG = [
    # the other conditions, and the rows they let pass
    (["cat = 'a'"], lambda i: i % 2 == 0 and i % 97 != 0),
    (["cat = 'rare'"], lambda i: i % 97 == 0),  # a B-tree seed small enough to scan
    (["n > 500", "tenth = 3"], lambda i: i > 500 and i % 10 == 3),
    # two rows in a hundred pass: the graph is searched wider until ten do
    (["n > 1800", "tenth = 4", "NOT cat = 'rare'"], lambda i: i > 1800 and i % 10 == 4 and i % 97 != 0),
]


@pytest.mark.parametrize("conds, keep", AMONG)
def test_vector_near_keeps_the_nearest_rows_that_pass_every_other_condition(indexed, unindexed, conds, keep):
    # Wherever VECTOR_NEAR is written among the conditions, on the graph's road and on the exact
    # scan: one plan, and the k nearest of the rows that pass all the others.
    near = "VECTOR_NEAR(emb, $1, 10)"
    rng = random.Random(len(conds))
    hit = total = 0
    for _ in range(5):
        q = [x + rng.gauss(0, 0.2) for x in rng.choice(indexed.vs)]
        want = exact(indexed.vs, q, 10, keep)
        for db in (indexed.db, unindexed):
            answers, plans = set(), set()
            for at in range(len(conds) + 1):
                sql = "SELECT _key FROM docs WHERE " + " AND ".join(conds[:at] + [near] + conds[at:])
                answers.add(tuple(slugs(db, sql, [q])))
                plans.add(tuple(steps(db, sql.replace("$1", sql_vec(q)))))
            assert len(answers) == 1 and len(plans) == 1, (answers, plans)
            got = list(answers.pop())
            assert len(got) == 10 and all(keep(int(s.split("/d")[1])) for s in got), got
            if db is unindexed:
                assert got == want
            else:
                hit += len(set(got) & set(want))
                total += len(want)
    assert hit / total >= 0.9


def test_update_and_delete_take_the_nearest_rows_that_pass(db):
    vs = vectors(40, dim=4)
    db.execute("INSERT INTO r (_key, veg, emb) VALUES " + ", ".join(
        f"('k{i}', {'true' if i % 4 == 0 else 'false'}, {sql_vec(v)})" for i, v in enumerate(vs)))
    q = vs[5]
    by_distance = sorted(range(40), key=lambda i: (cosine(q, vs[i]), i))
    veg = [i for i in by_distance if i % 4 == 0]
    other = [i for i in by_distance if i % 4]
    assert db.execute("UPDATE r SET tag = 1 WHERE VECTOR_NEAR(emb, $1, 3) AND veg = true", [q]) == 3
    assert db.execute("DELETE FROM r WHERE VECTOR_NEAR(emb, $1, 2) AND veg = false", [q]) == 2
    assert sorted(slugs(db, "SELECT _key FROM r WHERE tag = 1")) == sorted(f"r/k{i}" for i in veg[:3])
    assert sorted(slugs(db, "SELECT _key FROM r WHERE veg = false")) == sorted(f"r/k{i}" for i in other[2:])


@pytest.mark.parametrize("sql", [
    "SELECT _key FROM t WHERE VECTOR_NEAR(emb, [1, 0], 2) AND VECTOR_NEAR(emb, [0, 1], 2)",
    "SELECT _key FROM t WHERE VECTOR_NEAR(emb, [1, 0], 2) AND a = 1 AND VECTOR_NEAR(emb, [1, 0], 1)",
    "UPDATE t SET a = 2 WHERE VECTOR_NEAR(emb, [1, 0], 2) AND VECTOR_NEAR(emb, [0, 1], 2)",
    "DELETE FROM t WHERE VECTOR_NEAR(emb, [1, 0], 1) AND VECTOR_NEAR(emb, [0, 1], 1)",
])
def test_two_vector_near_conditions_are_refused(sql):
    # Each would keep the nearest of the rows the other keeps: no answer is the one meant.
    with morvane.DB() as db:
        db.execute("INSERT INTO t (_key, a, emb) VALUES ('x', 1, [1, 0]), ('y', 1, [0, 1]), ('z', 1, [1, 1])")
        with pytest.raises(OSError) as err:
            db.query(sql) if sql.startswith("SELECT") else db.execute(sql)
        assert str(err.value) == (
            "invalid value: VECTOR_NEAR(...) can be used only once in a WHERE clause; to rank by several "
            "vectors, ORDER BY a sum of VECTOR_COSINE(...) scores with a LIMIT")
        assert [json.loads(h.payload) for h in db.query("SELECT _key, a FROM t ORDER BY _key")] == [
            {"_key": k, "a": 1} for k in "xyz"]


# ---- the exact scan ----------------------------------------------------------------------------------

FLT_MAX = 3.4028234663852886e38
_rng = random.Random(8)
BASE = []  # distinct directions, so that only copies of one vector tie
while len(BASE) < 12:
    d = [_rng.randint(-3, 3) for _ in range(6)]
    if any(d) and all(cosine(d, b) > 1e-6 for b in BASE):
        BASE.append(d)


def stored(i):
    """Row i's vector: each of a few vectors is held by several rows, spread over the table."""
    return None if i % 11 == 5 else BASE[(i * 7) % 12]


@pytest.fixture(scope="module", params=["memory", "directory", "reopened", "compacted", "rewritten"])
def scanned(request, tmp_path_factory):
    """240 rows (some without a vector, many sharing one) beside another table holding the same
    vectors, no index: every nearest query is an exact scan."""
    path = str(tmp_path_factory.mktemp("exact") / "db")
    db = morvane.DB() if request.param == "memory" else morvane.DB(path)
    db.execute("CREATE TABLE ex (cat TEXT, n INTEGER, emb VECTOR)")
    db.execute("CREATE TABLE other (emb VECTOR)")
    db.execute("INSERT INTO ex (_key, cat, n, emb) VALUES " + ", ".join(
        f"('r{i}', '{'ab'[i % 2]}', {i}, {sql_vec(stored(i)) if stored(i) else 'NULL'})" for i in range(240)))
    db.execute("INSERT INTO other (_key, emb) VALUES " + ", ".join(
        f"('o{i}', {sql_vec(BASE[i % len(BASE)])})" for i in range(150)))
    if request.param == "rewritten":
        # Replaced and dropped vectors leave dead records in the vector file.
        db.execute("UPDATE ex SET emb = " + sql_vec(BASE[3]) + " WHERE n < 30")
        db.execute("UPDATE ex SET emb = NULL WHERE n >= 200")
        db.execute("UPDATE ex SET emb = " + sql_vec(BASE[5]) + " WHERE n = 239")
    elif request.param in ("reopened", "compacted"):
        db.close()
        db = morvane.DB(path)
        if request.param == "compacted":
            db.compact()
    yield db
    db.close()


def measure(op, q, v):
    if op == "<=>":
        return cosine(q, v)
    if op == "<->":
        return sum((a - b) ** 2 for a, b in zip(q, v))
    if op == "<#>":
        return -sum(a * b for a, b in zip(q, v))
    return sum(abs(a - b) for a, b in zip(q, v))


def brute_force(db, where, op, q, near):
    """The rows in the order a stable sort of the candidates by distance gives: ties in the order the
    conditions leave them; VECTOR_NEAR drops rows without a vector, ORDER BY puts them last."""
    members = [h.slug for h in db.query(f"SELECT _key FROM ex {where}")]
    vec = {h.slug: json.loads(h.payload).get("emb") for h in db.query("SELECT _key, emb FROM ex")}
    if near:
        members = [m for m in members if vec[m] is not None]
    key = {m: measure(op, q, vec[m]) if vec[m] is not None else FLT_MAX for m in members}
    return sorted(members, key=lambda m: key[m])  # stable: ties keep the members' order


def query_vector(seed):
    """A query whose distances to different stored vectors are far apart for every measure, so
    that a float rounding cannot swap them: the only ties are between copies of one vector."""
    rng = random.Random(seed)
    while True:
        q = f32([rng.gauss(0, 1) for _ in range(6)])
        ok = True
        for op in ("<=>", "<->", "<#>", "<+>"):
            ds = sorted(measure(op, q, v) for v in BASE)
            ok = ok and all(b - a > 1e-4 * max(1.0, abs(b)) for a, b in zip(ds, ds[1:]))
        if ok:
            return q


EXACT = [
    # (conditions before the request, the request and its page, measure, k for VECTOR_NEAR)
    ("", "VECTOR_NEAR(emb, $1, {k})", "<=>", 1),
    ("", "VECTOR_NEAR(emb, $1, {k})", "<=>", 14),
    ("", "VECTOR_NEAR(emb, $1, {k}) LIMIT 5 OFFSET 7", "<=>", 20),
    ("", "VECTOR_NEAR(emb, $1, {k})", "<=>", 1000),  # more than there are vectors
    ("cat = 'a'", "VECTOR_NEAR(emb, $1, {k})", "<=>", 9),
    ("n < 20", "VECTOR_NEAR(emb, $1, {k})", "<=>", 6),  # a few candidates, read one by one
    ("n >= 3 AND NOT cat = 'b'", "VECTOR_NEAR(emb, $1, {k}) LIMIT 4 OFFSET 2", "<=>", 12),
    *[("", f"ORDER BY emb {op} $1 LIMIT 13", op, None) for op in ("<=>", "<->", "<#>", "<+>")],
    *[("cat = 'b'", f"ORDER BY emb {op} $1 LIMIT 6 OFFSET 5", op, None) for op in ("<=>", "<->", "<#>", "<+>")],
    ("", "ORDER BY emb <-> $1", "<->", None),  # no LIMIT: every row, those without a vector last
    ("", "ORDER BY emb <#> $1 LIMIT 230", "<#>", None),  # the page reaches rows without a vector
    ("n < 25", "ORDER BY emb <+> $1 LIMIT 8", "<+>", None),
]


@pytest.mark.parametrize("where, request_, op, k", EXACT)
def test_exact_scans_agree_with_a_brute_force(scanned, where, request_, op, k):
    tail = request_.format(k=k)
    near = tail.startswith("VECTOR_NEAR")
    sql = "SELECT _key FROM ex " + (f"WHERE {where} AND {tail}" if near and where else
                                    f"WHERE {tail}" if near else f"WHERE {where} {tail}" if where else tail)
    limit = re.search(r"LIMIT (\d+)", tail)
    offset = re.search(r"OFFSET (\d+)", tail)
    for seed in range(3):
        q = query_vector(seed)
        want = brute_force(scanned, f"WHERE {where}" if where else "", op, q, near)
        if near:
            want = want[:k]
        if limit:
            start = int(offset.group(1)) if offset else 0
            want = want[start:start + int(limit.group(1))]
        assert slugs(scanned, sql, [q]) == want, (sql, seed)
        assert rows(scanned, sql.replace("SELECT _key", "SELECT *"), [q])[0][0] == want[0]


def test_ties_follow_the_members_as_they_leave_and_join(db):
    # Copies of a few vectors tie; between queries members leave (the places after theirs
    # shift), join at the end, and get a new vector, so each answer must place ties anew.
    db.execute("CREATE TABLE ex (emb VECTOR)")
    db.execute("INSERT INTO ex (_key, emb) VALUES " + ", ".join(
        f"('r{i}', {sql_vec(BASE[i % 3])})" for i in range(60)))
    q = query_vector(1)
    changes = [
        "DELETE FROM ex WHERE _key IN ('r0', 'r1', 'r2', 'r4', 'r9')",
        "INSERT INTO ex (_key, emb) VALUES " + ", ".join(f"('s{i}', {sql_vec(BASE[i % 3])})" for i in range(6)),
        "INSERT INTO ex (_key, emb) VALUES ('r0', " + sql_vec(BASE[1]) + ")",
        f"UPDATE ex SET emb = {sql_vec(BASE[2])} WHERE _key IN ('r3', 'r30')",
        "DELETE FROM ex WHERE _key IN ('r5', 'r6', 'r7', 'r8', 'r10', 'r11', 'r12')",
    ]
    for change in [None, *changes]:
        if change:
            db.execute(change)
        members = [h.slug for h in db.query("SELECT _key FROM ex")]
        vec = {h.slug: json.loads(h.payload)["emb"] for h in db.query("SELECT _key, emb FROM ex")}
        want = sorted(members, key=lambda m: cosine(q, vec[m]))[:25]
        assert slugs(db, "SELECT _key FROM ex WHERE VECTOR_NEAR(emb, $1, 25)", [q]) == want, change


def test_a_distance_that_is_not_a_number_sorts_last(db):
    # inf - inf: the dot product of these two is NaN.
    db.execute("CREATE TABLE t (emb VECTOR)")
    db.execute("INSERT INTO t (_key, emb) VALUES ('nan', [1e38, 1e38]), ('x', [1, 0]), ('y', [0, 1])")
    db.execute("INSERT INTO t (_key) VALUES ('none')")
    q = "SELECT _key FROM t ORDER BY emb <#> [1e38, -1e38]"
    assert slugs(db, q) == ["t/x", "t/y", "t/none", "t/nan"]
    for n in range(1, 5):
        assert slugs(db, f"{q} LIMIT {n}") == ["t/x", "t/y", "t/none", "t/nan"][:n]


# ---- index upkeep and parameters -------------------------------------------------------------------

def test_index_parameters_are_used_shown_and_kept(tmp_path):
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    db.execute("CREATE TABLE t (emb VECTOR)")
    db.execute("CREATE INDEX idx ON t USING hnsw (emb) WITH (m = 6, ef_construction = 30, ef_search = 64)")
    want = ("CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), emb VECTOR, _created_unix INTEGER, "
            "_updated_unix INTEGER);\nCREATE INDEX ON t USING hnsw (emb) WITH (m = 6, ef_construction = 30, "
            "ef_search = 64)")
    vs = vectors(300, dim=4)
    db.execute("INSERT INTO t (_key, emb) VALUES " + ", ".join(f"('{i}', {sql_vec(v)})" for i, v in enumerate(vs)))
    sql = "SELECT * FROM t WHERE VECTOR_NEAR(emb, [1, 0, 0, 0], 5)"
    for step in ("written", "replayed", "compacted", "reopened"):
        assert ddl(db, "t") == want, step
        assert ("Vector Index Scan", "emb top-5 nearest (hnsw, ef_search 64)") in steps(db, sql), step
        if step in ("written", "compacted"):
            db.close()
            db = morvane.DB(path)
        if step == "replayed":
            db.compact()
    # REINDEX and CREATE INDEX without WITH keep the parameters; WITH replaces them.
    db.execute("REINDEX ON t USING hnsw (emb)")
    db.execute("CREATE INDEX ON t USING hnsw (emb)")
    assert ddl(db, "t") == want
    db.execute("CREATE INDEX ON t USING hnsw (emb) WITH (ef_search = 100)")
    assert ddl(db, "t").endswith("WITH (m = 16, ef_construction = 200, ef_search = 100)")
    db.execute("DROP INDEX ON t USING hnsw (emb)")
    assert "CREATE INDEX" not in ddl(db, "t")
    db.close()


@pytest.mark.parametrize("seed", [2, 4, 5, 7])
def test_churn_leaves_every_node_reachable(db, seed):
    # With a search breadth above the node count the graph answers exactly, as long as
    # deletes and vector changes (each takes the node out of the graph and puts it back)
    # keep every node reachable.
    rng = random.Random(seed)
    db.execute("CREATE INDEX ON h USING hnsw (emb) WITH (ef_search = 1000, ef_construction = 400)")
    live = {}
    for step in range(60):
        key, op = f"k{rng.randrange(12)}", rng.random()
        v = [round(rng.uniform(-1, 1), 4) for _ in range(4)]
        if op < 0.3:
            db.put(f"h/{key}", json.dumps({"_collection": "h", "emb": v}))
        elif op < 0.55:
            if key in live:
                continue
            db.execute("INSERT INTO h (_key, emb) VALUES ($1, $2)", [key, v])
        elif op < 0.8:
            if key not in live:
                continue
            db.execute("UPDATE h SET emb = $1 WHERE _key = $2", [v, key])
        else:
            db.execute("DELETE FROM h WHERE _key = $1", [key])
            live.pop(key, None)
            continue
        live[key] = v
        q = [rng.uniform(-1, 1) for _ in range(4)]
        want = sorted(cosine(q, w) for w in live.values())
        for k in (1, 2):
            sql = f"SELECT _key FROM h WHERE VECTOR_NEAR(emb, $1, {k})"
            if k < len(live) // 2:  # otherwise the exact scan answers
                assert "Vector Index Scan" in [s for s, _ in steps(db, sql.replace("$1", sql_vec(q)))]
            got = [cosine(q, live[s.split("/")[1]]) for s in slugs(db, sql, [q])]
            assert got == pytest.approx(want[:k], abs=1e-5), (step, k)


@pytest.mark.parametrize("sql, message", [
    ("CREATE INDEX ON t USING hnsw (emb) WITH (m = 1)", "hnsw parameter m must be a whole number from 2 to 128, got 1"),
    ("CREATE INDEX ON t USING hnsw (emb) WITH (ef_search = 2.5)",
     "hnsw parameter ef_search must be a whole number from 1 to 1000000, got 2.5"),
    ("CREATE INDEX ON t USING hnsw (emb) WITH (ef = 10)",
     "unknown hnsw parameter 'ef' (expected m, ef_construction or ef_search)"),
    ("CREATE INDEX ON t USING hnsw (emb) WITH (m = 8, M = 9)", "hnsw parameter 'm' given twice"),
    ("CREATE INDEX ON t USING btree (emb) WITH (m = 8)", "WITH (…) parameters are taken by hnsw indexes only, not by btree"),
])
def test_index_parameter_refusals(sql, message):
    with morvane.DB() as db:
        with pytest.raises(OSError) as err:
            db.execute(sql)
        assert str(err.value) == "invalid value: " + message
        assert db.show("SHOW TABLES") == []


# ---- one graph for one history ----------------------------------------------------------------------

HISTORY = r"""
import json, random, sys
import morvane

def write(db):
    rng = random.Random(11)
    vec = lambda: [round(rng.gauss(0, 1), 5) for _ in range(6)]
    rows = lambda keys: ", ".join(f"('{k}', '{'ab'[i % 2]}', {vec()})" for i, k in enumerate(keys))
    db.execute("CREATE TABLE r (cat TEXT, emb VECTOR)")
    db.execute("INSERT INTO r (_key, cat, emb) VALUES " + rows([f"k{i}" for i in range(300)]))
    # Built over the vectors stored so far, which a directory keeps in a hashed file index.
    db.execute("CREATE INDEX ON r USING hnsw (emb) WITH (m = 6, ef_construction = 48, ef_search = 8)")
    keys = [f"k{i}" for i in range(300, 330)] + ["k7", "k8"] + [f"k{i}" for i in range(330, 360)]
    db.execute("INSERT INTO r (_key, cat, emb) VALUES " + rows(keys))
    db.execute("REINDEX ON r USING hnsw (emb)")
    copy = vec()
    db.execute("UPDATE r SET emb = $1 WHERE _key IN (" + ", ".join(f"'k{i}'" for i in range(0, 360, 9)) + ")", [copy])
    db.execute("DELETE FROM r WHERE _key IN (" + ", ".join(f"'k{i}'" for i in range(5, 360, 17)) + ")")
    for i in range(360, 366):
        db.execute("INSERT INTO r (_key, cat, emb) VALUES ($1, 'a', $2)", [f"k{i}", vec()])
    db.execute("UPDATE r SET emb = $1 WHERE _key = 'k3'", [vec()])

def answers(db):
    rng = random.Random(12)
    out = []
    for _ in range(40):
        q = [rng.gauss(0, 1) for _ in range(6)]
        out.append([h.slug for h in db.query("SELECT _key FROM r WHERE VECTOR_NEAR(emb, $1, 8)", [q])])
        out.append([h.slug for h in db.query("SELECT _key FROM r WHERE cat = 'b' AND VECTOR_NEAR(emb, $1, 8)", [q])])
    return out

mode, path = sys.argv[1], sys.argv[2]
db = morvane.DB() if mode == "memory" else morvane.DB(path)
if mode in ("memory", "write", "write and compact"):
    write(db)
if mode in ("compact", "write and compact"):
    db.compact()
print(json.dumps(answers(db)))
db.close()
"""


def hnsw_records(path):
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        return json.loads(f.read()[16:])["hnsw_indexes"]  # after the 16-byte header


def test_the_same_writes_give_the_same_graph_in_every_process(tmp_path):
    # The same statements, run in fresh processes (each with its own hash seeds) and held in
    # memory or in a directory, give the same answers; so do the directory reopened (the log
    # replayed), compacted, and reopened again (the graph read back from the snapshot). The
    # graph the writes made and the one the replay made are saved alike.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def run(mode, name):
        out = subprocess.run([sys.executable, "-c", HISTORY, mode, str(tmp_path / name)], env=env,
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    first = run("write", "a")
    assert any(len(a) == 8 for a in first)
    for mode, name in [("write", "b"), ("memory", ""), ("read", "a"), ("read", "a"), ("compact", "a"), ("read", "a"),
                       ("write and compact", "c")]:
        assert run(mode, name) == first, (mode, name)
    assert hnsw_records(str(tmp_path / "a")) == hnsw_records(str(tmp_path / "c"))


ISSUE_COPIES = 47  # of 207 rows, as one UPDATE ... SET emb = [...] leaves them


@pytest.mark.parametrize("road", ["written", "reindexed", "reopened", "compacted"])
def test_many_copies_of_one_vector_trap_no_search(tmp_path, road):
    # A query near the copies must still reach the rows nearer than they are: the graph would
    # otherwise fill the search with copies. And all copies are found when k asks for them.
    rng = random.Random(21)
    vs = [[rng.gauss(0, 1) for _ in range(8)] for _ in range(207)]
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    db.execute("CREATE TABLE r (emb VECTOR)")
    db.execute("CREATE INDEX ON r USING hnsw (emb)")
    for i, v in enumerate(vs):
        db.execute("INSERT INTO r (_key, emb) VALUES ($1, $2)", [f"k{i}", v])
    copy = f32([rng.gauss(0, 1) for _ in range(8)])
    copied = rng.sample(range(207), ISSUE_COPIES)
    db.execute("UPDATE r SET emb = $1 WHERE _key IN (" + ", ".join(f"'k{i}'" for i in copied) + ")", [copy])
    for i in copied:
        vs[i] = copy
    if road == "reindexed":
        db.execute("REINDEX ON r USING hnsw (emb)")
    elif road in ("reopened", "compacted"):
        db.close()
        db = morvane.DB(path)
        if road == "compacted":
            db.compact()
    sql = "SELECT _key FROM r WHERE VECTOR_NEAR(emb, $1, {k})"
    assert "Vector Index Scan" in [s for s, _ in steps(db, sql.format(k=5).replace("$1", sql_vec(copy)))]
    short = 0
    for _ in range(300):
        spread = rng.uniform(0.2, 1.5)
        q = [x + rng.gauss(0, spread) for x in copy]
        fifth = sorted(cosine(q, v) for v in vs)[4]
        short += any(cosine(q, vs[int(s[3:])]) > fifth + 1e-6 for s in slugs(db, sql.format(k=5), [q]))
    assert short == 0
    got = slugs(db, sql.format(k=ISSUE_COPIES + 10), [copy])
    assert sorted(int(s[3:]) for s in got[:ISSUE_COPIES]) == sorted(copied)
    db.close()


# ---- dimensions ------------------------------------------------------------------------------------

def test_vector_dimensions_are_checked(db):
    db.execute("CREATE TABLE t (emb VECTOR)")
    db.execute("INSERT INTO t (_key, emb) VALUES ('a', [1, 0, 0]), ('b', [0, 1, 0])")
    mismatch = "vector dimension mismatch for field 'emb': its vectors have 3 dimensions, "
    for sql in ("SELECT * FROM t WHERE VECTOR_NEAR(emb, [1, 0, 0, 0, 0], 2)",
                "SELECT * FROM t ORDER BY emb <-> [1, 0, 0, 0, 0] LIMIT 1",
                "SELECT _key, VECTOR_COSINE(emb, [1, 0, 0, 0, 0]) AS s FROM t",
                "SELECT * FROM t ORDER BY VECTOR_DOT(emb, [1, 0, 0, 0, 0]) DESC",
                "SELECT COUNT(*) FROM t WHERE VECTOR_NEAR(emb, [1, 0, 0, 0, 0], 2)"):
        with pytest.raises(OSError) as err:
            db.query(sql)
        assert str(err.value) == mismatch + "the query vector has 5", sql
    for sql in ("INSERT INTO t (_key, emb) VALUES ('c', [1, 2])",
                "INSERT INTO t (_key, emb) VALUES ('c', [1, 2, 3]), ('d', [1, 2])",
                "UPDATE t SET emb = [1, 2] WHERE _key = 'a'"):
        with pytest.raises(OSError) as err:
            db.execute(sql)
        assert str(err.value) == "invalid value: " + mismatch + "this one has 2", sql
    assert sorted(slugs(db, "SELECT * FROM t")) == ["t/a", "t/b"]
    # A field without vectors takes the first statement's length, and holds its rows to it.
    with pytest.raises(OSError) as err:
        db.execute("INSERT INTO t (_key, v) VALUES ('x', [1, 2]), ('y', [1, 2, 3])")
    assert str(err.value) == "invalid value: vector dimension mismatch for field 'v': its vectors have 2 " \
                             "dimensions, this one has 3"
    assert db.execute("INSERT INTO t (_key, v) VALUES ('x', [1, 2]), ('y', [3, 4])") == 2


# ---- A vector field as the row shows it -------------------------------------------------------

def vector_fields_db():
    """Three collections keeping `emb` out of the stored document (a VECTOR column written by
    INSERT, the same by put(), a field with an HNSW index only), each with a row without it."""
    db = morvane.DB()
    db.execute("CREATE TABLE cols (name TEXT, emb VECTOR)")
    db.execute("INSERT INTO cols (_key, name, emb) VALUES ('a', 'a', [1, 0, 0]), ('b', 'b', [0, 1, 0]), "
               "('c', 'c', [1, 0, 0])")
    db.execute("INSERT INTO cols (_key, name) VALUES ('d', 'd')")
    db.execute("CREATE TABLE puts (name TEXT, emb VECTOR)")
    db.execute("CREATE INDEX ON hnsw USING hnsw (emb)")
    for coll in ("puts", "hnsw"):
        for key, emb in (("a", [0.5, 0.5, 0]), ("b", [0.5, 0.5, 0]), ("c", None), ("d", [0, 0, 1])):
            doc = {"_collection": coll, "name": key}
            if emb is not None:
                doc["emb"] = emb
            db.put(f"{coll}/{key}", json.dumps(doc))
    return db


# Each query is asked of every collection and of a collection whose documents hold the same lists
# (what `SELECT *` shows): the answers must agree.
VECTOR_FIELD_QUERIES = [
    "SELECT _key FROM {c} WHERE emb IS NOT NULL",
    "SELECT _key FROM {c} WHERE emb IS NULL",
    "SELECT _key FROM {c} WHERE NOT (emb IS NULL) OR name = 'zz'",
    "SELECT _key FROM {c} WHERE emb = [1.0, 0.0, 0.0] OR emb = [0.5, 0.5, 0.0]",
    "SELECT _key, JSON_ARRAY_LENGTH(emb) AS n FROM {c} ORDER BY _key",
    "SELECT COUNT(emb) AS n, COUNT(*) AS all FROM {c}",
    "SELECT COUNT(DISTINCT emb) AS n FROM {c}",
    "SELECT DISTINCT emb FROM {c} ORDER BY emb",
    "SELECT emb, COUNT(*) AS n FROM {c} GROUP BY emb ORDER BY n DESC, emb",
    "SELECT _key FROM {c} ORDER BY emb DESC, _key",
    "SELECT _key FROM {c} ORDER BY emb LIMIT 2",
]


@pytest.mark.parametrize("coll", ["cols", "puts", "hnsw"])
def test_a_vector_field_is_seen_where_the_row_shows_it(coll):
    db = vector_fields_db()
    docs = [json.loads(h.payload) for h in db.query(f"SELECT * FROM {coll}")]
    assert sorted(d["_key"] for d in docs if "emb" in d) == (["a", "b", "c"] if coll == "cols" else ["a", "b", "d"])
    plain = morvane.DB()
    for d in docs:
        kept = {k: v for k, v in d.items() if not k.startswith("_")}
        plain.put(f"plain/{d['_key']}", json.dumps(kept | {"_collection": "plain", "_key": d["_key"]}))
    for sql in VECTOR_FIELD_QUERIES:
        got = [json.loads(h.payload) for h in db.query(sql.format(c=coll))]
        want = [json.loads(h.payload) for h in plain.query(sql.format(c="plain"))]
        if "ORDER BY" not in sql:
            got.sort(key=json.dumps)
            want.sort(key=json.dumps)
        assert got == want, sql
    assert [json.loads(h.payload) for h in db.query(f"SELECT COUNT(emb) AS n FROM {coll}")] == [{"n": 3}]
