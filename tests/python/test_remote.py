"""Remote read-only mode: a compacted database uploaded to a local S3 server
(moto, signature checking on) and opened with DB.open_s3."""

import json
import os
import re

import pytest

import morvane

pytest.importorskip("boto3")
pytest.importorskip("moto.server")
from s3_server import REGION, Moto, Relay, upload  # noqa: E402


def build_local(path):
    db = morvane.DB(path)
    for i in range(400):
        db.put(f"users/u{i}", json.dumps({"_collection": "users", "name": f"user {i}", "age": i % 50,
                                          "bio": "x" * (i % 300), "tags": ["a", i]}))
    for i in range(100):
        db.put(f"posts/p{i}", json.dumps({"_collection": "posts", "title": f"post {i}", "by": f"users/u{i}"}))
    # Larger than a block: stored as JSON text spanning block boundaries.
    db.put("docs/big", json.dumps({"_collection": "docs", "body": "".join(chr(97 + i % 26) for i in range(150_000))}))
    db.put("loose", json.dumps({"no": "collection"}))
    for i in range(100):
        db.link(f"users/u{i}", f"posts/p{i}", "wrote")
        db.link_meta(f"users/u{i}", f"users/u{(i + 1) % 400}", "follows",
                     json.dumps({"since": 2000 + i, "close": i % 2 == 0, "note": f"n{i}"}))
    db.link("users/u0", "posts/p0", "wrote")  # a parallel edge
    db.link("users/u1", "ghost/none", "wrote")  # an end without a node
    db.execute("CREATE INDEX ON users USING btree (age)")
    db.execute("CREATE INDEX ON users USING gin (name)")
    db.execute("CREATE TABLE items (name TEXT, emb VECTOR)")
    for i in range(60):
        db.execute(f"INSERT INTO items (_key, name, emb) VALUES ('i{i}', 'item {i}', "
                   f"[{i % 7}, {(i * 3) % 11}, {i % 5}, 1.5])")
    db.execute("CREATE INDEX ON items USING hnsw (emb) WITH (m = 6, ef_construction = 40, ef_search = 32)")
    db.compact()
    return db


@pytest.fixture(scope="module")
def remote(tmp_path_factory):
    moto = Moto()
    try:
        moto.make_key()
        moto.s3.create_bucket(Bucket="bkt")
        local_dir = str(tmp_path_factory.mktemp("local") / "db")
        build_local(local_dir).close()
        upload(moto, local_dir, "db")
        # Reopened, the local database reads the same files the remote one does.
        local = morvane.DB(local_dir)
        moto.local_dir = local_dir
        moto.local = local
        yield moto
        local.close()
    finally:
        moto.stop()


def open_remote(moto, url="s3://bkt/db", budget=1 << 26, **kw):
    kw.setdefault("endpoint", moto.endpoint)
    kw.setdefault("allow_http", True)
    return morvane.DB.open_s3(url, moto.key_id, moto.secret, REGION, budget, **kw)


ALL_SLUGS = ([f"users/u{i}" for i in range(400)] + [f"posts/p{i}" for i in range(100)]
             + [f"items/i{i}" for i in range(60)]
             + ["docs/big", "loose", "ghost/none", "users/nobody"])


def assert_same(remote_db, local_db):
    assert local_db.edge_types_from_collection("users") == ["follows", "wrote"]
    for slug in ALL_SLUGS:
        assert remote_db.get(slug) == local_db.get(slug), slug
        assert remote_db.contains(slug) == local_db.contains(slug), slug
    assert remote_db.node_count() == local_db.node_count()
    assert remote_db.edge_count() == local_db.edge_count()
    assert remote_db.collection_names() == local_db.collection_names()
    assert remote_db.edge_schema() == local_db.edge_schema()
    for c in ("users", "posts", "docs", "items", "none"):
        assert remote_db.edge_types_from_collection(c) == local_db.edge_types_from_collection(c)


