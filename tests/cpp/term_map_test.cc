/*
 * Tests a map from byte strings to 64-bit numbers that is built into one flat image and read back
 * from it, both by exact key and by edit distance. The tests insert pairs in ascending key order,
 * then compare the image bytes with a layout worked out by hand, or read the image back and
 * compare the answers with the pairs that went in. Fuzzy results are compared with a plain
 * distance computation over the same keys. Random data comes from generators with fixed seeds, and
 * the tests share helper functions but no mutable state.
 */
#include "search/term_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/crc.h"
#include "common/errors.h"
#include "common/utf8.h"

namespace morvane::search::term_map {
namespace {

using Pairs = std::vector<std::pair<std::string, uint64_t>>;

// Reads a little-endian number by starting at the highest byte, pos + 7, and shifting down to pos.
// Nothing checks bounds, so pos + 8 must not pass the end.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t pos) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[pos + i];
  return v;
}

// Rotates the CRC right by 15 bits and adds a constant, wrapping modulo 2^32. Doing the masking
// here lets the tests check a stored checksum without asking the map code for it.
uint32_t masked_crc32c(const uint8_t* data, size_t len) {
  uint32_t c = crc32c(data, len);
  return ((c >> 15) | (c << 17)) + 0xA282EAD8u;
}

// The pairs must be in strictly ascending key order, since insert throws otherwise. The version
// selects the image layout to write.
std::vector<uint8_t> build_v(const Pairs& pairs, uint64_t version) {
  TermMapBuilder b(version);
  for (const auto& [k, v] : pairs) b.insert(k, v);
  return b.finish();
}

// A refused image gives an empty list, just as an empty map does, so a caller must compare the
// result with pairs that are not empty to learn anything.
Pairs all_pairs(const std::vector<uint8_t>& image) {
  Pairs out;
  auto map = TermMap::open(image);
  if (map) map->for_each([&](std::string_view k, uint64_t v) { out.emplace_back(k, v); });
  return out;
}

TEST(TermMap, EmptyMapImageIsExact) {
  std::vector<uint8_t> image = TermMapBuilder().finish();
  // 16 bytes of header, 3 of root node, 8 of key count, 8 of root address and 4 of checksum make
  // 39. The root address names the node's last byte, 16 + 2 = 18, because a node is read from its
  // state byte downwards.
  ASSERT_EQ(image.size(), 39u);
  std::vector<uint8_t> expected = {3, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  // header
                                   0x00, 0x00, 0x00,                                  // root
                                   0, 0, 0, 0, 0, 0, 0, 0,  18, 0, 0, 0, 0, 0, 0, 0};
  uint32_t crc = masked_crc32c(expected.data(), expected.size());
  for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(image, expected);
  auto map = TermMap::open(image);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->root(), 18u);
  EXPECT_FALSE(map->get(""));
  EXPECT_FALSE(map->get("a"));
}

TEST(TermMap, ChecksumIsMaskedCrcAndNotVerified) {
  Pairs pairs = {{"apple", 0}, {"apply", 17}, {"banana", 40}, {"band", 300}, {"zebra", 70000}};
  std::vector<uint8_t> image = build_image(pairs);
  size_t n = image.size();
  // The top byte is widened to uint32_t before the shift, because a plain byte promotes to int and
  // a shift by 24 could reach the sign bit.
  uint32_t stored = image[n - 4] | image[n - 3] << 8 | image[n - 2] << 16 | uint32_t{image[n - 1]} << 24;
  EXPECT_EQ(stored, masked_crc32c(image.data(), n - 4));
  EXPECT_EQ(u64_at(image, n - 20), pairs.size());
  // XOR with a nonzero value is sure to change all four checksum bytes, so the reads below succeed
  // only if opening and lookup ignore the checksum.
  for (int i = 1; i <= 4; ++i) image[n - i] ^= 0x5A;
  for (const auto& [k, v] : pairs) EXPECT_EQ(lookup(image, k), v) << k;
  EXPECT_EQ(all_pairs(image), pairs);
}

