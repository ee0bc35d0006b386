"""Statements that users of SQLite, PostgreSQL, DuckDB and Cypher write out of
habit. Each is refused with a message that says what is not supported (or
not known), at which word, and what to write instead; none is left with the
grammar's bare "expected X, got `token`"."""
import re

import pytest

import morvane

ITEM_FUNCTIONS = (
    "LOWER, UPPER, TRIM, LTRIM, RTRIM, LEN, LENGTH, CONCAT, REPLACE, SUBSTRING, YEAR, QUARTER, MONTH, DAY, DOW, HOUR, "
    "MINUTE, SECOND, DATE_TRUNC, AGE_DAYS, AGE_HOURS, NOW, UUIDV4, UUIDV5, JSON_ARRAY_LENGTH, ST_AsGeoJSON, "
    "ST_Centroid, the aggregates COUNT, SUM, AVG, MIN and MAX, and the score functions (BM25, VECTOR_COSINE, ...)")
LIST_AGGREGATE = ("there is no aggregate that makes a list; return the field as an item (one row per value) and "
                  "gather the rows in Python")
SOURCES = ("a select over several sources reads collections and patterns: name each source as a collection (FROM "
           "people p, cities c) or MATCH (...), ")
TOKEN_ONLY = re.compile(r"^(expected .*, got `[^`]*`|unexpected end of input, expected .*)$")

