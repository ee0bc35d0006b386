// Topology segment files: encoding, the engine's writer and loader, and the
// loader's handling of damaged files.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "common/file.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/read_view.h"
#include "core/wal_glue.h"
#include "engine/database.h"
#include "test_parts.h"
#include "core/topology_load.h"
#include "gtest/gtest.h"
#include "storage/topology/topology.h"
#include "storage_test_util.h"

namespace morvane {
namespace {

namespace topo = storage::topology;
using storage::edgestore::AdjEntry;
using storage::edgestore::AdjList;
using testutil::hex;
using testutil::ScratchDir;
using testutil::unhex;

void set_u64(std::string& s, size_t pos, uint64_t v) { std::memcpy(s.data() + pos, &v, 8); }
void set_u32(std::string& s, size_t pos, uint32_t v) { std::memcpy(s.data() + pos, &v, 4); }

// One edge as the engine reports it, independent of meta indexes.
struct EdgeView {
  uint64_t peer;
  uint64_t type;
  std::optional<json::Value> attrs;
  std::optional<json::Value> meta;
  bool operator==(const EdgeView&) const = default;
};

std::vector<EdgeView> view_list(const CoreDB& db, std::span<const AdjEntry> list) {
  std::vector<EdgeView> out;
  for (const AdjEntry& e : list) {
    // Null metadata (left by "{}") is written as none: the same to readers.
    auto meta = parts_of(db).edges.edge_meta(e);
    if (meta && meta->is_null()) meta.reset();
    out.push_back({e.peer, e.edge_type, core::ReadView(db).edge_all_attrs(e), meta});
  }
  return out;
}

// A small database with the cases the files must carry.
std::unique_ptr<CoreDB> sample_db() {
  auto db = CoreDB::create(engine::hooks());
  db->put("people/ali", R"({"_collection":"people","name":"Ali"})");
  db->put("people/sam", R"({"_collection":"people","name":"Sam"})");
  db->put("people/kim", R"({"_collection":"people","name":"Kim"})");
  db->put("cities/rome", R"({"_collection":"cities","name":"Rome"})");
  db->put("loose/one", R"({"name":"no collection"})");
  parts_of(*db).nodes[db->node_id("cities/rome")].spatial_meta = geo::SpatialMeta{41.9, 12.5, 41.8, 12.4, 42.0, 12.6};

  db->link("people/ali", "people/sam", "knows");
  db->link_meta("people/ali", "people/sam", "knows", R"({"since":2019,"close":true,"note":"first"})");
  db->link("people/ali", "people/sam", "knows");  // parallel, third copy
  db->link_meta("people/ali", "cities/rome", "lives_in", R"({"street":"Via Roma","floor":3.5})");
  db->link_meta("people/sam", "people/kim", "tags", R"(["a","b"])");  // metadata not an object
  db->link_meta("people/kim", "people/ali", "score", "7");
  db->link_meta("people/kim", "people/sam", "empty", "{}");
  db->link("people/kim", "people/kim", "self");
  db->link("people/kim", "ghost/target", "dangling");           // target has no node
  db->link_meta("ghost/source", "people/ali", "dangling", R"({"w":1})");  // source has no node
  // An edge type without a name in the store: written under its hex id.
  parts_of(*db).edges.link(db->node_id("cities/rome"), db->node_id("loose/one"), 0x00ab, "tmp");
  parts_of(*db).edges.type_names.erase(0x00ab);
  return db;
}

std::unique_ptr<CoreDB> load(const topo::TopologyBlob& blob) {
  auto db = CoreDB::create(engine::hooks());
  core::load_topology_blob(*db, blob);
  return db;
}

TEST(TopologyTest, EmptyDatabaseFileSizes) {
  ScratchDir dir;
  auto db = CoreDB::create(engine::hooks());
  core::write_topology_files(*db, dir.path());
  const std::pair<const char*, uint64_t> sizes[] = {
      {"nodes.bin", 24},   {"idx.bin", 24},      {"spatial.bin", 24},     {"slugs.bin", 32}, {"edgemeta.bin", 32},
      {"collections.bin", 32}, {"adj_fwd.bin", 40}, {"adj_rev.bin", 40}, {"dict.bin", 24}};
  for (const auto& [name, size] : sizes) EXPECT_EQ(file_size(dir.file(name)), size) << name;
  // Bytes 12..15: the CRC-32 of the eight zero bytes after the header.
  EXPECT_EQ(hex(read_file(dir.file("dict.bin"))),
            "4d 56 44 49 43 54 00 00 02 00 00 00 69 df 22 65 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(read_file(dir.file("idx.bin")).substr(0, 8)), "4d 56 49 44 58 00 00 00");
  auto back = CoreDB::create(engine::hooks());
  core::load_topology_files(*back, dir.path());
  EXPECT_TRUE(parts_of(*back).nodes.empty());
  EXPECT_EQ(back->edge_count(), 0u);
}

TEST(TopologyTest, BlockBytes) {
  const topo::BlockEntry entries[] = {{3, 0, 7}, {300, 1, topo::kNone}, {70000, 2, 9}};
  EXPECT_EQ(hex(topo::encode_block(entries)),
            "03 24 03 29 01 44 10 01 00 "
            "00 00 00 00 01 00 00 00 02 00 00 00 "
            "07 00 00 00 ff ff ff ff 09 00 00 00");
  EXPECT_EQ(hex(topo::encode_block({})), "00");
  // Parallel edges: delta 0 takes one byte; 2^32 takes eight (code 3).
  const topo::BlockEntry wide[] = {{5, 0, 0}, {5, 0, 1}, {5 + (uint64_t{1} << 32), 0, 2}};
  std::string block = topo::encode_block(wide);
  EXPECT_EQ(hex(block.substr(0, 12)), "03 30 05 00 00 00 00 00 01 00 00 00");

  // Decoding gives back every width, including the largest value.
  const std::vector<uint64_t> values = {0, 255, 256, 65535, 65536, 0xFFFFFFFF, uint64_t{1} << 32, ~uint64_t{0}, 1};
  std::string control, data;
  topo::svb_encode(values, control, data);
  EXPECT_EQ(control.size(), 3u);
  std::vector<uint64_t> out(values.size());
  auto used = topo::svb_decode({reinterpret_cast<const uint8_t*>(control.data()), control.size()},
                               {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, values.size(),
                               out.data());
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, data.size());
  EXPECT_EQ(out, values);
  // One data byte short: refused, nothing read past the end.
  EXPECT_FALSE(topo::svb_decode({reinterpret_cast<const uint8_t*>(control.data()), control.size()},
                                {reinterpret_cast<const uint8_t*>(data.data()), data.size() - 1}, values.size(),
                                out.data()));
}

// The data length of every control byte, for each count of values it
// holds (the last control byte of a block may hold fewer than four), and
// every order of up to kRankedOrderMax entries back from its rank.
TEST(TopologyTest, DataLengthsAndRankedOrders) {
  for (unsigned c = 0; c < 256; ++c) {
    const uint8_t control[2] = {0xFF, static_cast<uint8_t>(c)};  // a full byte first: eight bytes each
    for (size_t rest = 0; rest <= 4; ++rest) {
      size_t want = 32;
      for (size_t j = 0; j < rest; ++j) want += size_t{1} << ((c >> (2 * j)) & 3);
      ASSERT_EQ(topo::svb_data_len(control, 4 + rest), want) << c << " " << rest;
    }
  }
  for (size_t k = 0; k <= topo::kRankedOrderMax; ++k) {
    std::vector<uint32_t> order(k);
    for (uint32_t j = 0; j < k; ++j) order[j] = j;
    uint32_t rank = 0;
    do {
      ASSERT_EQ(topo::order_rank(order), rank);
      std::vector<uint32_t> back(k, 99);
      ASSERT_TRUE(topo::order_of_rank(rank, k, back.data()));
      ASSERT_EQ(back, order) << k << " " << rank;
      ++rank;
    } while (std::next_permutation(order.begin(), order.end()));
    std::vector<uint32_t> back(k + 1);
    EXPECT_FALSE(topo::order_of_rank(rank, k, back.data())) << k;  // k! itself
    EXPECT_FALSE(topo::order_of_rank(255, k, back.data())) << k;
  }
  uint32_t six[6];
  EXPECT_FALSE(topo::order_of_rank(0, 6, six));  // past the ranked sizes
}

TEST(TopologyTest, BuildDropsEdgesOutsideItsNodes) {
  std::vector<topo::TopoNode> nodes(1);
  nodes[0].hash = 10;
  nodes[0].slug = "a/b";
  const topo::TopoEdge edges[] = {{"t", std::string("{}"), 10, 99}, {"u", std::nullopt, 98, 10}};
  topo::TopologyBlob blob = topo::build(nodes, edges);
  EXPECT_EQ(hex(blob.dict.substr(16)), "00 00 00 00 00 00 00 00");  // no collection, no type
  EXPECT_EQ(blob.edgemeta.size(), 32u);
  EXPECT_EQ(hex(blob.adj_fwd.substr(48)), "00");
}

TEST(TopologyTest, InternerAndHeaders) {
  topo::Interner in;
  EXPECT_EQ(in.intern("b"), 0u);
  EXPECT_EQ(in.intern("a"), 1u);
  EXPECT_EQ(in.intern("b"), 0u);
  EXPECT_EQ(in.names, (std::vector<std::string>{"b", "a"}));

  std::string h = unhex("4d 56 4e 4f 44 45 00 00 02 00 00 00 00 00 00 00");
  EXPECT_FALSE(topo::check_header(h, topo::kMagicNodes));
  EXPECT_EQ(topo::check_header(h.substr(0, 15), topo::kMagicNodes), "topology: bad or missing magic");
  EXPECT_EQ(topo::check_header(h, topo::kMagicSlugs), "topology: bad or missing magic");
  set_u32(h, 8, 7);
  EXPECT_EQ(topo::check_header(h, topo::kMagicNodes), "topology: version 7 newer than supported 3");

  // Name tables: invalid UTF-8 is replaced; a table past the end is refused.
  std::string dict = unhex("02 00 00 00 01 00 61 02 00 ff 62 00 00 00 00");
  auto t = topo::read_string_table(dict, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, (std::vector<std::string>{"a", "\xEF\xBF\xBD" "b"}));
  EXPECT_EQ(t->second, 11u);
  EXPECT_FALSE(topo::read_string_table(dict.substr(0, 10), 0));
  EXPECT_FALSE(topo::read_string_table(dict, 40));
}

TEST(TopologyTest, RoundTrip) {
  auto db = sample_db();
  topo::TopologyBlob blob = gather_topology(*db);
  auto back = load(blob);

  // Nodes and slugs; the edge ends without a node are not nodes.
  ASSERT_EQ(parts_of(*back).nodes.size(), parts_of(*db).nodes.size());
  for (const auto& [id, nd] : parts_of(*db).nodes) {
    const NodeData* got = back->node_data(id);
    ASSERT_NE(got, nullptr) << nd.slug;
    EXPECT_EQ(got->slug, nd.slug);
    EXPECT_EQ(got->collection, nd.collection);
    EXPECT_EQ(got->payload_offset, nd.payload_offset);
    EXPECT_EQ(got->payload_len, nd.payload_len);
    EXPECT_EQ(got->spatial_meta, nd.spatial_meta);
    EXPECT_EQ(back->node_id(nd.slug), id);
  }
  EXPECT_FALSE(parts_of(*back).nodes.contains(db->node_id("ghost/target")));

  // Memberships in their order; names recorded; no collection for loose/one.
  for (const auto& [cid, members] : parts_of(*db).lists.members) {
    EXPECT_EQ(parts_of(*back).lists.members.at(cid), members);
    EXPECT_EQ(parts_of(*back).coll_names.at(cid), parts_of(*db).coll_names.at(cid));
  }
  EXPECT_EQ(parts_of(*back).lists.members.size(), parts_of(*db).lists.members.size());

  // Edges: every list, parallel copies in order, metadata and columns, the
  // edges whose end has no node, and non-object metadata.
  EXPECT_EQ(back->edge_count(), db->edge_count());
  for (const auto& [src, list] : parts_of(*db).edges.fwd) {
    auto want = view_list(*db, list);
    for (auto& e : want) {
      if (e.type == 0x00ab) e.type = seahash("00000000000000ab");
    }
    EXPECT_EQ(view_list(*back, parts_of(*back).edges.out_edges(src)), want);
  }
  for (const auto& [dst, list] : parts_of(*db).edges.rev) {
    auto want = view_list(*db, list);
    for (auto& e : want) {
      if (e.type == 0x00ab) e.type = seahash("00000000000000ab");
    }
    EXPECT_EQ(view_list(*back, parts_of(*back).edges.in_edges(dst)), want);
  }
  EXPECT_EQ(parts_of(*back).edges.type_names.at(seahash("00000000000000ab")), "00000000000000ab");
  auto tags = parts_of(*back).edges.out_edges(db->node_id("people/sam"));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(json::to_string(*parts_of(*back).edges.edge_meta(tags[0])), R"(["a","b"])");
  auto ghost = parts_of(*back).edges.out_edges(db->node_id("ghost/source"));
  ASSERT_EQ(ghost.size(), 1u);
  EXPECT_EQ(json::to_string(*parts_of(*back).edges.edge_column(seahash("dangling"), "w")->at(ghost[0].meta_idx)), "1");

  // The three parallel knows edges keep their order: plain, with meta, plain.
  auto knows = parts_of(*back).edges.out_edges(db->node_id("people/ali"));
  std::vector<bool> has_meta;
  for (const auto& e : knows) {
    if (e.peer == db->node_id("people/sam")) has_meta.push_back(core::ReadView(*back).edge_all_attrs(e).has_value());
  }
  EXPECT_EQ(has_meta, (std::vector<bool>{false, true, false}));

  // Writing the loaded engine again gives the same bytes for the files that
  // depend only on the node map.
  topo::TopologyBlob again = gather_topology(*back);
  EXPECT_EQ(again.nodes, blob.nodes);
  EXPECT_EQ(again.slugs, blob.slugs);
  EXPECT_EQ(again.idx, blob.idx);
  EXPECT_EQ(again.spatial, blob.spatial);
  EXPECT_EQ(again.collections, blob.collections);
}

// Enough lists and nodes for the gather's threaded passes: every list comes
// back with its types, metadata and ends that have no node.
TEST(TopologyTest, LargeGraphRoundTrip) {
  auto db = CoreDB::create(engine::hooks());
  constexpr int kNodes = 70'000;
  for (int i = 0; i < kNodes; ++i) db->put("n/" + std::to_string(i), R"({"v":1})");
  const char* types[] = {"a", "b", "c", "d"};
  for (int i = 0; i < kNodes; ++i) {
    const std::string from = (i % 1'000 == 3 ? "ghost/" : "n/") + std::to_string(i);
    for (int j = 0; j < 3; ++j) {
      const std::string to = (i % 501 == j ? "gone/" : "n/") + std::to_string((i * (7 + j) + 1) % kNodes);
      if ((i + j) % 97 == 0) {
        db->link_meta(from, to, types[(i + j) % 4], R"({"w":)" + std::to_string(i) + "}");
      } else {
        db->link(from, to, types[(i + j) % 4]);
      }
    }
  }
  const topo::TopologyBlob blob = gather_topology(*db);
  // Types and metadata texts are numbered in the order they first appear in
  // the forward lists, taken in the order of their sources in "nodes.bin"
  // (the edge ends without a node included), whatever the map's own order.
  std::map<uint64_t, uint64_t> index_of;
  for (uint64_t i = 0; i < topo::load_u64(blob.nodes, 16); ++i) index_of[topo::load_u64(blob.nodes, 24 + 32 * i)] = i;
  std::vector<std::pair<uint64_t, const AdjList*>> by_source;
  for (const auto& [src, list] : parts_of(*db).edges.fwd) {
    ASSERT_TRUE(index_of.contains(src)) << src;
    by_source.emplace_back(index_of[src], &list);
  }
  std::sort(by_source.begin(), by_source.end());
  std::vector<std::string> want_types, want_metas;
  for (const auto& [at, list] : by_source) {
    for (const AdjEntry& e : *list) {
      const std::string& name = parts_of(*db).edges.type_names.at(e.edge_type);
      if (std::find(want_types.begin(), want_types.end(), name) == want_types.end()) want_types.push_back(name);
      if (auto attrs = core::ReadView(*db).edge_all_attrs(e)) want_metas.push_back(json::to_string(*attrs));
    }
  }
  auto colls = topo::read_string_table(blob.dict, 16);
  ASSERT_TRUE(colls);
  EXPECT_EQ(topo::read_string_table(blob.dict, colls->second)->first, want_types);
  ASSERT_GT(want_metas.size(), 2'000u);
  for (size_t i = 0; i < want_metas.size(); ++i) {
    ASSERT_EQ(topo::table_entry(blob.edgemeta, want_metas.size(), i), want_metas[i]) << i;
  }
  auto back = load(blob);
  EXPECT_EQ(parts_of(*back).nodes.size(), parts_of(*db).nodes.size());
  EXPECT_EQ(back->edge_count(), db->edge_count());
  for (const auto& [src, list] : parts_of(*db).edges.fwd) {
    ASSERT_EQ(view_list(*back, parts_of(*back).edges.out_edges(src)), view_list(*db, list)) << src;
  }
  for (const auto& [dst, list] : parts_of(*db).edges.rev) {
    ASSERT_EQ(view_list(*back, parts_of(*back).edges.in_edges(dst)), view_list(*db, list)) << dst;
  }
}

// Enough nodes for the encoder's threaded passes: collections are numbered
// as they first appear in node order (some first met only in a later part,
// some met in several), spatial records in node order, and every slug lies
// where the offset table says, as one pass over the nodes gives them.
TEST(TopologyTest, LargeNodeFilesFollowNodeOrder) {
  constexpr size_t kNodes = 100'000;
  std::vector<topo::TopoNode> nodes(kNodes);
  for (size_t i = 0; i < kNodes; ++i) {
    topo::TopoNode& node = nodes[i];
    node.hash = i * 0x9E3779B97F4A7C15ull;
    node.slug = "s" + std::string(i % 23, 'x') + std::to_string(i);
    // "late" first appears in the third quarter, "mid" in the second;
    // "a" and "b" everywhere, one after the other in runs.
    if (i % 11 == 0) {
      node.collection = {};
    } else if (i > 60'000 && i % 5 == 0) {
      node.collection = "late";
    } else if (i > 30'000 && i % 7 == 0) {
      node.collection = "mid";
    } else {
      node.collection = (i / 3) % 2 ? "a" : "b";
    }
    if (i % 13 == 0) node.spatial = geo::SpatialMeta{double(i), 1.5, -double(i), 2.5, 3.5, 4.5};
    node.payload_offset = 1000 + 10 * i;
    node.payload_len = static_cast<uint32_t>(i % 77);
    node.edge_end_only = i % 1'009 == 0;
  }
  const topo::TopologyBlob blob = topo::build(nodes, {});

  std::vector<std::string> coll_names;
  uint32_t spatial = 0;
  ASSERT_EQ(topo::load_u64(blob.nodes, 16), kNodes);
  ASSERT_EQ(topo::load_u64(blob.slugs, 16), kNodes);
  for (size_t i = 0; i < kNodes; ++i) {
    const topo::TopoNode& node = nodes[i];
    uint32_t coll = topo::kNone;
    if (!node.collection.empty()) {
      auto at = std::find(coll_names.begin(), coll_names.end(), node.collection);
      coll = static_cast<uint32_t>(at - coll_names.begin());
      if (at == coll_names.end()) coll_names.push_back(node.collection);
    }
    const size_t rec = topo::node_record_pos(i);
    ASSERT_EQ(topo::load_u64(blob.nodes, rec), node.hash) << i;
    ASSERT_EQ(topo::load_u64(blob.nodes, rec + 8), node.payload_offset) << i;
    ASSERT_EQ(topo::load_u32(blob.nodes, rec + 16), node.payload_len) << i;
    ASSERT_EQ(topo::load_u32(blob.nodes, rec + 20), coll) << i;
    ASSERT_EQ(topo::load_u32(blob.nodes, rec + 24), node.spatial ? spatial : topo::kNone) << i;
    ASSERT_EQ(topo::load_u16(blob.nodes, rec + 28), node.edge_end_only ? topo::kFlagEdgeEnd : 0) << i;
    if (node.spatial) {
      double got[6];
      std::memcpy(got, blob.spatial.data() + 24 + 48 * size_t{spatial}, sizeof got);
      EXPECT_EQ(got[0], double(i));
      EXPECT_EQ(got[2], -double(i));
      EXPECT_EQ(got[5], 4.5);
      ++spatial;
    }
    ASSERT_EQ(topo::table_entry(blob.slugs, kNodes, i), node.slug) << i;
  }
  EXPECT_EQ(coll_names, (std::vector<std::string>{"b", "a", "mid", "late"}));
  EXPECT_EQ(topo::read_string_table(blob.dict, 16)->first, coll_names);
  EXPECT_EQ(topo::load_u64(blob.spatial, 16), spatial);
  EXPECT_EQ(blob.spatial.size(), 24 + 48 * size_t{spatial});
  EXPECT_EQ(blob.slugs.size(), topo::load_u64(blob.slugs, 24 + 8 * kNodes));
  for (const std::string* file : {&blob.nodes, &blob.spatial, &blob.slugs, &blob.dict}) {
    EXPECT_TRUE(topo::file_crc_ok(*file));
  }
}

// Edges with metadata load through the engine's link calls; without any
// metadata file the reverse lists are laid out in one array first. Either way
// each reverse list mirrors the forward lists: the edges of each source, the
// parallel ones in their forward order.
TEST(TopologyTest, ReverseListsMirrorForwardListsWithAndWithoutMetadata) {
  auto db = sample_db();
  db->link("people/sam", "people/ali", "knows");
  db->link("people/sam", "people/ali", "likes");
  db->link("loose/one", "people/ali", "knows");
  db->link("people/sam", "ghost/target", "dangling");
  const topo::TopologyBlob with_meta = gather_topology(*db);
  topo::TopologyBlob without = with_meta;
  without.edgemeta.clear();

  using Ends = std::map<uint64_t, std::vector<uint64_t>>;  // source -> types in order
  std::map<uint64_t, Ends> loaded[2];
  for (int k = 0; k < 2; ++k) {
    auto back = load(k == 0 ? with_meta : without);
    std::map<uint64_t, Ends> want;
    for (const auto& [src, list] : parts_of(*back).edges.fwd) {
      for (const AdjEntry& e : parts_of(*back).edges.out_edges(src)) want[e.peer][src].push_back(e.edge_type);
    }
    for (const auto& [dst, list] : parts_of(*back).edges.rev) {
      for (const AdjEntry& e : list) loaded[k][dst][e.peer].push_back(e.edge_type);
    }
    EXPECT_EQ(loaded[k], want) << (k == 0 ? "with metadata" : "without metadata");
    EXPECT_EQ(back->edge_count(), db->edge_count());
  }
  EXPECT_EQ(loaded[0], loaded[1]);
}

// Incoming lists of every size the order part has a form for (a rank, the
// block's own order, places of one, two and four bytes), linked in no order of
// their sources and in their order, with parallel edges from one source
// among edges of others: each comes back in its link order.
TEST(TopologyTest, IncomingListsKeepTheirLinkOrderAtEverySize) {
  auto db = CoreDB::create(engine::hooks());
  constexpr int kSources = 400;
  for (int i = 0; i < kSources; ++i) db->put("s/" + std::to_string(i), R"({"_collection":"s"})");
  std::mt19937 rng(11);
  const int sizes[] = {2, 3, 5, 6, 9, 16, 17, 40, 300, 70000};
  for (const bool shuffled : {true, false}) {
    for (const int k : sizes) {
      const std::string hub = "h/" + std::to_string(k) + (shuffled ? "x" : "y");
      db->put(hub, R"({"_collection":"h"})");
      // Few sources for many edges: most sources send several.
      const int spread = std::min(kSources, std::max(2, k / 3));
      std::vector<int> from(k);
      for (int& s : from) s = static_cast<int>(rng() % spread);
      if (!shuffled) std::sort(from.begin(), from.end());
      for (int j = 0; j < k; ++j) db->link("s/" + std::to_string(from[j]), hub, j % 3 ? "a" : "b");
    }
  }
  auto back = load(gather_topology(*db));
  ASSERT_EQ(back->edge_count(), db->edge_count());
  for (const auto& [dst, list] : parts_of(*db).edges.rev) {
    ASSERT_EQ(view_list(*back, parts_of(*back).edges.in_edges(dst)), view_list(*db, list)) << dst;
  }
}

// Enough incoming lists that a load puts them in order on several threads:
// each list, linked from its sources in descending order, comes back in
// that order whichever thread took it.
TEST(TopologyTest, ManyIncomingListsKeepTheirLinkOrder) {
  auto db = CoreDB::create(engine::hooks());
  constexpr int kTargets = 70000;
  for (int t = 0; t < kTargets; ++t) {
    db->put("t/" + std::to_string(t), "{}");
    db->put("s/" + std::to_string(t), "{}");
  }
  for (int t = 0; t < kTargets; ++t) {
    const std::string target = "t/" + std::to_string(t);
    for (int s = 2; s >= 0; --s) db->link("s/" + std::to_string((t + s * 7919) % kTargets), target, "a");
  }
  auto back = load(gather_topology(*db));
  ASSERT_EQ(back->edge_count(), db->edge_count());
  for (const auto& [dst, list] : parts_of(*db).edges.rev) {
    ASSERT_EQ(view_list(*back, parts_of(*back).edges.in_edges(dst)), view_list(*db, list)) << dst;
  }
}

// Files loaded into an engine that already holds edges go through the link
// path one edge at a time instead of the loaded block of rows; the lists must
// come out as the earlier edges followed by what a fresh load gives.
TEST(TopologyTest, LoadOverExistingEdgesAppendsWhatAFreshLoadGives) {
  auto db = sample_db();
  const topo::TopologyBlob blob = gather_topology(*db);
  auto fresh = load(blob);
  auto over = CoreDB::create(engine::hooks());
  over->link("people/ali", "people/kim", "before");
  over->link("cities/rome", "people/ali", "before");
  const auto earlier_out = parts_of(*over).edges.out_edges(over->node_id("people/ali"));
  const std::vector<AdjEntry> ali_before(earlier_out.begin(), earlier_out.end());
  core::load_topology_blob(*over, blob);
  EXPECT_EQ(over->edge_count(), fresh->edge_count() + 2);

  auto meta_of = [](const CoreDB& d, const AdjEntry& e) {
    auto all = core::ReadView(d).edge_all_attrs(e);
    return all ? json::to_string(*all) : std::string("-");
  };
  for (const bool forward : {true, false}) {
    const auto& lists = forward ? parts_of(*fresh).edges.fwd : parts_of(*fresh).edges.rev;
    for (const auto& [id, list] : lists) {
      auto got = forward ? parts_of(*over).edges.out_edges(id) : parts_of(*over).edges.in_edges(id);
      const size_t skip = got.size() - list.size();
      ASSERT_LE(list.size(), got.size()) << id;
      for (size_t k = 0; k < list.size(); ++k) {
        EXPECT_EQ(got[skip + k].peer, list[k].peer) << id;
        EXPECT_EQ(got[skip + k].edge_type, list[k].edge_type) << id;
        EXPECT_EQ(meta_of(*over, got[skip + k]), meta_of(*fresh, list[k])) << id;
      }
    }
  }
  const auto ali_out = parts_of(*over).edges.out_edges(over->node_id("people/ali"));
  ASSERT_GE(ali_out.size(), 1u);
  EXPECT_EQ(ali_out[0], ali_before[0]);
  for (const auto& [type, name] : parts_of(*fresh).edges.type_names) EXPECT_EQ(parts_of(*over).edges.type_names.at(type), name);
  EXPECT_EQ(parts_of(*over).edges.type_names.size(), parts_of(*fresh).edges.type_names.size() + 1);
}

TEST(TopologyTest, FilesOnDiskAndOptionalFilesMissing) {
  ScratchDir dir;
  auto db = sample_db();
  core::write_topology_files(*db, dir.path());
  for (const char* name : topo::kFileNames) EXPECT_FALSE(path_exists(dir.file(std::string(name) + ".tmp")));
  auto full = CoreDB::create(engine::hooks());
  core::load_topology_files(*full, dir.path());
  EXPECT_EQ(full->edge_count(), db->edge_count());

  remove_file(dir.file("spatial.bin"));
  remove_file(dir.file("edgemeta.bin"));
  remove_file(dir.file("collections.bin"));
  auto back = CoreDB::create(engine::hooks());
  parts_of(*back).payloads = std::move(parts_of(*db).payloads);  // summaries are recomputed from payloads
  core::load_topology_files(*back, dir.path());
  EXPECT_EQ(parts_of(*back).nodes.size(), parts_of(*db).nodes.size());
  EXPECT_EQ(back->edge_count(), db->edge_count());
  for (const auto& [id, list] : parts_of(*back).edges.fwd) {
    for (const auto& e : list) EXPECT_EQ(e.meta_idx, topo::kNone);
  }
  // The engine derives no summary from these payloads.
  EXPECT_FALSE(back->node_data(db->node_id("cities/rome"))->spatial_meta);

  // An optional file that exists but cannot be read is an error, not absence.
  create_dirs(dir.file("edgemeta.bin"));
  auto unreadable = CoreDB::create(engine::hooks());
  EXPECT_THROW(core::load_topology_files(*unreadable, dir.path()), IoError);
  EXPECT_TRUE(parts_of(*unreadable).nodes.empty());
  remove_all(dir.file("edgemeta.bin"));

  remove_file(dir.file("dict.bin"));
  auto none = CoreDB::create(engine::hooks());
  EXPECT_THROW(core::load_topology_files(*none, dir.path()), IoError);
  EXPECT_TRUE(parts_of(*none).nodes.empty());
}

TEST(TopologyTest, SpatialFileWithoutRecords) {
  auto db = sample_db();
  topo::TopologyBlob blob = gather_topology(*db);
  blob.spatial.resize(24);
  set_u64(blob.spatial, 16, 0);
  auto back = load(blob);
  for (const auto& [id, nd] : parts_of(*back).nodes) EXPECT_FALSE(nd.spatial_meta) << nd.slug;
}

TEST(TopologyTest, NewerVersionRefused) {
  auto db = sample_db();
  topo::TopologyBlob blob = gather_topology(*db);
  for (size_t f = 0; f < topo::kRequiredFiles; ++f) {
    topo::TopologyBlob bad = blob;
    set_u32(bad.*topo::kFileMembers[f], 8, 4);
    auto back = CoreDB::create(engine::hooks());
    try {
      core::load_topology_blob(*back, bad);
      ADD_FAILURE() << topo::kFileNames[f];
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "topology: version 4 newer than supported 3");
    }
    EXPECT_TRUE(parts_of(*back).nodes.empty());
    EXPECT_EQ(back->edge_count(), 0u);
  }
}

TEST(TopologyTest, VersionOneNodeRecords) {
  auto db = CoreDB::create(engine::hooks());
  db->put("people/ali", R"({"_collection":"people","name":"Ali"})");
  db->put("people/sam", R"({"_collection":"people","name":"Sam"})");
  db->put("cities/rome", R"({"_collection":"cities","name":"Rome"})");
  db->link("people/ali", "people/sam", "knows");
  db->link_meta("people/sam", "cities/rome", "visited", R"({"year":2020})");
  parts_of(*db).nodes[db->node_id("cities/rome")].spatial_meta = geo::SpatialMeta{1, 2, 3, 4, 5, 6};
  topo::TopologyBlob blob = gather_topology(*db);
  // "nodes.bin" in the older layout: 24-byte records without the node id.
  const uint64_t n = topo::load_u64(blob.nodes, 16);
  std::string old = blob.nodes.substr(0, 24);
  set_u32(old, 8, 1);
  for (uint64_t i = 0; i < n; ++i) {
    old += blob.nodes.substr(24 + 32 * i + 8, 20);
    old.append(4, '\0');
  }
  blob.nodes = old;
  auto back = load(blob);
  ASSERT_EQ(parts_of(*back).nodes.size(), parts_of(*db).nodes.size());
  for (const auto& [id, nd] : parts_of(*db).nodes) {
    ASSERT_TRUE(parts_of(*back).nodes.contains(id)) << nd.slug;
    EXPECT_EQ(parts_of(*back).nodes.at(id).collection, nd.collection);
    EXPECT_EQ(parts_of(*back).nodes.at(id).payload_offset, nd.payload_offset);
    EXPECT_EQ(parts_of(*back).nodes.at(id).spatial_meta, nd.spatial_meta);
  }
  EXPECT_EQ(back->edge_count(), 2u);
  auto visited = parts_of(*back).edges.out_edges(db->node_id("people/sam"));
  ASSERT_EQ(visited.size(), 1u);
  EXPECT_EQ(json::to_string(*core::ReadView(*back).edge_all_attrs(visited[0])), R"({"year":2020})");
}

TEST(TopologyTest, OverlongNameRefused) {
  auto db = CoreDB::create(engine::hooks());
  // Writes refuse such a name; an older log can still bring one in.
  core::replay(*db, storage::wal::Link{"a", "b", std::string(70000, 'x')});
  db->put("a", R"({"v":1})");
  db->put("b", R"({"v":2})");
  EXPECT_THROW(gather_topology(*db), IoError);
}

// Loading a damaged file set either succeeds or fails with an IoError that
// names the topology and leaves the engine unchanged; never reads out of
// bounds (checked under the sanitizer build).
void expect_load_or_clean_error(const topo::TopologyBlob& blob, bool must_fail, const std::string& label) {
  auto db = CoreDB::create(engine::hooks());
  try {
    core::load_topology_blob(*db, blob);
    EXPECT_FALSE(must_fail) << label;
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("topology: ", 0), 0u) << label << ": " << e.what();
    EXPECT_TRUE(parts_of(*db).nodes.empty()) << label;
    EXPECT_EQ(db->edge_count(), 0u) << label;
  }
}

TEST(TopologyTest, TruncatedFiles) {
  auto db = sample_db();
  const topo::TopologyBlob blob = gather_topology(*db);
  for (size_t f = 0; f < topo::kFileNames.size(); ++f) {
    const std::string& bytes = blob.*topo::kFileMembers[f];
    const std::string name = topo::kFileNames[f];
    // Cutting a file the loader reads whole must fail; "adj_rev.bin" and
    // "idx.bin" are checked by header only, "spatial.bin" holds derived data
    // and "collections.bin" is not read.
    const bool read_whole = name == "nodes.bin" || name == "adj_fwd.bin" || name == "slugs.bin" ||
                            name == "dict.bin" || name == "edgemeta.bin";
    for (size_t cut : {size_t{0}, size_t{1}, size_t{8}, size_t{15}, size_t{16}, size_t{23}, size_t{24},
                       size_t{31}, size_t{40}, bytes.size() / 2, bytes.size() - 9, bytes.size() - 1}) {
      if (cut >= bytes.size()) continue;
      topo::TopologyBlob bad = blob;
      (bad.*topo::kFileMembers[f]).resize(cut);
      const bool required = f < topo::kRequiredFiles;
      const bool optional_absent = !required && cut == 0;
      bool must_fail = !optional_absent && (read_whole || (required && cut < 16));
      expect_load_or_clean_error(bad, must_fail, name + " cut at " + std::to_string(cut));
    }
  }
}

TEST(TopologyTest, HugeCountsAndOffsets) {
  auto db = sample_db();
  const topo::TopologyBlob blob = gather_topology(*db);
  const uint64_t n = topo::load_u64(blob.nodes, 16);
  struct Case {
    const char* label;
    std::string topo::TopologyBlob::*file;
    size_t pos;
    uint64_t value;
    int width;
  };
  const uint64_t kHuge = ~uint64_t{0};
  const size_t adj_table = 32;
  const Case cases[] = {
      {"node count", &topo::TopologyBlob::nodes, 16, kHuge, 8},
      {"node count 2^40", &topo::TopologyBlob::nodes, 16, uint64_t{1} << 40, 8},
      {"node count + 1", &topo::TopologyBlob::nodes, 16, n + 1, 8},
      {"slug offset", &topo::TopologyBlob::slugs, 24 + 8 * 2, kHuge, 8},
      {"slug end", &topo::TopologyBlob::slugs, 24 + 8 * n, kHuge - 3, 8},
      {"slugs reversed", &topo::TopologyBlob::slugs, 24 + 8 * 1, 8 * n + 33 + 1000, 8},
      {"block start", &topo::TopologyBlob::adj_fwd, adj_table + 8 * 1, kHuge, 8},
      {"block end", &topo::TopologyBlob::adj_fwd, adj_table + 8 * n, kHuge - 7, 8},
      {"block reversed", &topo::TopologyBlob::adj_fwd, adj_table + 8 * 2, 0, 8},
      {"collection names count", &topo::TopologyBlob::dict, 16, 0xFFFFFFFF, 4},
      {"first name length", &topo::TopologyBlob::dict, 20, 0xFFFF, 2},
      {"meta count", &topo::TopologyBlob::edgemeta, 16, kHuge, 8},
      {"meta count 2^61", &topo::TopologyBlob::edgemeta, 16, uint64_t{1} << 61, 8},
      {"meta offset", &topo::TopologyBlob::edgemeta, 32, kHuge, 8},
  };
  for (const Case& c : cases) {
    topo::TopologyBlob bad = blob;
    std::string& s = bad.*c.file;
    ASSERT_LE(c.pos + c.width, s.size()) << c.label;
    std::memcpy(s.data() + c.pos, &c.value, c.width);
    expect_load_or_clean_error(bad, true, c.label);
  }

  // An entry count that claims more entries than the block holds, in the
  // block of every node.
  for (uint64_t i = 0; i < n; ++i) {
    topo::TopologyBlob bad = blob;
    const uint64_t start = topo::load_u64(bad.adj_fwd, adj_table + 8 * i);
    const std::string huge_k = unhex("ff ff ff ff ff ff ff ff ff 01");
    bad.adj_fwd.replace(start, std::min<size_t>(huge_k.size(), bad.adj_fwd.size() - start), huge_k);
    expect_load_or_clean_error(bad, true, "entry count of node " + std::to_string(i));
  }

  // Spatial indexes and counts past the records: no summary, no read.
  topo::TopologyBlob sp = blob;
  set_u64(sp.spatial, 16, kHuge);
  for (uint64_t i = 0; i < n; ++i) set_u32(sp.nodes, 24 + 32 * i + 24, 0x7FFFFFFF);
  auto back = load(sp);
  for (const auto& [id, nd] : parts_of(*back).nodes) EXPECT_FALSE(nd.spatial_meta);

  // Out-of-range type, meta, collection and neighbour indexes: the entry, the
  // metadata or the collection is skipped, the rest loads.
  topo::TopologyBlob idx = blob;
  const uint64_t ali = [&] {
    for (uint64_t i = 0; i < n; ++i) {
      if (*topo::slug_in(idx.slugs, n, i) == "people/ali") return i;
    }
    return n;
  }();
  ASSERT_LT(ali, n);
  set_u32(idx.nodes, 24 + 32 * ali + 20, 12345);
  auto view = std::get<topo::TopologyView>(
      topo::TopologyView::from_slices(idx.nodes, idx.adj_fwd, idx.adj_rev, idx.idx, idx.slugs, idx.dict));
  const auto recs = view.edges_of(idx.adj_fwd, ali);
  ASSERT_EQ(recs.size(), 4u);  // three knows and one lives_in
  // The block ends in one byte of link order (four entries).
  const uint64_t block_end = topo::load_u64(idx.adj_fwd, adj_table + 8 * (ali + 1)) - 1;
  set_u32(idx.adj_fwd, block_end - 8 * 4, 0xFFFFFFF0);      // type of entry 0
  set_u32(idx.adj_fwd, block_end - 4 * 4 + 4, 0xFFFFFFF0);  // meta of entry 1
  back = load(idx);
  EXPECT_EQ(parts_of(*back).nodes.at(db->node_id("people/ali")).collection, "");
  EXPECT_EQ(parts_of(*back).lists.members.at(seahash("people")).size(), 2u);
  auto out = parts_of(*back).edges.out_edges(db->node_id("people/ali"));
  EXPECT_EQ(out.size(), 3u);
  size_t with_meta = 0, want_meta = recs[2].meta_idx != topo::kNone;
  want_meta += recs[3].meta_idx != topo::kNone;
  for (const auto& e : out) with_meta += parts_of(*back).edges.edge_meta(e).has_value();
  EXPECT_EQ(with_meta, want_meta);
}

TEST(TopologyTest, RandomByteDamage) {
  auto db = sample_db();
  const topo::TopologyBlob blob = gather_topology(*db);
  std::mt19937_64 rng(42);
  for (int round = 0; round < 400; ++round) {
    topo::TopologyBlob bad = blob;
    for (int flips = 0; flips < 3; ++flips) {
      std::string& s = bad.*topo::kFileMembers[rng() % topo::kFileMembers.size()];
      if (s.empty()) continue;
      s[rng() % s.size()] = static_cast<char>(rng());
    }
    expect_load_or_clean_error(bad, false, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace morvane
