/*
 * Checks the core store's writes, removals, indexes, edges, vectors and reads against answers
 * worked out by hand or reached by a second route. Tests write through the public calls and read
 * back either through those calls or through parts_of, which opens the engine's internal state for
 * planting and inspection. Node and collection ids are the seahash of the slug or name, so
 * expected ids are computed from text, except where a test swaps the hash. The last part turns
 * this round: it damages a sound database directly and expects check_invariants to notice.
 */
#include "core/batch_scope.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "snapshot/compaction.h"
#include "test_parts.h"
#include "core/id_lists.h"
#include "core/read_view.h"
#include "core/write_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/seahash.h"
#include "engine/database.h"
#include "storage/mvbin.h"
#include "storage/zstd_util.h"

namespace morvane {
namespace {

// Sends every slug to id 42, so two different slugs are enough to reach the collision checks; the
// expected messages quote the same 42.
uint64_t same_hash(std::string_view) { return 42; }

json::Value parse(const char* text) { return json::parse(text); }

// A missing slug is recorded as a non-fatal failure and yields a default-constructed value, so
// callers that dereference a member of the result count on the node being there.
json::Value stored(const CoreDB& db, std::string_view slug) {
  auto text = db.get(slug);
  EXPECT_TRUE(text.has_value()) << slug;
  return text ? json::parse(*text) : json::Value();
}

// Catches Error and types derived from it; other exceptions escape and fail the test. A call that
// succeeds gives the text "<no error>", so comparing two results also tells a refusal from a
// success.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// Copies the list, and gives an empty one when the collection has none. Tests that must tell an
// absent list from an empty one call collection_members themselves.
std::vector<uint64_t> members(const CoreDB& db, std::string_view coll) {
  const auto* m = db.collection_members(seahash(coll));
  return m ? *m : std::vector<uint64_t>{};
}

// Ids under each key of one B-tree index, keys as JSON text.
std::vector<std::pair<std::string, std::vector<uint64_t>>> btree(const CoreDB& db, std::string_view coll,
                                                                std::string_view field) {
  std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
  auto it = parts_of(db).btree_indexes.find(BtreeId{seahash(coll), std::string(field)});
  // An index that was never built looks the same here as one without keys.
  if (it == parts_of(db).btree_indexes.end()) return out;
  // Keys come out in the index's own order, which the expected lists must follow: Missing, then
  // numbers, then strings.
  for (const auto& [key, ids] : it->second) out.emplace_back(key.to_json(), ids.to_vector());
  return out;
}

// Slugs that hash alike must be refused by the single, raw and bulk writes, and the node already
// stored must come through untouched: still one node, still a/1, still one member in its
// collection.
TEST(CoreDB, HashCollisionRefusals) {
  CoreDB db(engine::hooks());
  // Has to be set before the first put, so that a/1 itself is filed under 42 and a/2 then meets it
  // there.
  parts_of(db).node_hash = &same_hash;
  db.put("a/1", R"({"_collection":"a"})");
  EXPECT_EQ(error_of([&] { db.put("a/2", "{}"); }),
            "hash collision: 'a/2' and existing 'a/1' both hash to 42; refusing to overwrite (rename one key)");
  EXPECT_EQ(error_of([&] { db.put_raw_inner("a/2", "{}", json::Value(json::Object())); }),
            "hash collision: 'a/2' and existing 'a/1' both hash to 42; refusing to overwrite (rename one key)");
  std::vector<BulkRow> rows;
  rows.push_back({"a/2", parse("{}")});
  // The bulk message ends after the hash; the advice about overwriting and renaming belongs to the
  // single writes. The comparison is exact, so the two wordings must stay apart.
  EXPECT_EQ(error_of([&] { db.put_value_bulk(std::move(rows)); }),
            "hash collision: 'a/2' and existing 'a/1' both hash to 42");
  // Two slugs of one batch that share an id are refused the same way.
  CoreDB fresh(engine::hooks());
  parts_of(fresh).node_hash = &same_hash;
  std::vector<BulkRow> pair;
  pair.push_back({"b/1", parse("{}")});
  pair.push_back({"b/2", parse("{}")});
  EXPECT_EQ(error_of([&] { fresh.put_value_bulk(std::move(pair)); }),
            "hash collision: 'b/2' and existing 'b/1' both hash to 42");
  // b/1 would be acceptable alone, but a clash inside the batch refuses the whole of it, so the
  // count is 0 and not 1.
  EXPECT_EQ(fresh.node_count(), 0u);
  EXPECT_EQ(db.node_count(), 1u);
  EXPECT_EQ(stored(db, "a/1").get("_id")->as_string(), "a/1");
  EXPECT_EQ(members(db, "a").size(), 1u);
}

// The third row is an array, not an object. The two sound rows before it must leave no node, no
// record bytes and no membership behind.
TEST(CoreDB, BatchIsAllOrNothing) {
  CoreDB db(engine::hooks());
  EXPECT_EQ(db.put_value_bulk({}), 0u);
  std::vector<BulkRow> rows;
  rows.push_back({"c/1", parse(R"({"_collection":"c"})")});
  rows.push_back({"c/2", parse(R"({"_collection":"c"})")});
  rows.push_back({"c/3", parse("[1]")});
  EXPECT_EQ(error_of([&] { db.put_value_bulk(std::move(rows)); }), "payload must be a JSON object");
  EXPECT_EQ(db.node_count(), 0u);
  // Shows that nothing was appended to the record store either, which a node count of 0 would not
  // reveal.
  EXPECT_EQ(parts_of(db).payloads.end(), 0u);
  EXPECT_TRUE(members(db, "c").empty());
}

TEST(CoreDB, BatchMembershipFollowsSingleWrites) {
  CoreDB db(engine::hooks());
  db.put("x/1", R"({"_collection":"old","_created_unix":7})");
  db.put("x/2", R"({"_collection":"old"})");
  std::vector<BulkRow> rows;
  rows.push_back({"x/1", parse(R"({"_collection":"new","_created_unix":99})")});
  rows.push_back({"x/3", parse(R"({"_collection":"new","v":1})")});
  rows.push_back({"x/3", parse(R"({"_collection":"new","v":2})")});
  // Counts rows, not nodes: x/3 comes twice. Its later row, with v = 2, is the one kept, and the
  // member list takes its id once.
  EXPECT_EQ(db.put_value_bulk(std::move(rows)), 3u);
  uint64_t id1 = seahash("x/1"), id2 = seahash("x/2"), id3 = seahash("x/3");
  // x/1 has left old for new through the batch, so x/2 is the only member remaining here.
  EXPECT_EQ(members(db, "old"), std::vector<uint64_t>{id2});
  EXPECT_EQ(members(db, "new"), (std::vector<uint64_t>{id1, id3}));
  EXPECT_EQ(db.node_count(), 3u);
  // The stored creation time wins over the row's own.
  EXPECT_EQ(stored(db, "x/1").get("_created_unix")->number(), 7);
  json::Value three = stored(db, "x/3");
  EXPECT_EQ(three.get("v")->number(), 2);
  EXPECT_EQ(three.get("_key")->as_string(), "3");
  EXPECT_EQ(three.get("_id")->as_string(), "x/3");
  EXPECT_EQ(db.collection_names(), (std::vector<std::string>{"new", "old"}));
}

TEST(CoreDB, BtreeUpkeepFollowsStoredPayloads) {
  CoreDB db(engine::hooks());
  db.put("c/a", R"({"_collection":"c","x":3})");
  db.put("c/b", R"({"_collection":"c","x":3.0})");
  db.put("c/c", R"({"_collection":"c","x":"3"})");
  // Arrays and objects get no key, so c/d and c/e do not appear in the expected index, while c/f,
  // which lacks x altogether, is filed under Missing.
  db.put("c/d", R"({"_collection":"c","x":[3]})");
  db.put("c/e", R"({"_collection":"c","x":{"a":3}})");
  db.put("c/f", R"({"_collection":"c"})");
  core::build_field_index(db, "c", "x");
  core::build_field_index(db, "c", "_key");
  uint64_t a = seahash("c/a"), b = seahash("c/b"), c = seahash("c/c"), f = seahash("c/f");
  using Keys = std::vector<std::pair<std::string, std::vector<uint64_t>>>;
  // Each value keeps its stored kind; a missing member is filed as Missing.
  EXPECT_EQ(btree(db, "c", "x"), (Keys{{"\"Missing\"", {f}},
                                       {R"({"Number":3})", {a}},
                                       {R"({"Number":3.0})", {b}},
                                       {R"({"Str":"3"})", {c}}}));

  // Writes move ids between keys; the system field _key is indexed as stored.
  db.put("c/a", R"({"_collection":"c","x":4})");
  db.put("c/g", R"({"_collection":"c","x":4})");
  // Leaving the collection takes c/f out of c's index. It was the only id under Missing, so that
  // key disappears too, as key 3 did when c/a was rewritten to 4.
  db.put("c/f", R"({"_collection":"other","x":4})");
  uint64_t g = seahash("c/g");
  EXPECT_EQ(btree(db, "c", "x"), (Keys{{R"({"Number":3.0})", {b}}, {R"({"Number":4})", {a, g}}, {R"({"Str":"3"})", {c}}}));
  auto keys = btree(db, "c", "_key");
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front().first, R"({"Str":"a"})");
  // The payloads did not write _key. It is added to the record during the write, and the index
  // must see that stored form, or these nodes would be filed under Missing.
  EXPECT_TRUE(std::none_of(keys.begin(), keys.end(), [](const auto& k) { return k.first == "\"Missing\""; }));
  EXPECT_EQ(keys.back(), (std::pair<std::string, std::vector<uint64_t>>{R"({"Str":"g"})", {g}}));

