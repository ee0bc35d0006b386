import json
import math
import pytest

import morvane

DOCS = {
    "i1": {"n": 1, "s": "abc"},
    "f1": {"n": 1.0, "s": "a_c"},
    "s1": {"n": "1", "s": "ABC"},
    "age31": {"age": "31", "s": " abc "},
    "age30": {"age": 30, "b": 2, "c": 3},
    "none": {"age": None, "a": 1},
    "t1": {"t": [1], "a": 1, "b": 2},
    "t1f": {"t": [1.0], "meta": {"color": "red", "size": 3}},
}


def put_all(db, docs):
    for key, doc in docs.items():
        db.put(f"c/{key}", json.dumps({"_collection": "c", **doc}))


@pytest.fixture
def db():
    with morvane.DB() as d:
        put_all(d, DOCS)
        yield d


def keys(hits):
    return [h.slug.split("/", 1)[1] for h in hits]


def payloads(hits):
    return [json.loads(h.payload) for h in hits]


def test_select_star_returns_whole_payloads_in_insertion_order(db):
    hits = db.query("SELECT * FROM c")
    assert keys(hits) == list(DOCS)
    for h, (key, doc) in zip(hits, DOCS.items()):
        loaded = json.loads(h.payload)
        assert h.payload == json.dumps(loaded, sort_keys=True, separators=(",", ":"))
        assert {k: loaded[k] for k in doc} == doc and loaded["_key"] == key
    db.put("other/x", json.dumps({"_collection": "other"}))
    db.put("loose", "{}")
    assert len(db.query("SELECT * FROM ALL")) == len(DOCS) + 2
    assert keys(db.query("SELECT * FROM c WHERE _key = 'f1'")) == ["f1"]
    assert db.query("SELECT * FROM c WHERE _key = 'zz'") == []
    assert db.query("SELECT * FROM nothing") == []
    db.close()
    with pytest.raises(OSError, match="DB is closed"):
        db.query("SELECT * FROM c")


@pytest.mark.parametrize("where, expected", [
    ("n = 1", ["i1", "f1"]),
    ("n = '1'", ["s1"]),
    ("n != 1", ["s1", "age31", "age30", "none", "t1", "t1f"]),
    ("age > 25", ["age30"]),
    ("age BETWEEN 30 AND 31", ["age30"]),
    ("age BETWEEN 20 AND 30", ["age30"]),
    ("n IN (1, 'x')", ["i1", "f1"]),
    ("n IN ('1')", ["s1"]),
    # Array elements compare by value: the integer 1 and the float 1.0 alike.
    ("t @> [1]", ["t1", "t1f"]),
    ("t @> [1.0]", ["t1", "t1f"]),
    ("t @> [2]", []),
    ("age IS NULL", ["i1", "f1", "s1", "none", "t1", "t1f"]),
    ("age IS NOT NULL", ["age31", "age30"]),
    ("NOT n = 1", ["s1", "age31", "age30", "none", "t1", "t1f"]),
    ("NOT NOT n = 1", ["i1", "f1"]),
    ("a = 1 OR b = 2 AND c = 3", ["age30", "none", "t1"]),
    ("(a = 1 OR b = 2) AND c = 3", ["age30"]),
    # "_" is a literal character; patterns are trimmed, texts are not, and
    # an end without "%" is anchored.
    ("s LIKE 'a_c'", ["f1"]),
    ("s LIKE 'a\\_c'", []),
    ("s ILIKE 'abc'", ["i1", "s1"]),
    ("s LIKE ' abc '", ["i1"]),
    ("s LIKE '% abc %'", ["age31"]),
    ("s LIKE 'a%'", ["i1", "f1"]),
    ("meta->>'color' = 'red'", ["t1f"]),
    ("meta->>'size' = '3'", ["t1f"]),
    ("meta->'size' = 3", ["t1f"]),
    ("meta->'size' > 2", ["t1f"]),
])
def test_where(db, where, expected):
    assert keys(db.query(f"SELECT * FROM c WHERE {where}")) == expected, where


