"""Random corpora through the road check (roads.py): every read of random
plain SELECTs (the differential benchmark's generators) and of MATCH
statements over random graphs gives the same rows on every road as on the
general road, in memory and on a compacted database."""
import json
import os
import random
import re
import sys

import pytest

import morvane
import roads

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import bench_differential as differential  # noqa: E402


def check_all(db, statements):
    faults = []
    for sql in statements:
        faults += roads.check_read(db, sql)[1]
    assert not faults, "\n".join(faults[:10])


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("road", ["none", "btree", "hash", "compacted"])
def test_plain_selects(tmp_path, seed, road):
    rng = random.Random(seed)
    differential.N_DOCS = 120
    docs = differential.make_docs(rng)
    db = morvane.DB(str(tmp_path / "d")) if road == "compacted" else morvane.DB()
    differential.put_docs(db, docs)
    if road != "none":
        for f in differential.FIELDS:
            db.execute(f"CREATE INDEX ON d USING {'btree' if road == 'compacted' else road} ({f})")
    if road == "compacted":
        db.compact()
        db.close()
        db = morvane.DB(str(tmp_path / "d"))
    check_all(db, [differential.make_query(rng).ours for _ in range(80)])
    db._check_invariants()
    db.close()


AGES = ["20", "30", "30.0", "-0.0", "-0", "\"30\"", "null", "true", "[1]", None]
TEAMS = ["\"red\"", "\"blue\"", "1", None]
WEIGHTS = [{"w": 1}, {"w": 2.5}, {"w": "x"}, {"v": 3}, {"w": -4, "v": 1}, {"w": -0.0}, None]


def random_graph(db, rng, index):
    n = 4 + rng.randrange(10)
    slug = lambda i: ("q/" if i % 3 == 2 else "p/") + str(i)  # noqa: E731
    for i in range(n):
        s = slug(i)
        body = '{"_collection":"' + s[0] + '"'
        if (a := rng.choice(AGES)) is not None:
            body += ',"age":' + a
        if (t := rng.choice(TEAMS)) is not None:
            body += ',"team":' + t
        # now and then a key of its own, which no slug holds (see
        # test_key_lookups_find_members_holding_the_key_elsewhere)
        if rng.randrange(6) == 0:
            body += ',"_key":"k' + str(rng.randrange(n)) + '"'
        db.put(s, body + "}")
    for _ in range(rng.randrange(30)):
        src = slug(rng.randrange(n))
        dst = "p/none" if rng.randrange(10) == 0 else slug(rng.randrange(n))
        kind = rng.choice(["r", "s"])
        if (w := rng.choice(WEIGHTS)) is not None:
            db.link_meta(src, dst, kind, json.dumps(w))
        else:
            db.link(src, dst, kind)
    if index:
        db.execute("CREATE INDEX ON p USING btree (age)")
        db.execute("CREATE INDEX ON p USING btree (team)")