def test_remote_reads_equal_the_local_database(remote):
    assert remote.local.get("users/u7") is not None
    # Of the payload bytes the open reads the first only, which names the
    # object later reads must come from ("spatial.bin" holds the summaries).
    before = remote.payload_gets()
    open_remote(remote).close()
    assert remote.payload_gets() == before + 1
    for url in ("s3://bkt/db", "s3://bkt/db/", "s3://bkt//db"):
        db = open_remote(remote, url)
        assert_same(db, remote.local)
        db.close()
    # Any number of handles may read one prefix at once.
    a, b = open_remote(remote), open_remote(remote, budget=0)
    assert a.get("docs/big") == b.get("docs/big") == remote.local.get("docs/big")
    assert_same(b, remote.local)
    a.close()
    b.close()


def test_cache_budget_with_and_without_a_directory(remote, tmp_path):
    # Without a directory the budget bounds RAM: 0 keeps one block and still
    # reads correctly.
    db = open_remote(remote, budget=0)
    assert_same(db, remote.local)
    db.close()
    # With one, RAM keeps its own bound: nothing is evicted, so nothing spills
    # even with a spill budget of 0.
    db = open_remote(remote, budget=0, cache_dir=str(tmp_path / "c"))
    assert_same(db, remote.local)
    db.close()
    spill = tmp_path / "c" / "payloads"
    assert spill.is_dir()
    assert [p.name for p in spill.iterdir() if p.name.endswith(".blk")] == []


def test_stale_spill_files_are_not_served(remote, tmp_path):
    spill = tmp_path / "payloads"
    spill.mkdir()
    # Block files of unknown origin, one at a block's full length.
    (spill / "0.blk").write_bytes(b"\0" * 65536)
    (spill / "1.blk").write_bytes(b"short")
    db = open_remote(remote, cache_dir=str(tmp_path))
    assert not (spill / "0.blk").exists() and not (spill / "1.blk").exists()
    assert_same(db, remote.local)
    db.close()


# Every write a handle offers, through the API and through SQL (with and
# without parameters).
REMOTE_WRITES = [
    lambda db: db.put("users/new", "{}"),
    lambda db: db.remove("users/u9"),
    lambda db: db.link("users/u5", "users/u6", "likes"),
    lambda db: db.link_meta("users/u5", "users/u6", "likes", '{"w": 1}'),
    lambda db: db.unlink("users/u0", "posts/p0", "wrote"),
    "INSERT INTO users (_key, name) VALUES ('z', 'z')",
    "INSERT INTO users (_key, name) VALUES ('z1', 'a'), ('z2', 'b')",
    "INSERT INTO items (_key, name, emb) VALUES ('iz', 'x', [1, 2, 3, 4])",
    "UPDATE users SET age = 1 WHERE age = 2",
    "DELETE FROM users WHERE age = 9",
    lambda db: db.execute("DELETE FROM users WHERE age = $1", [9]),
    "INSERT ('users/u5')-[:likes]->('users/u6')",
    "DELETE ('users/u0')-[:wrote]->('posts/p0')",
    "MATCH (p:users) WHERE p.age = 3 INSERT (p)-[:likes]->('posts/p1')",
    "CREATE TABLE fresh (a TEXT)",
    "CREATE INDEX ON users USING btree (name)",
    "REINDEX ON users USING btree (age)",
    "DROP INDEX ON users USING gin (name)",
    "ALTER TABLE items ADD COLUMN c TEXT",
    "DROP TABLE items",
    "BEGIN",
    "SET WAL_SYNC = os",
]


def remote_state(db):
    return (db.node_count(), db.edge_count(), db.edge_schema(), db.collection_names(),
            db.schema_ddl("users"), db.schema_ddl("items"), db.get("users/u9"), db.get("users/u2"),
            db.edge_types_from_collection("users"), [h.payload for h in db.show("SHOW TABLES")],
            hits(db, "SELECT b FROM MATCH ('users/u0')-[:wrote]->(b)"),
            hits(db, "SELECT _key, age FROM users WHERE age = 9"),
            hits(db, "SELECT _key FROM items WHERE name = 'item 3'"))


