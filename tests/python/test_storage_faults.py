"""Damage, growth and misuse of a directory database: damaged files are
refused with the file named and nothing changed, reopens do not grow the
files, inherited handles and planted links write nothing."""
import gc
import json
import os
import re
import resource
import signal
import subprocess
import sys
import time
import zlib

import pytest

import morvane

FIELD_TABLES = ["field_table.bin", "field_table.bin.1", "field_table.bin.2"]


def compacted(path, extra_puts=0):
    """A compacted database of three nodes, two edges and two vectors, plus
    `extra_puts` logged puts after the compaction."""
    with morvane.DB(path) as db:
        db.put("acct/a", json.dumps({"_collection": "acct", "balance": 100, "owner": "alice"}))
        db.put("acct/b", json.dumps({"_collection": "acct", "balance": 7, "owner": "bob"}))
        db.put("city/r", json.dumps({"_collection": "city", "name": "rome"}))
        db.link("acct/a", "city/r", "lives_in")
        db.link("acct/b", "city/r", "lives_in")
        db.execute("CREATE TABLE item (emb VECTOR)")
        db.execute("INSERT INTO item (_key, emb) VALUES ('v1', [1, 2, 3]), ('v2', [4, 5, 6])")
        db.compact()
        for i in range(extra_puts):
            db.put("acct/x%d" % i, json.dumps({"_collection": "acct", "pad": "x" * 1000}))


def state(path):
    with morvane.DB(path) as db:
        return ({s: json.loads(db.get(s)) for s in ("acct/a", "acct/b", "city/r")}, db.edge_count(),
                sorted(db.collection_names()))


def flip(path, name, at):
    """Flips the low bit of the byte at `at` (negative: from the end)."""
    p = os.path.join(path, name)
    data = bytearray(open(p, "rb").read())
    data[at] ^= 1
    open(p, "wb").write(bytes(data))


def flip_in_text(path, name, text):
    p = os.path.join(path, name)
    data = open(p, "rb").read()
    at = data.index(text.encode())
    flip(path, name, at + 1)


def zero_crc(path, name):
    p = os.path.join(path, name)
    data = bytearray(open(p, "rb").read())
    data[12:16] = b"\0\0\0\0"
    open(p, "wb").write(bytes(data))


def remove(path, *names):
    for n in names:
        os.remove(os.path.join(path, n))


def truncate(path, name, keep):
    p = os.path.join(path, name)
    data = open(p, "rb").read()
    open(p, "wb").write(data[:keep(len(data))])


# (label, damage, words the refusal must contain)
DAMAGE = [
    ("snapshot flag name bit", lambda p: flip_in_text(p, "snapshot.json", "is_disk_backed"),
     ["snapshot.json", "checksum"]),
    ("snapshot other flag name bit", lambda p: flip_in_text(p, "snapshot.json", "topology_in_files"),
     ["snapshot.json", "checksum"]),
    ("older snapshot, disk flag lost",
     lambda p: (flip_in_text(p, "snapshot.json", "is_disk_backed"), zero_crc(p, "snapshot.json")),
     ["snapshot.json", "payloads"]),
    ("older snapshot, topology flag lost",
     lambda p: (flip_in_text(p, "snapshot.json", "topology_in_files"), zero_crc(p, "snapshot.json")),
     ["snapshot.json", "nodes.bin"]),
    ("slug byte", lambda p: flip(p, "slugs.bin", -1), ["slugs.bin", "checksum"]),
    ("collection name byte", lambda p: flip(p, "dict.bin", -3), ["dict.bin", "checksum"]),
    ("adjacency byte", lambda p: flip(p, "adj_fwd.bin", -1), ["adj_fwd.bin", "checksum"]),
    ("node record byte", lambda p: flip(p, "nodes.bin", 30), ["nodes.bin", "checksum"]),
    ("edge metadata byte", lambda p: flip(p, "edgemeta.bin", -1), ["edgemeta.bin", "checksum"]),
    ("every field table lost", lambda p: remove(p, *FIELD_TABLES), FIELD_TABLES),
    ("every field table damaged", lambda p: [flip(p, n, -1) for n in FIELD_TABLES], FIELD_TABLES),
    ("payloads cut short", lambda p: truncate(p, "payloads.bin", lambda n: n - 5),
     ["payloads.bin", "run past its end"]),
    ("payloads missing", lambda p: remove(p, "payloads.bin"), ["payloads.bin"]),
    ("nodes file missing", lambda p: remove(p, "nodes.bin"), ["nodes.bin", "os error 2"]),
    ("slugs magic damaged", lambda p: flip(p, "slugs.bin", 0), ["slugs.bin", "magic"]),
    # After a compaction the log no longer holds the vectors: without them a
    # nearest-neighbour search would silently rank other nodes.
    ("vectors cut short", lambda p: truncate(p, "vectors_emb.bin", lambda n: n - 5), ["vectors_emb.bin", "damaged"]),
    ("vectors emptied", lambda p: truncate(p, "vectors_emb.bin", lambda n: 0), ["vectors_emb.bin", "damaged"]),
    ("vector bit", lambda p: flip(p, "vectors_emb.bin", -1), ["vectors_emb.bin", "damaged"]),
    ("vectors missing", lambda p: remove(p, "vectors_emb.bin"), ["vectors_emb.bin", "missing"]),
]


