import datetime as dt
import json
import re
import time
import uuid

import pytest

import morvane

NOW = time.time()


def iso(t):
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


DOCS = {
    "p1": {"name": "äöü", "s4": "äöüß", "aaa": "aaa", "ab": "ab", "ws": "\u00a0 x\u2003", "zw": "\u200bx\u200b",
           "st": "straße", "greek": "ΟΔΟΣ", "n": 5, "a": "b", "b": "X", "tags": ["a", "b"], "my__f": "ABC",
           "age": 20, "meta": {"color": "red", "n": 3, "sub": {"k": True}},
           "ts": "2024-03-01T01:00:00+02:00", "bad": "yesterday", "num": 2024,
           "frac": "2024-05-17T10:11:12.5Z", "sun": "2024-03-03T12:00:00Z", "sat": "2024-03-02T12:00:00Z",
           "day": "2024-01-15", "feb30": "2024-02-30", "ago": iso(NOW - 36 * 3600), "ahead": iso(NOW + 36 * 3600),
           "geometry": {"type": "Point", "coordinates": [10, 20]},
           "home": {"type": "Point", "coordinates": [30, 40]}},
    "p2": {"name": "bob", "age": 10, "ts": "2024-01-01T00:30:00+01:00",
           "geometry": {"type": "LineString", "coordinates": [[0, 0], [2, 4]]}},
    "p3": {"name": "Eve", "ts": "2024-06-15T00:00:00Z"},
}


@pytest.fixture(scope="module")
def db():
    with morvane.DB() as d:
        for key, doc in DOCS.items():
            d.put(f"t/{key}", json.dumps({"_collection": "t", **doc}))
        yield d


def rows(db, sql, params=None):
    hits = db.query(sql) if params is None else db.query(sql, params)
    return {h.slug.split("/", 1)[1]: json.loads(h.payload) for h in hits}


def row(db, item, key="p1"):
    return rows(db, f"SELECT {item} FROM t WHERE _key = '{key}'")[key]


def value(db, item, key="p1"):
    r = row(db, item, key)
    assert len(r) == 1, r
    return next(iter(r.values()))


@pytest.mark.parametrize("item, key", [
    ("lower(name)", "__FUNC__LOWER__name"),
    ("substring(name, 2, 3)", "__FUNC__SUBSTRING__name__2_3"),
    ("date_trunc('day', ts)", "__FUNC__DATE_TRUNC__day__ts"),
    ("date_trunc('day', ts) AS d", "d"),
    ("st_centroid(geometry)", "__ST_Centroid__geometry"),
    ("year(ts) AS y", "y"),
    ("year(ts)", "__FUNC__YEAR__ts"),
    ("now()", "__FUNC__NOW__"),
    ("uuidv4()", "__FUNC__UUIDV4__"),
    ("meta->>'color'", "color"),
    ("meta->'sub'->'k'", "k"),
    ("name AS who", "who"),
    ("CASE WHEN age > 1 THEN 1 END", "case"),
    ("CASE WHEN age > 1 THEN 1 END AS c", "c"),
    ("st_asgeojson(geometry)", "geometry"),
    ("st_asgeojson(geometry) AS g", "g"),
])
def test_output_keys(db, item, key):
    assert list(row(db, item)) == [key]


# Every item takes AS: its value under the alias is the unaliased item's.
@pytest.mark.parametrize("item", [
    "lower(name)", "upper(name)", "trim(ws)", "ltrim(ws)", "rtrim(ws)", "len(name)", "length(s4)",
    "substring(s4, 1, 2)", "replace(ab, 'a', 'b')", "concat(name, 'x')", "uuidv5('ns', 'k')",
    "st_centroid(home)", "st_asgeojson(home)", "year(ts)", "json_array_length(tags)", "date_trunc('day', ts)",
    "meta->'n'", "CASE WHEN age > 1 THEN 1 END",
])
def test_every_item_takes_an_alias(db, item):
    assert row(db, f"{item} AS v, {item} AS w") == {"v": value(db, item), "w": value(db, item)}
    # A random or timed value: only its key is checked.
    for timed in ("uuidv4()", "now()"):
        assert list(row(db, f"{timed} AS v")) == ["v"]


def test_unaliased_items_sharing_a_key_keep_the_later():
    with morvane.DB() as d:
        d.put("t/x", json.dumps({"_collection": "t", "meta": {"n": 3}}))
        assert [json.loads(h.payload) for h in d.query("SELECT meta->'n', meta->>'n' FROM t")] == [{"n": "3"}]
        assert [json.loads(h.payload) for h in d.query("SELECT meta->>'n', meta->'n' FROM t")] == [{"n": 3}]