  // The update time is indexed as stored, not as the caller wrote it.
  core::build_field_index(db, "c", "_updated_unix");
  db.put("c/u", R"({"_collection":"c","_updated_unix":1})");
  auto times = btree(db, "c", "_updated_unix");
  ASSERT_FALSE(times.empty());
  // Had the caller's 1 been indexed, it would sort ahead of the stamped times and show up as the
  // first key.
  EXPECT_NE(times.front().first, R"({"Number":1})");
  // c/u was written last, so its stamp is expected under the highest key. Nodes with an equal
  // stamp share that key, and c/u then comes last among its ids.
  EXPECT_EQ(times.back().second.back(), seahash("c/u"));
  db.remove("c/u");

  db.remove("c/g");
  db.remove("c/b");
  db.remove("c/d");
  EXPECT_EQ(btree(db, "c", "x"), (Keys{{R"({"Number":4})", {a}}, {R"({"Str":"3"})", {c}}}));
  EXPECT_EQ(btree(db, "c", "_key").size(), 3u);  // a, c, e

  // A batch files rows exactly as single writes do.
  std::vector<BulkRow> rows;
  rows.push_back({"c/h", parse(R"({"_collection":"c","x":"3"})")});
  // c/a loses its x in this rewrite: it must move from key 4 to Missing, and key 4, left without
  // ids, must go.
  rows.push_back({"c/a", parse(R"({"_collection":"c"})")});
  db.put_value_bulk(std::move(rows));
  uint64_t h = seahash("c/h");
  EXPECT_EQ(btree(db, "c", "x"), (Keys{{"\"Missing\"", {a}}, {R"({"Str":"3"})", {c, h}}}));
}

// An index saved while "-0" read as the float -0.0 files a stored "-0" under
// that key; "-0" now reads as the integer 0, and a write still takes the
// node out of the old key.
TEST(CoreDB, WritesLeaveAMinusZeroKeyOfAnOlderIndex) {
  CoreDB db(engine::hooks());
  db.put("c/a", R"({"_collection":"c","x":-0})");
  core::build_field_index(db, "c", "x");
  const uint64_t a = seahash("c/a");
  BtreeIndex& index = parts_of(db).btree_indexes.at(BtreeId{seahash("c"), "x"});
  // Sets up the older state by hand: the id is filed under the float key -0.0 only, while the
  // stored text still says -0.
  index.clear();
  index[core::FieldKey::number(-0.0)].push_back(a);
  db.put("c/a", R"({"_collection":"c","x":5})");
  using Keys = std::vector<std::pair<std::string, std::vector<uint64_t>>>;
  // If the write looked only under the integer 0 that the old record now reads as, a would stay
  // behind under -0.0 and be filed twice.
  EXPECT_EQ(btree(db, "c", "x"), (Keys{{R"({"Number":5})", {a}}}));
}

// Versions follow the declared field and index kind, not the collection that was built: shop and
// store declare price under range and get version 1, while hashed declares it under hash and gets
// none.
TEST(CoreDB, IndexVersionsGoToEveryDeclaringSchema) {
  CoreDB db(engine::hooks());
  for (const char* name : {"shop", "store", "hashed"}) {
    schema::TableSchema s;
    s.collection = name;
    if (std::string(name) == "hashed") {
      s.indexes.hash.push_back("price");
    } else {
      s.indexes.range.push_back("price");
    }
    parts_of(db).schemas.emplace(name, s);
  }
  // The collection has neither a schema nor nodes; the index is created all the same, and the
  // build is recorded in the schemas that declare a range index on price.
  core::build_field_index(db, "nobody", "price");
  EXPECT_TRUE(parts_of(db).btree_indexes.contains(BtreeId{seahash("nobody"), "price"}));
  EXPECT_EQ(parts_of(db).schemas.at("shop").indexes.build_versions.at("btree:price"), 1u);
  EXPECT_EQ(parts_of(db).schemas.at("store").indexes.build_versions.at("btree:price"), 1u);
  EXPECT_TRUE(parts_of(db).schemas.at("hashed").indexes.build_versions.empty());
  // Neither call matches a declaration: no schema here has a gist index on price or a btree one on
  // other. Both must be ignored, so shop keeps its single entry.
  core::record_index_version(db, "gist", "price", 9);
  core::record_index_version(db, "btree", "other", 9);
  EXPECT_EQ(parts_of(db).schemas.at("shop").indexes.build_versions.size(), 1u);
}

TEST(CoreDB, ReplayKeepsLoggedTimes) {
  CoreDB db(engine::hooks());
  const char* logged = R"({"_created_unix":3,"_updated_unix":5,"_id":"c/k","_key":"k"})";
  db.put_raw_inner("c/k", logged, json::parse(logged), StampMode::kKeepLogged);
  // With both times present, kKeepLogged must store the logged text byte for byte.
  EXPECT_EQ(*db.get("c/k"), logged);
  // An entry logged before stamping moved ahead of logging is stamped at replay.
  db.put_raw_inner("c/old", "{}", parse("{}"), StampMode::kKeepLogged);
  // 5 is far below a current Unix time, so a larger value must have come from the clock.
  EXPECT_GT(stored(db, "c/old").get("_updated_unix")->number(), 5);
  // A new write always sets the update time.
  db.put_raw_inner("c/k", logged, json::parse(logged));
  json::Value now = stored(db, "c/k");
  EXPECT_GT(now.get("_updated_unix")->number(), 5);
  // Unlike the update time, the creation time already in the record survives a new write.
  EXPECT_EQ(now.get("_created_unix")->number(), 3);
}

// Most writes are read in one pass without a tree; a declared index (here on
// a collection the payloads never name) makes every write build it. Both
// must store the same bytes, refuse the same texts and keep the same facts.
TEST(CoreDB, PutWithoutTreeMatchesTreePath) {
  const std::string long_name(300, 'n');
  // Accepted and refused texts are mixed on purpose: odd spacing, system fields set by the caller,
  // repeated, nested and non-string _collection members, points, then texts that are not objects
  // or not valid JSON. For the refused ones the error text itself is compared.
  const std::string texts[] = {
      R"({"_collection":"c","x":1})",
      R"( {"x" : [1, {"a":2}], "_collection" : "c"} )",
      R"({"_collection":"c","_id":"other","_key":"k","_created_unix":5,"_updated_unix":6})",
      R"({"_collection":"c","_collection":"d"})",
      R"({"_collection":7,"y":"\u00e9"})",
      R"({"_collection":"c","loc":{"type":"Point","coordinates":[2.5,48.8]}})",
      R"({"_collection":"c","geometry":{"type":"Point","coordinates":[1,2]}})",
      R"({"_collection":"c","b":{"_collection":"inner"}})",
      R"({})",
      R"([1])",
      R"("s")",
      R"({"a":1)",
      R"({"a":01})",
      R"({"a":"\ud800"})",
      R"({"a":1} x)",
      R"({"_collection":")" + long_name + R"("})",
  };
  // Blanks out stamped times, because the two databases are written one after the other and the
  // clock may tick in between. Times the caller wrote are left alone, so a difference in those
  // still shows.
  auto normal = [](std::string t) {
    for (const char* f : {"\"_updated_unix\":", "\"_created_unix\":"}) {
      size_t at = t.find(f);
      if (at == std::string::npos) continue;
      at += std::strlen(f);
      size_t end = at;
      while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
      // Tells the two kinds apart by length: a run such as 1234567890 has ten digits and becomes
      // T, while the 5 and 6 written in the texts have one and stay.
      if (end - at > 6) t.replace(at, end - at, "T");  // a stamped time, not a caller's
    }
    return t;
  };
  CoreDB lean(engine::hooks()), full(engine::hooks());
  core::build_field_index(full, "zz", "x");
  for (size_t i = 0; i < std::size(texts); ++i) {
    for (int round = 0; round < 2; ++round) {  // a new node, then a replacement
      std::string slug = "c/" + std::to_string(i);
      std::string e1 = error_of([&] { lean.put(slug, texts[i]); });
      std::string e2 = error_of([&] { full.put(slug, texts[i]); });
      EXPECT_EQ(e1, e2) << texts[i];
      auto a = lean.get(slug), b = full.get(slug);
      ASSERT_EQ(a.has_value(), b.has_value()) << texts[i];
      // A refused text leaves no node in either database, and the node pointers below are
      // dereferenced, so the round has to end here.
      if (!a) continue;
      EXPECT_EQ(normal(*a), normal(*b)) << texts[i];
      const NodeData* na = lean.node_data(seahash(slug));
      const NodeData* nb = full.node_data(seahash(slug));
      EXPECT_EQ(na->collection, nb->collection) << texts[i];
      ASSERT_EQ(na->spatial_meta.has_value(), nb->spatial_meta.has_value()) << texts[i];
      if (na->spatial_meta) {
        EXPECT_EQ(na->spatial_meta->centroid_lat, nb->spatial_meta->centroid_lat);
      }
    }
  }
  // d comes from the text that repeats _collection, inner from a nested object. Both roads must
  // agree on whether such a name counts as the node's collection.
  for (const char* coll : {"c", "d", "inner"}) EXPECT_EQ(members(lean, coll), members(full, coll)) << coll;
  EXPECT_EQ(lean.node_count(), full.node_count());
}

// Every write road records whether the stored record holds the slug's key
// under "_key", which lets reads answer "_key" from the slug: known for a
// stamped key and for a payload's own string equal to it, never claimed for
// anything else.
TEST(CoreDB, WritesTellWhetherTheRecordHoldsTheSlugsKey) {
  struct Case {
    std::string key;   // the slug's key part
    std::string body;  // the payload's members after "_collection"
    bool holds;        // the stored "_key" is the slug's key
  };
  // When _key is repeated the last one counts: "k" then "z" does not hold the key, "z" then "k"
  // does. The key is everything after the first slash, so for c/g/h it is g/h and a payload's own
  // "h" is a different key. Escaped spellings are compared by the text they decode to.
  const Case cases[] = {
      {"k", R"("x":1)", true},
      {"k", R"("_key":"k")", true},
      {"k", R"("x":1,"_key":"k")", true},
      {"k", R"("_key":"other")", false},
      {"k", R"("_key":5)", false},
      {"k", R"("_key":null)", false},
      {"k", R"("_key":"k","_key":"z")", false},
      {"k", R"("_key":"z","_key":"k")", true},
      {"a\"b", R"("_key":"a\"b")", true},
      {"\u00e9", R"("_key":"\u00e9")", true},
      {"g/h", R"("x":1)", true},
      {"g/h", R"("_key":"h")", false},
  };
  // Failure messages print the road as its number, 0 to 3 in this order. The first two both call
  // put and differ only in the index built below.
  enum Road { kPut, kPutTree, kTextBulk, kValueBulk };
  for (Road road : {kPut, kPutTree, kTextBulk, kValueBulk}) {
    CoreDB db(engine::hooks());
    if (road == kPutTree) core::build_field_index(db, "c", "x");  // puts read the tree
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string slug = "c/" + c.key;
      const std::string text = R"({"_collection":"c",)" + c.body + "}";
      for (int round = 0; round < 2; ++round) {  // a new node, then a replacement
        if (road == kPut || road == kPutTree) db.put(slug, text);
        if (road == kTextBulk) db.put_text_bulk({BulkText{slug, text}});
        if (road == kValueBulk) db.put_value_bulk({BulkRow{slug, json::parse(text)}});
        const json::Value doc = stored(db, slug);
        const json::Value* key = doc.get("_key");
        // Tests the table's own holds flag against the stored record first, so that the recorded
        // fact below is judged by what was really stored.
        ASSERT_EQ(key && key->is_string() && key->as_string() == c.key, c.holds) << text;
        const SlugKey fact = slug_key_of(*db.node_data(seahash(slug)));
        if (c.holds) {
          EXPECT_EQ(fact, SlugKey::kSame) << road << " " << text;
        } else {
          // Only kSame is ruled out; which of the other values a road records is left open.
          EXPECT_NE(fact, SlugKey::kSame) << road << " " << text;
        }
      }
    }
  }
  // Rows INSERT writes carry the key as a member.
  CoreDB db(engine::hooks());
  // The key column comes first in one statement and last in the other, and the second writes two
  // rows, so neither column position nor row count may affect the recorded fact.
  engine::execute(db, "INSERT INTO t (_key, x) VALUES ('one', 1)");
  engine::execute(db, "INSERT INTO t (x, _key) VALUES (2, 'two'), (3, 'three')");
  for (const char* slug : {"t/one", "t/two", "t/three"})
    EXPECT_EQ(slug_key_of(*db.node_data(seahash(std::string_view(slug)))), SlugKey::kSame) << slug;
}

