"""Statements given to DB.execute are parsed before anything runs: a wrong
statement is refused with its exact message and changes nothing."""
import json
import os
import re

import pytest

import morvane

STATEMENT_WORDS = "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK"
TYPES = "TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON"
LOWER_METHODS = "btree, hash, gin, gist, bm25, spatial, hnsw, or search"
UPPER_METHODS = "BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH"

# (statement, params, exact message)
SET_WAL_MODE = "write SET WAL_MODE = physical or SET WAL_MODE = logical"

ERRORS = [
    # nothing to run
    ("", None, f"unexpected end of input, expected {STATEMENT_WORDS}"),
    (";", None, f"unexpected end of input, expected {STATEMENT_WORDS}"),
    (" ;; \n", None, f"unexpected end of input, expected {STATEMENT_WORDS}"),
    # first words that are not mutations
    ("SELECT * FROM t", None,
     "SELECT goes to db.query(sql): db.execute runs the statements that change data or schema"),
    ("SHOW TABLES", None, "SHOW goes to db.show(sql), not to db.execute"),
    ("vector_near", None, f"expected {STATEMENT_WORDS}, got `VECTOR_NEAR`"),
    ("x", None, f"expected {STATEMENT_WORDS}, got `x`"),
    ("(", None, f"expected {STATEMENT_WORDS}, got `(`"),
    # INSERT / DELETE heads
    ("INSERT", None, "unexpected end of input, expected INTO or ("),
    ("INSERT t VALUES (1)", None, "expected INTO or (, got `t`"),
    ("DELETE", None, "unexpected end of input, expected FROM or ("),
    ("DELETE t", None, "DELETE takes FROM: write DELETE FROM t"),
    # DROP
    ("DROP", None, "unexpected end of input, expected TABLE or INDEX"),
    ("DROP VIEW v", None, "DROP VIEW is not supported: DROP removes a TABLE or an INDEX"),
    ("DROP TABLE IF users", None, "expected EXISTS, got `users`"),
    ("DROP TABLE IF", None, "unexpected end of input, expected EXISTS"),
    ("DROP INDEX IF NOT EXISTS ON t USING gin (a)", None,
     "IF NOT EXISTS is not supported after DROP INDEX: write DROP INDEX IF EXISTS"),
    ("DROP TABLE", None, "unexpected end of input, expected identifier"),
    ("DROP INDEX t", None, "an index has no name to drop it by: write DROP INDEX ON t USING method (field)"),
    ("DROP INDEX ON t gin (a)", None, "expected USING, got `gin`"),
    ("DROP INDEX ON users USING ivf (v)", None, f"expected {UPPER_METHODS}, got `IVF`"),
    ("DROP INDEX ON users USING gin (a, b)", None, "expected ), got `,`"),
    ("DROP INDEX ON users USING gin a", None, "expected (, got `a`"),
    # REINDEX and CREATE INDEX methods are lower-cased
    ("REINDEX ON docs USING IVF (v)", None, f"expected {LOWER_METHODS}, got `ivf`"),
    ("REINDEX docs USING gin (v)", None, "expected ON, got `docs`"),
    ("REINDEX ON docs USING gin ()", None, "expected identifier, got `)`"),
    ("CREATE INDEX ON docs USING FullText (body)", None, f"expected {LOWER_METHODS}, got `fulltext`"),
    ("CREATE INDEX idx docs USING gin (body)", None, "expected ON, got `docs`"),
    ("CREATE INDEX ON docs USING gin (body", None, "unexpected end of input, expected )"),
    # SET
    ("SET wal_level = full", None, "expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `wal_level`"),
    # SET says what to write, naming the statement meant when the value is known.
    ("SET WAL_MODE logical", None, "SET WAL_MODE takes = before its value (at logical): write SET WAL_MODE = logical"),
    ("SET WAL_MODE", None, "SET WAL_MODE takes = before its value: " + SET_WAL_MODE),
    ("SET WAL_MODE =", None, "SET WAL_MODE is set to a word: " + SET_WAL_MODE),
    ("SET WAL_MODE = Fast", None, "SET WAL_MODE takes no such value (at Fast): " + SET_WAL_MODE),
    ("SET WAL_MODE = -0.25", None, "SET WAL_MODE is set to a word (at -0.25): " + SET_WAL_MODE),
    # No hint to write a subtraction: SET takes no arithmetic.
    ("SET WAL_MODE -0.25", None, "SET WAL_MODE takes = before its value (at -0.25): " + SET_WAL_MODE),
    ("SET wal_sync = NEVER", None, "SET WAL_SYNC takes no such value (at NEVER): write SET WAL_SYNC = full, "
     "SET WAL_SYNC = barrier or SET WAL_SYNC = os"),
    ("SET wal_sync 'os'", None, "SET WAL_SYNC takes = before its value (at 'os'): write SET WAL_SYNC = os"),
    ("SET WAL_FORMAT = XML", None, "SET WAL_FORMAT takes no such value (at XML): write SET WAL_FORMAT = json or "
     "SET WAL_FORMAT = binary"),
    ("SET WAL_FORMAT = 1", None, "SET WAL_FORMAT is set to a word (at 1): write SET WAL_FORMAT = json or "
     "SET WAL_FORMAT = binary"),
    # CREATE TABLE
    ("CREATE VIEW v", None, "CREATE VIEW is not supported: CREATE makes a TABLE or an INDEX"),
    ("CREATE", None, "unexpected end of input, expected TABLE"),
    ("CREATE TABLE t (id TEXT PRIMARY KEY)", None,
     "PRIMARY KEY goes on _key only: every document's key is its _key (_key TEXT PRIMARY KEY)"),
    ("CREATE TABLE t (n INTEGER DEFAULT 0)", None,
     "DEFAULT takes UUIDV4() or UUIDV5('namespace', 'name') only, not 0: set other values in the INSERT"),
    ("CREATE TABLE t (n INTEGER NOT NULL)", None,
     "NOT NULL is not supported in CREATE TABLE: a declared type also accepts NULL"),
    ("CREATE TABLE t (n VarChar)", None,
     "unknown column type VARCHAR: write TEXT (the types are TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR and JSON)"),
    ("CREATE TABLE t (n Money)", None, f"expected {TYPES}, got `Money`"),
    ("CREATE TABLE t (n)", None, "expected identifier, got `)`"),
    ("CREATE TABLE t ()", None, "expected identifier, got `)`"),
    ("CREATE TABLE t (_key TEXT PRIMARY)", None, "expected KEY, got `)`"),
    ("CREATE TABLE t n TEXT", None, "expected (, got `n`"),
    ("CREATE TABLE t (r TEXT DEFAULT UUIDV5($1, 'x'))", [5], "parameter $1: expected string"),
    ("CREATE TABLE t (r TEXT DEFAULT UUIDV5($1, 'x'))", None,
     "parameter $1 out of range (only 0 parameter(s) provided)"),
    ("CREATE TABLE t (r TEXT DEFAULT UUIDV5('ns' 'x'))", None, "expected ,, got `'x'`"),
    ("CREATE TABLE t (r TEXT DEFAULT uuidv4)", None, "expected (, got `)`"),
    # ALTER TABLE
    ("ALTER VIEW v", None, "ALTER VIEW is not supported: ALTER changes a TABLE"),
    ("ALTER TABLE t TRUNCATE", None, "expected ADD, DROP, RENAME, or ALTER, got `TRUNCATE`"),
    ("ALTER TABLE t", None, "unexpected end of input, expected ADD, DROP, RENAME, or ALTER"),
    ("ALTER TABLE t RENAME x", None, "expected COLUMN or TO, got `x`"),
    ("ALTER TABLE t RENAME", None, "unexpected end of input, expected COLUMN or TO"),
    ("ALTER TABLE t RENAME COLUMN a b", None, "expected TO, got `b`"),
    ("ALTER TABLE t RENAME COLUMN a TO", None, "unexpected end of input, expected identifier"),
    ("ALTER TABLE t ALTER COLUMN n TYP REAL", None, "expected TYPE, got `TYP`"),
    ("ALTER TABLE t ALTER n TYPE Float", None,
     "unknown column type FLOAT: write REAL (the types are TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR and JSON)"),
    ("ALTER TABLE t ALTER COLUMN n", None, "unexpected end of input, expected identifier"),
    ("ALTER TABLE t DROP IF old", None, "expected EXISTS, got `old`"),
    ("ALTER TABLE t DROP COLUMN IF", None, "unexpected end of input, expected EXISTS"),
    ("ALTER TABLE t ADD COLUMN c TEXT PRIMARY", None,
     "PRIMARY KEY goes on _key only: every document's key is its _key (_key TEXT PRIMARY KEY)"),
    ("ALTER TABLE t ADD COLUMN c", None, "unexpected end of input, expected identifier"),
    ("ALTER TABLE t ADD COLUMN c TEXT DEFAULT 0", None,
     "DEFAULT takes UUIDV4() or UUIDV5('namespace', 'name') only, not 0: set other values in the INSERT"),
    ("ALTER TABLE t ADD c TEXT UNIQUE", None,
     "UNIQUE is not supported: a column has a type and may have DEFAULT UUIDV4() or DEFAULT UUIDV5('namespace', "
     "'name'); only _key is unique"),
    ("ALTER TABLE t ADD c TEXT DEFAULT UUIDV5($1, 'x')", [5], "parameter $1: expected string"),
    ("ALTER TABLE t ADD COLUMN c JSON NOT", None, "NOT NULL is not supported in ALTER TABLE: a declared type also accepts NULL"),
    ("ALTER TABLE t ADD c JSON NOT DEFAULT UUIDV4()", None, "NOT NULL is not supported in ALTER TABLE: a declared type also accepts NULL"),
    # only the end may follow a complete statement
    ("COMPACT now", None, "expected end of statement, got `now`"),
    ("COMMIT; DELETE FROM t", None,
     "db.execute runs one statement per call: the statement before DELETE is complete; give DELETE a call of its own"),
    ("BEGIN TRANSACTION WORK", None, "expected end of statement, got `WORK`"),
    ("ROLLBACK 'work'", None, "expected end of statement, got `'work'`"),
    ("DROP TABLE t; DROP TABLE u", None,
     "db.execute runs one statement per call: the statement before DROP is complete; give DROP a call of its own"),
    ("CREATE TABLE t (a TEXT) extra", None, "expected end of statement, got `extra`"),
    # debug texts of the met token
    ("DROP none", None, "expected TABLE or INDEX, got `NONE`"),
    ("DROP 'a\"b'", None, "expected TABLE or INDEX, got `'a\"b'`"),
    ("DROP -0.25", None, "expected TABLE or INDEX, got `-0.25`"),
    ("DROP 10000000000000000", None, "expected TABLE or INDEX, got `10000000000000000`"),
    ("DROP 0.00001", None, "expected TABLE or INDEX, got `0.00001`"),
    ("DROP 0.0001", None, "expected TABLE or INDEX, got `0.0001`"),
    ("DROP 1.", None, "expected TABLE or INDEX, got `1`"),
    ("DROP $2", None, "expected TABLE or INDEX, got `$2`"),
    ("DROP $18446744073709551615", None, "expected TABLE or INDEX, got `$18446744073709551615`"),
    ("DROP 'a\nb\tc\x01'", None, "expected TABLE or INDEX, got `'a\\nb\\tc\\u{1}'`"),
    # lexer errors
    ("!", None, "unexpected end of input, expected ="),
    ("DROP !", None, "unexpected end of input, expected ="),
    ("a!b", None, "expected =, got `b`"),
    ("a! = b", None, "expected =, got ` `"),
    ("@", None, "unexpected end of input, expected > after @"),
    ("a @x", None, "expected > after @, got `x`"),
    ("$", None, "expected parameter index after $, got `$`"),
    ("DROP TABLE $x", None,
     "named parameters are not supported (at $x): parameters are numbered $1, $2, ... and bound from params in order"),
    ("$0", None, "invalid value: parameter index starts at $1, not $0"),
    ("$18446744073709551616", None, "invalid number: `18446744073709551616`"),
    ("1.2.3", None, "invalid number: `1.2.3`"),
    ("x -1.2.", None, "invalid number: `-1.2.`"),
    ("#", None, "expected valid SQL token, got `#`"),
    ("a <#x", None, "expected valid SQL token, got `#`"),
    ("DROP\u00a0TABLE t", None, "expected valid SQL token, got `\u00a0`"),
    ("DROP TABLE t\u00a0", None, "expected valid SQL token, got `\u00a0`"),
    ("DROP TABLE `t`", None, "backticks do not quote names: write the name as it is, or in quotes ('odd name')"),
    ("COMPACT /* never closed", None, "unexpected end of input, expected */ to close the comment"),
    ("DROP TABLE t /* a /* nested */ one", None, "unexpected end of input, expected */ to close the comment"),
    # a number too long for a double is refused where it is read as a value
    ("CREATE TABLE t (a TEXT) " + "9" * 400, None, "expected end of statement, got `inf`"),
]


