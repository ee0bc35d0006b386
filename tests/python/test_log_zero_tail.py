"""The log's preallocated zero tail: what a crash leaves behind opens cleanly,
later writes land after the last frame, and damage inside the tail is still cut."""
import json
import os
import signal
import struct
import subprocess
import sys

import pytest

import morvane
from test_durability import TXN_BEGIN, frame, put_entry

GROW_STEP = 4 << 20


def run_child(code, path, stdout=None):
    """A process that works on the database and dies without closing it."""
    script = "import os, sys, morvane\npath = sys.argv[1]\n" + code
    return subprocess.Popen([sys.executable, "-c", script, path], stdout=stdout, env=dict(os.environ))


def crash_after_puts(path, slugs):
    code = ("db = morvane.DB(path)\n"
            "for s in sys.argv[2:]:\n"
            "    db.put(s, '{\"v\": \"%s\"}' % s)\n"
            "os._exit(0)\n")
    p = subprocess.run([sys.executable, "-c", "import os, sys, morvane\npath = sys.argv[1]\n" + code, path, *slugs])
    assert p.returncode == 0


def frames_end(log):
    """Offset just past the last whole frame, walking the lengths."""
    data = open(log, "rb").read()
    pos = 8 if data[:4] in (b"MVWB", b"MVWJ") else 0
    while len(data) - pos >= 8 and any(data[pos:pos + 8]):
        (length,) = struct.unpack_from("<I", data, pos + 4)
        pos += 8 + length
    return pos, data


def check_all(path, slugs):
    with morvane.DB(path) as db:
        for s in slugs:
            assert json.loads(db.get(s))["v"] == s
        assert db.node_count() == len(slugs)
        db._check_invariants()


def test_crash_leaves_a_zero_tail_that_opens_cleanly_and_is_filled(tmp_path):
    path = str(tmp_path)
    log = os.path.join(path, "wal.log")
    first = ["c/%d" % i for i in range(50)]
    crash_after_puts(path, first)
    end, data = frames_end(log)
    assert len(data) == GROW_STEP and not any(data[end:])
    # The open keeps the tail; the next writer appends right after the last
    # frame, not after the zeros, and a second crash keeps both rounds.
    second = ["d/%d" % i for i in range(50)]
    crash_after_puts(path, second)
    end2, data2 = frames_end(log)
    assert len(data2) == GROW_STEP and end2 > end and data2[:end] == data[:end] and not any(data2[end2:])
    check_all(path, first + second)
    assert not [n for n in os.listdir(path) if n.startswith("wal.damaged")]
    # A clean close ends the file at its last frame.
    assert os.path.getsize(log) == end2


def torn_frame(data, end):
    """A copy of the last frame written again after it, cut before its last byte."""
    start = 8
    while True:
        (length,) = struct.unpack_from("<I", data, start + 4)
        if start + 8 + length == end:
            return data[start:end - 1]
        start += 8 + length


# (label, bytes written at the end of the frames given the crashed log and
# that end, whether they are damage rather than an append a crash cut short)
TAILS = [
    ("torn frame", torn_frame, False),
    ("torn frame header of 3 bytes", lambda data, end: torn_frame(data, end)[:3], False),
    ("frame without its header", lambda data, end: b"\0" * 8 + torn_frame(data, end)[8:], True),
    ("unfinished group", lambda data, end: frame(TXN_BEGIN) + frame(put_entry("c/x", "{}")), False),
    ("unfinished group cut short", lambda data, end: frame(TXN_BEGIN) + torn_frame(data, end), False),
    ("unfinished group, then damage",
     lambda data, end: frame(TXN_BEGIN) + frame(put_entry("c/x", "{}")) + b"\0" * 8 + b"junk", True),
]


@pytest.mark.parametrize("label,tail,damaged", TAILS, ids=[t[0] for t in TAILS])
def test_what_follows_the_last_whole_frame_is_cut(tmp_path, capfd, label, tail, damaged):
    # A crash leaves an unfinished group or a frame cut short at the end of
    # the log: cut away without a word. Damage is cut away too, and kept in
    # a side file without the zeros that end the file.
    path = str(tmp_path)
    log = os.path.join(path, "wal.log")
    slugs = ["c/%d" % i for i in range(20)]
    crash_after_puts(path, slugs)
    end, data = frames_end(log)
    written = tail(data, end)
    with open(log, "r+b") as f:
        f.seek(end)
        f.write(written)
    with morvane.DB(path) as db:
        assert db.node_count() == len(slugs) and not db.contains("c/x")
        db.put("c/after", '{"v": "c/after"}')
    side = [n for n in os.listdir(path) if n.startswith("wal.damaged")]
    err = capfd.readouterr().err
    if damaged:
        assert len(side) == 1 and (tmp_path / side[0]).read_bytes() == written
        assert "corrupted frame" in err
    else:
        assert side == [] and err == ""
    # What was written after the open is replayed at the next one.
    check_all(path, slugs + ["c/after"])


