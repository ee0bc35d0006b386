import json
import shutil

import pytest

import morvane

# Every edge of type r carries w except one (a string x instead); one edge
# leads to a node that does not exist; c has no age; d's age is a string.
NODES = [("p/a", {"name": "A", "age": 30, "team": "red"}), ("p/b", {"name": "B", "age": 30, "team": "blue"}),
         ("p/c", {"name": "C", "team": "red"}), ("p/d", {"name": "D", "age": "30"}),
         ("t/red", {"name": "Red"}), ("pet/rex", {"name": "Rex", "age": 3})]
EDGES = [("p/a", "p/b", "r", {"w": 1}), ("p/a", "p/c", "r", {"w": 2}), ("p/b", "p/c", "r", {"w": 3}),
         ("p/c", "p/d", "r", {"x": "s"}), ("p/d", "p/gone", "r", {"w": 100}), ("p/d", "p/a", "other", None),
         ("p/a", "pet/rex", "owns", None), ("p/b", "pet/rex", "owns", None), ("p/c", "t/red", "in", None),
         ("p/a", "t/red", "in", None), ("p/b", "p/d", "knows", None), ("p/a", "p/d", "knows", None),
         ("p/a", "p/c", "knows", None)]


def build(db, index=False):
    for slug, body in NODES:
        db.put(slug, json.dumps({"_collection": slug.split("/")[0], **body}))
    for src, dst, kind, meta in EDGES:
        if meta is None:
            db.link(src, dst, kind)
        else:
            db.link_meta(src, dst, kind, json.dumps(meta))
    if index:
        db.execute("CREATE INDEX p_age ON p (age) USING btree")


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("fast") / "g")
    with morvane.DB(path) as d:
        build(d)
        d.compact()
    return path


@pytest.fixture(params=["memory", "reopened"])
def db(request, tmp_path, compacted):
    if request.param == "memory":
        d = morvane.DB()
        build(d)
    else:
        path = str(tmp_path / "g")
        shutil.copytree(compacted, path)
        d = morvane.DB(path)
    yield d
    d.close()


def texts(db, sql):
    hits = db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [h.payload for h in hits]


AGGS = "COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS av, MIN(e.w) AS lo, MAX(e.w) AS hi"


@pytest.mark.parametrize("sql,expected", [
    # 1, 2, 3 and a missing attribute (0.0, counted by AVG); the edge to a
    # missing node is neither counted nor folded
    (f"SELECT {AGGS} FROM MATCH (a:p)-[e:r]->(b)", '{"av":1.5,"hi":3.0,"lo":0.0,"n":4,"s":6.0}'),
    (f"SELECT {AGGS} FROM MATCH (a:t)-[e:r]->(b)", '{"av":null,"hi":null,"lo":null,"n":0,"s":0.0}'),
    (f"SELECT {AGGS} FROM MATCH (a:p)-[e:none]->(b)", '{"av":null,"hi":null,"lo":null,"n":0,"s":0.0}'),
    (f"SELECT SUM(e.w * 2 + 1) AS s FROM MATCH (a:p)-[e:r]->(b)", '{"s":16.0}'),
    (f"SELECT COUNT(*) AS n, SUM(e.w) AS s FROM MATCH (a:p)<-[e:r]-(b)", '{"n":4,"s":6.0}'),
    # an item on e._depth or another variable takes the general path: same answers
    (f"SELECT {AGGS}, SUM(e._depth) AS d FROM MATCH (a:p)-[e:r]->(b)",
     '{"av":1.5,"d":4.0,"hi":3.0,"lo":0.0,"n":4,"s":6.0}'),
    (f"SELECT {AGGS}, MAX(a.age) AS m FROM MATCH (a:p)-[e:r]->(b)",
     '{"av":1.5,"hi":3.0,"lo":0.0,"m":30.0,"n":4,"s":6.0}'),
])
def test_streaming_edge_aggregate(db, sql, expected):
    assert texts(db, sql) == [expected]


def test_streaming_now_is_an_integer(db):
    [row] = texts(db, "SELECT NOW() AS t, COUNT(*) AS n FROM MATCH (a:p)-[e:r]->(b)")
    assert isinstance(json.loads(row)["t"], int)