def test_every_write_on_a_remote_database_is_refused_and_changes_nothing(remote):
    db = open_remote(remote)
    listing = sorted(o["Key"] for o in remote.s3.list_objects_v2(Bucket="bkt")["Contents"])
    before = remote_state(db)
    for write in REMOTE_WRITES:
        call = write if callable(write) else lambda db, sql=write: db.execute(sql)
        with pytest.raises(morvane.FatalError) as e:
            call(db)
        assert str(e.value) == "morvane: cannot write to remote payload store (read-only)", write
        # Not even the open handle's view changed.
        assert remote_state(db) == before, write
    # Compaction has nothing to rewrite there.
    assert db.compact() is None
    assert db.execute("COMPACT") == 0
    assert remote_state(db) == before
    db.close()
    assert sorted(o["Key"] for o in remote.s3.list_objects_v2(Bucket="bkt")["Contents"]) == listing


def test_environment_is_never_consulted(remote, monkeypatch):
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        monkeypatch.setenv(name, "http://127.0.0.1:9")
    monkeypatch.setenv("NO_PROXY", "")
    for name, value in (("AWS_ACCESS_KEY_ID", "junk"), ("AWS_SECRET_ACCESS_KEY", "junk"),
                        ("AWS_SESSION_TOKEN", "junk"), ("AWS_REGION", "xx-junk-1"),
                        ("AWS_DEFAULT_REGION", "xx-junk-1"), ("AWS_ENDPOINT_URL", "http://127.0.0.1:9"),
                        ("AWS_PROFILE", "junk"), ("AWS_CONFIG_FILE", "/nonexistent")):
        monkeypatch.setenv(name, value)
    db = open_remote(remote)
    assert db.get("users/u3") == remote.local.get("users/u3")
    db.close()


def open_error(moto, url="s3://bkt/db", **kw):
    with pytest.raises(OSError) as e:
        open_remote(moto, url, **kw).close()
    return str(e.value)


def test_url_and_client_settings_are_checked(remote):
    for url in ("S3://bkt/db", "s3:/bkt/db", "s3:", "bkt/db"):
        assert open_error(remote, url) == f"expected s3:// URL, got: {url}"
    for bucket in ("bkt?x=1", "b#t", "u@bkt", "BKT", "ab", ""):
        assert open_error(remote, f"s3://{bucket}/db") == f"S3 init: invalid bucket name `{bucket}`"
    for prefix in ("../oth/db", "db/./x", "db/.."):
        assert open_error(remote, f"s3://bkt/{prefix}") == f"S3 init: invalid key prefix `{prefix}`"
    assert "allow_http" in open_error(remote, allow_http=False)
    # Bytes outside the unreserved set are encoded, never reinterpreted.
    assert open_error(remote, "s3://bkt/db%2F..%2Fx") == "no manifest found on remote"
    upload(remote, remote.local_dir, "my db+ü")
    db = open_remote(remote, "s3://bkt/my db+ü/")
    assert db.get("users/u8") == remote.local.get("users/u8")
    db.close()


def test_wrong_secret(remote):
    with pytest.raises(OSError) as e:
        morvane.DB.open_s3("s3://bkt/db", remote.key_id, "not-the-secret-x", REGION, 1 << 20,
                           endpoint=remote.endpoint, allow_http=True)
    assert str(e.value).startswith("checking manifest: ")
    assert "not-the-secret-x" not in str(e.value)


def test_self_signed_tls_is_refused():
    moto = Moto(tls=True)
    try:
        with pytest.raises(OSError) as e:
            morvane.DB.open_s3("s3://bkt/db", "AKIAEXAMPLE", "secret", REGION, 1 << 20,
                               endpoint=moto.endpoint)
        assert str(e.value).startswith("checking manifest: ")
        assert "certificate" in str(e.value).lower()
    finally:
        moto.stop()


def test_cache_dir_that_cannot_be_created(remote, tmp_path):
    (tmp_path / "file").write_text("x")
    msg = open_error(remote, cache_dir=str(tmp_path / "file"))
    assert msg.startswith("creating cache dir: ")


def header(version):
    return b"MVSNAP\0\0" + version.to_bytes(4, "little") + b"\0\0\0\0"