# One statement at least per MATCH road, and the shapes beside each that
# another road answers.
MATCH_STATEMENTS = [
    "SELECT COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS av, MIN(e.w) AS lo, MAX(e.w * 2 - e.v) AS hi "
    "FROM MATCH (a:p)-[e:r]->(b)",
    "SELECT COUNT(*) AS n, SUM(e.w) AS s FROM MATCH (a:q)-[e:s*0..1]->(b)",
    "SELECT a.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY a.age",
    "SELECT a.age, a.team, COUNT(*) AS n FROM MATCH (a:p)-[:r*1..2]->(b) GROUP BY a.age, a.team",
    "SELECT a._key, COUNT(*) AS n FROM MATCH (a:q)-[:s*1..2]->(b) WHERE b.age > 10 GROUP BY a._key",
    "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) GROUP BY b.age",
    "SELECT b.team, COUNT(*) AS n FROM MATCH (a:p)-[:r*1..3]->(b:p) WHERE b.age != 20 GROUP BY b.team",
    "SELECT b.age, c.team, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p)-[:s]->(c) GROUP BY b.age, c.team",
    "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) WHERE b._key = '3' GROUP BY b.age",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:r*1..3]->(b)",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:s]->(b)-[:r*2..3]->(c:p)",
    "SELECT COUNT(b) AS n, COUNT(*) AS m FROM MATCH (a)-[:s]->(b:p)",
    "SELECT b.age AS x, b.team FROM MATCH (a:p)-[:r]->(b) WHERE a._key = '1'",
    "SELECT b._key AS k FROM MATCH (a:p)-[:r]->(b) WHERE a._key = '0' LIMIT 2",
    "SELECT DISTINCT c._key AS k FROM MATCH (a:p)-[:r*1..3]->(c)",
    "SELECT DISTINCT c.age AS x FROM MATCH (a:p)-[:r*1..2]->(c) WHERE c.age > 0",
    "SELECT DISTINCT c.team, c.age FROM MATCH (a)-[:s]->(b)-[:r]->(c)",
    "SELECT COUNT(DISTINCT c.age) AS n FROM MATCH (a:p)-[:r*1..2]->(c)",
    "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:q)-[*1..2]->(c)",
    "SELECT b.team, SUM(b.age) AS s, MIN(b.age) AS lo, MAX(b.age) AS hi, AVG(b.age) AS av "
    "FROM MATCH (a:p)-[:r]->(b) GROUP BY b.team",
    "SELECT SUM(b.age) AS s, COUNT(DISTINCT b.team) AS t FROM MATCH (a)-[:r*1..2]->(b)",
    "SELECT a.age, b.age AS ba FROM MATCH (a:p)-[:r]->(b:p) WHERE b.age > 10",
    "SELECT a.team, b.team AS bt FROM MATCH (a:p)-[:r]->(b) LIMIT 3",
    "SELECT a.age FROM MATCH (a:p)-[:s]->(b:p) WHERE b._key = '4'",
    "SELECT b.age, a._key AS k FROM MATCH (a:p)-[:r]->(b) ORDER BY k LIMIT 4",
    "SELECT k, c.age AS x FROM MATCH (a:p)-[:r]->(b) WITH b._key AS k MATCH (m:p)-[:s]->(c)",
]


@pytest.mark.parametrize("index", [False, True])
def test_match_selects(tmp_path, index):
    rng = random.Random(20261215 + index)
    for round in range(12):
        path = str(tmp_path / f"g{round}")
        db = morvane.DB(path) if round % 3 == 2 else morvane.DB()
        random_graph(db, rng, index)
        if round % 3 == 2:
            db.compact()
            db.close()
            db = morvane.DB(path)
        check_all(db, MATCH_STATEMENTS)
        db._check_invariants()
        db.close()


