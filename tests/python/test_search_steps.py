"""Relevance, similarity and place: score columns, VECTOR_NEAR, SEARCH, BM25 thresholds, the
spatial conditions and VECTOR fields in rows, through db.query on a small fixture.

Spatial conditions run twice: on a reopened directory database, which has the spatial grid, and on
an in-memory one, which has none.
"""
import json
import re
import math
import struct

import pytest

import morvane

FAR = 1.7976931348623157e308


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


DOCS = {
    "a": ({"title": "graph db", "body": "graph graph database"}, [0.1, 1.0]),
    "b": ({"title": "cats", "body": "cats and graph"}, [1.0, 0.0]),
    "c": ({"title": "none", "body": "nothing here", "emb": "kept"}, None),
    "d": ({"title": "graph theory", "body": "walks on a graph"}, [0.6, 0.8]),
}
MORE = {"m": ({"name": "more"}, [1.0, 0.0])}

# (key, lon, lat)
PLACES = [("berlin", 13.4, 52.5), ("potsdam", 13.06, 52.4), ("east", 179.99, 10.0), ("west", -179.99, 10.0),
          ("pole_a", 0.0, 89.95), ("pole_b", 180.0, 89.95), ("origin", 0.0, 0.0)]


def put_places(db):
    for key, lon, lat in PLACES:
        db.put(f"places/{key}", json.dumps({"_collection": "places",
                                            "geometry": {"type": "Point", "coordinates": [lon, lat]}}))
    db.put("places/square", json.dumps({"_collection": "places", "geometry": {
        "type": "Polygon", "coordinates": [[[0, 0], [0, 1], [1, 1], [1, 0], [0, 0]]]}}))
    db.put("sites/berlin", json.dumps({"_collection": "sites",
                                       "geometry": {"type": "Point", "coordinates": [13.4, 52.5]}}))


def sql_list(values):
    return "[" + ", ".join(map(repr, values)) + "]"


def insert(db, coll, key, doc, vec):
    """One row by INSERT, its vector (when it has one) going to the vector store."""
    cols, vals = ["_key"], [repr(key)]
    for k, v in doc.items():
        cols.append(k)
        vals.append(repr(v))
    if vec:
        cols.append("emb")
        vals.append(sql_list(vec))
    assert db.execute(f"INSERT INTO {coll} ({', '.join(cols)}) VALUES ({', '.join(vals)})") == 1


@pytest.fixture(scope="module")
def disk(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("search_steps"))
    db = morvane.DB(path)
    # A document holding its own value under the vector field's name, stored
    # before its table declared the field.
    for coll, rows in (("docs", DOCS), ("more", MORE)):
        for key, (doc, vec) in rows.items():
            if "emb" in doc:
                db.put(f"{coll}/{key}", json.dumps({"_collection": coll, **doc}))
    db.execute("CREATE TABLE docs (title TEXT, body TEXT, emb VECTOR)")
    db.execute("CREATE TABLE more (name TEXT, emb VECTOR)")
    for coll, rows in (("docs", DOCS), ("more", MORE)):
        for key, (doc, vec) in rows.items():
            if "emb" not in doc:
                insert(db, coll, key, doc, vec)
    put_places(db)
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    db.close()
    db = morvane.DB(path)  # reopened: the spatial grid is built
    yield db
    db.close()


@pytest.fixture(scope="module")
def mem():
    db = morvane.DB()
    put_places(db)
    return db


