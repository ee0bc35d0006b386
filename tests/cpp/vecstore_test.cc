#include "storage/vecstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "common/file.h"
#include "storage_test_util.h"
#include "vector/distance.h"

namespace morvane::storage::vecstore {
namespace {

using Vec = std::vector<float>;

Vec got(const VectorStore& s, uint64_t id) {
  auto v = s.get(id);
  if (!v) return {};
  return Vec(v->begin(), v->end());
}

std::map<uint64_t, Vec> all(const VectorStore& s) {
  std::map<uint64_t, Vec> out;
  s.iter([&](uint64_t id, std::span<const float> v) { out[id] = Vec(v.begin(), v.end()); });
  return out;
}

std::string record(uint64_t id, const Vec& v) {
  std::string r(12 + 4 * v.size(), '\0');
  const uint16_t n = static_cast<uint16_t>(v.size());
  std::memcpy(r.data(), &id, 8);
  std::memcpy(r.data() + 8, &n, 2);
  if (!v.empty()) std::memcpy(r.data() + 12, v.data(), 4 * v.size());
  return r;
}

void write_bytes(const std::string& path, std::string_view bytes) {
  File f = File::create(path);
  f.write_all(bytes);
}

TEST(VectorStoreTest, MemoryKeepsEachLength) {
  VectorStore s;
  s.put(1, Vec{1, 2, 3});
  s.put(2, Vec{4});
  s.put(3, Vec{7});
  s.put(3, Vec{});  // drops the node's vector, as a file store does
  s.put(1, Vec{9, 9});
  EXPECT_EQ(got(s, 1), (Vec{9, 9}));
  EXPECT_FALSE(s.get(3).has_value());
  EXPECT_FALSE(s.get(4).has_value());
  EXPECT_EQ(all(s), (std::map<uint64_t, Vec>{{1, {9, 9}}, {2, {4}}}));
  s.put(3, Vec{5, 6});
  EXPECT_TRUE(s.remove(2));
  EXPECT_FALSE(s.remove(2));
  EXPECT_EQ(s.size(), 2u);
  s.compact();  // nothing to do in memory

  // The interfaces the vector index reads through.
  const vector::access::VectorAccess& access = s;
  std::vector<float> scratch;
  EXPECT_EQ(access.get(1, scratch)->size(), 2u);
  const vector::hnsw::IterableVectors& it = s;
  int n = 0;
  it.iter_vectors([&](uint64_t, std::span<const float>) { ++n; });
  EXPECT_EQ(n, 2);
}

TEST(VectorStoreTest, FileAppendRemapReopenLatestWins) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("vectors_emb.bin");
  {
    VectorStore s = VectorStore::open_disk(dir.path(), "emb");
    EXPECT_TRUE(s.is_file());
    EXPECT_EQ(s.path(), path);
    EXPECT_EQ(s.dimension(), std::nullopt);
    s.put(1, Vec{1, 2, 3});
    EXPECT_EQ(s.dimension(), 3u);
    // Not visible before a remap.
    EXPECT_FALSE(s.get(1).has_value());
    s.remap();
    EXPECT_EQ(got(s, 1), (Vec{1, 2, 3}));
    s.put(1, Vec{4, 5, 6});
    // The old record is mapped, but the index points at the new one.
    EXPECT_FALSE(s.get(1).has_value());
    s.remap();
    EXPECT_EQ(got(s, 1), (Vec{4, 5, 6}));
    s.put(2, Vec{7, 8, 9});
    s.remap();
    EXPECT_EQ(*file_size(path), 3 * 24u);
  }
  VectorStore s = VectorStore::open_disk(dir.path(), "emb");
  EXPECT_EQ(s.dimension(), 3u);
  EXPECT_EQ(s.end(), 72u);
  EXPECT_EQ(all(s), (std::map<uint64_t, Vec>{{1, {4, 5, 6}}, {2, {7, 8, 9}}}));
}

// Readers keep what they read while the stamp holds, so every change must
// give a new one, and no two stores may share one.
TEST(VectorStoreTest, ContentStampChangesWithTheVectors) {
  testutil::ScratchDir dir;
  VectorStore mem, file = VectorStore::open_disk(dir.path(), "emb");
  EXPECT_NE(mem.content_stamp(), 0u);
  EXPECT_NE(mem.content_stamp(), file.content_stamp());
  const std::pair<const char*, std::function<void(VectorStore&)>> changes[] = {
      {"put", [](VectorStore& s) { s.put(1, Vec{1, 2}); }},
      {"put and remap", [](VectorStore& s) {
         s.put(2, Vec{3});
         s.remap();
       }},
      {"remove", [](VectorStore& s) { s.remove(1); }},
      {"remove of an absent id", [](VectorStore& s) { s.remove(99); }},
      {"compact", [](VectorStore& s) { s.compact(); }},
  };
  for (VectorStore* s : {&mem, &file}) {
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name);
      const uint64_t before = s->content_stamp();
      change(*s);
      EXPECT_NE(s->content_stamp(), before);
    }
  }
  // Each change names its id; a remap names the ids put since the last one.
  std::vector<uint64_t> ids;
  const uint64_t at = file.content_stamp();
  file.put(5, Vec{1});
  file.put(6, Vec{2});
  file.remap();
  ASSERT_TRUE(file.changed_since(at, ids));
  EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6, 5, 6}));
  const uint64_t later = file.content_stamp();
  file.compact();
  EXPECT_FALSE(file.changed_since(later, ids));
  ASSERT_TRUE(file.changed_since(file.content_stamp(), ids));
  EXPECT_TRUE(ids.empty());
  for (uint64_t i = 0; i < 100; ++i) file.remove(i);  // more than the record keeps
  EXPECT_FALSE(file.changed_since(at, ids));

  const uint64_t held = mem.content_stamp();
  VectorStore moved = std::move(mem);
  EXPECT_EQ(moved.content_stamp(), held);
  EXPECT_NE(mem.content_stamp(), held);  // NOLINT(bugprone-use-after-move): the moved-from store is empty
}

