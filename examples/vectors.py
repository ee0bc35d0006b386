"""Vectors: store embeddings with SQL, find the nearest ones, combine a
vector score with a filter, and index them with HNSW. See docs/vectors.md."""
import json

import morvane

db = morvane.DB()
# Tiny three-dimensional "embeddings": fruit, vehicles and in-between.
docs = [("apple", [0.9, 0.1, 0.0]), ("pear", [0.8, 0.2, 0.1]), ("bus", [0.0, 0.1, 0.9]),
        ("bike", [0.1, 0.3, 0.8]), ("fruit cart", [0.5, 0.2, 0.5])]
for name, emb in docs:
    # A Python list of numbers passed as a parameter is a vector.
    db.execute("INSERT INTO things (_key, name, emb) VALUES ($1, $1, $2)", [name, emb])
db.execute("CREATE INDEX ON things USING hnsw (emb)")


def names(sql, params=None):
    return [json.loads(h.payload)["name"] for h in db.query(sql, params)]


query = [1.0, 0.0, 0.0]
print("3 nearest to", query, names("SELECT name FROM things WHERE VECTOR_NEAR(emb, $1, 3)", [query]))
print("by L2 distance:", names("SELECT name FROM things ORDER BY emb <-> [0, 0, 1] LIMIT 2"))
for hit in db.query("""SELECT name, VECTOR_COSINE(emb, [0.5, 0.2, 0.5]) AS sim FROM things
                       WHERE name != 'fruit cart' ORDER BY sim DESC LIMIT 2"""):
    print("most like a fruit cart:", hit.payload)
