"""Differential check of plain SELECTs against SQLite and DuckDB.

Random documents hold integers, floats of the same values, -0 (the float
-0.0 and the integer written "-0"), integers beyond 2^53 (one apart from
each other and from floats; a field of integers alone, up to 2^54, whose
SUM the peers give exactly), fractions written with exponents, strings
(upper and lower case, non-ASCII, empty), nulls and missing fields. Random WHERE conditions (=, !=, <, <=, >, >=, BETWEEN, IN,
IS NULL, NOT, AND, OR), ORDER BY with LIMIT and OFFSET, GROUP BY with COUNT,
COUNT(field), SUM, AVG, MIN, MAX, HAVING (on aggregates, and = NULL, != NULL
and IN (..., NULL) on the group, whose key is null for null and missing
values alike) and ORDER BY with LIMIT, DISTINCT and COUNT(DISTINCT)
run on five morvane databases: in memory without an index, with B-tree and
with hash indexes on every field (which also serve the index-only GROUP BY
and the index aggregates), on disk with B-tree indexes reopened from the log,
and on disk with hash indexes reopened after compaction. Each answer is
compared with SQLite's, and with DuckDB's for the fields DuckDB can hold
exactly (no integers beyond 2^53 next to floats). Values of the integer
field must come back as integers of the same value (MIN, MAX, DISTINCT,
GROUP BY, ORDER BY), and its SUM as the exact total rounded once.

The peers are asked in their own terms wherever the documented rules differ:
a missing field is NULL there, so "x = NULL" becomes "x is present and NULL"
(a presence column says which); every condition is made two-valued with
COALESCE, as a condition on a missing field is false here and NOT of it
true; SUM over no number is 0.0 (TOTAL in SQLite); ORDER BY puts NULLs first
ascending and last descending, and only the sequence of sort values is
compared (rows tied on the sort value may come in any order). Comparisons
across kinds (a number against a string) are not generated for ranges,
where SQL orders the kinds and this system matches nothing.

Exits 1 at the first disagreement, printing the query and both answers.

    PYTHONPATH=build-bench/python python bench/bench_differential.py [DOCS] [QUERIES] [SEED]
"""
import json
import math
import random
import shutil
import sqlite3
import sys
import tempfile

import morvane

N_DOCS = int(sys.argv[1]) if len(sys.argv) > 1 else 400
N_QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
SEED = int(sys.argv[3]) if len(sys.argv) > 3 else 42

BIG = 2 ** 53
MISSING = object()
FIELDS = ["a", "b", "s", "m", "i"]
NUMERIC = ["a", "b", "i"]
# Fields DuckDB holds exactly: b as DOUBLE (no integer beyond 2^53), s as
# VARCHAR, i as BIGINT.
DUCK_FIELDS = {"b", "s", "i"}
# The integer field: its values come back as integers, exactly.
INTEGER = "i"
# The integer minus zero, which JSON writes as "-0" and Python cannot hold.
NEG_ZERO = "NEG_ZERO_INTEGER"
STRINGS = ["a", "b", "B", "ab", "abc", "Abc", "m", "mango", "melon", "zz", "", "é", "éa", "z"]


# ---- documents -------------------------------------------------------------

def number_a(rng):
    r = rng.random()
    if r < 0.35:
        return rng.randint(-3, 3)
    if r < 0.55:
        return float(rng.randint(-3, 3))
    if r < 0.62:
        return -0.0
    if r < 0.80:
        return rng.choice([BIG - 1, BIG, BIG + 1, BIG + 2, -(BIG + 1), 2 ** 62, float(BIG), float(BIG + 2)])
    return rng.choice([2.5, -1.5, 1e-05, 2.5e3, 0.1])


def number_b(rng):
    r = rng.random()
    if r < 0.45:
        return rng.randint(-4, 4)
    if r < 0.75:
        return float(rng.randint(-4, 4))
    if r < 0.85:
        return -0.0
    return rng.choice([0.5, -2.5, 1e-05, 3.25])


def mixed(rng):
    return rng.choice([3, 3.0, "3", 4, "4", "x", -0.0, 0, "0"])


def number_i(rng):
    r = rng.random()
    if r < 0.5:
        return rng.randint(-5, 5)
    if r < 0.6:
        return NEG_ZERO
    return rng.choice([BIG - 1, BIG, BIG + 1, BIG + 3, -(BIG + 1), -(BIG + 5), 2 * BIG - 1, -(2 * BIG)])


MAKERS = {"a": number_a, "b": number_b, "s": lambda rng: rng.choice(STRINGS), "m": mixed, "i": number_i}