TEST(TermMap, SmallMapsAndEmptyKey) {
  // Only the empty key with value 0: the root is the empty final node and the
  // image is the 36-byte exception.
  std::vector<uint8_t> only_empty = build_image(Pairs{{"", 0}});
  EXPECT_EQ(only_empty.size(), 36u);
  EXPECT_EQ(lookup(only_empty, ""), 0u);
  EXPECT_FALSE(lookup(only_empty, "a"));
  // Values fall along the path "", "a", "ab" (9, 3, 1), which covers keys whose prefix holds a
  // larger value than they do.
  Pairs pairs = {{"", 9}, {"a", 3}, {"ab", 1}, {"abc", 2}, {"b", 0}};
  std::vector<uint8_t> image = build_image(pairs);
  for (const auto& [k, v] : pairs) EXPECT_EQ(lookup(image, k), v) << k;
  EXPECT_FALSE(lookup(image, "abcd"));
  EXPECT_FALSE(lookup(image, "c"));
  EXPECT_EQ(all_pairs(image), pairs);
}

TEST(TermMap, BuilderRefusesKeysOutOfOrder) {
  TermMapBuilder b;
  b.insert("b", 1);
  // An equal key is refused as well as a smaller one. The failed inserts must leave the builder
  // usable: "b" keeps its value 1 and "ba" is still accepted afterwards.
  EXPECT_THROW(b.insert("b", 2), Error);
  EXPECT_THROW(b.insert("a", 2), Error);
  b.insert("ba", 3);
  std::vector<uint8_t> image = b.finish();
  EXPECT_EQ(lookup(image, "b"), 1u);
  EXPECT_EQ(lookup(image, "ba"), 3u);
}

TEST(TermMap, NodeFormsUseTheCommonInputTable) {
  // "t" has common-input index 1: the single-transition root stores no input
  // byte. 0xC3 has none and is stored below the state byte.
  std::vector<uint8_t> t = build_image(Pairs{{"t", 5}});
  // root: output 05, delta 00, pack 0x11, state 0x81
  EXPECT_EQ(std::vector<uint8_t>(t.begin() + 16, t.begin() + 20), (std::vector<uint8_t>{5, 0, 0x11, 0x81}));
  std::vector<uint8_t> c3 = build_image(Pairs{{"\xC3", 5}});
  EXPECT_EQ(std::vector<uint8_t>(c3.begin() + 16, c3.begin() + 21),
            (std::vector<uint8_t>{5, 0, 0x11, 0xC3, 0x80}));
  // "7x": the node for 'x' (index 42) is written first, then the root's one
  // transition on '7' (index 37) with output 0 to it takes the next-node form.
  std::vector<uint8_t> seven = build_image(Pairs{{"7x", 0}});
  // The value is 0, so the pack byte 0x10 announces a one-byte delta and no output byte. The node
  // for 'x' fills bytes 16 to 18 and the root is the single byte 19, which is the address checked
  // below.
  EXPECT_EQ(std::vector<uint8_t>(seven.begin() + 16, seven.begin() + 20),
            (std::vector<uint8_t>{0, 0x10, 0x80 | 42, 0xC0 | 37}));
  EXPECT_EQ(u64_at(seven, seven.size() - 12), 19u);
  EXPECT_EQ(lookup(seven, "7x"), 0u);
  EXPECT_FALSE(lookup(seven, "7"));
}

// Maps each byte b below n to the value b, in ascending byte order. n may be at most 256; beyond
// that the cast would wrap and repeat keys.
Pairs single_byte_keys(int n) {
  Pairs pairs;
  for (int b = 0; b < n; ++b) pairs.emplace_back(std::string(1, static_cast<char>(b)), b);
  return pairs;
}