# Values of every kind under the members a condition reads, some written
# with escapes; enough rows that the records are read in batches.
MIXED_N = [5, -3, 5.5, 0, "-0.0", 0.1, "1e300", "18446744073709551615", "57.384729384729385", '"abc"', '"ab"',
           '""', '"\\u00e9"', '"a\\"b"', "null", "true", "[1]", '{"x":1}', None]
MIXED_CITY = ['"Lyon"', '"Oslo"', '"L\\u00e9"', '"Lyon "', "7", "null", None]


def mixed_record(i):
    n, city = MIXED_N[i % len(MIXED_N)], MIXED_CITY[i % len(MIXED_CITY)]
    members = ['"_collection":"m"']
    if n is not None:
        members.append(('"\\u006e"' if i % 11 == 0 else '"n"') + f":{n}")
    if city is not None:
        members.append(f'"city":{city}')
    return "{" + ",".join(members) + "}"


def test_compound_conditions_answer_as_their_tests_combined():
    leaves = ["n < 5", "n = 5", "n >= 0.1", "n BETWEEN -3 AND 5.5", "n > 'ab'", "n = ''", "n != 0",
              "city = 'Lyon'", "city < 'M'", "city != 'Oslo'", "n IS NULL", "n->x = 1"]
    with morvane.DB() as db:
        for i in range(150):
            db.put(f"m/r{i:03d}", mixed_record(i))
        order = keys(db.query("SELECT * FROM m"))
        alone = {leaf: set(keys(db.query(f"SELECT * FROM m WHERE {leaf}"))) for leaf in leaves}
        everyone = set(order)
        cases = [
            (("or", 0, 7), lambda a: a[0] | a[7]),
            (("or", 1, ("and", 8, 2)), lambda a: a[1] | (a[8] & a[2])),
            (("not", ("or", 3, 9)), lambda a: everyone - (a[3] | a[9])),
            (("or", ("not", 4), ("and", 5, ("not", 6))), lambda a: (everyone - a[4]) | (a[5] & (everyone - a[6]))),
            (("or", 10, 8), lambda a: a[10] | a[8]),  # a test that reads the whole value
            (("or", 11, 0), lambda a: a[11] | a[0]),  # a path
        ]

        def sql(c):
            if isinstance(c, int):
                return leaves[c]
            if c[0] == "not":
                return f"NOT ({sql(c[1])})"
            return "(" + f" {c[0].upper()} ".join(sql(x) for x in c[1:]) + ")"

        for cond, want in cases:
            expected = want([alone[leaf] for leaf in leaves])
            got = keys(db.query(f"SELECT * FROM m WHERE {sql(cond)}"))
            assert got == [k for k in order if k in expected], sql(cond)


def test_reads_whose_records_the_quick_search_cannot_settle_read_them_whole():
    # Every member read sits before an array, where the quick key search
    # gives up, so a scan, a projection or a sort stops trying it after a
    # first stretch; the rows past that point must still read repeated and
    # escaped keys as a decoder.
    def record(i):
        city = f'"c{i % 9}"'
        key = '"\\u0063ity"' if i % 13 == 0 else '"city"'
        first = f'"city":"c{(i + 1) % 9}",' if i % 17 == 0 else ""
        return "{" + f'"_collection":"s",{first}{key}:{city},"n":{i % 50},"tags":["a",{{"city":"c0"}}],"b":"x"' + "}"

    with morvane.DB() as db:
        texts = {f"s/r{i:04d}": record(i) for i in range(600)}
        for slug, text in texts.items():
            db.put(slug, text)
        order = keys(db.query("SELECT * FROM s"))
        for where, want in [("city = 'c7'", lambda d: d.get("city") == "c7"),
                            ("city < 'c3'", lambda d: d.get("city", "z") < "c3"),
                            ("n >= 45", lambda d: d["n"] >= 45)]:
            expected = {slug.split("/")[1] for slug, text in texts.items() if want(json.loads(text))}
            got = keys(db.query(f"SELECT * FROM s WHERE {where}"))
            assert got == [k for k in order if k in expected], where
            assert len(got) > 30
        city = {k: json.loads(texts[f"s/{k}"])["city"] for k in order}
        assert [json.loads(h.payload)["city"] for h in db.query("SELECT city FROM s")] == [city[k] for k in order]
        distinct = [json.loads(h.payload)["city"] for h in db.query("SELECT DISTINCT city FROM s")]
        assert distinct == list(dict.fromkeys(city[k] for k in order))
        assert keys(db.query("SELECT * FROM s ORDER BY city")) == sorted(order, key=lambda k: city[k])


