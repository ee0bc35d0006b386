"""`_key` read by a SELECT or a graph pattern is the stored document's `_key`,
whatever the record's shape: stamped by the engine, written by the user
(also differently from the slug, twice, escaped), with spacing, nested."""
import json

import pytest

import morvane

# (slug key, stored text)
RECORDS = [
    ("k1", '{"_collection":"c","n":1}'),
    ("k2", '{"_collection":"c","n":2,"_key":"other"}'),
    ("k3", '{"_collection":"c","_key":"first","n":3,"_key":"last"}'),
    ("k4", '{"_collection":"c","n":4, "_key" : "spaced" }'),
    ("k5", '{"_collection":"c","n":5,"_key":"q\\"uote"}'),
    ("k6", '{"_collection":"c","n":6,"_key":"caf\\u00e9"}'),
    ("k7", '{"_collection":"c","n":7,"inner":{"_key":"nested"}}'),
    ("k8", '{"_collection":"c","n":8,"_key":17}'),
    ("k9", '{"_collection":"c","n":9,"s":"x\\",\\"_key\\":\\"fake"}'),
    ("k/10", '{"_collection":"c","n":10}'),
]


@pytest.fixture(params=["memory", "reopened"])
def db(request, tmp_path):
    path = str(tmp_path / "db") if request.param == "reopened" else None
    d = morvane.DB(path) if path else morvane.DB()
    for key, text in RECORDS:
        d.put(f"c/{key}", text)
        d.link("c/k1", f"c/{key}", "t")
    if path:
        d.close()
        d = morvane.DB(path)
    return d


def stored_keys(db):
    return sorted(json.dumps(json.loads(db.get(f"c/{key}")).get("_key")) for key, _ in RECORDS)


@pytest.mark.parametrize("index", [False, True])
def test_key_reads_match_the_stored_document(db, index):
    if index:
        db.execute("CREATE INDEX ON c USING btree (n)")
    want = stored_keys(db)
    for sql in ("SELECT _key FROM c WHERE n >= 0 ORDER BY n", "SELECT _key FROM c", "SELECT DISTINCT _key FROM c",
                "SELECT _key FROM c ORDER BY _key DESC LIMIT 20", "SELECT * FROM c"):
        plain = db.query(sql)
        assert sorted(json.dumps(json.loads(h.payload).get("_key")) for h in plain) == want, sql
    graph = db.query("SELECT b._key AS k FROM MATCH (a:c)-[:t]->(b) WHERE a._key = 'k1'")
    assert sorted(json.dumps(json.loads(h.payload).get("k")) for h in graph) == want


@pytest.mark.parametrize("sql,expected", [
    ("SELECT _key FROM d WHERE name = 'x'", [{"_key": "e1"}]),
    ("SELECT v._key FROM MATCH (v:d) WHERE v.name = 'x'", [{"v._key": "e1"}]),
    ("SELECT v._key FROM MATCH (v:d)-[:to]->(h) WHERE v.name = 'x'", [{"v._key": "e1"}]),
    ("SELECT v.name FROM MATCH (v:d)-[:to]->(h)", [{"v.name": "x"}, {"v.name": "y"}]),
    ("SELECT h._key, v.name FROM MATCH (v:d)-[:to]->(h)", [{"h._key": "h", "v.name": "x"}, {"h._key": "h", "v.name": "y"}]),
    ("SELECT v.name, COUNT(*) AS c FROM MATCH (v:d)-[:to]->(h) GROUP BY v.name",
     [{"c": 1, "v.name": "x"}, {"c": 1, "v.name": "y"}]),
    ("SELECT x.name FROM d x, hub h", [{"x.name": "x"}, {"x.name": "y"}]),
])
@pytest.mark.parametrize("road", ["memory", "disk", "reopened"])
def test_a_member_named_with_escapes_reads_on_every_form(tmp_path, sql, expected, road):
    # The record keeps the name as the writer spelled it.
    path = str(tmp_path / "db")
    db = morvane.DB() if road == "memory" else morvane.DB(path)
    db.put("hub/h", json.dumps({"_collection": "hub"}))
    for key, text in [("e1", '{"_collection":"d","n\\u0061me":"x"}'), ("e2", '{"_collection":"d","name":"y"}')]:
        db.put(f"d/{key}", text)
        db.link(f"d/{key}", "hub/h", "to")
    if road == "reopened":
        db.close()
        db = morvane.DB(path)
    assert sorted((json.loads(h.payload) for h in db.query(sql)), key=json.dumps) == expected
    db.close()