def make_docs(rng):
    docs = []
    for i in range(N_DOCS):
        doc = {}
        for f in FIELDS:
            r = rng.random()
            if r < 0.1:
                doc[f] = MISSING
            elif r < 0.2:
                doc[f] = None
            else:
                doc[f] = MAKERS[f](rng)
        docs.append((f"k{i:04d}", doc))
    return docs


def put_docs(db, docs):
    for key, doc in docs:
        body = {"_collection": "d"}
        body.update({f: v for f, v in doc.items() if v is not MISSING})
        db.put(f"d/{key}", json.dumps(body).replace(json.dumps(NEG_ZERO), "-0"))


ROADS = ["none", "btree", "hash", "reopened", "compacted"]


def open_roads(docs, tmp):
    dbs = {}
    for road in ("none", "btree", "hash"):
        db = morvane.DB()
        put_docs(db, docs)
        if road != "none":
            for f in FIELDS:
                db.execute(f"CREATE INDEX ON d USING {road} ({f})")
        dbs[road] = db
    for road, method in (("reopened", "btree"), ("compacted", "hash")):
        path = f"{tmp}/{road}"
        with morvane.DB(path) as db:
            put_docs(db, docs)
            for f in FIELDS:
                db.execute(f"CREATE INDEX ON d USING {method} ({f})")
            if road == "compacted":
                db.compact()
        dbs[road] = morvane.DB(path)
    return dbs


def open_peers(docs):
    cols = ", ".join(f"{f}, {f}_p INTEGER" for f in FIELDS)
    lite = sqlite3.connect(":memory:")
    lite.execute(f"CREATE TABLE d (k TEXT, {cols})")
    rows = []
    for key, doc in docs:
        row = [key]
        for f in FIELDS:
            v = doc[f]
            row += [None, 0] if v is MISSING else [0 if v == NEG_ZERO else v, 1]
        rows.append(row)
    lite.executemany(f"INSERT INTO d VALUES ({', '.join('?' * (1 + 2 * len(FIELDS)))})", rows)
    duck = None
    try:
        import duckdb
        duck = duckdb.connect()
        duck.execute("CREATE TABLE d (k VARCHAR, b DOUBLE, b_p INTEGER, s VARCHAR, s_p INTEGER, "
                     "i BIGINT, i_p INTEGER)")
        duck.executemany("INSERT INTO d VALUES (?, ?, ?, ?, ?, ?, ?)",
                         [[key] + [x for f in ("b", "s", "i") for x in (
                             [None, 0] if doc[f] is MISSING else [0 if doc[f] == NEG_ZERO else doc[f], 1])]
                          for key, doc in docs])
    except ImportError:
        pass
    return lite, duck


# ---- conditions --------------------------------------------------------------

def num_literal(rng, field):
    v = MAKERS[field](rng)
    if v == NEG_ZERO:
        return 0, "-0"
    if isinstance(v, float):
        # Python's repr writes exponents (1e-05); a float may also be written
        # with an explicit exponent.
        text = repr(v) if rng.random() < 0.7 else f"{v:e}"
        return v, text
    return v, str(v)


def str_literal(rng):
    v = rng.choice(STRINGS)
    return v, "'" + v + "'"


def literal(rng, field):
    if field == "s":
        return str_literal(rng)
    if field == "m":
        v = mixed(rng)
        return v, ("'" + v + "'") if isinstance(v, str) else repr(v) if isinstance(v, float) else str(v)
    return num_literal(rng, field)


class Cond:
    """One condition in three spellings: ours, SQLite's and DuckDB's (None
    when a field DuckDB does not hold is named)."""

    def __init__(self, ours, lite, duck):
        self.ours, self.lite, self.duck = ours, lite, duck