# (method, statement, params, message)
MISTAKES = [
    # SQLite
    ("query", "SELECT * FROM people WHERE age > ?", [30],
     "? is not a parameter marker: parameters are written $1, $2, ... and bound from params"),
    ("query", "SELECT * FROM people WHERE name = :name", None,
     "named parameters are not supported (at :name): write $1, $2, ... and pass the values in params"),
    ("query", "SELECT 1", None,
     "a SELECT item is a field, a function of a field or an aggregate, not a constant (at 1); every SELECT reads "
     "FROM a collection or ALL"),
    ("query", "SELECT name || '!' AS x FROM people", None,
     "|| is not supported: there is no concatenation operator; CONCAT(field, 'text') adds text to a field in a "
     "SELECT item"),
    ("query", "SELECT * FROM people LIMIT 10, 20", None,
     "LIMIT takes one count: for LIMIT 10, 20 write LIMIT 20 OFFSET 10"),
    ("query", "SELECT IFNULL(name, 'x') AS n FROM people", None, "unknown function IFNULL: a SELECT item takes "
     + ITEM_FUNCTIONS),
    ("query", "SELECT * FROM people WHERE name LIKE 'a%' ESCAPE '!'", None,
     "ESCAPE is not supported: LIKE has no escape character, and _ is an ordinary character in it"),
    ("query", "SELECT * FROM people WHERE name = 'a' COLLATE NOCASE", None,
     "COLLATE is not supported: text compares byte by byte; ILIKE matches without regard to letter case"),
    ("execute", "INSERT OR REPLACE INTO people (_key) VALUES ('a')", None,
     "INSERT OR REPLACE is not needed: INSERT INTO replaces the document that has the same _key"),
    ("execute", "INSERT INTO people VALUES ('a', 1)", None,
     "INSERT names its columns: INSERT INTO t (_key, name) VALUES ('k', 'v')"),
    ("execute", "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", None,
     "PRIMARY KEY goes on _key only: every document's key is its _key (_key TEXT PRIMARY KEY)"),
    ("execute", "CREATE TABLE IF NOT EXISTS t (n INTEGER)", None,
     "IF NOT EXISTS is not supported: CREATE TABLE of a declared table replaces its declaration and keeps its "
     "documents; write CREATE TABLE t (...)"),
    ("execute", "UPDATE people SET age = age * 1.1", None,
     "a written value is a literal or a $n parameter, not an expression over fields (at age): read the documents, "
     "compute the new values in Python and write them with parameters"),
    ("execute", "DELETE FROM people LIMIT 1", None,
     "LIMIT is not supported in UPDATE and DELETE: choose the rows with WHERE (_key = '...' names one document)"),
    ("execute", "INSERT INTO people (_key) VALUES ('a'); INSERT INTO people (_key) VALUES ('b')", None,
     "db.execute runs one statement per call: the statement before INSERT is complete; give INSERT a call of its "
     "own"),
    ("execute", "DROP TABLE `people`", None,
     "backticks do not quote names: write the name as it is, or in quotes ('odd name')"),
    ("execute", "VACUUM", None, "VACUUM is not supported: COMPACT (or db.compact()) rewrites a directory database "
     "into a snapshot"),
    ("execute", "PRAGMA journal_mode = WAL", None,
     "PRAGMA is not supported: db.execute runs INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, "
     "BEGIN, COMMIT and ROLLBACK, and db.query runs SELECT"),
    ("query", "SELECT * FROM people WHERE name GLOB 'A*'", None,
     "GLOB is not supported: LIKE and ILIKE match patterns, with % for any text"),
    ("query", "SELECT p.name FROM people p", None,
     "a field of a SELECT over one collection is written without a prefix (at p.name): write name; a prefix names a "
     "source only in a select over several sources (FROM people p, cities c), and f->'a' reads inside a JSON field"),
    ("execute", "DELETE people WHERE _key = 'ali'", None, "DELETE takes FROM: write DELETE FROM people"),
    ("execute", "DROP INDEX people_age_idx", None,
     "an index has no name to drop it by: write DROP INDEX ON t USING method (field)"),
    # PostgreSQL
    ("execute", "START TRANSACTION", None, "START TRANSACTION is not supported: write BEGIN, then COMMIT or ROLLBACK"),
    ("execute", "CREATE TABLE t AS SELECT * FROM people", None,
     "CREATE TABLE ... AS is not supported: declare the columns, CREATE TABLE t (name TEXT, ...), and write the rows "
     "read with db.query"),
    ("execute", "CREATE TABLE t (tags TEXT[])", None,
     "array types are not supported: a JSON column holds lists, a VECTOR column a list of numbers"),
    ("query", "SELECT * FROM people WHERE name ~ '^A'", None,
     "~ (regular expressions) is not supported: LIKE and ILIKE match patterns with %"),
    ("query", "SELECT * FROM people WHERE age IS NOT 30", None, "IS NOT compares with NULL only (at 30): write f != 30"),
    ("query", "SELECT * FROM people LIMIT ALL", None, "LIMIT ALL is not supported: leave LIMIT out to keep every row"),
    ("execute", "CREATE TABLE v (emb VECTOR(64))", None,
     "VECTOR takes no size: the first vector written fixes the dimension"),
    ("execute", "CREATE TABLE t (name VARCHAR(20))", None,
     "unknown column type VARCHAR: write TEXT (the types are TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR and JSON)"),
    ("execute", "CREATE TABLE t (n INTEGER NOT NULL)", None,
     "NOT NULL is not supported in CREATE TABLE: a declared type also accepts NULL"),
    ("execute", "CREATE TABLE t (made TIMESTAMPTZ DEFAULT NOW())", None,
     "DEFAULT takes UUIDV4() or UUIDV5('namespace', 'name') only, not NOW: set other values in the INSERT"),
    ("execute", "INSERT INTO people (_key) VALUES ('z') RETURNING *", None,
     "RETURNING is not supported: execute returns the number of rows written; read them back with db.query"),
    ("execute", "INSERT INTO people (_key) VALUES ('z') ON CONFLICT DO NOTHING", None,
     "ON CONFLICT is not supported: INSERT replaces the document that has the same _key, so no conflict arises"),
    ("execute", "CREATE INDEX idx ON people (age)", None,
     "CREATE INDEX names its method: CREATE INDEX ON t USING btree (field); the methods are btree, hash, gin, gist, "
     "bm25, spatial, hnsw and search"),
    ("execute", "TRUNCATE people", None,
     "TRUNCATE is not supported: DELETE FROM t removes every document of t (DROP TABLE t also drops its "
     "declaration)"),
    ("execute", "SELECT * FROM people", None,
     "SELECT goes to db.query(sql): db.execute runs the statements that change data or schema"),
    ("query", "SELECT age::text FROM people", None,
     "casts (::) are not supported: values keep the type they were stored with"),
    ("query", "SELECT CAST(age AS TEXT) FROM people", None,
     "CAST is not supported: values keep the type they were stored with"),
    ("query", "SELECT DISTINCT ON (name) name FROM people", None,
     "DISTINCT ON is not supported: write SELECT DISTINCT with the fields, or GROUP BY them"),
    ("query", "SELECT string_agg(name, ',') FROM people", None, "unknown function STRING_AGG: " + LIST_AGGREGATE),
    ("query", "SELECT * FROM people ORDER BY age NULLS LAST", None,
     "NULLS FIRST and NULLS LAST are not supported: ascending, missing fields and nulls come first; descending, "
     "they come last"),
    ("query", "SELECT * FROM people p JOIN cities c ON p.city = c._key", None,
     "JOIN is not supported: a comma between sources makes a cross product whose WHERE compares fields with values "
     "(FROM people p, cities c WHERE c._key = 'rome'), and MATCH follows edges from node to node"),
    ("query", "SELECT * FROM people WHERE age IN (SELECT age FROM people)", None,
     "subqueries are not supported (at SELECT): run the inner SELECT on its own and write its values into this one, "
     "as $n parameters"),
    ("query", "WITH x AS (SELECT * FROM people) SELECT * FROM x", None,
     "WITH ... AS (...) before SELECT is not supported: there are no common table expressions; run the inner query "
     "on its own (a graph select takes WITH stages after its MATCH)"),
    ("query", "SELECT * FROM people WHERE LOWER(name) = 'ali'", None,
     "LOWER(...) cannot stand in a condition, which compares a field, a JSON path, a date part (YEAR(f), ...) or "
     "DATE_TRUNC(...) with a value; ILIKE matches text without regard to letter case"),
    ("query", "SELECT age * 2 AS x FROM people", None,
     "arithmetic on plain fields is not supported (at *): it works in score expressions (BM25, VECTOR_COSINE, "
     "ST_DISTANCE_KM, ...) and in graph aggregates; compute other values in Python"),
    ("query", "SELECT name, COUNT(*) FROM people GROUP BY name ORDER BY COUNT(*) DESC", None,
     "ORDER BY names an aggregate by its key: write ORDER BY count DESC (or give the aggregate an alias with AS and "
     "order by it)"),
    ("query", "EXPLAIN SELECT * FROM people", None,
     "EXPLAIN goes to db.explain(sql), with the statement after EXPLAIN as its text (analyze=True runs it as "
     "EXPLAIN ANALYZE)"),
    # DuckDB
    ("query", "SELECT * FROM 'people.csv'", None,
     "FROM names a collection or ALL, not a string or a file (at 'people.csv')"),
    ("query", "FROM people SELECT *", None, "a query starts with SELECT: write SELECT * FROM c, not FROM c SELECT *"),
    ("query", "SELECT * EXCLUDE (age) FROM people", None,
     "SELECT * EXCLUDE is not supported: name the fields you want after SELECT"),
    ("query", "DESCRIBE people", None,
     'DESCRIBE is not supported: db.show("SHOW c") lists the columns of collection c'),
    ("query", "SHOW TABLES", None, "SHOW goes to db.show(sql), not to db.query"),
    ("query", "SELECT list(name) FROM people", None, "unknown function LIST: " + LIST_AGGREGATE),
    # Cypher
    ("query", "SELECT COLLECT(b.name) FROM MATCH (a:people)-[:knows]->(b)", None,
     "unknown function COLLECT: " + LIST_AGGREGATE),
    ("query", "SELECT labels(a) AS l FROM MATCH (a:people)", None,
     "unknown function LABELS in a graph select: its items take COUNT, SUM, AVG, MIN, MAX, the PATH_ functions "
     "(PATH_SUM, PATH_FIRST, ...), AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH and NOW"),
    ("query", "SELECT b.name FROM MATCH (a:people)-[:knows]-(b)", None,
     "undirected hops are not supported (at the - after ]): write -[...]-> to follow edges forwards or <-[...]- to "
     "follow them backwards"),
    ("query", "SELECT p.length FROM MATCH SHORTEST (a:people)-[p]-(b:people) WHERE a._key = 'ali' AND b._key = 'sam'",
     None, "undirected hops are not supported (at the - after ]): write -[...]-> to follow edges forwards or "
     "<-[...]- to follow them backwards"),
    ("query", "SELECT b.name FROM MATCH (a:people)-[:knows]->(b) WHERE a.age > 1 OR b.age < 2", None,
     "OR is not supported in a graph WHERE, which joins comparisons with AND only: run one select per branch and "
     "join them with UNION"),
    ("query", "SELECT a.name FROM MATCH (a:people) WHERE NOT EXISTS (MATCH (a)-[:knows]->(b))", None,
     "NOT EXISTS is not supported in a graph WHERE: write the opposite comparison (v.f != x, v.f < x, ...), or "
     "filter the rows in Python"),
    ("query", "SELECT a.name, b.name FROM MATCH (a:people)-[:knows]->(b) ORDER BY a.name, b.name", None,
     "a graph select takes one ORDER BY key: sort by one item, or sort the rows in Python"),
    ("query", "SELECT a.name, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY a.name HAVING COUNT(*) > 1",
     None, "HAVING is not supported in a graph select: filter the grouped rows in Python, or the rows before "
     "grouping in WHERE"),
    ("query", "SELECT b.name FROM MATCH (a:people)-[:knows]->(b) SKIP 1", None,
     "SKIP is not supported in a graph select: ask for LIMIT n + k rows and drop the first k"),
    ("query", "SELECT a.name FROM MATCH (a:people) WHERE a.name IN ['Ali']", None,
     "IN is not supported in a graph WHERE, which compares with =, !=, <>, <, >, <=, >= and ILIKE: join one select "
     "per value with UNION"),
    ("query", "SELECT a.name FROM MATCH (a:people) WHERE a.name STARTS WITH 'A'", None,
     "STARTS WITH is not supported: write v.f ILIKE 'text%' (ILIKE ignores letter case)"),
    ("query", "SELECT b.name FROM MATCH (a:people)-[:knows]->(b) RETURN b.name", None,
     "RETURN is not used: a graph select names its items after SELECT (SELECT b.name FROM MATCH (a)-[:t]->(b))"),
    ("query", "SELECT b.name FROM MATCH (a:people)-[:knows]->(b) WHERE a.name = $name", None,
     "named parameters are not supported (at $name): parameters are numbered $1, $2, ... and bound from params in "
     "order"),
    ("query", "SELECT b.name FROM OPTIONAL MATCH (a:people)-[:knows]->(b)", None,
     "OPTIONAL MATCH is not supported: a pattern keeps only the walks that exist; run a second select for the "
     "optional part"),
    ("query", "SELECT * FROM MATCH (a:people)-[:knows]->(b)", None,
     "SELECT * is not supported in a graph select: name the items, v.* for a node's fields or v.field for one"),
    ("query", "SELECT a.name FROM MATCH (a:people)-[:knows {since: 2020}]->(b)", None,
     "a hop takes no property map: name the edge ([r:type]) and compare its fields in WHERE (r.since = 2020)"),
    ("query", "SELECT a.name FROM MATCH (a:people)-[:knows]->(b) WHERE a.age = b.age", None,
     "a graph WHERE compares a field with a value or a $n parameter, not with another field (at b.age): filter such "
     "rows in Python"),
    ("execute", "CREATE (a:people {name: 'Kim'})", None,
     "CREATE (...) makes no node: write INSERT INTO c (_key, name) VALUES ('k', 'v') for a node and "
     "INSERT ('c/a')-[:t]->('c/b') for an edge"),
    ("execute", "INSERT ('people/ali')-[:knows]-('people/sam')", None,
     "an edge has one direction (at the - after ]): write ('a/1')-[:t]->('b/2') for an edge from a/1 to b/2"),
    ("query", "SELECT a.name FROM MATCH (a:people) WHERE a.name =~ 'A.*'", None,
     "~ (regular expressions) is not supported: LIKE and ILIKE match patterns with %"),
    # Python's json.dumps of a float that is not finite
    ("put", "people/nan", '{"_collection": "people", "age": NaN}',
     "NaN and Infinity are not JSON numbers (write null or a finite number instead) at line 1 column 34"),
    ("put", "people/inf", '{"age": [1, -Infinity]}',
     "NaN and Infinity are not JSON numbers (write null or a finite number instead) at line 1 column 13"),
    # Written as elsewhere
    ("query", "SELECT m.name FROM people m JOIN people n ON m.name = n.name", None,
     "JOIN is not supported: a comma between sources makes a cross product whose WHERE compares fields with values "
     "(FROM people p, cities c WHERE c._key = 'rome'), and MATCH follows edges from node to node"),
    ("query", "SELECT * FROM people WHERE ST_DWITHIN(loc, POINT(-87.6, 41.8), 5)", None,
     "POINT takes longitude and latitude separated by a space, as WKT writes them: write POINT(lon lat), for example "
     "POINT(2.35 48.86), without a comma"),
    ("query", "SELECT * FROM people WHERE VECTOR_NEAR(emb, [0.1, 0.2])", None,
     "VECTOR_NEAR takes how many nearest documents to keep: write VECTOR_NEAR(emb, [...], k), for example k = 10"),
    ("query", "SELECT b.name FROM MATCH (a:people)-[:knows]->(b) WHERE NOT b.name = 'x'", None,
     "NOT is not supported in a graph WHERE: write the opposite comparison (v.f != x, v.f < x, ...), or filter the "
     "rows in Python"),
    ("query", "SELECT a.name, COUNT(*) AS n FROM people a, people b GROUP BY a.name HAVING COUNT(*) > 1", None,
     "HAVING is not supported in a select over several sources: keep the aggregate as an item (COUNT(*) AS n) and "
     "filter the rows in Python, or group one collection's own fields in a plain SELECT"),
    # A select over several sources takes collections and MATCH, not ALL or a file.
    ("query", "SELECT u.name FROM 'users' u, people t", None, SOURCES + "not a string or a file (at 'users')"),
    ("query", "SELECT u.name FROM ALL u, people t", None, SOURCES + "not ALL (at ALL)"),
    ("query", "SELECT * FROM 'users', people t", None,
     "SELECT * is not supported in a select over several sources: name the items, p.* for a source's fields or "
     "p.name for one"),
    # A minus right before a number: the space is the fix only where a
    # subtraction would be taken; elsewhere the message is the subtraction's.
    ("query", "SELECT * FROM people ORDER BY BM25(name, 'x') -0.5 LIMIT 3", None,
     "a minus sign right before a number makes a negative number (at -0.5): write a space after the minus, x - 0.5"),
    ("query", "SELECT SUM(b.age -1) AS s FROM MATCH (a:people)-[:knows]->(b)", None,
     "a minus sign right before a number makes a negative number (at -1): write a space after the minus, age - 1"),
    ("query", "SELECT * FROM people WHERE age -1", None,
     "arithmetic on plain fields is not supported (at -): it works in score expressions (BM25, VECTOR_COSINE, "
     "ST_DISTANCE_KM, ...) and in graph aggregates; compute other values in Python"),
    ("execute", "UPDATE people SET age = 40 -1 WHERE _key = 'ali'", None,
     "arithmetic is not supported in a written value (at -): compute the value in Python and pass it as a parameter"),
    ("execute", "SET WAL_MODE -0.25", None,
     "SET WAL_MODE takes = before its value (at -0.25): write SET WAL_MODE = physical or SET WAL_MODE = logical"),
    ("execute", "SET WAL_MODE logical", None,
     "SET WAL_MODE takes = before its value (at logical): write SET WAL_MODE = logical"),
]