def frame_starts(data, end):
    starts, pos = [], 8
    while pos < end:
        starts.append(pos)
        pos += 8 + struct.unpack_from("<I", data, pos + 4)[0]
    return starts


# (where the flipped bit is: byte offset in the frame, bit) of a frame's
# checksum or length. The length's bit 20 sends its end 1 MiB on, into the
# zero tail (4 MiB), past every later frame.
FLIPS = {"length into the zeros": (6, 4), "length by one": (4, 0), "checksum": (0, 0)}
FRAMES = {"first": 0, "middle": 25, "near the end": 47, "last": 49}
FLIP_CASES = [(f, w) for f in FLIPS for w in FRAMES]


@pytest.mark.parametrize("flip,where", FLIP_CASES, ids=[f"{f}-{w}" for f, w in FLIP_CASES])
def test_a_flipped_bit_in_a_frame_loses_no_later_frame_silently(tmp_path, capfd, flip, where):
    # Frames before the bad one are replayed; the bad one and every whole
    # frame behind it are moved to a side file with a warning. Only the last
    # frame may read as an append cut short (dropped without a word).
    path = str(tmp_path)
    log = os.path.join(path, "wal.log")
    slugs = ["c/%d" % i for i in range(50)]
    crash_after_puts(path, slugs)
    end, data = frames_end(log)
    starts = frame_starts(data, end)
    assert len(starts) == len(slugs) and len(data) == GROW_STEP
    i = FRAMES[where]
    at, bit = FLIPS[flip]
    flipped = bytearray(data)
    flipped[starts[i] + at] ^= 1 << bit
    with open(log, "wb") as f:
        f.write(flipped)
    with morvane.DB(path) as db:
        assert [s for s in slugs if db.contains(s)] == slugs[:i]
        db.put("c/after", '{"v": "c/after"}')
    side = [n for n in os.listdir(path) if n.startswith("wal.damaged")]
    err = capfd.readouterr().err
    if side:
        assert (tmp_path / side[0]).read_bytes() == flipped[starts[i]:end]
        assert "corrupted frame" in err
    else:
        assert where == "last" and flip != "checksum" and err == ""
    check_all(path, slugs[:i] + ["c/after"])


def test_killed_mid_append_keeps_every_acknowledged_put(tmp_path):
    path = str(tmp_path)
    code = ("db = morvane.DB(path)\n"
            "i = 0\n"
            "while True:\n"
            "    db.put('c/%d' % i, '{\"v\": \"c/%d\", \"pad\": \"%s\"}' % (i, 'x' * (i % 3000)))\n"
            "    print(i, flush=True)\n"
            "    i += 1\n")
    child = run_child(code, path, stdout=subprocess.PIPE)
    acknowledged = -1
    for line in child.stdout:
        acknowledged = int(line)
        if acknowledged >= 3000:  # past the first grow step
            break
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stdout.close()
    with morvane.DB(path) as db:
        db._check_invariants()
        for i in range(acknowledged + 1):
            assert json.loads(db.get("c/%d" % i))["v"] == "c/%d" % i
        db.put("c/after", '{"v": "c/after"}')
    with morvane.DB(path) as db:
        assert db.get("c/after") is not None


def test_compaction_with_a_preallocated_log_then_crash(tmp_path):
    path = str(tmp_path)
    code = ("db = morvane.DB(path)\n"
            "for i in range(30):\n"
            "    db.put('c/%d' % i, '{\"v\": \"c/%d\"}' % i)\n"
            "db.compact()\n"
            "for i in range(30, 60):\n"
            "    db.put('c/%d' % i, '{\"v\": \"c/%d\"}' % i)\n"
            "os._exit(0)\n")
    assert run_child(code, path).wait() == 0
    check_all(path, ["c/%d" % i for i in range(60)])
