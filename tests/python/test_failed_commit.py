"""A COMMIT that fails changes nothing: after the error every read answers as
it did before BEGIN (in memory, in a directory, and once that directory is
opened again), the transaction is over and the next write works."""
import json
import random
import os

import pytest

import morvane

from dishes import POINT, SETUP


def dish(key, name, price, notes, lon, lat, emb):
    return json.dumps({"_collection": "dishes", "_key": key, "name": name, "price": price, "notes": notes,
                       "loc": json.loads(POINT % (lon, lat)), "emb": emb})


# The queue: statements and direct calls that touch every kind of index,
# vectors, edges, their metadata and the schema. Committed alone, it succeeds.
QUEUE = [
    lambda db: db.execute("UPDATE dishes SET price = 9.5, notes = 'smoky butter glaze' WHERE _key = 'soup'"),
    lambda db: db.put("dishes/tart", dish("tart", "Tart", 7.0, "cream and pears", 2.36, 48.85, [0.2, 0.9, 0.1])),
    lambda db: db.link("dishes/tart", "dishes/soup", "pairs"),
    lambda db: db.execute("CREATE INDEX ON dishes USING btree (name)"),
    lambda db: db.link_meta("dishes/soup", "dishes/tart", "pairs", '{"score": 9, "why": "contrast"}'),
    lambda db: db.execute("DELETE FROM dishes WHERE name = 'Salad'"),
    lambda db: db.unlink("dishes/bread", "dishes/soup", "pairs"),
    lambda db: db.execute("INSERT INTO dishes (_key, name, price, notes, emb) VALUES "
                          "('pie', 'Pie', 4.5, 'apple butter', [0.5, 0.5, 0.5]), "
                          "('stew', 'Stew', 12.0, 'slow beef', [0.9, 0.1, 0])"),
    lambda db: db.execute("INSERT ('dishes/pie')-[:pairs {score: 1, why: 'warm'}]->('dishes/stew')"),
    lambda db: db.remove("dishes/bread"),
    lambda db: db.execute("UPDATE dishes SET emb = [0, 0, 1], loc = NULL WHERE _key = 'cake'"),
    lambda db: db.execute("CREATE TABLE sides (name TEXT, notes TEXT)"),
    lambda db: db.execute("INSERT INTO sides (_key, name, notes) VALUES ('fries', 'Fries', 'butter salt')"),
    lambda db: db.put("dishes/soup", dish("soup", "Soup", 8.0, "cream of leek", 2.31, 48.86, [0.7, 0.7, 0])),
    lambda db: db.execute("DROP INDEX ON dishes USING hash (name)"),
    lambda db: db.execute("ALTER TABLE dishes RENAME COLUMN name TO title"),
    lambda db: db.execute("INSERT ('sides/fries')-[:with {n: 1}]->('dishes/stew')"),
]

# Items that are refused only when COMMIT runs them (what the queue before
# them may change is not checked when they are queued), with their error.
FAILING = {
    "a value of the wrong type in a table the statement does not name":
        (lambda db: db.execute("UPDATE ALL SET price = 'cheap' WHERE _key = 'cake'"),
         "invalid value: field 'price': expected Real, got \"cheap\""),
    "a vector of the wrong length":
        (lambda db: db.put("dishes/odd", json.dumps({"_collection": "dishes", "emb": [1, 2]})),
         "vector dimension mismatch for field 'emb': its vectors have 3 dimensions, this one has 2"),
    "an index that does not exist":
        (lambda db: db.execute("DROP INDEX ON dishes USING gin (nosuch)"),
         "invalid value: index on 'nosuch' does not exist for table 'dishes'"),
}

SLUGS = ["dishes/" + k for k in ("soup", "bread", "salad", "cake", "tart", "pie", "stew", "odd")] + ["sides/fries"]