// The batched read answers like one get per id, in the order asked.
TEST(VectorStoreTest, GetManyAnswersLikeGet) {
  testutil::ScratchDir dir;
  VectorStore mem, file = VectorStore::open_disk(dir.path(), "emb");
  std::vector<uint64_t> ask;
  for (VectorStore* s : {&mem, &file}) {
    for (uint64_t i = 0; i < 40; ++i)
      if (i % 3 != 0) s->put(i, Vec{float(i), float(i % 5)});
    s->put(7, Vec{1, 2, 3});  // the latest record wins
    s->remap();
  }
  for (uint64_t i = 45; i-- > 0;) ask.push_back(i % 2 ? i : 44 - i);
  ask.push_back(7);
  for (VectorStore* s : {&mem, &file}) {
    std::vector<uint64_t> ids, want_ids;
    std::vector<std::span<const float>> got;
    std::vector<Vec> want;
    s->get_many(ask, ids, got);
    for (uint64_t id : ask)
      if (auto v = s->get(id)) {
        want_ids.push_back(id);
        want.emplace_back(v->begin(), v->end());
      }
    ASSERT_EQ(ids, want_ids);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Vec(got[i].begin(), got[i].end()), want[i]);
  }
}

// The ids a scan asking for copies of vectors of `halves_len` gives, in its
// order, after checking that it gives what iter() gives, each vector once,
// in batches no larger than promised, and that any half-precision copies it
// carries are those the vectors make now.
std::vector<uint64_t> scanned(const VectorStore& s, size_t halves_len = 0) {
  std::vector<uint64_t> order;
  std::map<uint64_t, Vec> seen;
  auto visit = [&](const VectorStore::ScanBatch& b) {
    EXPECT_TRUE(b.size() > 0 && b.size() <= VectorStore::kScanBatch);
    if (b.halves != nullptr) {
      EXPECT_NE(b.first, nullptr);
    }
    for (size_t i = 0; i < b.size(); ++i) {
      const std::span<const float> v = b.vector(i);
      EXPECT_EQ(v.size(), b.vector(0).size());
      if (b.roots != nullptr) {
        EXPECT_EQ(b.roots[i], std::sqrt(vector::cosine_squared_norm(v)));
      }
      // Evenly spaced vectors of the length asked for come with copies.
      if (v.size() == halves_len && b.first != nullptr && vector::has_half_kernels()) {
        EXPECT_NE(b.halves, nullptr);
      }
      if (b.halves != nullptr) {
        std::vector<uint16_t> want(v.size());
        EXPECT_EQ(b.slack[i], vector::unit_halves(v, b.roots[i], want.data())) << b.id(i);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), b.halves + i * v.size())) << b.id(i);
      }
      EXPECT_TRUE(seen.emplace(b.id(i), Vec(v.begin(), v.end())).second) << b.id(i);
      order.push_back(b.id(i));
    }
  };
  s.scan(visit, halves_len);
  EXPECT_EQ(seen, all(s));
  return order;
}