def rows(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    return [(h.slug, json.loads(h.payload)) for h in hits]


def slugs(db, sql, params=None):
    return [s for s, _ in rows(db, sql, params)]


def column(db, sql, name):
    return {s.split("/")[1]: p.get(name, "absent") for s, p in rows(db, sql)}


# ---- score columns -------------------------------------------------------------------------------

def test_bm25_columns(disk):
    bm = column(disk, "SELECT _key, BM25(body, 'graph') FROM docs", "_bm25_body_score")
    assert bm["a"] > bm["b"] > 0 and bm["d"] > 0 and bm["c"] == 0
    norm = column(disk, "SELECT _key, BM25_NORM(body, 'graph', 1.2) AS n FROM docs", "n")
    assert norm == pytest.approx({k: (s / (1.2 + s) if s > 0 else 0) for k, s in bm.items()})
    assert column(disk, "SELECT _key, BM25(body, 'graph') / 0 AS z FROM docs", "z") == dict.fromkeys(DOCS, 0)
    # Without a select list the score lands in the whole document.
    star = column(disk, "SELECT *, BM25(body, 'graph') AS s FROM docs WHERE _key = 'a'", "s")
    assert star == {"a": bm["a"]}


def test_search_score_is_positive_exactly_for_matches(disk):
    for query in ("graph", "cats", "theory", "zebra"):
        matching = {s.split("/")[1] for s in slugs(disk, "SELECT * FROM docs WHERE SEARCH($1)", [query])}
        scores = column(disk, f"SELECT _key, SEARCH_SCORE('{query}') AS s FROM docs", "s")
        assert {k for k, s in scores.items() if s > 0} == matching, query
    # SEARCH needs every term; the score counts any of them.
    scores = column(disk, "SELECT _key, SEARCH_SCORE('theory graph') AS s FROM docs", "s")
    assert {k for k, s in scores.items() if s > 0} == {"a", "b", "d"} and scores["d"] == max(scores.values())


def test_a_search_score_page_is_the_head_of_every_score():
    # Documents holding the words exactly, misspelt, in part or not at all, ties included: a page
    # scores only the documents that can reach it, and must be the head of the whole order.
    db = morvane.DB()
    db.execute("CREATE INDEX ON t USING search (title, body)")
    words = ["parser", "parses", "command", "commands", "line", "argument", "arguments", "argumnt", "other"]
    for i in range(300):
        title = " ".join(words[(i * k) % len(words)] for k in (1, 3))
        body = " ".join(words[(i * k + 5) % len(words)] for k in range(i % 6))
        db.put(f"t/{i}", json.dumps({"_collection": "t", "title": title, "body": body}))
    for query in ("parse command line arguments", "argument", "commandz lines", "nothing here", "line line"):
        every = rows(db, f"SELECT _key, SEARCH_SCORE('{query}') AS s FROM t")
        # Stable: documents of one score keep the collection's order.
        ranked = [p for _, p in sorted(every, key=lambda r: -r[1]["s"])]
        for limit in (1, 5, 40, 299):
            page = [p for _, p in rows(db, f"SELECT _key, SEARCH_SCORE('{query}') AS s FROM t "
                                           f"ORDER BY s DESC LIMIT {limit}")]
            assert page == ranked[:limit], (query, limit)


def vec_metrics(q, v):
    q, v = [f32(x) for x in q], [f32(x) for x in v]
    n = min(len(q), len(v))
    q, v = q[:n], v[:n]
    dot = sum(a * b for a, b in zip(q, v))
    nq, nv = math.sqrt(sum(a * a for a in q)), math.sqrt(sum(b * b for b in v))
    cos = 0.0 if nq == 0 or nv == 0 else max(-1.0, min(1.0, dot / (nq * nv)))
    return {"c": cos, "l2": sum((a - b) ** 2 for a, b in zip(q, v)), "dot": dot,
            "l1": sum(abs(a - b) for a, b in zip(q, v))}


@pytest.mark.parametrize("q", [[1.0, 0.0], [0.3, -0.2], [0.0, 0.0]])
def test_vector_metrics(disk, q):
    lit = "[" + ", ".join(map(str, q)) + "]"
    got = {s.split("/")[1]: p for s, p in rows(
        disk, f"SELECT _key, VECTOR_COSINE(emb, {lit}) AS c, VECTOR_L2(emb, {lit}) AS l2, "
              f"VECTOR_DOT(emb, {lit}) AS dot, VECTOR_L1(emb, {lit}) AS l1 FROM docs")}
    for key, (_, vec) in DOCS.items():
        if vec is None:
            # Nothing to be similar to, and farther than anything: infinity shows as null.
            assert got[key] == {"_key": key, "c": 0.0, "dot": 0.0, "l1": None, "l2": None}
            continue
        want = vec_metrics(q, vec)
        for name in ("c", "l2", "dot", "l1"):
            assert got[key][name] == pytest.approx(want[name], rel=1e-5, abs=1e-6), (key, name)
    if not any(q):
        assert {k: r["c"] for k, r in got.items()} == dict.fromkeys(DOCS, 0.0)


def test_two_query_vectors_on_one_field_keep_their_own_scores(disk):
    diff = column(disk, "SELECT _key, VECTOR_COSINE(emb, [1, 0]) - VECTOR_COSINE(emb, [0, 1]) AS d FROM docs", "d")
    assert diff["b"] == pytest.approx(1.0) and diff["a"] < 0 and diff["c"] == 0


def test_distance_column(disk):
    dist = column(disk, "SELECT _key, ST_DISTANCE_KM(geometry, POINT(13.4 52.5)) AS d FROM places", "d")
    assert dist["berlin"] == 0 and 20 < dist["potsdam"] < 30
    assert column(disk, "SELECT _key, ST_DISTANCE_KM(geometry, POINT(13.4 52.5)) AS d FROM docs", "d") == \
        dict.fromkeys(DOCS, FAR)


def test_order_by_scores(disk):
    bm = column(disk, "SELECT _key, BM25(body, 'graph') FROM docs", "_bm25_body_score")
    by_bm25 = sorted(DOCS, key=lambda k: -bm[k])
    assert slugs(disk, "SELECT _key, BM25(body, 'graph') AS s FROM docs ORDER BY s DESC") == \
        [f"docs/{k}" for k in by_bm25]
    assert slugs(disk, "SELECT * FROM docs ORDER BY BM25(body, 'graph') DESC LIMIT 2") == \
        [f"docs/{k}" for k in by_bm25[:2]]
    # A score expression sorts ascending unless DESC is written.
    assert slugs(disk, "SELECT * FROM docs ORDER BY BM25(body, 'graph') * -1 + 1 LIMIT 1 OFFSET 1") == \
        [f"docs/{by_bm25[1]}"]
    assert slugs(disk, "SELECT * FROM docs ORDER BY BM25(body, 'graph') LIMIT 1") == [f"docs/{by_bm25[-1]}"]
    # Nearest first under L2; the node without a vector is farthest, not nearest.
    assert slugs(disk, "SELECT _key, VECTOR_L2(emb, [1, 0]) AS d FROM docs ORDER BY d ASC") == \
        ["docs/b", "docs/d", "docs/a", "docs/c"]
    assert slugs(disk, "SELECT * FROM docs ORDER BY VECTOR_COSINE(emb, [0, 1]) DESC LIMIT 1") == ["docs/a"]
    assert slugs(disk, "SELECT * FROM places ORDER BY ST_DISTANCE_KM(geometry, POINT(13.4 52.5)) ASC LIMIT 2") == \
        ["places/berlin", "places/potsdam"]


# ---- VECTOR_NEAR, SEARCH, BM25 -------------------------------------------------------------------

def test_vector_near(disk):
    def near(q, k, coll="docs"):
        return slugs(disk, f"SELECT * FROM {coll} WHERE VECTOR_NEAR(emb, {q}, {k})")

    assert near("[1, 0]", 2) == ["docs/b", "docs/d"]
    assert near("[1, 0]", 10) == ["docs/b", "docs/d", "docs/a"]  # docs/c has no vector
    assert near("[0, 1]", 1) == ["docs/a"]
    assert near("[1, 0]", 0) == []
    assert slugs(disk, "SELECT * FROM docs WHERE VECTOR_NEAR(nothing, [1, 0], 3)") == []
    assert near("[1, 0]", 5, "more") == ["more/m"]
    assert slugs(disk, "SELECT * FROM docs WHERE _key = 'c' AND VECTOR_NEAR(emb, [1, 0], 3)") == []
    assert slugs(disk, "SELECT * FROM ALL WHERE VECTOR_NEAR(emb, [1, 0], 2)") in (
        ["docs/b", "more/m"], ["more/m", "docs/b"])


def test_vector_near_gives_the_same_ids_without_the_graph(tmp_path):
    db = morvane.DB(str(tmp_path))
    db.execute("CREATE TABLE t (emb VECTOR)")
    db.execute("CREATE INDEX ON t USING hnsw (emb)")
    db.execute("INSERT INTO t (_key, emb) VALUES " + ", ".join(
        f"('{i}', {sql_list([math.cos(i / 9), math.sin(i / 9)])})" for i in range(30)))
    sql = "SELECT * FROM t WHERE VECTOR_NEAR(emb, [1, 0.2], 7)"
    with_graph = slugs(db, sql)
    db.execute("DROP INDEX ON t USING hnsw (emb)")
    assert slugs(db, sql) == with_graph == [f"t/{i}" for i in (2, 1, 3, 0, 4, 5, 6)]
    db.close()


def test_bm25_threshold_is_strict(disk):
    bm = column(disk, "SELECT _key, BM25(body, 'graph') FROM docs", "_bm25_body_score")
    s = bm["b"]
    assert slugs(disk, f"SELECT * FROM docs WHERE BM25(body, 'graph') > {s!r}") == \
        [f"docs/{k}" for k in DOCS if bm[k] > s]
    assert slugs(disk, f"SELECT * FROM docs WHERE BM25(body, 'graph') >= {s!r}") == \
        [f"docs/{k}" for k in DOCS if bm[k] >= s]


def test_search_keeps_candidate_order_and_needs_no_scope(disk):
    assert slugs(disk, "SELECT * FROM docs WHERE SEARCH('graph')") == ["docs/a", "docs/b", "docs/d"]
    assert slugs(disk, "SELECT * FROM docs WHERE SEARCH('graph theory')") == ["docs/d"]
    # Each node is tested against its own collection's index.
    assert sorted(slugs(disk, "SELECT * FROM ALL WHERE SEARCH('graph')")) == ["docs/a", "docs/b", "docs/d"]
    assert slugs(disk, "SELECT * FROM docs WHERE _key = 'd' AND SEARCH('graph')") == ["docs/d"]
    assert slugs(disk, "SELECT * FROM docs WHERE _key = 'c' AND SEARCH('graph')") == []


def test_bm25_sees_every_match(tmp_path):
    db = morvane.DB()
    db.execute("CREATE TABLE t (body TEXT)")
    for i in range(150):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "body": "wolf " * (1 + i % 5) + "filler"}))
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    assert len(db.query("SELECT * FROM t WHERE BM25(body, 'wolf') > 0")) == 150
    assert all(v > 0 for v in column(db, "SELECT _key, BM25(body, 'wolf') FROM t", "_bm25_body_score").values())



