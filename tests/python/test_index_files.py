"""Declared indexes across writes, compaction and reopen: "search.bin" and the HNSW graphs.

Tables are declared through a log written by hand (a CreateTable entry per table), since no
statement can declare them from Python yet.
"""
import json
import os
import struct
import zlib

import morvane

MASK = (1 << 64) - 1


def seahash(data: bytes) -> int:
    def diffuse(x):
        x = (x * 0x6EED0E9DA4D94A4F) & MASK
        x ^= (x >> 32) >> (x >> 60)
        return (x * 0x6EED0E9DA4D94A4F) & MASK

    lanes = [0x16F11FE89B0D677C, 0xB480A793D8E6C86C, 0x6FE2E5AAF078EBC9, 0x14F994A4C5259381]
    for i in range(0, len(data), 8):
        chunk = data[i:i + 8]
        word = int.from_bytes(chunk, "big") if len(chunk) == 8 else int.from_bytes(chunk, "little")
        lanes[(i // 8) % 4] = diffuse(lanes[(i // 8) % 4] ^ word)
    a, b, c, d = lanes
    return diffuse(a ^ b ^ c ^ d ^ len(data))


def node_id(slug: str) -> int:
    return seahash(slug.encode())


# ---- the log, written by hand ------------------------------------------------------------

def frame(payload: bytes) -> bytes:
    length = struct.pack("<I", len(payload))
    return struct.pack("<I", zlib.crc32(length + payload)) + length + payload


def text(s: str) -> bytes:
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def create_table(collection, fulltext=(), bm25=(), vector=(), search=()):
    schema = {"collection": collection, "fields": [],
              "indexes": {"hash": ["_key"], "range": [], "fulltext": list(fulltext), "bm25": list(bm25),
                          "spatial": [], "vector": list(vector), "search": [list(s) for s in search]}}
    return bytes([5]) + text(collection) + text(json.dumps(schema))


def put_vector(slug, field, data):
    return bytes([6]) + text(slug) + text(field) + struct.pack("<I", len(data)) + struct.pack(f"<{len(data)}f", *data)


def put(slug, payload: dict):
    return bytes([0]) + text(slug) + text(json.dumps(payload))


def write_log(path, *entries):
    with open(os.path.join(path, "wal.log"), "wb") as f:
        f.write(b"MVWB" + struct.pack("<I", 1) + b"".join(frame(e) for e in entries))


def append_log(path, *entries):
    with open(os.path.join(path, "wal.log"), "ab") as f:
        f.write(b"".join(frame(e) for e in entries))


# ---- reading "search.bin" ----------------------------------------------------------------

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        assert self.pos + n <= len(self.data), "file ends inside a field"
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        return self.take(self.u("H")).decode("utf-8")


def roaring_values(data):
    """Values of a portable serialized Roaring bitmap that fills `data` exactly."""
    r = Reader(data)
    cookie = r.u("I")
    if cookie & 0xFFFF == 12347:
        size = (cookie >> 16) + 1
        run_flags = r.take((size + 7) // 8)
    else:
        assert cookie == 12346
        size = r.u("I")
        run_flags = bytes((size + 7) // 8)
    heads = [(r.u("H"), r.u("H") + 1) for _ in range(size)]
    if cookie == 12346 or size >= 4:
        r.take(4 * size)
    values = []
    for i, (key, card) in enumerate(heads):
        if run_flags[i // 8] >> (i % 8) & 1:
            for _ in range(r.u("H")):
                start, length = r.u("H"), r.u("H")
                values += [key << 16 | v for v in range(start, start + length + 1)]
        elif card <= 4096:
            values += [key << 16 | r.u("H") for _ in range(card)]
        else:
            words = r.take(8192)
            values += [key << 16 | b * 8 + j for b, byte in enumerate(words) for j in range(8) if byte >> j & 1]
    assert r.pos == len(data) and len(values) == sum(c for _, c in heads)
    return values


def stored_bitmap(r):
    return roaring_values(r.take(r.u("I")))


def parse_search_bin(path):
    return parse_search_bin_bytes(open(path, "rb").read())


def parse_search_bin_bytes(data):
    r = Reader(data)
    assert r.take(8) == b"MVSRCH01"
    out = {}
    for _ in range(r.u("I")):
        name = r.string()
        assert r.take(8) == b"MVSRCH02" and r.u("I") == 2
        fields = [r.string() for _ in range(r.u("H"))]
        nd = r.u("I")
        ids = [r.u("Q") for _ in range(nd)]
        lens = [[r.u("H") for _ in fields] for _ in range(nd)]
        term_map = r.take(r.u("Q"))
        blob = Reader(r.take(r.u("Q")))
        records = []
        while blob.pos < len(blob.data):
            records.append(stored_bitmap(blob))
        term_fields = {}
        for _ in range(r.u("I")):
            term, field = r.string(), r.u("B")
            term_fields[(term, field)] = stored_bitmap(r)
        term_positions = {}
        for _ in range(r.u("I")):
            term, bucket = r.string(), r.u("H")
            term_positions[(term, bucket)] = stored_bitmap(r)
        out[name] = dict(fields=fields, ids=ids, lens=lens, term_map=term_map, records=records,
                         term_fields=term_fields, term_positions=term_positions)
    assert r.pos == len(r.data), "bytes after the last index"
    return out


def ident(path):
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns, open(path, "rb").read()


# ---- search indexes ------------------------------------------------------------------------

DOCS = [
    ("d/1", {"title": "Alpha beta", "body": "red green blue"}),
    ("d/2", {"title": "Gamma", "body": 42}),
    ("d/3", {"title": "Delta", "body": "green green apple"}),
]


def declare_search(path):
    write_log(path,
              create_table("docs", search=[["title"], ["body"]]),
              create_table("notes", search=[["title", "n"]]))


def fill_docs(db):
    for slug, payload in DOCS:
        db.put(slug, json.dumps({"_collection": "docs", **payload}))
    db.put("n/1", json.dumps({"_collection": "notes", "title": "Note one", "n": "first"}))
    db.put("o/1", json.dumps({"_collection": "other", "title": "Not declared"}))


def test_search_bin_written_after_a_replay_and_parsed_field_by_field(tmp_path):
    path = str(tmp_path)
    sbin = os.path.join(path, "search.bin")
    declare_search(path)
    with morvane.DB(path) as db:
        assert not os.path.exists(sbin)  # no search index yet
        fill_docs(db)
        db.remove("d/2")
        db.put("d/2", json.dumps({"_collection": "docs", "title": "Gamma", "body": 42}))
    assert not os.path.exists(sbin)  # writes alone never write the file
    with morvane.DB(path):
        pass
    files = parse_search_bin(sbin)
    assert sorted(files) == ["docs", "notes"]
    docs = files["docs"]
    # The last declared list wins; members in member order (d/2 rejoined last).
    assert docs["fields"] == ["body"]
    assert docs["ids"] == [node_id(s) for s in ("d/1", "d/3", "d/2")]
    assert docs["lens"] == [[3], [3], [0]]
    terms = sorted({t for t, _ in docs["term_fields"]}, key=lambda t: t.encode())
    assert terms == ["apple", "blue", "green", "red"]
    # One bitmap record per term, in byte order of the terms.
    assert docs["records"] == [[1], [0], [0, 1], [0]]
    assert docs["term_fields"] == {("apple", 0): [1], ("blue", 0): [0], ("green", 0): [0, 1], ("red", 0): [0]}
    assert docs["term_positions"] == {("apple", 0): [1], ("blue", 0): [0], ("green", 0): [0, 1], ("red", 0): [0]}
    assert len(docs["term_map"]) > 0
    notes = files["notes"]
    assert notes["fields"] == ["title", "n"] and notes["ids"] == [node_id("n/1")] and notes["lens"] == [[2, 1]]


def test_search_bin_loaded_kept_rebuilt_and_never_stale(tmp_path):
    path = str(tmp_path)
    sbin = os.path.join(path, "search.bin")
    declare_search(path)
    with morvane.DB(path) as db:
        fill_docs(db)
    with morvane.DB(path) as db:
        first = parse_search_bin(sbin)
        db.put("n/2", json.dumps({"_collection": "notes", "title": "Second note"}))
        db.compact()  # rewrites the file with the state in memory
        compacted = ident(sbin)
        notes = parse_search_bin(sbin)["notes"]
        assert notes["ids"] == first["notes"]["ids"] + [node_id("n/2")]
    # A clean reopen, and one that replayed only links, load the file as it is.
    with morvane.DB(path) as db:
        db.link("d/1", "d/3", "cites")
        db.unlink("d/1", "d/3", "cites")
        db.link_meta("d/1", "n/1", "notes", '{"w": 1}')
    assert ident(sbin) == compacted
    with morvane.DB(path) as db:
        assert db.edge_count() == 1
    assert ident(sbin) == compacted
    # A cut file is rebuilt and rewritten.
    with open(sbin, "r+b") as f:
        f.truncate(len(compacted[2]) - 5)
    with morvane.DB(path):
        pass
    rebuilt, saved = parse_search_bin(sbin), parse_search_bin_bytes(compacted[2])
    assert {name: sorted(r["ids"]) for name, r in rebuilt.items()} == \
        {name: sorted(r["ids"]) for name, r in saved.items()}
    # A save that fails removes the old file rather than leaving it behind.
    with morvane.DB(path) as db:
        db.put("d/4", json.dumps({"_collection": "docs", "body": "late words"}))
        os.mkdir(sbin + ".tmp")
        db.compact()
        assert not os.path.exists(sbin)
    os.rmdir(sbin + ".tmp")
    with morvane.DB(path):
        pass
    docs = parse_search_bin(sbin)["docs"]
    assert node_id("d/4") in docs["ids"] and ("late", 0) in docs["term_fields"]


def test_search_bin_takes_over_only_current_declarations(tmp_path):
    path = str(tmp_path)
    sbin = os.path.join(path, "search.bin")
    declare_search(path)
    with morvane.DB(path) as db:
        fill_docs(db)
        db.compact()
    saved = parse_search_bin(sbin)
    assert saved["docs"]["fields"] == ["body"]
    # A file from elsewhere naming the same collections with other fields, or
    # collections no table declares, is not trusted for them.
    other = str(tmp_path / "other")
    os.mkdir(other)
    write_log(other, create_table("docs", search=[["title"]]), create_table("other", search=[["title"]]))
    with morvane.DB(other) as db:
        fill_docs(db)
        db.compact()
    foreign = open(os.path.join(other, "search.bin"), "rb").read()
    open(sbin, "wb").write(foreign)
    with morvane.DB(path):
        pass
    files = parse_search_bin(sbin)
    assert sorted(files) == ["docs", "notes"]
    assert files["docs"]["fields"] == ["body"] and files["notes"]["ids"] == [node_id("n/1")]


# ---- HNSW graphs ---------------------------------------------------------------------------

def snapshot_hnsw(path):
    raw = open(os.path.join(path, "snapshot.json"), "rb").read()[16:]
    return json.loads(raw).get("hnsw_indexes", [])


def test_hnsw_graphs_follow_vectors_into_the_snapshot(tmp_path):
    path = str(tmp_path)
    vectors = {"d/1": [1, 0, 0], "d/2": [0, 1, 0], "n/1": [0, 0, 1], "o/1": [1, 1, 0], "v/9": [0.5, 0.5, 1]}
    write_log(path,
              create_table("docs", vector=["emb"]),
              create_table("notes", vector=["emb"]),
              *[put(s, {"_collection": c}) for s, c in
                (("d/1", "docs"), ("d/2", "docs"), ("n/1", "notes"), ("o/1", "other"))],
              *[put_vector(s, "emb", v) for s, v in vectors.items()],
              put_vector("d/1", "raw", [1, 2]))
    with morvane.DB(path) as db:
        db.remove("d/2")
        db.compact()
    records = snapshot_hnsw(path)
    assert [(r["field"], r["version"], r["m"], r["ef_construction"]) for r in records] == [("emb", 1, 16, 200)]
    graph_ids = {int(k) for k in records[0]["graph"]["nodes"]}
    # Every vector of the field, whatever the collection (or none), except the removed node's.
    assert graph_ids == {node_id(s) for s in ("d/1", "n/1", "o/1", "v/9")}
    append_log(path, put_vector("d/5", "emb", [0.25, 1, 0]))
    with morvane.DB(path) as db:
        db.compact()
    graph_ids = {int(k) for k in snapshot_hnsw(path)[0]["graph"]["nodes"]}
    assert graph_ids == {node_id(s) for s in ("d/1", "n/1", "o/1", "v/9", "d/5")}
