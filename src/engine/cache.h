// The payload block cache of remote mode: byte ranges of the remote
// "payloads.bin", fetched in blocks of 65,536 bytes by ranged GETs and kept
// in a RAM tier bounded in bytes, with an optional spill directory bounded in
// bytes. Eviction removes the least recently touched block; recency is a
// counter of block touches.
//
// Block b covers object bytes [b * 65536, min(file_size, (b + 1) * 65536)).
// Every block comes from one version of the object: the one pin() read,
// named by its entity tag. A fetch that meets another version (the
// object was replaced in the bucket), or whose answer names none, fails
// rather than mix the two.
// Spill files: "<dir>/<b>.blk" (b in decimal) holding exactly the block's
// bytes, written directly (no temporary name, no sync: a lost or short file
// only costs a fetch). The directory also holds "origin", naming the object
// the blocks came from (store location, key, manifest generation, size,
// entity tag); a directory whose "origin" differs loses its block files when
// opened, and a block file is only ever used at its block's exact length.
//
// Invariants: ram_bytes is the sum of the lengths in ram; disk_bytes the sum
// of the sizes in disk; a block may be in both (a spilled block read back
// keeps its file); lru keeps the last tick of every block ever touched, and
// loses an entry only with its deleted spill file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "engine/object_store.h"
#include "storage/payload_store.h"

namespace morvane::engine::cache {

inline constexpr uint64_t kBlockSize = 65536;
inline constexpr uint64_t kDefaultRamBudget = 268435456;

class BlockCache final : public storage::PayloadCache {
 public:
  // A cache of object `name` under `prefix`, `file_size` bytes long, with a
  // spill budget (used once a directory is set). Throws Error "curl init: …".
  static BlockCache create(remote::StoreHandle store, std::string_view prefix, std::string_view name,
                           uint64_t file_size, uint64_t disk_budget);
  // Sets the spill directory (created when missing) and registers its block
  // files. Throws Error "creating cache dir: …".
  static BlockCache with_cache_dir(BlockCache cache, const std::string& dir);

  BlockCache(BlockCache&&) noexcept = default;
  BlockCache& operator=(BlockCache&&) noexcept = default;

  // Bytes [offset, offset + len) clipped at file_size; empty for len 0; none
  // at or past the end. A block that cannot be fetched throws IoError
  // (nothing of the failed block is cached): a document the server does not
  // give is no absent document.
  std::optional<std::string> get_raw_at(uint64_t offset, uint64_t len) override;
  // Drops the blocks of bytes [offset, offset + len) from RAM and removes
  // their spill files.
  void forget(uint64_t offset, uint64_t len) override;
  void insert_ram(uint64_t block, std::string bytes);
  // One ranged GET of [start, end) of the pinned object. Throws IoError
  // "fetching <name> (bytes <start>-<end - 1>): …" on any failure, a changed
  // object included.
  std::string get_block(uint64_t start, uint64_t end);
  // Reads the object's first byte, which ties every later fetch to the
  // object it came from: its entity tag goes with each ranged GET (and must
  // come back), and its size must be file_size. An answer without an entity
  // tag is refused, here and at every later fetch: nothing would tell a
  // replaced object from this one. Nothing to do for an empty object.
  // Throws as get_block.
  void pin();

  // The exact length of block b (0 past the end).
  uint64_t block_len(uint64_t b) const;

  remote::StoreHandle store;
  std::string name;  // the object's name under the prefix, for messages
  std::string path;
  remote::Runtime runtime;
  absl::flat_hash_map<uint64_t, std::string> ram;
  std::optional<std::string> cache_dir;
  absl::flat_hash_map<uint64_t, uint32_t> disk;
  absl::flat_hash_map<uint64_t, uint64_t> lru;
  uint64_t file_size = 0;
  // The entity tag of the object read (set by pin; empty: any).
  std::string etag;
  uint64_t ram_bytes = 0;
  uint64_t ram_budget = kDefaultRamBudget;
  uint64_t disk_bytes = 0;
  uint64_t disk_budget = 0;
  uint64_t tick = 0;
  // What the spill files belong to; set before with_cache_dir.
  std::string origin;

 private:
  BlockCache(remote::StoreHandle s, std::string object, std::string key, remote::Runtime rt)
      : store(std::move(s)), name(std::move(object)), path(std::move(key)), runtime(std::move(rt)) {}
  std::string block_file(uint64_t b) const;
  void spill(uint64_t victim, std::string bytes);
};

// The block index of a spill file name ("<digits>.blk", an optional leading
// "+"), or none.
std::optional<uint64_t> block_of_file_name(std::string_view name);

}  // namespace morvane::engine::cache
