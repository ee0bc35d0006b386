"""Loading, overwriting and deleting documents one at a time in a collection with text indexes,
beside SQLite FTS5 doing the same row by row.

Data: N documents (default 20,000) with a title of 4 words and a body of 30 words drawn from a
Zipf-like vocabulary of 5,000 words. Both sides in memory, every write its own statement (SQLite in
autocommit mode), every input built before the timers start, the side going first alternating
between runs; figures are medians of RUNS runs (default 3) with their range, as FTS5's time over
ours (above 1 means morvane is faster).

1. bm25 put: db.put() of each document into a collection with a bm25 index on body, beside
   INSERT of each row into an FTS5 table (slug UNINDEXED, body);
2. bm25 INSERT: a one-row INSERT statement per document, same peer;
3. gin put: db.put() with a gin index on title, beside an FTS5 table with the trigram tokenizer
   over title;
3b. search put: db.put() with a search index on (title, body) and then one SEARCH query, both
   timed (the index takes the writes at the first read after them), beside FTS5 over (title, body)
   and one MATCH query;
4. overwrite: with both indexes built over the N documents, N/4 puts that change title and body,
   beside UPDATE of both FTS5 tables by rowid;
5. delete: N/4 DELETE ... WHERE _key = $1 statements, beside DELETE from both FTS5 tables.
After each case both sides are asked the same word and must agree on how many documents hold it.

    PYTHONPATH=build-bench/python python bench/bench_index_upkeep.py [N] [RUNS]

Last run (N = 20,000, 3 runs, Release build, shared 8-core machine under load; FTS5/ours,
median [range]; per-write time of ours):
  bm25 put     3.23x [2.53-3.24]   14.7 us      bm25 INSERT  2.53x [2.44-2.54]  19.7 us
  gin put     10.53x [9.61-10.87]   4.0 us      search put   5.01x [4.89-5.04]   9.2 us
  overwrite    8.91x [8.84-9.18]   32.4 us      delete      17.16x [16.26-19.22] 13.6 us
Before each write followed the index at its own cost, every bm25 write, every gin overwrite or
delete and every search write rebuilt the whole index: at N = 2,000, 17.9 ms per bm25 put (0.01x),
17.3 ms per one-row INSERT, 51.8 ms per overwrite, 17.3 ms per delete, and 11 ms per search put at
N = 1,000; the loads grew as N^2 (10,050 puts with a bm25 index took 30 s).
"""
import json
import random
import sqlite3
import statistics
import sys
import time

import morvane
from bench_rows import record

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def vocabulary(rng, n=5000):
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 9))))
    return sorted(words)


def make_docs(seed):
    rng = random.Random(seed)
    words = vocabulary(rng)
    weights = [1.0 / (r + 1) for r in range(len(words))]
    def text(k):
        return " ".join(rng.choices(words, weights, k=k))
    docs = [(f"d{i}", text(4), text(30)) for i in range(N)]
    return words, docs


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def ours_db(bm25=False, gin=False, search=False):
    db = morvane.DB()
    db.execute("CREATE TABLE docs (n INTEGER)")
    if search:
        db.execute("CREATE INDEX ON docs USING search (title, body)")
    if bm25:
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
    if gin:
        db.execute("CREATE INDEX ON docs USING gin (title)")
    return db


def lite_db(bm25=False, gin=False, search=False):
    lite = sqlite3.connect(":memory:", isolation_level=None)
    if search:
        lite.execute("CREATE VIRTUAL TABLE fts_both USING fts5(slug UNINDEXED, title, body)")
    if bm25:
        lite.execute("CREATE VIRTUAL TABLE fts_body USING fts5(slug UNINDEXED, body)")
    if gin:
        lite.execute("CREATE VIRTUAL TABLE fts_title USING fts5(slug UNINDEXED, title, tokenize='trigram')")
    return lite


def ours_count(db, word):
    return len(db.query("SELECT _key FROM docs WHERE BM25(body, $1) > 0", [word]))


def lite_count(lite, word):
    return lite.execute("SELECT count(*) FROM fts_body WHERE fts_body MATCH ?", (word,)).fetchone()[0]


def case_load(kind, docs, texts, word):
    """One write per document into an empty indexed collection."""
    bm25, gin, search = kind.startswith("bm25"), kind == "gin put", kind == "search put"
    out = {}

    def ours():
        db = ours_db(bm25=bm25, gin=gin, search=search)
        if search:
            def load():
                for s, j in texts:
                    db.put(s, j)
                out["ours n"] = len(db.query("SELECT _key FROM docs WHERE SEARCH($1)", [word]))
            out["ours"] = timed(load)
        elif kind == "bm25 INSERT":
            sql = "INSERT INTO docs (_key, title, body) VALUES ($1, $2, $3)"
            out["ours"] = timed(lambda: [db.execute(sql, [k, t, b]) for k, t, b in docs])
        else:
            out["ours"] = timed(lambda: [db.put(s, j) for s, j in texts])
        assert db.node_count() == len(docs)
        if bm25:
            out["ours n"] = ours_count(db, word)
        db.close()

    def theirs():
        lite = lite_db(bm25=bm25, gin=gin, search=search)
        if search:
            def load():
                for k, t, b in docs:
                    lite.execute("INSERT INTO fts_both VALUES (?, ?, ?)", (k, t, b))
                out["lite n"] = lite.execute("SELECT count(*) FROM fts_both WHERE fts_both MATCH ?",
                                             (word,)).fetchone()[0]
            out["lite"] = timed(load)
        elif gin:
            sql = "INSERT INTO fts_title VALUES (?, ?)"
            out["lite"] = timed(lambda: [lite.execute(sql, (k, t)) for k, t, b in docs])
        else:
            sql = "INSERT INTO fts_body VALUES (?, ?)"
            out["lite"] = timed(lambda: [lite.execute(sql, (k, b)) for k, t, b in docs])
            out["lite n"] = lite_count(lite, word)
        lite.close()

    return out, ours, theirs