@pytest.mark.parametrize("sql,params,message", ERRORS)
def test_refused_statements(sql, params, message):
    with morvane.DB() as db:
        with pytest.raises(OSError) as err:
            if params is None:
                db.execute(sql)
            else:
                db.execute(sql, params)
        assert str(err.value) == message


# Every statement form of the schema, DDL and session grammar parses; the
# executor is what answers.
ACCEPTED = [
    "CREATE TABLE events (title TEXT, starts_at TIMESTAMPTZ, room GEO)",
    "create table t (_key text primary key, n integer, r real, j json, v vector, g geo)",
    "CREATE TABLE \"My Table\" ('a b' TEXT, key TEXT, \"index\" INTEGER)",
    "CREATE TABLE t (ref TEXT DEFAULT UUIDV5('ns', 'x'), id TEXT DEFAULT uuidv4())",
    "CREATE TABLE t (r TEXT DEFAULT UUIDV5($1, $2))",
    "CREATE TABLE straße (größe REAL, 名前 TEXT, ünï_at TIMESTAMPTZ)",
    "CREATE TABLE users/archive (a TEXT);",
    "CREATE INDEX ON docs USING BM25 (body)",
    "CREATE INDEX idx ON docs USING hnsw (emb, emb2)",
    "CREATE INDEX \"my idx\" ON 'docs' USING Search (title, body)",
    "CREATE INDEX ON table USING gin (key)",
    "DROP TABLE IF EXISTS users",
    "DROP TABLE \"users\"",
    "DROP INDEX ON users USING gin (bio)",
    "DROP INDEX IF EXISTS ON users USING Spatial (loc)",
    "REINDEX ON docs USING BM25 (title, body)",
    "REINDEX ON docs USING gist (τίτλος)",
    "ALTER TABLE t ADD COLUMN due_at TIMESTAMPTZ",
    "ALTER TABLE t ADD c TEXT DEFAULT UUIDV4()",
    "ALTER TABLE t ADD _key TEXT PRIMARY KEY",
    "ALTER TABLE t DROP IF EXISTS old",
    "ALTER TABLE t DROP COLUMN old",
    "ALTER TABLE t RENAME TO u",
    "ALTER TABLE t RENAME COLUMN a TO b",
    "ALTER TABLE t ALTER COLUMN n TYPE REAL",
    "ALTER TABLE t ALTER n type json",
    "SET wal_mode = Logical",
    "SET WAL_SYNC = 'os'",
    "SET WAL_FORMAT = binary",
    "begin", "BEGIN TRANSACTION", "Commit;", "commit work", "ROLLBACK WORK", "rollback Transaction",
    "COMPACT", ";COMPACT;;",
    "COMPACT -- rewrites the files", "/* head */ COMPACT /* a /* nested */ note */;",
    "ALTER TABLE t ADD COLUMN c -- the new one\n JSON /* no default */",
]


