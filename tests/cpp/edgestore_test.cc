#include "storage/edgestore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>

#include "common/file.h"
#include "storage_test_util.h"

namespace morvane::storage::edgestore {
namespace {

constexpr uint64_t A = 1, B = 2, C = 3;
constexpr uint64_t T = 100, U = 200;

size_t count(const AdjIndex& m, uint64_t node) {
  const AdjList* l = m.find(node);
  return l == nullptr ? 0 : l->size();
}

TEST(EdgeStoreTest, ParallelEdgesAndUnlink) {
  EdgeStore s = EdgeStore::new_fat();
  s.link(A, B, T, "knows");
  s.link(A, B, T, "knows");
  s.link(A, B, U, "likes");
  EXPECT_EQ(count(s.fwd, A), 3u);
  EXPECT_EQ(count(s.rev, B), 3u);
  EXPECT_EQ(s.out_edges(A)[0], (AdjEntry{B, T, kNoMeta}));
  EXPECT_EQ(s.in_edges(B)[2], (AdjEntry{A, U, kNoMeta}));

  s.unlink(A, B, T);  // both parallel copies, the other type stays
  ASSERT_EQ(count(s.fwd, A), 1u);
  EXPECT_EQ(s.out_edges(A)[0].edge_type, U);
  EXPECT_EQ(count(s.rev, B), 1u);

  s.unlink(A, B, 0);   // type 0 is not "any type" here
  s.unlink(C, A, T);   // nothing there
  EXPECT_EQ(s.edge_count(), 1u);
  s.unlink(A, B, U);
  // An emptied list leaves its map: edges added and removed hold no memory.
  EXPECT_FALSE(s.fwd.contains(A));
  EXPECT_FALSE(s.rev.contains(B));
  EXPECT_EQ(s.edge_count(), 0u);
  EXPECT_EQ(s.type_names.at(T), "knows");

  s.link(A, C, T, "renamed");
  EXPECT_EQ(s.type_names.at(T), "renamed");
}

TEST(EdgeStoreTest, RemoveNodeWithSelfLoop) {
  EdgeStore s;
  s.link(A, A, T, "t");
  s.link(A, B, T, "t");
  s.link(C, A, U, "u");
  s.link(B, C, T, "t");
  s.link(C, A, U, "u");
  EXPECT_EQ(s.edge_count(), 5u);
  s.remove_node(A);
  EXPECT_FALSE(s.fwd.contains(A));
  EXPECT_FALSE(s.rev.contains(A));
  for (const auto* m : {&s.fwd, &s.rev}) {
    for (const auto& [id, list] : *m) {
      for (const auto& e : list) EXPECT_NE(e.peer, A) << id;
    }
  }
  EXPECT_EQ(s.edge_count(), 1u);  // only B -> C remains
  EXPECT_EQ(s.out_edges(B).size(), 1u);
  EXPECT_EQ(s.in_edges(C).size(), 1u);
  s.remove_node(A);  // a node with no lists
  EXPECT_EQ(s.edge_count(), 1u);
}

TEST(EdgeStoreTest, AttributeColumns) {
  EdgeStore s;
  s.link_meta(A, B, T, "t", json::parse(R"({"note":"x"})"));  // meta 0
  s.link_meta(A, B, T, "t", json::Value(7));                   // 1
  s.link_meta(A, B, T, "t", json::Value(nullptr));             // 2
  s.link(A, B, T, "t");
  s.link_meta(A, B, T, "t", json::Value("s"));                 // 3
  s.link_meta(A, B, T, "t", json::parse("[1]"));               // 4
  s.link_with_attrs(A, C, T, "t", {{"w", ColVal::Number(2.5)}, {"ok", ColVal::Bool(true)}, {"w", ColVal::Number(3)}},
                    nullptr);  // 5
  const json::Value rest = json::parse(R"({"label":"hi"})");
  s.link_with_attrs(B, C, U, "u", {{"w", ColVal::Bool(false)}}, &rest);  // 6

  const EdgeColumn* w = s.edge_column(T, "w");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->values.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(w->values[i])) << i;
  EXPECT_EQ(w->values[5], 3.0);  // the later pair of one name wins
  EXPECT_FALSE(w->is_bool);
  EXPECT_TRUE(s.edge_column(U, "w")->is_bool);  // columns are per type
  EXPECT_EQ(s.edge_column(T, "missing"), nullptr);
  EXPECT_EQ(s.columns_for_type(T).size(), 2u);
  EXPECT_TRUE(s.columns_for_type(999).empty());