@pytest.mark.parametrize("road", ["memory", "reopened"])
def test_key_lookups_find_members_holding_the_key_elsewhere(tmp_path, road):
    # `_key` is the member the row shows: p/7 holding "4" is a row whose
    # _key is 4, and p/8 holding "9" is not one whose _key is 8.
    path = str(tmp_path / "d")
    db = morvane.DB(path) if road == "reopened" else morvane.DB()
    db.put("p/4", json.dumps({"_collection": "p"}))
    db.put("p/7", json.dumps({"_collection": "p", "_key": "4"}))
    db.put("p/8", json.dumps({"_collection": "p", "_key": "9"}))
    db.put("s/1", json.dumps({"_collection": "s"}))
    for dst in ("p/7", "p/4", "p/8"):
        db.link("s/1", dst, "t")
        db.link(dst, "s/1", "t")
    if road == "reopened":
        db.compact()
        db.close()
        db = morvane.DB(path)
    statements = {
        "SELECT * FROM p WHERE _key = '{k}'": lambda got: [h.slug for h in got],
        "SELECT a._key FROM MATCH (a:s)-[:t]->(b:p) WHERE b._key = '{k}'": len,
        "SELECT COUNT(*) AS n FROM MATCH (a:s)-[:t]->(b:p) WHERE b._key = '{k}'": lambda got: got[0].payload,
        "SELECT b._key FROM MATCH (a:p)-[:t]->(b) WHERE a._key = '{k}'": len,
        "SELECT b._key FROM MATCH (a:p {{_key: '{k}'}})-[:t]->(b)": len,
    }

    def check(keys):
        for k, slugs in keys.items():
            for sql, shown in statements.items():
                sql = sql.format(k=k)
                got = db.query(sql)
                assert [(h.slug, h.payload) for h in got] == roads.general_hits(db, sql), sql
                if "SELECT *" in sql:
                    assert shown(got) == slugs, sql
                elif "COUNT" in sql:
                    assert shown(got) == '{"n":%d}' % len(slugs), sql
                else:
                    assert shown(got) == len(slugs), sql
        db._check_invariants()  # the kept answer of which members hold keys of their own

    check({"4": ["p/4", "p/7"], "8": [], "9": ["p/8"], "7": []})
    db.execute("UPDATE p SET _key = '4' WHERE _key = '9'")  # p/8 now holds 4 as well
    check({"4": ["p/4", "p/7", "p/8"], "9": []})
    db.remove("p/7")
    db.put("p/9", json.dumps({"_collection": "p", "_key": "9"}))
    db.link("s/1", "p/9", "t")
    db.link("p/9", "s/1", "t")
    check({"4": ["p/4", "p/8"], "9": ["p/9"]})
    # p/8 holds its slug's key again; p/9 a key that is no string; p/6 "8"
    # written with an escape.
    db.execute("UPDATE p SET _key = '8' WHERE _key = '4'")
    db.execute("UPDATE p SET _key = 5 WHERE _key = '9'")
    db.put("p/6", '{"_collection": "p", "_key": "\\u0038"}')
    db.link("s/1", "p/6", "t")
    db.link("p/6", "s/1", "t")
    check({"8": ["p/4", "p/8", "p/6"], "4": [], "9": [], "5": []})
    # p/9's key a string again; p/6 leaves p for q and comes back holding
    # another key.
    db.execute("UPDATE p SET _key = '4' WHERE _key = 5")
    db.put("p/6", json.dumps({"_collection": "q", "_key": "8"}))
    check({"4": ["p/9"], "8": ["p/4", "p/8"], "5": []})
    db.put("p/6", json.dumps({"_collection": "p", "_key": "4"}))
    check({"4": ["p/9", "p/6"], "8": ["p/4", "p/8"]})
    db.close()


def test_hash_probe_road_falls_back_to_the_btree():
    db = morvane.DB()
    for i, v in enumerate(["a", "b", "b", 1, 1.0, None, True, "a"]):
        db.put(f"d/{i}", json.dumps({"_collection": "d", "f": v}))
    db.put("d/9", json.dumps({"_collection": "d"}))
    db.execute("CREATE INDEX ON d USING hash (f)")
    for sql in ["SELECT * FROM d WHERE f = 'a'", "SELECT * FROM d WHERE f = 1",
                "SELECT * FROM d WHERE f = 'zz'", "SELECT * FROM d WHERE f = true"]:
        db._roads_taken()
        rows = [(h.slug, h.payload) for h in db.query(sql)]
        assert "hash-probe" in db._roads_taken(), sql
        db._roads_off(["hash-probe"])
        off = [(h.slug, h.payload) for h in db.query(sql)]
        assert "hash-probe" not in db._roads_taken(), sql
        db._roads_off([])
        assert rows == off == roads.general_hits(db, sql), sql
    db._check_invariants()  # the probe table the lookups built
    db.close()


def taken_and_general(db, sql):
    """The rows of `sql`, the roads it took and the general road's rows."""
    db._roads_taken()
    got = [(h.slug, h.payload) for h in db.query(sql)]
    return got, db._roads_taken(), roads.general_hits(db, sql)