TEST(TermMap, WideNodes) {
  struct Case {
    int n;
    bool index;
    uint8_t state;
    int count_byte;  // -1: none
  };
  // The cases sit on both sides of two limits: above 32 transitions the node gains a 256-byte
  // index, and from 64 on the count leaves the state byte for a byte of its own. A count of 256
  // does not fit in that byte and is expected as 1.
  for (Case c : {Case{32, false, 32, -1}, Case{33, true, 33, -1}, Case{63, true, 63, -1},
                 Case{64, true, 0, 64}, Case{255, true, 0, 255}, Case{256, true, 0, 1}}) {
    SCOPED_TRACE(c.n);
    Pairs pairs = single_byte_keys(c.n);
    std::vector<uint8_t> image = build_image(pairs);
    size_t tail = c.count_byte >= 0 ? 3 : 2;
    // Each transition takes one byte each of output, delta and input. For n = 33 this gives 16 +
    // 99 + 256 + 2 + 20 = 393, and for n = 64 it gives 16 + 192 + 256 + 3 + 20 = 487.
    size_t expected_size = 16 + 3 * c.n + (c.index ? 256 : 0) + tail + 20;
    ASSERT_EQ(image.size(), expected_size);
    uint64_t root = u64_at(image, image.size() - 12);
    // The root is written last, so its state byte lies just before the 20-byte footer.
    ASSERT_EQ(root, image.size() - 21);
    EXPECT_EQ(image[root], c.state);
    if (c.count_byte >= 0) {
      EXPECT_EQ(image[root - 1], c.count_byte);
    }
    EXPECT_EQ(image[root - (tail - 1)], 0x11);  // pack byte: dsize 1, osize 1
    size_t inputs = 16 + 2 * c.n;
    for (int i = 0; i < c.n; ++i) {
      EXPECT_EQ(image[16 + i], c.n - 1 - i);           // outputs, transition N-1 first
      EXPECT_EQ(image[16 + c.n + i], 0);               // deltas to the empty final node
      EXPECT_EQ(image[inputs + i], c.n - 1 - i);       // inputs
    }
    if (c.index) {
      // Unlike the arrays before it, the index runs forward by input byte and holds transition
      // numbers. For n = 256 the entry for byte 255 is a real transition numbered 255, so a reader
      // cannot take 255 alone to mean absent.
      for (int b = 0; b < 256; ++b) EXPECT_EQ(image[inputs + c.n + b], b < c.n ? b : 255);
    }
    for (const auto& [k, v] : pairs) ASSERT_EQ(lookup(image, k), v);
    EXPECT_FALSE(lookup(image, ""));
    EXPECT_EQ(all_pairs(image), pairs);
  }
}

TEST(TermMap, OlderVersionsRead) {
  // Hand-made version-1 image: the 40-transition root of single-byte keys
  // without its 256-byte index and without a checksum.
  Pairs pairs = single_byte_keys(40);
  std::vector<uint8_t> v3 = build_image(pairs);
  size_t inputs_end = 16 + 3 * 40;
  std::vector<uint8_t> v1(v3.begin(), v3.begin() + inputs_end);
  // Skips the 256 index bytes and drops the 4 checksum bytes. The image shrinks from 414 to 154
  // bytes.
  v1.insert(v1.end(), v3.begin() + inputs_end + 256, v3.end() - 4);
  v1[0] = 1;
  // Removing the index moves the root down by 256, from 393 to 137. With no checksum behind it,
  // the root address is now the last 8 bytes of the image.
  uint64_t root = u64_at(v3, v3.size() - 12) - 256;
  for (int i = 0; i < 8; ++i) v1[v1.size() - 8 + i] = static_cast<uint8_t>(root >> (8 * i));
  for (const auto& [k, v] : pairs) ASSERT_EQ(lookup(v1, k), v);
  EXPECT_FALSE(lookup(v1, "\x50"));
  EXPECT_EQ(build_v(pairs, 1), v1);

  // Deeper maps written in the older layouts.
  std::mt19937_64 rng(7);
  Pairs many;
  std::map<std::string, uint64_t> m;
  while (m.size() < 3000) {
    std::string k;
    int len = 1 + rng() % 4;
    // Bytes 40 to 99 are ASCII, so any of these keys can serve as a fuzzy term below, which has to
    // be UTF-8. Up to 60 different first bytes also let the root grow past 32 transitions.
    for (int i = 0; i < len; ++i) k.push_back(static_cast<char>(rng() % 60 + 40));
    m[k] = rng() % 100000;
  }
  many.assign(m.begin(), m.end());
  for (uint64_t version : {1, 2}) {
    std::vector<uint8_t> image = build_v(many, version);
    EXPECT_EQ(u64_at(image, 0), version);
    for (const auto& [k, v] : many) ASSERT_EQ(lookup(image, k), v);
    EXPECT_EQ(all_pairs(image), many);
    // The term is itself a key at distance 0, so the search must report at least one hit.
    auto a = LevenshteinAutomaton::build(many[1234].first, 1);
    size_t hits = 0;
    TermMap::open(image)->search(*a, [&](std::string_view, uint64_t) { ++hits; });
    EXPECT_GT(hits, 0u);
  }
  // A version-4 image is unusable.
  std::vector<uint8_t> v4 = build_image(many);
  v4[0] = 4;
  EXPECT_FALSE(TermMap::open(v4));
  EXPECT_FALSE(lookup(v4, many[0].first));
}