  const AdjEntry e5 = s.out_edges(A).back();
  EXPECT_EQ(e5.meta_idx, 5u);
  // Attributes only: the metadata is JSON null, not none.
  EXPECT_EQ(s.edge_meta(e5), json::Value(nullptr));
  auto cols = s.edge_cols(e5);
  ASSERT_EQ(cols.size(), 2u);
  std::sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(cols[0], (std::pair<std::string, json::Value>{"ok", json::Value(true)}));
  EXPECT_EQ(cols[1], (std::pair<std::string, json::Value>{"w", json::Value(3)}));

  const AdjEntry e6 = s.out_edges(B).back();
  EXPECT_EQ(json::to_string(*s.edge_meta(e6)), R"({"label":"hi"})");
  EXPECT_EQ(s.edge_cols(e6)[0].second, json::Value(false));
  EXPECT_FALSE(s.edge_meta(s.out_edges(A)[3]).has_value());  // linked without metadata
  EXPECT_FALSE(s.edge_meta(AdjEntry{B, T, 0x80000001u}).has_value());
  EXPECT_FALSE(s.edge_meta(AdjEntry{B, T, 1000}).has_value());
}

TEST(EdgeStoreTest, ColumnValues) {
  EdgeColumn num;
  num.values = {3.0, -2.0, 2.5, 9007199254740992.0, -9007199254740991.0, NAN, INFINITY, -0.0};
  EXPECT_EQ(num.at(0), json::Value(3));
  EXPECT_TRUE(num.at(0)->is_u64());
  EXPECT_EQ(num.at(1), json::Value(-2));
  EXPECT_TRUE(num.at(1)->is_i64());
  EXPECT_EQ(num.at(2), json::Value(2.5));
  EXPECT_TRUE(num.at(3)->is_f64());  // 2^53 is not below the limit
  EXPECT_TRUE(num.at(4)->is_i64());
  EXPECT_FALSE(num.at(5).has_value());
  EXPECT_FALSE(num.at(6).has_value());
  EXPECT_EQ(num.at(7), json::Value(0));
  EXPECT_FALSE(num.at(8).has_value());

  // A boolean column: any non-zero number reads as true.
  EdgeStore s;
  s.link_with_attrs(A, B, T, "t", {{"f", ColVal::Bool(true)}}, nullptr);
  s.link_with_attrs(A, B, T, "t", {{"f", ColVal::Number(0.5)}}, nullptr);
  s.link_with_attrs(A, B, T, "t", {{"f", ColVal::Number(0)}}, nullptr);
  const EdgeColumn* f = s.edge_column(T, "f");
  EXPECT_EQ(f->at(1), json::Value(true));
  EXPECT_EQ(f->at(2), json::Value(false));
}

TEST(EdgeStoreTest, MetadataFileRoundTrip) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("edge_meta.bin");
  const std::string big = std::string(70000, 'x');  // longer than a 16-bit length
  const json::Value values[] = {
      json::parse(R"({"b":1,"a":[true,null,"é"]})"),
      json::Value(nullptr),
      json::Value(big),
      json::parse("2.5"),
  };
  {
    EdgeStore s = EdgeStore::open_compact(dir.path());
    EXPECT_EQ(s.meta.kind(), MetaStore::Kind::File);
    for (const auto& v : values) s.link_meta(A, B, T, "t", v);
    // Before any mapping: read back by positioned reads.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.edge_meta(s.out_edges(A)[i]), values[i]) << i;
    s.remap_meta();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.edge_meta(s.out_edges(A)[i]), values[i]) << i;
    // A text after the mapping is read by a positioned read again.
    s.link_meta(B, C, T, "t", json::Value("late"));
    EXPECT_EQ(s.edge_meta(s.out_edges(B)[0]), json::Value("late"));
    EXPECT_EQ(*file_size(path), s.meta.end());
    EXPECT_GT(s.meta.end(), big.size());
  }
  // Nothing reads the old texts: the next open starts the file afresh, so it
  // does not grow by a copy of the metadata at every open.
  EdgeStore s = EdgeStore::open_compact(dir.path());
  EXPECT_EQ(*file_size(path), 0u);
  s.link_meta(A, B, T, "t", values[0]);
  EXPECT_EQ(s.out_edges(A)[0].meta_idx, 0u);
  EXPECT_EQ(s.edge_meta(s.out_edges(A)[0]), values[0]);
}