def atom(rng):
    f = rng.choice(FIELDS)
    in_duck = f in DUCK_FIELDS
    present_null = f"({f}_p = 1 AND {f} IS NULL)"

    def make(ours, peer):
        peer = f"COALESCE(({peer}), FALSE)"
        return Cond(ours, peer, peer if in_duck else None)

    kind = rng.choice(["eq", "eq", "neq", "range", "range", "between", "in", "isnull", "eqnull", "neqnull"])
    if f == "m" and kind in ("range", "between"):
        kind = "eq"
    if kind == "eq":
        _, t = literal(rng, f)
        return make(f"{f} = {t}", f"{f} = {t}")
    if kind == "neq":
        _, t = literal(rng, f)
        return make(f"{f} != {t}", f"{f} IS DISTINCT FROM {t}")
    if kind == "eqnull":
        return make(f"{f} = NULL", present_null)
    if kind == "neqnull":
        return make(f"{f} != NULL", f"NOT {present_null}")
    if kind == "isnull":
        neg = rng.random() < 0.5
        return make(f"{f} IS {'NOT ' if neg else ''}NULL", f"{f} IS {'NOT ' if neg else ''}NULL")
    if kind == "range":
        op = rng.choice([">", ">=", "<", "<="])
        _, t = literal(rng, f)
        return make(f"{f} {op} {t}", f"{f} {op} {t}")
    if kind == "between":
        _, lo = literal(rng, f)
        _, hi = literal(rng, f)
        return make(f"{f} BETWEEN {lo} AND {hi}", f"{f} BETWEEN {lo} AND {hi}")
    # IN, possibly with NULL, which here matches a stored null
    values = [literal(rng, f)[1] for _ in range(rng.randint(1, 4))]
    with_null = rng.random() < 0.3
    ours = f"{f} IN ({', '.join(values + (['NULL'] if with_null else []))})"
    peer = f"{f} IN ({', '.join(values)})" + (f" OR {present_null}" if with_null else "")
    return make(ours, peer)


def condition(rng, depth=0):
    r = rng.random()
    if depth < 2 and r < 0.15:
        c = condition(rng, depth + 1)
        return Cond(f"NOT ({c.ours})", f"NOT ({c.lite})", None if c.duck is None else f"NOT ({c.duck})")
    if depth < 2 and r < 0.45:
        parts = [condition(rng, depth + 1) for _ in range(rng.randint(2, 3))]
        join = rng.choice([" AND ", " OR "])
        duck = None if any(p.duck is None for p in parts) else join.join(f"({p.duck})" for p in parts)
        return Cond(join.join(f"({p.ours})" for p in parts), join.join(f"({p.lite})" for p in parts), duck)
    return atom(rng)


# ---- normalising answers ---------------------------------------------------------

def rank(v):
    """A sort key over None, numbers and strings; Python compares an int with
    a float exactly."""
    if v is None:
        return (0, 0)
    if isinstance(v, (int, float)):
        return (1, v)
    return (2, v)


def close(x, y, strict=False):
    """Numbers within rounding; with `strict` (a value of the integer field)
    the same integer. A float against a peer's integer (SUM of the integer
    field) must be that integer rounded once."""
    if x is None or y is None:
        return x is None and y is None
    if isinstance(x, str) or isinstance(y, str):
        return x == y
    if strict:
        return type(x) is int and type(y) is int and x == y
    if isinstance(x, float) and type(y) is int:
        return x == float(y)
    return math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-12)


def row_close(a, b, strict=()):
    return len(a) == len(b) and all(close(x, y, i in strict) for i, (x, y) in enumerate(zip(a, b)))


def rows_equal(ours, theirs, strict=()):
    if len(ours) != len(theirs):
        return False
    key = lambda row: tuple(rank(v) for v in row)  # noqa: E731
    return all(row_close(a, b, strict) for a, b in zip(sorted(ours, key=key), sorted(theirs, key=key)))


def our_rows(db, sql, columns):
    out = []
    for h in db.query(sql):
        obj = json.loads(h.payload)
        out.append(tuple(obj.get(c) for c in columns))
    return out


# ---- queries -------------------------------------------------------------------

class Query:
    def __init__(self, ours, lite, duck, columns, ordered=False, strict=()):
        self.ours, self.lite, self.duck, self.columns, self.ordered = ours, lite, duck, columns, ordered
        # the columns holding values of the integer field
        self.strict = set(strict)


def where_query(rng):
    c = condition(rng)
    duck = None if c.duck is None else f"SELECT k FROM d WHERE {c.duck}"
    return Query(f"SELECT _key FROM d WHERE {c.ours}", f"SELECT k FROM d WHERE {c.lite}", duck, ["_key"])


def order_query(rng):
    f = rng.choice(["a", "b", "s", INTEGER])
    desc = rng.random() < 0.5
    c = condition(rng) if rng.random() < 0.5 else None
    limit = rng.randint(1, 40)
    offset = rng.randint(0, 10) if rng.random() < 0.4 else 0
    page = f" LIMIT {limit}" + (f" OFFSET {offset}" if offset else "")
    ours = f"SELECT {f} FROM d" + (f" WHERE {c.ours}" if c else "") + f" ORDER BY {f}{' DESC' if desc else ''}" + page
    nulls = "NULLS LAST" if desc else "NULLS FIRST"
    lite = f"SELECT {f} FROM d" + (f" WHERE {c.lite}" if c else "") + f" ORDER BY {f} {'DESC' if desc else 'ASC'} {nulls}" + page
    duck = None
    if f in DUCK_FIELDS and (c is None or c.duck is not None):
        duck = (f"SELECT {f} FROM d" + (f" WHERE {c.duck}" if c else "") +
                f" ORDER BY {f} {'DESC' if desc else 'ASC'} {nulls}" + page)
    return Query(ours, lite, duck, [f], ordered=True, strict=[0] if f == INTEGER else [])