TEST(TermMap, OpenRefusesUnusableImages) {
  std::vector<uint8_t> good = build_image(Pairs{{"abc", 1}});
  EXPECT_TRUE(TermMap::open(good));
  // 36 bytes is the size of a header and footer with no node between them, so no shorter prefix
  // can be opened.
  for (size_t n = 0; n < 36; ++n) EXPECT_FALSE(TermMap::open(std::span(good.data(), n)));
  std::vector<uint8_t> zero_root = good;
  std::memset(zero_root.data() + zero_root.size() - 12, 0, 8);
  EXPECT_FALSE(TermMap::open(zero_root));
  std::vector<uint8_t> far_root = good;
  // Sets the two low bytes of the root address, making it at least 65535, far beyond this small
  // image.
  far_root[far_root.size() - 12] = 0xFF;
  far_root[far_root.size() - 11] = 0xFF;
  EXPECT_FALSE(TermMap::open(far_root));
  // A version-2 image of 36 bytes with root 0 is not the exception.
  std::vector<uint8_t> v2(36, 0);
  v2[0] = 2;
  EXPECT_FALSE(TermMap::open(v2));
}

// Joins 0 to 8 whole characters, so a key may be empty but is always valid UTF-8. About two draws
// in three use just the first six pieces, which makes shared prefixes and repeated keys common.
std::string random_key(std::mt19937_64& rng) {
  static const char* const kPieces[] = {"a", "b", "c", "e", "t", "s", "\xC3\xA9", "x", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "7", "\x01"};
  std::string k;
  int len = rng() % 9;
  for (int i = 0; i < len; ++i) k += kPieces[rng() % (rng() % 3 == 0 ? 12 : 6)];
  return k;
}

TEST(TermMap, ExactLookupAgreesWithStdMap) {
  std::mt19937_64 rng(12345);
  std::map<std::string, uint64_t> m;
  while (m.size() < 100000) {
    std::string k = random_key(rng);
    // Mostly growing values as the search index writes them, with some wild ones.
    uint64_t v = rng() % 4 == 0 ? rng() : rng() % 1000000;
    m[k] = v;
  }
  // std::map iterates in byte order without duplicates, which is the order the builder demands.
  Pairs pairs(m.begin(), m.end());
  std::vector<uint8_t> image = build_image(pairs);
  auto map = TermMap::open(image);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->key_count(), pairs.size());
  for (const auto& [k, v] : pairs) ASSERT_EQ(map->get(k), v) << k;
  for (int i = 0; i < 100000; ++i) {
    // Two joined keys give a mix of hits and misses, among them strings that run on past a stored
    // key.
    std::string k = random_key(rng) + random_key(rng);
    auto it = m.find(k);
    ASSERT_EQ(map->get(k), it == m.end() ? std::nullopt : std::optional<uint64_t>(it->second)) << k;
  }
  EXPECT_EQ(all_pairs(image), pairs);
}

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

// Plain Levenshtein distance over scalar values.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<char32_t> x = chars_of(a), y = chars_of(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// Returns hits in the order the search reports them. Callers compare with lists in key order, so
// the search must also visit keys in ascending order. The image must be one that opens.
Pairs fuzzy(const std::vector<uint8_t>& image, std::string_view term, uint32_t d) {
  Pairs out;
  auto a = LevenshteinAutomaton::build(term, d);
  EXPECT_TRUE(a);
  if (!a) return out;
  TermMap::open(image)->search(*a, [&](std::string_view k, uint64_t v) { out.emplace_back(k, v); });
  return out;
}

