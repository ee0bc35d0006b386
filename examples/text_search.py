"""Text search: LIKE with a trigram index, BM25 ranking and the full-text
SEARCH index with typo tolerance. See docs/text-search.md."""
import json

import morvane

db = morvane.DB()
db.execute("CREATE TABLE recipes (title TEXT, body TEXT)")
db.execute("""INSERT INTO recipes (_key, title, body) VALUES
  ('r1', 'Sourdough bread', 'A slow bread: flour, water, salt and a lively sourdough starter.'),
  ('r2', 'Tomato soup', 'Roast the tomatoes, then blend them with garlic and basil.'),
  ('r3', 'Garlic bread', 'Butter, garlic and parsley on a crusty loaf of bread.')""")


def titles(sql):
    return [json.loads(h.payload)["title"] for h in db.query(sql)]


# LIKE and ILIKE: '%' is any run of characters; a gin index finds candidates.
db.execute("CREATE INDEX ON recipes USING gin (title)")
print("titles with 'bread':", titles("SELECT title FROM recipes WHERE title ILIKE '%BREAD%'"))

# BM25 ranks the documents of one field by the words of a query.
db.execute("CREATE INDEX ON recipes USING bm25 (body)")
for hit in db.query("""SELECT title, BM25(body, 'garlic bread') AS score FROM recipes
                       WHERE BM25(body, 'garlic bread') > 0 ORDER BY score DESC"""):
    print("bm25:", hit.payload)

# SEARCH needs every word, in any indexed field, and forgives typing errors.
db.execute("CREATE INDEX ON recipes USING search (title, body)")
print("search 'garlic tomatos':", titles("SELECT title FROM recipes WHERE SEARCH('garlic tomatos')"))
print("ranked:", titles("""SELECT title, SEARCH_SCORE('garlic bread') AS s FROM recipes
                           WHERE SEARCH('garlic') ORDER BY s DESC"""))
