"""Graph queries: patterns, hop ranges, aggregates, WITH stages and shortest
paths over a small social graph. See docs/graph.md."""
import json

import morvane

db = morvane.DB()
db.execute("""INSERT INTO people (_key, name, age) VALUES
  ('ali', 'Ali', 30), ('sam', 'Sam', 41), ('kim', 'Kim', 35), ('lea', 'Lea', 28), ('max', 'Max', 52)""")
db.execute("INSERT INTO cities (_key, name) VALUES ('paris', 'Paris'), ('rome', 'Rome')")
db.execute("""INSERT ('people/ali')-[:knows]->('people/sam'), ('people/sam')-[:knows]->('people/kim'),
                     ('people/kim')-[:knows]->('people/lea'), ('people/lea')-[:knows]->('people/max'),
                     ('people/ali')-[:knows {since: 2015}]->('people/kim')""")
db.execute("""INSERT ('people/ali')-[:lives_in]->('cities/paris'), ('people/sam')-[:lives_in]->('cities/rome'),
                     ('people/kim')-[:lives_in]->('cities/paris'), ('people/lea')-[:lives_in]->('cities/rome')""")


def rows(sql):
    return [json.loads(h.payload) for h in db.query(sql)]


print("Ali knows:", rows("SELECT b.name, r.since FROM MATCH (a:people)-[r:knows]->(b) WHERE a._key = 'ali'"))
print("within 2 hops of Ali:",
      rows("SELECT DISTINCT b.name FROM MATCH (a:people)-[:knows*1..2]->(b) WHERE a._key = 'ali'"))
print("people per city:",
      rows("SELECT c.name, COUNT(*) AS n, AVG(p.age) AS age FROM MATCH (p:people)-[:lives_in]->(c) GROUP BY c.name"))
print("neighbours of Ali's city:", rows("""
    SELECT p.name FROM MATCH (a:people)-[:lives_in]->(c) WHERE a._key = 'ali'
    WITH c.name AS city MATCH (p:people)-[:lives_in]->(c2) WHERE c2.name = city"""))
print("shortest path Ali -> Max:", rows("""
    SELECT p.nodes, p.length FROM MATCH SHORTEST (a:people)-[p]->(b:people)
    WHERE a._key = 'ali' AND b._key = 'max'"""))