# What the executor may answer to a statement that parsed, on an empty database.
EXECUTOR_ANSWER = re.compile(
    r"invalid value: (table '[^']*' does not exist|index on '[^']*' does not exist for table '[^']*')"
    r"|transaction error: (COMMIT|ROLLBACK) without an active transaction")


@pytest.mark.parametrize("sql", ACCEPTED)
def test_accepted_statements_reach_the_executor(sql):
    with morvane.DB() as db:
        try:
            assert db.execute(sql, ["6ba7b810-9dad-11d1-80b4-00c04fd430c8", "x"]) >= 0
        except OSError as err:
            assert EXECUTOR_ANSWER.fullmatch(str(err)), str(err)


def test_refused_statement_changes_nothing(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.put("people/ali", '{"name": "Ali"}')
        wal = os.path.join(path, "wal.log")
        before = os.path.getsize(wal)
        for sql, params, _ in ERRORS:
            with pytest.raises(OSError):
                db.execute(sql, params or [])
        assert os.path.getsize(wal) == before
        assert db.node_count() == 1
    with morvane.DB(path) as db:
        assert db.get("people/ali") is not None
        assert db.schema_ddl("t") is None


# "--" runs to the end of the line and "/* … */" (nested) is skipped, outside
# strings, in every statement: each text reads as the one without comments.
COMMENTED_QUERIES = [
    ("SELECT n FROM t ORDER BY n -- ascending", "SELECT n FROM t ORDER BY n"),
    ("SELECT n FROM t ORDER BY n DESC -- newest first\nLIMIT 2", "SELECT n FROM t ORDER BY n DESC LIMIT 2"),
    ("/* head */ SELECT n /* the count */ FROM t WHERE n >= 2 /* a /* nested */ note */",
     "SELECT n FROM t WHERE n >= 2"),
    ("SELECT n FROM t WHERE s = 'a--b' -- the dashes in the string stay", "SELECT n FROM t WHERE s = 'a--b'"),
    ("SELECT n FROM t WHERE n = 3--1", "SELECT n FROM t WHERE n = 3"),
    ("SELECT b.n FROM MATCH (a:t)-[:next]->(b) -- one hop\r\nWHERE a.n = 1", "SELECT b.n FROM MATCH (a:t)-[:next]->(b) WHERE a.n = 1"),
]


@pytest.mark.parametrize("sql,plain", COMMENTED_QUERIES)
def test_comments_read_as_absent(sql, plain):
    with morvane.DB() as db:
        for n, s in ((1, "a--b"), (2, "x"), (3, "y")):
            db.put(f"t/{n}", json.dumps({"_collection": "t", "n": n, "s": s}))
        db.link("t/1", "t/2", "next")
        want = [(h.slug, h.payload) for h in db.query(plain)]
        assert want
        assert [(h.slug, h.payload) for h in db.query(sql)] == want
        assert db.execute("DELETE FROM t WHERE n = 3 -- the last one") == 1


# Hops written as other query languages write them ("-->", "--", "<--") are
# refused wherever a pattern stands, never read as the start of a comment
# that cuts the pattern (and so the statement) short.
HOP_SHAPES = "a hop in brackets: -[]-> or <-[]- for edges of any type, -[:type]-> for one type"
BARE_HOPS = [
    ("SELECT COUNT(*) AS n FROM MATCH (a:t)-->(b)", "-->"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t) --> (b)", "-->"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t)--(b)", "--"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t) -- (b)", "--"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t)<--(b)", "<--"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t)->(b)", "->"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t)-[:next]->(b)-->(c)", "-->"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t)-[:next]-->(b)", "-->"),
    ("SELECT COUNT(*) AS n FROM MATCH ()-->()", "-->"),
    ("SELECT COUNT(*) AS n FROM MATCH ('t/1')-->(b)", "-->"),
    ("SELECT COUNT(*) AS n FROM MATCH ($1)-->(b)", "-->"),
    ("WITH a.n AS n MATCH (a:t)-->(b)", "-->"),
    ("SELECT p FROM MATCH SHORTEST (a:t)-[p]->(b)-->(c) WHERE a._key = '1' AND b._key = '2'", "-->"),
]


