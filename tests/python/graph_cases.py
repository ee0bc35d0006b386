"""The small graphs of the MATCH, WITH, shortest-path and graph fast-path
tests, each run in memory and reopened after compaction."""
import json
import shutil

import pytest

import morvane

# The databases built in memory, by id. There an answer whose order follows
# storage order is exact; compaction may store members and adjacency lists
# in another order.
IN_MEMORY = set()


def put_graph(db, nodes, edges):
    """Nodes as (slug, body), the collection taken from the slug; edges as
    (src, dst, kind) or (src, dst, kind, metadata or None)."""
    for slug, body in nodes:
        db.put(slug, json.dumps({"_collection": slug.split("/")[0], **body}))
    for src, dst, kind, *meta in edges:
        if not meta or meta[0] is None:
            db.link(src, dst, kind)
        else:
            db.link_meta(src, dst, kind, json.dumps(meta[0]))


def graph_fixtures(build, variants=("memory", "reopened")):
    """The `compacted` and `db` fixtures of a test module: `db` runs each test
    on every variant; "reopened" opens a copy of the compacted database that
    build(db, "memory") made, any other variant is build(db, variant) in
    memory."""

    @pytest.fixture(scope="module")
    def compacted(tmp_path_factory):
        path = str(tmp_path_factory.mktemp("graph") / "g")
        with morvane.DB(path) as d:
            build(d, "memory")
            d.compact()
        return path

    @pytest.fixture(params=variants)
    def db(request, tmp_path, compacted):
        if request.param == "reopened":
            path = str(tmp_path / "g")
            shutil.copytree(compacted, path)
            d = morvane.DB(path)
        else:
            d = morvane.DB()
            build(d, request.param)
            IN_MEMORY.add(id(d))
        yield d
        IN_MEMORY.discard(id(d))
        d.close()

    return compacted, db


def rows(db, sql, params=None):
    """The graph rows of a query, as values (graph rows have no slug)."""
    hits = db.query(sql, params) if params is not None else db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]