def test_index_roads_give_rows_in_member_order():
    # Members whose values come in another order than theirs, with ties
    # (3 and 3.0 among them), one moved to another key by an UPDATE.
    db = morvane.DB()
    for i, v in enumerate([5, 3, 9, 3, 1, 7, 3.0, 5, 2, 8, -0.0, 0]):
        db.put(f"d/{i}", json.dumps({"_collection": "d", "v": v, "w": i % 2}))
    db.execute("CREATE INDEX ON d USING btree (v)")
    db.execute("UPDATE d SET v = 4 WHERE _key = '2'")
    for sql, road in [
        ("SELECT * FROM d WHERE v > 2", "btree-seed"),
        ("SELECT * FROM d WHERE v >= 0 AND v < 6 AND w = 1", "btree-seed"),
        ("SELECT * FROM d WHERE v BETWEEN 0 AND 5 LIMIT 3 OFFSET 2", "btree-seed"),
        ("SELECT * FROM d WHERE v <= 5 ORDER BY w LIMIT 5", "btree-seed"),
        ("SELECT * FROM d WHERE v = 3", "btree-seed"),
        ("SELECT * FROM d WHERE v > 0 ORDER BY v LIMIT 6", "ordered-index-walk"),
        ("SELECT * FROM d WHERE w = 0 ORDER BY v DESC", "sort-from-index"),
        ("SELECT v FROM d WHERE v < 8 GROUP BY v", "btree-seed"),
    ]:
        got, taken, general = taken_and_general(db, sql)
        assert road in taken, (sql, taken)
        assert got == general, sql
    db._check_invariants()
    db.close()


@pytest.mark.parametrize("reopen", [False, True])
def test_a_narrow_range_gives_rows_in_member_order_after_writes(tmp_path, reopen):
    # A range that finds a few members of many is put in member order by
    # their places, which removals shift and rewrites keep: checked after
    # each kind of write, the values coming in another order than the members.
    # Some ranges are few enough for their places to be sorted, the others
    # are marked in a bitmap of the places. Reopened after each write, the
    # first reads place their few ids by reading the member list, before the
    # engine keeps a map of the places.
    db = morvane.DB(str(tmp_path / "db")) if reopen else morvane.DB()
    db.execute("BEGIN")
    for i in range(4000):
        db.put(f"d/{i}", json.dumps({"_collection": "d", "v": (i * 37) % 4000}))
    db.execute("COMMIT")
    db.execute("CREATE INDEX ON d USING btree (v)")
    sqls = ["SELECT _key FROM d WHERE v < 20", "SELECT _key FROM d WHERE v BETWEEN 3 AND 30",
            "SELECT _key FROM d WHERE v > 370 AND v <= 395", "SELECT _key FROM d WHERE v IN (7, 3.0, 5)",
            "SELECT _key FROM d WHERE v BETWEEN 3 AND 9", "SELECT _key FROM d WHERE v BETWEEN 1 AND 2"]
    writes = [
        lambda: None,
        lambda: db.remove("d/0"),                                    # places after it shift
        lambda: db.put("d/0", json.dumps({"_collection": "d", "v": 1})),  # back, at the end
        lambda: db.execute("UPDATE d SET v = 2 WHERE v = 391"),      # keeps its place
        lambda: db.execute("DELETE FROM d WHERE v >= 100 AND v < 300"),
        lambda: db.put("d/x", json.dumps({"_collection": "d", "v": 4.0})),
    ]
    for write in writes:
        write()
        if reopen:
            db.close()
            db = morvane.DB(str(tmp_path / "db"))
        for sql in sqls:
            got, taken, general = taken_and_general(db, sql)
            assert "btree-seed" in taken or "v IN" in sql, (sql, taken)
            assert got == general, sql
        db._check_invariants()
    db.close()


