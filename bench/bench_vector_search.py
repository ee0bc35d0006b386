"""Vector search through SQL beside hnswlib, index upkeep while loading, and
the reopen of a database with HNSW graphs.

    PYTHONPATH=build-bench/python .venv/bin/python bench/bench_vector_search.py [knn] [exact] [load] [reopen]

knn: N vectors (VEC_N, 100000) of VEC_DIM (128) dimensions, clustered as
hnsw_bench's are, or read from VEC_FILE (the u32 count, u32 dimension, f32
rows that bench/make_text_vectors.py writes); an HNSW index (M 16,
ef_construction 200) on each side; 1000 queries taken from the data set's end
(not indexed), k = 10, one thread. For each side the smallest ef (our
ef_search) whose recall@10 against the exact answer reaches 0.95 (and 0.99);
then both are timed at that ef, ROUNDS times, the sides taking turns every
BLOCK (50) queries so that both meet the same moments of a loaded machine:
ours through db.query("SELECT _key FROM v ORDER BY emb <=> $1 LIMIT 10"),
hnswlib through Index.knn_query of one query at a time. Goal: ours >= 0.3x
hnswlib's QPS.

exact: EXACT_N vectors (100000) of 128 dimensions, clustered, no index, in
memory and in a directory database; `SELECT _key FROM v WHERE VECTOR_NEAR(emb,
$1, 10)` and `SELECT * ...` (an exact scan of the table's members) beside
numpy's exact top 10 over the same vectors normalised once, one BLAS thread:
matrix times query, argpartition, the ten sorted, then their keys (and, for
SELECT *, their row texts, rendered once beforehand). EXACT_Q queries (200)
per side and round, the sides alternated. Goal: >= 1x numpy's queries/s.

load: LOAD_N vectors (100000) of LOAD_DIM (128) in multi-row INSERTs of
LOAD_ROWS (2000) into a directory database, with the index declared first,
against loading without it and then CREATE INDEX; alternated, ROUNDS times.
Goal: declared first <= 1.5x.

reopen: REOPEN_N vectors (100000) of 128 dimensions with an index, compacted;
one copy of the directory gets one unrelated put() after the compaction. Both
are opened in fresh processes, alternating, ROUNDS times. Goal: <= 1.2x.

Medians with their ranges; MORVANE_PEER_PYTHONPATH (another build's module,
e.g. one made before a change) adds that build's figures for load and reopen.
"""
import json
import os

# The numpy baseline runs on one thread, as a query of ours does.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import morvane
from bench_rows import record

ROUNDS = int(os.environ.get("ROUNDS", "3"))
K = 10


def clustered(n, dim, seed=42, clusters=100):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    return (centres[rng.integers(0, clusters, n)] + 0.35 * rng.standard_normal((n, dim), dtype=np.float32)).astype(
        np.float32)


def data_set(n, dim, queries):
    path = os.environ.get("VEC_FILE")
    if not path:
        return clustered(n + queries, dim)
    with open(path, "rb") as f:
        count, d = np.frombuffer(f.read(8), dtype="<u4")
        rows = np.frombuffer(f.read(), dtype="<f4").reshape(int(count), int(d))
    return np.concatenate([rows[:min(n, len(rows) - queries)], rows[-queries:]])


def insert(db, vs, start=0, rows=2000, table="v"):
    for lo in range(0, len(vs), rows):
        chunk = vs[lo:lo + rows]
        values = ", ".join(f"(${2 * i + 1}, ${2 * i + 2})" for i in range(len(chunk)))
        params = []
        for i, v in enumerate(chunk):
            params += [str(start + lo + i), v.tolist()]
        db.execute(f"INSERT INTO {table} (_key, emb) VALUES {values}", params)


def med(xs):
    return statistics.median(xs), min(xs), max(xs)


def fmt(xs, unit="s", scale=1.0):
    m, lo, hi = med([x * scale for x in xs])
    return f"{m:.3f} {unit} [{lo:.3f}-{hi:.3f}]"


