"""A directory database survives close, reopen, damage and a killed process."""
import os
import time
import random
import signal
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import morvane

NEWER_SNAPSHOT = (
    "this database was written by a newer morvane (snapshot format v4; this build supports up to v3). "
    "Your data is intact — this is a version check, not corruption.\n"
    "  → Upgrade morvane to the version that wrote it, then open normally.\n"
    "  → Or, to go on with this build: open it with that newer morvane, read its documents and edges out "
    "(db.query(\"SELECT * FROM ALL\") and MATCH), and write them into a new database with this build."
)


def frame(payload: bytes) -> bytes:
    length = struct.pack("<I", len(payload))
    return struct.pack("<I", zlib.crc32(length + payload)) + length + payload


def text(s: str) -> bytes:
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def put_entry(slug: str, payload: str) -> bytes:
    return bytes([0]) + text(slug) + text(payload)


TXN_BEGIN = bytes([11])
TXN_END = bytes([12])



def test_nodes_edges_and_metadata_survive_reopen(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.put("people/ann", '{"name": "Ann", "age": 31}')
        db.put("people/bob", '{"name": "Bob"}')
        db.put("people/bob", '{"name": "Bob", "age": 40}')
        db.put("people/cid", '{"name": "Cid"}')
        db.remove("people/cid")
        db.link("people/ann", "people/bob", "knows")
        db.link("people/ann", "people/bob", "knows")
        db.link_meta("people/bob", "people/ann", "rates", '{"score": 4.5, "ok": true, "note": "x"}')
        db.link("people/bob", "people/ann", "gone")
        db.unlink("people/bob", "people/ann", "gone")
        before = {s: db.get(s) for s in ("people/ann", "people/bob", "people/cid")}
        counts = (db.node_count(), db.edge_count(), db.collection_names(), db.edge_schema())
    with morvane.DB(path) as db:
        assert {s: db.get(s) for s in before} == before
        assert before["people/cid"] is None
        assert (db.node_count(), db.edge_count(), db.collection_names(), db.edge_schema()) == counts
        # Writes after a reopen land in the same log and survive the next one.
        db.put("people/dee", "{}")
    with morvane.DB(path) as db:
        assert db.contains("people/dee") and db.get("people/ann") == before["people/ann"]


def test_lock_is_exclusive_across_handles_and_processes(tmp_path):
    path = str(tmp_path)
    db = morvane.DB(path)
    with pytest.raises(IOError, match="^database is locked by another process$"):
        morvane.DB(path)
    child = [sys.executable, "-c", "import morvane, sys; morvane.DB(sys.argv[1])", path]
    env = dict(os.environ)
    r = subprocess.run(child, capture_output=True, text=True, env=env)
    assert r.returncode != 0 and "database is locked by another process" in r.stderr
    db.close()
    assert subprocess.run(child, env=env).returncode == 0
    morvane.DB(path).close()


@pytest.mark.parametrize("form", ["header", "json"])
def test_newer_snapshot_is_refused(tmp_path, form):
    snap = tmp_path / "snapshot.json"
    if form == "header":
        snap.write_bytes(b"MVSNAP\0\0" + struct.pack("<I", 4) + b"\0" * 4 + b"{}")
    else:
        snap.write_text('{"version": 4}')
    with pytest.raises(IOError) as e:
        morvane.DB(str(tmp_path))
    assert str(e.value) == NEWER_SNAPSHOT


def test_unreadable_snapshot_refuses_open_and_keeps_payloads(tmp_path):
    (tmp_path / "snapshot.json").write_text('{"version": 3, "nodes": [')
    (tmp_path / "payloads.bin").write_bytes(b'{"a":1}')
    with pytest.raises(IOError, match="snapshot.json"):
        morvane.DB(str(tmp_path))
    assert (tmp_path / "payloads.bin").read_bytes() == b'{"a":1}'


def log_bytes(*entries):
    return b"MVWB" + struct.pack("<I", 1) + b"".join(frame(e) for e in entries)


def test_unfinished_transaction_at_the_end_is_dropped_quietly(tmp_path, capfd):
    # What a crash inside COMMIT leaves: no warning, no side file.
    (tmp_path / "wal.log").write_bytes(
        log_bytes(put_entry("c/a", '{"v":1}'), TXN_BEGIN, put_entry("c/b", "{}"), TXN_END,
                  TXN_BEGIN, put_entry("c/c", "{}")))
    with morvane.DB(str(tmp_path)) as db:
        assert db.contains("c/a") and db.contains("c/b") and not db.contains("c/c")
        db.put("c/d", "{}")
    assert capfd.readouterr().err == ""
    assert not [n for n in os.listdir(tmp_path) if n.startswith("wal.damaged-")]
    # The dangling bracket was cut away: the write made after the open replays.
    with morvane.DB(str(tmp_path)) as db:
        assert db.contains("c/d") and not db.contains("c/c")


def test_transaction_started_inside_an_unfinished_one_is_damage(tmp_path, capfd):
    # A group whose end was never written takes in whatever follows it: a
    # later group start does not make that a clean slate.
    unfinished = TXN_BEGIN, put_entry("c/b", "{}"), put_entry("c/c", "{}")
    later = TXN_BEGIN, put_entry("c/d", "{}"), TXN_END, put_entry("c/e", "{}")
    (tmp_path / "wal.log").write_bytes(log_bytes(put_entry("c/a", "{}"), *unfinished, *later))
    with morvane.DB(str(tmp_path)) as db:
        assert [s for s in "abcde" if db.contains("c/" + s)] == ["a"]
        db.put("c/f", "{}")
    err = capfd.readouterr().err
    log = os.path.join(str(tmp_path), "wal.log")
    assert (f"morvane: WAL at `{log}` had a transaction started inside an unfinished one — replayed up to the "
            "unfinished one.\n") in err
    assert "incomplete transaction" not in err
    side = [n for n in os.listdir(tmp_path) if n.startswith("wal.damaged-")]
    assert len(side) == 1
    assert (tmp_path / side[0]).read_bytes() == b"".join(frame(e) for e in unfinished + later)
    with morvane.DB(str(tmp_path)) as db:
        assert [s for s in "abcdef" if db.contains("c/" + s)] == ["a", "f"]


def test_corrupted_frame_keeps_entries_before_it(tmp_path, capfd):
    good = frame(put_entry("c/a", '{"v":1}'))
    bad = bytearray(frame(put_entry("c/b", "{}")))
    bad[10] ^= 0xFF
    after = frame(put_entry("c/c", "{}"))
    (tmp_path / "wal.log").write_bytes(b"MVWB" + struct.pack("<I", 1) + good + bytes(bad) + after)
    with morvane.DB(str(tmp_path)) as db:
        assert db.contains("c/a") and not db.contains("c/b") and not db.contains("c/c")
        db.put("c/later", "{}")
    err = capfd.readouterr().err
    log = os.path.join(str(tmp_path), "wal.log")
    assert (f"morvane: WAL at `{log}` had a corrupted frame — replayed up to last good entry. "
            "Run compact() to clean up.\n") in err
    side = [n for n in os.listdir(tmp_path) if n.startswith("wal.damaged-")]
    assert len(side) == 1 and side[0] in err
    assert (tmp_path / side[0]).read_bytes() == bytes(bad) + after
    with morvane.DB(str(tmp_path)) as db:
        assert db.contains("c/later")
    assert "corrupted frame" not in capfd.readouterr().err


WRITER = textwrap.dedent("""
    import sys, morvane
    db = morvane.DB(sys.argv[1])
    start = int(sys.argv[2])
    i = start
    while True:
        db.put("k/%d" % i, '{"i": %d, "pad": "%s"}' % (i, "x" * (i % 300)))
        if i % 3 == 0:
            db.link("k/%d" % i, "k/%d" % start, "t")
        sys.stdout.write("%d\\n" % i)
        sys.stdout.flush()
        i += 1
""")


def test_killed_writer_loses_no_acknowledged_put(tmp_path):
    path = str(tmp_path / "db")
    rng = random.Random(7)
    next_i = 0
    for _ in range(12):
        proc = subprocess.Popen([sys.executable, "-c", WRITER, path, str(next_i)],
                                stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        acked = []
        target = rng.randint(1, 60)
        for line in proc.stdout:
            acked.append(int(line))
            if len(acked) >= target:
                break
        # Kill while the writer is in the middle of later puts.
        time.sleep(rng.random() * 0.005)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        with morvane.DB(path) as db:
            db._check_invariants()
            for i in acked:
                got = db.get("k/%d" % i)
                assert got is not None, i
                assert ('"i": %d,' % i) in got
            # No partial node: everything present parses and is complete.
            hi = acked[-1] + 50
            for i in range(next_i, hi):
                g = db.get("k/%d" % i)
                if g is not None:
                    assert g.endswith("}") and ('"pad": "%s"' % ("x" * (i % 300))) in g
            next_i = hi
