/*
 * Checks a trigram index that maps each gram to a bitmap of ordinals, an ordinal being a
 * document's position in the index's id list. Queries run against small built indexes first; then
 * the binary form is written to memory, read back and compared. Hand-made byte strings, put
 * together from little-endian pieces, show which files the reader refuses and which it accepts.
 * The last test holds the index to its contract on random texts: it may return too many ids, but
 * must not leave out one that the LIKE or ILIKE matcher accepts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "text_index/gin.h"
#include "text_index/query.h"
#include "text_index/trigram.h"
#include "text_index_test_util.h"

namespace morvane::text_index::gin {
namespace {

using Ids = std::vector<std::uint64_t>;

// The span borrows the string's buffer, so the string must stay alive and unchanged while a reader
// uses it.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes an ordinal, not a document id. A gram without a map entry gives false before a bitmap is
// touched.
bool has_key(const GINIndex& idx, std::string_view gram, std::uint32_t ord) {
  auto it = idx.trigrams().find(trigram::trigram_key(gram));
  return it != idx.trigrams().end() && roaring_bitmap_contains(it->second.get(), ord);
}

TEST(Gin, BuildAndCandidates) {
  std::vector<TextDoc> docs = {{10, "xabcx"}, {20, "abd"}, {30, "ABC"}, {40, "ab"}, {50, ""}};
  GINIndex idx = GINIndex::build("name", docs);
  EXPECT_EQ(idx.field(), "name");
  // Short texts get an ordinal too, so that trigram-less patterns find them.
  EXPECT_EQ(idx.doc_ids(), (Ids{10, 20, 30, 40, 50}));
  EXPECT_EQ(idx.doc_count(), 5u);
  // Ordinal 2 is id 30, "ABC": it is lower-cased and padded with a space at each end, which gives
  // " ab", "abc" and "bc ". Ordinal 3 is "ab", shorter than three characters, and gets no gram,
  // not even the padded one.
  EXPECT_TRUE(has_key(idx, " ab", 2) && has_key(idx, "abc", 2) && has_key(idx, "bc ", 2));
  EXPECT_FALSE(has_key(idx, " ab", 3));

  EXPECT_EQ(idx.ilike("%abc%"), (Ids{10, 30}));
  // An anchored end is padded: 'abc' is found only where it is the whole
  // text, 'ab%' only where a text begins with "ab".
  EXPECT_EQ(idx.ilike("abc"), (Ids{30}));
  EXPECT_EQ(idx.ilike("abc%"), (Ids{30}));
  EXPECT_EQ(idx.ilike("%abc"), (Ids{30}));
  EXPECT_EQ(idx.ilike("ab%"), (Ids{10, 20, 30, 40, 50}));  // too short for a trigram: every document
  EXPECT_EQ(idx.ilike("%ab%"), (Ids{10, 20, 30, 40, 50}));
  EXPECT_EQ(idx.ilike("%ab%", 2), (Ids{10, 20}));
  EXPECT_EQ(idx.ilike("%ab%", 0), Ids{});
  // The '%' splits this into "a" and "bc", neither long enough for a trigram, so every document is
  // a candidate and the limit of 1 keeps the first id.
  EXPECT_EQ(idx.ilike("%a%bc%", 1), (Ids{10}));
  EXPECT_EQ(idx.ilike("%zzz%abc%"), Ids{});  // missing trigram
  EXPECT_EQ(idx.ilike("%abcd%"), Ids{});      // empty intersection

  GINIndex many = GINIndex::build("f", std::vector<TextDoc>{{1, "abc1"}, {2, "abc2"}, {3, "abc3"}});
  EXPECT_EQ(many.ilike("%abc%", 2), (Ids{1, 2}));

  // Documents added after the build take the next ordinals, 5 and 6. "z" yields no trigram but
  // still counts, so the empty pattern below returns seven ids.
  idx.insert_doc(60, "zabcz");
  idx.insert_doc(70, "z");
  EXPECT_EQ(idx.ilike("%ABC%"), (Ids{10, 30, 60}));
  EXPECT_EQ(idx.ilike("").size(), 7u);
  EXPECT_EQ(idx.doc_count(), 7u);
}

TEST(Gin, RepeatedIdKeepsFirstOrdinal) {
  // The second text of id 1 adds its grams to ordinal 0 instead of replacing "alpha" or opening a
  // third ordinal, so both texts lead to id 1.
  GINIndex idx = GINIndex::build("f", std::vector<TextDoc>{{1, "alpha"}, {2, "beta"}, {1, "gamma"}});
  EXPECT_EQ(idx.doc_ids(), (Ids{1, 2}));
  EXPECT_EQ(idx.ilike("%gam%"), (Ids{1}));
  EXPECT_EQ(idx.ilike("%alp%"), (Ids{1}));
}

TEST(GinFile, EmptyRegistryIsTwelveBytes) {
  StringSink sink;
  write_gin_registry(sink, GinRegistry{});
  // The explicit length keeps the four zero bytes, the record count, which would otherwise end the
  // literal after the eight magic bytes.
  EXPECT_EQ(sink.bytes(), std::string("MVGIN001\0\0\0\0", 12));
  auto back = read_gin_registry(as_bytes(sink.bytes()));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

GinRegistry sample_registry(std::uint64_t n_docs = 3000) {
  GinRegistry reg;
  std::vector<TextDoc> docs;
  for (std::uint64_t i = 0; i < n_docs; ++i) {
    // The product wraps modulo 2^64, which spreads the ids over the whole range and out of
    // ascending order. The Greek capitals bring multi-byte characters and case mapping into the
    // stored grams.
    docs.emplace_back(i * 0x9E3779B97F4A7C15ULL, "doc " + std::to_string(i * 7919 % 10007) + " ΟΔΟΣ");
  }
  // A text too short for a trigram appears in the id list but in no bitmap, so the file has to
  // carry the ids on their own.
  docs.emplace_back(1, "x");
  reg.emplace("body", GINIndex::build("body", docs));
  reg.emplace("title", GINIndex::build("title", std::vector<TextDoc>{{5, "Hello"}, {6, "ab"}}));
  return reg;
}

TEST(GinFile, RoundTrip) {
  GinRegistry reg = sample_registry();
  StringSink sink;
  write_gin_registry(sink, reg);
  auto back = read_gin_registry(as_bytes(sink.bytes()));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  for (const auto& [field, idx] : reg) {
    const GINIndex& got = back->at(field);
    EXPECT_EQ(got.field(), field);
    EXPECT_EQ(got.doc_ids(), idx.doc_ids());
    EXPECT_EQ(got.doc_count(), idx.doc_ids().size());
    // Equal sizes, together with each key being found below, prove that the key sets are the same.
    ASSERT_EQ(got.trigrams().size(), idx.trigrams().size());
    for (const auto& [key, bitmap] : idx.trigrams()) {
      ASSERT_TRUE(got.trigrams().contains(key));
      // The bitmaps are held by pointer, so their contents have to be compared, not the pointers.
      EXPECT_TRUE(roaring_bitmap_equals(bitmap.get(), got.trigrams().at(key).get()));
    }
    for (const char* p : {"%12%", "%οδος%", "%hel%", "%doc 1%3%", ""})
      EXPECT_EQ(got.ilike(p), idx.ilike(p)) << p;
  }
  // Writing the read registry gives the same bytes.
  StringSink again;
  // This holds only if the written order does not depend on whether an index was built or read.
  write_gin_registry(again, *back);
  EXPECT_EQ(again.bytes(), sink.bytes());
}

TEST(GinFile, SaveAndLoadFile) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/morvane-gin-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_FALSE(load_gin_file(dir + "/gin.bin").has_value());
  save_gin_file(dir, sample_registry());
  EXPECT_FALSE(path_exists(dir + "/gin.bin.tmp"));
  auto back = load_gin_file(dir + "/gin.bin");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("title").ilike("%ELL%"), (Ids{5}));
  remove_all(dir);
}

// Little-endian helpers for hand-made files.
std::string le(std::uint64_t v, int n) {
  // The cast keeps the low byte of each shift: le(258, 2) gives the bytes 2, 1. n must not exceed
  // 8, since a shift by 64 bits is undefined.
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Ends after the ids, which are 100, 101 and so on. The caller appends the trigram part: a 4-byte
// count, then for each trigram a 4-byte key, a 4-byte bitmap length and the bitmap.
std::string record_head(std::string_view name, std::uint32_t version, std::uint64_t n_ids) {
  std::string s = le(name.size(), 2) + std::string(name) + le(version, 4) + le(n_ids, 8);
  for (std::uint64_t i = 0; i < n_ids; ++i) s += le(100 + i, 8);
  return s;
}

std::string serialized(const std::vector<std::uint32_t>& values) {
  RoaringPtr b(roaring_bitmap_of_ptr(values.size(), values.data()));
  std::string out(roaring_bitmap_portable_size_in_bytes(b.get()), '\0');
  roaring_bitmap_portable_serialize(b.get(), out.data());
  return out;
}

TEST(GinFile, ReadBinaryErrors) {
  // Turns the outcome into text so that each case can compare the exact message. An exception
  // other than IoError escapes and fails the test.
  auto read = [](const std::string& bytes, std::uint32_t expected = 2) {
    ByteCursor in({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    try {
      GINIndex::read_binary(in, expected);
    } catch (const IoError& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  const std::string bm = serialized({0, 1});
  const std::string good = record_head("f", 2, 2) + le(1, 4) + le(7, 4) + le(bm.size(), 4) + bm;
  EXPECT_EQ(read(good), "ok");
  EXPECT_EQ(read(record_head("f", 1, 0) + le(0, 4)), "gin.bin version 1 != expected 2");
  EXPECT_EQ(read(good, 3), "gin.bin version 2 != expected 3");
  // The bitmap's declared length is now one byte more than what is left.
  EXPECT_EQ(read(good.substr(0, good.size() - 1)), "failed to fill whole buffer");
  EXPECT_EQ(read(record_head("\xff", 2, 0) + le(0, 4)), "gin.bin field name is not valid UTF-8");
  // All four declared bytes are present, so the length check passes and the refusal comes from the
  // bitmap decoder.
  std::string bad_bitmap = record_head("f", 2, 2) + le(1, 4) + le(7, 4) + le(4, 4) + "\x01\x02\x03\x04";
  EXPECT_EQ(read(bad_bitmap), "gin.bin bitmap does not deserialize");
}

TEST(GinFile, EveryRefusalFailsQuietly) {
  // A small registry, because the loops below read the file again for each of its bytes.
  GinRegistry reg = sample_registry(12);
  StringSink sink;
  write_gin_registry(sink, reg);
  const std::string good = sink.bytes();
  auto refused = [](const std::string& bytes) { return !read_gin_registry(as_bytes(bytes)).has_value(); };

  testing::internal::CaptureStderr();
  // Truncated at every offset (the empty-registry prefix of 12 bytes with a
  // count of 2 is also refused, since its records are missing).
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    ASSERT_TRUE(refused(good.substr(0, cut))) << cut;
  }
  EXPECT_TRUE(refused("MVGIN002" + le(0, 4)));
  EXPECT_TRUE(refused("MVGIN001" + le(0, 3)));
  EXPECT_FALSE(refused("MVGIN001" + le(0, 4)));
  EXPECT_FALSE(refused(good + "trailing bytes are ignored"));
  // A version-1 record makes the whole file fail.
  EXPECT_TRUE(refused("MVGIN001" + le(2, 4) + record_head("a", 2, 0) + le(0, 4) + record_head("b", 1, 0) + le(0, 4)));
  // Huge counts and lengths end in the end-of-data error, not an allocation.
  EXPECT_TRUE(refused("MVGIN001" + le(1, 4) + le(1, 2) + "f" + le(2, 4) + le(UINT64_MAX, 8)));
  // 2^60 ids of 8 bytes make 2^63 bytes, which fits an unsigned 64-bit size but not a signed one.
  // One id is present, so a first read could succeed.
  EXPECT_TRUE(refused("MVGIN001" + le(1, 4) + le(1, 2) + "f" + le(2, 4) + le(1ull << 60, 8) + le(0, 8)));
  EXPECT_TRUE(refused("MVGIN001" + le(1, 4) + record_head("f", 2, 1) + le(UINT32_MAX, 4)));
  EXPECT_TRUE(refused("MVGIN001" + le(1, 4) + record_head("f", 2, 1) + le(1, 4) + le(9, 4) + le(UINT32_MAX, 4) + "xx"));
  EXPECT_TRUE(refused("MVGIN001" + le(UINT32_MAX, 4)));
  EXPECT_TRUE(refused("MVGIN001" + le(1, 4) + le(0xFFFF, 2) + "short"));
  // Every byte flipped: refused or read, but never a crash; a bitmap that
  // reads must only hold ordinals below the id count.
  for (std::size_t i = 8; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    auto got = read_gin_registry(as_bytes(bad));
    if (!got) continue;
    for (const auto& [field, idx] : *got) {
      for (const auto& [key, bitmap] : idx.trigrams()) {
        // The maximum of an empty bitmap is reported as 0, which would fail the comparison if the
        // id count were also 0.
        if (roaring_bitmap_get_cardinality(bitmap.get()) > 0) {
          ASSERT_LT(roaring_bitmap_maximum(bitmap.get()), idx.doc_ids().size());
        }
      }
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GinFile, BitmapValuesAreCheckedAndBounded) {
  // Ordinals at or above the id count are dropped (a query skips them).
  const std::string bm = serialized({0, 1, 5, 70000});
  std::string file = "MVGIN001" + le(1, 4) + record_head("f", 2, 2) + le(1, 4) + le(7, 4) + le(bm.size(), 4) + bm;
  auto reg = read_gin_registry(as_bytes(file));
  ASSERT_TRUE(reg.has_value());
  const roaring_bitmap_t* b = reg->at("f").trigrams().at(7).get();
  EXPECT_EQ(roaring_bitmap_get_cardinality(b), 2u);
  // An array container whose values do not rise is refused.
  std::string unsorted = serialized({1, 2, 3});
  ASSERT_GE(unsorted.size(), 6u);
  // The data ends with three 16-bit little-endian values, 1 0 2 0 3 0, so swapping the low bytes
  // of the first and last is enough.
  std::swap(unsorted[unsorted.size() - 6], unsorted[unsorted.size() - 2]);  // 3, 2, 1
  // Four ids keep the values 1 to 3 in range, which leaves their order as the one reason to
  // refuse.
  std::string bad = "MVGIN001" + le(1, 4) + record_head("f", 2, 4) + le(1, 4) + le(7, 4) + le(unsorted.size(), 4) + unsorted;
  EXPECT_FALSE(read_gin_registry(as_bytes(bad)).has_value());
}

// The index must never lose a document that the matcher applied by its
// caller accepts, whatever the case mapping does.
TEST(GinProperty, CandidatesCoverMatches) {
  std::mt19937_64 rng(20261214);
  int matched = 0, narrowed = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<TextDoc> docs;
    for (std::uint64_t i = 0; i < 40; ++i) docs.emplace_back(i, test_util::random_text(rng, 0, 14));
    GINIndex idx = GINIndex::build("f", docs);
    // Adding the same documents one by one must answer like the bulk build.
    GINIndex grown;
    for (const auto& [id, text] : docs) grown.insert_doc(id, text);
    for (int q = 0; q < 60; ++q) {
      std::string pattern = test_util::random_pattern(rng, docs[rng() % docs.size()].second);
      std::vector<std::uint64_t> cand = idx.ilike(pattern);
      if (cand.size() < docs.size()) ++narrowed;
      EXPECT_EQ(grown.ilike(pattern), cand);
      for (const auto& [id, text] : docs) {
        bool like = query::like_matches(text, pattern);
        bool ilike = query::ilike_matches(text, pattern);
        if (like || ilike) {
          ++matched;
          // Tested in one direction: a candidate that does not match is allowed, a match that is
          // no candidate is not.
          ASSERT_TRUE(std::find(cand.begin(), cand.end(), id) != cand.end())
              << "text '" << text << "' pattern '" << pattern << "' like " << like << " ilike " << ilike;
        }
      }
    }
  }
  // The generator must exercise both sides: many matches, and patterns for
  // which the index actually narrows the candidates.
  EXPECT_GT(matched, 3000) << matched;
  // There are 60 * 60 = 3600 queries. An index that returned every document each time would pass
  // the checks above but fail here.
  EXPECT_GT(narrowed, 500) << narrowed;
}

}  // namespace
}  // namespace morvane::text_index::gin
