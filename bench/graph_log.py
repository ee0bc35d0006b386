"""A directory database's log written directly, as a user's writes would leave
it. A durable put per node through Python would take hours of fdatasync, so
the benchmarks that need a large logged database start from this file."""
import os
import struct
import zlib


def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def frame(payload):
    n = struct.pack("<I", len(payload))
    return struct.pack("<I", zlib.crc32(n + payload)) + n + payload


def put_entry(slug, payload):
    return frame(bytes([0]) + text(slug) + text(payload))


def link_entry(src, dst, kind):
    return frame(bytes([2]) + text(src) + text(dst) + text(kind))


def write_log(path, entries):
    """Creates the directory `path` holding only "wal.log" with `entries`
    (put_entry / link_entry frames) in order."""
    os.makedirs(path)
    with open(os.path.join(path, "wal.log"), "wb") as f:
        f.write(b"MVWB" + struct.pack("<I", 1))
        for entry in entries:
            f.write(entry)


def write_graph_log(path, n):
    """N nodes and 3N edges."""
    def entries():
        now = 1_700_000_000_000
        for i in range(n):
            payload = ('{"i": %d, "name": "node %d", "group": %d, "_updated_unix": %d, '
                       '"_created_unix": %d, "_id": "n/%d", "_key": "%d"}' % (i, i, i % 100, now, now, i, i))
            yield put_entry("n/%d" % i, payload)
        for i in range(n):
            for peer, kind in (((i * 7 + 1) % n, "a"), ((i * 13 + 5) % n, "b"), ((i // 2) % n, "c")):
                yield link_entry("n/%d" % i, "n/%d" % peer, kind)

    write_log(path, entries())
