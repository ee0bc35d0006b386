import json
import time

import pytest

import morvane


@pytest.fixture
def db():
    d = morvane.DB()
    yield d
    d.close()


def load(db, slug):
    text = db.get(slug)
    return None if text is None else json.loads(text)


def test_put_get_contains_remove(db):
    assert db.get("people/ali") is None
    assert db.contains("people/ali") is False
    db.put("people/ali", '{"_collection":"people","name":"Ali"}')
    assert db.contains("people/ali") is True
    assert load(db, "people/ali")["name"] == "Ali"
    assert db.node_count() == 1
    assert db.remove("people/ali") is None
    assert db.contains("people/ali") is False
    assert db.get("people/ali") is None
    assert db.node_count() == 0
    db.remove("people/never")  # a missing node is no error


def test_stored_text_of_empty_object(db):
    before = int(time.time() * 1000)
    db.put("c/k", "{}")
    after = int(time.time() * 1000)
    text = db.get("c/k")
    stored = json.loads(text)
    assert sorted(stored) == ["_created_unix", "_id", "_key", "_updated_unix"]
    assert stored["_id"] == "c/k" and stored["_key"] == "k"
    assert before <= stored["_updated_unix"] <= after
    assert stored["_created_unix"] == stored["_updated_unix"]
    # The caller's text is kept and the fields are spliced in, not re-serialised.
    assert text.startswith('{"_updated_unix":')


def test_caller_text_survives_splicing(db):
    db.put("c/k", '{ "b" : 1,  "a": 2.50 }')
    text = db.get("c/k")
    assert text.startswith('{ "b" : 1,  "a": 2.50 ,"_updated_unix":')


@pytest.mark.parametrize(
    "slug, payload, key, id_",
    [
        ("plain", "{}", "plain", "plain"),
        ("a/b/c", "{}", "b/c", "a/b/c"),
        ("c/k", '{"_key":"mine","_id":"other"}', "mine", "other"),
    ],
)
def test_key_and_id_fields(db, slug, payload, key, id_):
    db.put(slug, payload)
    stored = load(db, slug)
    assert stored["_key"] == key
    assert stored["_id"] == id_


def test_nested_system_field_names_are_not_top_level(db):
    db.put("c/k", '{"meta":{"_key":"x","_updated_unix":5}}')
    stored = load(db, "c/k")
    assert stored["meta"] == {"_key": "x", "_updated_unix": 5}
    assert stored["_key"] == "k"
    assert stored["_updated_unix"] > 5


def test_created_kept_across_overwrites(db):
    db.put("c/k", '{"v":1,"_created_unix":1234}')
    first = load(db, "c/k")
    assert first["_created_unix"] == 1234
    time.sleep(0.002)
    db.put("c/k", '{"v":2}')
    second = load(db, "c/k")
    assert second["v"] == 2
    assert second["_created_unix"] == 1234
    assert second["_updated_unix"] >= first["_updated_unix"]
    db.put("c/k", '{"v":3,"_created_unix":"explicit"}')
    assert load(db, "c/k")["_created_unix"] == "explicit"


def test_updated_is_always_the_write_time(db):
    db.put("c/k", '{"_updated_unix":1}')
    assert load(db, "c/k")["_updated_unix"] > 1


def test_collection_change_moves_membership(db):
    db.put("x/1", '{"_collection":"alpha"}')
    db.put("x/2", '{"_collection":"alpha"}')
    assert db.collection_names() == ["alpha"]
    db.put("x/1", '{"_collection":"beta"}')
    assert db.collection_names() == ["alpha", "beta"]
    db.put("x/2", '{"_collection":"beta"}')
    assert db.collection_names() == ["beta"]
    db.put("x/3", '{"_collection":7}')  # not a string: no collection
    assert db.collection_names() == ["beta"]
    db.remove("x/1")
    db.remove("x/2")
    assert db.collection_names() == []


@pytest.mark.parametrize(
    "payload, message",
    [
        ("[1,2]", "payload must be a JSON object"),
        ('"text"', "payload must be a JSON object"),
        ("{", None),
        ('{"a":1} x', None),
    ],
)
def test_refused_payloads(db, payload, message):
    with pytest.raises(OSError) as err:
        db.put("c/k", payload)
    if message:
        assert str(err.value) == message
    else:
        assert " at line " in str(err.value) and " column " in str(err.value)
    assert not db.contains("c/k")
    assert db.node_count() == 0


def test_get_returns_stored_text_unchanged(db):
    db.put("c/k", '{"z":"\u00e9\u4e2d","a":[1,2.0,-0]}')
    text = db.get("c/k")
    assert '"z":"\u00e9\u4e2d","a":[1,2.0,-0]' in text


def test_two_in_memory_databases_are_independent():
    a, b = morvane.DB(), morvane.DB()
    a.put("c/k", "{}")
    assert a.contains("c/k") and not b.contains("c/k")
    assert b.node_count() == 0 and b.edge_count() == 0
    assert b.schema_ddl("c") is None


def test_reopen_keeps_stored_timestamps(tmp_path):
    # The log holds the stamped text, so replaying it gives back the very
    # same payloads instead of re-stamping them with the time of the reopen.
    with morvane.DB(str(tmp_path)) as db:
        db.put("c/a", '{"_collection":"c","v":1}')
        db.put("c/b", "{}")
        db.put("c/a", '{"_collection":"c","v":2}')
        before = {s: db.get(s) for s in ("c/a", "c/b")}
    time.sleep(0.005)
    with morvane.DB(str(tmp_path)) as db:
        assert {s: db.get(s) for s in ("c/a", "c/b")} == before
        assert db.collection_names() == ["c"]