def assert_bm25_pages_are_slices(db, words, size):
    for word in words:
        whole = slugs(db, f"SELECT _key FROM t ORDER BY BM25(body, '{word}') DESC")
        assert len(whole) == size
        for limit, offset in [(1, 0), (3, 0), (5, 2), (10, 5), (25, 20), (size, 0), (size + 10, size - 5)]:
            page = slugs(db, f"SELECT _key FROM t ORDER BY BM25(body, '{word}') DESC LIMIT {limit} OFFSET {offset}")
            assert page == whole[offset:offset + limit], (word, limit, offset)


def bm25_members(size):
    # Repeated texts tie; slugs do not follow the member order.
    texts = ["rare wolf", "wolf wolf den", "den only", "wolf", "plain", "wolf den den", "wolf"]
    db = morvane.DB()
    for i in range(size):
        db.put(f"t/{(i * 37) % size}", json.dumps({"_collection": "t", "body": texts[i % len(texts)]}))
    db.put("u/0", json.dumps({"_collection": "u", "body": "wolf"}))
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    return db


def test_bm25_top_pages_are_slices_of_the_whole_order():
    # Members without the word (and another collection's) score 0 and
    # follow every match in member order.
    db = bm25_members(60)
    assert_bm25_pages_are_slices(db, ["rare", "wolf", "den", "absent", "wolf den"], 60)
    db.close()


def test_bm25_top_pages_follow_the_member_order_through_writes():
    # A page of a whole collection places its matches in the member list
    # without reading all of it; writes between the queries append members,
    # keep a rewritten member's place, shift the places behind a removed one,
    # or move a member out and back in (to the end).
    db = bm25_members(50)
    words = ["rare", "wolf", "wolf den"]
    assert_bm25_pages_are_slices(db, words, 50)

    def put(slug, coll, body):
        db.put(slug, json.dumps({"_collection": coll, "body": body}))

    steps = [
        (lambda: put("t/new", "t", "wolf"), 51),
        (lambda: put("t/3", "t", "rare wolf"), 51),
        (lambda: db.remove("t/0"), 50),
        (lambda: [db.remove(f"t/{i}") for i in range(10, 20)], 40),
        (lambda: put("t/5", "u", "wolf"), 39),
        (lambda: put("t/5", "t", "wolf"), 40),
        (lambda: put("u/1", "t", "rare wolf"), 41),
    ]
    for write, size in steps:
        write()
        assert_bm25_pages_are_slices(db, words, size)
    db.close()