// The lengths of the vectors that a scan asking for no copies finds copies
// of (which it never makes).
std::set<size_t> copied_lengths(const VectorStore& s) {
  std::set<size_t> lens;
  s.scan([&](const VectorStore::ScanBatch& b) {
    if (b.halves != nullptr) lens.insert(b.len);
  });
  return lens;
}

// Half-precision copies cost 2 bytes a component: a store makes them only
// for the first scan that asks for them, for the vectors of the length it
// names, and a memory store keeps them from then on through every change.
TEST(VectorStoreTest, HalfCopiesWaitForAScanThatAsks) {
  testutil::ScratchDir dir;
  VectorStore mem, file = VectorStore::open_disk(dir.path(), "emb");
  const bool kernels = vector::has_half_kernels();
  for (VectorStore* s : {&mem, &file}) {
    SCOPED_TRACE(s == &mem ? "memory" : "file");
    for (uint64_t id = 0; id < 300; ++id) s->put(id, Vec{float(id), 1, float(id % 7)});
    s->put(900, Vec{1, 2});
    s->remap();
    // Writes and scans that do not ask make none.
    scanned(*s);
    scanned(*s, 5);
    s->put(3, Vec{4, 4, 4});
    s->put(5, Vec{5, 5});
    s->remove(7);
    s->remap();
    s->compact();
    scanned(*s);
    EXPECT_TRUE(copied_lengths(*s).empty());
  }
  // Asking for one length makes copies of those vectors alone (a file store
  // only while its records are all live and of one length).
  file.remove(900);
  file.remove(5);
  file.compact();
  EXPECT_TRUE(copied_lengths(file).empty());
  scanned(mem, 3);
  EXPECT_EQ(copied_lengths(mem), kernels ? std::set<size_t>{3} : std::set<size_t>{});
  EXPECT_EQ(scanned(file, 3), scanned(file));
  EXPECT_EQ(copied_lengths(file), kernels ? std::set<size_t>{3} : std::set<size_t>{});

  // From then on the memory store's copies follow every change (scanned()
  // compares them with fresh ones): appends, replacements in place, moves
  // to and from another length, swap-removals down to an empty slab and
  // back, remaps and compactions.
  const std::vector<std::function<void(VectorStore&)>> changes = {
      [](VectorStore& s) { s.put(1000, Vec{-1, 2, -3}); },
      [](VectorStore& s) { s.put(10, Vec{0, 0, 0}); },
      [](VectorStore& s) { s.put(11, Vec{7, 8}); },
      [](VectorStore& s) { s.put(5, Vec{9, -9, 1}); },
      [](VectorStore& s) { s.remove(0); },
      [](VectorStore& s) { s.remove(1000); },
      [](VectorStore& s) { s.remap(); },
      [](VectorStore& s) { s.compact(); },
      [](VectorStore& s) {
        for (uint64_t id = 0; id < 2000; ++id) s.remove(id);
      },
      [](VectorStore& s) { s.put(12, Vec{3, 1, 2}); },
      [](VectorStore& s) {
        for (uint64_t id = 20; id < 100; ++id) s.put(id, Vec{1, float(id), -float(id)});
      },
  };
  for (size_t c = 0; c < changes.size(); ++c) {
    SCOPED_TRACE(c);
    changes[c](mem);
    scanned(mem);
    EXPECT_EQ(copied_lengths(mem).count(2), 0u);
    if (kernels && mem.size() > 0) {
      EXPECT_EQ(copied_lengths(mem).count(3), 1u);
    }
  }
}