# SUM and AVG read b (floats and small integers) or i (integers alone, which
# the peers add exactly; SQLite's floating TOTAL of a, integers beyond 2^53
# beside floats, rounds on the way). MIN and MAX read a, b or i; those of i
# must be the peers' integers.
SUMMED = ["b", INTEGER]


def sum_of(v):
    """The peer's spelling of SUM(v), 0.0 over no number: the exact integer
    sum of i, the float total of b."""
    return f"COALESCE(SUM({v}), 0)" if v == INTEGER else f"TOTAL({v})"


def duck_sum_of(v):
    return f"COALESCE(SUM({v}), 0)" if v == INTEGER else f"COALESCE(SUM({v}), 0.0)"


def peer_aggregates(items, v, sum_spelling):
    """The peer's items: SUM as above; AVG of i as its exact sum rounded once
    and divided, which SQLite's AVG (a float sum) does not give."""
    items = items.replace(f"SUM({v})", sum_spelling(v))
    if v == INTEGER:
        items = items.replace(f"AVG({v})", f"CAST(SUM({v}) AS DOUBLE) / COUNT({v})")
    return items


def null_group_having(rng, g):
    """A HAVING condition on the group's key with NULL, in both spellings:
    the group of null and missing values has the key null."""
    kind = rng.choice(["eq", "neq", "in", "in_only"])
    if kind == "eq":
        return f"{g} = NULL", f"{g} IS NULL"
    if kind == "neq":
        return f"{g} != NULL", f"{g} IS NOT NULL"
    if kind == "in_only":
        return f"{g} IN (NULL)", f"{g} IS NULL"
    _, t = literal(rng, g)
    return f"{g} IN ({t}, NULL)", f"({g} IN ({t}) OR {g} IS NULL)"


def group_query(rng):
    g = rng.choice(FIELDS)
    v, mm = rng.choice(SUMMED), rng.choice(NUMERIC)
    counted = rng.choice(FIELDS)
    c = condition(rng) if rng.random() < 0.4 else None
    having = rng.randint(1, 3) if rng.random() < 0.3 else None
    cols = [g, "n", "c", "total", "lo", "hi", "av"]
    items = f"{g}, COUNT(*) AS n, COUNT({counted}) AS c, SUM({v}) AS total, MIN({mm}) AS lo, MAX({mm}) AS hi, AVG({v}) AS av"
    if rng.random() < 0.3:  # only the group field and aggregates: the index-only road
        cols = [g, "n", "c"]
        items = f"{g}, COUNT(*) AS n, COUNT({counted}) AS c"
    tail = f" HAVING COUNT(*) > {having}" if having else ""
    ours_tail = peer_tail = tail
    if rng.random() < 0.3:
        ours_h, peer_h = null_group_having(rng, g)
        ours_tail += (" AND " if having else " HAVING ") + ours_h
        peer_tail += (" AND " if having else " HAVING ") + peer_h
    ordered = rng.random() < 0.3
    if ordered:  # groups in order, paged: each group is one row, so whole rows are compared
        desc = rng.random() < 0.5
        page = f" LIMIT {rng.randint(1, 8)}"
        ours_tail += f" ORDER BY {g}{' DESC' if desc else ''}" + page
        peer_tail += f" ORDER BY {g} {'DESC NULLS LAST' if desc else 'ASC NULLS FIRST'}" + page
    ours = f"SELECT {items} FROM d" + (f" WHERE {c.ours}" if c else "") + f" GROUP BY {g}" + ours_tail
    peer_items = peer_aggregates(items, v, sum_of)
    lite = f"SELECT {peer_items} FROM d" + (f" WHERE {c.lite}" if c else "") + f" GROUP BY {g}" + peer_tail
    duck = None
    if {g, v, mm, counted} <= DUCK_FIELDS and (c is None or c.duck is not None):
        duck_items = peer_aggregates(items, v, duck_sum_of)
        duck = f"SELECT {duck_items} FROM d" + (f" WHERE {c.duck}" if c else "") + f" GROUP BY {g}" + peer_tail
    strict = [i for i, col in enumerate(cols) if (col == g and g == INTEGER) or (col in ("lo", "hi") and mm == INTEGER)]
    return Query(ours, lite, duck, cols, ordered="rows" if ordered else False, strict=strict)


