"""DB.compact() folds the log into the snapshot and segment files."""
import json
import os
import zlib

import morvane

TOPOLOGY = ["nodes.bin", "adj_fwd.bin", "adj_rev.bin", "idx.bin", "slugs.bin", "dict.bin", "spatial.bin",
            "edgemeta.bin", "collections.bin"]


def fill(db):
    for i in range(50):
        db.put("p/%d" % i, json.dumps({"_collection": "p", "i": i, "name": "n%d" % i, "tags": ["a", i]}))
    db.put("p/3", '{"_collection": "p", "i": 3, "changed": true}')
    db.remove("p/4")
    db.link("p/0", "p/1", "knows")
    db.link("p/0", "p/1", "knows")
    db.link("p/0", "p/2", "likes")
    db.link_meta("p/1", "p/0", "rates", '{"score": 4.5, "ok": false, "note": "fine"}')
    db.link("p/0", "ghost/1", "knows")  # an edge whose end has no node


def snapshot_of(db):
    nodes = {"p/%d" % i: db.get("p/%d" % i) for i in range(50)}
    return (
        {k: (json.loads(v) if v is not None else None) for k, v in nodes.items()},
        db.node_count(), db.edge_count(), db.collection_names(), db.edge_schema(),
        db.edge_types_from_collection("p"),
    )


def test_compact_then_reopen_keeps_everything(tmp_path):
    path = str(tmp_path)
    with morvane.DB(path) as db:
        fill(db)
        before = snapshot_of(db)
        log_before = os.path.getsize(os.path.join(path, "wal.log"))
        assert db.compact() is None
        assert snapshot_of(db) == before
    names = set(os.listdir(path))
    assert {"snapshot.json", "payloads.bin", "wal.log", "field_table.bin", "field_table.bin.1",
            "field_table.bin.2"} | set(TOPOLOGY) <= names
    assert not any(n.endswith(".tmp") for n in names) and "wal.old" not in names
    assert os.path.getsize(os.path.join(path, "wal.log")) == 8 < log_before
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        head, body = f.read(16), f.read()
    assert head[:12] == b"MVSNAP\0\0\3\0\0\0" and int.from_bytes(head[12:], "little") == zlib.crc32(body)
    with morvane.DB(path) as db:
        assert snapshot_of(db) == before
        # Compacted records come back as compact, sorted JSON text.
        assert db.get("p/3") == json.dumps(json.loads(db.get("p/3")), separators=(",", ":"), sort_keys=True)
        db.put("p/99", "{}")
        db.link("p/99", "p/0", "knows")
        db.compact()
        db.compact()
        after = snapshot_of(db)
    with morvane.DB(path) as db:
        assert snapshot_of(db) == after and db.contains("p/99")


