"""Every kind of index the engine lists (DB._index_kinds()) taken through a
failed COMMIT, a compaction and a reopen, alone on its table: its reads and
the engine's invariants come out as a build from the records gives."""
import json

import pytest

import morvane
from dishes import KINDS, POINT, SETUP, kind_setup

REGISTRY = morvane.DB._index_kinds()


def test_every_kind_has_a_case_and_is_named_once():
    assert len(set(REGISTRY)) == len(REGISTRY)
    assert sorted(REGISTRY) == sorted(KINDS)


def dish(key, name, price, notes, x, y, emb):
    return json.dumps({"_collection": "dishes", "_key": key, "name": name, "price": price, "notes": notes,
                       "loc": json.loads(POINT % (x, y)), "emb": emb})


# Changes of the rows the index follows, by every road a write takes.
WRITES = [
    lambda db, col: db.execute("UPDATE dishes SET price = 9.5, notes = 'smoky butter glaze', name = 'Stew', "
                               "emb = [0, 1, 0.5] WHERE _key = 'soup'"),
    lambda db, col: db.put("dishes/tart", dish("tart", "Tart", 7.0, "cream and pears", 2.36, 48.85, [0.2, 0.9, 0.1])),
    lambda db, col: db.execute("DELETE FROM dishes WHERE _key = 'salad'"),
    lambda db, col: db.remove("dishes/bread"),
    lambda db, col: db.execute("INSERT INTO dishes (_key, name, price, notes, emb) VALUES "
                               "('pie', 'Pie', 4.0, 'leek pie', [0.5, 0.5, 0])"),
]
# Changes of the index itself, after the writes.
SCHEMA_CHANGES = {
    "writes": lambda kind, col: [],
    "rename-column": lambda kind, col: [f"ALTER TABLE dishes RENAME COLUMN {col} TO {col}2"],
    "drop-column": lambda kind, col: [f"ALTER TABLE dishes DROP COLUMN {col}"],
    "rename-table": lambda kind, col: ["ALTER TABLE dishes RENAME TO plates"],
    "drop-index": lambda kind, col: [f"DROP INDEX ON dishes USING {kind} ({col})"],
    "index-again": lambda kind, col: [f"CREATE INDEX ON dishes USING {KINDS[kind][1]}"],
    "drop-table": lambda kind, col: ["DROP TABLE dishes"],
}


def state(db, kind):
    """The kind's reads, every row, and the invariants."""
    db._check_invariants()
    rows = {}
    for q in KINDS[kind][2] + ["SELECT * FROM dishes"]:
        try:
            rows[q] = sorted(h.payload for h in db.query(q))
        except OSError as e:
            rows[q] = str(e)
    return rows, db.schema_ddl("dishes"), db.node_count()


def open_db(where, tmp_path):
    return morvane.DB() if where == "memory" else morvane.DB(str(tmp_path / "db"))


@pytest.mark.parametrize("where", ["memory", "directory"])
@pytest.mark.parametrize("change", sorted(SCHEMA_CHANGES))
@pytest.mark.parametrize("kind", REGISTRY)
def test_a_failed_commit_leaves_the_kind_as_before(tmp_path, kind, change, where):
    col = KINDS[kind][0]
    db = open_db(where, tmp_path)
    for sql in kind_setup(kind) + ["CREATE TABLE z (v INTEGER)", "INSERT INTO z (_key, v) VALUES ('one', 1)"]:
        db.execute(sql)
    before = state(db, kind)
    db.execute("BEGIN")
    for write in WRITES:
        write(db, col)
    for sql in SCHEMA_CHANGES[change](kind, col):
        db.execute(sql)
    db.execute("UPDATE ALL SET v = 'bad' WHERE _key = 'one'")
    with pytest.raises(OSError, match="expected Integer"):
        db.execute("COMMIT")
    assert state(db, kind) == before
    db.close()
    if where == "directory":
        with morvane.DB(str(tmp_path / "db")) as again:
            assert state(again, kind) == before


@pytest.mark.parametrize("compact", [False, True], ids=["log", "compacted"])
@pytest.mark.parametrize("kind", REGISTRY)
def test_the_kind_reads_alike_after_a_compaction_and_a_reopen(tmp_path, kind, compact):
    col = KINDS[kind][0]
    db = morvane.DB(str(tmp_path / "db"))
    for sql in kind_setup(kind):
        db.execute(sql)
    for write in WRITES:
        write(db, col)
    want = state(db, kind)
    if compact:
        db.compact()
        assert state(db, kind) == want
    db.close()
    with morvane.DB(str(tmp_path / "db")) as again:
        assert state(again, kind) == want
        # And it goes on following writes as a fresh build would.
        again.execute("UPDATE dishes SET notes = 'butter leek', price = 1.0 WHERE _key = 'cake'")
        again.remove("dishes/soup")
        after = state(again, kind)
    with morvane.DB(str(tmp_path / "db")) as third:
        assert state(third, kind) == after


def many_dishes(n, first=0):
    rows = ", ".join(f"('d{i}', 'Dish {i % 7}', {i % 11}.5, '{['leek', 'butter', 'cream'][i % 3]} pie {i}', "
                     f"ST_GeomFromGeoJSON('{POINT % (2 + i % 5 / 10, 48 + i % 3 / 10)}'), [{i % 4}, 1, 0])"
                     for i in range(first, first + n))
    return f"INSERT INTO dishes (_key, name, price, notes, loc, emb) VALUES {rows}"


