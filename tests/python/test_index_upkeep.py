"""Text indexes kept by the writes answer exactly as a fresh build of the same documents: BM25 scores
bit for bit, LIKE and ILIKE through gin, SEARCH and SEARCH_SCORE through the search index. Random
write sequences mix put, INSERT (one row and several), UPDATE, DELETE, remove, links, committed and
rolled back transactions, reopening and compaction, with reads between them; REINDEX then builds
each index afresh and every query must answer as before it.
"""
import json
import random

import pytest

import morvane

WORDS = ["graph", "chess", "river", "stone", "light", "amber", "quiet", "maple", "ember", "frost",
         "harbor", "north", "ox", "a", "Graphs", "RIVER", "café", "naïve"]

# (method, declared fields, queries answered through the index)
KINDS = [
    ("bm25", "body", [
        "SELECT _key, BM25(body, 'graph river') AS s FROM docs",
        "SELECT _key, BM25(body, 'amber') AS s FROM docs WHERE BM25(body, 'amber') > 0",
        "SELECT _key, BM25(body, 'chess stone light maple') AS s FROM docs ORDER BY s DESC LIMIT 5",
        "SELECT _key, BM25(body, 'café naïve harbor') AS s FROM docs",
    ]),
    ("gin", "title", [
        "SELECT _key FROM docs WHERE title LIKE '%ra%'",
        "SELECT _key FROM docs WHERE title ILIKE '%river%'",
        "SELECT _key FROM docs WHERE title LIKE 'a%'",
        "SELECT _key FROM docs WHERE title LIKE '%'",
        "SELECT _key FROM docs WHERE title ILIKE '%café%'",
    ]),
    ("search", "title, body", [
        "SELECT _key, SEARCH_SCORE('graph') AS s FROM docs WHERE SEARCH('graph')",
        "SELECT _key, SEARCH_SCORE('river stone') AS s FROM docs WHERE SEARCH('river stone')",
        "SELECT _key FROM docs WHERE SEARCH('harbr')",
    ]),
]


def text(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 7)))


def document(rng):
    doc = {"_collection": "docs"}
    for field in ("title", "body"):
        roll = rng.random()
        if roll < 0.8:
            doc[field] = text(rng)
        elif roll < 0.9:
            doc[field] = rng.randint(0, 9)  # not a text: in no index
    return doc


def answers(db, queries):
    out = []
    for sql in queries:
        rows = {}
        for hit in db.query(sql):
            row = json.loads(hit.payload)
            rows[row["_key"]] = row.get("s")
        out.append(rows)
    return out


# The writes a transaction may queue: put, INSERT, UPDATE, DELETE and remove.
IN_TRANSACTION = [0, 1, 3, 5, 6]


def write(db, rng, keys, ops=range(10)):
    key = rng.choice(keys)
    op = rng.choice(ops)
    if op == 0:
        db.put(f"docs/{key}", json.dumps(document(rng)))
    elif op == 1:
        doc = document(rng)
        db.execute("INSERT INTO docs (_key, title, body) VALUES ($1, $2, $3)",
                   [key, doc.get("title"), doc.get("body")])
    elif op == 2:
        params = [v for k in rng.sample(keys, 3) for v in (k, text(rng), text(rng))]
        db.execute("INSERT INTO docs (_key, title, body) VALUES ($1, $2, $3), ($4, $5, $6), ($7, $8, $9)", params)
    elif op == 3:
        field = rng.choice(["title", "body"])
        db.execute(f"UPDATE docs SET {field} = $1 WHERE _key = $2", [text(rng), key])
    elif op == 4:
        # Several rows at once, some of them to a value that is no text.
        value = text(rng) if rng.random() < 0.7 else None
        db.execute("UPDATE docs SET body = $1 WHERE _key IN ($2, $3, $4)", [value] + rng.sample(keys, 3))
    elif op == 5:
        db.execute("DELETE FROM docs WHERE _key = $1", [key])
    elif op == 6:
        db.remove(f"docs/{key}")
    elif op == 7:
        # A node of another collection holding the fields.
        db.put(f"other/{key}", json.dumps({"_collection": "other", "title": text(rng), "body": text(rng)}))
    elif op == 8:
        db.link(f"docs/{key}", f"docs/{rng.choice(keys)}", "near")
    else:
        db.execute("BEGIN")
        for _ in range(rng.randint(1, 4)):
            write(db, rng, keys, IN_TRANSACTION)
        db.execute("COMMIT" if rng.random() < 0.6 else "ROLLBACK")


@pytest.mark.parametrize("kind", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("seed", [1, 2])
def test_random_writes_answer_as_a_fresh_build(tmp_path, kind, seed):
    method, fields, queries = kind
    rng = random.Random(seed)
    keys = [f"k{i}" for i in range(25)]
    path = str(tmp_path / "db")
    db = morvane.DB(path)
    db.execute("CREATE TABLE docs (n INTEGER)")  # title and body take any value
    for key in keys[:10]:
        db.put(f"docs/{key}", json.dumps(document(rng)))
    db.execute(f"CREATE INDEX ON docs USING {method} ({fields})")

    def check(where):
        db._check_invariants()
        kept = answers(db, queries)
        db.execute(f"REINDEX ON docs USING {method} ({fields})")
        assert answers(db, queries) == kept, where

    try:
        for step in range(240):
            write(db, rng, keys)
            # Reads between the writes: an index that follows each write in
            # turn must answer as well as one that takes several at once.
            if step % 3 == 0:
                answers(db, queries)
            if step % 20 == 19:
                check(f"step {step}")
            if step % 80 == 59:
                db.close()
                db = morvane.DB(path)
                check(f"reopened at step {step}")
            if step % 80 == 79:
                db.execute("COMPACT")
                check(f"compacted at step {step}")
        # The last writes, unchecked by a REINDEX before the reopen.
        for _ in range(15):
            write(db, rng, keys)
        kept = answers(db, queries)
        db.close()
        db = morvane.DB(path)
        assert answers(db, queries) == kept
        check("end")
    finally:
        db.close()