def test_records_of_every_size_survive_compaction_byte_for_byte(tmp_path):
    # Small records between ones of a MiB or more, and one larger than the
    # pieces the old payload file is read in, so that records straddle and
    # exceed every read; each carries its own index throughout its text.
    sizes = [10, 700_000, 3, 1_500_000, 90_000] * 4 + [9_000_000, 5]
    docs = {"big/%d" % i: {"i": i, "text": ("%d-" % i) * (n // 3 + 1)} for i, n in enumerate(sizes)}
    path = str(tmp_path)
    with morvane.DB(path) as db:
        for slug, doc in docs.items():
            db.put(slug, json.dumps(doc))
        stored = {s: json.loads(db.get(s)) for s in docs}
        assert all(stored[s]["text"] == doc["text"] for s, doc in docs.items())
        db.compact()
        assert {s: json.loads(db.get(s)) for s in docs} == stored
        db.compact()  # the records are now in the file the engine maps
    with morvane.DB(path) as db:
        assert {s: json.loads(db.get(s)) for s in docs} == stored


def test_many_records_with_new_names_survive_compaction_and_a_second_one(tmp_path):
    # More records than one batch of the rewrite, most of them naming fields
    # no earlier record used, mixed with texts that stay JSON (an integer too
    # wide for 64 bits) and, at the second compaction, records already binary.
    docs = {}
    for i in range(20_000):
        doc = {"n%d" % i: i, "shared": {"k%d" % (i % 37): [i, "s%d" % i]}}
        if i % 1_000 == 7:
            doc["wide"] = 123456789012345678901234567890
        docs["m/%d" % i] = doc
    path = str(tmp_path)
    with morvane.DB(path) as db:
        for slug, doc in docs.items():
            db.put(slug, json.dumps(doc))
        stored = {s: json.loads(db.get(s)) for s in docs}
        db.compact()
        assert {s: json.loads(db.get(s)) for s in docs} == stored
        for i in range(0, 20_000, 3):
            db.put("m/%d" % i, json.dumps({"late%d" % i: i}))
            stored["m/%d" % i] = json.loads(db.get("m/%d" % i))
        db.compact()
        assert {s: json.loads(db.get(s)) for s in docs} == stored
    with morvane.DB(path) as db:
        assert {s: json.loads(db.get(s)) for s in docs} == stored
        assert stored["m/7"]["wide"] == 123456789012345678901234567890


def test_integers_beyond_64_bits_keep_every_digit_wherever_they_stand(tmp_path):
    # Each number is shifted by 0 to 19 bytes of padding; integers that fit
    # 64 bits, long floats and digits inside strings are not wide.
    numbers = [2**64 + 1, 10**19 + 1, -(2**63) - 1, 10**40 + 7, 2**64 - 1, -(2**63), 10**18 + 3]
    texts = []
    for pad in range(20):
        for n in numbers:
            texts.append('{"p": "%s", "n": %d}' % ("x" * pad, n))
        texts.append('{"p": "%s", "f": 0.12345678901234567890123, "s": "123456789012345678901234567890"}'
                     % ("x" * pad))
        texts.append('{"p": "%s", "e": 1234567890123456789012e-3}' % ("x" * pad))
    path = str(tmp_path)
    with morvane.DB(path) as db:
        for i, text in enumerate(texts):
            db.put("w/%d" % i, text)
        stored = [json.loads(db.get("w/%d" % i)) for i in range(len(texts))]
        db.compact()
        after = [db.get("w/%d" % i) for i in range(len(texts))]
    assert [json.loads(t) for t in after] == stored
    with_n = [t for t in after if '"n"' in t]
    assert [json.loads(t)["n"] for t in with_n] == numbers * 20
    assert all(str(n) in t for t, n in zip(with_n, numbers * 20))


def test_large_graph_keeps_every_edge_through_compaction(tmp_path):
    # Enough nodes for the id sort's bucketed path; edge types alternate
    # within each list, and some edges end at ids that name no node.
    n = 6_000

    def edges(db):
        return {(c, t): sorted(h.payload for h in db.query("SELECT a.i, b.i FROM MATCH (a:%s)-[:%s]->(b)" % (c, t)))
                for c in ("p", "q") for t in ("a", "b", "c")}, db.edge_count()

    path = str(tmp_path)
    with morvane.DB(path) as db:
        for i in range(n):
            db.put("p/%d" % i, json.dumps({"_collection": "p" if i % 3 else "q", "i": i}))
        for i in range(n):
            db.link("p/%d" % i, "p/%d" % ((i * 7 + 1) % n), "a")
            db.link("p/%d" % i, "p/%d" % ((i * 13 + 5) % n), "b")
            db.link("p/%d" % i, ("ghost/%d" if i % 50 == 0 else "p/%d") % (i // 2), "c")
        before = edges(db)
        assert before[1] == 3 * n and sum(map(len, before[0].values())) == 3 * n - n // 50
        db.compact()
        assert edges(db) == before
    # "idx.bin" lists the nodes by ascending id, for readers that search it;
    # "nodes.bin" lists each collection's members in their order.
    def file_ids(name, width):
        with open(os.path.join(path, name), "rb") as f:
            body = f.read()[24:]
        return [int.from_bytes(body[k:k + 8], "little") for k in range(0, len(body), width)]
    ids = file_ids("idx.bin", 16)
    assert len(ids) == n + n // 50 and ids == sorted(ids)  # nodes and edge ends
    assert sorted(file_ids("nodes.bin", 32)) == ids
    with morvane.DB(path) as db:
        for c in ("p", "q"):
            got = [json.loads(h.payload)["i"] for h in db.query(f"SELECT i FROM {c}")]
            assert got == sorted(got)
    with morvane.DB(path) as db:
        assert edges(db) == before
        assert db.get("p/5999") is not None and db.collection_names() == ["p", "q"]


def test_compact_in_memory_is_a_no_op():
    with morvane.DB() as db:
        db.put("a/b", "{}")
        assert db.compact() is None and db.contains("a/b")
