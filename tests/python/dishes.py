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