TEST(VectorStoreTest, ScanGivesEachLiveVectorOnceInFileOrder) {
  testutil::ScratchDir dir;
  VectorStore mem, file = VectorStore::open_disk(dir.path(), "emb");
  std::vector<uint64_t> put_order;
  for (uint64_t i = 0; i < 150; ++i) {
    const uint64_t id = (i * 37) % 151;
    put_order.push_back(id);
    mem.put(id, Vec{float(i), 1});
    file.put(id, Vec{float(i), 1});
  }
  file.remap();
  scanned(mem, 2);
  EXPECT_EQ(scanned(file, 2), put_order);
  // A replaced and a removed vector leave dead records behind.
  for (VectorStore* s : {&mem, &file}) {
    s->put(put_order[3], Vec{7, 7});
    s->remove(put_order[9]);
    s->remap();
  }
  scanned(mem, 2);
  std::vector<uint64_t> live;
  for (uint64_t id : put_order)
    if (id != put_order[3] && id != put_order[9]) live.push_back(id);
  live.push_back(put_order[3]);
  EXPECT_EQ(scanned(file, 2), live);
  // A record appended after the last remap is not read yet.
  file.put(1000, Vec{1, 2});
  EXPECT_EQ(scanned(file, 2), live);
  file.remap();
  live.push_back(1000);
  EXPECT_EQ(scanned(file, 2), live);
  file.compact();
  EXPECT_EQ(scanned(file, 2), live);
  // Roots kept by the scans so far cover the records appended since.
  file.put(3000, Vec{5, 6});
  file.remap();
  live.push_back(3000);
  EXPECT_EQ(scanned(file, 2), live);
  // Vectors of several lengths.
  file.put(2000, Vec{1, 2, 3});
  file.remap();
  live.push_back(2000);
  EXPECT_EQ(scanned(file, 2), live);

  // Zero-length records of older writers, live records all of one length.
  write_bytes(dir.file("vectors_z.bin"), record(5, {1}) + record(6, {}) + record(7, {2}));
  EXPECT_EQ(scanned(VectorStore::open_disk(dir.path(), "z")), (std::vector<uint64_t>{5, 7}));
  write_bytes(dir.file("vectors_y.bin"), record(1, {1}) + record(2, {2}) + record(1, {}) + record(3, {3}));
  EXPECT_EQ(scanned(VectorStore::open_disk(dir.path(), "y")), (std::vector<uint64_t>{2, 3}));
}

TEST(VectorStoreTest, CompactKeepsLiveRecordsInFileOrder) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("vectors_f.bin");
  VectorStore s = VectorStore::open_disk(dir.path(), "f");
  s.put(5, Vec{1, 1});
  s.put(6, Vec{2, 2});
  s.put(5, Vec{3, 3});
  s.put(7, Vec{4, 4});
  s.remove(7);
  s.put(8, Vec{5, 5});
  s.remap();
  s.compact();
  EXPECT_EQ(*file_size(path), 3 * 20u);
  EXPECT_EQ(s.end(), 60u);
  EXPECT_FALSE(path_exists(path + ".tmp"));
  EXPECT_EQ(read_file(path), record(6, {2, 2}) + record(5, {3, 3}) + record(8, {5, 5}));
  EXPECT_EQ(all(s), (std::map<uint64_t, Vec>{{5, {3, 3}}, {6, {2, 2}}, {8, {5, 5}}}));
  // Appends after compaction go to the new file.
  s.put(9, Vec{6, 6});
  s.remap();
  EXPECT_EQ(got(s, 9), (Vec{6, 6}));

  // Compaction copies records not yet mapped too.
  s.put(10, Vec{7, 7});
  s.compact();
  EXPECT_EQ(got(s, 10), (Vec{7, 7}));

  for (uint64_t id : {5, 6, 8, 9, 10}) s.remove(id);
  s.compact();
  EXPECT_EQ(*file_size(path), 0u);
  EXPECT_FALSE(s.get(5).has_value());
  EXPECT_EQ(s.end(), 0u);
}