// Lists loaded as one block of rows must take every change as lists written
// one edge at a time do: the same store is built both ways and both go
// through the same changes, compared after each.
std::map<uint64_t, std::vector<AdjEntry>> lists_of(const AdjIndex& ix) {
  std::map<uint64_t, std::vector<AdjEntry>> out;
  for (const auto& [id, list] : ix) {
    EXPECT_FALSE(list.empty()) << id;
    EXPECT_TRUE(out.emplace(id, std::vector<AdjEntry>(list.begin(), list.end())).second) << id;
  }
  return out;
}

void load_from(const EdgeStore& written, EdgeStore& into) {
  for (auto [from, to] : {std::pair{&written.fwd, &into.fwd}, std::pair{&written.rev, &into.rev}}) {
    std::vector<uint64_t> ids, starts;
    AdjIndex::Rows rows;
    for (const auto& [id, list] : lists_of(*from)) {
      ids.push_back(id);
      starts.push_back(rows.size());
      rows.insert(rows.end(), list.begin(), list.end());
    }
    starts.push_back(rows.size());
    to->load(std::move(ids), std::move(starts), std::move(rows));
  }
}

TEST(EdgeStoreTest, LoadedListsTakeChangesAsWrittenOnes) {
  constexpr uint64_t D = 4, E = 5, F = 6;
  EdgeStore written;
  written.link(A, B, T, "t");
  written.link(A, B, T, "t");
  written.link(A, C, U, "u");
  written.link(B, A, T, "t");
  written.link(C, C, T, "t");
  written.link(D, A, U, "u");
  written.link(E, B, T, "t");
  EdgeStore loaded;
  load_from(written, loaded);
  loaded.type_names = written.type_names;

  using Change = std::function<void(EdgeStore&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"append to a loaded list", [](EdgeStore& s) { s.link(A, D, T, "t"); }},
      {"append to a list that was not loaded", [](EdgeStore& s) { s.link(F, A, T, "t"); }},
      {"unlink inside a loaded list", [](EdgeStore& s) { s.unlink(A, B, T); }},
      {"unlink the last entry of a loaded list", [](EdgeStore& s) { s.unlink(E, B, T); }},
      {"relink the emptied list", [](EdgeStore& s) { s.link(E, C, U, "u"); }},
      {"remove a node with a self-link", [](EdgeStore& s) { s.remove_node(C); }},
      {"remove a node", [](EdgeStore& s) { s.remove_node(A); }},
      {"link the removed node again", [](EdgeStore& s) { s.link(A, A, U, "u"); }},
      {"remove a node that has no lists", [](EdgeStore& s) { s.remove_node(99); }},
  };
  auto same = [&](const char* step) {
    EXPECT_EQ(lists_of(loaded.fwd), lists_of(written.fwd)) << step;
    EXPECT_EQ(lists_of(loaded.rev), lists_of(written.rev)) << step;
    EXPECT_EQ(loaded.edge_count(), written.edge_count()) << step;
    EXPECT_EQ(loaded.fwd.size(), written.fwd.size()) << step;
    EXPECT_EQ(loaded.rev.size(), written.rev.size()) << step;
    for (uint64_t id : {A, B, C, D, E, F, uint64_t{99}}) {
      EXPECT_EQ(loaded.fwd.contains(id), written.fwd.contains(id)) << step << " " << id;
      EXPECT_EQ(loaded.rev.contains(id), written.rev.contains(id)) << step << " " << id;
    }
  };
  same("loaded");
  for (const auto& [step, change] : changes) {
    change(written);
    change(loaded);
    same(step);
  }
  loaded.fwd.shrink();
  same("shrunk");

  // Lists loaded into an index that already holds some, or with ids out of
  // order, join the lists there.
  AdjIndex joined;
  joined.push(B, AdjEntry{A, T, kNoMeta});
  joined.load({B, A}, {0, 1, 3}, {AdjEntry{C, T, kNoMeta}, AdjEntry{B, U, kNoMeta}, AdjEntry{C, U, kNoMeta}});
  EXPECT_EQ(joined.find(B)->size(), 2u);
  EXPECT_EQ(joined.find(A)->size(), 2u);
  EXPECT_EQ(joined.entry_count(), 4u);
}