def test_projection(db):
    hits = db.query("SELECT n, s FROM c WHERE _key = 'i1' OR _key = 'age30'")
    cases = {
        "SELECT n, age FROM c": [{"n": 1}, {"n": 1.0}, {"n": "1"}, {"age": "31"}, {"age": 30}, {"age": None}, {}, {}],
        "SELECT n AS m FROM c WHERE n = 1": [{"m": 1}, {"m": 1.0}],
        "SELECT meta->>'size', meta->'color' AS col FROM c WHERE _key = 't1f'": [{"col": "red", "size": "3"}],
        "SELECT meta->'size' FROM c WHERE _key = 't1f'": [{"size": 3}],
        "SELECT a, b AS a FROM c WHERE _key = 't1'": [{"a": 2}],
        "SELECT b AS a, a FROM c WHERE _key = 't1'": [{"a": 1}],
    }
    for sql, expected in cases.items():
        assert payloads(db.query(sql)) == expected, sql
    assert hits is not None


def roads(db):
    # Two ids or more take the batched read; one id reads the record alone.
    many = {h.slug: h.payload for h in db.query("SELECT n, s, t FROM c")}
    for slug, payload in many.items():
        one = db.query(f"SELECT n, s, t FROM c WHERE _key = '{slug[2:]}'")
        assert [h.payload for h in one] == [payload]
    return many


