"""Schema statements through DB.execute and the catalog through DB.show:
CREATE, DROP, ALTER and REINDEX, SET and COMPACT, SHOW, and what a reopen
gives back of each."""
import json
import os
import struct

import pytest

import morvane

USERS_DDL = ("CREATE TABLE users (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), name TEXT, age INTEGER, "
             "_created_unix INTEGER, _updated_unix INTEGER)")


def rows(db, sql):
    hits = db.show(sql)
    assert all(h.slug == "" for h in hits)
    return [h.payload for h in hits]


def wal_size(path):
    """Bytes up to the end of the last frame (the file may run on in zeros)."""
    with open(os.path.join(path, "wal.log"), "rb") as f:
        data = f.read()
    pos = 8 if data[:4] in (b"MVWB", b"MVWJ") else 0
    while len(data) - pos >= 8 and any(data[pos:pos + 8]):
        pos += 8 + struct.unpack_from("<I", data, pos + 4)[0]
    return pos


def doc(db, slug):
    return json.loads(db.get(slug))


@pytest.fixture(params=["memory", "directory"])
def db(request, tmp_path):
    with (morvane.DB() if request.param == "memory" else morvane.DB(str(tmp_path / "db"))) as d:
        yield d


# ---- CREATE ------------------------------------------------------------------------------

def test_create_table_and_index(db):
    assert db.execute("CREATE TABLE users (name TEXT, age INTEGER)") == 1
    assert db.schema_ddl("users") == USERS_DDL
    # A declared _key without PRIMARY KEY stays as declared.
    assert db.execute("CREATE TABLE plain (_key TEXT, n REAL)") == 1
    assert db.schema_ddl("plain") == "CREATE TABLE plain (_key TEXT, n REAL, _created_unix INTEGER, _updated_unix INTEGER)"
    # CREATE INDEX on an undeclared collection declares a table without
    # columns, which that statement declares again.
    assert db.execute("CREATE INDEX idx ON docs USING btree (age)") == 1
    assert db.schema_ddl("docs") == "CREATE INDEX ON docs USING btree (age)"
    assert rows(db, "SHOW TABLES") == [
        '{"count":0,"name":"docs","size_bytes":0}',
        '{"count":0,"name":"plain","size_bytes":0}',
        '{"count":0,"name":"users","size_bytes":0}',
    ]
    assert rows(db, "SHOW docs") == []
    # Declaring a table again replaces its columns and returns 1.
    assert db.execute("CREATE TABLE users (email TEXT)") == 1
    assert db.schema_ddl("users") == ("CREATE TABLE users (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), email TEXT, "
                                      "_created_unix INTEGER, _updated_unix INTEGER)")


@pytest.mark.parametrize("method", ["btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"])
def test_every_method_declares_and_drops(db, method):
    db.put("docs/a", '{"_collection":"docs","title":"alpha","emb":[1,2]}')
    assert db.execute(f"CREATE INDEX ON docs USING {method} (title)") == 1
    assert db.execute(f"CREATE INDEX ON docs USING {method} (title)") == 1  # again: one declaration
    assert db.execute(f"REINDEX ON docs USING {method} (title)") == 1
    assert db.execute(f"DROP INDEX ON docs USING {method} (title)") == 1
    with pytest.raises(OSError) as err:
        db.execute(f"DROP INDEX ON docs USING {method} (title)")
    assert str(err.value) == "invalid value: index on 'title' does not exist for table 'docs'"
    assert db.execute(f"DROP INDEX IF EXISTS ON docs USING {method} (title)") == 0


def test_gin_and_gist_share_one_declaration(db):
    db.execute("CREATE INDEX ON docs USING gin (title)")
    db.execute("CREATE INDEX ON docs USING gist (title)")
    assert db.execute("DROP INDEX ON docs USING gist (title)") == 1
    with pytest.raises(OSError, match="index on 'title' does not exist"):
        db.execute("DROP INDEX ON docs USING gin (title)")