@pytest.mark.parametrize("method, sql, params, message", MISTAKES, ids=[m[1][:48] for m in MISTAKES])
def test_common_mistakes_say_what_to_write(method, sql, params, message):
    with morvane.DB() as db:
        db.execute("INSERT INTO people (_key, name, age) VALUES ('ali', 'Ali', 30), ('sam', 'Sam', 41)")
        db.execute("INSERT ('people/ali')-[:knows]->('people/sam')")
        call = getattr(db, method)
        with pytest.raises(OSError) as err:
            call(sql) if params is None else call(sql, params)
        assert str(err.value) == message
        assert not TOKEN_ONLY.match(message)
        assert db.get("people/nan") is None and db.get("people/inf") is None
        # EXPLAIN parses as query does.
        if method == "query" and params is None:
            with pytest.raises(OSError) as err:
                db.explain(sql)
            assert str(err.value) == message
        assert db.node_count() == 2 and db.edge_count() == 1



# The grammar's names for tokens (LParen, Kw(Select), Ident("x"), Eof) are
# not what a user wrote: every message shows the token as written.
TOKEN_NAME = re.compile(r"\b(Kw|Ident|Str|Num|Param)\(|`(Star|Comma|Eq|Neq|Gt|Lt|Gte|Lte|LParen|RParen|LBrace|RBrace|"
                        r"Arrow|LongArrow|BackArrow|Colon|LBracket|RBracket|Dot|DotDot|Dash|Plus|Slash|VecCosineOp|"
                        r"VecL2Op|VecDotOp|VecL1Op|ArrayContains|Eof|end)`")