def test_open_failures_and_tolerated_layouts(remote):
    d = remote.local_dir
    with open(os.path.join(d, "snapshot.json"), "rb") as f:
        snap = f.read()
    created_missing = lambda m: {k: v for k, v in m.items() if k != "created_unix"}  # noqa: E731

    def crc_missing(m):
        m["segments"][0].pop("crc32")
        return m

    def size_of(value):
        def f(m):
            m["segments"][0]["size"] = value
            return m
        return f

    def extra(m):
        m["extra"] = [1, 2]
        m["segments"][0]["more"] = {"x": 1}
        return m

    cases = [
        # (prefix, upload arguments, expected error start or None to open)
        ("m1", dict(manifest=created_missing), "parsing manifest: missing field `created_unix`"),
        ("m2", dict(manifest=crc_missing), "parsing manifest: missing field `crc32`"),
        ("m3", dict(manifest=size_of(-1)), "parsing manifest: "),
        ("m4", dict(manifest=size_of(1.5)), "parsing manifest: "),
        ("m5", dict(manifest="not json"), "parsing manifest: "),
        ("m6", dict(manifest=extra), None),
        ("s1", dict(skip={"snapshot.json"}), "fetching snapshot.json: "),
        ("s2", dict(replace={"snapshot.json": header(3) + b"{nope"}), "parsing snapshot: "),
        ("s3", dict(replace={"snapshot.json": header(4) + snap[16:]}),
         "this database was written by a newer morvane (snapshot format v4; this build supports up to v3)"),
        ("t1", dict(skip={"dict.bin"}), "fetching dict.bin: fetching dict.bin: "),
        ("t2", dict(skip={"edgemeta.bin"}), None),
        ("t3", dict(replace={"nodes.bin": b"garbage"}), "loading topology files: "),
    ]
    for prefix, args, expected in cases:
        upload(remote, d, prefix, **args)
        if expected is None:
            open_remote(remote, f"s3://bkt/{prefix}").close()
        else:
            msg = open_error(remote, f"s3://bkt/{prefix}")
            assert msg.startswith(expected), (prefix, msg)
    # A snapshot alone is no database.
    remote.s3.put_object(Bucket="bkt", Key="bare/snapshot.json", Body=snap)
    assert open_error(remote, "s3://bkt/bare") == "no manifest found on remote"
    # Without "edgemeta.bin" the edges stay, without metadata.
    db = open_remote(remote, "s3://bkt/t2")
    assert db.edge_count() == remote.local.edge_count()
    db.close()


def hits_of(found):
    return [(h.slug, h.payload) for h in found]


def hits(db, sql):
    return hits_of(db.query(sql))


# (query, whether its order is defined). Field conditions go through the
# B-tree index of users.age, LIKE through the GIN index loaded from
# "gin.bin", the vector order through the vectors read from the vector file.
QUERIES = [
    ("SELECT * FROM users WHERE age = 7", False),
    ("SELECT _key, name FROM users WHERE age >= 47 AND age < 49 ORDER BY age DESC, name", True),
    ("SELECT name, tags FROM users WHERE age IN (3, 30) ORDER BY name LIMIT 5 OFFSET 2", True),
    ("SELECT _key FROM users WHERE name LIKE 'user 1%7'", False),
    ("SELECT name FROM users WHERE name LIKE '%99%' ORDER BY name", True),
    ("SELECT _key FROM users WHERE name ILIKE 'USER 3%' AND age > 40", False),
    ("SELECT _key FROM users WHERE name LIKE 'nobody%'", False),
    ("SELECT title, by FROM posts WHERE by = 'users/u42'", False),
    ("SELECT * FROM docs", False),
    ("SELECT age, COUNT(*) AS n, MIN(name) AS lo FROM users WHERE age < 4 GROUP BY age ORDER BY age", True),
    ("SELECT COUNT(*) AS n FROM users WHERE name LIKE '%7'", True),
    ("SELECT * FROM items WHERE name = 'item 5'", False),
    ("SELECT _key FROM items ORDER BY emb <-> [3, 4, 1, 1.5] LIMIT 6", True),
    ("SELECT _key, name FROM items ORDER BY emb <=> [1, 0, 0, 0] LIMIT 4", True),
    ("SELECT _key FROM items ORDER BY emb <#> [0, 1, 0, 0]", True),
    ("SELECT b.title FROM MATCH (a:users)-[:wrote]->(b) WHERE a.age = 3", False),
    ("SELECT a.name, e.since, e.note, b.name FROM MATCH (a:users)-[e:follows]->(b) WHERE e.close = true", False),
    ("SELECT b.name FROM MATCH ('users/u1')-[:follows*1..3]->(b)", False),
    ("SELECT b FROM MATCH ('users/u1')-[:wrote]->(b)", False),
    ("SELECT a.name FROM MATCH (a:users)-[:follows]->(b:users) WHERE b.name ILIKE 'USER 5%' ORDER BY a.name", True),
]