@pytest.mark.parametrize("damage,words", [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_file_refuses_open_and_changes_nothing(tmp_path, damage, words):
    path = str(tmp_path)
    compacted(path)
    damage(path)
    before = {n: open(os.path.join(path, n), "rb").read() for n in os.listdir(path) if n != "db.lock"}
    with pytest.raises(IOError) as e:
        morvane.DB(path)
    for w in words:
        assert w in str(e.value)
    assert path in str(e.value)
    after = {n: open(os.path.join(path, n), "rb").read() for n in os.listdir(path) if n != "db.lock"}
    assert after == before


@pytest.mark.parametrize("names", [["snapshot.json"], ["nodes.bin", "slugs.bin", "dict.bin"]])
def test_files_without_checksums_still_open(tmp_path, names):
    path = str(tmp_path)
    compacted(path)
    expected = state(path)
    for n in names:
        zero_crc(path, n)
    assert state(path) == expected


def test_reopen_does_not_grow_payloads(tmp_path):
    path = str(tmp_path)
    compacted(path, extra_puts=20)
    sizes = []
    for _ in range(4):
        with morvane.DB(path) as db:
            assert db.node_count() == 25 and len(db.get("acct/x19")) > 1000
        sizes.append(os.path.getsize(os.path.join(path, "payloads.bin")))
    assert len(set(sizes)) == 1, sizes
    # Writes after such a reopen land behind every referenced record.
    with morvane.DB(path) as db:
        db.put("acct/new", json.dumps({"_collection": "acct", "v": 1}))
    with morvane.DB(path) as db:
        assert json.loads(db.get("acct/x0"))["pad"] == "x" * 1000
        assert json.loads(db.get("acct/new"))["v"] == 1
    assert state(path)[0]["acct/a"]["owner"] == "alice"


def test_handle_inherited_through_fork_refuses_and_writes_nothing(tmp_path):
    path = str(tmp_path)
    db = morvane.DB(path)
    db.put("c/a", "{}")
    log = os.path.join(path, "wal.log")
    size = os.path.getsize(log)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        out = []
        for call in (lambda: db.put("c/b", "{}"), lambda: db.get("c/a"), lambda: db.remove("c/a"),
                     lambda: db.compact(), lambda: db.node_count()):
            try:
                call()
                out.append("ran")
            except OSError as e:
                out.append("fork" in str(e))
        second = morvane.DB.__new__(morvane.DB)  # an unopened handle: nothing to refuse
        del second
        db.close()
        out.append(repr(db))
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    got = json.loads(os.read(r, 4096).decode())
    os.close(r)
    os.waitpid(pid, 0)
    assert got == [True] * 5 + ["DB(closed)"]
    assert os.path.getsize(log) == size
    db.put("c/c", "{}")
    assert db.contains("c/a") and not db.contains("c/b")
    db.close()
    with morvane.DB(path) as again:
        assert again.node_count() == 2


def test_handle_dropped_in_forked_child_writes_nothing(tmp_path):
    path = str(tmp_path)
    db = morvane.DB(path)
    db.put("c/a", json.dumps({"v": 1}))
    before = {n: os.path.getsize(os.path.join(path, n)) for n in os.listdir(path)}
    pid = os.fork()
    if pid == 0:
        global_db = db
        del global_db
        gc.collect()
        os._exit(0)
    os.waitpid(pid, 0)
    assert {n: os.path.getsize(os.path.join(path, n)) for n in os.listdir(path)} == before
    assert json.loads(db.get("c/a"))["v"] == 1
    db.close()


def test_a_forked_child_does_not_keep_the_directory_locked(tmp_path):
    path = str(tmp_path)
    db = morvane.DB(path)
    db.put("c/a", "{}")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child lives on with its inherited handle, as a pre-fork worker
        # does; while the parent holds the lock, the child cannot take it.
        os.close(r)
        try:
            morvane.DB(path)
            out = b"opened"
        except OSError as e:
            out = str(e).encode()
        os.write(w, out)
        time.sleep(30)
        os._exit(0)
    os.close(w)
    try:
        assert os.read(r, 4096) == b"database is locked by another process"
        db.close()
        with morvane.DB(path) as again:
            assert again.contains("c/a")
            # Between unrelated processes the lock still holds.
            probe = subprocess.run([sys.executable, "-c", f"import morvane; morvane.DB({path!r})"],
                                   capture_output=True, text=True, env=dict(os.environ))
            assert "database is locked by another process" in probe.stderr
    finally:
        os.close(r)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


@pytest.mark.parametrize("at_limit", [False, True], ids=["at once", "at the descriptor limit"])
def test_a_parent_reopens_right_after_forking(tmp_path, at_limit):
    # The lock belongs to the process that took it: children that live on
    # (started at once, or while this process had no descriptor to spare)
    # never hold it, so closing right after fork() frees the directory.
    path = str(tmp_path)
    db = morvane.DB(path)
    children = []
    try:
        for attempt in range(20):
            fillers = []
            limits = resource.getrlimit(resource.RLIMIT_NOFILE)
            if at_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max(map(int, os.listdir("/proc/self/fd"))) + 8,
                                                            limits[1]))
                try:
                    while True:
                        fillers.append(os.open("/dev/null", os.O_RDONLY))
                except OSError:
                    pass
            pid = os.fork()
            if pid == 0:
                time.sleep(60)
                os._exit(0)
            children.append(pid)
            for fd in fillers:
                os.close(fd)
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
            db.close()
            db = morvane.DB(path)
            db.put(f"c/{attempt}", "{}")
        # One process still opens the directory once at a time.
        with pytest.raises(OSError, match="database is locked by another process"):
            morvane.DB(path)
        assert db.node_count() == 20
    finally:
        for pid in children:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        db.close()