# Every body holds "all": once members leave, the word is in more documents than remain, its
# weight is taken as 0 and the members holding it score 0.
BODIES = ["rare wolf all", "wolf wolf den all", "den only all", "wolf all", "plain all", "wolf den den all", "wolf all",
          "den wolf den all"]


def put_threshold_row(db, slug, coll, i):
    db.put(slug, json.dumps({"_collection": coll, "body": BODIES[i % len(BODIES)], "a": i % 3, "b": i % 4}))


def threshold_db(path):
    """Members whose slugs do not follow the member order, and another collection with the same words."""
    db = morvane.DB(path) if path else morvane.DB()
    for i in range(40):
        put_threshold_row(db, f"t/{(i * 17) % 40}", "t", i)
        put_threshold_row(db, f"u/{i}", "u", i)
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    return db


def rewrite_and_delete(db):
    put_threshold_row(db, "t/new", "t", 1)
    put_threshold_row(db, "t/3", "t", 0)
    put_threshold_row(db, "t/20", "u", 3)
    put_threshold_row(db, "u/2", "t", 5)
    for i in range(5, 12):
        db.remove(f"t/{i}")


# A condition, and the same as a test of one row (its fields and whether its body holds a word of
# the query).
THRESHOLD_CONDS = [
    ("{bm} > {t}", lambda r, t, hit: hit and r["s"] > t),
    ("{bm} >= {t}", lambda r, t, hit: hit and r["s"] >= t),
    ("a = 1 AND {bm} > {t}", lambda r, t, hit: r["a"] == 1 and hit and r["s"] > t),
    ("{bm} >= {t} AND (a = 1 OR b = 2)", lambda r, t, hit: hit and r["s"] >= t and (r["a"] == 1 or r["b"] == 2)),
    ("(a = 0 OR b = 3) AND NOT a = 2 AND {bm} > {t}",
     lambda r, t, hit: (r["a"] == 0 or r["b"] == 3) and r["a"] != 2 and hit and r["s"] > t),
]


def db_in_state(make, rewrite, tmp_path, state):
    """The database `make` builds, in memory or reopened from disk, then compacted or rewritten."""
    db = make(None if state == "memory" else str(tmp_path))
    if state != "memory":
        db.close()
        db = morvane.DB(str(tmp_path))
    if state == "compacted":
        db.compact()
    if state == "rewritten":
        rewrite(db)
    return db


@pytest.mark.parametrize("state", ["memory", "reopened", "compacted", "rewritten"])
def test_bm25_threshold_keeps_the_matches_above_it_in_member_order(tmp_path, state):
    # Only a member holding a word of the query passes, whatever the
    # threshold: members without one score 0 yet never pass, also below 0.
    db = db_in_state(threshold_db, rewrite_and_delete, tmp_path, state)
    for query in ["rare", "wolf", "den", "wolf den", "all", "absent"]:
        words = set(query.split())
        bm = f"BM25(body, '{query}')"
        table = rows(db, f"SELECT _key, a, b, body, {bm} AS s FROM t")
        scores = sorted({p["s"] for _, p in table})
        for t in [-1.0, 0.0, *scores, scores[-1] + 1]:
            for cond, keeps in THRESHOLD_CONDS:
                want = [s for s, p in table if keeps(p, t, bool(words & set(p["body"].split())))]
                for text, params in [(cond.format(bm=bm, t=repr(t)), None), (cond.format(bm=bm, t="$1"), [t])]:
                    sql = f"SELECT _key FROM t WHERE {text}"
                    assert slugs(db, sql, params) == want, (state, query, t, cond)
                    assert slugs(db, sql + " LIMIT 2", params) == want[:2], (state, query, t, cond)
                    best = sorted(want, key=lambda s: -dict(table)[s]["s"])[:3]
                    assert slugs(db, sql + f" ORDER BY {bm} DESC LIMIT 3", params) == best, (state, query, t, cond)
    with pytest.raises(OSError, match="expected number"):
        db.query("SELECT _key FROM t WHERE BM25(body, 'wolf') > $1", [float("nan")])
    db.close()


def paged_threshold_db(path):
    """3,000 members whose slugs do not follow the member order, words from very common to rare
    (word0 in about half the bodies, word4 in a few), and another collection sharing the index."""
    import random
    rng = random.Random(5)
    db = morvane.DB(path) if path else morvane.DB()
    for i in range(3000):
        words = [f"word{k}" for k in range(5) if rng.random() < 0.5 / 5 ** k] + ["filler"] * rng.randint(1, 9)
        db.put(f"t/{(i * 1237) % 3000}", json.dumps({"_collection": "t", "body": " ".join(words)}))
        if i % 10 == 0:
            db.put(f"u/{i}", json.dumps({"_collection": "u", "body": " ".join(words)}))
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    return db