def test_queries_give_the_local_rows(remote):
    db = open_remote(remote, budget=1 << 16)
    for sql, ordered in QUERIES:
        want = hits(remote.local, sql)
        assert want or "nobody" in sql, sql
        got = hits(db, sql)
        assert (got if ordered else sorted(got)) == (want if ordered else sorted(want)), sql
        # The same plan: the indexes exist remotely as they do locally.
        assert hits_of(db.explain(sql)) == hits_of(remote.local.explain(sql)), sql
    db.close()


def test_index_parameters_are_kept(remote):
    db = open_remote(remote)
    want = [h.payload for h in remote.local.show("SHOW CREATE TABLE items")]
    assert [h.payload for h in db.show("SHOW CREATE TABLE items")] == want
    assert want[-1] == ('{"ddl":"CREATE INDEX ON items USING hnsw (emb) WITH (m = 6, ef_construction = 40, '
                        'ef_search = 32)"}')
    assert ("Vector Index Scan", "emb top-4 nearest (hnsw, ef_search 32)") in [
        (r["step"], r["detail"]) for r in map(json.loads, (h.payload for h in db.explain("SELECT * FROM items ORDER BY emb <=> [1, 0, 0, 0] LIMIT 4")))]
    db.close()


def test_indexes_answer_without_reading_documents(remote):
    # An index that answers "nothing" reads no document; a condition no index
    # serves reads them (the counter works).
    for sql, served in (("SELECT * FROM users WHERE name LIKE 'nobody%'", True),
                        ("SELECT * FROM users WHERE name ILIKE 'NOBODY%'", True),
                        ("SELECT * FROM users WHERE age = 1000", True),
                        ("SELECT * FROM users WHERE bio LIKE 'nobody%'", False)):
        db = open_remote(remote)
        before = remote.payload_gets()
        assert hits(db, sql) == hits(remote.local, sql) == []
        assert (remote.payload_gets() == before) == served, sql
        db.close()


WORDS = ["graph", "theory", "chess", "river", "stone", "light"]


@pytest.fixture(scope="module")
def scored(remote, tmp_path_factory):
    """A database with BM25, search and HNSW indexes under the prefix "scored"
    (separate: the BM25 index is rebuilt from the documents at open)."""
    path = str(tmp_path_factory.mktemp("scored") / "db")
    db = morvane.DB(path)
    db.execute("CREATE TABLE docs (title TEXT, body TEXT, emb VECTOR)")
    for i in range(80):
        body = " ".join(WORDS[(i * k) % len(WORDS)] for k in range(1, 2 + i % 5))
        db.execute(f"INSERT INTO docs (_key, title, body, emb) VALUES ('d{i}', 'doc {i} {WORDS[i % 6]}', "
                   f"'{body}', [{i % 9}, {(i * 5) % 13}, 1])")
        if i:
            db.link(f"docs/d{i - 1}", f"docs/d{i}", "next")
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    db.execute("CREATE INDEX ON docs USING gin (title)")
    db.compact()
    db.close()
    upload(remote, path, "scored")
    local = morvane.DB(path)
    yield local
    local.close()


SCORED_QUERIES = [
    # (query, whether its order is defined)
    ("SELECT b.title FROM MATCH (a:docs)-[:next]->(b) WHERE BM25(b.body, 'chess') > 0", False),
    ("SELECT a.title FROM MATCH (a:docs)-[:next]->(b) WHERE BM25(a.body, 'river stone') > 0.5", False),
    ("SELECT _key FROM docs WHERE title LIKE '%chess'", False),
    ("SELECT _key FROM docs ORDER BY emb <-> [4, 6, 1] LIMIT 5", True),
    # Score conditions and orders of plain selects.
    ("SELECT * FROM docs WHERE VECTOR_NEAR(emb, [4, 6, 1], 5)", True),
    ("SELECT * FROM docs WHERE SEARCH('graph')", True),
    ("SELECT * FROM docs WHERE SEARCH('chess light')", True),
    ("SELECT * FROM docs WHERE BM25(body, 'theory') > 0", True),
    ("SELECT _key, BM25(body, 'river') AS s FROM docs ORDER BY s DESC LIMIT 7", True),
]


