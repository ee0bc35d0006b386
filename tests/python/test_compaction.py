"""DB.compact() folds the log into the snapshot and segment files."""
import json
import os
import shutil
import subprocess
import sys
import zlib

import pytest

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
    for name, text in DOCS:
        db.put("doc/" + name, text)
    for i, (name, _) in enumerate(DOCS):
        db.link_meta("doc/" + name, "p/%d" % i, "cites", json.dumps({"w": i / 4, "n": -i, "tag": "é%d" % i}))
    db.execute("CREATE INDEX ON p USING btree (i)")
    db.execute("CREATE INDEX ON doc USING btree (k)")
    db.execute("CREATE INDEX ON doc USING gin (s)")
    db.execute("CREATE INDEX ON doc USING bm25 (s)")
    db.execute("CREATE TABLE items (name TEXT, emb VECTOR)")
    for i in range(40):
        db.execute(f"INSERT INTO items (_key, name, emb) VALUES ('i{i}', 'item {i}', [{i % 7}, {(i * 3) % 11}, 1.5])")
    db.execute("CREATE INDEX ON items USING hnsw (emb) WITH (m = 6, ef_construction = 40, ef_search = 32)")


# Stored texts as written, each compacted into the binary form (or kept as
# text) and answering the same afterwards: members out of order and repeated,
# nesting, escapes and unicode, numbers of every kind, counts that take two
# bytes, texts too large to encode.
DOCS = [
    ("empty", '{"_collection": "doc"}'),
    ("unsorted", '{"z": 1, "_collection": "doc", "a": {"y": [1, {"b": 2, "a": 3}], "x": {}}, "m": [], "k": 5}'),
    ("repeated", '{"_collection": "doc", "a": 1, "a": {"q": 2}, "b": {"c": 1, "c": {"d": [4]}}, "k": 1, "k": 2}'),
    ("unicode", '{"_collection": "doc", "s": "caf\\u00e9 \\ud83d\\ude00 \\n\\t\\"\\\\\\/ 日本語 über", '
                '"\\u00fcber": true, "ключ": "значение", "k": 3}'),
    ("ints", '{"_collection": "doc", "v": [0, -0, 1, -1, 127, 128, -129, 9223372036854775807, 9223372036854775808, '
             '-9223372036854775808, 18446744073709551615], "k": 4}'),
    ("floats", '{"_collection": "doc", "v": [0.0, -0.0, 1.5, -2.25e-3, 1e2, 1E+2, 5e-324, 1.7976931348623157e308, '
               '1e-400, 0.1, 123456789.125, 12345678901234567890.5], "k": 4}'),
    ("wide", '{"_collection": "doc", "w": [123456789012345678901234567890, -9223372036854775809], "k": 6}'),
    ("deep", '{"_collection": "doc", "d": ' + "[" * 60 + '{"x": null}' + "]" * 60 + ', "k": 7}'),
    ("counts", json.dumps({"_collection": "doc", "arr": list(range(300)),
                           "obj": {"f%03d" % i: i for i in range(200)}, "k": 8})),
    ("large", json.dumps({"_collection": "doc", "s": "river " * 12_000, "k": 9})),
    ("words", '{"_collection": "doc", "s": "the river stone", "b": [true, false, null], "k": 9}'),
]


def answers(db):
    queries = [
        "SELECT * FROM doc",
        "SELECT * FROM p WHERE i >= 10 AND i < 20",
        "SELECT _key, a, v, w FROM doc WHERE k >= 3 ORDER BY k, _key",
        "SELECT _key FROM doc WHERE s LIKE '%日本%'",
        "SELECT _key, BM25(s, 'river') AS r FROM doc ORDER BY r DESC LIMIT 3",
        "SELECT _key FROM items WHERE VECTOR_NEAR(emb, [4, 6, 1], 5)",
        "SELECT a._key, e.w, e.n, e.tag FROM MATCH (a:doc)-[e:cites]->(b) ORDER BY e.n",
    ]
    return [[(h.slug, h.payload) for h in db.query(q)] for q in queries]