# A name written twice, once with escapes: the document holds the later
# value, as decoding the record gives it, on every form, for a record read
# whole and for one large enough to be read from its ends.
@pytest.mark.parametrize("sql,expected", [
    ("SELECT _key FROM d WHERE age = 1", [{"_key": "e1"}, {"_key": "e2"}]),
    ("SELECT age FROM d", [{"age": 0}, {"age": 1}, {"age": 1}]),
    ("SELECT _key FROM d ORDER BY age DESC, _key LIMIT 2", [{"_key": "e1"}, {"_key": "e2"}]),
    ("SELECT age, COUNT(*) AS c FROM d GROUP BY age", [{"age": 0, "c": 1}, {"age": 1, "c": 2}]),
    ("SELECT v._key FROM MATCH (v:d)-[:to]->(h) WHERE v.age = 1", [{"v._key": "e1"}, {"v._key": "e2"}]),
    ("SELECT v.age FROM MATCH (v:d)-[:to]->(h)", [{"v.age": 0}, {"v.age": 1}, {"v.age": 1}]),
    ("SELECT v.age, COUNT(*) AS c FROM MATCH (v:d)-[:to]->(h) GROUP BY v.age",
     [{"c": 1, "v.age": 0}, {"c": 2, "v.age": 1}]),
    ("SELECT h._key, COUNT(*) AS c FROM MATCH (h:hub)<-[:to]-(v) WHERE v.age = 1 GROUP BY h._key",
     [{"c": 2, "h._key": "h"}]),
])
@pytest.mark.parametrize("pad", [10, 70000])
@pytest.mark.parametrize("road", ["memory", "reopened"])
def test_a_name_written_twice_reads_as_its_last_spelling(tmp_path, sql, expected, pad, road):
    path = str(tmp_path / "db")
    db = morvane.DB() if road == "memory" else morvane.DB(path)
    db.put("hub/h", json.dumps({"_collection": "hub"}))
    texts = {
        "e1": '{"_collection":"d","age":2,"pad":"%s","a\\u0067e":1}' % ("y" * pad),
        "e2": '{"_collection":"d","a\\u0067e":2,"pad":"%s","age":1}' % ("y" * pad),
        "e3": '{"_collection":"d","age":0}',
    }
    for key, text in texts.items():
        db.put(f"d/{key}", text)
        db.link(f"d/{key}", "hub/h", "to")
    if road == "reopened":
        db.close()
        db = morvane.DB(path)
    assert [json.loads(db.get(f"d/{key}"))["age"] for key in texts] == [1, 1, 0]
    assert sorted((json.loads(h.payload) for h in db.query(sql)), key=json.dumps) == expected
    db.close()


@pytest.mark.parametrize("pad", [10, 70000])
def test_an_update_sets_a_name_written_twice(pad):
    # The update in place sets the member decoding reads, the later one.
    db = morvane.DB()
    db.put("d/e1", '{"_collection":"d","age":2,"pad":"%s","a\\u0067e":1,"n":1}' % ("y" * pad))
    db.execute("UPDATE d SET age = 5 WHERE n = 1")
    assert json.loads(db.get("d/e1"))["age"] == 5
    assert [h.payload for h in db.query("SELECT age FROM d WHERE n = 1")] == ['{"age":5}']