def test_score_queries_give_the_local_rows(remote, scored):
    db = open_remote(remote, "s3://bkt/scored", budget=1 << 16)
    for sql, ordered in SCORED_QUERIES:
        want, got = hits(scored, sql), hits(db, sql)
        assert want, sql
        assert (got if ordered else sorted(got)) == (want if ordered else sorted(want)), sql
    db.close()


# ---- failures of the server and of the objects --------------------------------------------

def read_error(call):
    with pytest.raises(OSError) as e:
        call()
    return str(e.value)


# Reads that need documents: each must fail with the fetch's error, never
# give a row without its document or no row at all.
DOCUMENT_READS = [
    lambda db: db.get("users/u7"),
    lambda db: db.query("SELECT * FROM users WHERE age = 7"),
    lambda db: db.query("SELECT name FROM users WHERE name LIKE 'user 1%'"),
    lambda db: db.query("SELECT b.title FROM MATCH (a:users)-[:wrote]->(b) WHERE a.age = 3"),
    lambda db: db.query("SELECT COUNT(*) AS n FROM users WHERE bio LIKE '%x'"),
]


@pytest.mark.parametrize("damage", ["server stopped", "object deleted", "object replaced by a shorter one"])
def test_documents_that_cannot_be_fetched_are_errors_not_absences(remote, damage):
    prefix = "gone-" + damage.split()[1]
    upload(remote, remote.local_dir, prefix)
    relay = Relay(remote)
    try:
        db = open_remote(remote, f"s3://bkt/{prefix}", endpoint=relay.endpoint)
        if damage == "server stopped":
            relay.stop()
        elif damage == "object deleted":
            remote.s3.delete_object(Bucket="bkt", Key=f"{prefix}/payloads.bin")
        else:
            remote.s3.put_object(Bucket="bkt", Key=f"{prefix}/payloads.bin", Body=b"{}" * 100)
        for read in DOCUMENT_READS:
            msg = read_error(lambda: read(db))
            assert "fetching payloads.bin (bytes " in msg, msg
        # What needs no document still answers.
        assert db.contains("users/u7") and db.node_count() == remote.local.node_count()
        db.close()
    finally:
        relay.stop()


def test_a_payload_file_shorter_than_its_records_is_refused(remote):
    with open(os.path.join(remote.local_dir, "payloads.bin"), "rb") as f:
        payloads = f.read()
    cut = len(payloads) - 1000

    def unlisted(m):
        m["segments"] = [s for s in m["segments"] if s["name"] != "payloads.bin"]
        return m

    for prefix, args, size in (("cut", dict(replace={"payloads.bin": payloads[:cut]}), cut),
                               ("unlisted", dict(manifest=unlisted), 0)):
        upload(remote, remote.local_dir, prefix, **args)
        msg = open_error(remote, f"s3://bkt/{prefix}")
        assert msg.startswith(f"`payloads.bin` is damaged: it holds {size} bytes, but "), msg
        assert "node records run past its end (among them that of `" in msg, msg


def test_a_slow_server_fails_each_request_at_its_deadline(remote):
    # The server answers steadily, 4 bytes a second: the manifest, or every
    # block of documents, would take hours.
    upload(remote, remote.local_dir, "slow")
    deadline = "no complete answer within the timeout of 1 s (each 64 MiB of the answer adds as much again)"
    relay = Relay(remote, slow="manifest.json", lifetime=30)
    try:
        assert open_error(remote, "s3://bkt/slow", endpoint=relay.endpoint, timeout=1) == \
            f"checking manifest: {deadline}"
    finally:
        relay.stop()
    relay = Relay(remote, slow="Range: bytes=0-65535", lifetime=30)
    try:
        db = open_remote(remote, "s3://bkt/slow", endpoint=relay.endpoint, timeout=1)
        assert read_error(lambda: db.get("users/u7")).endswith(f"): {deadline}")
        assert read_error(lambda: db.query("SELECT * FROM users WHERE age = 7")).endswith(f"): {deadline}")
        db.close()
    finally:
        relay.stop()