def test_a_graph_searched_whole_answers_as_the_exact_scan():
    # Rows at one distance from the query (their vectors mirror each other
    # about it), written in an order their ids do not keep.
    db = morvane.DB()
    db.execute("CREATE TABLE t (n INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON t USING hnsw (emb)")
    rows = []
    for i in range(16):
        a = 0.1 * (i % 4 + 1)
        rows.append((f"k{(i * 7) % 16}", i % 3, [1, a, 0] if i % 2 else [1, -a, 0]))
    db.execute("INSERT INTO t (_key, n, emb) VALUES " + ", ".join(
        f"('{k}', {n}, [{', '.join(map(str, v))}])" for k, n, v in rows))
    for sql in ["SELECT * FROM t WHERE VECTOR_NEAR(emb, [1, 0, 0], 5)",
                "SELECT * FROM t WHERE n != 2 AND VECTOR_NEAR(emb, [1, 0, 0], 3)",
                "SELECT * FROM t ORDER BY emb <=> [1, 0, 0] LIMIT 6 OFFSET 1"]:
        got, taken, general = taken_and_general(db, sql)
        assert "hnsw-candidates" in taken, (sql, taken)
        assert got == general, sql
    db._check_invariants()
    db.close()


@pytest.mark.parametrize("order", [("p/1", "p/2"), ("p/2", "p/1")])
def test_a_group_shows_its_first_rows_value_on_every_road(order):
    # 30 and 30.0 are one group; it shows the value of its first row, here
    # the destination of the first edge.
    db = morvane.DB()
    db.put("p/1", json.dumps({"_collection": "p", "age": 30}))
    db.put("p/2", json.dumps({"_collection": "p", "age": 30.0}))
    db.put("p/3", json.dumps({"_collection": "p", "age": 20}))
    db.put("s/1", json.dumps({"_collection": "s"}))
    db.put("s/2", json.dumps({"_collection": "s"}))
    db.link("s/1", "p/3", "r")
    for dst in order:
        db.link("s/1", dst, "r")
    db.link("s/2", order[1], "r")
    for sql in ["SELECT b.age, COUNT(*) AS n FROM MATCH (a:s)-[:r]->(b:p) GROUP BY b.age",
                "SELECT b.age, COUNT(*) AS n FROM MATCH (a:s)-[:r*1..2]->(b) GROUP BY b.age"]:
        got, taken, general = taken_and_general(db, sql)
        assert "group-by-destination" in taken, (sql, taken)
        assert got == general, sql
    db._check_invariants()
    db.close()


# Values an UPDATE writes: numbers in several spellings, strings that need
# escapes, nested values, null.
UPDATE_VALUES = ["1", "1.0", "-0.0", "-0", "2.5e3", "1e300", "'x'", "''", "'é\\u00e9'", "'a\"b'", "'tab\there'",
                 "NULL", "TRUE", "[1, 'two', NULL]", "{'k': -0.0, 'n': [1.50]}"]


# The twins write at different moments: their stamps are masked, the
# members around them are not.
STAMP = re.compile(r'"_(created|updated)_unix":\s*\d+')


def unstamped(text):
    return None if text is None else STAMP.sub(r'"_\1_unix":T', text)


def outcome(db, sql):
    try:
        return db.execute(sql)
    except Exception as e:  # both roads refuse alike
        return ("raised", type(e).__name__, str(e))


def by_value(text):
    return None if text is None else json.loads(unstamped(text).replace(":T", ":0"))