// Every kind of change, made between begin_undo and rollback_undo, is taken
// back: the lists (loaded ones and written ones) hold the same entries in
// the same order, and the type names and attribute columns are as before.
TEST(EdgeStoreTest, RollbackPutsEveryListBack) {
  constexpr uint64_t D = 4, E = 5, F = 6;
  EdgeStore written;
  written.link(A, B, T, "t");
  written.link(A, C, U, "u");
  written.link(B, A, T, "t");
  written.link(C, C, T, "t");
  written.link_with_attrs(D, A, U, "u", {{"w", ColVal::Number(2)}}, nullptr);
  EdgeStore s;
  load_from(written, s);
  s.type_names = written.type_names;
  s.columns = written.columns;
  s.link(E, B, T, "t");  // a list written after the load
  auto state = [](const EdgeStore& x) {
    std::map<uint64_t, std::vector<std::string>> cols;
    for (const auto& [type, named] : x.columns)
      for (const auto& [name, col] : named) cols[type].push_back(name);
    for (auto& [type, names] : cols) std::sort(names.begin(), names.end());
    std::map<uint64_t, std::string> names(x.type_names.begin(), x.type_names.end());
    return std::make_tuple(lists_of(x.fwd), lists_of(x.rev), x.edge_count(), x.fwd.size(), x.rev.size(), names, cols);
  };
  const auto before = state(s);
  s.begin_undo();
  s.link(A, D, T, "t");
  s.link(F, A, 300, "new");
  s.link_with_attrs(A, B, U, "u", {{"w", ColVal::Number(5)}, {"fresh", ColVal::Bool(true)}}, nullptr);
  s.link_with_attrs(B, F, 400, "other", {{"x", ColVal::Number(1)}}, nullptr);
  s.link(A, B, T, "T renamed");
  s.unlink(A, B, T);
  s.unlink(E, B, T);
  s.remove_node(C);
  s.link(C, C, U, "u");
  s.remove_node(A);
  s.link(A, A, U, "u");
  s.remove_node(99);
  ASSERT_NE(state(s), before);
  s.rollback_undo();
  EXPECT_EQ(state(s), before);
  // Later changes are not kept: a second rollback changes nothing.
  s.link(A, F, T, "t");
  const auto after = state(s);
  s.rollback_undo();
  EXPECT_EQ(state(s), after);
}

FaultDecision fail_meta_writes(FaultOp op, const std::string& path, size_t) {
  FaultDecision d;
  if (op == FaultOp::kWrite && path.ends_with("edge_meta.bin")) d.error = 28;
  return d;
}

TEST(EdgeStoreTest, FailedMetadataWriteIsFatalAndChangesNoList) {
  testutil::ScratchDir dir;
  EdgeStore s = EdgeStore::open_compact(dir.path());
  s.link_meta(A, B, T, "t", json::Value(1));
  set_fault_hook(&fail_meta_writes);
  try {
    s.link_meta(A, C, T, "t", json::Value(2));
    ADD_FAILURE() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "morvane: edge meta disk write failed");
  }
  set_fault_hook(nullptr);
  EXPECT_EQ(s.edge_count(), 1u);
  s.link_meta(A, C, T, "t", json::Value(3));
  EXPECT_EQ(s.out_edges(A)[1].meta_idx, 1u);
  EXPECT_EQ(s.edge_meta(s.out_edges(A)[1]), json::Value(3));
  EXPECT_EQ(s.edge_meta(s.out_edges(A)[0]), json::Value(1));
}

}  // namespace
}  // namespace morvane::storage::edgestore