@pytest.mark.parametrize("item, expected", [
    ("len(name)", 3),
    ("length(s4)", 4),
    ("len(n)", None),
    ("substring(s4, 2, 2)", "öü"),
    ("substring(s4, 0, 2)", "äö"),
    ("substring(s4, 1, 2)", "äö"),
    ("substring(s4, 10, 2)", ""),
    ("substring(s4, 2, 0)", ""),
    ("substring(s4, 3, 100000000)", "üß"),
    ("replace(aaa, 'aa', 'b')", "ba"),
    ("replace(ab, '', 'x')", "xaxbx"),
    ("replace(s4, 'ö', '-')", "ä-üß"),
    ("replace(ab, 'a', 'b')", "bb"),
    ("replace(n, 'a', 'b')", None),
    ("concat(name, 'x')", "äöüx"),
    ("concat(n, 'x')", "x"),
    ("concat(nickname, 'x')", "x"),
    ("trim(ws)", "x"),
    ("ltrim(ws)", "x\u2003"),
    ("rtrim(ws)", "\u00a0 x"),
    ("trim(zw)", "\u200bx\u200b"),
    ("upper(st)", "STRASSE"),
    ("upper(name)", "ÄÖÜ"),
    ("lower(greek)", "οδος"[:-1] + "ς"),
    ("lower(b)", "x"),
    ("json_array_length(tags)", 2),
    ("json_array_length(name)", None),
    ("json_array_length(meta)", None),
])
def test_string_functions(db, item, expected):
    got = value(db, item)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("item, expected", [
    # A field the row lacks is null, not its own name.
    ("upper(nickname)", None),
    ("len(nickname)", None),
    ("year(nickname)", None),
    # A member's value is read once, never looked up again as a member name.
    ("lower(a)", "b"),
    # Literal arguments are never replaced by members of the same name.
    ("replace(ab, 'a', 'b')", "bb"),
    ("concat(name, 'a')", "äöüa"),
    ("date_trunc('day', ts)", "2024-02-29T00:00:00+00:00"),
    ("uuidv5('a', 'b')", str(uuid.uuid5(uuid.NAMESPACE_DNS, "b"))),
    # A last argument holding "__" reads back whole.
    ("concat(name, 'a__b')", "äöüa__b"),
    ("replace(ab, 'b', 'y__z')", "ay__z"),
    ("uuidv5('ns', 'k__v')", str(uuid.uuid5(uuid.NAMESPACE_DNS, "k__v"))),
    ("lower(my__f)", "abc"),
    ("'__FUNC__SUBSTRING__my__f__2_5'", "BC"),
    ("date_trunc('month', ts)", "2024-02-01T00:00:00+00:00"),
])
def test_arguments_are_read_by_their_role(db, item, expected):
    assert value(db, item) == expected


@pytest.mark.parametrize("item, expected", [
    ("day(ts)", 29), ("dow(ts)", 4), ("hour(ts)", 23), ("year(ts)", 2024), ("month(ts)", 2),
    ("quarter(ts)", 1), ("minute(ts)", 0), ("second(frac)", 12), ("minute(frac)", 11),
    ("quarter(frac)", 2), ("dow(sun)", 0), ("dow(sat)", 6),
    ("year(bad)", 0), ("day(day)", 0), ("year(num)", None),
    ("date_trunc('QUARTER', frac)", "2024-04-01T00:00:00+00:00"),
    ("date_trunc('year', frac)", "2024-01-01T00:00:00+00:00"),
    ("date_trunc('day', frac)", "2024-05-17T00:00:00+00:00"),
    ("date_trunc('Hour', frac)", "2024-05-17T10:00:00+00:00"),
    ("date_trunc('minute', frac)", "2024-05-17T10:11:00+00:00"),
    ("date_trunc('second', frac)", "2024-05-17T10:11:12+00:00"),
    ("date_trunc('day', bad)", None),
    ("date_trunc('day', day)", None),
    ("age_days(ago)", 1), ("age_days(ahead)", -1),
    ("age_hours(ago)", 36), ("age_hours(bad)", None), ("age_hours(feb30)", None),
])
def test_dates(db, item, expected):
    got = value(db, item)
    assert got == expected and type(got) is type(expected)


def test_now_and_ages_against_the_clock(db):
    text = value(db, "now()")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00", text)
    before = int(time.time() - dt.datetime(2024, 1, 15, tzinfo=dt.timezone.utc).timestamp()) // 3600
    got = value(db, "age_hours(day)")
    after = int(time.time() - dt.datetime(2024, 1, 15, tzinfo=dt.timezone.utc).timestamp()) // 3600
    assert before <= got <= after


