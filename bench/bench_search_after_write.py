"""A SEARCH right after a write, and a write into a collection with a search index.

Data: N documents (default 100,000) in memory, each with a title of 4 words and a body of 30
words drawn from a Zipf-like vocabulary of 5,000 words. Two databases hold the same documents:
one whose collection has a search index over (title, body), one without.

1. SEARCH after one put: on the indexed database, K times (default 200), alternating per
   iteration between the two sides: (a) put() overwrites one random document with new text, then
   a SEARCH query for a word of middling frequency is timed; (b) the same query is timed with no
   write before it. The query is timed alone; it includes whatever the engine does to bring the
   index up to date with the write. Goal: (a) <= 3x (b).
2. put into a collection with a search index: blocks of B puts (default 100) that overwrite random
   documents, timed per put, on the indexed database and on the one without, the two alternating
   per block. Goal: <= 2x.
3. put and a read after it: as 2, each put followed by a point query on the key it wrote (any
   statement that reads brings the search index up to date first), so the index's whole upkeep is
   in the figure.

Each case runs RUNS rounds (default 3) with fresh random choices; figures are the median of the
round medians with their range. Both sides are asked the same SEARCH at the end and must agree
with a fresh build of the index (REINDEX).

    PYTHONPATH=build-bench/python python bench/bench_search_after_write.py [N] [RUNS]
    (K=… and B=… in the environment change the iterations.)
"""
import json
import os
import random
import statistics
import sys
import time

import morvane
from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
K = int(os.environ.get("K", "200"))
B = int(os.environ.get("B", "100"))


def corpus(seed):
    rng = random.Random(seed)
    words = set()
    while len(words) < 5000:
        words.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 9))))
    words = sorted(words)
    cum, total = [], 0.0
    for r in range(len(words)):
        total += 1.0 / (r + 1)
        cum.append(total)

    def doc(i):
        return json.dumps({"_collection": "docs", "_key": f"d{i}",
                           "title": " ".join(rng.choices(words, cum_weights=cum, k=4)),
                           "body": " ".join(rng.choices(words, cum_weights=cum, k=30))})
    return words, doc, rng


def load(search):
    words, doc, _ = corpus(61)
    db = morvane.DB()
    db.execute("CREATE TABLE docs (n INTEGER)")
    if search:
        db.execute("CREATE INDEX ON docs USING search (title, body)")
    for i in range(N):
        db.put(f"docs/d{i}", doc(i))
    return db, words


def fig(xs, unit="x", digits=2):
    xs = sorted(xs)
    return f"{statistics.median(xs):.{digits}f}{unit} [{xs[0]:.{digits}f}-{xs[-1]:.{digits}f}]"


def search_after_put(db, query, rng_seed):
    _, doc, rng = corpus(rng_seed)
    after, without = [], []
    for i in range(K):
        for side in ((0, 1) if i % 2 == 0 else (1, 0)):
            if side == 0:
                db.put(f"docs/d{rng.randrange(N)}", doc(rng.randrange(N)))
                t = time.perf_counter()
                db.query(query)
                after.append(time.perf_counter() - t)
            else:
                t = time.perf_counter()
                db.query(query)
                without.append(time.perf_counter() - t)
    return statistics.median(after), statistics.median(without)


def puts(indexed, plain, rng_seed, read):
    _, doc, rng = corpus(rng_seed)
    per = {0: [], 1: []}
    rounds = max(1, K // 10)
    for r in range(rounds):
        for side in ((0, 1) if r % 2 == 0 else (1, 0)):
            db = indexed if side == 0 else plain
            work = [(f"d{rng.randrange(N)}", doc(rng.randrange(N))) for _ in range(B)]
            t = time.perf_counter()
            if read:
                for key, text in work:
                    db.put(f"docs/{key}", text)
                    db.query("SELECT _key FROM docs WHERE _key = $1", [key])
            else:
                for key, text in work:
                    db.put(f"docs/{key}", text)
            per[side].append((time.perf_counter() - t) / B)
    return statistics.median(per[0]), statistics.median(per[1])


def main():
    t = time.perf_counter()
    indexed, words = load(True)
    plain, _ = load(False)
    load_time = time.perf_counter() - t
    print(f"{N:,} documents in each database, loaded in {time.perf_counter() - t:.1f}s; "
          f"{RUNS} rounds, sides alternated")
    # A word of middling frequency: rank 200 of the Zipf-like vocabulary.
    word = words[200]
    query = f"SELECT _key FROM docs WHERE SEARCH('{word}')"
    hits = len(indexed.query(query))

    rows = {"search": [], "put": [], "put+read": []}
    times = {k: [] for k in rows}
    for r in range(RUNS):
        a, w = search_after_put(indexed, query, 100 + r)
        rows["search"].append(a / w)
        times["search"].append((a, w))
        for name, read in (("put", False), ("put+read", True)):
            s, p = puts(indexed, plain, 200 + r, read)
            rows[name].append(s / p)
            times[name].append((s, p))

    record("load, with and without a search index", load_time)
    for name, labels in (("search", ("SEARCH after one put", "SEARCH without a put")),
                         ("put", ("put with a search index", "put without")),
                         ("put+read", ("put and read, with a search index", "put and read, without"))):
        for i, label in enumerate(labels):
            record(label, [p[i] for p in times[name]])

    def us(pairs, i):
        return fig([p[i] * 1e6 for p in pairs], " us", 1)

    print(f"1. SEARCH after one put / SEARCH without ({hits} hits): {fig(rows['search'])} (goal <= 3x); "
          f"after {us(times['search'], 0)}, without {us(times['search'], 1)}")
    print(f"2. put with a search index / without: {fig(rows['put'])} (goal <= 2x); "
          f"with {us(times['put'], 0)}, without {us(times['put'], 1)}")
    print(f"3. put and a read after it, with a search index / without: {fig(rows['put+read'])}; "
          f"with {us(times['put+read'], 0)}, without {us(times['put+read'], 1)}")

    kept = sorted(json.loads(h.payload)["_key"] for h in indexed.query(query))
    indexed.execute("REINDEX ON docs USING search (title, body)")
    fresh = sorted(json.loads(h.payload)["_key"] for h in indexed.query(query))
    if kept != fresh:
        print("MISMATCH: the index kept by the writes differs from a fresh build")
        return 1
    missed = []
    if statistics.median(rows["search"]) > 3:
        missed.append("SEARCH after put")
    if statistics.median(rows["put"]) > 2:
        missed.append("put")
    if missed:
        print("MISSED: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