// A file of several megabytes is written in several pieces: the pieces meet
// exactly, whatever the records' sizes.
TEST(VectorStoreTest, CompactionOverManyPiecesWritesEveryLiveRecordOnce) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("vectors_f.bin");
  VectorStore s = VectorStore::open_disk(dir.path(), "f");
  std::string want;
  for (uint64_t id = 0; id < 8000; ++id) {
    Vec v(200 + id % 7);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(id * 1000 + i);
    s.put(id, v);
    if (id % 5 == 0) s.remove(id);
    if (id % 5 != 0) want += record(id, v);
  }
  s.remap();
  const auto before = all(s);
  s.compact();
  EXPECT_GT(want.size(), 4u << 20);
  EXPECT_EQ(read_file(path), want);
  EXPECT_EQ(all(s), before);
}
TEST(VectorStoreTest, CutRecordAtTheEndIsDroppedBeforeAppending) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("vectors_v.bin");
  const std::string good = record(1, {1, 2}) + record(2, {3, 4});
  write_bytes(path, good + record(3, {5, 6}).substr(0, 15));
  {
    VectorStore s = VectorStore::open_disk(dir.path(), "v");
    EXPECT_EQ(all(s), (std::map<uint64_t, Vec>{{1, {1, 2}}, {2, {3, 4}}}));
    EXPECT_EQ(*file_size(path), good.size());
    s.put(4, Vec{7, 8});
  }
  // The record appended after the damage is found at the next open.
  VectorStore s = VectorStore::open_disk(dir.path(), "v");
  EXPECT_EQ(got(s, 4), (Vec{7, 8}));
  EXPECT_EQ(s.size(), 3u);

  // A tail shorter than a header is cut the same way.
  write_bytes(path, good + "xyz");
  VectorStore t = VectorStore::open_disk(dir.path(), "v");
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(*file_size(path), good.size());
}

TEST(VectorStoreTest, EmptyAndZeroLengthRecords) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("vectors_e.bin");
  // A zero-length record as older writers left one: the records after it
  // are still found, and it leaves its node without a vector.
  write_bytes(path, record(1, {1}) + record(2, {2}) + record(1, {}) + record(3, {3}));
  {
    VectorStore s = VectorStore::open_disk(dir.path(), "e");
    EXPECT_EQ(all(s), (std::map<uint64_t, Vec>{{2, {2}}, {3, {3}}}));
    // Putting an empty vector writes nothing and drops the node's vector.
    const uint64_t end = s.end();
    s.put(2, Vec{});
    EXPECT_EQ(s.end(), end);
    EXPECT_FALSE(s.get(2).has_value());
    s.put(4, Vec{4});
  }
  VectorStore s = VectorStore::open_disk(dir.path(), "e");
  EXPECT_EQ(got(s, 4), (Vec{4}));

  // An existing empty file: no map, no dimension; the first put sets it.
  write_bytes(dir.file("vectors_z.bin"), "");
  VectorStore z = VectorStore::open_disk(dir.path(), "z");
  EXPECT_EQ(z.dimension(), std::nullopt);
  EXPECT_EQ(z.size(), 0u);
  z.put(1, Vec{1, 2, 3, 4});
  EXPECT_EQ(z.dimension(), 4u);
}

TEST(VectorStoreTest, LengthsOtherThanTheFirstReadBackWhole) {
  testutil::ScratchDir dir;
  {
    VectorStore s = VectorStore::open_disk(dir.path(), "m");
    s.put(1, Vec{1, 2, 3});
    s.put(2, Vec{4});
    s.put(3, Vec{5, 6, 7, 8, 9});
    s.remap();
    EXPECT_EQ(s.dimension(), std::nullopt);
    EXPECT_EQ(got(s, 2), (Vec{4}));
    EXPECT_EQ(got(s, 3), (Vec{5, 6, 7, 8, 9}));
  }
  VectorStore s = VectorStore::open_disk(dir.path(), "m");
  const std::map<uint64_t, Vec> want{{1, {1, 2, 3}}, {2, {4}}, {3, {5, 6, 7, 8, 9}}};
  EXPECT_EQ(all(s), want);
  s.compact();
  EXPECT_EQ(all(s), want);
  EXPECT_EQ(*file_size(dir.file("vectors_m.bin")), 12u * 3 + 4 * 9);
}

TEST(VectorStoreTest, OverlongVectorIsRefused) {
  testutil::ScratchDir dir;
  VectorStore s = VectorStore::open_disk(dir.path(), "big");
  const Vec max(kMaxFileVectorLen, 0.5f);
  s.put(1, max);
  EXPECT_THROW(s.put(1, Vec(kMaxFileVectorLen + 1, 1.0f)), Error);
  EXPECT_THROW(s.put(2, Vec(65536 + 3, 1.0f)), Error);  // would wrap to 3
  s.remap();
  EXPECT_EQ(s.get(1)->size(), kMaxFileVectorLen);
  EXPECT_FALSE(s.get(2).has_value());
  EXPECT_FALSE(VectorStore::fits_file(Vec(kMaxFileVectorLen + 1)));
  EXPECT_FALSE(VectorStore::fits_file(Vec{}));
  EXPECT_TRUE(VectorStore::fits_file(Vec{1}));
  VectorStore m;  // memory stores hold any length
  m.put(1, Vec(kMaxFileVectorLen + 1, 1.0f));
  EXPECT_EQ(m.get(1)->size(), kMaxFileVectorLen + 1);
}