TEST(CoreDB, SharedNamesKeepOneTextPerName) {
  SharedName a("people"), b(std::string("people")), c("places"), empty(""), none;
  // Compares addresses, not contents: equal names must share one stored text, whether made from a
  // literal or from a std::string.
  EXPECT_EQ(&a.str(), &b.str());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == "people");
  EXPECT_TRUE(empty.empty());
  // A name made from empty text and a default-constructed one must be equal, and str() must still
  // work on the former.
  EXPECT_TRUE(empty == none);
  EXPECT_EQ(empty.str(), "");
  SharedName copy = a;
  SharedName moved = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from name is empty
  EXPECT_EQ(&moved.str(), &a.str());
  // Self-assignment must not let go of the shared text, which copy and moved still use.
  a = a;
  a = c;
  EXPECT_EQ(a.str(), "places");
  copy = std::move(a);
  EXPECT_EQ(copy.str(), "places");
  // a and copy have both gone over to "places" by now; moved alone must keep "people" alive.
  EXPECT_EQ(moved.str(), "people");
  // A name nobody holds any more is made afresh by its next holder.
  { SharedName gone("transient"); }
  SharedName again("transient");
  EXPECT_EQ(again.str(), "transient");
  EXPECT_EQ(std::string_view(again), "transient");
}