READS = [
    "SELECT * FROM dishes",
    "SELECT _key, emb FROM dishes",
    "SELECT _key FROM dishes WHERE price > 5",
    "SELECT _key FROM dishes WHERE name = 'Soup'",
    "SELECT _key FROM dishes WHERE notes LIKE '%butter%'",
    "SELECT _key FROM dishes WHERE notes ILIKE '%CREAM%'",
    "SELECT _key FROM dishes WHERE name LIKE '%a%'",
    "SELECT _key, BM25(notes, 'butter cream') AS s FROM dishes ORDER BY s DESC",
    "SELECT _key FROM dishes WHERE SEARCH('butter')",
    "SELECT _key, SEARCH_SCORE('cream leek') AS s FROM dishes ORDER BY s DESC",
    "SELECT _key FROM dishes WHERE VECTOR_NEAR(emb, [1, 0, 0], 3)",
    "SELECT _key FROM dishes ORDER BY emb <-> [0, 1, 0] LIMIT 3",
    "SELECT a._key, r.score, r.why, b._key FROM MATCH (a:dishes)-[r:pairs]->(b)",
    "SELECT _key FROM sides",
]
# Rows that come in the order of the node table or of the spatial grid,
# which is no defined order: compared as sets.
UNORDERED = ["SELECT a._key, b._key FROM MATCH (a)-[]->(b)", "SELECT _key FROM ALL",
             "SELECT _key FROM dishes WHERE ST_DWITHIN(loc, POINT(2.35 48.86), 100)"]


def answer(run, sql):
    """The rows, or the error, a read gives."""
    try:
        return [h.payload for h in run(sql)]
    except OSError as e:
        return str(e)


def reads(db):
    """Everything a user can read, each road once."""
    return {
        "get": {s: db.get(s) for s in SLUGS},
        "queries": {q: answer(db.query, q) for q in READS},
        "unordered": {q: sorted(answer(db.query, q)) for q in UNORDERED},
        "plans": {q: answer(db.explain, q) for q in READS[2:12] + UNORDERED[2:]},
        "counts": (db.node_count(), db.edge_count(), db.collection_names(), sorted(db.edge_schema())),
        "schemas": (db.schema_ddl("dishes"), db.schema_ddl("sides")),
        "show": [h.payload for q in ("SHOW TABLES", "SHOW dishes", "SHOW EDGES") for h in db.show(q)],
    }


def without_gist(r):
    return {**r, "plans": {q: p for q, p in r["plans"].items() if "name LIKE" not in q}}


def open_db(kind, tmp_path):
    return morvane.DB() if kind == "memory" else morvane.DB(str(tmp_path / "db"))


@pytest.fixture(params=["memory", "directory"])
def kind(request):
    return request.param


def setup(db):
    for sql in SETUP:
        db.execute(sql)


def test_the_queue_alone_commits_and_changes_every_read(kind, tmp_path):
    db = open_db(kind, tmp_path)
    setup(db)
    before = reads(db)
    db.execute("BEGIN")
    for item in QUEUE:
        item(db)
    db.execute("COMMIT")
    after = reads(db)
    # Each part of the reads moved, so the failing cases compare something.
    assert all(after[k] != before[k] for k in before)
    assert all(after["queries"][q] != before["queries"][q] for q in READS)
    assert all(after["unordered"][q] != before["unordered"][q] for q in UNORDERED)
    db.close()


# Where each failing item goes. Placed first, the vector and the index are
# refused when they are queued (nothing queued before them can change what
# decides it): see test_queue_time_checks.py.
CASES = [(failing, at) for failing in FAILING for at in ("first", "middle", "last")
         if at != "first" or failing.startswith("a value")]


