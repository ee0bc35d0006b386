/*
 * Checks how payload texts become stored records and how PayloadStore keeps them in memory, in a
 * file or behind a read-only cache. An append returns a PayloadLoc, an offset and a length, which
 * the reads take back: get parses the record to JSON, get_raw returns its text, and borrow gives a
 * view without copying. Raw, zstd and mvbin records can lie side by side in one store. Records
 * that cannot be read come back as absent, while failed or forbidden writes throw. A fault hook
 * counts and fails writes through two file-level atomics.
 */
#include "storage/payload_store.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "common/file.h"
#include "storage/mvbin.h"
#include "storage/zstd_util.h"
#include "storage_test_util.h"

namespace morvane::storage {
namespace {

// Counts the writes this layer makes, and fails them while `fail` is set.
std::atomic<int> g_writes{0};
std::atomic<bool> g_fail{false};
// The counter goes up before the failure is decided, so failed writes are counted too.
FaultDecision count_writes(FaultOp op, const std::string&, size_t) {
  FaultDecision d;
  if (op == FaultOp::kWrite) {
    ++g_writes;
    if (g_fail) {
      d.error = 5;
      d.max_bytes = 3;
    }
  }
  return d;
}

// Resets both atomics before installing the hook, so counting starts at zero wherever the guard is
// declared and a failure flag left by another test has no effect.
class HookGuard {
 public:
  HookGuard() {
    g_writes = 0;
    g_fail = false;
    set_fault_hook(&count_writes);
  }
  ~HookGuard() { set_fault_hook(nullptr); }
};

// `len` must be at least 8: the opening takes 6 bytes and the end 2, and a smaller value would
// wrap the unsigned subtraction. For 20 bytes it adds 12 fill characters.
std::string object_text(size_t len, char fill = 'a') {
  // {"k":"aaaa..."} of exactly `len` bytes.
  std::string s = "{\"k\":\"";
  s.append(len - s.size() - 2, fill);
  s += "\"}";
  return s;
}

// The limit is inclusive: a text of 65536 bytes is compressed, one of 65537 is kept raw. A text
// kept raw comes back as a view of the caller's own bytes, so it must outlive the record.
TEST(PayloadRecordTest, CompressionThreshold) {
  std::string scratch;
  const std::string at_limit = object_text(65536);
  std::string_view r = encode_payload_record(at_limit, true, scratch);
  // The first byte of a compressed record tells its kind; the zstd frame follows it.
  EXPECT_EQ(static_cast<uint8_t>(r[0]), kRecordZstd);
  EXPECT_LT(r.size(), at_limit.size());

  const struct {
    const char* what;
    std::string text;
    bool compress;
  } raw_cases[] = {
      {"over the limit", object_text(65537), true},
      {"not an object", "[" + std::string(1000, '1') + "]", true},
      {"no gain", "{\"a\":1}", true},
      {"empty", "", true},
      {"option off", object_text(1000), false},
  };
  for (const auto& c : raw_cases) {
    std::string_view rec = encode_payload_record(c.text, c.compress, scratch);
    EXPECT_EQ(rec.data(), c.text.data()) << c.what;  // the text itself, not a copy
    EXPECT_EQ(rec.size(), c.text.size()) << c.what;
  }
}

// Puts the three kinds of record into one store and reads each back. The kind is found from the
// record, not from the store's current setting.
TEST(PayloadStoreTest, MemoryRecordsOfEachKind) {
  PayloadStore s;
  mvbin::FieldTable& t = s.field_table;
  const std::string raw = R"({"a":1,"b":[true,null]})";
  const PayloadLoc l_raw = s.append(raw);
  EXPECT_EQ(l_raw, (PayloadLoc{0, static_cast<uint32_t>(raw.size())}));

  // The option acts on later appends only, so the raw record before it stays readable. That record
  // is 23 bytes long, so the compressed one starts at offset 23.
  s.compress = true;
  const std::string big = object_text(5000);
  const PayloadLoc l_zstd = s.append(big);
  EXPECT_EQ(l_zstd.offset, raw.size());
  EXPECT_LT(l_zstd.len, big.size());
  s.compress = false;

  // Records are stored byte for byte with compression off, which is how an
  // mvbin record gets into a memory store here.
  const std::string mv = mvbin::encode(json::parse(R"({"x":1.0,"y":"z"})"), t, false);
  const PayloadLoc l_mv = s.append(mv);

  EXPECT_EQ(json::to_string(*s.get(l_raw)), raw);
  EXPECT_EQ(*s.get_raw(l_raw), raw);
  EXPECT_EQ(json::to_string(*s.get(l_zstd)), big);
  EXPECT_EQ(*s.get_raw(l_zstd), big);
  EXPECT_EQ(json::to_string(*s.get(l_mv)), R"({"x":1.0,"y":"z"})");
  EXPECT_EQ(*s.get_raw(l_mv), R"({"x":1.0,"y":"z"})");
  EXPECT_EQ(s.get_mvbin_field(l_mv.offset, l_mv.len, "y"), json::Value("z"));
  // The raw text does have a member "a", but this lookup works on mvbin records only and answers
  // absent for other kinds.
  EXPECT_FALSE(s.get_mvbin_field(l_raw.offset, l_raw.len, "a").has_value());
  // Records lie back to back with no padding, so the end is the sum of the stored lengths.
  EXPECT_EQ(s.end(), raw.size() + l_zstd.len + mv.size());
}

TEST(PayloadStoreTest, UnreadableRecordsReadAsAbsent) {
  PayloadStore s;
  const std::string mv = mvbin::encode(json::parse(R"({"x":1})"), s.field_table, false);
  std::string bad_crc = mv;
  // Changing the last byte leaves the length and the leading byte as they were, so only the
  // checksum can tell.
  bad_crc.back() ^= 1;
  std::string over_cap(1, static_cast<char>(kRecordZstd));
  // Decompresses to one byte more than the cap and must be refused; the record built next reaches
  // the cap exactly and must be read.
  ASSERT_TRUE(zstd_compress_append(object_text(kDecompressCap + 1), over_cap));
  std::string at_cap(1, static_cast<char>(kRecordZstd));
  ASSERT_TRUE(zstd_compress_append(object_text(kDecompressCap), at_cap));
  // The hex escape ends at `g`, which is no hex digit, so the string is the byte 1 followed by
  // "garbage".
  std::string bad_frame = "\x01garbage";
  std::string cut_frame = at_cap.substr(0, at_cap.size() / 2);
  // An mvbin value naming a field id the (empty) table of another store lacks.
  PayloadStore other;

  // The explicit length keeps the zero bytes; built from the literal alone, the string would end
  // at the first of them.
  const PayloadLoc short_mv = s.append(std::string("\x02\x00\x00\x00", 4));
  const PayloadLoc crc = s.append(bad_crc);
  const PayloadLoc cap = s.append(over_cap);
  const PayloadLoc ok_cap = s.append(at_cap);
  const PayloadLoc frame = s.append(bad_frame);
  const PayloadLoc cut = s.append(cut_frame);
  const PayloadLoc garbage = s.append(R"({"a":1} trailing)");
  const PayloadLoc good_mv = s.append(mv);
  // Pads the other store with blanks so that its copy of the record starts at the same offset as
  // in `s`. good_mv then names the same bytes in both stores, and only the field table differs.
  other.append(std::string(s.end() - mv.size(), ' '));
  other.append(mv);

  for (const PayloadLoc& l : {short_mv, crc, cap, frame, cut}) {
    EXPECT_FALSE(s.get(l).has_value()) << l.offset;
    EXPECT_FALSE(s.get_raw(l).has_value()) << l.offset;
  }
  EXPECT_TRUE(s.get(ok_cap).has_value());
  EXPECT_EQ(s.get_raw(ok_cap)->size(), kDecompressCap);
  // Raw text followed by garbage: not JSON, but handed out as stored.
  EXPECT_FALSE(s.get(garbage).has_value());
  EXPECT_EQ(*s.get_raw(garbage), R"({"a":1} trailing)");
  EXPECT_FALSE(other.get(good_mv).has_value());
  EXPECT_TRUE(s.get(good_mv).has_value());
}

// The two records take 2 and 7 bytes, so `n` is 9. From offset 2, a length of 7 ends exactly at 9
// and is served, while 8 would end at 10 and is absent.
TEST(PayloadStoreTest, MemoryLocations) {
  PayloadStore s;
  s.append("{}");
  s.append("{\"a\":2}");
  const uint64_t n = s.end();
  EXPECT_EQ(s.get_raw_at(1000, 0), std::string());   // length 0: empty, anywhere
  // A read of length 0 yields empty text, which is not JSON, so get is absent where get_raw gives
  // an empty string.
  EXPECT_FALSE(s.get(1000, 0).has_value());
  EXPECT_EQ(s.get_raw(1000, 0), std::string());
  EXPECT_EQ(s.get_raw_at(2, n - 2), "{\"a\":2}");      // ends exactly at the end
  EXPECT_FALSE(s.get_raw_at(2, n - 1).has_value());   // one byte past
  // The sum would wrap round to 1 and pass a plain comparison with the end.
  EXPECT_FALSE(s.get_raw_at(~uint64_t{0}, 2).has_value());  // offset + length overflows
  EXPECT_EQ(s.borrow(0, 2), std::string_view("{}"));
}

// The memory store keeps every record readable while it grows through many
// remappings, after a move, and after keep_only packs a subset.
TEST(PayloadStoreTest, MemoryGrowthMoveAndKeepOnly) {
  PayloadStore s;
  std::vector<std::string> texts;
  std::vector<PayloadLoc> locs;
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 20 to 719 bytes, 1,058,500 in all, and neighbouring records use different
    // letters, so a read at a wrong offset shows up as a wrong text.
    texts.push_back(object_text(static_cast<size_t>(20 + i % 700), static_cast<char>('a' + i % 26)));
    locs.push_back(s.append(texts.back()));
  }
  PayloadStore moved = std::move(s);
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(*moved.get_raw(locs[i]), texts[i]) << i;
  std::vector<PayloadLoc> kept;
  std::vector<std::string> kept_texts;
  for (size_t i = 0; i < texts.size(); i += 3) {
    kept.push_back(locs[i]);
    kept_texts.push_back(texts[i]);
  }
  kept.push_back({moved.end() + 5, 4});  // outside: stays outside
  // Rewrites the locations in place. The survivors are packed from offset 0 in the order given, so
  // each new offset is the sum of the lengths before it.
  moved.keep_only(kept);
  EXPECT_EQ(kept.back().offset, UINT64_MAX);
  uint64_t total = 0;
  // Runs over the texts and not over `kept`, which holds one more entry: the location outside the
  // store, already checked.
  for (size_t i = 0; i < kept_texts.size(); ++i) {
    EXPECT_EQ(kept[i].offset, total);
    total += kept[i].len;
    ASSERT_EQ(*moved.get_raw(kept[i]), kept_texts[i]) << i;
  }
  EXPECT_EQ(moved.end(), total);
  // Appending has to continue right behind the packed records and not at the old end.
  PayloadLoc after = moved.append("{\"z\":1}");
  EXPECT_EQ(after.offset, total);
  EXPECT_EQ(*moved.get_raw(after), "{\"z\":1}");
}

// The first record takes 11 bytes, so the batch of 7, 9 and 11 bytes lands at offsets 11, 18 and
// 27. The three go out in a single write, and an empty batch makes none.
TEST(PayloadStoreTest, BatchAppend) {
  testutil::ScratchDir dir;
  PayloadStore s = PayloadStore::open_file(dir.file("payloads.bin"));
  s.append("{\"first\":1}");
  const uint64_t e = s.end();
  const std::vector<std::string> texts = {"{\"a\":1}", "{\"bb\":22}", "{\"ccc\":333}"};
  std::vector<PayloadLoc> locs;
  {
    HookGuard hook;
    locs = s.append_batch(texts);
    EXPECT_EQ(g_writes.load(), 1);
    EXPECT_TRUE(s.append_batch(std::vector<std::string>{}).empty());
    EXPECT_EQ(g_writes.load(), 1);
  }
  ASSERT_EQ(locs.size(), 3u);
  EXPECT_EQ(locs[0], (PayloadLoc{e, 7}));
  EXPECT_EQ(locs[1], (PayloadLoc{e + 7, 9}));
  EXPECT_EQ(locs[2], (PayloadLoc{e + 16, 11}));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*s.get_raw(locs[i]), texts[i]);