TEST(CoreDB, RemovalAndCollections) {
  CoreDB db(engine::hooks());
  db.put("p/a", R"({"_collection":"p"})");
  db.put("p/b", R"({"_collection":"p"})");
  db.remove("p/a");
  // p/b is still there, so the collection keeps its name; the name goes only with the last member.
  EXPECT_TRUE(db.collection_name(seahash("p")) != nullptr);
  db.remove("p/b");
  EXPECT_EQ(db.collection_name(seahash("p")), nullptr);
  ASSERT_NE(db.collection_members(seahash("p")), nullptr);  // the empty list stays
  EXPECT_TRUE(db.collection_members(seahash("p"))->empty());
  EXPECT_TRUE(parts_of(db).nodes.empty());
  // No expectation follows: removing a slug that was never stored must simply return.
  db.remove_raw("p/none");
}

TEST(IdLists, PendingRemovalsDropTheEarliestOccurrences) {
  struct Case {
    std::vector<uint64_t> list, noted, left;
  };
  // Each note drops one occurrence, counted from the front. With 1 noted twice, {1, 2, 1, 3, 1}
  // loses the 1s at positions 0 and 2 and keeps the last, leaving {2, 3, 1}.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {2}, {1, 3}},
      {{1, 2, 3, 1}, {1}, {2, 3, 1}},  // 1 left and joined again: it keeps its new place
      {{1, 2, 1, 3, 1}, {1, 1}, {2, 3, 1}},
      {{4, 5}, {4, 5}, {}},
      {{4, 5}, {}, {4, 5}},
  };
  for (const auto& c : cases) {
    PendingRemovals p;
    for (uint64_t id : c.noted) p.add(id);
    EXPECT_EQ(p.size(), c.noted.size());
    std::vector<uint64_t> list = c.list;
    p.apply(list);
    EXPECT_EQ(list, c.left);
    // apply uses up its notes. If they stayed, a second apply would take out occurrences that
    // joined later.
    EXPECT_EQ(p.size(), 0u);
  }
}