# The node writes by each road, row by row and (past the size at which the
# text indexes are built once at the statement's end) many at a time.
PUT_ROADS = {
    "put-moves-out": [lambda db: db.put("dishes/soup", json.dumps({"_collection": "z", "_key": "soup", "v": 1}))],
    "put-moves-out-and-back": [
        lambda db: db.put("dishes/soup", json.dumps({"_collection": "z", "_key": "soup", "v": 1})),
        lambda db: db.put("dishes/cake", dish("cake", "Cake", 2.0, "leek tart", 2.3, 48.8, [0, 1, 1])),
        lambda db: db.put("dishes/soup", dish("soup", "Soup", 1.0, "cream soup", 2.4, 48.9, [1, 1, 0])),
    ],
    "batch-row-by-row": [lambda db: db.execute(many_dishes(3))],
    "batch-many": [lambda db: db.execute(many_dishes(300)), lambda db: db.execute(many_dishes(300, 150))],
    "update-in-place-few": [lambda db: db.execute("UPDATE dishes SET notes = 'smoky glaze', price = 2.5 "
                                                  "WHERE _key = 'bread'")],
    "update-in-place-many": [lambda db: db.execute(many_dishes(300)),
                             lambda db: db.execute("UPDATE dishes SET notes = 'smoky glaze', name = 'Glazed' "
                                                   "WHERE price > 3")],
}


@pytest.mark.parametrize("road", sorted(PUT_ROADS))
@pytest.mark.parametrize("kind", REGISTRY)
def test_the_kind_follows_each_put_road_as_a_build_would(tmp_path, kind, road):
    db = morvane.DB(str(tmp_path / "db"))
    for sql in kind_setup(kind) + ["CREATE TABLE z (v INTEGER)"]:
        db.execute(sql)
    for write in PUT_ROADS[road]:
        write(db)
    want = state(db, kind)
    db.compact()
    db.close()
    with morvane.DB(str(tmp_path / "db")) as again:
        assert state(again, kind) == want


def reopened(db, tmp_path):
    db.close()
    return morvane.DB(str(tmp_path / "db"))


def fill(sql, kind, col):
    return sql.replace("{kind}", kind).replace("{col}", col).replace("{clause}", KINDS[kind][1])


def failed_commit(*statements):
    def run(db, kind, col, tmp_path):
        db.execute("BEGIN")
        for sql in statements:
            db.execute(fill(sql, kind, col))
        db.execute("UPDATE ALL SET v = 'bad' WHERE _key = 'one'")
        with pytest.raises(OSError, match="expected Integer"):
            db.execute("COMMIT")
        return db
    return run


def statements(*sqls):
    def run(db, kind, col, tmp_path):
        for sql in sqls:
            db.execute(fill(sql, kind, col))
        return db
    return run


# Every way the set of index kinds a node write must call can change, in the
# order a database may live through them; after each, writes by the put and
# INSERT roads must reach every index that follows them.
KIND_SET_CHANGES = [
    ("table", statements(SETUP[0])),
    ("index", statements("CREATE INDEX ON dishes USING {clause}")),
    ("rows", statements(SETUP[-2])),
    ("gist-read", lambda db, kind, col, tmp_path: (db.query("SELECT _key FROM dishes WHERE notes ILIKE '%CREAM%'"), db)[1]),
    ("failed-drop-index", failed_commit("DROP INDEX ON dishes USING {kind} ({col})")),
    ("drop-index", statements("DROP INDEX ON dishes USING {kind} ({col})")),
    ("failed-create-index", failed_commit("CREATE INDEX ON dishes USING {clause}")),
    ("index-again", statements("CREATE INDEX ON dishes USING {clause}")),
    ("rename-table", statements("ALTER TABLE dishes RENAME TO plates", "ALTER TABLE plates RENAME TO dishes")),
    ("rename-column", statements("ALTER TABLE dishes RENAME COLUMN {col} TO {col}2",
                                 "ALTER TABLE dishes RENAME COLUMN {col}2 TO {col}")),
    ("compact", lambda db, kind, col, tmp_path: db.compact() or db),
    ("reopen", lambda db, kind, col, tmp_path: reopened(db, tmp_path)),
    ("failed-drop-table", failed_commit("DROP TABLE dishes")),
    ("drop-column", statements("ALTER TABLE dishes DROP COLUMN {col}")),
    ("drop-table", statements("DROP TABLE dishes")),
    ("table-again", statements(SETUP[0], "CREATE INDEX ON dishes USING {clause}")),
    ("reopen-again", lambda db, kind, col, tmp_path: reopened(db, tmp_path)),
]


@pytest.mark.parametrize("kind", REGISTRY)
def test_writes_reach_the_kind_through_every_change_of_the_kinds_in_use(tmp_path, kind):
    col = KINDS[kind][0]
    db = morvane.DB(str(tmp_path / "db"))
    db.execute("CREATE TABLE z (v INTEGER)")
    db.execute("INSERT INTO z (_key, v) VALUES ('one', 1)")
    for n, (change, run) in enumerate(KIND_SET_CHANGES):
        db = run(db, kind, col, tmp_path)
        db.put(f"dishes/put{n}", dish(f"put{n}", "Soup", 2.0 + n, f"butter cream {change}", 2.35, 48.86, [1, n, 0]))
        if change != "drop-table":
            row = {"name": "'Pie'", "price": f"{n}.5", "notes": f"'leek cream {change}'", "emb": f"[0, 1, {n}]"}
            if change == "drop-column":
                row.pop(col, None)
            db.execute(f"INSERT INTO dishes (_key, {', '.join(row)}) VALUES ('ins{n}', {', '.join(row.values())})")
        db.put(f"plain{n}", json.dumps({"notes": f"butter {n}", "loc": json.loads(POINT % (2.3, 48.8))}))
        # The invariants hold the kept list of kinds a write calls to the
        # kinds with work now, and each kind's indexes to a build.
        state(db, kind)
    db.close()