def test_uuids(db):
    v4 = [r["__FUNC__UUIDV4__"] for r in rows(db, "SELECT uuidv4() FROM t").values()]
    assert len(v4) == 3 and len(set(v4)) == 3
    for text in v4:
        assert text == text.lower() and uuid.UUID(text).version == 4 and str(uuid.UUID(text)) == text
    url = str(uuid.NAMESPACE_URL)
    assert value(db, f"uuidv5('{url}', 'hello')") == str(uuid.uuid5(uuid.NAMESPACE_URL, "hello"))
    assert value(db, f"uuidv5('{url.upper()}', 'hello')") == str(uuid.uuid5(uuid.NAMESPACE_URL, "hello"))
    assert value(db, "uuidv5('no uuid', 'hello')") == str(uuid.uuid5(uuid.NAMESPACE_DNS, "hello"))
    assert value(db, "uuidv5('no uuid', 'hello')") == value(db, "uuidv5('no uuid', 'hello')", "p2")
    assert value(db, "uuidv5('x', 'ünï')") == str(uuid.uuid5(uuid.NAMESPACE_DNS, "ünï"))


@pytest.mark.parametrize("item, expected", [
    ("CASE WHEN age >= 18 THEN 'adult' ELSE 'minor' END", {"p1": "adult", "p2": "minor", "p3": "minor"}),
    ("CASE WHEN age > 1 THEN 'a' WHEN age > 15 THEN 'b' END", {"p1": "a", "p2": "a", "p3": None}),
    ("CASE WHEN age > 100 THEN 'a' END", {"p1": None, "p2": None, "p3": None}),
    # A missing field is not null to =, as in WHERE (p3 has no age).
    ("CASE WHEN age = NULL THEN 'none' ELSE 'some' END", {"p1": "some", "p2": "some", "p3": "some"}),
    ("CASE WHEN age != 10 THEN 'other' END", {"p1": "other", "p2": None, "p3": "other"}),
    ("CASE WHEN name ILIKE 'B%' THEN true ELSE false END", {"p1": False, "p2": True, "p3": False}),
    # The pattern's ends anchor as in WHERE: 'o' is the whole text only.
    ("CASE WHEN name ILIKE 'o' THEN 1 WHEN name ILIKE '%o%' THEN 2 WHEN name ILIKE '%E' THEN 3 END",
     {"p1": None, "p2": 2.0, "p3": 3.0}),
    ("CASE WHEN age < 15 THEN 1 ELSE 2 END", {"p1": 2.0, "p2": 1.0, "p3": 2.0}),
    ("'__CASE__{not a case'", {"p1": None, "p2": None, "p3": None}),
])
def test_case(db, item, expected):
    assert {k: v["case"] for k, v in rows(db, f"SELECT {item} FROM t").items()} == expected


@pytest.mark.parametrize("item, expected", [
    ("meta->>'n'", {"n": "3"}),
    ("meta->'n'", {"n": 3}),
    ("meta->>'color'", {"color": "red"}),
    ("meta->>'sub'", {"sub": '{"k":true}'}),
    ("meta->'sub'", {"sub": {"k": True}}),
    ("tags->'0'", {}),
    ("tags->>'0'", {}),
    ("meta->'nope'", {}),
    ("name->'x'", {}),
])
def test_json_paths(db, item, expected):
    assert row(db, item) == expected


@pytest.mark.parametrize("item, key, expected", [
    ("st_centroid(geometry)", "p1", {"coordinates": [10.0, 20.0], "type": "Point"}),
    ("st_centroid(home)", "p1", {"coordinates": [30.0, 40.0], "type": "Point"}),
    ("st_centroid(name)", "p1", {"coordinates": [10.0, 20.0], "type": "Point"}),
    ("st_centroid(geometry)", "p2", {"coordinates": [1.0, 2.0], "type": "Point"}),
    ("st_centroid(geometry)", "p3", None),
    ("st_asgeojson(home)", "p1", '{"coordinates":[30,40],"type":"Point"}'),
    ("st_asgeojson(name)", "p1", '"äöü"'),
    ("st_asgeojson(home)", "p2", None),
])
def test_spatial_items(db, item, key, expected):
    r = row(db, item, key)
    assert (next(iter(r.values())) if r else None) == expected


@pytest.mark.parametrize("item, expected", [
    # Names a user may spell out directly read as their forms say.
    ("'__FUNC__ROUND__n'", None),
    ("'__FUNC__lower__name'", "äöü"),
    ("'__FUNC__NOW'", "absent"),
    ("'__FUNC__'", "absent"),
    ("'__FUNC__SUBSTRING__name__x_2'", None),
    ("'__FUNC__SUBSTRING__name__2'", None),
    ("'__FUNC__REPLACE__name__a'", None),
    ("'__FUNC__UUIDV5__ns'", None),
    ("'__FUNC__DATE_TRUNC__day'", None),
])
def test_spelled_out_names(db, item, expected):
    r = row(db, item)
    assert (next(iter(r.values())) if r else "absent") == expected