// Long member and key lists note the ids that leave them and drop them in
// one pass when read: every read answers as if each removal had been made
// at once, in the same order, whatever mix of removals, rewrites, moves,
// statements and transactions came before.
TEST(IdLists, LongListsReadAsIfEveryRemovalWereMadeAtOnce) {
  auto db = CoreDB::create(engine::hooks());
  // Created while t is empty, so what the first check finds in the index was put there by the
  // writes, not by a build over existing rows.
  engine::execute(*db, "CREATE INDEX ON t USING btree (g)");
  std::vector<std::string> model;  // t's members, in order
  // Writes to the database and makes the same change to the model, so the two stay in step. Direct
  // removals do not pass through here and must erase from the model themselves.
  auto put = [&](int i, const char* coll, int g) {
    const std::string slug = "t/" + std::to_string(i);
    db->put(slug, std::string(R"({"_collection":")") + coll + R"(","g":)" + std::to_string(g) + "}");
    // A rewrite within t keeps its place; a node joining t comes last.
    const bool in_t = std::find(model.begin(), model.end(), slug) != model.end();
    if (std::string_view(coll) != "t") {
      std::erase(model, slug);
    } else if (!in_t) {
      model.push_back(slug);
    }
  };
  auto check = [&](const char* step) {
    std::vector<uint64_t> want;
    for (const auto& slug : model) want.push_back(seahash(slug));
    EXPECT_EQ(members(*db, "t"), want) << step;
    const BtreeIndex* kept = db->field_index(seahash("t"), "g");
    ASSERT_NE(kept, nullptr);
    // Copied before the rebuild below, which works on the same index, and so that sorting touches
    // only the copy.
    BtreeIndex got = *kept;
    // The order of ids under a key is not compared here, only which ids each key holds; both sides
    // are sorted for that. Member order is checked strictly, by the comparison with the model
    // above.
    for (auto& [key, ids] : got) std::sort(ids.begin(), ids.end());
    core::build_field_index(*db, "t", "g");
    BtreeIndex fresh = *db->field_index(seahash("t"), "g");
    for (auto& [key, ids] : fresh) std::sort(ids.begin(), ids.end());
    EXPECT_EQ(got, fresh) << step;
  };
  // Three values over 200 rows give key lists of 67, 67 and 66 ids next to a member list of 200.
  for (int i = 0; i < 200; ++i) put(i, "t", i % 3);
  check("loaded");
  for (int i = 0; i < 200; i += 5) {
    db->remove("t/" + std::to_string(i));
    std::erase(model, "t/" + std::to_string(i));
  }
  check("removed");
  // Some of these nodes were removed in the loop before, for example 15, a multiple of 5. They
  // join t afresh and so go to the end of the model instead of keeping a place.
  for (int i = 1; i < 200; i += 7) put(i, "t", (i + 1) % 3);  // rewritten: in place, another key
  for (int i = 2; i < 200; i += 11) put(i, "u", 0);          // moved out
  check("rewritten and moved");
  engine::execute(*db, "BEGIN");
  // Not all of these are in t any more: 35 was moved to u, and 55 was already removed. The removal
  // must accept both, and the model's erase then finds nothing to do.
  for (int i = 3; i < 200; i += 4) {
    db->remove("t/" + std::to_string(i));
    std::erase(model, "t/" + std::to_string(i));
    if (i % 3 == 0) put(i, "t", 1);  // back at once, inside the same run of calls
  }
  engine::execute(*db, "UPDATE t SET g = 2 WHERE g = 0");  // in place: keys move, members stay
  engine::execute(*db, "DELETE FROM t WHERE g = 1");
  engine::execute(*db, "COMMIT");
  // Which rows the DELETE took is read back from the database, so this step tests the lists and
  // their order, not the WHERE clause.
  std::erase_if(model, [&](const std::string& slug) { return !db->contains(slug); });  // the DELETE's
  check("transaction");
  // Walks a copy, because the loop erases from model as it goes.
  for (const auto& slug : std::vector<std::string>(model)) {
    db->remove(slug);
    std::erase(model, slug);
  }
  check("emptied");
  EXPECT_EQ(db->collection_name(seahash("t")), nullptr);
  // The index outlives the last member of its collection; only its keys are gone.
  EXPECT_TRUE(db->field_index(seahash("t"), "g")->empty());
}

TEST(CoreDB, VectorsAndRemoval) {
  CoreDB db(engine::hooks());
  float v[] = {1.0f, 2.5f, -3.0f};
  db.put_vector("v/nobody", "emb", v);  // no node needed
  auto got = parts_of(db).vector_stores.at("emb").get(seahash("v/nobody"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::vector<float>(got->begin(), got->end()), std::vector<float>(v, v + 3));
  db.put("v/a", "{}");
  db.put_vector("v/a", "emb", v);
  db.put_vector("v/a", "other", v);
  // Takes the node's vector out of both stores it was put into, and must leave the neighbouring
  // vector of v/nobody in place.
  db.remove_raw("v/a");
  EXPECT_FALSE(parts_of(db).vector_stores.at("emb").get(seahash("v/a")).has_value());
  EXPECT_FALSE(parts_of(db).vector_stores.at("other").get(seahash("v/a")).has_value());
  EXPECT_TRUE(parts_of(db).vector_stores.at("emb").get(seahash("v/nobody")).has_value());

  EXPECT_EQ(value_as_f32_vec(parse("[1, 2.5, -3]")), (std::vector<float>{1.0f, 2.5f, -3.0f}));
  // An empty array, an array with an element that is not a number, and a value that is no array
  // all give no vector, rather than an empty or partial one.
  EXPECT_FALSE(value_as_f32_vec(parse("[]")));
  EXPECT_FALSE(value_as_f32_vec(parse(R"([1, "a"])")));
  EXPECT_FALSE(value_as_f32_vec(parse("7")));
  // 1e300 does not fit a float, yet it does not cause the array to be refused. Only the first
  // element is compared, and it must be 0.1 rounded to a float.
  EXPECT_EQ(value_as_f32_vec(parse("[0.1, 1e300]"))->at(0), 0.1f);
}

TEST(CoreDB, VectorsInFileStores) {
  // A writable array is needed, as mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/core_db_vec_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // The inner scope ends the database's life before its directory is deleted.
    CoreDB db(engine::hooks());
    // Directory and log are installed by hand before the first vector is written, so the store
    // that write creates is kept in a file, as is_file confirms below.
    parts_of(db).dir = dir;
    parts_of(db).wal.install(storage::wal::WalWriter::open_with_format(dir + "/wal.log", true));
    float v[] = {0.5f, -1.0f};
    db.put("v/a", "{}");
    db.put_vector("v/a", "emb", v);
    auto& store = parts_of(db).vector_stores.at("emb");
    ASSERT_TRUE(store.is_file());
    ASSERT_TRUE(store.get(seahash("v/a")).has_value());  // visible at once
    uint64_t end = store.end();
    db.remove_raw("v/a");
    EXPECT_FALSE(store.get(seahash("v/a")).has_value());
    EXPECT_EQ(store.end(), end);  // the record stays in the file until compaction
  }
  std::filesystem::remove_all(dir);
}

TEST(CoreDB, LinkMetaSplitsAttributes) {
  CoreDB db(engine::hooks());
  uint64_t a = seahash("p/a"), b = seahash("p/b");
  // Numbers and booleans are kept apart from the rest of the attributes: edge_meta returns only
  // label and n for this edge, while edge_all_attrs puts w and ok back in.
  db.link_meta("p/a", "p/b", "rates", R"({"w":2.5,"ok":true,"label":"x","n":{"deep":1}})");
  db.link_meta("p/a", "p/b", "rates", "{}");
  db.link_meta("p/a", "p/b", "rates", "[1,2]");
  db.link_meta("p/a", "p/b", "rates", R"({"w":-1})");
  db.link("p/a", "p/b", "plain");
  const auto* out = core::ReadView(db).fwd_edges(a);
  ASSERT_NE(out, nullptr);
  // Linking the same pair with the same type again adds an edge rather than replacing one, and the
  // list keeps the order of the calls, so positions 0 to 4 match the five calls above.
  ASSERT_EQ(out->size(), 5u);
  auto text = [](const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "<none>"; };
  EXPECT_EQ(text(db.edge_meta((*out)[0])), R"({"label":"x","n":{"deep":1}})");
  EXPECT_EQ(text(core::ReadView(db).edge_all_attrs((*out)[0])), R"({"label":"x","n":{"deep":1},"ok":true,"w":2.5})");
  // An empty object leaves a null meta, which differs from no meta at all: the edge made by plain
  // link, at position 4, reports none.
  EXPECT_EQ(text(db.edge_meta((*out)[1])), "null");
  EXPECT_EQ(text(core::ReadView(db).edge_all_attrs((*out)[1])), "<none>");
  // Meta that is not an object is kept whole, but it has no named attributes to list.
  EXPECT_EQ(text(db.edge_meta((*out)[2])), "[1,2]");
  EXPECT_EQ(text(core::ReadView(db).edge_all_attrs((*out)[2])), "<none>");
  EXPECT_EQ(text(core::ReadView(db).edge_all_attrs((*out)[3])), R"({"w":-1})");
  EXPECT_EQ(text(db.edge_meta((*out)[4])), "<none>");
  EXPECT_EQ(text(core::ReadView(db).edge_all_attrs((*out)[4])), "<none>");
  EXPECT_EQ(db.edge_count(), 5u);
  ASSERT_NE(core::ReadView(db).rev_edges(b), nullptr);
  EXPECT_EQ(core::ReadView(db).rev_edges(b)->size(), 5u);

  EXPECT_EQ(core::ReadView(db).fwd_edges(seahash("p/c")), nullptr);
  db.link("p/c", "p/a", "t");
  db.unlink("p/c", "p/a", "t");
  EXPECT_EQ(core::ReadView(db).fwd_edges(seahash("p/c")), nullptr);  // an emptied list goes
  // The bad text must be refused before an edge is made: the p/c edge was added and removed again,
  // so the count has to be 5 still.
  EXPECT_THROW(db.link_meta("p/a", "p/b", "rates", "{bad"), JsonError);
  EXPECT_EQ(db.edge_count(), 5u);
}

// A node whose record is exactly `text`, placed at the end of the store.
uint64_t place(CoreDB& db, const std::string& slug, const std::string& text) {
  uint64_t id = seahash(slug);
  // Goes round put, so nothing is stamped and no collection or index learns of the node. The tests
  // below depend on the stored bytes and offsets being exactly those of the text.
  storage::PayloadLoc loc = parts_of(db).payloads.append(text);
  NodeData& n = parts_of(db).nodes[id];
  n.slug = slug;
  n.payload_offset = loc.offset;
  n.payload_len = loc.len;
  return id;
}

std::string record_of_len(size_t len) {
  std::string s = R"({"pad":")";
  // The opening is 8 characters and the closing 2, so a length of 16896 takes 16886 x's. len must
  // be at least 10, or the unsigned subtraction wraps round.
  s.append(len - s.size() - 2, 'x');
  s += "\"}";
  return s;
}