def test_closing_an_inherited_handle_keeps_the_childs_own_lock(tmp_path):
    # A child opens the directory once the parent let go, then drops the
    # handle it inherited: its own lock stays, and goes with its own handle.
    path = str(tmp_path)
    db = morvane.DB(path)
    r, w = os.pipe()
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.read(go_r, 1)
        mine = morvane.DB(path)
        db.close()
        os.write(w, b"locked")
        os.read(go_r, 1)
        mine.close()
        os.write(w, b"free")
        os.read(go_r, 1)
        os._exit(0)
    try:
        db.close()
        os.write(go_w, b"x")
        assert os.read(r, 16) == b"locked"
        with pytest.raises(OSError, match="database is locked by another process"):
            morvane.DB(path)
        os.write(go_w, b"x")
        assert os.read(r, 16) == b"free"
        morvane.DB(path).close()
        os.write(go_w, b"x")
    finally:
        os.waitpid(pid, 0)


def fork_in_params(outcomes):
    """Parameters whose first item forks, once: the child goes on with the
    call that was converting them."""
    class Forking:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            if i == 0 and not outcomes:
                outcomes.append(os.fork())
            return ["k", 2][i]

    return Forking()


# Calls that convert a sequence of parameters, with a check of what they did.
PARAM_CALLS = [
    ("execute", lambda db, p: db.execute("INSERT INTO c (_key, v) VALUES ($1, $2)", p)),
    ("query", lambda db, p: db.query("SELECT * FROM c WHERE _key = $1 AND v = $2", p)),
    ("explain", lambda db, p: db.explain("SELECT * FROM c WHERE _key = $1 AND v = $2", params=p)),
]