def ratio(a, b):
    """Median ratio and its range over the paired rounds."""
    rs = [x / y for x, y in zip(a, b)]
    return f"{statistics.median(rs):.2f}x [{min(rs):.2f}-{max(rs):.2f}]"


# ---- k nearest through SQL beside hnswlib ----------------------------------------------------------

def knn():
    import hnswlib

    n = int(os.environ.get("VEC_N", "100000"))
    dim = int(os.environ.get("VEC_DIM", "128"))
    nq = 1000
    allv = data_set(n, dim, nq)
    base, queries = allv[:-nq], allv[-nq:]
    n, dim = base.shape
    print(f"knn: {n} x {dim} vectors, {nq} queries, k {K}, M 16, ef_construction 200, cosine")
    unit = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
    qunit = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
    truth = np.argsort(-(qunit @ unit.T), axis=1)[:, :K]

    db = morvane.DB()
    db.execute("CREATE TABLE v (emb VECTOR)")
    db.execute("CREATE INDEX ON v USING hnsw (emb) WITH (m = 16, ef_construction = 200)")
    t = time.perf_counter()
    insert(db, base)
    record("knn load with the index", time.perf_counter() - t)
    print(f"  morvane  loaded with the index in {time.perf_counter() - t:.1f} s")
    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(1)
    t = time.perf_counter()
    index.add_items(base, np.arange(n), num_threads=1)
    print(f"  hnswlib  built in {time.perf_counter() - t:.1f} s")
    qlists = [q.tolist() for q in queries]
    sql = "SELECT _key FROM v ORDER BY emb <=> $1 LIMIT 10"

    def ours(ef):
        db.execute(f"CREATE INDEX ON v USING hnsw (emb) WITH (m = 16, ef_construction = 200, ef_search = {ef})")
        return [[int(h.slug[2:]) for h in db.query(sql, [q])] for q in qlists]

    def peer(ef):
        index.set_ef(ef)
        return [index.knn_query(q, k=K)[0][0].tolist() for q in queries]

    def recall(got):
        return sum(len(set(g) & set(t)) for g, t in zip(got, truth.tolist())) / (nq * K)

    print("  ef    morvane recall  hnswlib recall")
    efs = [10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 200, 250, 300, 400, 500, 650, 800]
    found = {"morvane": {}, "hnswlib": {}}
    for ef in efs:
        r = {"morvane": recall(ours(ef)), "hnswlib": recall(peer(ef))}
        print(f"  {ef:4d}  {r['morvane']:.4f}          {r['hnswlib']:.4f}")
        for side in found:
            for target in (0.95, 0.99):
                if r[side] >= target and target not in found[side]:
                    found[side][target] = (ef, r[side])
        if all(len(f) == 2 for f in found.values()):
            break

    def paired_qps(ef_a, ef_b, block=int(os.environ.get("BLOCK", "50"))):
        """Both sides' QPS over all the queries, taking turns every `block`."""
        db.execute(f"CREATE INDEX ON v USING hnsw (emb) WITH (m = 16, ef_construction = 200, ef_search = {ef_a})")
        index.set_ef(ef_b)
        spent = [0.0, 0.0]
        for i, lo in enumerate(range(0, nq, block)):
            for side in ((0, 1) if i % 2 == 0 else (1, 0)):
                t = time.perf_counter()
                if side == 0:
                    [[int(h.slug[2:]) for h in db.query(sql, [q])] for q in qlists[lo:lo + block]]
                else:
                    [index.knn_query(q, k=K)[0][0].tolist() for q in queries[lo:lo + block]]
                spent[side] += time.perf_counter() - t
        return nq / spent[0], nq / spent[1]

    for target in (0.95, 0.99):
        if target not in found["morvane"] or target not in found["hnswlib"]:
            print(f"  recall {target}: not reached by both sides")
            continue
        (ef_a, r_a), (ef_b, r_b) = found["morvane"][target], found["hnswlib"][target]
        a, b = [], []
        for _ in range(ROUNDS):
            x, y = paired_qps(ef_a, ef_b)
            a.append(x)
            b.append(y)
        record(f"knn query at recall {target}", [1 / x for x in a])
        record(f"knn query at recall {target}", [1 / x for x in b], "hnswlib")
        print(f"  recall >= {target}: morvane ef {ef_a} ({r_a:.4f}) {fmt(a, 'QPS')}, hnswlib ef {ef_b} ({r_b:.4f}) "
              f"{fmt(b, 'QPS')}; ratio {ratio(a, b)} (goal >= 0.3x)")
    db.close()