WORDS = re.compile(r"'[^']*'|\$\d+|->|<-|\.\.|<=|>=|!=|\w+|\S")
SWEPT = [
    ("query", "SELECT name, age FROM people WHERE age > 3 AND name ILIKE 'a%' ORDER BY age DESC LIMIT 2 OFFSET 1"),
    ("query", "SELECT b.name, COUNT(*) AS n FROM MATCH (a:people {name: 'Ali'})-[r:knows*1..2]->(b) "
              "WHERE b.age >= 30 GROUP BY b.name ORDER BY n LIMIT 5"),
    ("query", "SELECT p.name, c.name FROM people p, MATCH (c:people)-[:knows]->(d) WHERE p._key = 'ali'"),
    ("query", "SELECT * FROM people WHERE VECTOR_NEAR(emb, [0.1, -0.2], 3) AND ST_DWITHIN(loc, POINT(1 2), 5)"),
    ("query", "SELECT * FROM people ORDER BY BM25(name, 'ali') + 2 * VECTOR_COSINE(emb, $1) DESC LIMIT 3"),
    ("execute", "INSERT INTO people (_key, name, tags) VALUES ('kim', 'Kim', ['a']), ('lee', $1, NULL)"),
    ("execute", "UPDATE people SET age = 5, name = 'x' WHERE _key IN ('ali', 'sam')"),
    ("execute", "INSERT ('people/ali')-[:likes {w: 1}]->('people/sam')"),
    ("execute", "MATCH (p:people) WHERE p.age > 1 INSERT (p)-[:x]->(people/sam)"),
    ("execute", "CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, ref TEXT DEFAULT UUIDV4())"),
    ("execute", "CREATE INDEX ON people USING hnsw (emb)"),
    ("execute", "ALTER TABLE people ADD COLUMN b TEXT"),
    ("execute", "DROP INDEX IF EXISTS ON people USING btree (age)"),
    ("execute", "SET WAL_SYNC = barrier"),
]


@pytest.mark.parametrize("method, sql", SWEPT, ids=[s[1][:40] for s in SWEPT])
def test_no_message_shows_a_token_name(method, sql):
    # The statement cut short at each word, and each word replaced by a
    # token that does not belong there.
    words = WORDS.findall(sql)
    variants = [" ".join(words[:i]) for i in range(1, len(words))]
    for i in range(len(words)):
        for odd in ("(", ")", "]", ",", "-1", "'s'", "$1", "->", "SELECT", "x", "*", "{", ":"):
            variants.append(" ".join(words[:i] + [odd] + words[i + 1:]))
    with morvane.DB() as db:
        call = getattr(db, method)
        for text in variants:
            try:
                call(text, ["v"])
            except OSError as e:
                assert not TOKEN_NAME.search(str(e)), (text, str(e))