class Stopped(Exception):
    """What the test's signal handler raises, as Ctrl-C's raises KeyboardInterrupt."""


def test_a_remote_wait_stops_on_ctrl_c(remote):
    # With the default deadline a slow answer keeps the call waiting; the
    # signal's handler runs while it waits, and its exception ends the call.
    import signal

    def handler(signum, frame):
        raise Stopped

    upload(remote, remote.local_dir, "slow")
    old = signal.signal(signal.SIGALRM, handler)
    try:
        for slow in ("manifest.json", "Range: bytes=0-65535"):
            relay = Relay(remote, slow=slow, lifetime=20)
            try:
                db = None
                # The alarm is set just before the call that waits on the slow
                # answer, so a slow open on a loaded machine cannot take it.
                if slow != "manifest.json":
                    db = open_remote(remote, "s3://bkt/slow", endpoint=relay.endpoint)
                with pytest.raises(Stopped):
                    signal.setitimer(signal.ITIMER_REAL, 0.3)
                    if db is None:
                        open_remote(remote, "s3://bkt/slow", endpoint=relay.endpoint)
                    else:
                        db.get("users/u7")
                if db is not None:
                    # The handle stays usable; the block that was being fetched
                    # is not cached.
                    assert db.contains("users/u7")
                    relay.stop()
                    assert "fetching payloads.bin" in read_error(lambda: db.get("users/u7"))
                    db.close()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                relay.stop()
    finally:
        signal.signal(signal.SIGALRM, old)


def flip_last_byte(data):
    return data[:-1] + bytes([data[-1] ^ 1])


@pytest.mark.parametrize("damage, args", [
    ("cut", lambda v: dict(replace={"vectors_emb.bin": v[:-5]})),
    ("emptied", lambda v: dict(replace={"vectors_emb.bin": b""})),
    ("bit flipped", lambda v: dict(replace={"vectors_emb.bin": flip_last_byte(v)})),
    ("deleted", lambda v: dict(skip={"vectors_emb.bin"})),
])
def test_a_damaged_vector_file_is_refused(remote, damage, args):
    with open(os.path.join(remote.local_dir, "vectors_emb.bin"), "rb") as f:
        vectors = f.read()
    prefix = "vec-" + damage.replace(" ", "-")
    upload(remote, remote.local_dir, prefix, **args(vectors))
    msg = open_error(remote, f"s3://bkt/{prefix}")
    want = "`vectors_emb.bin` is missing" if damage == "deleted" else "`vectors_emb.bin` is damaged"
    assert msg.startswith(want), msg


# ---- answers that do not fit what was asked ----------------------------------------------

@pytest.mark.parametrize("endless, announce, at_open", [
    ("snapshot.json", False, "reading snapshot.json: "),
    ("manifest.json", True, "reading manifest: "),
    ("bytes=0-0", False, "fetching payloads.bin (bytes 0-0): "),
    ("bytes=65536-", False, None),
    ("bytes=65536-", True, None),
])
def test_an_answer_longer_than_asked_is_refused_at_once(remote, endless, announce, at_open):
    # The server sends a body that never ends, at full speed: the client hangs
    # up at once rather than hold it.
    upload(remote, remote.local_dir, "endless")
    relay = Relay(remote, endless=endless, announce=announce)
    try:
        if at_open:
            msg = open_error(remote, "s3://bkt/endless", endpoint=relay.endpoint)
            assert msg.startswith(at_open + "the answer is longer than the "), msg
        else:
            db = open_remote(remote, "s3://bkt/endless", endpoint=relay.endpoint)
            msg = read_error(lambda: db.get("docs/big"))
            assert msg.endswith("fetching payloads.bin (bytes 65536-131071): the answer is longer than the "
                                "65536 bytes expected"), msg
            db.close()
        assert relay.sent() < 16 << 20
    finally:
        relay.stop()


def flip_a_late_byte(data):
    return data[:-10] + bytes([data[-10] ^ 1]) + data[-9:]