TEST(VectorStoreTest, FieldNamesThatCannotNameAFile) {
  testutil::ScratchDir dir;
  // A directory where the file would be: a real open error.
  create_dirs(dir.file("vectors_d.bin"));
  EXPECT_THROW(VectorStore::open_disk(dir.path(), "d"), IoError);
  remove_all(dir.file("vectors_d.bin"));
  EXPECT_EQ(file_name_for("emb"), "vectors_emb.bin");
  EXPECT_EQ(file_name_for("a.b c"), "vectors_a.b c.bin");
  // The longest name whose ".tmp" twin still fits in 255 bytes.
  const std::string longest(255 - 16, 'x');
  EXPECT_EQ(file_name_for(longest)->size(), 251u);
  const std::string bad[] = {"",  "a/b", "../../etc/passwd", std::string("a\0b", 3), longest + "x",
                             "\xff"};
  for (const auto& f : bad) {
    EXPECT_FALSE(file_name_for(f).has_value()) << f;
    // Kept in memory: no path outside the directory, no cut name, and no
    // failure for the open that moves memory stores into files.
    VectorStore m = VectorStore::open_disk(dir.path(), f);
    EXPECT_EQ(m.kind(), VectorStore::Kind::Memory) << f;
    m.put(1, Vec{1, 2});
    EXPECT_EQ(got(m, 1), (Vec{1, 2}));
  }
  // Nothing was created for them.
  EXPECT_TRUE(list_dir(dir.path()).empty());
  VectorStore l = VectorStore::open_disk(dir.path(), longest);
  l.put(1, Vec{1});
  l.put(1, Vec{2});
  l.compact();
  EXPECT_EQ(l.end(), 16u);

  EXPECT_EQ(field_from_file_name("vectors_emb.bin"), "emb");
  EXPECT_FALSE(field_from_file_name("vectors_.bin").has_value());
  EXPECT_FALSE(field_from_file_name("vectors_emb.bin.tmp").has_value());
  EXPECT_FALSE(field_from_file_name("payloads.bin").has_value());
}

// Random damage: the scan stays inside the file, every indexed vector reads
// inside the mapping, and what is appended afterwards survives a reopen.
TEST(VectorStoreTest, DamagedFilesOpenAndKeepLaterAppends) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("vectors_r.bin");
  std::string healthy;
  for (uint64_t id = 1; id <= 20; ++id) healthy += record(id, Vec(id % 5 + 1, static_cast<float>(id)));
  uint32_t x = 5;
  auto next = [&x] {
    x = x * 1664525 + 1013904223;
    return x >> 8;
  };
  for (int round = 0; round < 100; ++round) {
    std::string b = healthy;
    for (int i = 0; i < 3; ++i) b[next() % b.size()] = static_cast<char>(next());
    b.resize(next() % (b.size() + 1));
    write_bytes(path, b);
    {
      VectorStore s = VectorStore::open_disk(dir.path(), "r");
      EXPECT_LE(s.end(), b.size());
      EXPECT_EQ(*file_size(path), s.end());
      size_t seen = 0;
      s.iter([&](uint64_t, std::span<const float> v) { seen += v.empty() ? 0 : 1; });
      EXPECT_EQ(seen, s.size());
      s.put(777, Vec{1, 2, 3});
    }
    VectorStore s = VectorStore::open_disk(dir.path(), "r");
    EXPECT_EQ(got(s, 777), (Vec{1, 2, 3})) << round;
  }
}

FaultDecision fail_vector_writes(FaultOp op, const std::string& path, size_t) {
  FaultDecision d;
  if (op == FaultOp::kWrite && path.ends_with("vectors_w.bin")) {
    d.error = 5;
    d.max_bytes = 5;
  }
  if (op == FaultOp::kRename && path.ends_with("vectors_w.bin.tmp")) d.error = 5;
  return d;
}

