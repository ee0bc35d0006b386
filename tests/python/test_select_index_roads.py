"""WHERE, LIKE and ORDER BY give the same rows whether or not an index serves them."""
import json
import random

import pytest

import morvane

MISSING = object()

# (key, age, name, status): ages mix integers, floats, numeric text, null,
# missing, both zeros, booleans, arrays and objects; 40 rows so that the
# candidate lists of whole-collection scans are read in batches.
ROWS = [
    ("k00", 1, "alice", "open"), ("k01", 1.0, "abc", "done"), ("k02", "1", "ABC", "open"),
    ("k03", None, "a_c", None), ("k04", MISSING, "XABY", MISSING), ("k05", 18, 5, "open"),
    ("k06", 18.5, ["abc"], "done"), ("k07", 30, MISSING, "open"), ("k08", 65, "bob", 7),
    ("k09", 66, "abcd", ["open"]), ("k10", -0.0, "zed", "open"), ("k11", 0, "Abc", "done"),
    ("k12", True, "amy", "open"), ("k13", [1], "ann", "open"), ("k14", {"a": 1}, "al", "x"),
    ("k15", "abc", "abe", "open"), ("k16", 7, "ab", "done"), ("k17", 3, "b_c", "open"),
    ("k18", 100, "cab", "open"), ("k19", -5, "abc", "done"),
]
ROWS += [(f"k{i:02d}", 20 + i, f"n{i}", "open" if i % 3 else "done") for i in range(20, 40)]


def people_docs():
    docs = []
    for i, (key, age, name, status) in enumerate(ROWS):
        doc = {"_collection": "people", "score": (i * 7) % 40, "grp": i % 3, "sub": (i * 5) % 4}
        for field, value in (("age", age), ("name", name), ("status", status)):
            if value is not MISSING:
                doc[field] = value
        docs.append((f"people/{key}", doc))
    # A second collection with matching values never answers for people.
    for i, age in enumerate([1, 30, 0, None]):
        docs.append((f"others/o{i}", {"_collection": "others", "age": age, "name": "abc", "score": i}))
    return docs


INDEXED = ["age", "score", "name", "status", "grp", "sub"]


def load(db, mode):
    for slug, doc in people_docs():
        db.put(slug, json.dumps(doc))
    if mode != "none":
        for field in INDEXED:
            db.execute(f"CREATE INDEX i_{field} ON people USING {mode} ({field})")


@pytest.fixture(scope="module")
def dbs():
    out = {}
    for mode in ("none", "btree", "hash"):
        out[mode] = morvane.DB()
        load(out[mode], mode)
    yield out
    for db in out.values():
        db.close()