@pytest.mark.parametrize("retag", [False, True])
def test_an_object_replaced_after_the_open_is_an_error(remote, retag):
    # The server refuses If-Match (412); or, as one that ignores If-Match,
    # answers with another ETag than the open's.
    prefix = f"replaced-{retag}"
    upload(remote, remote.local_dir, prefix)
    with open(os.path.join(remote.local_dir, "payloads.bin"), "rb") as f:
        payloads = f.read()
    relay = Relay(remote, retag=retag)
    try:
        db = open_remote(remote, f"s3://bkt/{prefix}", endpoint=relay.endpoint)
        if not retag:
            remote.s3.put_object(Bucket="bkt", Key=f"{prefix}/payloads.bin", Body=flip_a_late_byte(payloads))
        told = r', now "retagged"\)$' if retag else r' no longer matches\)$'
        for read in (lambda d: d.get("docs/big"), DOCUMENT_READS[4]):
            msg = read_error(lambda: read(db))
            assert re.search(r"fetching payloads\.bin \(bytes \d+-\d+\): the object changed since it was first "
                             r'read \(ETag "[0-9a-f]+"' + told, msg), msg
        db.close()
    finally:
        relay.stop()
    # A new open reads the new object.
    db = open_remote(remote, f"s3://bkt/{prefix}")
    assert db.get("users/u7") == remote.local.get("users/u7")
    db.close()


def test_spilled_blocks_of_a_replaced_object_are_not_served(remote, tmp_path):
    with open(os.path.join(remote.local_dir, "payloads.bin"), "rb") as f:
        payloads = f.read()
    # Another object of the same length, under the same manifest.
    other = payloads.replace(b"user ", b"USER ")
    assert other != payloads
    upload(remote, remote.local_dir, "respill", replace={"payloads.bin": other})
    open_remote(remote, "s3://bkt/respill", cache_dir=str(tmp_path)).close()
    # Every block of that object, spilled under the origin its open wrote.
    for b in range(0, (len(other) + 65535) // 65536):
        (tmp_path / "payloads" / f"{b}.blk").write_bytes(other[b * 65536:(b + 1) * 65536])
    remote.s3.put_object(Bucket="bkt", Key="respill/payloads.bin", Body=payloads)
    db = open_remote(remote, "s3://bkt/respill", cache_dir=str(tmp_path))
    assert_same(db, remote.local)
    db.close()


def test_a_server_that_sends_no_etag_is_refused_at_open(remote):
    # Without an ETag nothing ties a later block to the object the open read.
    upload(remote, remote.local_dir, "untagged")
    relay = Relay(remote, untag=True)
    try:
        msg = open_error(remote, "s3://bkt/untagged", endpoint=relay.endpoint)
        assert "fetching payloads.bin (bytes 0-0): the answer carries no ETag" in msg, msg
    finally:
        relay.stop()


def test_other_bytes_under_the_same_etag_are_an_error(remote):
    # A cache in front of the server answers blocks with another object's
    # bytes (same length) under this object's ETag: a read that meets them
    # fails, never gives the other documents (the users' names differ).
    upload(remote, remote.local_dir, "swapped")
    relay = Relay(remote, swap=("user ", "USER "))
    try:
        db = open_remote(remote, "s3://bkt/swapped", endpoint=relay.endpoint)
        failed = 0
        for read in DOCUMENT_READS:
            try:
                got = read(db)
            except OSError as e:
                assert re.search(r"fetching payloads\.bin \(bytes \d+-\d+\): the record does not match its "
                                 r"checksum", str(e)), e
                failed += 1
                continue
            assert hits_of(got) == hits_of(read(remote.local))
        assert failed == 4
        db.close()
    finally:
        relay.stop()


def test_damaged_spill_files_are_fetched_again(remote, tmp_path):
    with open(os.path.join(remote.local_dir, "payloads.bin"), "rb") as f:
        payloads = f.read()
    upload(remote, remote.local_dir, "respilled")
    open_remote(remote, "s3://bkt/respilled", cache_dir=str(tmp_path)).close()
    # Each block file under the object's own origin, its documents altered.
    damaged = payloads.replace(b"user ", b"USER ")
    for b in range(0, (len(damaged) + 65535) // 65536):
        (tmp_path / "payloads" / f"{b}.blk").write_bytes(damaged[b * 65536:(b + 1) * 65536])
    db = open_remote(remote, "s3://bkt/respilled", cache_dir=str(tmp_path))
    assert_same(db, remote.local)
    db.close()