@pytest.mark.parametrize("where, keys", [
    ("year(ts) = 2024", ["p1", "p3"]),
    ("year(ts) = 2023", ["p2"]),
    ("year(ts) != 2024", ["p2"]),
    ("month(ts) = 12", ["p2"]),
    ("month(ts) = 1", []),
    ("day(ts) = 29 AND hour(ts) = 23", ["p1"]),
    ("date_trunc('day', ts) = '2024-02-29T00:00:00+00:00'", ["p1"]),
    ("date_trunc('year', ts) = '2024-01-01T00:00:00+00:00'", ["p1", "p3"]),
    ("year(ts) = 2024 OR name = 'bob'", ["p1", "p2", "p3"]),
    ("NOT year(ts) = 2024", ["p2"]),
    ("year(nickname) IS NULL", ["p1", "p2", "p3"]),
    ("meta->>'color' = 'red'", ["p1"]),
])
def test_where_on_expressions(db, where, keys):
    assert sorted(rows(db, f"SELECT name FROM t WHERE {where}")) == keys


ROAD_ITEMS = ("lower(name), substring(name, 2, 3), year(ts) AS y, meta->>'color', concat(name, 'x'), "
              "CASE WHEN age >= 18 THEN 'adult' END, st_asgeojson(home), json_array_length(tags), "
              "upper(nickname), '__AS__q\x01name'")


def both_roads(db):
    # Rows of several nodes read only the members their items name; one row
    # reads its whole payload. Both give the same values.
    many = {h.slug: h.payload for h in db.query(f"SELECT {ROAD_ITEMS} FROM t")}
    assert len(many) == len(DOCS)
    for slug, payload in many.items():
        one = db.query(f"SELECT {ROAD_ITEMS} FROM t WHERE _key = '{slug[2:]}'")
        assert [h.payload for h in one] == [payload]
    return many


def test_member_and_whole_payload_roads_agree(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as d:
        for key, doc in DOCS.items():
            d.put(f"t/{key}", json.dumps({"_collection": "t", **doc}))
        fresh = both_roads(d)
        d.compact()
        assert both_roads(d) == fresh
    with morvane.DB(path) as d:
        assert both_roads(d) == fresh
    assert json.loads(fresh["t/p1"]) == {
        "__FUNC__CONCAT__name__x": "äöüx", "__FUNC__JSON_ARRAY_LENGTH__tags": 2, "__FUNC__LOWER__name": "äöü",
        "__FUNC__SUBSTRING__name__2_3": "öü", "__FUNC__UPPER__nickname": None,
        "case": "adult", "color": "red", "home": '{"coordinates":[30,40],"type":"Point"}', "q": "äöü", "y": 2024}


def test_update_and_delete_find_rows_by_date_parts():
    with morvane.DB() as d:
        for k, ts in [("a", "2024-03-01T00:00:00Z"), ("b", "2023-03-01T00:00:00Z"), ("c", "2024-03-02T10:00:00Z")]:
            d.put(f"t/{k}", json.dumps({"_collection": "t", "ts": ts}))
        assert d.execute("UPDATE t SET flag = true WHERE year(ts) = 2024") == 2
        assert rows(d, "SELECT flag FROM t") == {"a": {"flag": True}, "b": {}, "c": {"flag": True}}
        assert d.execute("DELETE FROM t WHERE date_trunc('day', ts) = '2024-03-02T00:00:00+00:00'") == 1
        assert sorted(rows(d, "SELECT * FROM t")) == ["a", "b"]


def test_function_filters_agree_on_every_road():
    # 150 candidates take the batched read, a LIMIT the per-node one; a key
    # spelled with an escape is found on both.
    with morvane.DB() as d:
        want = []
        for i in range(150):
            ts = f"2024-{1 + i % 4:02d}-10T00:00:00Z"
            key = "t\\u0073" if i % 10 == 0 else "ts"
            d.put(f"t/k{i:03d}", '{"_collection":"t","%s":"%s","name":"N%d"}' % (key, ts, i))
            if i % 4 == 2:
                want.append(f"k{i:03d}")
        got = [h.slug[2:] for h in d.query("SELECT name FROM t WHERE month(ts) = 3")]
        assert got == want
        assert [h.slug[2:] for h in d.query("SELECT name FROM t WHERE month(ts) = 3 LIMIT 5")] == want[:5]
        rows_ = [json.loads(h.payload) for h in d.query("SELECT lower(name), month(ts) AS m FROM t")]
        assert rows_[:3] == [{"__FUNC__LOWER__name": "n0", "m": 1}, {"__FUNC__LOWER__name": "n1", "m": 2},
                             {"__FUNC__LOWER__name": "n2", "m": 3}]
        assert [r["m"] for r in rows_] == [1 + i % 4 for i in range(150)]
