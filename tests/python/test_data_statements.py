"""Data statements through DB.execute: INSERT (rows, defaults, vectors), UPDATE
(in place and generic), DELETE, edge INSERT/DELETE, MATCH ... INSERT, and
BEGIN/COMMIT/ROLLBACK, in memory and in a directory, with what a reopen and a
killed writer leave behind."""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import uuid

import pytest

import morvane


@pytest.fixture(params=["memory", "directory"])
def db(request, tmp_path):
    with (morvane.DB() if request.param == "memory" else morvane.DB(str(tmp_path / "db"))) as d:
        yield d


def doc(db, slug):
    got = db.get(slug)
    return None if got is None else json.loads(got)


def slugs(db, sql="SELECT * FROM ALL"):
    return [h.slug for h in db.query(sql)]


def log_entries(path):
    """The entries of a log written with SET WAL_FORMAT = json."""
    data = open(os.path.join(path, "wal.log"), "rb").read()
    assert data[:4] == b"MVWJ"
    pos, out = 8, []
    while len(data) - pos >= 8 and any(data[pos:pos + 8]):
        (length,) = struct.unpack_from("<I", data, pos + 4)
        out.append(json.loads(data[pos + 8:pos + 8 + length]))
        pos += 8 + length
    return out


def json_log_db(tmp_path):
    path = str(tmp_path / "db")
    d = morvane.DB(path)
    d.execute("SET WAL_FORMAT = json")
    return path, d


def without_times(d):
    return {k: v for k, v in d.items() if k not in ("_created_unix", "_updated_unix")}


# ---- INSERT --------------------------------------------------------------------------------

def test_insert_payloads(db):
    assert db.execute("INSERT INTO people (_key, name, age) VALUES ('ana', 'Ana', 30)") == 1
    assert without_times(doc(db, "people/ana")) == {
        "_collection": "people", "_id": "people/ana", "_key": "ana", "age": 30, "name": "Ana"}
    # An integer literal is stored as an integer, like a parameter of integer
    # kind; a literal with a fraction or an exponent as a float.
    assert '"age":30,' in db.get("people/ana")
    assert db.execute("INSERT INTO people (_key, age) VALUES ($1, $2)", ["ben", 30]) == 1
    assert '"age":30,' in db.get("people/ben")
    db.execute("INSERT INTO people (_key, age, big, f, e) VALUES ('cy', 30.0, 9007199254740993, -0.0, 2.5E3)")
    stored = db.get("people/cy")
    for part in ('"age":30.0,', '"big":9007199254740993,', '"f":-0.0,', '"e":2500.0,'):
        assert part in stored
    # Strings holding JSON arrays or objects are stored as what they hold.
    db.execute("INSERT INTO j (_key, a, o, bad, plain, num) VALUES "
               "('x', '[1, 2]', '  {\"k\": [true]}  ', '[oops', ' {x', '[1,2]')")
    got = doc(db, "j/x")
    assert (got["a"], got["o"], got["bad"], got["plain"], got["num"]) == ([1, 2], {"k": [True]}, "[oops", " {x", [1, 2])
    # A repeated field keeps the later value; _collection and _id may be given.
    db.execute("INSERT INTO r (_key, a, a, _id) VALUES ('k', 1, 2, 'other')")
    assert doc(db, "r/k")["a"] == 2.0 and doc(db, "r/k")["_id"] == "other"


@pytest.mark.parametrize("sql,params,message", [
    ("INSERT INTO t (a, b) VALUES (1)", None, "field count (2) does not match value count (1)"),
    ("INSERT INTO t (a, b) VALUES (1, 2, 3)", None, "field count (2) does not match value count (3)"),
    ("INSERT INTO t (_key) VALUES (7)", None, "invalid value: _key must be a string, got 7"),
    ("INSERT INTO t (_key) VALUES ($1)", [7], "invalid value: _key must be a string, got 7"),
    ("INSERT INTO t (name) VALUES ('x')", None, "INSERT requires a `_key` field"),
    ("INSERT INTO t (_key) VALUES ('a'), ('b'), (3)", None, "invalid value: _key must be a string, got 3"),
    ("INSERT INTO t (_key) VALUES ('a'), ('b', 1)", None, "field count (1) does not match value count (2)"),
    ("INSERT INTO t (_key) VALUES ('a'), ('b'), ('c'", None, "unexpected end of input, expected )"),
    ("INSERT INTO t _key VALUES ('a')", None, "expected (, got `_key`"),
])
def test_insert_refusals_write_nothing(tmp_path, sql, params, message):
    path = str(tmp_path / "db")
    with morvane.DB(path) as d:
        size = os.path.getsize(os.path.join(path, "wal.log"))
        with pytest.raises(OSError) as err:
            d.execute(sql, params)
        assert str(err.value) == message
        assert d.node_count() == 0
    with morvane.DB(path) as d:
        assert d.node_count() == 0


def test_too_many_rows():
    rows = ", ".join(["('k')"] * 1000001)
    with morvane.DB() as d:
        with pytest.raises(OSError) as err:
            d.execute("INSERT INTO t (_key) VALUES " + rows)
        assert str(err.value) == "invalid value: INSERT has too many rows (> 1000000)"
        assert d.node_count() == 0