TEST(TermMap, FuzzyAgreesWithBruteForce) {
  std::mt19937_64 rng(99);
  std::map<std::string, uint64_t> m;
  while (m.size() < 10000) m[random_key(rng)] = m.size() * 10;
  Pairs pairs(m.begin(), m.end());
  std::vector<uint8_t> image = build_image(pairs);
  std::vector<std::string> queries = {"", "a", "abc", "tése", "\xE6\x97\xA5x", "ab\xF0\x9F\x98\x80"};
  for (int i = 0; i < 30; ++i) queries.push_back(random_key(rng));
  for (const std::string& q : queries) {
    std::vector<size_t> dist;
    for (const auto& p : pairs) dist.push_back(distance(p.first, q));
    for (uint32_t d : {0u, 1u, 2u}) {
      Pairs expected;
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (dist[i] <= d) expected.push_back(pairs[i]);
      }
      ASSERT_EQ(fuzzy(image, q, d), expected) << q << " d=" << d;
    }
  }
}

// With many edits allowed nearly every short key is within reach, so the
// search passes through far more nodes than a typical one (past the point
// where it stops keeping them all and walks again depth-first).
TEST(TermMap, FuzzyReachingMostKeysAgreesWithBruteForce) {
  std::mt19937_64 rng(23);
  std::map<std::string, uint64_t> m;
  while (m.size() < 60000) m[random_key(rng)] = m.size();
  Pairs pairs(m.begin(), m.end());
  std::vector<uint8_t> image = build_image(pairs);
  // The literal is split because b and c are hex digits and would otherwise be read as part of the
  // \xA9 escape.
  for (const std::string q : {"tase", "\xC3\xA9" "bc"}) {
    for (uint32_t d : {4u, 6u}) {
      Pairs expected;
      for (const auto& p : pairs) {
        if (distance(p.first, q) <= d) expected.push_back(p);
      }
      ASSERT_EQ(fuzzy(image, q, d), expected) << q << " d=" << d;
    }
  }
}

// Terms around the length from which the states are all made when the
// automaton is built rather than as a search reaches them (67 characters at
// d = 2, 832 at d = 1) answer alike, over keys a few edits away from them.
TEST(TermMap, FuzzyAgreesOnEitherSideOfUpFrontBuilding) {
  std::mt19937_64 rng(17);
  for (auto [d, length] : {std::pair<uint32_t, size_t>{2, 66}, {2, 67}, {2, 90}, {1, 831}, {1, 832}}) {
    std::string term;
    // Every seventh character takes two bytes, so the term's length in characters, which the
    // limits count, differs from its length in bytes.
    for (size_t i = 0; i < length; ++i) term += (i % 7 == 3) ? "\xC3\xA9" : std::string(1, 'a' + rng() % 4);
    std::map<std::string, uint64_t> m;
    while (m.size() < 60) {
      std::string k = term;
      // Up to four edits, more than either d allows, so that keys beyond reach can occur beside
      // matching ones.
      for (int edits = rng() % 5; edits > 0; --edits) {
        size_t at = rng() % k.size();
        while (at > 0 && (static_cast<uint8_t>(k[at]) & 0xC0) == 0x80) --at;  // a character's start
        // Inserting or erasing at a character's start, and erasing both bytes of a two-byte
        // character, keeps the key valid UTF-8.
        if (rng() % 2 == 0) k.insert(at, 1, 'b');
        else k.erase(at, static_cast<uint8_t>(k[at]) >= 0xC0 ? 2 : 1);
      }
      m[k] = m.size();
    }
    Pairs pairs(m.begin(), m.end());
    Pairs expected;
    for (const auto& p : pairs) {
      if (distance(p.first, term) <= d) expected.push_back(p);
    }
    // Without this check, a search that finds nothing would pass whenever no key happened to be in
    // reach.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(fuzzy(build_image(pairs), term, d), expected) << "d=" << d << " length=" << length;
  }
}