def snapshot_of(db):
    nodes = {"p/%d" % i: db.get("p/%d" % i) for i in range(50)}
    nodes.update({"doc/" + name: db.get("doc/" + name) for name, _ in DOCS})
    return (
        {k: (json.loads(v) if v is not None else None) for k, v in nodes.items()}, db.node_count(), db.edge_count(), db.collection_names(), db.edge_schema(),
        db.edge_types_from_collection("p"), answers(db),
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


def test_small_records_past_the_mapped_file_survive_compaction(tmp_path):
    # Records written since the payload file was last mapped are read through
    # windows of several MiB, one batch prepared on other threads while the
    # one before it is written out: a batch that begins in one window and
    # reaches into the next must still find the first. Large records make the
    # mapped part big enough that the small ones after it (more than a window
    # holds, fewer than make the file be mapped again) stay unmapped.
    path = str(tmp_path)
    small = {"u/%d" % i: {"name": "user %d" % i, "age": i % 90, "tags": ["a", "b"]} for i in range(60_000)}

    def stored(db):
        return {s: {k: v for k, v in json.loads(db.get(s)).items() if not k.startswith("_")} for s in small}

    with morvane.DB(path) as db:
        for i in range(48):
            db.put("big/%d" % i, json.dumps({"i": i, "text": "%d-" % i * 350_000}))
        db.compact()
        db.execute("BEGIN")
        for slug, doc in small.items():
            db.put(slug, json.dumps(doc))
        db.execute("COMMIT")
        db.compact()
        assert stored(db) == small
        assert json.loads(db.get("big/47"))["text"] == "47-" * 350_000
    with morvane.DB(path) as db:
        assert stored(db) == small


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


def kinds(text):
    """The document's own fields, every number tagged by how it is written."""
    doc = json.loads(text, parse_int=lambda s: ("int", s), parse_float=lambda s: ("float", s))
    return {k: v for k, v in doc.items() if k not in ("_id", "_key", "_created_unix", "_updated_unix")}


@pytest.mark.parametrize("text", [
    '{"v": -0}',
    '{"a": {"b": [1, -0, 2]}, "s": "x"}',
    '{"s": "-0", "v": [-0.0, -0, 0]}',
])
def test_integer_minus_zero_stays_an_integer_through_compaction(tmp_path, text):
    # The reader takes the integer -0 as the float -0.0; a compacted record
    # must not turn the document's integer into a float. z/1 is compacted
    # while its names are new, z/2 once the first compaction has filed them.
    with morvane.DB(str(tmp_path)) as db:
        db.put("z/1", text)
        before = kinds(db.get("z/1"))
        db.compact()
        db.put("z/2", text)
        db.compact()
        assert kinds(db.get("z/1")) == kinds(db.get("z/2")) == before
    with morvane.DB(str(tmp_path)) as db:
        assert kinds(db.get("z/1")) == kinds(db.get("z/2")) == before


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


def test_two_processes_compacting_the_same_database_write_the_same_files(tmp_path):
    # The engine's maps keep an order of their own, which differs from one
    # process to the next: none of it may reach the files (edge types and
    # metadata texts are numbered in an order the data alone gives).
    source = str(tmp_path / "source")
    with morvane.DB(source) as db:
        n = 300
        for i in range(n):
            db.put("p/%d" % i, json.dumps({"_collection": "p" if i % 3 else "q", "i": i}))
        for i in range(n):
            for j in range(3):
                kind = "t%d" % ((i * 5 + j) % 7)
                to = ("ghost/%d" if (i + j) % 41 == 0 else "p/%d") % ((i * (3 + j) + 1) % n)
                if (i + j) % 9 == 0:
                    db.link_meta("p/%d" % i, to, kind, json.dumps({"w": i, "j": j}))
                else:
                    db.link("p/%d" % i, to, kind)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(morvane.__file__)))
    files = []
    for k in range(2):
        copy = str(tmp_path / ("copy%d" % k))
        shutil.copytree(source, copy)
        subprocess.run([sys.executable, "-c", "import sys, morvane\nwith morvane.DB(sys.argv[1]) as db: db.compact()",
                        copy], check=True, env=env)
        files.append({name: open(os.path.join(copy, name), "rb").read() for name in TOPOLOGY + ["payloads.bin"]})
    for name in files[0]:
        assert files[0][name] == files[1][name], name


def test_compact_in_memory_is_a_no_op():
    with morvane.DB() as db:
        db.put("a/b", "{}")
        assert db.compact() is None and db.contains("a/b")
