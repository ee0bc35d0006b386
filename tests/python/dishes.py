"""The dishes table with every index kind and edges of two types, shared by
the tests that check each structure after a history."""

POINT = '{"type": "Point", "coordinates": [%s, %s]}'

SETUP = [
    "CREATE TABLE dishes (name TEXT, price REAL, notes TEXT, loc GEO, emb VECTOR)",
    "CREATE INDEX ON dishes USING btree (price)",
    "CREATE INDEX ON dishes USING hash (name)",
    "CREATE INDEX ON dishes USING gin (notes)",
    "CREATE INDEX ON dishes USING gist (notes)",
    "CREATE INDEX ON dishes USING bm25 (notes)",
    "CREATE INDEX ON dishes USING search (name, notes)",
    "CREATE INDEX ON dishes USING spatial (loc)",
    "CREATE INDEX ON dishes USING hnsw (emb)",
    "INSERT INTO dishes (_key, name, price, notes, loc, emb) VALUES "
    f"('soup', 'Soup', 6.5, 'leek and butter', ST_GeomFromGeoJSON('{POINT % (2.35, 48.86)}'), [1, 0, 0]), "
    f"('bread', 'Bread', 3.0, 'butter crust', ST_GeomFromGeoJSON('{POINT % (2.29, 48.85)}'), [0.8, 0.2, 0]), "
    f"('salad', 'Salad', 5.5, 'cream dressing', ST_GeomFromGeoJSON('{POINT % (12.49, 41.89)}'), [0, 1, 0]), "
    f"('cake', 'Cake', 8.0, 'cream and butter', ST_GeomFromGeoJSON('{POINT % (2.34, 48.87)}'), [0, 0.3, 1])",
    "INSERT ('dishes/bread')-[:pairs {score: 4, why: 'dip'}]->('dishes/soup'), "
    "('dishes/salad')-[:pairs {score: 2}]->('dishes/bread'), ('dishes/cake')-[:after]->('dishes/salad')",
]

# Per kind of index, as the engine lists them (DB._index_kinds()): the
# column it indexes, its CREATE INDEX clause, and reads it answers (their
# rows in no defined order are sorted by the tests).
KINDS = {
    "btree": ("price", "btree (price)", ["SELECT _key FROM dishes WHERE price > 5",
                                         "SELECT _key, price FROM dishes ORDER BY price"]),
    "hash": ("name", "hash (name)", ["SELECT _key FROM dishes WHERE name = 'Soup'"]),
    "gin": ("notes", "gin (notes)", ["SELECT _key FROM dishes WHERE notes LIKE '%butter%'"]),
    "gist": ("notes", "gist (notes)", ["SELECT _key FROM dishes WHERE notes ILIKE '%CREAM%'"]),
    "bm25": ("notes", "bm25 (notes)", ["SELECT _key, BM25(notes, 'butter cream') AS s FROM dishes ORDER BY s DESC, _key"]),
    "search": ("notes", "search (name, notes)", ["SELECT _key FROM dishes WHERE SEARCH('butter')",
                                                 "SELECT _key, SEARCH_SCORE('cream leek') AS s FROM dishes "
                                                 "ORDER BY s DESC, _key"]),
    "spatial": ("loc", "spatial (loc)", ["SELECT _key FROM dishes WHERE ST_DWITHIN(loc, POINT(2.35 48.86), 5000)"]),
    "hnsw": ("emb", "hnsw (emb)", ["SELECT _key FROM dishes ORDER BY emb <-> [0, 1, 0] LIMIT 3",
                                   "SELECT _key FROM dishes WHERE VECTOR_NEAR(emb, [1, 0, 0], 2)"]),
}


def kind_setup(kind):
    """The dishes table with the one kind of index, and its rows."""
    return [SETUP[0], f"CREATE INDEX ON dishes USING {KINDS[kind][1]}", SETUP[-2]]