TEST(VectorStoreTest, FailuresLeaveTheStoreAsItWas) {
  testutil::ScratchDir dir;
  VectorStore s = VectorStore::open_disk(dir.path(), "w");
  s.put(1, Vec{1});
  s.put(1, Vec{2});
  set_fault_hook(&fail_vector_writes);
  try {
    s.put(2, Vec{3});
    ADD_FAILURE() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "morvane: vector disk write failed");
  }
  EXPECT_THROW(s.compact(), IoError);
  set_fault_hook(nullptr);
  s.remap();
  EXPECT_EQ(got(s, 1), (Vec{2}));
  EXPECT_FALSE(s.contains(2));
  EXPECT_EQ(s.dimension(), 1u);
  EXPECT_EQ(s.end(), 32u);
  s.compact();
  EXPECT_EQ(*file_size(dir.file("vectors_w.bin")), 16u);
  EXPECT_EQ(got(s, 1), (Vec{2}));
}

// The dimension a field is held to: the one length its live vectors share,
// through replacements, removals, a reopen and a compaction, in either kind
// of store.
TEST(VectorStoreTest, DimensionFollowsTheLiveVectors) {
  testutil::ScratchDir dir;
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    VectorStore s = file ? VectorStore::open_disk(dir.path(), "d") : VectorStore::memory();
    EXPECT_EQ(s.dimension(), std::nullopt);
    s.put(1, Vec{1, 2});
    s.put(2, Vec{3, 4});
    EXPECT_EQ(s.dimension(), 2u);
    s.put(1, Vec{1, 2, 3});  // replaced: lengths 3 and 2 live
    EXPECT_EQ(s.dimension(), std::nullopt);
    s.put(2, Vec{5, 6, 7});
    EXPECT_EQ(s.dimension(), 3u);
    EXPECT_TRUE(s.remove(1));
    EXPECT_FALSE(s.remove(1));
    EXPECT_EQ(s.dimension(), 3u);
    EXPECT_TRUE(s.remove(2));
    EXPECT_EQ(s.dimension(), std::nullopt);
    s.put(3, Vec{1});
    s.put(4, Vec{1, 2, 3, 4});
    s.remap();
    s.compact();
    EXPECT_EQ(s.dimension(), std::nullopt);
    s.remove(4);
    EXPECT_EQ(s.dimension(), 1u);
  }
  // A reopened file counts its live records, whatever lengths dead ones had.
  VectorStore s = VectorStore::open_disk(dir.path(), "d");
  EXPECT_EQ(s.dimension(), std::nullopt);  // 3 and 4 are both live in the file
  s.remove(4);
  EXPECT_EQ(s.dimension(), 1u);
  {
    VectorStore t = VectorStore::open_disk(dir.path(), "e");
    t.put(1, Vec{1, 2});
    t.put(1, Vec{1, 2, 3});
    t.put(2, Vec{4, 5, 6});
  }
  EXPECT_EQ(VectorStore::open_disk(dir.path(), "e").dimension(), 3u);
}

// Between begin_undo and rollback_undo the vectors may be put, replaced,
// dropped and put again; the rollback gives every node its vector back, and
// a file store writes nothing to do it.
TEST(VectorStoreTest, RollbackGivesEveryNodeItsVectorBack) {
  testutil::ScratchDir dir;
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    VectorStore s = file ? VectorStore::open_disk(dir.path(), "r") : VectorStore::memory();
    for (uint64_t id = 1; id <= 40; ++id) s.put(id, Vec{float(id), 1, 2});
    s.remap();
    const auto before = all(s);
    const auto end = s.end();
    s.begin_undo();
    s.put(3, Vec{9, 9, 9});
    s.put(3, Vec{8, 8});
    s.remove(4);
    s.put(41, Vec{1, 1, 1, 1});
    s.put(5, Vec{});
    s.remove(6);
    s.put(6, Vec{6, 6, 6});
    s.remap();
    ASSERT_NE(all(s), before);
    const auto written = s.end();
    s.rollback_undo();
    s.remap();
    EXPECT_EQ(all(s), before);
    EXPECT_EQ(s.dimension(), 3u);
    EXPECT_EQ(s.size(), 40u);
    EXPECT_FALSE(s.contains(41));
    EXPECT_EQ(got(s, 3), (Vec{3, 1, 2}));
    EXPECT_EQ(s.end(), file ? written : end);
    // It keeps working, and keeps nothing more.
    s.put(7, Vec{7, 7, 7});
    s.rollback_undo();
    s.remap();
    EXPECT_EQ(got(s, 7), (Vec{7, 7, 7}));
  }
}

}  // namespace
}  // namespace morvane::storage::vecstore