TEST(TermMap, FuzzyEditsAreCharacters) {
  Pairs pairs = {{"ab", 1}, {"ba", 2}, {"cafe", 4}, {"cafes", 5}, {"caf\xC3\xA9", 3}, {"\xC3\xA8", 7}, {"\xC3\xA9", 6}};
  std::vector<uint8_t> image = build_image(pairs);
  // A transposition costs two edits.
  EXPECT_EQ(fuzzy(image, "ab", 1), (Pairs{{"ab", 1}}));
  // The one-character keys are two edits from "ab", a substitution and a deletion, although they
  // are two bytes long.
  EXPECT_EQ(fuzzy(image, "ab", 2), (Pairs{{"ab", 1}, {"ba", 2}, {"\xC3\xA8", 7}, {"\xC3\xA9", 6}}));
  // é for e is one substitution although its UTF-8 form has two bytes.
  EXPECT_EQ(fuzzy(image, "cafe", 1), (Pairs{{"cafe", 4}, {"cafes", 5}, {"caf\xC3\xA9", 3}}));
  EXPECT_EQ(fuzzy(image, "\xC3\xA9", 1), (Pairs{{"\xC3\xA8", 7}, {"\xC3\xA9", 6}}));
}

TEST(TermMap, AutomatonStateLimit) {
  auto small = LevenshteinAutomaton::build("levenshtein", 2);
  ASSERT_TRUE(small);
  EXPECT_LE(small->state_count(), LevenshteinAutomaton::kMaxStates);
  EXPECT_FALSE(LevenshteinAutomaton::build(std::string(20000, 'a'), 1));
  std::string long_term;
  for (int i = 0; i < 3000; ++i) long_term += static_cast<char>('a' + i % 26);
  EXPECT_FALSE(LevenshteinAutomaton::build(long_term, 2));
  EXPECT_FALSE(LevenshteinAutomaton::build("\xFF", 1));  // not UTF-8
  // With no edits allowed the states are the term's n + 1 prefixes.
  auto exact = LevenshteinAutomaton::build(std::string(9999, 'q'), 0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->state_count(), 10000u);
  EXPECT_FALSE(LevenshteinAutomaton::build(std::string(10000, 'q'), 0));
}

TEST(TermMap, DamagedImagesNeverReadOutside) {
  std::mt19937_64 rng(5);
  std::map<std::string, uint64_t> m;
  while (m.size() < 400) m[random_key(rng)] = rng() % 5000;
  // 40 one-byte keys push the root past 32 transitions, so the damage below can also hit a node
  // with an index.
  for (int n = 0; n < 40; ++n) m[std::string(1, 'A' + n)] = n;  // a wide root
  Pairs pairs(m.begin(), m.end());
  std::vector<uint8_t> image = build_image(pairs);
  auto a1 = LevenshteinAutomaton::build("tesa", 2);
  // Results are ignored, since a damaged image may give any answer; what counts is that no read
  // leaves the buffer.
  auto probe = [&](const std::vector<uint8_t>& bytes) {
    // Exact-size heap copies let ASan see any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    std::span<const uint8_t> view(copy.get(), bytes.size());
    for (int i = 0; i < 20; ++i) (void)lookup(view, pairs[(i * 37) % pairs.size()].first);
    if (auto map = TermMap::open(view)) {
      map->search(*a1, [](std::string_view, uint64_t) {});
    }
  };
  for (size_t n = 0; n <= image.size(); ++n) {
    std::vector<uint8_t> cut(image.begin(), image.begin() + n);
    probe(cut);
    // Truncated but with a plausible footer copied to the new end.
    if (n >= 36) {
      std::vector<uint8_t> refooted = cut;
      // With n at least 36, the 20 footer bytes start at offset 16 or later and leave the header
      // intact.
      std::memcpy(refooted.data() + n - 20, image.data() + image.size() - 20, 20);
      probe(refooted);
    }
  }
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bad = image;
    int flips = 1 + rng() % 4;
    // Offsets run from 16 to size - 21, so the damage stays within the nodes, and the version, key
    // count and root address remain as built.
    for (int f = 0; f < flips; ++f) bad[16 + rng() % (bad.size() - 36)] = static_cast<uint8_t>(rng());
    probe(bad);
  }
}

}  // namespace
}  // namespace morvane::search::term_map