@pytest.mark.parametrize("sql,found", BARE_HOPS)
def test_bare_hops_are_refused_not_read_as_comments(sql, found):
    with morvane.DB() as db:
        for n in (1, 2):
            db.put(f"t/{n}", json.dumps({"_collection": "t", "n": n}))
        db.link("t/1", "t/2", "next")
        if sql.startswith("WITH"):
            sql = "SELECT n FROM MATCH (a:t) " + sql
        with pytest.raises(OSError) as err:
            db.query(sql, ["t/1"])
        assert str(err.value) == f"expected {HOP_SHAPES}, got `{found}`"


@pytest.mark.parametrize("sql", [
    "INSERT ('t/1')-->('t/2')",
    "INSERT ('t/1')-[:next]-->('t/2')",
    "DELETE ('t/1')-[:next]--('t/2')",
    "MATCH (p:t) INSERT (p)-[:next]-->('t/2')",
    "MATCH (p:t)--(q) INSERT (p)-[:next]->('t/2')",
])
def test_bare_hops_in_edge_statements_are_refused(sql):
    with morvane.DB() as db:
        db.put("t/1", json.dumps({"_collection": "t", "n": 1}))
        with pytest.raises(OSError) as err:
            db.execute(sql)
        assert str(err.value).startswith(f"expected {HOP_SHAPES}, got `-"), str(err.value)
        assert db.edge_count() == 0


def test_a_comment_after_a_pattern_still_reads_as_one():
    with morvane.DB() as db:
        for n in (1, 2):
            db.put(f"t/{n}", json.dumps({"_collection": "t", "n": n}))
        db.link("t/1", "t/2", "next")
        for sql in ("SELECT b.n FROM MATCH (a:t)-[:next]->(b) -- one hop",
                    "SELECT b.n FROM MATCH (a:t)-[:next]->(b) /* one */ -- hop\nWHERE a.n = 1",
                    "SELECT b.n FROM MATCH (a:t)\n-- the hop:\n-[:next]->(b)"):
            assert [h.payload for h in db.query(sql)] == ['{"b.n":2}'], sql