def test_hnsw_on_a_field_without_vectors(db):
    db.put("docs/a", '{"_collection":"docs","title":"alpha"}')
    assert db.execute("CREATE INDEX ON docs USING hnsw (emb)") == 1
    assert db.execute("DROP INDEX ON docs USING hnsw (emb)") == 1


# A collection has one search index: a second field list (another order
# included) is refused, naming the index there, by CREATE INDEX and REINDEX
# alike, and logs nothing; the same list again rebuilds it.
@pytest.mark.parametrize("sql", [
    "CREATE INDEX ON docs USING search (body)",
    "CREATE INDEX s2 ON docs USING search (body, title)",
    "CREATE INDEX ON docs USING search (title, body, extra)",
    "REINDEX ON docs USING search (title)",
])
def test_second_search_index_is_refused(tmp_path, sql):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.put("docs/a", '{"_collection":"docs","title":"alpha","body":"graph walks"}')
        db.put("docs/b", '{"_collection":"docs","title":"beta","body":"alpha rays"}')
        assert db.execute("CREATE INDEX ON docs USING search (title, body)") == 1
        with pytest.raises(OSError) as err:
            db.execute(sql)
        assert str(err.value) == ("invalid value: table 'docs' already has a search index on (title, body); "
                                  "drop it first with DROP INDEX ON docs USING search (title)")
        assert db.execute("CREATE INDEX ON docs USING search (title, body)") == 1
        assert db.execute("REINDEX ON docs USING search (title, body)") == 1
    with morvane.DB(path) as db:
        # Still the first index: "rays" is found in body, "alpha" in both.
        assert sorted(h.slug for h in db.query("SELECT * FROM docs WHERE SEARCH('rays')")) == ["docs/b"]
        assert sorted(h.slug for h in db.query("SELECT * FROM docs WHERE SEARCH('alpha')")) == ["docs/a", "docs/b"]
        assert db.execute("DROP INDEX ON docs USING search (title)") == 1
        assert db.execute(sql) == 1


# ---- DROP TABLE ----------------------------------------------------------------------------

def test_drop_table(db):
    db.execute("CREATE TABLE people (name TEXT)")
    db.execute("CREATE INDEX ON people USING btree (name)")
    for k in "abc":
        db.put(f"people/{k}", json.dumps({"_collection": "people", "name": k}))
    db.put("pets/rex", '{"_collection":"pets"}')
    db.link("people/a", "people/b", "knows")
    db.link("pets/rex", "people/c", "owner")
    assert db.edge_count() == 2
    assert db.execute("DROP TABLE people") == 3
    assert db.edge_count() == 0
    assert db.schema_ddl("people") is None
    assert not db.contains("people/a")
    assert [json.loads(r)["name"] for r in rows(db, "SHOW TABLES")] == ["pets"]
    with pytest.raises(OSError) as err:
        db.execute("DROP TABLE people")
    assert str(err.value) == "invalid value: table 'people' does not exist"
    assert db.execute("DROP TABLE IF EXISTS people") == 0
    # A collection without a schema exists through its nodes.
    assert db.execute("DROP TABLE pets") == 1
    assert db.node_count() == 0