  PayloadStore m;
  m.compress = true;
  const std::vector<std::string> mixed = {object_text(3000), "{}", object_text(4000, 'b')};
  auto ml = m.append_batch(mixed);
  // With compression on, offsets advance by the stored lengths, not by the longer text lengths.
  EXPECT_EQ(ml[1].offset, ml[0].len);
  EXPECT_EQ(ml[2].offset, ml[0].len + ml[1].len);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*m.get_raw(ml[i]), mixed[i]);
}

TEST(PayloadStoreTest, FileReopenReadsThroughMapThenPread) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("payloads.bin");
  std::vector<PayloadLoc> locs;
  {
    PayloadStore s = PayloadStore::open_file(path);
    EXPECT_TRUE(s.is_file());
    for (int i = 0; i < 50; ++i) locs.push_back(s.append("{\"i\":" + std::to_string(i) + "}"));
    // Appended after open: not in any mapping, read by positioned reads.
    EXPECT_FALSE(s.borrow(locs[3].offset, locs[3].len).has_value());
    EXPECT_EQ(*s.get_raw(locs[3]), "{\"i\":3}");
  }
  // Ten records of 7 bytes and forty of 8 make 390. The size is taken after the first store has
  // closed and tells open_existing where the records end.
  const uint64_t n = *file_size(path);
  PayloadStore s = PayloadStore::open_existing(path, n);
  EXPECT_EQ(s.end(), n);
  EXPECT_EQ(s.resident_bytes().size(), n);
  // Present at open: served from the mapping without a copy.
  auto view = s.borrow(locs[7].offset, locs[7].len);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, "{\"i\":7}");
  EXPECT_EQ(json::to_string(*s.get(locs[49])), "{\"i\":49}");

  const PayloadLoc later = s.append(R"({"later":true})");
  EXPECT_EQ(later.offset, n);
  EXPECT_FALSE(s.borrow(later.offset, later.len).has_value());
  EXPECT_EQ(json::to_string(*s.get(later)), R"({"later":true})");
  // Ranges past the end of the file, whatever length a damaged entry
  // claims, read as absent without reserving that length.
  EXPECT_FALSE(s.get_raw_at(n, 0xFFFFFFFFu).has_value());
  EXPECT_FALSE(s.get(n + 100, 10).has_value());

  // open_file empties an existing file.
  PayloadStore fresh = PayloadStore::open_file(path);
  EXPECT_EQ(fresh.end(), 0u);
  EXPECT_EQ(*file_size(path), 0u);
}