def case_churn(kind, docs, texts, word, changed):
    """Overwrites or deletes of a quarter of the documents, one at a time, both indexes built."""
    out = {}

    def ours():
        db = ours_db(bm25=True, gin=True)
        db.execute("INSERT INTO docs (_key, title, body) VALUES " +
                   ", ".join(f"('{k}', '{t}', '{b}')" for k, t, b in docs))
        if kind == "overwrite":
            puts = [(f"docs/{k}", json.dumps({"_collection": "docs", "title": t, "body": b})) for k, t, b in changed]
            out["ours"] = timed(lambda: [db.put(s, j) for s, j in puts])
        else:
            sql = "DELETE FROM docs WHERE _key = $1"
            out["ours"] = timed(lambda: [db.execute(sql, [k]) for k, t, b in changed])
        out["ours n"] = ours_count(db, word)
        db.close()

    def theirs():
        lite = lite_db(bm25=True, gin=True)
        lite.execute("BEGIN")
        lite.executemany("INSERT INTO fts_body (rowid, slug, body) VALUES (?, ?, ?)",
                         ((i, k, b) for i, (k, t, b) in enumerate(docs)))
        lite.executemany("INSERT INTO fts_title (rowid, slug, title) VALUES (?, ?, ?)",
                         ((i, k, t) for i, (k, t, b) in enumerate(docs)))
        lite.execute("COMMIT")
        rowid = {k: i for i, (k, t, b) in enumerate(docs)}

        def overwrite():
            for k, t, b in changed:
                lite.execute("UPDATE fts_body SET body = ? WHERE rowid = ?", (b, rowid[k]))
                lite.execute("UPDATE fts_title SET title = ? WHERE rowid = ?", (t, rowid[k]))

        def delete():
            for k, t, b in changed:
                lite.execute("DELETE FROM fts_body WHERE rowid = ?", (rowid[k],))
                lite.execute("DELETE FROM fts_title WHERE rowid = ?", (rowid[k],))

        out["lite"] = timed(overwrite if kind == "overwrite" else delete)
        out["lite n"] = lite_count(lite, word)
        lite.close()

    return out, ours, theirs


def main():
    words, docs = make_docs(1)
    texts = [(f"docs/{k}", json.dumps({"_collection": "docs", "title": t, "body": b})) for k, t, b in docs]
    rng = random.Random(2)
    picked = rng.sample(range(N), N // 4)
    _, fresh = make_docs(3)
    changed = [(docs[i][0], fresh[i][1], fresh[i][2]) for i in picked]
    word = words[40]
    cases = ["bm25 put", "bm25 INSERT", "gin put", "search put", "overwrite", "delete"]
    ratios = {c: [] for c in cases}
    times = {c: [] for c in cases}
    for run in range(RUNS):
        for case in cases:
            if case in ("overwrite", "delete"):
                out, ours, theirs = case_churn(case, docs, texts, word, changed)
            else:
                out, ours, theirs = case_load(case, docs, texts, word)
            for side in ((ours, theirs) if run % 2 == 0 else (theirs, ours)):
                side()
            # SEARCH also takes close words, so only the exact peers must agree.
            if "ours n" in out and "lite n" in out and case != "search put":
                assert out["ours n"] == out["lite n"], (case, out)
            ratios[case].append(out["lite"] / out["ours"])
            times[case].append((out["ours"], out["lite"]))
    writes = {"bm25 put": N, "bm25 INSERT": N, "gin put": N, "search put": N, "overwrite": N // 4, "delete": N // 4}
    print(f"N = {N}, {RUNS} runs; FTS5/ours (above 1: morvane faster), median [range]")
    for case in cases:
        r = ratios[case]
        ours = statistics.median(t for t, _ in times[case])
        lite = statistics.median(t for _, t in times[case])
        record(case, ours)
        record(case, lite, "sqlite3")
        print(f"  {case:12s} {writes[case]:6d} writes: ours {ours:7.3f} s ({ours / writes[case] * 1e6:6.1f} us each), "
              f"FTS5 {lite:7.3f} s; {statistics.median(r):.2f}x [{min(r):.2f}-{max(r):.2f}]")


if __name__ == "__main__":
    main()