# ---- exact scans beside numpy ---------------------------------------------------------------------

def exact():
    n = int(os.environ.get("EXACT_N", "100000"))
    nq = int(os.environ.get("EXACT_Q", "200"))
    dim = 128
    allv = clustered(n + nq, dim, seed=5)
    base, queries = allv[:n], allv[n:]
    unit = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
    qlists = [q.tolist() for q in queries]
    print(f"exact: {n} x {dim} vectors, no index, {nq} queries per round, k {K}")
    root = tempfile.mkdtemp(prefix="morvane-exact-")
    try:
        for kind in ("memory", "directory"):
            db = morvane.DB(os.path.join(root, "db")) if kind == "directory" else morvane.DB()
            db.execute("CREATE TABLE v (emb VECTOR)")
            insert(db, base)
            if kind == "directory":
                db.compact()
            keys = [str(i) for i in range(n)]
            # Row texts as SELECT * gives them, made once: the baseline only picks them.
            by_key = {h.slug: h.payload for h in db.query("SELECT * FROM v")}
            rows = [by_key["v/" + k] for k in keys]
            for shape in ("_key", "*"):
                sql = f"SELECT {shape} FROM v WHERE VECTOR_NEAR(emb, $1, {K})"
                whole = shape == "*"

                def ours():
                    out = None
                    for q in qlists:
                        hits = db.query(sql, [q])
                        out = [h.payload for h in hits] if whole else [h.slug for h in hits]
                    return out

                def peer():
                    out = None
                    for q in queries:
                        s = unit @ (q / max(np.linalg.norm(q), 1e-30))
                        top = np.argpartition(-s, K)[:K]
                        top = top[np.argsort(-s[top], kind="stable")]
                        out = [rows[i] for i in top] if whole else [keys[i] for i in top]
                    return out

                same = 0
                for q in qlists[:50]:
                    got = [int(h.slug[2:]) for h in db.query(sql, [q])]
                    s = unit @ (np.asarray(q, dtype=np.float32) / np.linalg.norm(q))
                    want = np.argsort(-s, kind="stable")[:K].tolist()
                    same += got == want
                a, b = [], []
                for r in range(max(ROUNDS, 3)):
                    for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                        t = time.perf_counter()
                        ours() if side == 0 else peer()
                        (a if side == 0 else b).append(nq / (time.perf_counter() - t))
                record(f"exact {kind} SELECT {shape}", [1 / x for x in a])
                print(f"  {kind:9s} SELECT {shape:4s}: morvane {fmt(a, 'q/s')}, numpy {fmt(b, 'q/s')}; "
                      f"ratio {ratio(a, b)} (goal >= 1x); same ids in {same}/50 queries")
            db.close()
            shutil.rmtree(os.path.join(root, "db"), ignore_errors=True)
    finally:
        shutil.rmtree(root)


# ---- loading with the index declared ---------------------------------------------------------------

LOAD_CHILD = """
import sys, time, numpy as np, morvane
sys.path.insert(0, sys.argv[4])
from bench_vector_search import clustered, insert
n, dim, rows, path, first = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[5], sys.argv[6] == "1"
vs = clustered(n, dim, seed=7)
t = time.perf_counter()
db = morvane.DB(path)
db.execute("CREATE TABLE v (emb VECTOR)")
if first:
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
insert(db, vs, rows=rows)
if not first:
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
db.close()
print(time.perf_counter() - t)
"""


def child(code, args, pythonpath):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[-1])