@pytest.mark.parametrize("state", ["memory", "reopened", "compacted", "rewritten"])
def test_bm25_threshold_pages_are_the_first_passing_members(tmp_path, state):
    # A threshold page reads the members from the start and scores only
    # those; the page is the head of the whole answer, for common and rare
    # words, pages of one row to most of the collection, and after removals
    # shift the member order and members move between collections.
    def rewrite(db):
        for i in range(0, 3000, 7):
            db.remove(f"t/{i}")
        db.put("u/10", json.dumps({"_collection": "t", "body": "word0 word1 word2 word3 word4"}))
        db.put("t/1", json.dumps({"_collection": "u", "body": "word0 word1"}))

    db = db_in_state(paged_threshold_db, rewrite, tmp_path, state)
    for query in ["word0", "word1", "word2", "word4", "word1 word3", "word0 word2 word0"]:
        bm = f"BM25(body, '{query}')"
        scores = {s: p["s"] for s, p in rows(db, f"SELECT _key, {bm} AS s FROM t")}
        held = sorted(v for v in scores.values() if v > 0)
        for t in [0.0, held[len(held) // 2], held[-2] if len(held) > 1 else held[0]]:
            sql = f"SELECT _key FROM t WHERE {bm} > $1"
            whole = slugs(db, sql, [t])
            assert whole == [s for s, v in scores.items() if v > t and v > 0], (state, query, t)
            for tail in ["LIMIT 1", "LIMIT 10", "LIMIT 10 OFFSET 25", "LIMIT 300", "LIMIT 2500"]:
                limit, _, offset = tail.removeprefix("LIMIT ").partition(" OFFSET ")
                start = int(offset or 0)
                assert slugs(db, f"{sql} {tail}", [t]) == whole[start:start + int(limit)], (state, query, t, tail)
    db.close()


# ---- spatial -------------------------------------------------------------------------------------

def km_between(a, b):
    la1, lo1, la2, lo2 = map(math.radians, (a[1], a[0], b[1], b[0]))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 2 * 6371 * math.asin(min(1.0, math.sqrt(h)))


SPATIAL = [
    ("ST_DWITHIN(geometry, POINT(13.4 52.5), 10)", ["berlin"]),
    ("ST_DWITHIN(geometry, POINT(13.4 52.5), 100)", ["berlin", "potsdam"]),
    ("ST_DWITHIN(geometry, POINT(179.99 10), 3)", ["east", "west"]),
    ("ST_DWITHIN(geometry, POINT(90 89.95), 20)", ["pole_a", "pole_b"]),
    ("ST_DWITHIN(geometry, POINT(13.4 60), 1000)", ["berlin", "potsdam"]),
    ("ST_DWITHIN(geometry, POINT(-40 -40), 1) AND ST_DWITHIN(geometry, POINT(13.4 52.5), 10)", []),
    ("ST_CONTAINS(geometry, POINT(0.5 0.5))", ["square"]),
    ("ST_WITHIN(geometry, POLYGON((13 52, 14 52, 14 53, 13 53)))", ["berlin", "potsdam"]),
    ("ST_WITHIN(geometry, POLYGON((-0.5 -0.5, 1.5 -0.5, 1.5 1.5, -0.5 1.5)))", ["origin", "square"]),
    ("ST_WITHIN(geometry, POLYGON((-1 -1, 2 2)))", []),
    ("ST_INTERSECTS(geometry, POLYGON((0.5 0.5, 3 0.5, 3 3)))", ["square"]),
    ("ST_INTERSECTS(geometry, POLYGON((0 0, 1 1)))", []),
    ("ST_CONTAINS(geometry, POLYGON((0.2 0.2, 0.4 0.2, 0.4 0.4)))", ["square"]),
    ("ST_LENGTH(geometry, 200)", ["square"]),
    ("ST_AREA(geometry, 10000)", ["square"]),
]


@pytest.mark.parametrize("cond, want", SPATIAL)
def test_spatial_with_and_without_the_grid(disk, mem, cond, want):
    sql = f"SELECT * FROM places WHERE {cond}"
    expected = sorted(f"places/{k}" for k in want)
    assert sorted(slugs(disk, sql)) == expected  # grid
    assert sorted(slugs(mem, sql)) == expected  # no grid


def test_spatial_edges(disk, mem):
    potsdam = next((lon, lat) for k, lon, lat in PLACES if k == "potsdam")
    km = rows(disk, "SELECT _key, ST_DISTANCE_KM(geometry, POINT(13.4 52.5)) AS d FROM places WHERE _key = 'potsdam'")
    km = km[0][1]["d"]
    assert km == pytest.approx(km_between((13.4, 52.5), potsdam))
    for db in (disk, mem):
        # ST_DWITHIN keeps a node at exactly km; ST_DISTANCE drops one at exactly its maximum.
        assert "places/potsdam" in slugs(db, f"SELECT * FROM places WHERE ST_DWITHIN(geometry, POINT(13.4 52.5), {km!r})")
        assert slugs(db, f"SELECT * FROM places WHERE ST_DISTANCE(geometry, POINT(13.4 52.5), {km!r})") == \
            ["places/berlin"]
        # A spatial plan keeps only its own collection; FROM ALL keeps every one.
        assert slugs(db, "SELECT * FROM sites WHERE ST_DWITHIN(geometry, POINT(13.4 52.5), 1)") == ["sites/berlin"]
        assert sorted(slugs(db, "SELECT * FROM ALL WHERE ST_DWITHIN(geometry, POINT(13.4 52.5), 1)")) == \
            ["places/berlin", "sites/berlin"]
        assert slugs(db, "SELECT * FROM places WHERE _key = 'nowhere' AND ST_DWITHIN(geometry, POINT(13.4 52.5), 1)") \
            == []


# The spatial predicates test the member they name. Nodes keep geometries
# under several names; "c" has two, the summarised "geometry" far away and
# "loc" in Berlin, so only the named-member test finds it near Berlin.
def pt(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


BERLIN_BOX = {"type": "Polygon", "coordinates": [[[13, 52], [14, 52], [14, 53], [13, 53], [13, 52]]]}
NAMED = {
    "a": {"geometry": pt(13.4, 52.5)},
    "b": {"loc": pt(13.4, 52.5)},
    "c": {"geometry": pt(0, 0), "loc": pt(13.41, 52.51)},
    "d": {"geometry": pt(13.41, 52.51), "loc": "not a geometry"},
    "e": {"area": BERLIN_BOX},
    "f": {"name": "no geometry"},
}
NAMED_CASES = [
    ("ST_DWITHIN(geometry, POINT(13.4 52.5), 10)", ["a", "d"]),
    ("ST_DWITHIN(loc, POINT(13.4 52.5), 10)", ["b", "c"]),
    ("ST_DWITHIN(no_such_field, POINT(13.4 52.5), 10)", []),
    ("ST_DWITHIN(name, POINT(13.4 52.5), 10)", []),
    ("ST_DWITHIN(geometry, POINT(0 0), 1)", ["c"]),
    ("ST_DWITHIN(loc, POINT(0 0), 1)", []),
    # Distances are kilometres: Berlin to 0.1 degree north is about 11.1 km.
    ("ST_DWITHIN(loc, POINT(13.4 52.6), 11)", ["c"]),
    ("ST_DWITHIN(loc, POINT(13.4 52.6), 12)", ["b", "c"]),
    ("ST_DWITHIN(area, POINT(13.5 52.5), 20)", ["e"]),
    ("ST_CONTAINS(area, POINT(13.5 52.5))", ["e"]),
    ("ST_CONTAINS(geometry, POINT(13.5 52.5))", []),
    ("ST_CONTAINS(area, POLYGON((13.2 52.2, 13.4 52.2, 13.4 52.4)))", ["e"]),
    ("ST_WITHIN(loc, POLYGON((13 52, 14 52, 14 53, 13 53)))", ["b", "c"]),
    ("ST_WITHIN(geometry, POLYGON((13 52, 14 52, 14 53, 13 53)))", ["a", "d"]),
    ("ST_WITHIN(area, POLYGON((12 51, 15 51, 15 54, 12 54)))", ["e"]),
    ("ST_INTERSECTS(area, POLYGON((13.5 52.5, 15 52.5, 15 54, 13.5 54)))", ["e"]),
    ("ST_INTERSECTS(loc, POLYGON((13.5 52.5, 15 52.5, 15 54, 13.5 54)))", []),
    ("ST_DWITHIN(loc, POINT(13.4 52.5), 10) AND ST_DWITHIN(geometry, POINT(0 0), 10)", ["c"]),
]


def named_db(road, path):
    db = morvane.DB(path) if road != "memory" else morvane.DB()
    for key, doc in NAMED.items():
        db.put(f"n/{key}", json.dumps({"_collection": "n", **doc}))
    if road == "grid":
        db.execute("CREATE INDEX ON n USING spatial (loc)")
    if road in ("reopened", "compacted"):
        if road == "compacted":
            db.compact()
        db.close()
        db = morvane.DB(path)
    return db


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


# A collection is tested through its members, by the grid as by the exact test.
COLLECTIONS = {
    "alone": {"type": "GeometryCollection", "geometries": [point(10, 10)]},
    "mixed": {"type": "GeometryCollection", "geometries": [
        point(10, 10), {"type": "LineString", "coordinates": [[50, 50], [51, 51]]}]},
    "nested": {"type": "GeometryCollection", "geometries": [
        {"type": "GeometryCollection", "geometries": [{"type": "Polygon", "coordinates": [
            [[9.5, 9.5], [10.5, 9.5], [10.5, 10.5], [9.5, 10.5], [9.5, 9.5]]]}]}]},
    "far": point(40, 40),
}
AROUND = "POLYGON((9 9, 11 9, 11 11, 9 11, 9 9))"
COLLECTION_CASES = [
    (f"ST_WITHIN(g, {AROUND})", ["alone", "nested"]),
    (f"ST_INTERSECTS(g, {AROUND})", ["alone", "mixed", "nested"]),
    ("ST_CONTAINS(g, POINT(10.1 10.1))", ["nested"]),
    ("ST_DISTANCE(g, POINT(10 10), 1)", ["alone", "mixed"]),
    # The centre of a collection is the mean of all its members' coordinates.
    ("ST_DWITHIN(g, POINT(10 10), 1)", ["alone"]),
    ("ST_DWITHIN(g, POINT(9.9 9.9), 1)", ["nested"]),
]


@pytest.mark.parametrize("grid", [False, True])
def test_a_geometry_collection_is_tested_through_its_members(grid):
    db = morvane.DB()
    for key, g in COLLECTIONS.items():
        db.put(f"s/{key}", json.dumps({"_collection": "s", "g": g}))
    if grid:
        db.execute("CREATE INDEX ON s USING spatial (g)")
    for cond, want in COLLECTION_CASES:
        assert sorted(slugs(db, f"SELECT * FROM s WHERE {cond}")) == [f"s/{k}" for k in want], cond
    near = rows(db, "SELECT _key, ST_DISTANCE_KM(g, POINT(10 10)) AS d FROM s ORDER BY d LIMIT 2")
    assert [(p["_key"], p["d"]) for _, p in near] == [("alone", 0.0), ("mixed", 0.0)]


def test_a_geometry_collection_measures_through_its_members():
    # A 1-degree square (12,320.7 km², 444.8 km round) with a 111.2 km line
    # and a point apart from it: the collection's area is the square's and
    # its length the square's and the line's, with no path between members.
    square = {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]}
    line = {"type": "LineString", "coordinates": [[0, 0], [0, 1]]}
    db = morvane.DB()
    db.put("m/gc", json.dumps({"_collection": "m", "g": {"type": "GeometryCollection", "geometries": [
        square, line, point(5, 5)]}}))
    db.put("m/points", json.dumps({"_collection": "m", "g": {"type": "GeometryCollection", "geometries": [
        point(0, 0), point(1, 1), point(0, 1)]}}))
    for cond, want in [("ST_AREA(g, 12300)", ["gc"]), ("ST_AREA(g, 12330)", []), ("ST_AREA(g, 0)", ["gc"]),
                       ("ST_LENGTH(g, 555)", ["gc"]), ("ST_LENGTH(g, 557)", []), ("ST_LENGTH(g, 0)", ["gc"])]:
        assert slugs(db, f"SELECT * FROM m WHERE {cond}") == [f"m/{k}" for k in want], cond


@pytest.mark.parametrize("road", ["memory", "grid", "reopened", "compacted"])
def test_spatial_predicates_test_the_named_member(tmp_path, road):
    with named_db(road, str(tmp_path / "db")) as db:
        for cond, want in NAMED_CASES:
            sql = f"SELECT * FROM n WHERE {cond}"
            assert sorted(slugs(db, sql)) == [f"n/{k}" for k in want], cond
            spatial = [json.loads(h.payload) for h in db.explain(sql) if "ST_" in json.loads(h.payload)["detail"]]
            assert all(r.get("index") == (None if road == "memory" else "spatial") for r in spatial), cond
        # A node written later with two geometries is found by the member
        # that is not its summarised one, and no longer once it is removed.
        db.put("n/g", json.dumps({"_collection": "n", "geometry": pt(50, 50), "loc": pt(13.4, 52.5)}))
        assert sorted(slugs(db, "SELECT * FROM n WHERE ST_DWITHIN(loc, POINT(13.4 52.5), 10)")) == \
            ["n/b", "n/c", "n/g"]
        db.execute("UPDATE n SET loc = 'gone' WHERE _key = 'c'")
        db.remove("n/g")
        assert slugs(db, "SELECT * FROM n WHERE ST_DWITHIN(loc, POINT(13.4 52.5), 10)") == ["n/b"]
        [row] = [json.loads(h.payload) for h in db.explain("SELECT * FROM n WHERE ST_DWITHIN(loc, POINT(13.4 52.5), 5)")
                 if json.loads(h.payload)["step"] == "Spatial Filter"]
        assert row["detail"].split(": ")[0] == "ST_DWithin(loc, POINT(13.4 52.5), 5km)"


# A graph pattern's ST_DWITHIN measures the member it names too.
@pytest.mark.parametrize("road", ["memory", "grid", "reopened", "compacted"])
def test_match_dwithin_tests_the_named_member(tmp_path, road):
    with named_db(road, str(tmp_path / "db")) as db:
        for cond, want in NAMED_CASES:
            if not cond.startswith("ST_DWITHIN"):
                continue
            where = re.sub(r"ST_DWITHIN\((\w+)", r"ST_DWITHIN(x.\1", cond)
            got = [json.loads(h.payload)["x._key"] for h in db.query(f"SELECT x._key FROM MATCH (x:n) WHERE {where}")]
            assert sorted(got) == want, where


# ... and on the node of the variable written before that member: "c" has
# its "loc" in Berlin and its summarised "geometry" far away, "a" the
# reverse, so each pairing picks out one side of the edge c -> a.
@pytest.mark.parametrize("road", ["memory", "grid"])
def test_match_dwithin_tests_the_named_member_of_the_named_node(tmp_path, road):
    with named_db(road, str(tmp_path / "db")) as db:
        db.link("n/c", "n/a", "k")
        for var_field, want in [("x.loc", 1), ("y.loc", 0), ("x.geometry", 0), ("y.geometry", 1)]:
            sql = f"SELECT x._key, y._key FROM MATCH (x:n)-[:k]->(y) WHERE ST_DWITHIN({var_field}, POINT(13.4 52.5), 9)"
            got = [json.loads(h.payload) for h in db.query(sql)]
            assert got == [{"x._key": "c", "y._key": "a"}] * want, var_field


@pytest.mark.parametrize("road", ["memory", "grid", "reopened"])
def test_named_member_when_every_geometry_has_one_name(tmp_path, road):
    path = str(tmp_path / "db")
    db = morvane.DB(path) if road == "reopened" else morvane.DB()
    try:
        for i, (lon, lat) in enumerate([(13.4, 52.5), (13.41, 52.51), (2.35, 48.86)]):
            db.put(f"s/{i}", json.dumps({"_collection": "s", "loc": pt(lon, lat)}))
        if road == "grid":
            db.execute("CREATE INDEX ON s USING spatial (loc)")
        if road == "reopened":
            db.close()
            db = morvane.DB(path)
        near = "SELECT * FROM s WHERE ST_DWITHIN({}, POINT(13.4 52.5), 10)"
        assert sorted(slugs(db, near.format("loc"))) == ["s/0", "s/1"]
        assert slugs(db, near.format("geometry")) == []
        # A geometry under another name joins; each name finds its own.
        db.put("s/3", json.dumps({"_collection": "s", "geometry": pt(13.4, 52.5)}))
        assert sorted(slugs(db, near.format("loc"))) == ["s/0", "s/1"]
        assert slugs(db, near.format("geometry")) == ["s/3"]
        db.remove("s/0")
        assert slugs(db, near.format("loc")) == ["s/1"]
    finally:
        db.close()


# ---- vectors in rows -----------------------------------------------------------------------------

def test_vector_fields_in_rows(disk):
    star = dict(rows(disk, "SELECT * FROM docs"))
    assert star["docs/a"]["emb"] == [0.10000000149011612, 1.0]
    assert json.dumps(star["docs/a"]["emb"]) == "[0.10000000149011612, 1.0]"
    assert star["docs/b"]["emb"] == [1.0, 0.0]
    assert star["docs/c"]["emb"] == "kept"  # no stored vector: the document's own value
    assert [h.payload for h in disk.query("SELECT title FROM docs WHERE _key = 'a'")] == ['{"title":"graph db"}']
    assert [h.payload for h in disk.query("SELECT title, emb FROM docs WHERE _key = 'a'")] == \
        ['{"emb":[0.10000000149011612,1.0],"title":"graph db"}']
    assert rows(disk, "SELECT emb AS e FROM docs WHERE _key = 'b'") == [("docs/b", {"e": [1.0, 0.0]})]
    assert rows(disk, "SELECT name, emb FROM more") == [("more/m", {"emb": [1.0, 0.0], "name": "more"})]
    # Plans without a collection step fill too: FROM ALL, key lookups, spatial plans.
    every = dict(rows(disk, "SELECT * FROM ALL"))
    assert every["docs/a"]["emb"] == [0.10000000149011612, 1.0] and every["more/m"]["emb"] == [1.0, 0.0]
    assert "emb" not in every["places/berlin"]
    assert rows(disk, "SELECT emb FROM docs WHERE _key = 'd'") == [("docs/d", {"emb": [0.6000000238418579,
                                                                                     0.800000011920929]})]
    # DISTINCT sees the vectors: equal titles with different vectors stay apart.
    assert len(disk.query("SELECT DISTINCT emb FROM docs")) == 4


# ---- empty lists are answers ---------------------------------------------------------------------

@pytest.mark.parametrize("cond", [
    "title = 'none!' AND VECTOR_NEAR(emb, [1, 0], 5)",
    "title = 'none!' AND SEARCH('graph')",
    "title = 'none!' AND BM25(body, 'graph') > 0",
    "title = 'none!' AND ST_DWITHIN(geometry, POINT(13.4 52.5), 10)",
    "title = 'none!' AND ST_DISTANCE(geometry, POINT(13.4 52.5), 10)",
])
def test_a_list_emptied_by_a_filter_stays_empty(disk, mem, cond):
    assert disk.query(f"SELECT * FROM docs WHERE {cond}") == []
    if "SEARCH" not in cond and "BM25" not in cond:  # mem has no text index to ask
        assert mem.query(f"SELECT * FROM docs WHERE {cond}") == []


# A text condition or score whose index does not exist could only keep
# nothing or score 0; it is refused instead, when it runs, so that the same
# statement works once the index is there.
NO_BM25 = "invalid value: BM25 needs a bm25 index on the field 'title' (CREATE INDEX ON <collection> USING bm25 (title))"
NO_SEARCH = "invalid value: SEARCH needs a search index on collection 'more' (CREATE INDEX ON more USING search (fields))"


@pytest.mark.parametrize("run, message", [
    (lambda d: d.query("SELECT * FROM docs WHERE BM25(title, 'graph') > -1"), NO_BM25),
    (lambda d: d.query("SELECT _key, BM25(title, 'graph') AS t FROM docs"), NO_BM25),
    (lambda d: d.query("SELECT _key, BM25_NORM(title, 'graph', 1.2) AS t FROM docs"), NO_BM25),
    (lambda d: d.query("SELECT _key FROM docs ORDER BY BM25(body, 'graph') + BM25(title, 'graph') DESC"), NO_BM25),
    (lambda d: d.query("SELECT b._key FROM MATCH (a:docs)-[:near]->(b) WHERE BM25(b.title, 'graph') > 0"), NO_BM25),
    (lambda d: d.execute("DELETE FROM docs WHERE BM25(title, 'graph') > 0"), NO_BM25),
    (lambda d: d.query("SELECT * FROM more WHERE SEARCH('more')"), NO_SEARCH),
    (lambda d: d.query("SELECT name, SEARCH_SCORE('more') AS s FROM more"), NO_SEARCH),
    (lambda d: d.execute("UPDATE more SET name = 'x' WHERE SEARCH('more')"), NO_SEARCH),
])
def test_text_conditions_without_their_index_are_refused(disk, run, message):
    with pytest.raises(OSError) as err:
        run(disk)
    assert str(err.value) == message


def test_a_refused_text_condition_runs_once_its_index_exists():
    db = morvane.DB()
    db.put("t/a", json.dumps({"_collection": "t", "body": "graph theory"}))
    for sql, want in [("SELECT _key FROM t WHERE BM25(body, 'graph') > 0", "bm25 (body)"),
                      ("SELECT _key FROM t WHERE SEARCH('graph')", "search (body)")]:
        for step in ("before", "indexed", "dropped"):
            if step == "before" or step == "dropped":
                with pytest.raises(OSError, match="needs a"):
                    db.query(sql)
            else:
                assert [json.loads(h.payload)["_key"] for h in db.query(sql)] == ["a"]
            if step != "dropped":
                db.execute(f"{'CREATE' if step == 'before' else 'DROP'} INDEX ON t USING {want}")


def test_changes_whose_filters_leave_nothing_change_nothing():
    db = morvane.DB()
    db.execute("CREATE TABLE docs (title TEXT, body TEXT, emb VECTOR)")
    for key, (doc, vec) in DOCS.items():
        insert(db, "docs", key, {k: v for k, v in doc.items() if k != "emb"}, vec)
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    put_places(db)
    before = [(h.slug, h.payload) for h in db.query("SELECT * FROM ALL")]
    for cond in ["VECTOR_NEAR(emb, [1, 0], 5)", "SEARCH('graph')", "BM25(body, 'graph') > 0",
                 "ST_DWITHIN(geometry, POINT(13.4 52.5), 10)"]:
        assert db.execute(f"UPDATE docs SET body = 'changed' WHERE title = 'none!' AND {cond}") == 0, cond
        assert db.execute(f"DELETE FROM docs WHERE title = 'none!' AND {cond}") == 0, cond
    assert [(h.slug, h.payload) for h in db.query("SELECT * FROM ALL")] == before
    # The same conditions after a filter that keeps rows change only those rows.
    assert db.execute("UPDATE docs SET body = 'changed' WHERE title = 'cats' AND VECTOR_NEAR(emb, [1, 0], 5)") == 1
    assert db.execute("DELETE FROM docs WHERE title = 'graph db' AND SEARCH('graph')") == 1
    assert slugs(db, "SELECT * FROM docs WHERE body = 'changed'") == ["docs/b"]
    assert slugs(db, "SELECT * FROM docs") == ["docs/b", "docs/c", "docs/d"]
    assert db.execute("DELETE FROM places WHERE ST_DWITHIN(geometry, POINT(13.4 52.5), 10)") == 1
    assert "places/berlin" not in slugs(db, "SELECT * FROM places")
