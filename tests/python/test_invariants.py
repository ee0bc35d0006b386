"""_check_invariants covers every structure beside the node table: a fault
planted in one of them (as a fault of its upkeep would leave it) is named,
on a sound state kept by writes, and again after a reopen."""
import pytest

import morvane

from dishes import SETUP as DISHES

# The shared table, then writes after the builds, so that each index is kept by its upkeep.
SETUP = DISHES + [
    "UPDATE dishes SET notes = 'smoky leek', name = 'Leek soup' WHERE _key = 'soup'",
    "DELETE FROM dishes WHERE _key = 'salad'",
    "SELECT _key FROM dishes WHERE name = 'Cake'",  # the hash probe is built by a lookup
]

# (planted fault, what the check names)
FAULTS = [
    ("edge-twin", r"edge 0x[0-9a-f]+ -\[\w+\]-> 0x[0-9a-f]+ has more outgoing than incoming entries"),
    ("edge-type-name", r"edge type '\w+~' is kept under id 0x[0-9a-f]+, not under its name's hash"),
    ("vector-length", r"vector store of 'emb' holds vectors of 3 and 4 dimensions"),
    ("graph-link", r"HNSW graph of 'emb': 0x[0-9a-f]+ links 0x[0-9a-f]+, which is not in the graph"),
    ("graph-entry", r"HNSW graph of 'emb': its entry point .* is not a node on the highest layer"),
    ("bm25-text", r"BM25 index of 'notes': term '\w+' of 0x[0-9a-f]+ has frequency 0, a build gives 1"),
    ("gin-text", r"GIN index of 'notes' lists other documents under its trigrams than a build"),
    ("gist-text", r"GiST index of path '\w+' does not hold the text of 0x[0-9a-f]+ as its record has it"),
    ("search-text", r"search index of 'dishes' differs from a build from its members"),
    ("grid-cell", r"spatial grid: level 0 cell \(-?\d+, -?\d+\) lists entries a fresh registration does not"),
    ("hash-probe", r"hash probe of 'name' in collection 0x[0-9a-f]+ counts 2 pairs of a value hash the index holds 1 of"),
]


@pytest.mark.parametrize("kind, report", FAULTS, ids=[k for k, _ in FAULTS])
@pytest.mark.parametrize("where", ["memory", "reopened"])
def test_a_planted_fault_is_named(tmp_path, where, kind, report):
    if where == "memory":
        db = morvane.DB()
    else:
        seed = morvane.DB(str(tmp_path / "db"))
        for sql in SETUP[:-1]:
            seed.execute(sql)
        seed.close()
        db = morvane.DB(str(tmp_path / "db"))
    # The GiST indexes live in memory only, built again when declared.
    again = ["CREATE INDEX ON dishes USING gist (notes)", SETUP[-1]]
    for sql in SETUP if where == "memory" else again:
        (db.query if sql.startswith("SELECT") else db.execute)(sql)
    db._check_invariants()
    assert db._plant_fault(kind)
    with pytest.raises(AssertionError, match=report):
        db._check_invariants()
    db.close()


def test_an_unknown_or_unfit_fault_plants_nothing():
    db = morvane.DB()
    assert not db._plant_fault("no-such-kind")
    assert not db._plant_fault("grid-cell")  # no grid in an empty database
    db._check_invariants()
    with pytest.raises(TypeError, match="_plant_fault"):
        db._plant_fault(3)
    db.close()


def test_dropping_one_declaration_keeps_the_bm25_index_a_build_gives(tmp_path):
    # The index of a field is shared by every table declaring it and holds
    # every node with the field, as the next open builds it: a DROP INDEX of
    # one declaration rebuilds it so, scores included.
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    for sql in ["CREATE TABLE a (body TEXT)", "CREATE TABLE b (body TEXT)",
                "CREATE INDEX ON a USING bm25 (body)", "CREATE INDEX ON b USING bm25 (body)",
                "INSERT INTO a (_key, body) VALUES ('1', 'red fox'), ('2', 'red hen')",
                "INSERT INTO c (_key, body) VALUES ('1', 'blue fox and blue hen')",
                "DROP INDEX ON b USING bm25 (body)"]:
        db.execute(sql)
    db._check_invariants()
    sql = "SELECT _key, BM25(body, 'fox') AS s FROM a ORDER BY s DESC"
    before = [(h.slug, h.payload) for h in db.query(sql)]
    db.close()
    with morvane.DB(path) as again:
        assert [(h.slug, h.payload) for h in again.query(sql)] == before