TEST(CoreDB, HeadAndTailOfARecord) {
  CoreDB db(engine::hooks());
  // 512 + 16384 = 16896, the longest record that head and tail cover completely. It comes back
  // whole in both halves; one byte more and the two are cut separately, leaving the byte at offset
  // 512 in neither.
  std::string small = record_of_len(16896), big = record_of_len(16897);
  uint64_t s = place(db, "r/small", small), b = place(db, "r/big", big);
  auto whole = core::ReadView(db).get_payload_head_tail(s, 512, 16384);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first, small);
  EXPECT_EQ(whole->second, small);
  auto split = core::ReadView(db).get_payload_head_tail(b, 512, 16384);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, big.substr(0, 512));
  EXPECT_EQ(split->second, big.substr(big.size() - 16384));
  EXPECT_FALSE(core::ReadView(db).get_payload_head_tail(seahash("r/none"), 512, 16384));
}

TEST(CoreDB, BatchedReadsMergeNeighbours) {
  CoreDB db(engine::hooks());
  uint64_t a = place(db, "r/a", std::string(100, 'a'));
  parts_of(db).payloads.append(std::string(16384, '.'));
  uint64_t b = place(db, "r/b", std::string(10, 'b'));  // gap of exactly 16,384: same run
  parts_of(db).payloads.append(std::string(16385, '.'));
  uint64_t c = place(db, "r/c", std::string(7, 'c'));  // gap of 16,385: a new run
  // 100 bytes of a plus 16384 of filler: records lie end to end with nothing between them, which
  // the gap sizes above rely on.
  EXPECT_EQ(db.node_data(b)->payload_offset, 16484u);
  // Out of order on purpose, with a twice and one unknown id. The result holds three entries: the
  // repeated id is answered once and the unknown one left out.
  uint64_t ids[] = {c, a, seahash("r/none"), b, a};
  auto got = db.read_raw_payloads_batched(ids);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[a], std::string(100, 'a'));
  EXPECT_EQ(got[b], std::string(10, 'b'));
  EXPECT_EQ(got[c], std::string(7, 'c'));
}

