"""Ranking by SEARCH_SCORE beside SEARCH and BM25 of the same words.

Data: N documents (default 4,000) in memory, each with a title of 4 words and a body of 30 words
drawn from a Zipf-like vocabulary of 5,000 words of 4 to 16 letters. One collection has a search
index over (title, body) and a bm25 index over body.

For each query (one common word, two words, three words with one misspelt, one 16-letter word)
three statements are timed, in turn within each iteration, their order rotated from one
iteration to the next:

  SEARCH        SELECT _key FROM docs WHERE SEARCH('q')
  SEARCH_SCORE  SELECT _key, SEARCH_SCORE('q') AS s FROM docs ORDER BY s DESC LIMIT 5
  BM25          SELECT _key, BM25(body, 'q') AS s FROM docs ORDER BY s DESC LIMIT 5

Goal: SEARCH_SCORE within 5x of SEARCH of the same words. Each round takes the median of K
iterations (default 30); figures are the median of RUNS round medians (default 3) with their range.
The SEARCH_SCORE page is checked against scores computed for every document.

    PYTHONPATH=build-bench/python python bench/bench_search_score.py [N] [RUNS]
"""
import json
import os
import random
import statistics
import sys
import time

import morvane
from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
K = int(os.environ.get("K", "30"))


def corpus(seed):
    rng = random.Random(seed)
    words = set()
    while len(words) < 5000:
        words.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 16))))
    words = sorted(words)
    rng.shuffle(words)
    cum, total = [], 0.0
    for r in range(len(words)):
        total += 1.0 / (r + 1)
        cum.append(total)

    def doc(i):
        return json.dumps({"_collection": "docs", "_key": f"d{i}",
                           "title": " ".join(rng.choices(words, cum_weights=cum, k=4)),
                           "body": " ".join(rng.choices(words, cum_weights=cum, k=30))})
    return words, doc


def fig(xs, unit="x", digits=2):
    xs = sorted(xs)
    return f"{statistics.median(xs):.{digits}f}{unit} [{xs[0]:.{digits}f}-{xs[-1]:.{digits}f}]"


def main():
    words, doc = corpus(7)
    db = morvane.DB()
    db.execute("CREATE TABLE docs (title TEXT, body TEXT)")
    for i in range(N):
        db.put(f"docs/d{i}", doc(i))
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    long_word = next(w for w in words[50:] if len(w) == 16)
    mid = [w for w in words[20:200] if len(w) >= 6]
    misspelt = mid[2][:-1] + ("a" if mid[2][-1] != "a" else "b")
    queries = {
        "one word": words[3],
        "two words": f"{words[10]} {mid[0]}",
        "three words, one misspelt": f"{words[5]} {mid[1]} {misspelt}",
        "a 16-letter word": long_word,
    }
    sides = {
        "SEARCH": "SELECT _key FROM docs WHERE SEARCH('{q}')",
        "SEARCH_SCORE": "SELECT _key, SEARCH_SCORE('{q}') AS s FROM docs ORDER BY s DESC LIMIT 5",
        "BM25": "SELECT _key, BM25(body, '{q}') AS s FROM docs ORDER BY s DESC LIMIT 5",
    }
    print(f"{N:,} documents; {RUNS} rounds of {K} iterations, the three statements rotated")
    missed = []
    for label, q in queries.items():
        # The page is the head of every document's score, ties by key order of the collection.
        every = [json.loads(h.payload) for h in db.query(f"SELECT _key, SEARCH_SCORE('{q}') AS s FROM docs")]
        top = sorted(every, key=lambda r: -r["s"])[:5]
        page = [json.loads(h.payload) for h in db.query(sides["SEARCH_SCORE"].format(q=q))]
        if [r["s"] for r in page] != [r["s"] for r in top]:
            print(f"MISMATCH for {label}: {page} against {top}")
            return 1
        hits = len(db.query(sides["SEARCH"].format(q=q)))
        names = list(sides)
        rounds = {n: [] for n in names}
        for r in range(RUNS):
            per = {n: [] for n in names}
            for i in range(K):
                turn = names[i % 3:] + names[:i % 3]
                for n in turn:
                    sql = sides[n].format(q=q)
                    t = time.perf_counter()
                    db.query(sql)
                    per[n].append(time.perf_counter() - t)
            for n in names:
                rounds[n].append(statistics.median(per[n]))
        for n in names:
            record(f"{n}, {label}", rounds[n])
        ratio_search = [s / p for s, p in zip(rounds["SEARCH_SCORE"], rounds["SEARCH"])]
        ratio_bm25 = [s / p for s, p in zip(rounds["SEARCH_SCORE"], rounds["BM25"])]
        us = {n: fig([x * 1e6 for x in rounds[n]], " us", 1) for n in names}
        print(f"{label} ({q!r}, SEARCH keeps {hits}): SEARCH_SCORE / SEARCH {fig(ratio_search)} (goal <= 5x), "
              f"SEARCH_SCORE / BM25 {fig(ratio_bm25)}; SEARCH_SCORE {us['SEARCH_SCORE']}, SEARCH {us['SEARCH']}, "
              f"BM25 {us['BM25']}")
        if statistics.median(ratio_search) > 5:
            missed.append(label)
    if missed:
        print("MISSED: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