@pytest.mark.parametrize("call", [c for _, c in PARAM_CALLS], ids=[n for n, _ in PARAM_CALLS])
def test_a_fork_inside_a_call_leaves_the_call_to_the_parent(tmp_path, call):
    path = str(tmp_path)
    db = morvane.DB(path)
    db.execute("INSERT INTO c (_key, v) VALUES ('a', 1)")
    r, w = os.pipe()
    forked = []
    try:
        call(db, fork_in_params(forked))
        outcome = "ran"
    except OSError as e:
        outcome = str(e)
    if forked[0] == 0:
        os.write(w, outcome.encode())
        os._exit(0)
    os.close(w)
    told = os.read(r, 4096).decode()
    os.close(r)
    os.waitpid(forked[0], 0)
    assert outcome == "ran"
    assert re.fullmatch(r"this DB handle was opened by process \d+ and cannot be used from process \d+ "
                        r"\(inherited through fork\); open the database again in this process", told), told
    db.close()
    with morvane.DB(path) as again:
        rows = [h.payload for h in again.query("SELECT _key, v FROM c ORDER BY _key")]
    want = ['{"_key":"a","v":1}'] + (['{"_key":"k","v":2}'] if call is PARAM_CALLS[0][1] else [])
    assert rows == want


@pytest.mark.parametrize("name", ["snapshot.json.tmp", "payloads.bin.tmp", "nodes.bin.tmp",
                                  "field_table.bin.tmp", "gin.bin.tmp"])
def test_planted_link_is_never_written_through(tmp_path, name):
    path = str(tmp_path / "db")
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    with morvane.DB(path) as db:
        db.put("c/a", json.dumps({"t": "hello"}))
        os.symlink(str(victim), os.path.join(path, name))
        db.compact()
    assert victim.read_text() == "keep me"
    assert json.loads(state_of_one(path))["t"] == "hello"


def state_of_one(path):
    with morvane.DB(path) as db:
        return db.get("c/a")


def test_linked_database_file_is_refused(tmp_path):
    path = str(tmp_path / "db")
    compacted(path)
    real = str(tmp_path / "elsewhere.bin")
    os.rename(os.path.join(path, "payloads.bin"), real)
    os.symlink(real, os.path.join(path, "payloads.bin"))
    with pytest.raises(IOError, match="payloads.bin"):
        morvane.DB(path)


@pytest.mark.parametrize("bad", ["", "db\0x", "\0"])
def test_empty_path_and_nul_are_value_errors(tmp_path, monkeypatch, bad):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError):
        morvane.DB(bad)
    assert os.listdir(tmp_path) == []


def test_full_disk_during_open_is_an_ioerror_naming_directory_and_step(tmp_path):
    path = str(tmp_path)
    with morvane.DB(path) as db:
        for i in range(30):
            db.put("c/%d" % i, json.dumps({"pad": "y" * 200}))
    # The replay rewrites the payload records; the file size limit makes the
    # first such write fail as a full disk would.
    child = ("import resource, signal, sys, morvane\n"
             "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
             "resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))\n"
             "try:\n"
             "    morvane.DB(sys.argv[1])\n"
             "except IOError as e:\n"
             "    print('IOError:', e)\n")
    r = subprocess.run([sys.executable, "-c", child, path], capture_output=True, text=True,
                       env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("IOError:") and path in r.stdout and "replaying the log" in r.stdout
    with morvane.DB(path) as db:
        assert db.node_count() == 30


def test_field_table_loss_refusal_keeps_names(tmp_path):
    # The refusal is what keeps a later compaction from handing the lost ids
    # to other names: with a copy back, the names are as written.
    path = str(tmp_path)
    compacted(path)
    saved = open(os.path.join(path, "field_table.bin"), "rb").read()
    remove(path, *FIELD_TABLES)
    with pytest.raises(IOError):
        morvane.DB(path)
    open(os.path.join(path, "field_table.bin.2"), "wb").write(saved)
    assert state(path)[0]["acct/a"]["owner"] == "alice"


def test_checksums_cover_what_was_written(tmp_path):
    path = str(tmp_path)
    compacted(path)
    for name in ("snapshot.json", "nodes.bin", "adj_fwd.bin", "slugs.bin", "dict.bin"):
        data = open(os.path.join(path, name), "rb").read()
        assert int.from_bytes(data[12:16], "little") == zlib.crc32(data[16:]), name