def test_schema_defaults_and_geo(db):
    db.execute("CREATE TABLE events (title TEXT, ref TEXT DEFAULT UUIDV5('ns', 'x'), "
               "ref2 TEXT DEFAULT UUIDV5('6ba7b811-9dad-11d1-80b4-00c04fd430c8', 'y'), room GEO, emb VECTOR)")
    assert db.execute("INSERT INTO events (title, room, emb) VALUES ('a', [4.9, 52.3], [1, 2])") == 1
    [hit] = db.query("SELECT * FROM events")
    got = json.loads(hit.payload)
    key = got["_key"]
    assert uuid.UUID(key).version == 4 and hit.slug == "events/" + key and got["_id"] == hit.slug
    assert got["ref"] == str(uuid.uuid5(uuid.NAMESPACE_DNS, "x"))
    assert got["ref2"] == str(uuid.uuid5(uuid.NAMESPACE_URL, "y"))
    assert got["room"] == [4.900000095367432, 52.29999923706055]
    # The vector is kept in the vector store; get() and rows show it from there.
    assert json.loads(db.get(hit.slug))["emb"] == got["emb"] == [1.0, 2.0]
    # A given value wins over the default; two rows get two keys.
    db.execute("INSERT INTO events (title, ref) VALUES ('b', 'mine'), ('c', 'mine')")
    rows = [json.loads(h.payload) for h in db.query("SELECT * FROM events WHERE ref = 'mine'")]
    assert len(rows) == 2 and rows[0]["_key"] != rows[1]["_key"]
    # A schema violation anywhere refuses the whole statement.
    with pytest.raises(OSError) as err:
        db.execute("INSERT INTO events (title) VALUES ('d'), ('e'), (5)")
    assert str(err.value) == "invalid value: field 'title': expected Text, got 5"
    assert db.node_count() == 3


def test_insert_without_key_into_schemaless_collection(db):
    with pytest.raises(OSError) as err:
        db.execute("INSERT INTO loose (name) VALUES ('x'), ('y')")
    assert str(err.value) == "INSERT requires a `_key` field"
    assert db.node_count() == 0


# ---- UPDATE ----------------------------------------------------------------------------------

def test_update_fast_path_edits_in_place(db):
    db.put("t/a", '{"_collection":"t","n":1,"b":{"a":1,"n":7},"z":"keep"}')
    before = db.get("t/a")
    assert db.execute("UPDATE t SET n = 2, m = 'x' WHERE _key = 'a'") == 1
    after = db.get("t/a")
    # The top-level member changes where it stands, the nested ones keep
    # their values, and a new member comes last.
    assert after.startswith(before[:before.index('"n":1')] + '"n":2,"b":{"a":1,"n":7},"z":"keep"')
    assert after.endswith(',"m":"x"}')
    got = json.loads(after)
    assert got["b"] == {"a": 1, "n": 7} and got["_updated_unix"] >= json.loads(before)["_updated_unix"]
    assert got["_created_unix"] == json.loads(before)["_created_unix"]
    assert db.execute("UPDATE t SET n = 3 WHERE n = 99") == 0
    assert db.execute("UPDATE missing SET n = 3") == 0


def test_update_with_indexed_fields(db):
    db.execute("CREATE TABLE t (s TEXT)")
    db.execute("CREATE INDEX ON t USING btree (n)")
    db.execute("CREATE INDEX ON t USING btree (_updated_unix)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 1), ('c', 5)")
    assert db.execute("UPDATE t SET n = 2 WHERE _key = 'a'") == 1
    assert slugs(db, "SELECT * FROM t WHERE n = 1") == ["t/b"]
    assert slugs(db, "SELECT * FROM t WHERE n = 2") == ["t/a"]
    db.execute("UPDATE t SET n = 'x' WHERE _key = 'b'")
    assert slugs(db, "SELECT * FROM t WHERE n = 1") == []
    assert slugs(db, "SELECT * FROM t WHERE n = 'x'") == ["t/b"]
    db.execute("UPDATE t SET n = 1, n = 2 WHERE _key = 'c'")
    assert doc(db, "t/c")["n"] == 2.0
    assert sorted(slugs(db, "SELECT * FROM t WHERE n = 2")) == ["t/a", "t/c"]
    # A field the document never had was filed under null.
    db.execute("CREATE INDEX ON t USING btree (s)")
    db.execute("UPDATE t SET s = 'v' WHERE _key = 'a'")
    assert slugs(db, "SELECT * FROM t WHERE s IS NULL") == ["t/b", "t/c"]
    assert slugs(db, "SELECT * FROM t WHERE s = 'v'") == ["t/a"]