def whole_query(rng):
    v, mm = rng.choice(SUMMED), rng.choice(NUMERIC)
    counted = rng.choice(FIELDS)
    d = rng.choice(FIELDS)
    c = condition(rng) if rng.random() < 0.5 else None
    items = (f"COUNT(*) AS n, COUNT({counted}) AS c, COUNT(DISTINCT {d}) AS dc, SUM({v}) AS total, MIN({mm}) AS lo, "
             f"MAX({mm}) AS hi")
    if rng.random() < 0.4:  # the index aggregate road
        items = f"COUNT(*) AS n, COUNT({counted}) AS c, SUM({v}) AS total, MIN({mm}) AS lo, MAX({mm}) AS hi"
    cols = [x.split(" AS ")[1] for x in items.split(", ")]
    ours = f"SELECT {items} FROM d" + (f" WHERE {c.ours}" if c else "")
    lite = f"SELECT {peer_aggregates(items, v, sum_of)} FROM d" + (f" WHERE {c.lite}" if c else "")
    duck = None
    if {v, mm, counted, d} <= DUCK_FIELDS and (c is None or c.duck is not None):
        duck = f"SELECT {peer_aggregates(items, v, duck_sum_of)} FROM d" + (
            f" WHERE {c.duck}" if c else "")
    return Query(ours, lite, duck, cols, strict=[i for i, col in enumerate(cols) if col in ("lo", "hi") and mm == INTEGER])


def distinct_query(rng):
    f = rng.choice(FIELDS)
    c = condition(rng) if rng.random() < 0.5 else None
    ours = f"SELECT DISTINCT {f} FROM d" + (f" WHERE {c.ours}" if c else "")
    lite = f"SELECT DISTINCT {f} FROM d" + (f" WHERE {c.lite}" if c else "")
    duck = None
    if f in DUCK_FIELDS and (c is None or c.duck is not None):
        duck = f"SELECT DISTINCT {f} FROM d" + (f" WHERE {c.duck}" if c else "")
    return Query(ours, lite, duck, [f], strict=[0] if f == INTEGER else [])


MAKERS_Q = [(where_query, 0.45), (order_query, 0.15), (group_query, 0.2), (whole_query, 0.1), (distinct_query, 0.1)]


def make_query(rng):
    r = rng.random()
    for make, share in MAKERS_Q:
        if r < share:
            return make(rng)
        r -= share
    return MAKERS_Q[0][0](rng)


def fail(q, road, peer, ours, theirs):
    print(f"DISAGREEMENT ({road} against {peer})")
    print(f"  ours: {q.ours}")
    print(f"  peer: {q.lite if peer == 'sqlite' else q.duck}")
    print(f"  ours gave:  {sorted(ours, key=lambda r: tuple(rank(v) for v in r))[:20]}")
    print(f"  peer gave:  {sorted(theirs, key=lambda r: tuple(rank(v) for v in r))[:20]}")
    sys.exit(1)


def main():
    rng = random.Random(SEED)
    docs = make_docs(rng)
    tmp = tempfile.mkdtemp(prefix="morvane-differential-")
    try:
        dbs = open_roads(docs, tmp)
        lite, duck = open_peers(docs)
        runs = {"sqlite": 0, "duckdb": 0}
        for _ in range(N_QUERIES):
            q = make_query(rng)
            peers = [("sqlite", lite, q.lite)]
            if duck is not None and q.duck is not None:
                peers.append(("duckdb", duck, q.duck))
            answers = {name: [tuple(r) for r in conn.execute(sql).fetchall()] for name, conn, sql in peers}
            for road, db in dbs.items():
                ours = our_rows(db, q.ours, q.columns)
                for name, theirs in answers.items():
                    if q.ordered == "rows":
                        same = len(ours) == len(theirs) and all(
                            row_close(a, b, q.strict) for a, b in zip(ours, theirs))
                    elif q.ordered:
                        same = len(ours) == len(theirs) and all(
                            close(a[0], b[0], 0 in q.strict) for a, b in zip(ours, theirs))
                    else:
                        same = rows_equal(ours, theirs, q.strict)
                    if not same:
                        fail(q, road, name, ours, theirs)
                    runs[name] += 1
        for db in dbs.values():
            db.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    total = runs["sqlite"] + runs["duckdb"]
    print(f"differential: {N_QUERIES} queries over {N_DOCS} documents on {len(ROADS)} roads "
          f"({', '.join(ROADS)}): {runs['sqlite']} answers agree with SQLite, {runs['duckdb']} with DuckDB "
          f"({total} comparisons, 0 disagreements)")


if __name__ == "__main__":
    main()