def keys(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    return [h.slug.split("/", 1)[1] for h in hits]


def where(cond):
    return f"SELECT _key FROM people WHERE {cond}"


# (query, expected keys or None, whether the order is defined). Expected keys
# are given where the case pins a rule; the rest only compare the roads.
CASES = [
    (where("age = 1"), ["k00", "k01"], True),
    (where("age = 1.0"), ["k00", "k01"], True),
    (where("age = '1'"), ["k02"], True),
    (where("age = 0"), ["k10", "k11"], True),
    (where("age = true"), ["k12"], True),
    (where("status = 'done'"), ["k01", "k06", "k11", "k16", "k19"] + [f"k{i}" for i in range(20, 40) if i % 3 == 0],
     True),
    (where("age != 1"), [k for k, *_ in ROWS if k not in ("k00", "k01")], True),
    (where("status != 'open'"), [k for k, _, _, s in ROWS if s != "open"], True),
    (where("age > 65"), ["k09", "k18"] + [f"k{i}" for i in range(20, 40) if 20 + i > 65], False),
    (where("age >= 0 AND age < 7"), ["k00", "k01", "k10", "k11", "k17"], False),
    (where("age <= 0"), ["k10", "k11", "k19"], False),
    (where("age < 0"), ["k19"], False),
    (where("age > 0 AND age < 2"), ["k00", "k01"], False),
    (where("age > 18 AND name LIKE 'a%' AND age <= 65"), [], False),
    (where("age > 1 AND name LIKE 'n%' AND age <= 45"), [f"k{i}" for i in range(20, 26)], False),
    (where("age BETWEEN 18 AND 30"), ["k05", "k06", "k07"] + [f"k{i}" for i in range(20, 40) if 20 + i <= 30],
     False),
    (where("age BETWEEN 7 AND 3"), [], True),
    (where("age BETWEEN 0 AND 0"), ["k10", "k11"], False),
    (where("age IN (1, 'abc', true, 30, 'nope')"), ["k00", "k01", "k07", "k12", "k15"], False),
    (where("age IN (0)"), ["k10", "k11"], False),
    (where("score > 30 AND grp = 1"), None, False),
    (where("grp = 2 AND sub != 1"), None, True),
    (where("sub = 3 OR grp = 0"), None, True),
    (where("NOT age = 1"), None, True),
    (where("age IS NULL"), None, True),
    (where("age = 1 OR name = 'abc' OR status = 'done'"),
     ["k00", "k01", "k06", "k11", "k16", "k19"] + [f"k{i}" for i in range(20, 40) if i % 3 == 0], True),
    (where("(age > 18 AND status = 'open') OR name IS NULL"), None, True),
    (where("NOT (age IN (1, 30) OR status IS NOT NULL)"), ["k03", "k04"], True),
    (where("grp = 1 AND (age IS NULL OR NOT name LIKE 'a%')"), None, True),
    (where("sub IN (0, 3) OR (score BETWEEN 5 AND 9 AND NOT grp = 2)"), None, True),
    ("SELECT _key FROM people ORDER BY score", [ROWS[(i * 23) % 40][0] for i in range(40)], True),
    ("SELECT _key FROM people ORDER BY score DESC LIMIT 10 OFFSET 5",
     [ROWS[(i * 23) % 40][0] for i in range(39, -1, -1)][5:15], True),
    ("SELECT _key FROM people ORDER BY score LIMIT 3", None, True),
    ("SELECT _key FROM people ORDER BY score DESC OFFSET 38", None, True),
    ("SELECT _key FROM people ORDER BY grp", None, True),
    ("SELECT _key FROM people ORDER BY grp DESC LIMIT 7", None, True),
    ("SELECT _key FROM people ORDER BY grp, sub DESC", None, True),
    ("SELECT _key FROM people ORDER BY sub DESC, grp", None, True),
    ("SELECT _key FROM people WHERE grp = 1 ORDER BY score DESC LIMIT 4", None, True),
    ("SELECT _key FROM people WHERE name LIKE 'n%' ORDER BY score DESC LIMIT 4 OFFSET 1", None, True),
    ("SELECT _key FROM people WHERE score >= 10 ORDER BY score LIMIT 5", None, True),
    ("SELECT DISTINCT grp FROM people ORDER BY score DESC LIMIT 2", None, True),
    # Ranged ORDER BY ... LIMIT walks the index from the range's bound: ties
    # (grp repeats, 1 and 1.0, -0 and 0) come as on the other roads.
    ("SELECT _key FROM people WHERE grp >= 1 ORDER BY grp LIMIT 9", None, True),
    ("SELECT _key FROM people WHERE grp > 0 AND grp <= 2 ORDER BY grp DESC LIMIT 5 OFFSET 3", None, True),
    ("SELECT _key FROM people WHERE grp >= 1 AND name LIKE 'n%' ORDER BY grp LIMIT 4", None, True),
    ("SELECT _key FROM people WHERE grp < 2 AND (sub = 1 OR status = 'done') ORDER BY grp DESC LIMIT 6", None, True),
    ("SELECT _key FROM people WHERE sub < 3 AND grp BETWEEN 0 AND 1 ORDER BY grp DESC LIMIT 6", None, True),
    ("SELECT _key FROM people WHERE score BETWEEN 5 AND 30 AND age IS NOT NULL ORDER BY score DESC LIMIT 3", None,
     True),
    ("SELECT _key FROM people WHERE age > -1 ORDER BY age LIMIT 6", None, True),
    ("SELECT _key FROM people WHERE age <= 30 ORDER BY age DESC LIMIT 8 OFFSET 2", None, True),
    ("SELECT _key FROM people WHERE age IS NOT NULL ORDER BY age DESC LIMIT 30", None, True),
    ("SELECT _key FROM people WHERE grp > 5 ORDER BY grp LIMIT 3", [], True),
]


@pytest.mark.parametrize("sql,expected,ordered", CASES, ids=[c[0] for c in CASES])
def test_same_rows_with_and_without_an_index(dbs, sql, expected, ordered):
    plain = keys(dbs["none"], sql)
    if expected is not None:
        assert (plain if ordered else sorted(plain)) == (expected if ordered else sorted(expected))
    for mode in ("btree", "hash"):
        got = keys(dbs[mode], sql)
        assert (got if ordered else sorted(got)) == (plain if ordered else sorted(plain)), mode


def test_order_by_ties_keep_input_order(dbs):
    # grp repeats every third row: within a group rows come as they were put.
    for db in dbs.values():
        got = keys(db, "SELECT _key FROM people ORDER BY grp")
        assert got == [k for g in range(3) for i, (k, *_) in enumerate(ROWS) if i % 3 == g]


def test_a_seeded_range_comes_in_key_order(dbs):
    got = keys(dbs["btree"], where("age >= 60"))
    ages = {k: a for k, a, *_ in ROWS}
    assert [ages[k] for k in got] == sorted(ages[k] for k in got)


def test_null_matches_a_stored_null_only_on_every_road(dbs):
    # k03 holds null, k04 lacks age: "= NULL" and "IN (NULL)" take k03 alone,
    # "!= NULL" keeps k04, and IS NULL takes both, with or without an index.
    for db in dbs.values():
        assert keys(db, where("age = null")) == ["k03"]
        assert sorted(keys(db, where("age IN (null)"))) == ["k03"]
        got = keys(db, where("age != null"))
        assert "k04" in got and "k03" not in got
        assert keys(db, where("age IS NULL")) == ["k03", "k04"]


def explain(db, sql):
    return [json.loads(h.payload) for h in db.explain(sql)]


def test_explain_reports_the_index_after_reopen_and_compaction(tmp_path):
    path = str(tmp_path / "db")
    queries = [sql for sql, *_ in CASES]
    with morvane.DB() as ref:
        load(ref, "none")
        want = [keys(ref, q) for q in queries]
    probe = "SELECT _key FROM people WHERE age > 18 AND age <= 65"

    def check(db):
        rows = explain(db, probe)
        # The first bound gives the candidates from the index, the second is answered from it.
        assert [r.get("index") for r in rows] == ["btree", "btree", "btree", None]
        for q, w in zip(queries, want):
            got = keys(db, q)
            # Member order may change over a reopen after compaction; an
            # order by the unique score may not.
            if "ORDER BY score" in q:
                assert got == w, q
            else:
                assert sorted(got) == sorted(w), q

    with morvane.DB(path) as db:
        assert [r.get("index") for r in explain(db, probe)] == [None, None, None, None]
        load(db, "btree")
        check(db)
    with morvane.DB(path) as db:
        check(db)
        db.compact()
        check(db)
    with morvane.DB(path) as db:
        check(db)


@pytest.mark.parametrize("count", [63, 64])
def test_equality_answers_do_not_depend_on_the_list_length(tmp_path, count):
    values = [1, 1.0, "1", None, MISSING, "x", [1], {"v": 1}, True, 2]
    expected_eq, expected_ne = [], []
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        for i in range(count):
            v = values[i % len(values)]
            doc = {"_collection": "c", "pad": "p" * (i * 37 % 300)}
            if v is not MISSING:
                doc["v"] = v
            db.put(f"c/r{i:02d}", json.dumps(doc))
            is_one = v is not MISSING and not isinstance(v, bool) and isinstance(v, (int, float)) and v == 1
            (expected_eq if is_one else expected_ne).append(f"r{i:02d}")
        for _ in range(2):
            assert keys(db, "SELECT _key FROM c WHERE v = 1") == expected_eq
            assert keys(db, "SELECT _key FROM c WHERE v != 1") == expected_ne
            assert keys(db, "SELECT _key FROM c WHERE v = 'x'") == [f"r{i:02d}" for i in range(count) if i % 10 == 5]
            db.compact()  # binary records after the first round


def test_order_by_finds_keys_in_the_middle_of_long_records(tmp_path):
    path = str(tmp_path / "db")
    order = [5, 2, 9, 0, 7]
    with morvane.DB(path) as db:
        for i, k in enumerate(order):
            doc = {"_collection": "c", "a_pad": "a" * 9000, "k": k, "z_pad": "z" * 9000}
            db.put(f"c/r{i}", json.dumps(doc))
        want = [f"r{order.index(k)}" for k in sorted(order)]
        for _ in range(2):
            assert keys(db, "SELECT _key FROM c ORDER BY k") == want
            assert keys(db, "SELECT _key FROM c ORDER BY k DESC LIMIT 2") == want[::-1][:2]
            db.compact()
    with morvane.DB(path) as db:
        assert keys(db, "SELECT _key FROM c ORDER BY k") == want


MIXED = [3, "b", True, [1], {"o": 1}, MISSING, None, -1, "a", False, [0, 1], 2.5]


@pytest.mark.parametrize("mode", ["none", "btree"])
def test_order_by_over_mixed_kinds_keeps_every_row(mode):
    with morvane.DB() as db:
        for i, v in enumerate(MIXED):
            doc = {"_collection": "m"}
            if v is not MISSING:
                doc["v"] = v
            db.put(f"m/r{i:02d}", json.dumps(doc))
        if mode != "none":
            db.execute("CREATE INDEX iv ON m USING btree (v)")
        every = sorted(f"r{i:02d}" for i in range(len(MIXED)))
        for tail in ("ORDER BY v", "ORDER BY v DESC"):
            got = keys(db, f"SELECT _key FROM m {tail}")
            assert sorted(got) == every, tail
            assert len(keys(db, f"SELECT _key FROM m {tail} LIMIT 20")) == len(MIXED)
            # Values of one kind keep their order among themselves.
            for kind in ((int, float), (str,), (bool,)):
                vals = [MIXED[int(k[1:])] for k in got if type(MIXED[int(k[1:])]) in kind]
                assert vals == sorted(vals, reverse=tail.endswith("DESC")), (tail, kind)
        assert keys(db, "SELECT _key FROM m ORDER BY v LIMIT 4 OFFSET 1") == ["r06", "r09", "r02", "r07"]
        # Kinds the value order ranks equal come in the index's key order
        # (null, booleans, numbers, strings), arrays and objects last in
        # member order, on both roads: an index changes no page.
        assert keys(db, "SELECT _key FROM m ORDER BY v") == [
            "r05", "r06", "r09", "r02", "r07", "r11", "r00", "r08", "r01", "r03", "r04", "r10"]
        assert keys(db, "SELECT _key FROM m ORDER BY v DESC LIMIT 3") == ["r01", "r08", "r00"]
        assert keys(db, "SELECT _key FROM m WHERE v != 'zz' ORDER BY v LIMIT 100")[-3:] == ["r03", "r04", "r10"]


# ---- LIKE and ILIKE ----------------------------------------------------------

TEXTS = {"t0": "abc", "t1": "ABC", "t2": "a_c", "t3": "XABY", "t4": 5, "t5": ["abc"], "t6": MISSING,
         "t7": "xabcx", "t8": "zzz", "t9": "cab", "t10": " ab ", "t11": "ab", "t12": ""}
STRINGS = ["t0", "t1", "t2", "t3", "t7", "t8", "t9", "t10", "t11", "t12"]


def like_db(road, path=None):
    db = morvane.DB(path) if path else morvane.DB()
    for key, v in TEXTS.items():
        doc = {"_collection": "w", "n": int(key[1:])}
        if v is not MISSING:
            doc["name"] = v
        db.put(f"w/{key}", json.dumps(doc))
    db.put("other/q", json.dumps({"_collection": "other", "name": "abc"}))
    if road != "scan":
        db.execute(f"CREATE INDEX iname ON w USING {road.split('-')[0]} (name)")
    if road.endswith("reopened"):
        db.compact()
        db.close()
        db = morvane.DB(path)
    return db


# A pattern end without '%' is anchored to that end of the text; the pattern
# is trimmed, the text is not; '_' is an ordinary character.
LIKE_CASES = [
    ("name LIKE 'ab%'", ["t0", "t11"]),
    ("name ILIKE 'ab%'", ["t0", "t1", "t11"]),
    ("name LIKE '%ab'", ["t9", "t11"]),
    ("name LIKE '%ab%'", ["t0", "t7", "t9", "t10", "t11"]),
    ("name ILIKE '%AB%'", ["t0", "t1", "t3", "t7", "t9", "t10", "t11"]),
    ("name LIKE 'abc'", ["t0"]),
    ("name ILIKE 'abc'", ["t0", "t1"]),
    ("name LIKE 'ab'", ["t11"]),
    ("name LIKE ' ab '", ["t11"]),
    ("name LIKE '% ab %'", ["t10"]),
    ("name LIKE 'AB%'", ["t1"]),
    ("name ILIKE 'x%y'", ["t3"]),
    ("name ILIKE 'x%'", ["t3", "t7"]),
    ("name LIKE 'a_c'", ["t2"]),
    ("name ILIKE 'A_C'", ["t2"]),
    ("name LIKE '%'", STRINGS),
    ("name LIKE ''", ["t12"]),
    ("name LIKE 'qqq%'", []),
    ("name LIKE '5'", []),
    ("n = 1 AND name ILIKE 'ab%'", ["t1"]),
    ("n = 99 AND name LIKE 'ab%'", []),
    ("name LIKE 'x%' AND name LIKE '%x'", ["t7"]),
]


# The road EXPLAIN names for the LIKE step: the GiST index does not come
# back at the next open, where the field gets a GIN index instead.
LIKE_ROADS = {"scan": None, "gin": "gin", "gist": "gist", "gin-reopened": "gin", "gist-reopened": "gin"}


@pytest.mark.parametrize("road", list(LIKE_ROADS))
def test_like_and_ilike_on_every_road(road, tmp_path):
    with like_db(road, str(tmp_path / "db") if road.endswith("reopened") else None) as db:
        for cond, want in LIKE_CASES:
            assert sorted(keys(db, f"SELECT _key FROM w WHERE {cond}"), key=lambda k: int(k[1:])) == want, cond
            [like] = [json.loads(h.payload) for h in db.explain(f"SELECT _key FROM w WHERE {cond}")
                      if "LIKE" in json.loads(h.payload)["detail"]][:1]
            assert like.get("index") == LIKE_ROADS[road], cond
        # A collection without members stays empty; the index does not fill it.
        assert db.query("SELECT * FROM nothing WHERE name LIKE 'ab%'") == []


@pytest.mark.parametrize("road", ["scan", "gin", "gist"])
def test_like_with_limit_fills_the_page(road):
    with morvane.DB() as db:
        # The index candidates of 'abc' start with 40 case-different texts
        # that LIKE rejects.
        for i in range(60):
            text = f"ABC{i}" if i < 40 else f"abc{i}"
            db.put(f"w/r{i:02d}", json.dumps({"_collection": "w", "name": text, "g": i % 2}))
        if road != "scan":
            db.execute(f"CREATE INDEX iname ON w USING {road} (name)")
        assert keys(db, "SELECT _key FROM w WHERE name LIKE 'abc%' LIMIT 5") == [f"r{i}" for i in range(40, 45)]
        assert keys(db, "SELECT _key FROM w WHERE name LIKE 'abc%' LIMIT 5 OFFSET 3") == [
            f"r{i}" for i in range(43, 48)]
        assert len(keys(db, "SELECT _key FROM w WHERE name ILIKE 'abc%' LIMIT 50")) == 50
        # DISTINCT rows are counted after duplicates go.
        assert len(db.query("SELECT DISTINCT g FROM w WHERE name LIKE 'abc%' LIMIT 2")) == 2


def like_road(db, sql):
    [like] = [json.loads(h.payload) for h in db.explain(sql) if "LIKE" in json.loads(h.payload)["detail"]]
    return like.get("index")


# A trigram index declared while its table is empty is built by the first
# multi-row INSERT and kept current by the next ones, as single writes do.
@pytest.mark.parametrize("method", ["gin", "gist"])
@pytest.mark.parametrize("reopen", [False, True])
def test_trigram_index_declared_on_an_empty_table_covers_bulk_writes(tmp_path, method, reopen):
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    try:
        db.execute("CREATE TABLE w (name TEXT)")
        db.execute(f"CREATE INDEX iname ON w USING {method} (name)")
        if reopen:
            db.close()
            db = morvane.DB(path)
        db.execute("INSERT INTO w (_key, name) VALUES ('a', 'alpha'), ('b', 'beta'), ('c', 'alpine')")
        sql = "SELECT _key FROM w WHERE name LIKE 'alp%'"
        assert like_road(db, sql) == "gin"
        assert keys(db, sql) == ["a", "c"]
        db.execute("INSERT INTO w (_key, name) VALUES ('d', 'alps'), ('e', 'gamma')")
        db.execute("BEGIN")
        db.execute("INSERT INTO w (_key, name) VALUES ('f', 'alpaca'), ('g', 'delta')")
        db.execute("COMMIT")
        assert keys(db, sql) == ["a", "c", "d", "f"]
    finally:
        db.close()


def test_like_after_another_table_drops_its_trigram_index():
    with morvane.DB() as db:
        for c in ("a", "b", "c"):
            db.put(f"{c}/1", json.dumps({"_collection": c, "name": "abc"}))
        db.execute("CREATE INDEX ga ON a USING gin (name)")
        db.execute("CREATE INDEX gb ON b USING gin (name)")
        db.execute("DROP INDEX ON b USING gin (name)")
        for c in ("a", "b", "c"):
            assert keys(db, f"SELECT _key FROM {c} WHERE name LIKE 'ab%'") == ["1"], c


# ---- random differential -------------------------------------------------------

POOL = [0, -0.0, 1, 1.0, 2, 2.5, -3, 7, "1", "a", "", True, False, None, [1], {"x": 1}, MISSING]
TEXT_POOL = ["abc", "ABC", "xaby", "a_c", 5, None, "zz", "Abc", "cab", " ab ", "ab", MISSING]
SCALARS = [0, 1, 1.0, 2, 2.5, -3, 7, 100, "1", "a", "", True, -1, 0.5]
NUMS = [v for v in SCALARS if type(v) in (int, float)]


def lit(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return f"'{v}'" if isinstance(v, str) else repr(v)


def random_query(rng):
    f = rng.choice(["a", "b"])
    x, n, m = rng.choice(SCALARS), rng.choice(NUMS), rng.choice(NUMS)
    conds = [f"{f} = {lit(x)}", f"{f} != {lit(x)}", f"{f} > {n}", f"{f} >= {n}", f"{f} < {n}", f"{f} <= {n}",
             f"{f} BETWEEN {n} AND {m}", f"{f} IN ({lit(x)}, {lit(rng.choice(SCALARS))})",
             f"{f} > {n} AND {f} <= {m}", f"s LIKE '{rng.choice(['ab%', 'a_c', '%', 'AB%', 'zz', 'q%', '%ab', 'abc', '%b%', 'ab'])}'",
             f"s ILIKE '{rng.choice(['ab%', 'a_c', '%', 'AB%', '%AB', 'abc', '%B%', 'a%c'])}'"]
    cond = " AND ".join(rng.sample(conds, rng.randrange(1, 3)))
    order = rng.choice([[], ["a"], ["b DESC"], ["a", "b DESC"]])
    page = rng.choice(["", " LIMIT 3", " LIMIT 2 OFFSET 1", " OFFSET 2"])
    tail = f" ORDER BY {', '.join(order)}" if order else ""
    return f"SELECT _key FROM t WHERE {cond}{tail}{page}", [o.split()[0] for o in order], bool(page)


def sort_value(v):
    # Values that tie under ORDER BY and that the index roads list in
    # another order than the scan: equal numbers spelt apart (1 and 1.0, -0
    # and 0), and the arrays and objects an index has no key for. A missing
    # field and null are told apart: every road lists them in one order.
    if v is MISSING:
        return ("missing",)
    if v is None:
        return ("null",)
    if isinstance(v, bool):
        return ("bool", v)
    if isinstance(v, (int, float)):
        return ("num", float(v) + 0.0)
    return ("str", v) if isinstance(v, str) else ("unkeyed",)


@pytest.mark.parametrize("seed", range(6))
def test_random_queries_agree_across_roads(seed):
    rng = random.Random(seed)
    docs = {}
    for i in range(rng.choice([12, 70])):
        doc = {"_collection": "t"}
        for field, pool in (("a", POOL), ("b", POOL), ("s", TEXT_POOL)):
            v = rng.choice(pool)
            if v is not MISSING:
                doc[field] = v
        docs[f"k{i}"] = doc
    dbs = {}
    for mode in ("none", "btree", "gin", "gist"):
        db = dbs[mode] = morvane.DB()
        for key, doc in docs.items():
            db.put(f"t/{key}", json.dumps(doc))
        db.put("u/z", json.dumps({"_collection": "u", "a": 1, "b": 2, "s": "abc"}))
        if mode == "btree":
            db.execute("CREATE INDEX ia ON t USING btree (a)")
            db.execute("CREATE INDEX ib ON t USING hash (b)")
        elif mode != "none":
            db.execute(f"CREATE INDEX isx ON t USING {mode} (s)")
    try:
        for _ in range(60):
            sql, fields, paged = random_query(rng)
            want = keys(dbs["none"], sql)
            values = lambda ks: [tuple(sort_value(docs[k].get(f, MISSING)) for f in fields) for k in ks]
            for mode in ("btree", "gin", "gist"):
                got = keys(dbs[mode], sql)
                if fields:
                    assert values(got) == values(want), (mode, sql)
                if not paged:
                    assert sorted(got) == sorted(want), (mode, sql)
                assert len(got) == len(want), (mode, sql)
        for db in dbs.values():
            db._check_invariants()
    finally:
        for db in dbs.values():
            db.close()


def test_order_by_vector_distance():
    with morvane.DB() as db:
        db.execute("CREATE TABLE v (name TEXT, emb VECTOR)")
        db.execute("INSERT INTO v (_key, emb) VALUES ('a', [1, 0, 0])")
        db.execute("INSERT INTO v (_key, emb) VALUES ('b', [0, 2, 0])")
        db.execute("INSERT INTO v (_key, emb) VALUES ('c', [3, 1, 0])")
        db.execute("INSERT INTO v (_key, name) VALUES ('d', 'no vector')")
        # <#> is the dot product, largest first; <-> squared L2, <+> L1 and
        # <=> cosine, smallest first; a node without a vector comes last.
        cases = [("<#> [1, 1, 9]", ["c", "b", "a", "d"]), ("<#> [0, 1, 0]", ["b", "c", "a", "d"]),
                 ("<-> [0, 2, 0]", ["b", "a", "c", "d"]), ("<+> [3, 1, 100]", ["c", "a", "b", "d"]),
                 ("<=> [0, 1, 0]", ["b", "c", "a", "d"])]
        for op, want in cases:
            assert keys(db, f"SELECT _key FROM v ORDER BY emb {op}") == want, op
        assert keys(db, "SELECT _key FROM v ORDER BY emb <#> [1, 1, 9] LIMIT 2 OFFSET 1") == ["b", "a"]
        # A field without stored vectors leaves the order as it was.
        assert keys(db, "SELECT _key FROM v ORDER BY other <-> [1, 2]") == ["a", "b", "c", "d"]


@pytest.mark.parametrize("containers", [True, False], ids=["arrays-and-objects", "every-member-keyed"])
def test_distinct_from_an_index_keeps_the_rows_of_a_full_read(tmp_path, containers):
    # Strings repeat (the index answers them); null, a missing field, 1 and
    # 1.0, -0 and 0, true, arrays and objects are read from the records.
    # Arrays and objects have no key, so their members are found by a pass
    # over the collection; without them every member is filed under a key
    # and each key's first member comes from its list.
    # Updates, removals and a compaction move members between keys.
    # (a seed whose rows hold ten distinct values when 1 and 1.0, -0 and 0,
    # null and a missing field each count as one)
    rng = random.Random(7)
    values = ["b", "a", "c", "é", None, MISSING, 1, 1.0, -0.0, 0, True] + ([[1], {"x": 1}] if containers else [])
    weights = [30, 30, 30, 5] + [1] * (len(values) - 4)
    queries = ["SELECT DISTINCT city FROM t", "SELECT DISTINCT city FROM t LIMIT 3 OFFSET 1",
               "SELECT DISTINCT city, n FROM t LIMIT 5", "SELECT DISTINCT city FROM t WHERE n > 3"]

    def rows(db):
        return [[(h.slug, h.payload) for h in db.query(q)] for q in queries]

    dbs = {"none": morvane.DB(), "btree": morvane.DB(str(tmp_path / "db"))}
    dbs["btree"].execute("CREATE INDEX ic ON t USING btree (city)")
    for i in range(160):
        key = f"t/k{rng.randrange(60)}"
        doc = {"_collection": "t", "n": rng.randrange(10)}
        v = rng.choices(values, weights)[0]
        if v is not MISSING:
            doc["city"] = v
        for db in dbs.values():
            if i % 9 == 0:
                db.remove(key)
            else:
                db.put(key, json.dumps(doc))
    want = rows(dbs["none"])
    assert len(want[0]) > 6
    assert rows(dbs["btree"]) == want
    dbs["btree"].compact()
    dbs["btree"].close()
    with morvane.DB(str(tmp_path / "db")) as db:
        # Member order may change over a reopen after compaction: the rows
        # are those of the same database read without the index.
        got = rows(db)
        db.execute("DROP INDEX ON t USING btree (city)")
        assert got == rows(db)
    dbs["none"].close()


@pytest.mark.parametrize("seed", range(3))
def test_the_choice_reads_index_counts_the_writes_keep(tmp_path, seed):
    # The DISTINCT and GROUP BY choosers read how many ids and string keys
    # the index holds from counts the writes keep once asked for: after any
    # mix of writes the choice must be that of a fresh database holding the
    # same documents. A few values hold over 32 members, whose removals are
    # noted and made later; numbers, null, missing fields and arrays weigh
    # differently in the counts; transactions roll back and fail.
    rng = random.Random(seed)
    values = ["a", "b"] + [f"c{i}" for i in range(40)] + [None, MISSING, 1, 1.0, 2, True, [1]]
    weights = [40, 40] + [1] * 40 + [2] * 7
    queries = ["SELECT DISTINCT city FROM t", "SELECT city, COUNT(*) FROM t GROUP BY city"]
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    db.execute("CREATE INDEX ic ON t USING btree (city)")
    docs = {}

    def doc():
        d = {"_collection": rng.choice(["t", "t", "t", "u"]), "n": rng.randrange(5)}
        v = rng.choices(values, weights)[0]
        if v is not MISSING:
            d["city"] = v
        return d

    def put(key):
        d = doc()
        db.put(f"x/{key}", json.dumps(d))
        docs[key] = d

    def check(where):
        db._check_invariants()
        fresh = morvane.DB()
        fresh.execute("CREATE INDEX ic ON t USING btree (city)")
        for key, d in docs.items():
            fresh.put(f"x/{key}", json.dumps(d))
        for q in queries:
            assert explain(db, q) == explain(fresh, q), (where, q)
            assert sorted(h.payload for h in db.query(q)) == sorted(h.payload for h in fresh.query(q)), (where, q)
        fresh.close()

    try:
        for q in queries:
            explain(db, q)  # the counts are kept from here on
        for step in range(400):
            key = f"k{rng.randrange(120)}"
            roll = rng.random()
            if roll < 0.6:
                put(key)
            elif roll < 0.75 and key in docs:
                db.remove(f"x/{key}")
                del docs[key]
            elif roll < 0.85:
                city = rng.choice(["a", "b", "c3", None])
                city, n = rng.choice(["a", "b", "c3", None]), rng.randrange(5)
                db.execute("UPDATE t SET city = $1 WHERE n = $2", [city, n])
                for d in docs.values():
                    if d["_collection"] == "t" and d["n"] == n:
                        d["city"] = city
            else:
                db.execute("BEGIN")
                saved = dict(docs)
                for _ in range(rng.randint(1, 4)):
                    put(f"k{rng.randrange(120)}")
                if rng.random() < 0.5:
                    db.execute("COMMIT")
                else:
                    db.execute("ROLLBACK")
                    docs = saved
            if step % 50 == 49:
                check(f"step {step}")
            if step == 199:
                db.compact()
                db.close()
                db = morvane.DB(path)
                for q in queries:
                    explain(db, q)
                check("reopened")
    finally:
        db.close()


def member_docs():
    """80 record texts mixing what a member read must see as decoding does:
    keys spelled with escapes, strings holding escaped quotes and key-like
    text, repeated keys (the last wins), missing and null members, nested
    objects and long values."""
    texts = []
    for i in range(80):
        parts = ['"_collection":"r"']
        if i % 9 == 0:
            parts.append('"c":99')  # overwritten by the later "c"
        if i % 7 != 0:
            parts.append('"a":null' if i % 11 == 0 else f'"a":{i % 5}')
        if i % 17 != 0:
            parts.append(('"\\u0062"' if i % 6 == 0 else '"b"') + f':"s{i % 4}"')
        parts.append(f'"c":{i % 3}' if i % 10 else '"c":null')
        parts.append(f'"m":{{"k":{i % 2},"c":7}}')
        parts.append(f'"ts":"2024-{1 + i % 4:02d}-10T00:00:00Z"')
        parts.append('"pad":"%s"' % ("x" * (i * 37 % 300)))
        if i % 5 == 0:
            parts.append(r'"q":"a \"b\": \\"')
        texts.append((f"r/k{i:02d}", "{" + ",".join(parts) + "}"))
    return texts


def is_num(v, *allowed):
    return type(v) is int and v in allowed


# (condition, the same test on the decoded document)
MEMBER_CONDITIONS = [
    ("a = 1 OR b = 's2' OR c = 0", lambda d: is_num(d.get("a"), 1) or d.get("b") == "s2" or is_num(d.get("c"), 0)),
    ("(a > 2 AND c != 1) OR b IS NULL",
     lambda d: (is_num(d.get("a"), 3, 4) and not is_num(d.get("c"), 1)) or d.get("b") is None),
    ("NOT (a IN (1, 3) OR c IS NOT NULL)", lambda d: not (is_num(d.get("a"), 1, 3) or d.get("c") is not None)),
    ("a IS NULL OR month(ts) = 2", lambda d: d.get("a") is None or d["ts"][5:7] == "02"),
    ("m->>'k' = '1' OR NOT a = 2", lambda d: d["m"]["k"] == 1 or not is_num(d.get("a"), 2)),
    ("b LIKE 's1%' OR (a = 0 AND c = 2)",
     lambda d: str(d.get("b")).startswith("s1") or (is_num(d.get("a"), 0) and is_num(d.get("c"), 2))),
    ("c = 2 AND (a = 1 OR b = 's3')", lambda d: is_num(d.get("c"), 2) and (is_num(d.get("a"), 1) or d.get("b") == "s3")),
    ("NOT b IS NULL", lambda d: d.get("b") is not None),
]


def test_conditions_under_or_read_members_as_decoding_does(tmp_path):
    # Conditions under OR, NOT and IS NULL read just their members out of the
    # stored records: text records in memory, binary ones on disk and after
    # compaction, with and without an index seeding part of the condition
    # (a short candidate list is read node by node).
    texts = member_docs()
    want = {cond: sorted(slug[2:] for slug, t in texts if test(json.loads(t))) for cond, test in MEMBER_CONDITIONS}

    def check(db, road):
        for cond, _ in MEMBER_CONDITIONS:
            got = keys(db, f"SELECT _key FROM r WHERE {cond}")
            assert sorted(got) == want[cond], (road, cond)

    path = str(tmp_path / "db")
    with morvane.DB() as mem, morvane.DB(path) as disk:
        for slug, t in texts:
            mem.put(slug, t)
            disk.put(slug, t)
        check(mem, "memory")
        check(disk, "disk")
        for db in (mem, disk):
            db.execute("CREATE INDEX ic ON r USING btree (c)")
        check(mem, "memory, indexed")
        check(disk, "disk, indexed")
    with morvane.DB(path) as db:
        check(db, "reopened")
        db.compact()
        check(db, "compacted")
