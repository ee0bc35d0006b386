/*
 * Exercises the block cache against a fake object store, checking both the bytes returned and the
 * requests made for them. A fixture holds the expected bytes and the store, which logs each
 * fetched range, so a test can tell whether a read came from RAM, from a spill file or from the
 * store. Spill tests add a temporary directory and shrink the RAM budget to force evictions. The
 * expected counts depend on the exact order of reads, since each read can evict a block.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/file.h"
#include "engine/cache.h"
#include "fake_object_store.h"

namespace morvane {
namespace {

using engine::cache::BlockCache;
using engine::cache::kBlockSize;
using testing::FakeStore;

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/morvane-cache-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Tests declare their TempDir before any cache that uses it, so the cache is destroyed first and
  // the directory goes last.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An object of `size` bytes whose byte i is (i * 7 + i / 65536) mod 251,
// so every block differs.
std::string object_bytes(uint64_t size) {
  std::string s(size, '\0');
  // The block number shifts the pattern: blocks 0, 1 and 2 start with bytes 0, 176 and 101. A
  // block served in place of another therefore shows up as wrong data.
  for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / kBlockSize) % 251);
  return s;
}

// The fixture keeps its own copy of the bytes, so they remain the expected content when a test
// replaces the stored object.
struct Fixture {
  explicit Fixture(uint64_t size) : bytes(object_bytes(size)) {
    store = std::make_shared<FakeStore>();
    store->objects["db/payloads.bin"] = bytes;
  }
  // Every cache made here shares one store, so the requests of successive caches add up in
  // store->ranges.
  BlockCache cache(uint64_t disk_budget = 0) {
    auto c = BlockCache::create(store, "db", "payloads.bin", bytes.size(), disk_budget);
    // Set before with_cache_dir takes the cache, since the directory's block files are kept or
    // dropped by this text.
    c.origin = "fake\ndb/payloads.bin\n1\n" + std::to_string(bytes.size()) + "\n";
    return c;
  }
  std::string bytes;
  std::shared_ptr<FakeStore> store;
};

TEST(BlockCache, ReadsAcrossBlocksWithOneRequestPerBlock) {
  Fixture f(3 * kBlockSize + 100);
  BlockCache c = f.cache();
  EXPECT_EQ(c.path, "db/payloads.bin");
  // Bytes 65530 to 65539 straddle the boundary at 65536: six come from block 0 and four from block
  // 1.
  auto got = c.get_raw_at(65530, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, f.bytes.substr(65530, 10));
  // Blocks are stamped in reading order, one tick apart.
  EXPECT_EQ(c.lru.at(0) + 1, c.lru.at(1));
  ASSERT_EQ(f.store->ranges.size(), 2u);
  // Logged ranges are half-open: the end is the first byte not fetched.
  EXPECT_EQ(f.store->ranges[0], std::make_pair(uint64_t{0}, kBlockSize));
  EXPECT_EQ(f.store->ranges[1], std::make_pair(kBlockSize, 2 * kBlockSize));
  // Held blocks cost no request; the last block is short.
  EXPECT_EQ(*c.get_raw_at(0, 2 * kBlockSize), f.bytes.substr(0, 2 * kBlockSize));
  // Only 10 bytes remain after this offset, so a request for 50 returns those 10.
  EXPECT_EQ(*c.get_raw_at(3 * kBlockSize + 90, 50), f.bytes.substr(3 * kBlockSize + 90));
  EXPECT_EQ(f.store->ranges.size(), 3u);
  EXPECT_EQ(f.store->ranges[2], std::make_pair(3 * kBlockSize, 3 * kBlockSize + 100));
  // Blocks 0, 1 and 3 are held, the last counted at its real 100 bytes. Block 2 was never read.
  EXPECT_EQ(c.ram_bytes, 2 * kBlockSize + 100);

  struct Case {
    uint64_t offset, len;
    std::optional<std::string> want;
  };
  const uint64_t end = f.bytes.size();
  // An empty read succeeds even past the end, a non-empty one starting at or past the end gives
  // nullopt, and one that starts inside is clipped to the end.
  for (const Case& k : {Case{end + 5, 0, std::string()}, Case{end, 1, std::nullopt},
                        Case{end - 3, 100, f.bytes.substr(end - 3)}, Case{1 << 30, 4, std::nullopt}}) {
    EXPECT_EQ(c.get_raw_at(k.offset, k.len), k.want) << k.offset << " " << k.len;
  }
}

TEST(BlockCache, EmptyObjectMakesNoRequest) {
  Fixture f(0);
  BlockCache c = f.cache();
  EXPECT_EQ(c.get_raw_at(0, 10), std::nullopt);
  EXPECT_EQ(c.get_raw_at(0, 0), std::string());
  EXPECT_TRUE(f.store->ranges.empty());
}

TEST(BlockCache, RamBudgetZeroKeepsOneBlock) {
  Fixture f(4 * kBlockSize);
  BlockCache c = f.cache();
  // The block just read stays even when it exceeds the budget, so a read can always be served.
  c.ram_budget = 0;
  for (uint64_t b : {0, 1, 2, 1}) {
    EXPECT_EQ(*c.get_raw_at(b * kBlockSize + 7, 9), f.bytes.substr(b * kBlockSize + 7, 9));
    EXPECT_EQ(c.ram.size(), 1u);
    EXPECT_TRUE(c.ram.contains(b));
  }
  // The second read of block 1 fetches again, because block 2 had pushed it out and there is no
  // spill directory.
  EXPECT_EQ(f.store->ranges.size(), 4u);
}

TEST(BlockCache, FailureMidReadThrowsAndCachesNothingOfTheFailedBlock) {
  Fixture f(3 * kBlockSize);
  BlockCache c = f.cache();
  // Failures are keyed by the start of the range, so only the fetch of block 1 fails.
  f.store->fail_ranges.insert(kBlockSize);
  try {
    // The read spans blocks 0 to 2. Block 0 arrives before the failure and stays cached.
    c.get_raw_at(100, 2 * kBlockSize);
    ADD_FAILURE() << "a failed fetch read as data";
  } catch (const IoError& e) {
    // The message gives an inclusive last byte, one less than the end of the requested range.
    EXPECT_EQ(std::string(e.what()), "fetching payloads.bin (bytes 65536-131071): injected");
  }
  EXPECT_TRUE(c.ram.contains(0));
  EXPECT_FALSE(c.ram.contains(1));
  EXPECT_EQ(c.ram_bytes, kBlockSize);
  f.store->fail_ranges.clear();
  // The failure is not remembered: the same read succeeds once the store recovers.
  EXPECT_EQ(*c.get_raw_at(100, 2 * kBlockSize), f.bytes.substr(100, 2 * kBlockSize));
}

// Once pinned, every block must come from the object the first one came
// from: one replaced in the store (same length, other bytes; or another
// length) fails the fetch, and blocks already held go on being served.
TEST(BlockCache, APinnedObjectReplacedInTheStoreIsAnError) {
  for (const bool same_length : {true, false}) {
    Fixture f(3 * kBlockSize);
    BlockCache c = f.cache();
    c.pin();
    ASSERT_EQ(f.store->ranges.size(), 1u);
    // Pinning costs a one-byte request, which is enough to learn the object's etag.
    EXPECT_EQ(f.store->ranges[0], std::make_pair(uint64_t{0}, uint64_t{1}));
    EXPECT_EQ(c.etag, FakeStore::etag_of(f.bytes));
    EXPECT_EQ(*c.get_raw_at(5, 10), f.bytes.substr(5, 10));
    std::string other = f.bytes;
    // One flipped bit in block 2, which has not been fetched yet, is enough to make the etag
    // differ.
    other[2 * kBlockSize] ^= 1;
    if (!same_length) other.pop_back();
    f.store->objects["db/payloads.bin"] = other;
    try {
      c.get_raw_at(2 * kBlockSize, 10);
      ADD_FAILURE() << "a block of another object was served";
    } catch (const IoError& e) {
      // The range ends at 196607 even when the new object is a byte shorter, as the cache goes by
      // the size it was created with.
      EXPECT_EQ(std::string(e.what()), "fetching payloads.bin (bytes 131072-196607): changed");
    }
    EXPECT_EQ(*c.get_raw_at(5, 10), f.bytes.substr(5, 10));
  }
}

TEST(BlockCache, SpillDirectoryServesEvictedBlocksWithoutARequest) {
  TempDir d;
  Fixture f(3 * kBlockSize);
  BlockCache c = BlockCache::with_cache_dir(f.cache(1 << 20), d.path());
  // Room for one block but not two, so each switch between blocks evicts the other.
  c.ram_budget = kBlockSize + 10;
  for (uint64_t b : {0, 1, 0}) EXPECT_EQ(*c.get_raw_at(b * kBlockSize, 4), f.bytes.substr(b * kBlockSize, 4));
  // Reading block 1 spilled block 0, and the third read took block 0 back from its file.
  EXPECT_EQ(f.store->ranges.size(), 2u);
  EXPECT_EQ(read_file(join_path(d.path(), "0.blk")), f.bytes.substr(0, kBlockSize));
  EXPECT_EQ(read_file(join_path(d.path(), "1.blk")), f.bytes.substr(kBlockSize, kBlockSize));
  // Block 0 is in RAM and on disk; evicting it again rewrites its file once.
  EXPECT_TRUE(c.ram.contains(0) && c.disk.contains(0));
  EXPECT_EQ(*c.get_raw_at(kBlockSize, 4), f.bytes.substr(kBlockSize, 4));
  EXPECT_EQ(c.disk.size(), 2u);
  // Spilling block 0 a second time must not count its bytes twice.
  EXPECT_EQ(c.disk_bytes, 2 * kBlockSize);
  EXPECT_EQ(f.store->ranges.size(), 2u);
}

TEST(BlockCache, SpillBudgetZeroKeepsOnlyTheNewestSpill) {
  TempDir d;
  Fixture f(5 * kBlockSize);
  BlockCache c = BlockCache::with_cache_dir(f.cache(0), d.path());
  c.ram_budget = kBlockSize;
  // Each read evicts the block before it, so blocks 0 to 3 are spilled in turn.
  for (uint64_t b = 0; b < 5; ++b) c.get_raw_at(b * kBlockSize, 1);
  // Block 4 in RAM, block 3 its newest spill; the older spills were pruned.
  EXPECT_EQ(c.disk.size(), 1u);
  EXPECT_TRUE(c.disk.contains(3));
  EXPECT_TRUE(path_exists(join_path(d.path(), "3.blk")));
  for (uint64_t b : {0, 1, 2}) EXPECT_FALSE(path_exists(join_path(d.path(), std::to_string(b) + ".blk")));
}

TEST(BlockCache, DirectoryFilesAreAdoptedOnlyForTheSameObjectAndLength) {
  TempDir d;
  // Ten blocks, 0 to 9, the last one 65530 bytes long.
  Fixture f(10 * kBlockSize - 6);
  // The first open records the object's origin.
  BlockCache::with_cache_dir(f.cache(), d.path());
  const std::string full(kBlockSize, 'z');
  for (const char* name : {"7.blk", "7.tmp", "x.blk", "+8.blk", "5.blk", "12.blk", "blk", ".blk", "+.blk"}) {
    File::create(join_path(d.path(), name)).write_all(full);
  }
  File::create(join_path(d.path(), "5.blk")).write_all("short");  // a crash mid-write
  // Adopted because its length matches the short last block; a full-size file would not fit here.
  File::create(join_path(d.path(), "9.blk")).write_all(std::string(kBlockSize - 6, 'z'));
  // The number is too large for 64 bits, so the name stands for no block.
  File::create(join_path(d.path(), "99999999999999999999999.blk")).write_all(full);
  BlockCache c = BlockCache::with_cache_dir(f.cache(), d.path());
  EXPECT_EQ(c.disk.size(), 3u);
  for (uint64_t b : {7, 8, 9}) EXPECT_TRUE(c.disk.contains(b)) << b;
  // Ticks follow the (sorted) listing: "+8.blk", "7.blk", "9.blk".
  EXPECT_EQ(c.lru.at(8), 1u);
  EXPECT_EQ(c.lru.at(7), 2u);
  EXPECT_EQ(c.lru.at(9), 3u);
  EXPECT_EQ(c.disk_bytes, 3 * kBlockSize - 6);
  EXPECT_FALSE(path_exists(join_path(d.path(), "5.blk")));
  EXPECT_FALSE(path_exists(join_path(d.path(), "12.blk")));  // past the object's end
  EXPECT_TRUE(path_exists(join_path(d.path(), "x.blk")));
  // The object has other bytes here, so "zzz" can only come from the adopted file.
  EXPECT_EQ(*c.get_raw_at(7 * kBlockSize, 3), "zzz");
  EXPECT_TRUE(f.store->ranges.empty());

  // Another object (a re-upload: new generation) drops every block file.
  auto other = f.cache();
  other.origin = "fake\ndb/payloads.bin\n2\n" + std::to_string(f.bytes.size()) + "\n";
  BlockCache o = BlockCache::with_cache_dir(std::move(other), d.path());
  EXPECT_TRUE(o.disk.empty());
  EXPECT_FALSE(path_exists(join_path(d.path(), "7.blk")));
  EXPECT_EQ(*o.get_raw_at(7 * kBlockSize, 3), f.bytes.substr(7 * kBlockSize, 3));
}

TEST(BlockCache, SpillFileReadBackAtTheWrongLengthIsFetchedAgain) {
  TempDir d;
  Fixture f(3 * kBlockSize);
  BlockCache c = BlockCache::with_cache_dir(f.cache(1 << 20), d.path());
  c.ram_budget = kBlockSize;
  c.get_raw_at(0, 1);
  c.get_raw_at(kBlockSize, 1);
  ASSERT_TRUE(c.disk.contains(0));
  // Three bytes where 65536 are expected, changed while the cache still lists the block as
  // spilled.
  File::create(join_path(d.path(), "0.blk")).write_all("cut");
  EXPECT_EQ(*c.get_raw_at(10, 5), f.bytes.substr(10, 5));
  // One request each for blocks 0 and 1, and a third for block 0 after its file was rejected.
  EXPECT_EQ(f.store->ranges.size(), 3u);
}

TEST(BlockCache, UncreatableDirectoryIsRefused) {
  TempDir d;
  File::create(join_path(d.path(), "file")).write_all("x");
  Fixture f(10);
  try {
    // The path runs through a regular file, so the directory cannot be created.
    BlockCache::with_cache_dir(f.cache(), join_path(d.path(), "file/payloads"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("creating cache dir: ")) << e.what();
  }
}

}  // namespace
}  // namespace morvane
