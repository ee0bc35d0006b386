"""A first look at morvane: a graph of people and cities, in memory and on disk."""
import json
import tempfile

import morvane

db = morvane.DB()  # in memory; DB("some/dir") keeps a database on disk

# Nodes are JSON objects stored under a slug "collection/key".
db.put("people/ali", '{"_collection": "people", "name": "Ali", "age": 30}')
db.put("people/sam", '{"_collection": "people", "name": "Sam", "age": 41}')
db.put("people/kim", '{"_collection": "people", "name": "Kim", "age": 25}')
db.put("cities/rome", '{"_collection": "cities", "name": "Rome"}')

# Edges are directed and typed; metadata is optional.
db.link("people/ali", "people/sam", "knows")
db.link("people/sam", "people/kim", "knows")
db.link_meta("people/ali", "cities/rome", "lives_in", '{"since": 2019, "owner": false, "street": "Via Roma"}')

# Read nodes back: the stored text carries the system fields the write added.
ali = json.loads(db.get("people/ali"))
print("people/ali ->", {k: ali[k] for k in ("name", "age", "_key", "_id")})
print("contains people/sam:", db.contains("people/sam"))
print("nodes:", db.node_count(), "edges:", db.edge_count())
print("collections:", db.collection_names())
print("edge types leaving people:", db.edge_types_from_collection("people"))
print("edge schema:", db.edge_schema())

# Removing a node removes its edges too.
db.remove("people/kim")
print("after removing people/kim -> nodes:", db.node_count(), "edges:", db.edge_count())

db.close()
print(db)

# The same calls work on a directory: every write is logged before it is
# applied, so the data is there again after a reopen.
with tempfile.TemporaryDirectory() as path:
    with morvane.DB(path) as disk:
        disk.put("people/ali", '{"_collection": "people", "name": "Ali"}')
        disk.link("people/ali", "people/ali", "knows_self")
        # Compaction folds the log into a snapshot and segment files.
        disk.compact()
        disk.put("people/sam", '{"_collection": "people", "name": "Sam"}')
    with morvane.DB(path) as disk:
        print("reopened:", json.loads(disk.get("people/ali"))["name"],
              "nodes:", disk.node_count(), "edges:", disk.edge_count())