def test_batched_and_single_roads_agree(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        put_all(db, DOCS)
        fresh = roads(db)
        db.compact()
        assert roads(db) == fresh
    with morvane.DB(path) as db:
        assert roads(db) == fresh


def test_large_record_fields_are_found():
    with morvane.DB() as db:
        for k in ("x", "y"):
            db.put(f"c/{k}", json.dumps({"_collection": "c", "a": "x" * 40000, "mid": k, "z": "z" * 40000}))
        assert payloads(db.query("SELECT mid FROM c")) == [{"mid": "x"}, {"mid": "y"}]


def test_distinct_and_paging(db):
    assert payloads(db.query("SELECT DISTINCT a FROM c")) == [{}, {"a": 1}]
    # Paging acts on the distinct rows, so a page is full when enough exist.
    assert payloads(db.query("SELECT DISTINCT b, a FROM c LIMIT 3")) == [{}, {"b": 2}, {"a": 1}]
    assert payloads(db.query("SELECT DISTINCT a FROM c LIMIT 5 OFFSET 1")) == [{"a": 1}]
    cases = [("LIMIT 2", ["i1", "f1"]), ("OFFSET 6", ["t1", "t1f"]), ("LIMIT 2 OFFSET 3", ["age31", "age30"]),
             ("LIMIT 0", []), ("OFFSET 100", [])]
    for tail, expected in cases:
        assert keys(db.query(f"SELECT * FROM c {tail}")) == expected, tail


def test_parameter_conversions():
    f32 = 0.10000000149011612
    docs = {"t": True, "one": 1, "big": float(2 ** 70), "null": None, "vec": [0.1, 0.5], "vec32": [f32, 0.5]}
    with morvane.DB() as db:
        put_all(db, {k: {"v": v} for k, v in docs.items()})
        cases = [("v = $1", True, ["t"]), ("v = $1", 2 ** 70, ["big"]), ("v = $1", math.nan, ["null"]),
                 ("v @> $1", [0.1], ["vec32"]), ("v @> $1", [f32, 0.5], ["vec32"])]
        for where, param, expected in cases:
            assert keys(db.query(f"SELECT * FROM c WHERE {where}", [param])) == expected, (where, param)
        hit = db.query("SELECT * FROM c WHERE _key = 'vec'")[0]
        assert len(hit.payload) > 80 and hit.payload[:80] in repr(hit) and hit.payload not in repr(hit)


@pytest.mark.parametrize("sql, n", [("SELECT * FROM c", 8), ("SELECT * FROM c WHERE n = 1", 2),
                                    ("SELECT * FROM nothing", 0)])
def test_explain_analyze(db, sql, n):
    plan = db.explain(sql)
    hits = db.explain(sql, analyze=True)
    assert [h.payload for h in hits[:-1]] == [h.payload for h in plan]
    last = json.loads(hits[-1].payload)
    assert last["rows"] == n and last["step"] == "Actual Results"
    assert list(last) == ["rows", "step", "time_ms"]
    # Milliseconds as a number, to the microsecond.
    assert isinstance(last["time_ms"], float) and last["time_ms"] >= 0
    assert round(last["time_ms"], 3) == last["time_ms"]
    with pytest.raises(Exception, match="expected"):
        db.explain("SELECT * FROM c WERE", analyze=True)


# Raw texts whose whole-document rows must come out exactly as decoding and
# rendering them gives (the DISTINCT road decodes every record).
ROW_TEXTS = [
    '{"b":1,"a":2}',
    ' { "z" : [ 1 , { "y" : true , "x" : null } , [ ] , { } ] , "a" : "q" } ',
    '{"f":1.0,"g":1e5,"h":-0,"i":0.1,"j":1E-7,"k":-12.50,"l":123456789012345678901234,"m":-9223372036854775809}',
    '{"n":18446744073709551615,"o":-9223372036854775808,"p":0,"q":-5,"r":9007199254740993}',
    '{"s":"tab\\there","t":"\\u00e9\\u2028","u":"caf\u00e9","v":"a\\/b","w":"\\"q\\""}',
    '{"k\\u0061y":1,"a":2}',
    '{"d":1,"d":2,"c":3}',
    '{"deep":' + '[' * 70 + '1' + ']' * 70 + ',"a":0}',
    '{"\u00e9":1,"e":2,"E":3,"_":4}',
    '{"nested":{"c":{"b":2,"a":1},"a":[{"z":1,"y":2}]},"a":{}}',
]


def test_whole_rows_equal_the_decoded_rendering(tmp_path):
    path = str(tmp_path / "db")

    def check(db):
        star = db.query("SELECT * FROM c")
        decoded = db.query("SELECT DISTINCT * FROM c")
        assert [(h.slug, h.payload) for h in star] == [(h.slug, h.payload) for h in decoded]
        assert len(star) == len(ROW_TEXTS)
        assert all(json.loads(h.payload)["_collection"] == "c" for h in star)
        fields = "_key, a, d, f, g, l, n, s, t, u, key, deep, nested, z, nope"
        some = db.query(f"SELECT {fields} FROM c")
        assert [h.payload for h in some] == [h.payload for h in db.query(f"SELECT DISTINCT {fields} FROM c")]
        rows = {h.slug: h.payload for h in star}
        # Members read by name equal the decoded document's, blanks before a
        # colon included.
        for h in some:
            whole = json.loads(rows[h.slug])
            assert json.loads(h.payload) == {f: whole[f] for f in fields.split(", ") if f in whole}
        assert [h.slug for h in db.query("SELECT _key FROM c WHERE a = 'q'")] == ["c/r1"]
        one = db.query("SELECT * FROM c WHERE _key = 'r3'")
        assert [h.payload for h in one] == [rows["c/r3"]]
        return rows

    with morvane.DB(path) as db:
        for i, text in enumerate(ROW_TEXTS):
            db.put(f"c/r{i}", text.rstrip()[:-1] + ',"_collection":"c"}')
        fresh = check(db)
        db.compact()
        assert check(db) == fresh
    with morvane.DB(path) as db:
        assert check(db) == fresh