TEST(CoreDB, StoredFieldReadersByRecordKind) {
  CoreDB db(engine::hooks());
  // The nested b comes before the top-level one, so a reader that stopped at the first b would
  // answer 2 instead of "top".
  std::string raw = R"({"a":1,"m":{"b":2},"b":"top"})";
  // A compressed record starts with the byte 0x01, and the zstd data is appended after it.
  std::string zstd(1, '\x01');
  ASSERT_TRUE(storage::zstd_compress_append(raw, zstd));
  std::string mv = storage::mvbin::encode(json::parse(raw), parts_of(db).payloads.field_table, false);
  std::vector<std::string> names = {"b", "a", "zz"};
  for (const std::string& rec : {raw, zstd, mv}) {
    auto one = core::ReadView(db).extract_stored_field(rec, "b");
    ASSERT_TRUE(one) << rec.size();
    EXPECT_EQ(one->as_string(), "top");
    auto many = core::ReadView(db).extract_stored_fields(rec, names);
    // zz is not in the record and is left out of the result, so two of the three names come back.
    EXPECT_EQ(many.size(), 2u);
    EXPECT_EQ(many["a"].number(), 1);
  }
  std::string bad = mv;
  // One flipped bit in the last byte: a damaged record must read as having no fields, without an
  // exception and without a wrong value.
  bad.back() ^= 1;
  EXPECT_FALSE(core::ReadView(db).extract_stored_field(bad, "b"));
  EXPECT_TRUE(core::ReadView(db).extract_stored_fields(bad, names).empty());

  place(db, "k/mv", mv);
  // Members come back in name order (a, b, m), not in the order the raw text had them (a, m, b).
  EXPECT_EQ(*db.get("k/mv"), R"({"a":1,"b":"top","m":{"b":2}})");
}

TEST(CoreDB, ShrinkMapsKeepsAnswers) {
  CoreDB db(engine::hooks());
  for (int i = 0; i < 200; ++i) db.put("c/" + std::to_string(i), R"({"_collection":"c","x":1})");
  core::build_field_index(db, "c", "x");
  // Leaves c/190 to c/199. Shrinking must keep these ten reachable by slug, member list and index
  // key, and must not bring a removed node back.
  for (int i = 0; i < 190; ++i) db.remove("c/" + std::to_string(i));
  snapshot::shrink_maps(db);
  EXPECT_EQ(db.node_count(), 10u);
  EXPECT_TRUE(db.contains("c/195"));
  EXPECT_FALSE(db.contains("c/5"));
  EXPECT_EQ(members(db, "c").size(), 10u);
  EXPECT_EQ(btree(db, "c", "x").at(0).second.size(), 10u);
  EXPECT_EQ(db.node_data(seahash("c/199"))->slug, "c/199");
}

TEST(CoreDB, Validators) {
  std::vector<schema::FieldDef> fields(4);
  fields[0].name = "name";
  fields[0].ty = schema::FieldType::Text;
  fields[1].name = "n";
  fields[1].ty = schema::FieldType::Integer;
  fields[2].name = "at";
  fields[2].ty = schema::FieldType::Timestamptz;
  fields[3].name = "g";
  fields[3].ty = schema::FieldType::Geo;
  // An empty result means accepted: the absent name, a fraction in an Integer field, a date string
  // for a Timestamptz and a null all pass.
  EXPECT_FALSE(validate_payload_against_schema(fields, parse(R"({"n":1.5,"at":"2024-01-01","g":null})")));
  // A payload that is not an object has no declared fields to check and is let through here.
  EXPECT_FALSE(validate_payload_against_schema(fields, parse("[7]")));
  EXPECT_EQ(validate_payload_against_schema(fields, parse(R"({"name":7})")), "field 'name': expected Text, got 7");
  // The report is about n, although the payload names g first.
  EXPECT_EQ(validate_payload_against_schema(fields, parse(R"({"g":"x","n":"y"})")),
            R"(field 'n': expected Integer, got "y")");
  // free is not a declared field, so its array is not checked; the report concerns at, the second
  // update.
  std::vector<std::pair<std::string, json::Value>> updates = {{"free", parse("[1]")}, {"at", parse("true")}};
  EXPECT_EQ(validate_updates_against_schema(fields, updates), "field 'at': expected Timestamptz, got true");
}