def update_twins(rng, index, n_docs, n_updates):
    """Twin databases take each of `n_updates` random UPDATEs in place and by
    the general road: every document reads back as the same text, and every
    read gives the same rows. Returns how many took the in-place road (the
    others were refused alike); an AssertionError names the first
    difference."""
    differential.N_DOCS = n_docs
    docs = differential.make_docs(rng)
    twins = [morvane.DB(), morvane.DB()]
    twins[1]._roads_off(["update-in-place"])
    for db in twins:
        differential.put_docs(db, docs)
        if index == "btree":
            for f in differential.FIELDS:
                db.execute(f"CREATE INDEX ON d USING btree ({f})")
        elif index == "text":
            db.execute("CREATE INDEX ON d USING gin (s)")
            db.execute("CREATE INDEX ON d USING bm25 (s)")
    reads = ["SELECT * FROM d", "SELECT s, a FROM d WHERE s LIKE '%a%' ORDER BY a",
             "SELECT * FROM d WHERE a >= 0 ORDER BY b DESC LIMIT 7", "SELECT * FROM d WHERE s = 'x'",
             "SELECT COUNT(*) AS n, SUM(a) AS t FROM d WHERE i IS NULL",
             "SELECT * FROM d WHERE BM25(s, 'x') > 0" if index == "text" else "SELECT * FROM d WHERE z = 1"]
    in_place = 0
    try:
        for n in range(n_updates):
            field = rng.choice(differential.FIELDS + ["z"])
            sets = ", ".join(f"{f} = {rng.choice(UPDATE_VALUES)}"
                             for f in sorted({field, rng.choice(differential.FIELDS)}))
            sql = f"UPDATE d SET {sets} WHERE {differential.condition(rng).ours}"
            for db in twins:
                db._roads_taken()
            counts = [outcome(db, sql) for db in twins]
            assert counts[0] == counts[1], sql
            assert isinstance(counts[0], tuple) or "update-in-place" in twins[0]._roads_taken(), sql
            assert "update-in-place" not in twins[1]._roads_taken(), sql
            in_place += not isinstance(counts[0], tuple)
            for key, _ in docs:
                assert unstamped(twins[0].get(f"d/{key}")) == unstamped(twins[1].get(f"d/{key}")), (sql, key)
            for read in reads:
                assert [(h.slug, unstamped(h.payload)) for h in twins[0].query(read)] == [
                    (h.slug, unstamped(h.payload)) for h in twins[1].query(read)], (sql, read)
        for db in twins:
            db._check_invariants()
    finally:
        for db in twins:
            db.close()
    return in_place


@pytest.mark.parametrize("index", ["none", "btree", "text"])
def test_updates_in_place_equal_the_general_update(index):
    assert update_twins(random.Random(20261216), index, 60, 40) > 0


STORED = '{"_collection": "d",  "b": 1, "a": 2, "n": {"a": 0}'


@pytest.mark.parametrize("sets, kept, added", [
    ("a = 3", '{"_collection": "d",  "b": 1, "a": 3, "n": {"a": 0}', {}),
    ("a = 3, z = 'x'", '{"_collection": "d",  "b": 1, "a": 3, "n": {"a": 0}', {"z": "x"}),
    # A vector assigned sends every road to the general UPDATE.
    ("a = 3, v = [1, 2]", '{"_collection": "d",  "b": 1, "a": 3, "n": {"a": 0}', {}),
])
def test_an_update_keeps_the_stored_text_on_both_roads(tmp_path, sets, kept, added):
    twins = [morvane.DB(str(tmp_path / "in-place")), morvane.DB(str(tmp_path / "general"))]
    twins[1]._roads_off(["update-in-place"])
    for db in twins:
        db.put("d/1", STORED + "}")
        db.execute(f"UPDATE d SET {sets}")
    texts = [unstamped(db.get("d/1")) for db in twins]
    assert texts[0] == texts[1]
    assert texts[0].startswith(kept)
    value = by_value(texts[0])
    assert {k: value.get(k) for k in ["b", "a", "n", *added]} == {"b": 1, "a": 3, "n": {"a": 0}, **added}
    for db in twins:
        db.close()
    twins = [morvane.DB(str(tmp_path / name)) for name in ("in-place", "general")]
    assert [unstamped(db.get("d/1")) for db in twins] == texts
    for db in twins:
        db.compact()
    compacted = [unstamped(db.get("d/1")) for db in twins]
    assert compacted[0] == compacted[1]
    assert by_value(compacted[0]) == by_value(texts[0])
    for db in twins:
        db.close()