def test_update_validates_against_schema_first(db):
    db.execute("CREATE TABLE t (n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    for sql, got in (("UPDATE t SET n = 'x'", '"x"'), ("UPDATE t SET n = [1, 2], n = 'x'", "[1.0,2.0]")):
        with pytest.raises(OSError) as err:
            db.execute(sql)
        assert str(err.value) == "invalid value: field 'n': expected Integer, got " + got
    assert [doc(db, s)["n"] for s in ("t/a", "t/b")] == [1.0, 2.0]


def test_insert_checks_a_list_of_numbers_against_the_column_type(db):
    # A list of numbers is set apart as a vector; it is checked first, as
    # UPDATE checks it, so a TEXT or INTEGER column never holds a vector.
    db.execute("CREATE TABLE t (s TEXT, n INTEGER, at TIMESTAMPTZ, g GEO, j JSON, v VECTOR)")
    for column, ty in (("s", "Text"), ("n", "Integer"), ("at", "Timestamptz")):
        for values, params in (("('ok', NULL), ('bad', [1, 2])", None), ("('ok', NULL), ('bad', $1)", [[1.0, 2.0]])):
            with pytest.raises(OSError) as err:
                db.execute(f"INSERT INTO t (_key, {column}) VALUES {values}", params)
            assert str(err.value) == f"invalid value: field '{column}': expected {ty}, got [1.0,2.0]"
    assert db.query("SELECT * FROM t") == []
    for column in ("g", "j", "v"):
        assert db.execute(f"INSERT INTO t (_key, {column}) VALUES ('{column}', [1, 2])") == 1
    assert doc(db, "t/g")["g"] == [1.0, 2.0] and doc(db, "t/v")["v"] == [1.0, 2.0]
    assert slugs(db, "SELECT _key FROM t WHERE VECTOR_NEAR(j, [1, 2], 5)") == ["t/j"]


def test_generic_update(db):
    db.execute("CREATE TABLE places (loc GEO)")
    db.execute("CREATE TABLE other (name TEXT)")
    db.execute("INSERT INTO places (_key, loc) VALUES ('p', [1, 2])")
    db.execute("INSERT INTO other (_key, name, v) VALUES ('o', 'a', [1, 2])")
    assert db.execute("UPDATE places SET loc = [4.9, 52.3]") == 1
    assert doc(db, "places/p")["loc"] == [4.900000095367432, 52.29999923706055]
    # A vector assignment goes to the vector store, not into the document.
    assert db.execute("UPDATE other SET v = [3, 4], name = 'b'") == 1
    got = doc(db, "other/o")
    assert "v" not in got and got["name"] == "b"
    # A field declared GEO by another table also takes this path.
    assert db.execute("UPDATE other SET loc = 'x'") == 1
    assert doc(db, "other/o")["loc"] == "x"
    # A node moved to another collection is found there and no longer here.
    assert db.execute("UPDATE other SET _collection = 'moved'") == 1
    assert slugs(db, "SELECT * FROM moved") == ["other/o"] and slugs(db, "SELECT * FROM other") == []


def test_update_logging_and_reopen(tmp_path):
    for mode in ("physical", "logical"):
        path = str(tmp_path / mode)
        d = morvane.DB(path)
        d.execute("SET WAL_FORMAT = json")
        d.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
        d.execute("SET WAL_MODE = %s" % mode)
        start = len(log_entries(path))
        assert d.execute("UPDATE t SET n = 9 WHERE n > 5") == 0
        assert len(log_entries(path)) == start
        assert d.execute("UPDATE t SET n = 7, s = 'x' WHERE n >= 2") == 2
        new = log_entries(path)[start:]
        if mode == "logical":
            assert [e["op"] for e in new] == ["update"]
            assert json.loads(new[0]["updates_json"]) == [["n", 7.0], ["s", "x"]]
        else:
            assert [e["op"] for e in new if e["op"] != "txn_begin" and e["op"] != "txn_end"] == ["put", "put"]
        texts = {s: d.get(s) for s in ("t/a", "t/b", "t/c")}
        d.close()
        with morvane.DB(path) as again:
            assert {s: again.get(s) for s in texts} == texts


def test_logical_mode_logs_unsafe_plans_physically(tmp_path):
    path, d = json_log_db(tmp_path)
    d.execute("INSERT INTO t (_key, s) VALUES ('a', 'abc'), ('b', 'xyz')")
    d.execute("SET WAL_MODE = logical")
    start = len(log_entries(path))
    assert d.execute("UPDATE t SET n = 1 WHERE s LIKE 'a%'") == 1
    assert [e["op"] for e in log_entries(path)[start:]] == ["put"]
    d.close()
    with morvane.DB(path) as again:
        assert doc(again, "t/a")["n"] == 1.0 and "n" not in doc(again, "t/b")


# UPDATE ALL updates every node, as DELETE FROM ALL deletes every node, on the
# in-place road (plain values, either log mode) and the generic one (a vector
# assignment); a collection named "all" is written quoted.
@pytest.mark.parametrize("wal_mode, assign, check", [
    ("physical", "n = 7", lambda d: d["n"] == 7.0),
    ("logical", "n = 7", lambda d: d["n"] == 7.0),
    ("physical", "v = [1, 2], n = 7", lambda d: d["n"] == 7.0 and "v" not in d),
])
def test_update_all_updates_every_node(tmp_path, wal_mode, assign, check):
    path = str(tmp_path / "db")
    with morvane.DB(path) as d:
        d.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
        d.execute("INSERT INTO u (_key, n) VALUES ('c', 3)")
        d.put("all/x", '{"_collection":"all","n":4}')
        d.execute(f"SET WAL_MODE = {wal_mode}")
        assert d.execute(f"UPDATE ALL SET {assign} WHERE n < 3") == 2
        assert [check(doc(d, s)) for s in ("t/a", "t/b", "u/c", "all/x")] == [True, True, False, False]
        assert d.execute(f"UPDATE ALL SET {assign}") == 4
        assert d.execute("UPDATE 'all' SET m = 1") == 1
    with morvane.DB(path) as again:
        assert all(check(doc(again, s)) for s in ("t/a", "t/b", "u/c", "all/x"))
        assert [("m" in doc(again, s)) for s in ("t/a", "all/x")] == [False, True]


# Names an UPDATE must write with escapes when it adds the member.
ODD_NAMES = ['q"k', '"', 'a\\b', '\\', 'c\x01d', 'line\nfeed\t', '\x7f', 'café', '日本', '\\u0041']


@pytest.mark.parametrize("road", ["in place", "general"])
@pytest.mark.parametrize("store", ["memory", "physical", "logical"])
def test_update_adds_members_of_any_name(tmp_path, store, road):
    path = str(tmp_path / "db")
    d = morvane.DB() if store == "memory" else morvane.DB(path)
    if store != "memory":
        d.execute(f"SET WAL_MODE = {store}")
    d.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    if road == "general":
        morvane.DB._roads_off(d, ["update-in-place"])
    for i, name in enumerate(ODD_NAMES):
        # Added, then found and replaced: the record holds the member once.
        assert d.execute(f"UPDATE t SET '{name}' = {i} WHERE _key = 'a'") == 1
        assert d.execute(f"UPDATE t SET '{name}' = {i + 100}, n = 3 WHERE _key = 'a'") == 1
    texts = {s: d.get(s) for s in ("t/a", "t/b")}
    got = json.loads(texts["t/a"])
    assert {name: got[name] for name in ODD_NAMES} == {name: i + 100 for i, name in enumerate(ODD_NAMES)}
    assert without_times(json.loads(texts["t/b"])) == {"_collection": "t", "_id": "t/b", "_key": "b", "n": 2.0}
    assert [json.loads(h.payload)[ODD_NAMES[0]] for h in d.query("SELECT * FROM t WHERE n = 3")] == [100]
    d.close()
    if store != "memory":
        with morvane.DB(path) as again:
            assert {s: again.get(s) for s in texts} == texts


# ---- DELETE ----------------------------------------------------------------------------------

def test_delete(db):
    db.execute("INSERT INTO a (_key, n) VALUES ('1', 1), ('2', 2), ('3', 3)")
    db.execute("INSERT INTO b (_key, n) VALUES ('1', 1)")
    db.execute("INSERT ('a/1')-[:e]->('b/1'), ('b/1')-[:e]->('a/2')")
    assert db.execute("DELETE FROM a WHERE n > 2") == 1
    assert db.execute("DELETE FROM a WHERE n > 2") == 0
    assert db.execute("DELETE FROM b") == 1
    assert db.edge_count() == 0
    assert sorted(slugs(db)) == ["a/1", "a/2"]
    assert db.execute("DELETE FROM ALL WHERE n = 1") == 1
    assert db.execute("DELETE FROM ALL") == 1
    assert db.node_count() == 0


@pytest.mark.parametrize("where", ["_key = 'b'", "_key = 'a'", "n > 0 AND _key = 'b'", "_key = 'zz'"])
@pytest.mark.parametrize("statement", ["UPDATE t SET n = 9", "DELETE FROM t"])
def test_key_addressed_statements_match_the_scan(tmp_path, statement, where):
    # A `_key` equality is answered by a lookup of the slug; the rows it
    # changes are those the scan (here `_key IN (...)`) changes: not the node
    # stored under t/a that its payload places in u, but the member of t
    # stored under x/b. The logical log entry replays the lookup the same way.
    def run(path, cond):
        with morvane.DB(str(path)) as d:
            d.execute("SET WAL_MODE = logical")
            d.put("t/a", '{"_collection": "u", "_key": "a", "n": 1}')
            d.put("x/b", '{"_collection": "t", "_key": "b", "n": 1}')
            d.put("t/c", '{"_collection": "t", "n": 1}')
            count = d.execute(f"{statement} WHERE {cond}")
            state = {h.slug: without_times(json.loads(h.payload)) for h in d.query("SELECT * FROM ALL")}
        with morvane.DB(str(path)) as d:
            assert {h.slug: without_times(json.loads(h.payload)) for h in d.query("SELECT * FROM ALL")} == state
        return count, state

    scan_where = re.sub(r"_key = ('\w+')", r"_key IN (\1)", where)
    assert run(tmp_path / "lookup", where) == run(tmp_path / "scan", scan_where)


@pytest.mark.parametrize("sql,message", [
    ("DELETE FROM 'people'", "FROM names a collection or ALL, not a string or a file (at 'people')"),
    ("DELETE FROM t WHERE", "the statement ends after WHERE: a condition must follow it"),
    ("UPDATE t SET n 1", "expected =, got `1`"),
    ("UPDATE t SET n = 1 WHERE ts <= true",
     "invalid value: ts <= true: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string"),
])
def test_delete_and_update_refusals(db, sql, message):
    db.execute("INSERT INTO t (_key, ts) VALUES ('a', 5), ('b', '2025-01-01')")
    with pytest.raises(OSError) as err:
        db.execute(sql)
    assert str(err.value) == message
    assert db.node_count() == 2 and doc(db, "t/a")["ts"] == 5


# ---- Edges and MATCH ... INSERT --------------------------------------------------------------

def test_edge_statements(tmp_path):
    path, d = json_log_db(tmp_path)
    sql = ("INSERT ('people/ana')-[:knows {since: 2020, close: true}]->('people/ben'), "
           "('people/ben')-[:knows]->('people/cy'), ('people/cy')-[:knows {}]->('people/ana')")
    assert d.execute(sql) == 3
    assert d.edge_count() == 3
    links = [e for e in log_entries(path) if e["op"] in ("link", "link_meta")]
    assert links[0]["op"] == "link_meta" and links[0]["meta"] == '{"close":true,"since":2020}'
    assert [e["op"] for e in links[1:3]] == ["link", "link"]
    assert d.execute("DELETE ('people/ana')-[:knows]->('people/ben'), ('x/1')-[:knows]->('x/2')") == 2
    assert d.edge_count() == 2
    d.close()
    with morvane.DB(path) as again:
        assert again.edge_count() == 2
        # Rows of an edge INSERT are counted whether or not the edges existed.
        assert again.execute(sql) == 3


@pytest.mark.parametrize("sql,message", [
    ("INSERT ('a/1')-[knows]->('b/2')", "expected :, got `knows`"),
    ("DELETE ('a/1')-[knows]->('b/2')", "expected :, got `knows`"),
    ("INSERT ('a/1')-[:knows]-('b/2')",
     "an edge has one direction (at the - after ]): write ('a/1')-[:t]->('b/2') for an edge from a/1 to b/2"),
    ("INSERT ('a/1')-[:knows {a: 1]->('b/2')", "expected identifier, got `]`"),
    ("INSERT ('a/1')-[:knows {a 1}]->('b/2')", "expected :, got `1`"),
    ("INSERT ('a/1')-[:knows {a: 1", "unexpected end of input, expected }"),
    ("INSERT (a)-[:knows]->('b/2')", "expected string literal, got `a`"),
    ("INSERT ('a/1')-[:knows]->('b/2'), ('a/1')-[:x]", "unexpected end of input, expected ->"),
])
def test_edge_statement_refusals(db, sql, message):
    with pytest.raises(OSError) as err:
        db.execute(sql)
    assert str(err.value) == message
    assert db.edge_count() == 0


def test_match_insert(tmp_path):
    path, d = json_log_db(tmp_path)
    d.execute("INSERT INTO people (_key, age, city) VALUES ('a', 17, 'x'), ('b', 18, 'x'), ('c', 40, 'y')")
    d.execute("INSERT INTO room (_key) VALUES ('C')")
    d.execute("INSERT INTO pets (_key, age) VALUES ('rex', 20)")
    cases = [
        ("MATCH (p:people) WHERE p.age >= 18 INSERT (p)-[:enrolled]->(classroom/C)", 2, "classroom/C"),
        ("MATCH (p:people {city: 'x'}) INSERT (p)-[:lives]->(:room {_key: 'C'})", 2, "room/C"),
        ("MATCH (p:people {city: 'x'}) WHERE p.age < 18 INSERT (p)-[x {w: 1}]->($1)", 1, "t/1"),
        ("MATCH (p:people) WHERE p.age > 99 INSERT (p)-[:none]->(t/1)", 0, None),
        # Strings compare bytewise: 'x' and 'y' are above 'w'.
        ("MATCH (p:people) WHERE p.city > 'w' INSERT (p)-[:far]->(t/1)", 3, "t/1"),
        # without a label, every node: b, c and the pet (it matched nothing)
        ("MATCH (p) WHERE p.age >= 18 INSERT (p)-[:adult]->(t/1)", 3, "t/1"),
        ("MATCH (p {_key: 'rex'}) INSERT (p)-[:pet]->(t/1)", 1, "t/1"),
    ]
    for sql, count, target in cases:
        start = len(log_entries(path))
        assert d.execute(sql, ["t/1"]) == count, sql
        new = [e for e in log_entries(path)[start:] if e["op"] in ("link", "link_meta")]
        assert len(new) == count and all(e["to"] == target for e in new)
    assert [e["meta"] for e in log_entries(path) if e["op"] == "link_meta"] == ['{"w":1}']


@pytest.mark.parametrize("sql,message", [
    ("MATCH (:people) INSERT (p)-[:x]->(t/1)",
     "expected named node like (p:people) in MATCH source, got `unnamed node`"),
    ("MATCH (p:people) INSERT (p)-[:x]->(c)",
     "expected named target like (classroom/C) or (:label {_key: val}), got `variable 'c' without label or slug`"),
    ("MATCH (p:people) INSERT (p)-[:x]->(:room)",
     "expected named target like (classroom/C) or (:label {_key: val}), got `label 'room' without a string _key`"),
    ("MATCH (p:people) INSERT (p)-[:x]->(:room {_key: 1})",
     "expected named target like (classroom/C) or (:label {_key: val}), got `label 'room' without a string _key`"),
    ("MATCH (p:people) INSERT (p)-[:x]->()", "expected named target like (classroom/C), got `unnamed node`"),
    ("MATCH (p:people) WHERE p.name > true INSERT (p)-[:x]->(t/1)",
     'invalid value: name > true: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string'),
    ("MATCH (p:people) INSERT (p)[:x]->(t/1)", "expected -, got `[`"),
    # names that bind nothing were ignored: the matched node was linked anyway
    ("MATCH (p:people) WHERE q.name = 'Zed' INSERT (p)-[:x]->(t/1)",
     "invalid value: unknown variable 'q' in WHERE: the names in scope are p"),
    ("MATCH (p:people) INSERT (q)-[:x]->(t/1)",
     "invalid value: INSERT after MATCH links from the matched node: write (p)"),
    ("MATCH (p:people) INSERT ('people/a')-[:x]->(t/1)",
     "invalid value: INSERT after MATCH links from the matched node: write (p)"),
    # a slug source matched nothing
    ("MATCH ('people/a') INSERT (p)-[:x]->(t/1)",
     "expected named node like (p:people) in MATCH source, got `slug 'people/a'`"),
    # an edge without a direction was written as if pointing right
    ("MATCH (p:people) INSERT (p)-[:x]-(t/1)",
     "an edge has one direction (at the - after ]): write ('a/1')-[:t]->('b/2') for an edge from a/1 to b/2"),
    ("MATCH (p:people) INSERT (p)-[:x {a: 1", "unexpected end of input, expected identifier"),
])
def test_match_insert_refusals(db, sql, message):
    db.execute("INSERT INTO people (_key, name) VALUES ('a', 'Zed')")
    with pytest.raises(OSError) as err:
        db.execute(sql)
    assert str(err.value) == message
    assert db.edge_count() == 0


# ---- Transactions ----------------------------------------------------------------------------

def test_transactions(db):
    assert db.execute("BEGIN") == 0
    assert db.execute("INSERT INTO t (_key) VALUES ('a')") == 0
    assert db.get("t/a") is None
    assert db.execute("ROLLBACK") == 0
    assert db.get("t/a") is None
    for sql, message in (("COMMIT", "COMMIT without an active transaction"),
                         ("ROLLBACK", "ROLLBACK without an active transaction")):
        with pytest.raises(OSError) as err:
            db.execute(sql)
        assert str(err.value) == "transaction error: " + message
    db.execute("BEGIN")
    with pytest.raises(OSError) as err:
        db.execute("BEGIN")
    assert str(err.value) == "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)"
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
    db.execute("DELETE FROM t WHERE n < 3")
    assert db.execute("COMPACT") == 0  # acts at once and keeps the queue
    assert db.node_count() == 0
    assert db.execute("COMMIT") == 5
    assert slugs(db) == ["t/c"]
    assert db.execute("BEGIN") == 0 and db.execute("COMMIT") == 0


def test_transaction_log_entries(tmp_path):
    path, d = json_log_db(tmp_path)
    start = len(log_entries(path))
    d.execute("BEGIN")
    d.execute("INSERT INTO t (_key) VALUES ('a')")
    d.execute("ROLLBACK")
    assert len(log_entries(path)) == start
    d.execute("BEGIN")
    d.execute("COMMIT")
    assert [e["op"] for e in log_entries(path)[start:]] == ["txn_begin", "txn_end"]
    d.close()


def test_commit_runs_against_the_state_at_commit(db):
    db.execute("CREATE TABLE t (n REAL)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    db.execute("BEGIN")
    db.execute("UPDATE t SET n = 5")
    db.execute("DROP TABLE t")
    assert db.execute("COMMIT") == 4
    assert db.node_count() == 0


# Inside COMMIT the text indexes are rebuilt once at the end; a statement
# that finds its rows through one must still see the writes queued before it.
@pytest.mark.parametrize("index,cond", [
    ("gin (s)", "s LIKE 'ab%'"),
    ("gist (s)", "s ILIKE '%ABC%'"),
    ("bm25 (s)", "BM25(s, 'abc') > 0"),
    ("search (s)", "SEARCH('abc')"),
    ("btree (n)", "n = 2"),
    ("hnsw (v)", "VECTOR_NEAR(v, [1.0, 0.0], 1)"),
])
@pytest.mark.parametrize("write", ["put", "insert"])
@pytest.mark.parametrize("verb", ["DELETE FROM t", "UPDATE t SET gone = TRUE"])
def test_statements_in_a_commit_find_rows_written_before_them(db, index, cond, write, verb):
    db.execute(f"CREATE INDEX ON t USING {index}")
    db.put("t/old", json.dumps({"_collection": "t", "n": 1, "s": "zzz qqq", "v": [0.0, 1.0]}))
    db.execute("BEGIN")
    if write == "put":
        db.put("t/new", json.dumps({"_collection": "t", "n": 2, "s": "abc def", "v": [1.0, 0.0]}))
    else:
        db.execute("INSERT INTO t (_key, n, s, v) VALUES ('new', 2, 'abc def', [1.0, 0.0])")
    db.execute(f"{verb} WHERE {cond}")
    db.execute("COMMIT")
    if verb.startswith("DELETE"):
        assert [h.slug for h in db.query("SELECT _key FROM t")] == ["t/old"]
    else:
        assert [h.slug for h in db.query("SELECT _key FROM t WHERE gone = TRUE")] == ["t/new"]


def test_failing_commit_keeps_nothing(tmp_path):
    # The statement before the failing one is taken back, the one after it
    # never runs, and the log holds nothing of the COMMIT.
    path, d = json_log_db(tmp_path)
    d.execute("CREATE TABLE t (n INTEGER)")
    logged = log_entries(path)
    d.execute("BEGIN")
    d.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    d.execute("UPDATE ALL SET n = 'bad' WHERE _key = 'a'")
    d.execute("INSERT INTO t (_key, n) VALUES ('c', 3)")
    with pytest.raises(OSError) as err:
        d.execute("COMMIT")
    assert str(err.value) == "invalid value: field 'n': expected Integer, got \"bad\""
    with pytest.raises(OSError) as err:
        d.execute("COMMIT")
    assert str(err.value) == "transaction error: COMMIT without an active transaction"
    assert log_entries(path) == logged and slugs(d) == []
    d.execute("INSERT INTO t (_key, n) VALUES ('d', 4)")
    d.close()
    with morvane.DB(path) as again:
        assert slugs(again) == ["t/d"]


def test_set_wal_mode_inside_transaction_acts_at_once(tmp_path):
    path, d = json_log_db(tmp_path)
    d.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    d.execute("BEGIN")
    d.execute("SET WAL_MODE = logical")
    d.execute("UPDATE t SET n = 3")
    assert d.execute("COMMIT") == 2
    assert [e["op"] for e in log_entries(path)][-3:] == ["txn_begin", "update", "txn_end"]
    d.close()
    with morvane.DB(path) as again:
        assert [doc(again, s)["n"] for s in ("t/a", "t/b")] == [3.0, 3.0]


def test_multi_row_statements_are_log_groups(tmp_path):
    path, d = json_log_db(tmp_path)
    d.execute("INSERT INTO t (_key, v) VALUES ('a', [1, 2]), ('b', 2)")
    d.execute("DELETE FROM t")
    d.execute("INSERT INTO t (_key) VALUES ('c')")
    ops = [e["op"] for e in log_entries(path)]
    assert ops == ["txn_begin", "put", "put", "put_vector", "txn_end",
                   "txn_begin", "remove", "remove", "txn_end", "put"]


def direct_writes(d):
    """Direct calls mixed with a statement; made inside a transaction they run
    at COMMIT in this order, so the UPDATE sees t/a and not t/b."""
    d.put("t/a", '{"_collection": "t", "n": 1}')
    d.execute("UPDATE t SET n = 2")
    d.put("t/b", '{"_collection": "t", "n": 1}')
    d.remove("o/old")
    d.put("o/new", '{"_collection": "o"}')
    d.link("t/a", "t/b", "knows")
    d.link_meta("t/b", "t/a", "rates", '{"w": 3, "note": "x"}')
    d.link("t/a", "o/new", "gone")
    d.unlink("t/a", "o/new", "gone")


def graph_state(d):
    docs = {h.slug: without_times(json.loads(h.payload)) for h in d.query("SELECT * FROM ALL")}
    return docs, d.edge_count(), sorted(d.edge_schema())


def test_direct_writes_join_the_transaction(db):
    db.put("o/old", '{"_collection": "o"}')
    db.link("o/old", "t/a", "knows")
    before = graph_state(db)
    for end in ("ROLLBACK", "COMMIT"):
        assert db.execute("BEGIN") == 0
        direct_writes(db)
        # Nothing is applied before COMMIT: reads see the committed state.
        assert graph_state(db) == before
        assert db.get("t/a") is None and db.contains("o/old")
        if end == "ROLLBACK":
            assert db.execute("ROLLBACK") == 0
            assert graph_state(db) == before
    # The UPDATE's one row; the direct calls add nothing to the count.
    assert db.execute("COMMIT") == 1
    assert graph_state(db) == (
        {"t/a": {"_collection": "t", "_id": "t/a", "_key": "a", "n": 2.0},
         "t/b": {"_collection": "t", "_id": "t/b", "_key": "b", "n": 1},
         "o/new": {"_collection": "o", "_id": "o/new", "_key": "new"}},
        2, [("t", "knows", "t"), ("t", "rates", "t")])
    assert json.loads(db.query("SELECT r.w, r.note FROM MATCH ('t/b')-[r:rates]->(a)")[0].payload) == \
        {"r.note": "x", "r.w": 3}


def test_direct_writes_commit_as_one_logged_group(tmp_path):
    path, d = json_log_db(tmp_path)
    d.put("o/old", '{"_collection": "o"}')
    d.link("o/old", "t/a", "knows")
    start = len(log_entries(path))
    d.execute("BEGIN")
    direct_writes(d)
    d.execute("ROLLBACK")
    assert len(log_entries(path)) == start
    d.execute("BEGIN")
    direct_writes(d)
    assert len(log_entries(path)) == start  # nothing is logged before COMMIT
    d.execute("COMMIT")
    assert [e["op"] for e in log_entries(path)[start:]] == [
        "txn_begin", "put", "put", "put", "remove", "put", "link", "link_meta", "link", "unlink", "txn_end"]
    committed = graph_state(d)
    d.close()
    with morvane.DB(path) as again:
        assert graph_state(again) == committed


@pytest.mark.parametrize("call", [
    lambda d: d.put("t/x", "[1, 2]"),
    lambda d: d.put("t/x", '{"n": 1'),
    lambda d: d.put("t/x", '{"_collection": "%s"}' % ("c" * 70000)),
    lambda d: d.link("t/x", "t/y", "e" * 70000),
    lambda d: d.link_meta("t/x", "t/y", "e", "{oops}"),
    lambda d: d.link_meta("t/x", "t/y", "e" * 70000, "{}"),
])
def test_direct_write_refused_inside_a_transaction_as_outside(db, call):
    # What the call's own texts decide is refused at once, with the text the
    # same call gets outside a transaction; the transaction stays open.
    with pytest.raises(OSError) as outside:
        call(db)
    db.execute("BEGIN")
    with pytest.raises(OSError) as inside:
        call(db)
    assert str(inside.value) == str(outside.value)
    db.put("t/ok", "{}")
    db.execute("COMMIT")
    assert db.node_count() == 1 and db.edge_count() == 0


BIG_COMMIT = r"""
import os, sys, morvane
path, n = sys.argv[1], int(sys.argv[2])
db = morvane.DB(path)
db.execute("BEGIN")
for i in range(n):
    db.put("big/%d" % i, '{"_collection": "big", "i": %d}' % i)
    db.link("big/%d" % i, "big/0", "to")
print(os.path.getsize(os.path.join(path, "payloads.bin")), flush=True)
db.execute("COMMIT")
print("committed", flush=True)
"""


def test_killed_commit_keeps_all_or_none_of_its_direct_writes(tmp_path, capfd):
    # Each round kills a COMMIT of 2n direct writes after a growing delay;
    # the reopened database holds all of them or none, and a write made
    # after that reopen survives the next one. What the kill leaves is no
    # damage: no warning, no side file.
    n = 20000
    cut_short = 0
    for round_ in range(8):
        path = str(tmp_path / str(round_))
        proc = subprocess.Popen([sys.executable, "-c", BIG_COMMIT, path, str(n)],
                                stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        assert int(proc.stdout.readline()) == 0  # nothing applied before COMMIT
        time.sleep(0.03 * round_)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        committed = "committed" in proc.stdout.read()
        proc.stdout.close()
        applied_at_kill = os.path.getsize(os.path.join(path, "payloads.bin"))
        with morvane.DB(path) as d:
            got = (d.node_count(), d.edge_count())
            assert got in ((0, 0), (n, n)), got
            d._check_invariants()
            assert got == (n, n) or not committed
            cut_short += got == (0, 0) and applied_at_kill > 0
            d.put("after/1", "{}")
        with morvane.DB(path) as d:
            assert d.contains("after/1") and d.node_count() in (1, n + 1)
        assert not [f for f in os.listdir(path) if f.startswith("wal.damaged-")]
    # Some round was killed with part of the COMMIT already applied.
    assert cut_short > 0
    assert "morvane:" not in capfd.readouterr().err


KILLED_WRITER = r"""
import sys, morvane
db = morvane.DB(sys.argv[1])
mode = sys.argv[2]
g = int(sys.argv[3])
print("ready", flush=True)
while True:
    rows = ", ".join("('%d-%d', %d, %d)" % (g, i, g, i) for i in range(60))
    if mode == "commit":
        db.execute("BEGIN")
        db.execute("INSERT INTO t%d (_key, g, i) VALUES %s" % (g, rows))
        db.execute("DELETE FROM t%d WHERE i >= 10" % g)
        db.execute("COMMIT")
    else:
        db.execute("INSERT INTO t%d (_key, g, i) VALUES %s" % (g, rows))
        db.execute("DELETE FROM t%d WHERE i >= 10" % g)
    g += 1
"""


@pytest.mark.parametrize("mode", ["commit", "statement"])
def test_killed_writer_leaves_whole_groups(tmp_path, capfd, mode):
    # Each round kills the writer at a random point; every group of rows it
    # wrote is then whole (60 rows, or 10 once its DELETE ran) or, inside a
    # transaction, absent.
    path = str(tmp_path / "db")
    allowed = {10} if mode == "commit" else {10, 60}
    for round_ in range(10):
        proc = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, path, mode, str(round_ * 100000)],
                                stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.03 + 0.02 * round_)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        with morvane.DB(path) as d:
            counts = {}
            for h in d.query("SELECT * FROM ALL"):
                g = json.loads(h.payload)["g"]
                counts[g] = counts.get(g, 0) + 1
            assert set(counts.values()) <= allowed, counts
            d._check_invariants()
        assert not [f for f in os.listdir(path) if f.startswith("wal.damaged-")]
    assert "morvane:" not in capfd.readouterr().err