@pytest.mark.parametrize("failing,at", CASES, ids=[f"{f}-{a}" for f, a in CASES])
def test_failed_commit_leaves_every_read_as_before_begin(kind, tmp_path, failing, at):
    db = open_db(kind, tmp_path)
    setup(db)
    before = reads(db)
    fail, message = FAILING[failing]
    place = {"first": 0, "middle": len(QUEUE) // 2, "last": len(QUEUE)}[at]
    queue = QUEUE[:place] + [fail] + QUEUE[place:]
    db.execute("BEGIN")
    for item in queue:
        assert item(db) in (None, 0)
    with pytest.raises(OSError) as err:
        db.execute("COMMIT")
    assert str(err.value) == message
    assert reads(db) == before
    # The transaction is over, and the next write works and lasts.
    with pytest.raises(OSError, match="COMMIT without an active transaction"):
        db.execute("COMMIT")
    db.execute("INSERT INTO dishes (_key, name, price) VALUES ('toast', 'Toast', 2.0)")
    db.execute("DELETE FROM dishes WHERE _key = 'toast'")
    assert reads(db) == before
    if kind == "directory":
        db.close()
        with morvane.DB(str(tmp_path / "db")) as again:
            # GiST indexes live in memory only: a reopened database answers
            # the LIKE they served by a scan.
            assert without_gist(reads(again)) == without_gist(before)
            assert not [f for f in os.listdir(tmp_path / "db") if f.startswith("wal.damaged-")]
    else:
        db.close()


def test_failed_commit_logs_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    setup(db)
    log = os.path.join(path, "wal.log")
    size = os.path.getsize(log)
    db.execute("BEGIN")
    for item in QUEUE:
        item(db)
    db.execute("DROP INDEX ON dishes USING gin (nosuch)")
    with pytest.raises(OSError):
        db.execute("COMMIT")
    # The group is cut away: the log ends where it ended at BEGIN (the zero
    # room ahead of the frames goes with it).
    assert os.path.getsize(log) <= size
    db.put("dishes/toast", '{"_collection": "dishes", "name": "Toast"}')
    db.close()
    with morvane.DB(path) as again:
        assert again.contains("dishes/toast") and not again.contains("dishes/tart")


def grown_db(path):
    """Long member lists and key lists, a graph searched narrowly (its
    answers depend on its exact links) and a node with many edges."""
    db = morvane.DB(path) if path else morvane.DB()
    db.execute("CREATE TABLE v (g INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON v USING btree (g)")
    db.execute("CREATE INDEX ON v USING hnsw (emb) WITH (m = 4, ef_construction = 16, ef_search = 4)")
    rng = random.Random(3)
    # The graph is made with the first vector, and takes the others in
    # statement order (a graph built from a vector file follows the file's
    # index, whose order differs from one database to the next).
    db.execute("INSERT INTO v (_key, g, emb) VALUES ('first', 0, [1, 1, 1, 1, 1, 1, 1, 1])")
    db.execute("INSERT INTO v (_key, g, emb) VALUES " +
               ", ".join(f"('{i}', {i % 3}, {[round(rng.random(), 3) for _ in range(8)]})" for i in range(600)))
    db.execute("BEGIN")
    for i in range(0, 600, 7):
        db.link(f"v/{i}", f"v/{i * 13 % 600}", "n")
    for i in range(60):
        db.link("v/0", f"v/{i * 9}", "hub")
    db.execute("COMMIT")
    return db


def grown_queue(db):
    rng = random.Random(4)
    db.execute("DELETE FROM v WHERE g = 0 AND _key < '2'")
    db.execute("UPDATE v SET g = 2 WHERE g = 1 AND _key > '5'")
    db.execute("INSERT INTO v (_key, g, emb) VALUES " +
               ", ".join(f"('n{i}', 1, {[round(rng.random(), 3) for _ in range(8)]})" for i in range(300)))
    for i in range(0, 60, 4):
        db.unlink("v/0", f"v/{i * 9}", "hub")
    db.link("v/0", "v/n1", "hub")
    db.put("v/5", '{"_collection": "w", "g": 1}')
    db.execute("UPDATE v SET emb = [1, 0, 0, 0, 0, 0, 0, 1] WHERE _key = '7'")


def grown_state(db):
    rng = random.Random(5)
    queries = [[round(rng.random(), 3) for _ in range(8)] for _ in range(25)]
    return ([h.slug for h in db.query("SELECT _key FROM v")],
            [h.slug for h in db.query("SELECT _key FROM v WHERE g = 1")],
            [h.slug for h in db.query("SELECT _key FROM v WHERE g >= 1 AND g <= 2")],
            [[h.slug for h in db.query("SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 5)", [q])] for q in queries],
            [h.payload for h in db.query("SELECT b._key FROM MATCH ('v/0')-[:hub]->(b)")],
            [h.payload for h in db.query("SELECT a._key, b._key FROM MATCH (a:v)-[:n]->(b)")],
            db.edge_count(), db.node_count())


def test_failed_commit_keeps_every_order_and_the_engine_goes_on_alike(kind, tmp_path):
    # Ids taken out of the middle of long member and key lists come back to
    # their places, the graph gets its exact links back (a narrow search
    # would show any other), and edges their order. Afterwards the same
    # queue commits to the same state as on a twin that never failed.
    where = (lambda name: str(tmp_path / name)) if kind == "directory" else (lambda name: None)
    db, twin = grown_db(where("db")), grown_db(where("twin"))
    assert any(h.payload.startswith('{"index":"hnsw"') or "hnsw" in h.payload
               for h in db.explain("SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1, 0, 0, 0, 0, 0, 0, 0], 5)"))
    before = grown_state(db)
    db.execute("BEGIN")
    grown_queue(db)
    db.put("v/odd", '{"_collection": "v", "emb": [1, 2]}')
    with pytest.raises(OSError, match="vector dimension mismatch"):
        db.execute("COMMIT")
    assert grown_state(db) == before
    for d in (db, twin):
        d.execute("BEGIN")
        grown_queue(d)
        d.execute("COMMIT")
    assert grown_state(db) == grown_state(twin) != before
    db.close()
    twin.close()


# A queued row joins existing index keys, then a rename moves the indexes
# (and rewrites every member's record) before a later item fails.
RENAMES = ["ALTER TABLE c RENAME COLUMN n TO m", "ALTER TABLE c RENAME COLUMN h TO g",
           "ALTER TABLE c RENAME COLUMN t TO u", "ALTER TABLE c RENAME TO e"]
RENAME_READS = ["SELECT _key FROM c WHERE n = 1", "SELECT _key, n FROM c ORDER BY n", "SELECT _key FROM c WHERE h = 'x'",
                "SELECT _key FROM c WHERE t LIKE '%pie%'", "SELECT _key, BM25(t, 'pie') AS s FROM c ORDER BY s DESC",
                "SELECT * FROM c"]


@pytest.mark.parametrize("rename", RENAMES)
def test_failed_commit_takes_a_rename_back_with_its_indexes(kind, tmp_path, rename):
    db = open_db(kind, tmp_path)
    for sql in ["CREATE TABLE c (n INTEGER, h TEXT, t TEXT)", "CREATE INDEX ON c USING btree (n)",
                "CREATE INDEX ON c USING hash (h)", "CREATE INDEX ON c USING gin (t)",
                "CREATE INDEX ON c USING bm25 (t)", "CREATE TABLE z (v INTEGER)", "INSERT INTO z (_key, v) VALUES ('one', 1)",
                "INSERT INTO c (_key, n, h, t) VALUES ('a', 1, 'x', 'apple pie'), ('b', 2, 'x', 'pear pie')"]:
        db.execute(sql)
    before = [answer(db.query, q) for q in RENAME_READS]
    db.execute("BEGIN")
    db.execute("INSERT INTO c (_key, n, h, t) VALUES ('q', 1, 'x', 'plum pie')")
    db.execute(rename)
    db.execute("UPDATE ALL SET v = 'bad' WHERE _key = 'one'")
    with pytest.raises(OSError, match="expected Integer"):
        db.execute("COMMIT")
    db._check_invariants()
    assert [answer(db.query, q) for q in RENAME_READS] == before
    db.close()
    if kind == "directory":
        with morvane.DB(str(tmp_path / "db")) as again:
            assert [answer(again.query, q) for q in RENAME_READS] == before


# ---- Random queues -------------------------------------------------------
# Queues drawn from every kind of statement and call (renames of a column and
# of a table, ALTER ADD and DROP COLUMN, CREATE and DROP INDEX of each kind,
# DROP TABLE, direct calls), with an item that fails at COMMIT anywhere in
# them. The database is the same from draw to draw: any trace a failed
# COMMIT leaves piles up and shows in a later draw.

RANDOM_SETUP = [
    "CREATE TABLE c (n INTEGER, h TEXT, t TEXT, loc GEO, emb VECTOR)",
    "CREATE INDEX ON c USING btree (n)",
    "CREATE INDEX ON c USING hash (h)",
    "CREATE INDEX ON c USING gin (t)",
    "CREATE INDEX ON c USING gist (t)",
    "CREATE INDEX ON c USING bm25 (t)",
    "CREATE INDEX ON c USING search (h, t)",
    "CREATE INDEX ON c USING spatial (loc)",
    "CREATE INDEX ON c USING hnsw (emb)",
    "CREATE TABLE d (n INTEGER, t TEXT)",
    "CREATE INDEX ON d USING btree (n)",
    "CREATE INDEX ON d USING gin (t)",
    # The failing item's table: no drawn item touches it.
    "CREATE TABLE z (v INTEGER)",
    "INSERT INTO z (_key, v) VALUES ('one', 1)",
]
WORDS = ["leek", "butter", "cream", "crust", "pear", "smoky"]


def random_row(rng, k):
    return (k % 4, f"h{k % 3}", f"{rng.choice(WORDS)} {rng.choice(WORDS)}",
            POINT % (round(2 + rng.random(), 3), round(48 + rng.random(), 3)),
            [round(rng.random(), 2) for _ in range(3)])


def random_setup(db, rng):
    for sql in RANDOM_SETUP:
        db.execute(sql)
    rows = [random_row(rng, k) for k in range(12)]
    db.execute("INSERT INTO c (_key, n, h, t, loc, emb) VALUES " + ", ".join(
        f"('k{k}', {n}, '{h}', '{t}', ST_GeomFromGeoJSON('{loc}'), {emb})" for k, (n, h, t, loc, emb) in enumerate(rows)))
    db.execute("INSERT INTO d (_key, n, t) VALUES " +
               ", ".join(f"('k{k}', {k % 3}, '{WORDS[k % 6]} pie')" for k in range(6)))
    for k in range(0, 12, 3):
        db.link(f"c/k{k}", f"c/k{(k + 1) % 12}", "next")
        db.link(f"d/k{k % 6}", f"c/k{k}", "to")


class Names:
    """The names a queue has made so far: later items use them."""

    def __init__(self):
        self.table = "c"
        self.cols = {c: c for c in ("n", "h", "t", "loc", "emb")}
        self.d = True
        self.added = []


INDEX_KINDS = [("btree", "n"), ("hash", "h"), ("gin", "t"), ("gist", "t"), ("bm25", "t"), ("spatial", "loc"),
               ("hnsw", "emb"), ("search", "t"), ("btree", "t"), ("hash", "n"), ("gin", "h")]


def random_item(rng, names):
    """One drawn item: a call on the database."""
    c, tbl = names.cols, names.table
    k = rng.randrange(16)
    n, h, t, loc, emb = random_row(rng, rng.randrange(8))
    kind = rng.randrange(15)
    if kind == 0:
        return lambda db: db.execute(f"INSERT INTO {tbl} (_key, {c['n']}, {c['h']}, {c['t']}, {c['loc']}, {c['emb']}) "
                                     f"VALUES ('k{k}', {n}, '{h}', '{t}', ST_GeomFromGeoJSON('{loc}'), {emb})")
    if kind == 1:
        return lambda db: db.execute(f"UPDATE {tbl} SET {c['n']} = {n}, {c['t']} = '{t}' WHERE _key = 'k{k}'")
    if kind == 2:
        return lambda db: db.execute(f"DELETE FROM {tbl} WHERE {c['n']} = {n} AND _key > 'k{k}'")
    if kind == 3:
        doc = {"_collection": tbl, c["n"]: n, c["h"]: h, c["t"]: t, c["emb"]: emb}
        return lambda db: db.put(f"{tbl}/k{k}", json.dumps(doc))
    if kind == 4:
        return lambda db: db.remove(f"{tbl}/k{k}")
    if kind == 5:
        a, b = f"{tbl}/k{k}", f"{tbl}/k{rng.randrange(16)}"
        return rng.choice([lambda db: db.link(a, b, "next"), lambda db: db.unlink(a, b, "next"),
                           lambda db: db.link_meta(a, b, "next", json.dumps({"w": n}))])
    if kind == 6:
        col = rng.choice(list(c))
        now = c[col]
        c[col] = now + "x"
        return lambda db: db.execute(f"ALTER TABLE {tbl} RENAME COLUMN {now} TO {now}x")
    if kind == 7:
        names.table = tbl + "x"
        return lambda db: db.execute(f"ALTER TABLE {tbl} RENAME TO {tbl}x")
    if kind == 8:
        col = f"a{k}"
        names.added.append(col)
        return lambda db: db.execute(f"ALTER TABLE {tbl} ADD COLUMN {col} TEXT")
    if kind == 9:
        col = rng.choice(names.added + ["h", "t", "loc"])
        col = c.get(col, col)
        return lambda db: db.execute(f"ALTER TABLE {tbl} DROP COLUMN {col}")
    if kind in (10, 11):
        method, field = rng.choice(INDEX_KINDS)
        verb = "CREATE" if kind == 10 else "DROP"
        return lambda db: db.execute(f"{verb} INDEX ON {tbl} USING {method} ({c[field]})")
    if kind == 12:
        if names.d:
            names.d = False
            return lambda db: db.execute("DROP TABLE d")
        return lambda db: db.execute("INSERT INTO d (_key, n) VALUES ('x', 1)")
    if kind == 13:
        return lambda db: db.execute(f"INSERT ('{tbl}/k{k}')-[:pairs {{w: {n}}}]->('{tbl}/k{rng.randrange(16)}')")
    return lambda db: db.execute(f"INSERT INTO d (_key, n, t) VALUES ('k{k}', {n}, '{t}')")


FAIL_AT_COMMIT = lambda db: db.execute("UPDATE ALL SET v = 'bad' WHERE _key = 'one'")  # noqa: E731

RANDOM_READS = [
    "SELECT * FROM c", "SELECT * FROM d", "SELECT _key, emb FROM c",
    "SELECT _key FROM c WHERE n = 1", "SELECT _key FROM c WHERE n >= 1 AND n < 3", "SELECT _key, n FROM c ORDER BY n",
    "SELECT _key FROM c WHERE h = 'h1'", "SELECT _key FROM d WHERE n = 1",
    "SELECT _key FROM c WHERE t LIKE '%butter%'", "SELECT _key FROM d WHERE t LIKE '%pie%'",
    "SELECT _key, BM25(t, 'butter cream') AS s FROM c ORDER BY s DESC, _key",
    "SELECT _key FROM c WHERE SEARCH('leek')", "SELECT _key FROM c ORDER BY emb <-> [1, 0, 0] LIMIT 4",
    "SELECT a._key, b._key FROM MATCH (a:c)-[:next]->(b)",
]
RANDOM_UNORDERED = ["SELECT _key FROM ALL", "SELECT a._key, b._key FROM MATCH (a)-[]->(b)",
                    "SELECT _key FROM c WHERE ST_DWITHIN(loc, POINT(2.5 48.5), 100000)"]


def random_reads(db):
    return {
        "queries": {q: answer(db.query, q) for q in RANDOM_READS},
        "unordered": {q: sorted(answer(db.query, q)) for q in RANDOM_UNORDERED},
        "counts": (db.node_count(), db.edge_count(), db.collection_names()),
        "schemas": [db.schema_ddl(t) for t in ("c", "d", "z")],
    }


def test_random_failed_commits_leave_every_read_and_index_as_before(kind, tmp_path):
    rng = random.Random(78)
    db = open_db(kind, tmp_path)
    random_setup(db, rng)
    before = random_reads(db)
    db._check_invariants()
    for draw in range(60):
        names = Names()
        queue = [random_item(rng, names) for _ in range(rng.randrange(1, 9))]
        queue.insert(rng.randrange(len(queue) + 1), FAIL_AT_COMMIT)
        db.execute("BEGIN")
        for item in queue:
            try:
                item(db)
            except OSError:
                pass  # refused when queued; the transaction goes on without it
        # The failing item, or a drawn one that COMMIT refuses before it.
        with pytest.raises(OSError):
            db.execute("COMMIT")
        db._check_invariants()
        assert random_reads(db) == before, f"draw {draw}"
    db.close()
    if kind == "directory":
        with morvane.DB(str(tmp_path / "db")) as again:
            again._check_invariants()
            assert random_reads(again) == before