def test_refusals_change_neither_log_nor_catalog(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.put("docs/a", '{"_collection":"docs","title":"x"}')
        db.execute("CREATE TABLE users (name TEXT)")
        before, tables = wal_size(path), rows(db, "SHOW TABLES")
        for sql in ["DROP TABLE ghosts", "DROP TABLE IF EXISTS ghosts", "DROP INDEX ON users USING gin (name)",
                    "DROP INDEX IF EXISTS ON users USING gin (name)", "DROP INDEX ON ghosts USING btree (x)",
                    "SET WAL_SYNC = barrier", "SET WAL_MODE = logical", "REINDEX ON users USING hash (_key)",
                    "SHOW TABLES"]:
            try:
                db.execute(sql)
            except OSError:
                pass
            assert wal_size(path) == before, sql
            assert rows(db, "SHOW TABLES") == tables
            assert db.schema_ddl("users") is not None


# ---- ALTER TABLE ----------------------------------------------------------------------------

def test_alter_table_forms(db):
    db.execute("CREATE TABLE t (a TEXT, b INTEGER)")
    db.put("t/1", '{"_collection":"t","a":"x","b":1}')
    db.put("t/2", '{"_collection":"t","b":2}')
    db.put("t/3", '{"_collection":"t","a":"z","c":true}')
    assert db.execute("ALTER TABLE t ADD COLUMN d TEXT DEFAULT UUIDV4()") == 0
    assert "d" not in doc(db, "t/1")
    assert db.execute("ALTER TABLE t ALTER COLUMN b TYPE REAL") == 0
    # a moves to c in the two rows that have it, overwriting t/3's c.
    assert db.execute("ALTER TABLE t RENAME COLUMN a TO c") == 2
    assert doc(db, "t/3")["c"] == "z" and "a" not in doc(db, "t/3")
    assert "c" not in doc(db, "t/2")
    assert db.execute("ALTER TABLE t DROP COLUMN b") == 2
    assert "b" not in doc(db, "t/1")
    assert db.execute("ALTER TABLE t DROP COLUMN IF EXISTS nope") == 0
    assert db.schema_ddl("t") == ("CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), c TEXT, _created_unix "
                                  "INTEGER, _updated_unix INTEGER, d TEXT DEFAULT UUIDV4())")
    assert db.execute("ALTER TABLE t RENAME TO u") == 3
    assert db.schema_ddl("t") is None
    assert db.schema_ddl("u").startswith("CREATE TABLE u (")
    d1 = doc(db, "t/1")
    assert (d1["_collection"], d1["_id"], d1["_key"]) == ("u", "t/1", "1")
    assert [json.loads(r)["name"] for r in rows(db, "SHOW TABLES")] == ["u"]


@pytest.mark.parametrize("sql,message", [
    ("ALTER TABLE ghost ADD COLUMN x TEXT", "invalid value: table 'ghost' does not exist"),
    ("ALTER TABLE loose DROP COLUMN x", "invalid value: table 'loose' does not exist"),
    ("ALTER TABLE t ADD COLUMN a TEXT", "invalid value: column 'a' already exists in 't'"),
    ("ALTER TABLE t RENAME COLUMN a TO a", "invalid value: column 'a' already exists in 't'"),
    ("ALTER TABLE t RENAME COLUMN a TO b", "invalid value: column 'b' already exists in 't'"),
    ("ALTER TABLE t DROP COLUMN x", "invalid value: column 'x' does not exist in 't'"),
    ("ALTER TABLE t RENAME COLUMN x TO y", "invalid value: column 'x' does not exist in 't'"),
    ("ALTER TABLE t ALTER COLUMN x TYPE TEXT", "invalid value: column 'x' does not exist in 't'"),
    ("ALTER TABLE t RENAME TO t", "invalid value: table 't' already exists"),
    ("ALTER TABLE t RENAME TO other", "invalid value: table 'other' already exists"),
    # A name whose collection has nodes is taken even without a schema.
    ("ALTER TABLE t RENAME TO loose", "invalid value: table 'loose' already exists"),
    ("ALTER TABLE ghost RENAME TO other", "invalid value: table 'other' already exists"),
    # Constraints nothing would hold are refused as CREATE TABLE refuses them.
    ("ALTER TABLE t ADD COLUMN c TEXT PRIMARY KEY",
     "PRIMARY KEY goes on _key only: every document's key is its _key (_key TEXT PRIMARY KEY)"),
    ("ALTER TABLE t ADD c INTEGER NOT NULL", "NOT NULL is not supported in ALTER TABLE: a declared type also accepts NULL"),
])
def test_alter_table_refusals(db, sql, message):
    db.execute("CREATE TABLE t (a TEXT, b TEXT)")
    db.execute("CREATE TABLE other (a TEXT)")
    db.put("t/1", '{"_collection":"t","a":"x"}')
    db.put("loose/1", '{"_collection":"loose","a":"y"}')
    before = (db.schema_ddl("t"), rows(db, "SHOW TABLES"), db.get("t/1"), db.get("loose/1"))
    with pytest.raises(OSError) as err:
        db.execute(sql)
    assert str(err.value) == message
    assert (db.schema_ddl("t"), rows(db, "SHOW TABLES"), db.get("t/1"), db.get("loose/1")) == before


def test_alter_table_is_logged_even_when_refused(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.execute("CREATE TABLE t (a TEXT)")
        before = wal_size(path)
        with pytest.raises(OSError):
            db.execute("ALTER TABLE t DROP COLUMN nope")
        assert wal_size(path) > before
    with morvane.DB(path) as db:
        assert db.schema_ddl("t").startswith("CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), a TEXT")


# ---- SHOW -------------------------------------------------------------------------------------

def test_show_tables_counts_members_and_record_sizes(db):
    db.put("a/1", '{"_collection":"a","x":1}')
    db.put("a/2", '{"_collection":"a","x":"a longer value than the first"}')
    db.put("b/1", '{"_collection":"b"}')
    db.put("nocoll", '{"x":1}')
    db.execute("CREATE TABLE empty (x TEXT)")
    got = [json.loads(r) for r in rows(db, "SHOW TABLES")]
    assert [(r["name"], r["count"]) for r in got] == [("a", 2), ("b", 1), ("empty", 0)]
    assert got[0]["size_bytes"] > got[1]["size_bytes"] > 0
    assert got[2]["size_bytes"] == 0
    assert list(json.loads(rows(db, "SHOW TABLES")[0])) == ["count", "name", "size_bytes"]
    for sql in ["show tables", "SHOW Tables", "SHOW TABLE", "SHOW TABLES;"]:
        assert rows(db, sql) == rows(db, "SHOW TABLES"), sql


def test_show_create_table_and_columns(db):
    db.execute("CREATE TABLE users (name TEXT, age INTEGER)")
    ddl = [json.dumps({"ddl": USERS_DDL}, separators=(",", ":"))]
    for sql in ["SHOW CREATE TABLE users", "SHOW TABLE users", "SHOW CREATE TABLE 'users'", "SHOW TABLE 'users'",
                "show create table users;"]:
        assert rows(db, sql) == ddl, sql
    assert rows(db, "SHOW CREATE TABLE nobody") == ['{"ddl":"-- no CREATE TABLE declared for \'nobody\'"}']
    assert rows(db, "SHOW users") == [
        '{"field":"_key","primary_key":true,"source":"declared","type":"TEXT"}',
        '{"field":"name","primary_key":false,"source":"declared","type":"TEXT"}',
        '{"field":"age","primary_key":false,"source":"declared","type":"INTEGER"}',
        '{"field":"_created_unix","primary_key":false,"source":"declared","type":"INTEGER"}',
        '{"field":"_updated_unix","primary_key":false,"source":"declared","type":"INTEGER"}',
    ]
    # The name is exact: another letter case is another collection.
    assert rows(db, "SHOW Users") == []


def test_show_infers_types_from_stored_documents(db):
    db.put("c/1", '{"_collection":"c","n":1,"m":-4,"r":2.5,"s":"text","v":[1,2.5],"e":[],'
                  '"mixed":[1,"x"],"o":{"k":1},"z":null,"b":true}')
    assert rows(db, "SHOW c") == [
        '{"field":"_key","source":"inferred","type":"TEXT"}',
        '{"field":"b","source":"inferred","type":"BOOLEAN"}',
        '{"field":"e","source":"inferred","type":"VECTOR"}',
        '{"field":"m","source":"inferred","type":"INTEGER"}',
        '{"field":"mixed","source":"inferred","type":"JSON"}',
        '{"field":"n","source":"inferred","type":"INTEGER"}',
        '{"field":"o","source":"inferred","type":"JSON"}',
        '{"field":"r","source":"inferred","type":"REAL"}',
        '{"field":"s","source":"inferred","type":"TEXT"}',
        '{"field":"v","source":"inferred","type":"VECTOR"}',
    ]
    assert rows(db, "SHOW nothing") == []


@pytest.mark.parametrize("sql,message", [
    ("SHOW", "unexpected end of input, expected TABLES, CREATE TABLE, EDGES, or a collection name"),
    ("SHOW 'c'", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `'c'`"),
    ("SHOW SELECT", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `SELECT`"),
    ("SHOW 5", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `5`"),
    ("SHOW CREATE users", "expected TABLE, got `users`"),
    ("SHOW CREATE", "unexpected end of input, expected TABLE"),
    ("SELECT * FROM c", "expected SHOW, got `SELECT`"),
    ("", "unexpected end of input, expected SHOW"),
    ("SHOW EDGES FROM", "unexpected end of input, expected identifier"),
    ("SHOW #", None),
])
def test_show_parse_errors(db, sql, message):
    with pytest.raises(OSError) as err:
        db.show(sql)
    if message is not None:
        assert str(err.value) == message


# A SHOW statement is its form alone: what follows it would otherwise be
# passed over, and every row returned as if it had been read.
@pytest.mark.parametrize("sql,message", [
    ("SHOW TABLES LIKE 'zzz%'", "SHOW TABLES takes nothing after it, found LIKE: SHOW filters nothing; filter its rows "
                                "in Python"),
    ("SHOW TABLE WHERE name = 'a'", "SHOW TABLE takes nothing after it, found WHERE: SHOW filters nothing; filter its "
                                    "rows in Python"),
    ("SHOW people this is ignored", "SHOW people takes nothing after it, found this"),
    ("SHOW CREATE TABLE people people", "SHOW CREATE TABLE people takes nothing after it, found people"),
    ("SHOW EDGES FROM a TO b c", "SHOW EDGES [FROM a] [TO b] takes nothing after it, found c"),
    ("SHOW EDGES LIMIT 5", "SHOW EDGES [FROM a] [TO b] takes nothing after it, found LIMIT"),
    # The catalog statements of other systems say where this one keeps what they show.
    ("SHOW INDEXES ON people", "SHOW INDEXES is not supported: the CREATE INDEX rows of SHOW CREATE TABLE people list "
                               "the indexes of a table"),
    ("SHOW INDEX FROM people", "SHOW INDEX is not supported: the CREATE INDEX rows of SHOW CREATE TABLE people list "
                               "the indexes of a table"),
    ("SHOW COLUMNS FROM people", "SHOW COLUMNS is not supported: SHOW people lists the columns of a collection"),
    ("SHOW CREATE INDEX i", "SHOW CREATE INDEX is not supported: the CREATE INDEX rows of SHOW CREATE TABLE list the "
                            "indexes of a table"),
])
def test_show_refuses_words_after_the_statement(db, sql, message):
    db.put("people/a", '{"_collection":"people","n":1}')
    with pytest.raises(OSError) as err:
        db.show(sql)
    assert str(err.value) == message
    # A collection named like one of those words is still shown by name alone.
    db.put("indexes/1", '{"_collection":"indexes","k":1}')
    assert rows(db, "SHOW indexes") == ['{"field":"_key","source":"inferred","type":"TEXT"}',
                                        '{"field":"k","source":"inferred","type":"INTEGER"}']


# ---- schema DDL ---------------------------------------------------------------------------------

EVERY_KIND = [
    "CREATE TABLE t (title TEXT, body TEXT, n INTEGER, r REAL, at TIMESTAMPTZ, place GEO, emb VECTOR, extra JSON, "
    "code TEXT DEFAULT UUIDV5('ns', \"it's\"), 'odd name' TEXT, \"select\" INTEGER)",
    "CREATE INDEX ON t USING btree (n)",
    "CREATE INDEX ON t USING btree ('odd name')",
    "CREATE INDEX ON t USING hash (r)",
    "CREATE INDEX ON t USING gin (title)",
    "CREATE INDEX ON t USING gist (body)",
    "CREATE INDEX ON t USING bm25 (body)",
    "CREATE INDEX ON t USING spatial (place)",
    "CREATE INDEX ON t USING hnsw (emb) WITH (m = 8, ef_search = 64)",
    "CREATE INDEX ON t USING search (title, body)",
    "ALTER TABLE t ADD COLUMN later TEXT DEFAULT UUIDV4()",
    "ALTER TABLE t DROP COLUMN _created_unix",
]


def declared(db, table):
    """What a declaration decides: its DDL, its columns, and what an INSERT
    without a _key stores (or the refusal of it)."""
    try:
        db.execute(f"INSERT INTO {table} (title) VALUES ('x')")
        filled = sorted(json.loads(db.query(f"SELECT * FROM {table}")[0].payload))
    except OSError as e:
        filled = str(e)
    return db.schema_ddl(table), rows(db, f"SHOW {table}"), filled


@pytest.mark.parametrize("statements", [
    EVERY_KIND,
    # Declared by CREATE INDEX alone, then without the hash index every table has on _key.
    ["CREATE INDEX ON docs USING btree (x)", "CREATE INDEX ON docs USING search (x)",
     "DROP INDEX ON docs USING hash (_key)"],
    ["CREATE INDEX ON bare USING hash (_key)", "DROP INDEX ON bare USING hash (_key)"],
    ["CREATE TABLE keyed (_key TEXT PRIMARY KEY, v TEXT)", "ALTER TABLE keyed DROP COLUMN _updated_unix"],
], ids=["every-kind", "index-only", "bare", "keyed"])
def test_schema_ddl_declares_the_same_table_again(tmp_path, statements):
    with morvane.DB() as db:
        for sql in statements:
            db.execute(sql)
        table = statements[0].split(" ON ")[-1].split()[0] if statements[0].startswith("CREATE INDEX") else \
            statements[0].split()[2]
        ddl = db.schema_ddl(table)
        listed = [json.loads(h)["ddl"] for h in rows(db, f"SHOW CREATE TABLE {table}")]
        assert ddl == ";\n".join(listed)
        want = declared(db, table)
    # Run one by one on an empty database (here one on disk, read again
    # after a reopen), the statements declare the same table.
    path = str(tmp_path / "db")
    with morvane.DB(path) as fresh:
        for sql in listed:
            fresh.execute(sql)
    with morvane.DB(path) as fresh:
        assert declared(fresh, table) == want
    # Each line of the text is one statement.
    with morvane.DB() as fresh:
        for line in ddl.splitlines():
            fresh.execute(line)
        assert fresh.schema_ddl(table) == ddl


def test_schema_ddl_lists_every_index_kind(db):
    for sql in EVERY_KIND:
        db.execute(sql)
    assert [json.loads(h)["ddl"] for h in rows(db, "SHOW CREATE TABLE t")] == [
        "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), title TEXT, body TEXT, n INTEGER, r REAL, "
        "at TIMESTAMPTZ, place GEO, emb VECTOR, extra JSON, code TEXT DEFAULT UUIDV5('ns', \"it's\"), "
        "'odd name' TEXT, 'select' INTEGER, _updated_unix INTEGER, later TEXT DEFAULT UUIDV4())",
        "ALTER TABLE t DROP COLUMN _created_unix",
        "CREATE INDEX ON t USING btree (n)",
        "CREATE INDEX ON t USING btree ('odd name')",
        "CREATE INDEX ON t USING hash (r)",
        # gist and gin declare the one trigram index of a field.
        "CREATE INDEX ON t USING gin (title)",
        "CREATE INDEX ON t USING gin (body)",
        "CREATE INDEX ON t USING bm25 (body)",
        "CREATE INDEX ON t USING spatial (place)",
        "CREATE INDEX ON t USING hnsw (emb) WITH (m = 8, ef_construction = 200, ef_search = 64)",
        "CREATE INDEX ON t USING search (title, body)",
    ]


def test_show_edges(db):
    for slug in ["a/1", "a/2", "a/3"]:
        db.put(slug, '{"_collection":"a"}')
    for slug in ["b/1", "b/2"]:
        db.put(slug, '{"_collection":"b"}')
    db.link("a/1", "b/1", "likes")
    db.link("a/2", "b/2", "likes")
    db.link("a/1", "a/3", "knows")
    assert rows(db, "SHOW EDGES") in (
        ['{"count":1,"from":"a","to":"a","type":"knows"}', '{"count":2,"from":"a","to":"b","type":"likes"}'],
        ['{"count":2,"from":"a","to":"b","type":"likes"}', '{"count":1,"from":"a","to":"a","type":"knows"}'],
    )
    assert rows(db, "SHOW EDGES FROM a") == ['{"count":1,"from":"a","type":"knows"}',
                                             '{"count":2,"from":"a","type":"likes"}']
    assert rows(db, "SHOW EDGES FROM a TO b") == ['{"count":2,"from":"a","to":"b","type":"likes"}']
    assert rows(db, "SHOW EDGES TO b") == ['{"count":2,"from":"a","to":"b","type":"likes"}']
    assert rows(db, "show edges from nobody") == []
    # An edge to a node never stored counts only where no target is named.
    db.link("a/3", "ghost/1", "haunts")
    assert '{"count":1,"from":"a","type":"haunts"}' in rows(db, "SHOW EDGES FROM a")
    assert all("haunts" not in r for r in rows(db, "SHOW EDGES") + rows(db, "SHOW EDGES TO ghost"))
    assert db.edge_schema() == [("a", "knows", "a"), ("a", "likes", "b")]


def test_show_edges_without_edges(db):
    assert rows(db, "SHOW EDGES") == []


# ---- SET and COMPACT ---------------------------------------------------------------------------

def test_set_and_compact_in_memory():
    with morvane.DB() as db:
        for sql in ["COMPACT", "SET WAL_FORMAT = json", "SET WAL_FORMAT = binary", "SET WAL_MODE = logical",
                    "SET WAL_MODE = physical", "SET WAL_SYNC = full", "SET WAL_SYNC = barrier", "SET WAL_SYNC = os"]:
            assert db.execute(sql) == 0, sql


def test_set_wal_format_switches_the_log(tmp_path):
    path = str(tmp_path / "db")

    def magic():
        with open(os.path.join(path, "wal.log"), "rb") as f:
            return f.read(4)

    with morvane.DB(path) as db:
        db.put("docs/a", '{"_collection":"docs","n":1}')
        assert magic() == b"MVWB"
        assert db.execute("SET WAL_FORMAT = json") == 0
        assert magic() == b"MVWJ"
        db.put("docs/b", '{"_collection":"docs","n":2}')
        db.execute("CREATE TABLE docs (n INTEGER)")
    with morvane.DB(path) as db:
        assert doc(db, "docs/b")["n"] == 2
        assert db.schema_ddl("docs").startswith("CREATE TABLE docs (")
        assert db.execute("SET WAL_FORMAT = binary") == 0
        assert magic() == b"MVWB"
        db.put("docs/c", '{"_collection":"docs","n":3}')
        assert db.execute("COMPACT") == 0
        db.put("docs/d", '{"_collection":"docs","n":4}')
    with morvane.DB(path) as db:
        assert [doc(db, f"docs/{k}")["n"] for k in "abcd"] == [1, 2, 3, 4]
        assert magic() == b"MVWB"


# ---- reopen ---------------------------------------------------------------------------------------

def test_every_logged_form_replays(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.put("docs/a", '{"_collection":"docs","title":"alpha river","body":"green apple","n":1}')
        db.put("docs/b", '{"_collection":"docs","title":"beta","body":"red","n":2}')
        db.put("gone/1", '{"_collection":"gone"}')
        db.link("docs/a", "gone/1", "to")
        db.execute("COMPACT")
        # From here the log holds only schema statements.
        db.execute("CREATE TABLE docs (title TEXT, body TEXT, n INTEGER)")
        db.execute("CREATE INDEX ON docs USING gin (title)")
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
        db.execute("CREATE INDEX ON docs USING search (title, body)")
        db.execute("CREATE INDEX ON docs USING btree (n)")
        db.execute("CREATE INDEX ON docs USING hash (n)")
        db.execute("DROP INDEX ON docs USING hash (n)")
        db.execute("ALTER TABLE docs RENAME COLUMN n TO num")
        db.execute("ALTER TABLE docs ADD COLUMN extra JSON")
        db.execute("ALTER TABLE docs ALTER COLUMN extra TYPE TEXT")
        db.execute("CREATE TABLE tmp (x TEXT)")
        db.execute("ALTER TABLE tmp RENAME TO kept")
        db.execute("DROP TABLE gone")
        tables, ddl, a = rows(db, "SHOW TABLES"), db.schema_ddl("docs"), db.get("docs/a")
    with morvane.DB(path) as db:
        assert rows(db, "SHOW TABLES") == tables
        assert [json.loads(r)["name"] for r in tables] == ["docs", "kept"]
        assert db.schema_ddl("docs") == ddl
        assert "num" in ddl and "extra TEXT" in ddl
        assert db.get("docs/a") == a and doc(db, "docs/a")["num"] == 1
        assert db.schema_ddl("gone") is None and not db.contains("gone/1") and db.edge_count() == 0
        assert os.path.exists(os.path.join(path, "search.bin"))
        assert os.path.exists(os.path.join(path, "gin.bin"))
        for sql in ["DROP INDEX ON docs USING gin (title)", "DROP INDEX ON docs USING bm25 (body)",
                    "DROP INDEX ON docs USING hnsw (emb)", "DROP INDEX ON docs USING search (body)",
                    "DROP INDEX ON docs USING btree (num)"]:
            assert db.execute(sql) == 1, sql
        with pytest.raises(OSError):
            db.execute("DROP INDEX ON docs USING hash (n)")


# ---- faults mended -------------------------------------------------------------------------------

def test_declarations_survive_reopen(tmp_path):
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.put("docs/a", '{"_collection":"docs","title":"alpha"}')
        db.execute("CREATE INDEX ON docs USING gin (title)")
        # Declaring the table again keeps its indexes.
        db.execute("CREATE TABLE docs (title TEXT)")
        # REINDEX that declares a new field is logged.
        db.execute("REINDEX ON docs USING bm25 (title)")
        db.execute("REINDEX ON fresh USING btree (n)")
    with morvane.DB(path) as db:
        assert db.execute("DROP INDEX ON docs USING gin (title)") == 1
        assert db.execute("DROP INDEX ON docs USING bm25 (title)") == 1
        assert db.schema_ddl("fresh") == "CREATE INDEX ON fresh USING btree (n)"
        assert db.execute("DROP INDEX ON fresh USING btree (n)") == 1


def test_rename_column_renames_search_lists(db):
    db.execute("CREATE TABLE docs (title TEXT, body TEXT)")
    db.put("docs/a", '{"_collection":"docs","title":"alpha","body":"text"}')
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    db.execute("CREATE INDEX ON docs USING gin (title)")
    assert db.execute("ALTER TABLE docs RENAME COLUMN title TO heading") == 1
    with pytest.raises(OSError):
        db.execute("DROP INDEX ON docs USING search (title)")
    assert db.execute("DROP INDEX ON docs USING gin (heading)") == 1
    assert db.execute("DROP INDEX ON docs USING search (heading)") == 1


def test_rename_table_keeps_nodes_of_a_schemaless_collection(db):
    db.execute("CREATE TABLE t (a TEXT)")
    db.put("t/1", '{"_collection":"t"}')
    db.put("loose/1", '{"_collection":"loose"}')
    with pytest.raises(OSError, match="table 'loose' already exists"):
        db.execute("ALTER TABLE t RENAME TO loose")
    assert [json.loads(r)["count"] for r in rows(db, "SHOW TABLES")] == [1, 1]
    assert rows(db, "SHOW loose") == ['{"field":"_key","source":"inferred","type":"TEXT"}']