def builds():
    # The directory to put on the path: the package's parent when the module is a package.
    here = os.path.dirname(morvane.__file__)
    if os.path.basename(morvane.__file__).startswith("__init__"):
        here = os.path.dirname(here)
    out = [("this build", here)]
    if os.environ.get("MORVANE_PEER_PYTHONPATH"):
        out.append(("peer build", os.environ["MORVANE_PEER_PYTHONPATH"]))
    return out


def load():
    n = int(os.environ.get("LOAD_N", "100000"))
    dim = int(os.environ.get("LOAD_DIM", "128"))
    rows = int(os.environ.get("LOAD_ROWS", "2000"))
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"load: {n} x {dim} vectors in INSERTs of {rows} rows into a directory database")
    for name, pythonpath in builds():
        first, after = [], []
        for r in range(ROUNDS):
            for declared in ((True, False) if r % 2 == 0 else (False, True)):
                root = tempfile.mkdtemp(prefix="morvane-load-")
                try:
                    t = child(LOAD_CHILD, [n, dim, rows, here, os.path.join(root, "db"), int(declared)], pythonpath)
                finally:
                    shutil.rmtree(root)
                (first if declared else after).append(t)
        if name == "this build":
            record("load, index declared first", first)
            record("load, CREATE INDEX after", after)
        print(f"  {name}: index declared first {fmt(first)}; CREATE INDEX after loading {fmt(after)}; "
              f"ratio {ratio(first, after)} (goal <= 1.5x)")


# ---- reopen after compaction -----------------------------------------------------------------------

REOPEN_CHILD = """
import sys, time, morvane
t = time.perf_counter()
db = morvane.DB(sys.argv[1])
elapsed = time.perf_counter() - t
assert db.query("SELECT _key FROM v ORDER BY emb <=> $1 LIMIT 3", [[1.0] * int(sys.argv[2])])
db.close()
print(elapsed)
"""


def reopen():
    n = int(os.environ.get("REOPEN_N", "100000"))
    dim = 128
    print(f"reopen: {n} x {dim} vectors with an HNSW index, compacted; then one unrelated put()")
    for name, pythonpath in builds():
        root = tempfile.mkdtemp(prefix="morvane-reopen-")
        try:
            clean, touched = os.path.join(root, "clean"), os.path.join(root, "touched")
            child("import sys, morvane\n"
                  "sys.path.insert(0, sys.argv[3])\n"
                  "from bench_vector_search import clustered, insert\n"
                  "db = morvane.DB(sys.argv[1])\n"
                  "db.execute('CREATE TABLE v (emb VECTOR)')\n"
                  "db.execute('CREATE INDEX ON v USING hnsw (emb)')\n"
                  "insert(db, clustered(int(sys.argv[2]), 128, seed=9))\n"
                  "db.compact()\n"
                  "db.close()\n"
                  "print(0)\n", [clean, n, os.path.dirname(os.path.abspath(__file__))], pythonpath)
            shutil.copytree(clean, touched)
            child("import sys, json, morvane\n"
                  "db = morvane.DB(sys.argv[1])\n"
                  "db.put('notes/x', json.dumps({'_collection': 'notes', 'text': 'unrelated'}))\n"
                  "db.close()\n"
                  "print(0)\n", [touched], pythonpath)
            child(REOPEN_CHILD, [clean, dim], pythonpath)  # page cache warm-up
            a, b = [], []
            for r in range(max(ROUNDS, 5)):
                for which in ((0, 1) if r % 2 == 0 else (1, 0)):
                    (a if which else b).append(child(REOPEN_CHILD, [touched if which else clean, dim], pythonpath))
            if name == "this build":
                record("reopen after a put", a)
                record("reopen without", b)
            print(f"  {name}: after a put {fmt(a)}; without {fmt(b)}; ratio {ratio(a, b)} (goal <= 1.2x)")
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    parts = sys.argv[1:] or ["knn", "exact", "load", "reopen"]
    for part in parts:
        {"knn": knn, "exact": exact, "load": load, "reopen": reopen}[part]()
