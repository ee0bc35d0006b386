import pytest

import morvane


@pytest.fixture
def db():
    d = morvane.DB()
    yield d
    d.close()


def test_link_parallel_edges_and_unlink(db):
    db.link("p/a", "p/b", "knows")
    db.link("p/a", "p/b", "knows")
    assert db.edge_count() == 2
    db.link("p/a", "p/b", "likes")
    assert db.edge_count() == 3
    assert db.unlink("p/a", "p/b", "knows") is None
    assert db.edge_count() == 1
    db.unlink("p/a", "p/b", "nothing")
    assert db.edge_count() == 1


def test_link_meta_and_refusals(db):
    db.link_meta("p/a", "p/b", "rates", '{"w":2.5,"ok":true,"label":"x"}')
    db.link_meta("p/a", "p/b", "rates", "{}")
    db.link_meta("p/a", "p/b", "rates", "[1,2]")
    assert db.edge_count() == 3
    with pytest.raises(OSError) as err:
        db.link_meta("p/a", "p/b", "rates", "{not json")
    assert " at line 1 column " in str(err.value)
    assert db.edge_count() == 3


def test_catalog_calls(db):
    db.put("people/ali", '{"_collection":"people"}')
    db.put("people/sam", '{"_collection":"people"}')
    db.put("cities/rome", '{"_collection":"cities"}')
    db.put("loose/x", "{}")
    db.link("people/ali", "people/sam", "knows")
    db.link("people/ali", "cities/rome", "lives_in")
    db.link("people/sam", "cities/rome", "lives_in")
    db.link("cities/rome", "people/ali", "home_of")
    db.link("people/ali", "ghost/none", "knows")  # target never stored
    db.link("loose/x", "people/ali", "knows")  # source without collection
    assert db.node_count() == 4
    assert db.edge_count() == 6
    assert db.collection_names() == ["cities", "people"]
    assert db.edge_types_from_collection("people") == ["knows", "lives_in"]
    assert db.edge_types_from_collection("cities") == ["home_of"]
    assert db.edge_types_from_collection("nobody") == []
    assert db.edge_schema() == [
        ("cities", "home_of", "people"),
        ("people", "knows", "people"),
        ("people", "lives_in", "cities"),
    ]


def test_remove_takes_edges_with_it(db):
    db.put("p/a", '{"_collection":"p"}')
    db.link("p/a", "p/a", "self")
    db.link("p/a", "p/b", "out")
    db.link("p/c", "p/a", "in")
    db.link("p/b", "p/c", "other")
    assert db.edge_count() == 4
    db.remove("p/a")
    assert db.edge_count() == 1


def test_edge_reaches_node_stored_later(db):
    db.link("people/ali", "people/sam", "knows")
    db.put("people/ali", '{"_collection":"people"}')
    db.put("people/sam", '{"_collection":"people"}')
    assert db.edge_schema() == [("people", "knows", "people")]