TEST(CoreDB, ExtractStringFields) {
  std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> out;
  // Member names are joined with dots and array positions added in brackets, so "x" lands under
  // a.b[0]. The number n yields no entry, which is why only three paths exist at the end.
  extract_string_fields(parse(R"({"a":{"b":["x","y"]},"n":1})"), "", out, 9);
  // A string that is the whole document has no path of its own and goes under <root>. The call
  // adds to out and keeps what the first one put there.
  extract_string_fields(parse(R"("s")"), "", out, 4);
  using L = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(out["a.b[0]"], (L{{"x", 9}}));
  EXPECT_EQ(out["a.b[1]"], (L{{"y", 9}}));
  EXPECT_EQ(out["<root>"], (L{{"s", 4}}));
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// Each case breaks one invariant of core_db.h's list by writing the engine's
// state directly (the test's door into it) and expects check_invariants to
// name that one. The fixture is sound: 40 members of c with an indexed n
// (three values, so key lists hold several ids), one member under a slug
// outside c and one holding a "_key" of its own.
TEST(CoreDbInvariants, EachPlantedFaultIsReported) {
  struct Case {
    const char* name;
    std::function<void(CoreDB&)> plant;
    // Only part of the expected report, looked up with find, so ids and other details after it
    // need not be spelled out.
    const char* report;
  };
  const uint64_t cid = seahash("c");
  auto id_of = [](CoreDB& db, const char* slug) { return db.node_id(slug); };
  // Finds the key by its JSON text, so n = 1 matches the key written "1". It throws when there is
  // none, so that a case cannot quietly plant nothing.
  auto list_of = [cid](CoreDB& db, int n) -> core::NodeIdList& {
    for (auto& [key, ids] : parts_of(db).btree_indexes.at(BtreeId{cid, "n"}))
      if (key.value() && json::to_string(*key.value()) == std::to_string(n)) return ids;
    throw std::logic_error("no such key");
  };
  // Lives outside the cases so that the batch opened by the last one is still open when the
  // invariants are checked.
  std::optional<BatchScope> unclosed;
  const std::vector<Case> cases = {
      {"entry under another id",
       [&](CoreDB& db) {
         // Copied out before the erase, then put back under its id with the lowest bit flipped, so
         // the slug no longer matches the id it is kept under.
         NodeData node = parts_of(db).nodes.at(id_of(db, "c/3"));
         parts_of(db).nodes.erase(id_of(db, "c/3"));
         parts_of(db).nodes.emplace(id_of(db, "c/3") ^ 1, std::move(node));
       },
       "node 'c/3' is kept under id"},
      {"entry names another collection", [&](CoreDB& db) { parts_of(db).nodes.at(id_of(db, "c/3")).collection = "d"; },
       "node 'c/3' is filed in collection 'd' but its record names 'c'"},
      {"own key noted as the slug's",
       [&](CoreDB& db) { note_slug_key(parts_of(db).nodes.at(id_of(db, "c/own")), SlugKey::kSame); },
       "node 'c/own' is noted to hold its slug's key 'own'"},
      {"member listed twice", [&](CoreDB& db) { parts_of(db).lists.members.at(cid).push_back(id_of(db, "c/3")); },
       "collection 'c' lists node 'c/3' twice"},
      {"member missing from the list",
       [&](CoreDB& db) { remove_id(parts_of(db).lists.members.at(cid), id_of(db, "c/3")); },
       "collection 'c' has 41 nodes but its member list holds 40"},
      {"member list holding no node", [&](CoreDB& db) { parts_of(db).lists.members.at(cid).push_back(7); },
       "collection 'c' lists id 0x0000000000000007, which is no node"},
      {"foreign slugs miscounted", [&](CoreDB& db) { ++parts_of(db).lists.foreign_slugs.at(cid); },
       "collection 'c' is noted to have 2 members under foreign slugs but has 1"},
      {"empty key list", [&](CoreDB& db) { parts_of(db).btree_indexes.at(BtreeId{cid, "n"})[core::FieldKey::number(9.0)]; },
       "index on 'n' of collection 'c': key 9"},
      {"key list out of member order",
       [&](CoreDB& db) { std::swap(list_of(db, 1)[0], list_of(db, 1)[1]); },
       "index on 'n' of collection 'c': key 1 lists its ids out of member order"},
      {"id filed under two keys", [&](CoreDB& db) { list_of(db, 2).push_back(id_of(db, "x/39")); },
       "index on 'n' of collection 'c': node 'x/39' is filed under more than one key"},
      {"member not filed", [&](CoreDB& db) { remove_id(list_of(db, 2), id_of(db, "c/5")); },
       "index on 'n' of collection 'c': node 'c/5' is not filed under its key 2"},
      {"key list holding a non-member", [&](CoreDB& db) { list_of(db, 2).push_back(id_of(db, "d/1")); },
       "index on 'n' of collection 'c': key 2 lists id"},
      {"own keys miscounted",
       [&](CoreDB& db) {
         db.own_key_members(cid);
         parts_of(db).lists.note_own_key(cid, id_of(db, "c/3"), true);
       },
       "node 'c/3' is noted to hold a \"_key\" of its own"},
      {"own key noted as another key",
       [&](CoreDB& db) {
         db.own_key_members(cid);
         parts_of(db).lists.note_own_key(cid, id_of(db, "c/own"), true, "yours");
       },
       "node 'c/own' is noted under a key it does not hold"},
      {"batch left open", [&](CoreDB& db) { unclosed.emplace(db, true); }, "batch state left outside a batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since the planted damage is not undone.
    auto db = CoreDB::create(engine::hooks());
    engine::execute(*db, "CREATE INDEX ON c USING btree (n)");
    // These 39 nodes with x/39 and c/own make the 41 members the reports count. The plants rely on
    // n = i % 3: c/5 is filed under 2, while x/39 has n = 0, so adding it to key 2 files it twice.
    for (int i = 0; i < 39; ++i)
      db->put("c/" + std::to_string(i), R"({"_collection":"c","n":)" + std::to_string(i % 3) + "}");
    db->put("x/39", R"({"_collection":"c","n":0})");
    db->put("c/own", R"({"_collection":"c","_key":"mine","n":1})");
    // A real node with n = 2 but in another collection, for the case that lists a non-member under
    // key 2 of c.
    db->put("d/1", R"({"_collection":"d","n":2})");
    // The fixture must be sound before the damage, or a report that was there from the start could
    // pass for the planted one.
    ASSERT_EQ(db->check_invariants().value_or(""), "");
    c.plant(*db);
    EXPECT_NE(db->check_invariants().value_or("").find(c.report), std::string::npos)
        << "reported: " << db->check_invariants().value_or("nothing");
    // Closes the batch while this round's database still exists, as db is destroyed at the end of
    // the loop body.
    unclosed.reset();
  }
}

}  // namespace
}  // namespace morvane
