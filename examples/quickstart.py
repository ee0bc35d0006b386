"""A first look at morvane: documents, edges, SQL, a graph query and a text
search, in memory and then on disk. See docs/README.md for the whole guide."""
import json
import tempfile

import morvane

db = morvane.DB()  # in memory; morvane.DB("some/dir") keeps a database on disk

# Nodes are JSON objects stored under a slug "collection/key".
db.put("people/ali", '{"_collection": "people", "_key": "ali", "name": "Ali", "age": 30}')
db.put("cities/rome", '{"_collection": "cities", "_key": "rome", "name": "Rome"}')
print("people/ali ->", db.get("people/ali"))  # the system fields are added

# SQL: a declared table, an index, rows and a filtered, ordered SELECT.
db.execute("CREATE TABLE people (name TEXT, age INTEGER, bio TEXT)")
db.execute("CREATE INDEX ON people USING btree (age)")
db.execute("""INSERT INTO people (_key, name, age, bio) VALUES
              ('sam', 'Sam', 41, 'Sam restores old bicycles and maps cycling routes'),
              ('kim', 'Kim', 25, 'Kim writes about graph databases and chess')""")
for hit in db.query("SELECT name, age FROM people WHERE age > 28 ORDER BY age DESC"):
    print("older than 28:", hit.payload)  # each payload is a JSON string

# Edges are directed and typed; metadata is optional.
db.link("people/ali", "people/sam", "knows")
db.link("people/sam", "people/kim", "knows")
db.link_meta("people/ali", "cities/rome", "lives_in", '{"since": 2019}')

# A graph query: whom do the people Ali knows know?
rows = db.query("SELECT b.name, c.name FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) "
                "WHERE a._key = 'ali'")
print("friends of friends:", [json.loads(h.payload) for h in rows])
rows = db.query("SELECT c.name, r.since FROM MATCH (p:people)-[r:lives_in]->(c)")
print("lives in:", rows[0].payload)

# Text search: a BM25 index ranks documents by relevance to the words.
db.execute("CREATE INDEX ON people USING bm25 (bio)")
rows = db.query("SELECT name, BM25(bio, 'graph chess') AS score FROM people "
                "WHERE BM25(bio, 'graph chess') > 0 ORDER BY score DESC")
print("about graphs or chess:", [json.loads(h.payload)["name"] for h in rows])

print("nodes:", db.node_count(), "edges:", db.edge_count(), "collections:", db.collection_names())
db.remove("people/kim")  # its edges go with it
print("after removing people/kim -> nodes:", db.node_count(), "edges:", db.edge_count())
db.close()

# On disk every write is logged and synced before the call returns, so the
# data is there again after a reopen (or a crash).
with tempfile.TemporaryDirectory() as path:
    with morvane.DB(path) as disk:
        disk.put("people/ali", '{"_collection": "people", "_key": "ali", "name": "Ali"}')
        disk.compact()  # folds the log into a snapshot and segment files
        disk.execute("INSERT INTO people (_key, name) VALUES ('sam', 'Sam')")
    with morvane.DB(path) as disk:
        names = [json.loads(h.payload)["name"] for h in disk.query("SELECT name FROM people")]
        print("reopened:", sorted(names), "nodes:", disk.node_count())
