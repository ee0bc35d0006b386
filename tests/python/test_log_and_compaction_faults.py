"""Damaged logs, exact numbers through compaction, overlong names, memory reuse."""
import json
import os

import pytest

import morvane


def listing(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))
            if name != "db.lock"}


def make_logged(path):
    with morvane.DB(path) as db:
        db.put("c/a", '{"v": 1}')
        db.link("c/a", "c/a", "self")


def torn_frame_header(n):
    def damage(log):
        with open(log, "ab") as f:
            f.write(b"\x07" * n)
    return damage


def flipped_magic(i):
    def damage(log):
        with open(log, "r+b") as f:
            b = bytearray(f.read(4))
            b[i] ^= 0x20
            f.seek(0)
            f.write(bytes(b))
    return damage


# (label, damage, opens): a log that opens keeps "c/a", and writes made after
# the open survive the next one; a log that is refused leaves every file as it was.
DAMAGED_LOGS = [("torn frame header of %d bytes" % n, torn_frame_header(n), True) for n in range(1, 8)] + [
    ("magic byte %d flipped" % i, flipped_magic(i), False) for i in range(4)]


@pytest.mark.parametrize("label,damage,opens", DAMAGED_LOGS, ids=[c[0] for c in DAMAGED_LOGS])
def test_damaged_log_files(tmp_path, label, damage, opens):
    path = str(tmp_path)
    make_logged(path)
    damage(os.path.join(path, "wal.log"))
    if not opens:
        before = listing(path)
        with pytest.raises(IOError, match="damaged header"):
            morvane.DB(path)
        assert listing(path) == before
        return
    with morvane.DB(path) as db:
        assert json.loads(db.get("c/a"))["v"] == 1
        db.put("c/b", '{"v": 2}')
    with morvane.DB(path) as db:
        assert json.loads(db.get("c/a"))["v"] == 1
        assert json.loads(db.get("c/b"))["v"] == 2
        assert db.edge_count() == 1
    assert not [n for n in os.listdir(path) if n.startswith("wal.damaged-")]


def test_compaction_keeps_integers_beyond_64_bits(tmp_path):
    path = str(tmp_path)
    doc = {"big": 123456789012345678901234567890, "neg": -99999999999999999999, "u64max": 2**64 - 1,
           "i64min": -2**63, "small": 5, "f": 1.5e300, "s": "12345678901234567890123"}
    with morvane.DB(path) as db:
        db.put("c/big", json.dumps(doc))
        db.put("c/plain", '{"n": 7}')
        db.compact()
        got = json.loads(db.get("c/big"))
        assert {k: got[k] for k in doc} == doc
    with morvane.DB(path) as db:
        got = json.loads(db.get("c/big"))
        assert {k: got[k] for k in doc} == doc
        assert json.loads(db.get("c/plain"))["n"] == 7
        db.compact()
        assert {k: json.loads(db.get("c/big"))[k] for k in doc} == doc


LIMIT = 65535


def test_names_longer_than_the_file_format_holds_are_refused(tmp_path):
    path = str(tmp_path)
    long_name = "n" * (LIMIT + 1)
    fits = "m" * LIMIT
    with morvane.DB(path) as db:
        db.put("c/a", '{"v": 1}')
        log = os.path.getsize(os.path.join(path, "wal.log"))
        refusals = [
            lambda: db.put("c/x", json.dumps({"_collection": long_name})),
            lambda: db.link("c/a", "c/a", long_name),
            lambda: db.link_meta("c/a", "c/a", long_name, '{"w": 1}'),
        ]
        for refuse in refusals:
            with pytest.raises(IOError, match="longer than 65535 bytes"):
                refuse()
        assert os.path.getsize(os.path.join(path, "wal.log")) == log
        assert not db.contains("c/x") and db.edge_count() == 0
        db.put("c/y", json.dumps({"_collection": fits}))
        db.link("c/a", "c/y", fits)
        db.compact()
    with morvane.DB(path) as db:
        assert db.collection_names() == [fits]
        assert db.edge_count() == 1
        assert not any(n.endswith(".tmp") for n in os.listdir(path))


def test_compact_in_memory_reclaims_and_keeps_every_node():
    db = morvane.DB()
    for i in range(3000):
        db.put("c/one", json.dumps({"i": i, "pad": "x" * 500}))
    db.put("c/two", '{"keep": true}')
    db.put("c/gone", "{}")
    db.remove("c/gone")
    for i in range(500):
        db.link("c/%d" % i, "c/one", "t")
        db.unlink("c/%d" % i, "c/one", "t")
    assert db.compact() is None
    assert json.loads(db.get("c/one"))["i"] == 2999
    assert json.loads(db.get("c/two"))["keep"] is True
    assert not db.contains("c/gone")
    assert db.edge_count() == 0
    db.put("c/three", "{}")
    assert db.node_count() == 3
