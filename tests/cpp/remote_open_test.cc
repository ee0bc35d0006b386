/*
 * Opens a database from an in-memory object store and expects it to answer like a local open of
 * the same files. A fixture builds and compacts a directory, copies its files and a manifest into
 * the store, and then opens the directory as the reference. The tests change the store's objects,
 * injected failures or listed sizes, open again, and read the store's logs of keys and ranges to
 * see what was fetched. Answers are compared by document, edge and index. The last two tests check
 * object keys, URLs and manifest parsing on their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/crc.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/hnsw_upkeep.h"
#include "core/index_kind.h"
#include "core/read_view.h"
#include "core/search_upkeep.h"
#include "core/text_index_upkeep.h"
#include "engine/database.h"
#include "test_parts.h"
#include "engine/cache.h"
#include "engine/manifest.h"
#include "engine/remote.h"
#include "engine/s3_client.h"
#include "fake_object_store.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_header.h"
#include "schema/schema.h"

namespace morvane {
namespace {

using engine::remote::RemoteSync;
using testing::FakeStore;
using Status = engine::remote::GetResult::Status;

// Owns a fresh directory for one scope and deletes it with its contents at the end. Declare it
// before the databases that use it, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/morvane-remote-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A compacted directory database with collections, edges with metadata, a
// payload spanning blocks, a geometry, and B-tree, GIN, BM25, HNSW and search
// indexes.
void build_local(const std::string& dir) {
  // The database is closed when this function returns, which lets the fixture open the same
  // directory again.
  auto db = CoreDB::open(dir, engine::hooks());
  parts_of(*db).wal.set_sync_deferred(true);  // compaction makes it all durable at the end
  schema::TableSchema s;
  s.collection = "users";
  // These declarations decide what a remote open has to provide for "users" when an index file is
  // missing or unusable: the index is then built from the documents or vectors.
  s.indexes.range = {"age"};
  s.indexes.fulltext = {"name"};
  s.indexes.bm25 = {"bio"};
  s.indexes.vector = {"emb"};
  s.indexes.search = {{"name", "bio"}};
  parts_of(*db).schemas.insert_or_assign("users", s);
  schema::TableSchema notes;
  notes.collection = "notes";
  notes.indexes.search = {{"text"}};
  parts_of(*db).schemas.insert_or_assign("notes", notes);
  db->put("notes/n1", R"({"_collection":"notes","text":"remember the milk"})");
  db->put("notes/n2", R"({"_collection":"notes","text":"call home"})");
  // The expected counts further down come from these formulas. The bio says "coffee" where i is
  // divisible by 3, which is 100 of the 300 users, and the ages run from 0 to 39.
  for (int i = 0; i < 300; ++i) {
    db->put("users/u" + std::to_string(i),
            R"({"_collection":"users","name":"user )" + std::to_string(i) + R"( smith","age":)" +
                std::to_string(i % 40) + R"(,"bio":"likes )" + (i % 3 ? "tea" : "coffee and cake") + R"("})");
    // The first two components repeat together every 77 users; the last one, i / 300, keeps all
    // 300 vectors distinct.
    std::vector<float> v{float(i % 7), float(i % 11), 1.0f, float(i) / 300};
    db->put_vector("users/u" + std::to_string(i), "emb", v);
  }
  db->put("places/p", R"({"_collection":"places","geometry":{"type":"Point","coordinates":[13.4,52.5]}})");
  db->put("docs/big", R"({"_collection":"docs","body":")" + std::string(150000, 'q') + R"("})");
  // Makes a chain u0 to u1, u1 to u2 and so on up to u50, so u3 has one outgoing edge, whose
  // metadata holds w = 3.
  for (int i = 0; i < 50; ++i) {
    db->link_meta("users/u" + std::to_string(i), "users/u" + std::to_string(i + 1), "knows",
                  R"({"w":)" + std::to_string(i) + R"(,"why":"x"})");
  }
  db->link("users/u0", "places/p", "visited");
  core::build_field_index(*db, "users", "age");
  core::build_gin_index(*db, "name");
  // Undeclared: only a loaded "gin.bin" brings it back.
  core::build_gin_index(*db, "bio");
  core::build_bm25_index(*db, "bio");
  // 8 and 60 differ from the defaults 16 and 200, so a test can tell this graph from one built
  // anew.
  core::build_hnsw_index(*db, "emb", 8, 60);
  core::build_search_index(*db, "users", {"name", "bio"});
  core::build_search_index(*db, "notes", {"text"});
  db->compact();
}

// Uploads the files of `dir` under "db/" with a manifest listing them.
engine::manifest::Manifest upload(FakeStore& store, const std::string& dir) {
  engine::manifest::Manifest m;
  m.version = 1;
  m.generation = 3;
  m.created_unix = 1;
  std::string text = R"({"version":1,"generation":3,"created_unix":1,"segments":[)";
  bool first = true;
  for (const auto& name : list_dir(dir)) {
    // The log, the lock and temporary files belong to the local directory. After compaction the
    // remaining files are enough to open the database, and a remote one has no log writer.
    if (name == "wal.log" || name == "db.lock" || name.ends_with(".tmp")) continue;
    std::string bytes = read_file(join_path(dir, name));
    store.objects["db/" + name] = bytes;
    // The size is the file's real length, which some tests rewrite later. The crc32 is written as
    // 0 and not computed.
    text += std::string(first ? "" : ",") + R"({"name":")" + name + R"(","size":)" + std::to_string(bytes.size()) +
            R"(,"crc32":0})";
    first = false;
  }
  store.objects["db/manifest.json"] = text + "]}";
  return m;
}

// Rewrites the size the manifest lists for `name`.
void set_listed_size(FakeStore& store, const std::string& name, uint64_t size) {
  // Works on the text and relies on upload() writing "size" right after "name". For "gin.bin" with
  // size 512, it finds the digits between `"size":` and the next comma and puts the new number in
  // their place. A failed assertion leaves this helper only, and the calling test goes on.
  std::string& m = store.objects.at("db/manifest.json");
  const std::string key = R"("name":")" + name + R"(","size":)";
  size_t at = m.find(key);
  ASSERT_NE(at, std::string::npos) << name;
  size_t num = at + key.size();
  m.replace(num, m.find(',', num) - num, std::to_string(size));
}

// Holds one built database in two forms, the store's objects and a local open. The files are
// uploaded before the local open, so nothing that open does to the directory can reach the store.
struct Remote {
  Remote() {
    build_local(local_dir.path());
    store = std::make_shared<FakeStore>();
    upload(*store, local_dir.path());
    local = CoreDB::open(local_dir.path(), engine::hooks());
  }
  // Each call starts from the store as it is now, so a test can change objects or failures between
  // two opens. The default budget is 1 << 24 bytes, or 16 MiB.
  engine::Database open(uint64_t budget = 1 << 24, std::optional<std::string> cache_dir = std::nullopt) {
    RemoteSync r = RemoteSync::from_store(store, "db");
    return engine::remote::open_remote(r, budget, cache_dir);
  }
  // Turns the result of an open into a string, so that success and error messages fit in one
  // table. Only Error is caught; another exception type fails the test.
  std::string open_error() {
    try {
      open();
    } catch (const Error& e) {
      return e.what();
    }
    return "opened";
  }
  // Members are destroyed in reverse order: `local` closes its files before `local_dir` removes
  // the directory.
  TempDir local_dir;
  std::shared_ptr<FakeStore> store;
  std::unique_ptr<CoreDB> local;
};

// Takes a copy, so that results can be compared as sets where the order in which an index returns
// ids does not matter.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The documents of a search index holding a term.
std::vector<uint64_t> search_hits(const search::index::SearchIndex& index, std::string_view term) {
  // The bitmap holds ordinals local to one index, so they are mapped through doc_ids before
  // comparing: a rebuilt index may number the same documents differently. A term without a bitmap
  // gives an empty list.
  std::vector<uint64_t> ids;
  if (auto bits = index.get_bitmap(term)) {
    for (uint32_t ord : bits->to_vector()) ids.push_back(index.doc_ids.at(ord));
  }
  return sorted(ids);
}

// Compares `a`, the opened copy, with `b`, the reference. The node counts are checked first; with
// equal counts, finding each node of `b` in `a` shows that neither has extra nodes.
void expect_same(const CoreDB& a, const CoreDB& b) {
  ASSERT_EQ(parts_of(a).nodes.size(), parts_of(b).nodes.size());
  for (const auto& [id, node] : parts_of(b).nodes) {
    EXPECT_EQ(a.get(node.slug), b.get(node.slug)) << node.slug;
    // Two absent documents would also compare equal, so the value itself must be there.
    EXPECT_TRUE(a.get(node.slug).has_value()) << node.slug;
    const NodeData* n = a.node_data(id);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::optional<geo::SpatialMeta>(n->spatial_meta), std::optional<geo::SpatialMeta>(node.spatial_meta));
  }
  EXPECT_EQ(a.edge_schema(), b.edge_schema());
  EXPECT_EQ(a.edge_count(), b.edge_count());
  EXPECT_EQ(a.collection_names(), b.collection_names());
  auto* e = core::ReadView(a).fwd_edges(seahash("users/u3"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(a.edge_meta(e->front()), b.edge_meta(core::ReadView(b).fwd_edges(seahash("users/u3"))->front()));
  // Indexes answer as locally.
  EXPECT_EQ(parts_of(a).btree_indexes, parts_of(b).btree_indexes);
  EXPECT_EQ(sorted(core::gin_ilike(a, "name", "%user 1%")), sorted(core::gin_ilike(b, "name", "%user 1%")));
  // The pattern matches numbers that start with 1: 1 itself, 10 to 19 and 100 to 199, which makes
  // 1 + 10 + 100 = 111.
  EXPECT_EQ(core::gin_ilike(a, "name", "%user 1%").size(), 111u);
  // Keeps the ids and drops the scores. The limit of 1000 is above the 300 documents, so no hit is
  // cut off.
  auto hits = [](const CoreDB& db) {
    std::vector<uint64_t> ids;
    for (const auto& h : parts_of(db).bm25_indexes.at("bio").search("coffee", 1000)) ids.push_back(h.id);
    return sorted(ids);
  };
  EXPECT_EQ(hits(a), hits(b));
  EXPECT_EQ(hits(a).size(), 100u);
  const auto& av = parts_of(a).vector_stores.at("emb");
  const auto& bv = parts_of(b).vector_stores.at("emb");
  EXPECT_EQ(av.size(), bv.size());
  std::vector<float> q{3, 5, 1, 0.5f};
  EXPECT_EQ(parts_of(a).hnsw_indexes.at("emb").search(q, av, 10, 50), parts_of(b).hnsw_indexes.at("emb").search(q, bv, 10, 50));
  // Rules out that the two searches agree just because both found nothing.
  EXPECT_EQ(parts_of(a).hnsw_indexes.at("emb").search(q, av, 10, 50).size(), 10u);
  EXPECT_EQ(parts_of(a).hnsw_indexes.at("emb").size(), 300u);
  EXPECT_EQ(parts_of(a).hnsw_params, parts_of(b).hnsw_params);
  // "users" and "notes" are the two declared search indexes.
  ASSERT_EQ(parts_of(a).search_indexes.size(), 2u);
  for (const auto& [coll, index] : parts_of(a).search_indexes) {
    ASSERT_TRUE(parts_of(b).search_indexes.contains(coll)) << coll;
    const auto& other = parts_of(b).search_indexes.at(coll);
    EXPECT_EQ(index.fields, other.fields) << coll;
    EXPECT_EQ(sorted(index.doc_ids), sorted(other.doc_ids)) << coll;
  }
  EXPECT_EQ(search_hits(parts_of(a).search_indexes.at("users"), "coffee"), search_hits(parts_of(b).search_indexes.at("users"), "coffee"));
  EXPECT_EQ(search_hits(parts_of(a).search_indexes.at("users"), "coffee").size(), 100u);
}

// The bytes of a "search.bin" holding, for each (collection, fields, count),
// an index over that many small documents of the collection.
struct SearchRecord {
  std::string collection;
  std::vector<std::string> fields;
  int docs;
};
// Builds the indexes in a database without a directory and lets the index kind write its own file,
// so the bytes have the real format. The bytes are read into a string before the temporary
// directory is removed.
std::string search_file(const std::vector<SearchRecord>& records) {
  auto db = CoreDB::create(engine::hooks());
  for (const auto& rec : records) {
    for (int i = 0; i < rec.docs; ++i) {
      db->put(rec.collection + "/f" + std::to_string(i),
              R"({"_collection":")" + rec.collection + R"(","name":"n","bio":"b","text":"t"})");
    }
    core::build_search_index(*db, rec.collection, rec.fields);
  }
  TempDir dir;
  core::search_index_kind().save_file(*db, dir.path());
  return read_file(join_path(dir.path(), "search.bin"));
}

TEST(RemoteOpen, ReadsAndIndexesEqualTheLocalDatabase) {
  Remote r;
  auto db = r.open();
  EXPECT_TRUE(std::count(r.store->keys.begin(), r.store->keys.end(), "db/gin.bin"));
  EXPECT_TRUE(parts_of(*db).gin_indexes.contains("bio"));
  EXPECT_EQ(sorted(core::gin_ilike(*db, "bio", "%cake%")), sorted(core::gin_ilike(*r.local, "bio", "%cake%")));
  // A remote database has no directory and no log to write to, and it does not compact by itself.
  EXPECT_FALSE(parts_of(*db).dir.has_value());
  EXPECT_EQ(parts_of(*db).wal.writer(), nullptr);
  EXPECT_EQ(parts_of(*db).autocompact_mode, 0);
  expect_same(*db, *r.local);
  EXPECT_EQ(parts_of(*db).payloads.kind(), storage::PayloadStore::Kind::Remote);

  // Spill directory: the same answers, spill files only beyond RAM.
  TempDir cache;
  // A budget of 0 forces payloads into the spill directory, where the default one can hold them in
  // RAM. `cache` is declared first, so it outlives the database using it.
  auto spilled = r.open(0, cache.path());
  expect_same(*spilled, *r.local);
  EXPECT_TRUE(is_directory(join_path(cache.path(), "payloads")));
}

TEST(RemoteOpen, FieldTableComesFromTheFirstValidCopy) {
  Remote r;
  const std::string table = r.store->objects.at("db/field_table.bin");
  // Missing first copy, damaged second, valid third.
  r.store->objects.erase("db/field_table.bin");
  r.store->objects["db/field_table.bin.1"] = "MVFT junk";
  {
    auto db = r.open();
    EXPECT_EQ(db->get("users/u5"), r.local->get("users/u5"));
  }
  // No copy at all: binary records cannot be decoded and read as absent.
  r.store->objects.erase("db/field_table.bin.1");
  r.store->objects.erase("db/field_table.bin.2");
  {
    auto db = r.open();
    EXPECT_TRUE(db->contains("users/u5"));
    // The node is known from the snapshot, but its payload needs the field table to turn back into
    // text.
    EXPECT_EQ(db->get("users/u5"), std::nullopt);
  }
  // A copy that could not be fetched is not taken for a missing one.
  r.store->fail["db/field_table.bin"] = Status::kRequestFailed;
  // All three copies are gone by now, and a missing table still lets the database open, as shown
  // above. The error therefore proves that a failed request is told apart from a missing object.
  EXPECT_EQ(r.open_error(), "fetching field_table.bin: injected");
}

TEST(RemoteOpen, FetchFailuresOfListedFiles) {
  struct Case {
    std::string key;
    Status status;
    std::string want;  // "opened" or the error
  };
  // A required file fails the open even when it is merely missing. "edgemeta.bin" and
  // "spatial.bin" may be missing, yet a failed request for "edgemeta.bin" is an error, since its
  // data would be lost unnoticed. "gin.bin" may fail altogether because it can be rebuilt. In the
  // messages, "fetching" stands for a failed or missing object and "reading" for a failed body;
  // most files get the outer "fetching <name>: " as well.
  const Case cases[] = {
      {"db/dict.bin", Status::kNotFound, "fetching dict.bin: fetching dict.bin: injected"},
      {"db/snapshot.json", Status::kBodyFailed, "reading snapshot.json: injected"},
      {"db/manifest.json", Status::kRequestFailed, "checking manifest: injected"},
      {"db/manifest.json", Status::kBodyFailed, "reading manifest: injected"},
      {"db/edgemeta.bin", Status::kNotFound, "opened"},
      {"db/spatial.bin", Status::kNotFound, "opened"},
      {"db/edgemeta.bin", Status::kRequestFailed, "fetching edgemeta.bin: fetching edgemeta.bin: injected"},
      {"db/collections.bin", Status::kBodyFailed, "fetching collections.bin: reading collections.bin: injected"},
      {"db/vectors_emb.bin", Status::kRequestFailed, "fetching vectors_emb.bin: fetching vectors_emb.bin: injected"},
      {"db/gin.bin", Status::kRequestFailed, "opened"},
  };
  Remote r;
  for (const auto& c : cases) {
    // The assignment replaces the whole map, so each case has exactly one injected failure.
    r.store->fail = {{c.key, c.status}};
    EXPECT_EQ(r.open_error(), c.want) << c.key;
  }
}

TEST(RemoteOpen, OptionalFilesMissingOrUnfetchableIndexFiles) {
  Remote r;
  {
    // Without "spatial.bin" the summaries come from the payloads.
    r.store->fail = {{"db/spatial.bin", Status::kNotFound}};
    r.store->ranges.clear();
    auto db = r.open();
    // Has to come before expect_same, whose own reads of documents could fill the range log and
    // hide that the open read nothing.
    EXPECT_FALSE(r.store->ranges.empty());
    expect_same(*db, *r.local);
  }
  {
    // A listed "gin.bin" that cannot be fetched or loaded is rebuilt.
    r.store->fail = {{"db/gin.bin", Status::kRequestFailed}};
    auto db = r.open();
    expect_same(*db, *r.local);
    // A rebuild covers declared fields only. "bio" has no full-text declaration, so its absence
    // shows that the index was rebuilt and not loaded.
    EXPECT_FALSE(parts_of(*db).gin_indexes.contains("bio"));
    r.store->fail.clear();
    r.store->objects["db/gin.bin"] = "MVGIN001garbage";
    db = r.open();
    expect_same(*db, *r.local);
    EXPECT_FALSE(parts_of(*db).gin_indexes.contains("bio"));
  }
  {
    // Listed at its 12-byte header size: never fetched, rebuilt.
    set_listed_size(*r.store, "gin.bin", 12);
    // Clears the keys logged by the opens above, which did fetch "gin.bin".
    r.store->keys.clear();
    expect_same(*r.open(), *r.local);
    EXPECT_FALSE(std::count(r.store->keys.begin(), r.store->keys.end(), "db/gin.bin"));
  }
}

// The document counts tell a loaded index from a built one. The database has 300 users and 2
// notes, so a count of 2 users or 1 note can only come from the saved file.
TEST(RemoteOpen, SavedSearchIndexesLoadOnlyForTheirDeclarations) {
  Remote r;
  const std::string real = r.store->objects.at("db/search.bin");
  // Documents per collection after the open; -1: no index.
  struct Case {
    std::string what;
    std::optional<std::string> file;  // none: the real file
    std::optional<int64_t> listed;    // none: listed at the file's size; -1: not listed
    std::optional<Status> fail;
    bool fetched;
    int users, notes;
  };
  // "users" matches its declaration, "places" has none, and "notes" has no record. The open should
  // load 2 users, drop "places" and build "notes" from its 2 documents.
  const std::string foreign = search_file({{"users", {"name", "bio"}, 2}, {"places", {"text"}, 1}});
  // "cut short" loses one byte at the end, and still the "users" record is not taken over: the
  // count is 300, not 2. "garbage" passes its length because the text contains zero bytes: 8 + 4 +
  // 7 = 19.
  const Case cases[] = {
      {"the saved file", std::nullopt, std::nullopt, std::nullopt, true, 300, 2},
      // Taken over where the declaration matches; an undeclared collection's
      // record is dropped, a declared collection without one is built.
      {"foreign records", foreign, std::nullopt, std::nullopt, true, 2, 2},
      {"other fields", search_file({{"users", {"name"}, 2}, {"notes", {"text"}, 1}}), std::nullopt, std::nullopt,
       true, 300, 1},
      {"header only", std::nullopt, 12, std::nullopt, false, 300, 2},
      {"not listed", std::nullopt, -1, std::nullopt, false, 300, 2},
      {"fetch fails", foreign, std::nullopt, Status::kRequestFailed, true, 300, 2},
      {"cut short", foreign.substr(0, foreign.size() - 1), std::nullopt, std::nullopt, true, 300, 2},
      {"garbage", std::string("MVSRCH01\x01\0\0\0garbage", 19), std::nullopt, std::nullopt, true, 300, 2},
  };
  const std::string manifest = r.store->objects.at("db/manifest.json");
  for (const auto& c : cases) {
    const std::string bytes = c.file.value_or(real);
    r.store->objects["db/search.bin"] = bytes;
    // Starts each case from the untouched manifest, since the edits below change the stored text
    // through this reference.
    std::string& m = r.store->objects["db/manifest.json"] = manifest;
    if (c.listed == -1) {
      // The pattern with its quotes is 12 characters long. Renaming the entry takes "search.bin"
      // off the list while the object stays in the store, so the open has to go by the manifest.
      m.replace(m.find(R"("search.bin")"), 12, R"("search.old")");
    } else {
      // The replaced file has another length than the uploaded one, so the listed size must follow
      // it unless the case sets its own.
      set_listed_size(*r.store, "search.bin", c.listed.value_or(int64_t(bytes.size())));
    }
    r.store->fail.clear();
    if (c.fail) r.store->fail["db/search.bin"] = *c.fail;
    r.store->keys.clear();
    auto db = r.open();
    // Where a fetch is expected it must happen exactly once; a second request fails the case too.
    EXPECT_EQ(std::count(r.store->keys.begin(), r.store->keys.end(), "db/search.bin") == 1, c.fetched) << c.what;
    auto docs = [&](const char* coll) {
      auto it = parts_of(*db).search_indexes.find(coll);
      return it == parts_of(*db).search_indexes.end() ? -1 : int(it->second.doc_count);
    };
    EXPECT_EQ(docs("users"), c.users) << c.what;
    EXPECT_EQ(docs("notes"), c.notes) << c.what;
    EXPECT_FALSE(parts_of(*db).search_indexes.contains("places")) << c.what;
    EXPECT_EQ(parts_of(*db).search_indexes.at("users").fields, (std::vector<std::string>{"name", "bio"})) << c.what;
    // Rebuilt or loaded, the index answers for the current documents.
    if (c.users == 300) {
      EXPECT_EQ(search_hits(parts_of(*db).search_indexes.at("users"), "coffee"),
                search_hits(parts_of(*r.local).search_indexes.at("users"), "coffee"))
          << c.what;
    }
  }
}

TEST(RemoteOpen, DeclaredHnswGraphsAreTheSnapshots) {
  // The snapshot's graph is the one a local open of the same files keeps,
  // so both answer alike; a declared field whose record is missing gets a
  // graph built from its vectors with the defaults.
  Remote r;
  {
    auto db = r.open();
    EXPECT_TRUE(parts_of(*db).hnsw_indexes.at("emb") == parts_of(*r.local).hnsw_indexes.at("emb"));
    EXPECT_EQ(parts_of(*db).hnsw_params.at("emb"), std::make_pair(size_t(8), size_t(60)));
  }
  const std::string original = r.store->objects.at("db/snapshot.json");
  // The file starts with a header before its JSON. The probe gives the header's length, so the
  // parser can be handed the rest.
  auto [version, header_len] = snapshot::snapshot_probe(original);
  snapshot::Snapshot snap = snapshot::read_snapshot_json(std::string_view(original).substr(header_len));
  ASSERT_TRUE(snap.hnsw_indexes && snap.hnsw_indexes->size() == 1);
  // Removes the graph's record but leaves the declaration and the vectors, so the open has to
  // build the graph itself.
  snap.hnsw_indexes->clear();
  r.store->objects["db/snapshot.json"] = snapshot::snapshot_file_bytes(snap);
  auto db = r.open();
  const auto& graph = parts_of(*db).hnsw_indexes.at("emb");
  EXPECT_EQ(graph.size(), 300u);
  EXPECT_EQ(graph.m(), 16u);
  EXPECT_EQ(parts_of(*db).hnsw_params.at("emb"), std::make_pair(size_t(16), size_t(200)));
  std::vector<float> q{3, 5, 1, 0.5f};
  // Asks for the single nearest vector, because graphs with different parameters may disagree
  // further down the list. Users 38, 115, 192 and 269 match the query in the first three
  // components; user 115, with 115 / 300 = 0.383, is closest to 0.5 in the last.
  EXPECT_EQ(graph.search(q, parts_of(*db).vector_stores.at("emb"), 1, 50),
            parts_of(*r.local).hnsw_indexes.at("emb").search(q, parts_of(*r.local).vector_stores.at("emb"), 1, 50));
}

TEST(RemoteOpen, KeyRuleAndUrlChecks) {
  using engine::remote::object_key;
  // The prefix is split at slashes and its empty parts are dropped, so "//db//x/" becomes "db/x/".
  // An empty prefix adds no slash.
  EXPECT_EQ(object_key("", "a.bin"), "a.bin");
  EXPECT_EQ(object_key("db", "a.bin"), "db/a.bin");
  EXPECT_EQ(object_key("db/", "a.bin"), "db/a.bin");
  EXPECT_EQ(object_key("//db//x/", "a.bin"), "db/x/a.bin");
  // Slashes and the characters ~ . _ - stay as they are; the others here become % and two hex
  // digits, and "%" itself becomes "%25".
  EXPECT_EQ(engine::remote::encode_key_path("db x/a?b#c@d%/~._-"), "db%20x/a%3Fb%23c%40d%25/~._-");

  auto settings = engine::remote::S3Credentials::create("id", "secret", "us-east-1");
  struct Case {
    std::string url, want;
  };
  // The scheme is matched by case, "." and ".." are refused as whole parts of the prefix, and a
  // bucket name may not start with a dash, contain "?" or have 64 characters, one more than S3
  // allows.
  for (const auto& c : std::initializer_list<Case>{
           {"S3://bkt/db", "expected s3:// URL, got: S3://bkt/db"},
           {"s3:/bkt", "expected s3:// URL, got: s3:/bkt"},
           {"s3://bkt/../oth/db", "S3 init: invalid key prefix `../oth/db`"},
           {"s3://bkt/db/.", "S3 init: invalid key prefix `db/.`"},
           {"s3://b?t/db", "S3 init: invalid bucket name `b?t`"},
           {"s3://-bkt", "S3 init: invalid bucket name `-bkt`"},
           {"s3://" + std::string(64, 'a'), "S3 init: invalid bucket name `" + std::string(64, 'a') + "`"},
       }) {
    try {
      RemoteSync::from_url(c.url, settings);
      // Reached only if the URL was accepted, so a check that stops throwing fails the test.
      ADD_FAILURE() << c.url;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
  // The prefix may be missing or contain spaces. "..x" and ".y" are ordinary names, as only a
  // whole part equal to "." or ".." is refused.
  for (const char* ok : {"s3://bkt", "s3://bkt/", "s3://my.bucket-1/a b/..x/.y"}) {
    EXPECT_NO_THROW(RemoteSync::from_url(ok, settings)) << ok;
  }
  EXPECT_EQ(RemoteSync::from_url("s3://bkt/db/", settings).prefix, "db/");
}

TEST(RemoteOpen, ManifestReaderRules) {
  using engine::manifest::read_manifest;
  // A segment may be an array in the order name, size, crc32, or an object with its members in any
  // order. Unknown members such as "x" and "extra" are skipped.
  auto m = read_manifest(R"({"segments":[["a",1,2],{"crc32":5,"size":18446744073709551615,"name":"b","x":1}],)"
                         R"("created_unix":3,"version":1,"generation":2,"extra":{}})");
  ASSERT_EQ(m.segments.size(), 2u);
  // The largest 64-bit size survives exactly, which it would not if it were read through a double.
  EXPECT_EQ(m.segments[1].size, UINT64_MAX);
  EXPECT_EQ(m.find("b")->crc32, 5u);
  // The manifest itself may be an array too, in the order version, generation, segments,
  // created_unix.
  EXPECT_EQ(read_manifest("[1,2,[],3]").created_unix, 3u);
  // Missing members, a negative or fractional size, a repeated member, a version of 2^32 and
  // arrays with 3 or 5 entries where 4 are due must all be refused, not filled in or cut down.
  for (const char* bad : {R"({"version":1,"generation":2,"segments":[]})",
                          R"({"version":1,"generation":2,"segments":[{"name":"a","size":1}],"created_unix":1})",
                          R"({"version":1,"generation":2,"segments":[{"name":"a","size":-1,"crc32":0}],"created_unix":1})",
                          R"({"version":1,"generation":2,"segments":[{"name":"a","size":1.5,"crc32":0}],"created_unix":1})",
                          R"({"version":1,"version":1,"generation":2,"segments":[],"created_unix":1})",
                          R"({"version":4294967296,"generation":2,"segments":[],"created_unix":1})",
                          "[1,2,[]]", "[1,2,[],3,4]", "\"manifest\"", "not json"}) {
    EXPECT_THROW(read_manifest(bad), JsonError) << bad;
  }
  try {
    // The loop above has already shown that this text throws, so here only the message is checked.
    read_manifest(R"({"version":1,"generation":2,"segments":[]})");
  } catch (const JsonError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("missing field `created_unix`")) << e.what();
  }
  try {
    read_manifest("7");
  } catch (const JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("expected struct Manifest"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace morvane
