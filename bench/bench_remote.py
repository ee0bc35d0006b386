"""Remote read-only mode beside the local directory open of the same files.

100,000 nodes of about 300 bytes, compacted, uploaded to a local S3 server
(moto on 127.0.0.1, signatures checked) and opened with DB.open_s3, beside
DB(path) on the same directory in the same run: open time, then `get` of
10,000 random keys cold (fresh open), warm (the same keys again) and locally.
Requests are counted from the server's request log: payload GETs during the
open, and per read phase (each is a ranged GET of one 64 KiB block).
Each figure is the median of RUNS runs, with the range."""
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import morvane  # noqa: E402
from bench_rows import record  # noqa: E402
from graph_log import put_entry, write_log  # noqa: E402
from s3_server import REGION, Moto, upload  # noqa: E402

N = int(os.environ.get("N_NODES", "100000"))
READS = int(os.environ.get("N_READS", "10000"))
RUNS = int(os.environ.get("RUNS", "3"))
BLOCK = 65536


def write_items_log(path):
    """The log a user's puts would leave, written directly: 100k durable puts
    through Python would spend most of the run in fdatasync."""
    now = 1_700_000_000_000
    rnd = random.Random(7)

    def entries():
        for i in range(N):
            doc = {"_collection": "items", "_key": f"k{i:06d}", "_id": f"items/k{i:06d}",
                   "_created_unix": now, "_updated_unix": now, "name": f"item number {i}",
                   "price": round(i * 0.37, 2), "stock": i % 97, "active": i % 2 == 0,
                   "tags": ["alpha", "beta", "gamma"][: 1 + i % 3],
                   "description": "".join(rnd.choice("abcdefgh ") for _ in range(150))}
            yield put_entry(f"items/k{i:06d}", json.dumps(doc))

    write_log(path, entries())


def med(xs):
    return f"{statistics.median(xs):,.0f} (range {min(xs):,.0f}-{max(xs):,.0f})"


def medf(xs, unit=""):
    return f"{statistics.median(xs):.3f}{unit} (range {min(xs):.3f}-{max(xs):.3f})"


def timed_gets(db, keys):
    get = db.get
    t = time.perf_counter()
    for k in keys:
        get(k)
    return time.perf_counter() - t


def main():
    root = tempfile.mkdtemp(prefix="morvane-remote-bench-")
    moto = Moto()
    try:
        path = os.path.join(root, "db")
        write_items_log(path)
        db = morvane.DB(path)
        db.compact()
        db.close()
        payload_size = os.path.getsize(os.path.join(path, "payloads.bin"))
        blocks = (payload_size + BLOCK - 1) // BLOCK
        moto.make_key()
        moto.s3.create_bucket(Bucket="bkt")
        upload(moto, path, "db")

        rnd = random.Random(11)
        res = {k: [] for k in ("open_r", "open_l", "cold", "warm", "local", "open_gets", "cold_gets",
                               "warm_gets", "ratio")}
        for _ in range(RUNS):
            keys = [f"items/k{rnd.randrange(N):06d}" for _ in range(READS)]
            g0 = moto.payload_gets()
            t = time.perf_counter()
            rdb = morvane.DB.open_s3("s3://bkt/db", moto.key_id, moto.secret, REGION, 256 << 20,
                                     endpoint=moto.endpoint, allow_http=True)
            res["open_r"].append(time.perf_counter() - t)
            g1 = moto.payload_gets()
            cold = timed_gets(rdb, keys)
            g2 = moto.payload_gets()
            warm = timed_gets(rdb, keys)
            g3 = moto.payload_gets()
            t = time.perf_counter()
            ldb = morvane.DB(path)
            res["open_l"].append(time.perf_counter() - t)
            local = timed_gets(ldb, keys)
            for k in keys[:200]:
                assert rdb.get(k) == ldb.get(k)
            ldb.close()
            rdb.close()
            res["open_gets"].append(g1 - g0)
            res["cold_gets"].append(g2 - g1)
            res["warm_gets"].append(g3 - g2)
            res["cold"].append(READS / cold)
            res["warm"].append(READS / warm)
            res["local"].append(READS / local)
            res["ratio"].append(local / warm)

        record("remote open", res["open_r"])
        record("local open", res["open_l"])
        for k in ("cold", "warm", "local"):
            record(f"{READS} gets, {k}", [READS / r for r in res[k]])
        print(f"{N:,} nodes, payloads.bin {payload_size / 1e6:.1f} MB = {blocks} blocks of 64 KiB; "
              f"{READS:,} random gets per run, {RUNS} runs")
        print(f"open: remote {medf(res['open_r'], 's')}, local {medf(res['open_l'], 's')}; "
              f"payload GETs during the remote open: {res['open_gets']}")
        print(f"get/s cold (fresh remote open): {med(res['cold'])}; ranged GETs {res['cold_gets']} "
              f"for at most {blocks} distinct blocks")
        print(f"get/s warm (same keys again): {med(res['warm'])}; ranged GETs {res['warm_gets']}")
        print(f"get/s local DB(path): {med(res['local'])}")
        print(f"warm / local rate: {medf(res['ratio'], 'x')} (goal >= 0.5x)")
    finally:
        moto.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