TEST(PayloadStoreTest, WriteFailuresAreFatal) {
  testutil::ScratchDir dir;
  PayloadStore s = PayloadStore::open_file(dir.file("payloads.bin"));
  // Written before the hook is installed, so the store already holds 2 bytes when the failures
  // begin.
  s.append("{}");
  HookGuard hook;
  g_fail = true;
  try {
    s.append("{\"a\":1}");
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "morvane: payload disk write failed");
  }
  try {
    s.append_batch(std::vector<std::string>{"{}", "{}"});
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "morvane: payload batch write failed");
  }
  g_fail = false;
  // Nothing moved: the next record goes where the failed one would have.
  EXPECT_EQ(s.append("{\"b\":2}").offset, 2u);
}

// A cache over a fixed string that counts its calls. It answers absent when the offset is at or
// past the end, and cuts a range short when only its tail lies outside.
class FakeCache : public PayloadCache {
 public:
  explicit FakeCache(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::string> get_raw_at(uint64_t offset, uint64_t len) override {
    ++calls;
    if (len == 0) return std::string();
    if (offset >= bytes_.size()) return std::nullopt;
    return bytes_.substr(offset, len);
  }
  int calls = 0;

 private:
  std::string bytes_;
};

TEST(PayloadStoreTest, RemoteIsReadOnly) {
  auto cache = std::make_unique<FakeCache>(R"({"a":1}{"b":2})");
  // Ownership moves into the store on the next line; this pointer stays good for reading the
  // counter as long as the store lives.
  FakeCache* raw = cache.get();
  PayloadStore s = PayloadStore::remote(std::move(cache));
  EXPECT_EQ(s.kind(), PayloadStore::Kind::Remote);
  EXPECT_EQ(*s.get_raw(7, 7), R"({"b":2})");
  EXPECT_EQ(json::to_string(*s.get(0, 7)), R"({"a":1})");
  EXPECT_FALSE(s.get(20, 3).has_value());
  // Three reads, three calls: each goes to the cache once, including the one that finds nothing.
  EXPECT_EQ(raw->calls, 3);
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) s.append("{}");
      else s.append_batch(std::vector<std::string>{"{}"});
      FAIL() << "no error";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "morvane: cannot write to remote payload store (read-only)");
    }
  }
}

TEST(PayloadStoreTest, RecordOverFourGiBIsRefused) {
  // Address space only: nothing reads these bytes, since the length is
  // checked before a record is built or written.
  const size_t len = size_t{1} << 32;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(p), len);
  PayloadStore s;
  s.append("{}");
  EXPECT_THROW(s.append(huge), Error);
  // The small record comes first, so a batch that stored records while still checking them would
  // leave it behind; the end must stay at 2.
  const std::string_view batch[] = {"{}", huge};
  EXPECT_THROW(s.append_batch(std::span<const std::string_view>(batch)), Error);
  EXPECT_EQ(s.end(), 2u);  // nothing of either call was stored
  ::munmap(p, len);
}

}  // namespace
}  // namespace morvane::storage
