/*
 * Serves byte ranges of one remote object from fixed-size blocks. A read looks for each block in
 * RAM, then in the spill directory, and last fetches it from the store; whatever was not in RAM is
 * put there, and the blocks this pushes out go to disk when a directory is set. Both tiers choose
 * what to drop by the ticks in lru, which a read advances for every block it touches. The first
 * successful fetch fixes etag, and later fetches ask for that version. The origin field must be
 * set before with_cache_dir, which compares it with the directory's own record.
 */
#include "engine/cache.h"

#include <sys/stat.h>

#include <charconv>

#include "common/errors.h"
#include "common/file.h"
#include "common/utf8.h"

namespace morvane::engine::cache {

namespace {

constexpr const char* kOriginFile = "origin";

}  // namespace

std::optional<uint64_t> block_of_file_name(std::string_view name) {
  if (!name.ends_with(".blk")) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - 4);
  // A sign and leading zeros do not change the number: "7.blk", "+7.blk" and "007.blk" all give 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The text is all digits by now, so what fails here is a number too large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

BlockCache BlockCache::create(remote::StoreHandle store, std::string_view prefix, std::string_view name,
                              uint64_t file_size, uint64_t disk_budget) {
  BlockCache c(std::move(store), std::string(name), remote::object_key(prefix, name), remote::Runtime::create());
  c.file_size = file_size;
  c.disk_budget = disk_budget;
  return c;
}

uint64_t BlockCache::block_len(uint64_t b) const {
  // The division rounds up to the number of blocks. With file_size 100000 there are 2: block 0 has
  // 65536 bytes, block 1 has 100000 - 65536 = 34464, and block 2 gives 0. The test also keeps the
  // subtraction below from wrapping.
  if (b >= (file_size + kBlockSize - 1) / kBlockSize) return 0;
  const uint64_t start = b * kBlockSize;
  return std::min(kBlockSize, file_size - start);
}

// Needs cache_dir to be set. The callers reach it only for blocks listed in disk or from a spill,
// and neither occurs without a directory.
std::string BlockCache::block_file(uint64_t b) const { return join_path(*cache_dir, std::to_string(b) + ".blk"); }

BlockCache BlockCache::with_cache_dir(BlockCache c, const std::string& dir) {
  try {
    create_dirs(dir);
  } catch (const Error& e) {
    throw IoError(std::string("creating cache dir: ") + e.what());
  }
  // Blocks of another object (a reused directory, a re-upload) must not be
  // served: without a matching origin every block file goes.
  const std::string origin_path = join_path(dir, kOriginFile);
  bool same_origin = false;
  try {
    auto text = read_file_if_exists(origin_path);
    same_origin = text && *text == c.origin;
  } catch (const Error&) {
  }
  std::vector<std::string> names;
  try {
    names = list_dir(dir);
  } catch (const Error&) {
  }
  for (const auto& raw : names) {
    // The lossy text serves only to read the number; the path is built from the raw name, so it
    // names the file that was listed.
    auto b = block_of_file_name(utf8::to_lossy(raw));
    if (!b) continue;
    const std::string file = join_path(dir, raw);
    struct stat st;
    // lstat does not follow links, so a symbolic link named like a block fails the S_ISREG test
    // below instead of standing in for a block.
    if (::lstat(file.c_str(), &st) != 0) continue;
    // A short file left by a crash would be served short forever.
    if (!same_origin || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != c.block_len(*b)) {
      try {
        remove_file_if_exists(file);
      } catch (const Error&) {
      }
      continue;
    }
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    // Two names can give the same block number, so the size counted for the first is taken off
    // before the second is added; otherwise disk_bytes would exceed the sum of disk.
    if (auto old = c.disk.find(*b); old != c.disk.end()) c.disk_bytes -= old->second;
    c.disk[*b] = size;
    c.disk_bytes += size;
    // Files found here get ticks in listing order, all lower than those of later reads, so they
    // count as older than any block read after opening.
    c.lru[*b] = ++c.tick;
  }
  // Written only after the old blocks were dealt with: a crash during the loop leaves the old
  // origin or none, and the next open discards the block files again.
  if (!same_origin) {
    try {
      write_atomic(dir, kOriginFile, c.origin);
    } catch (const Error&) {
      // The next open finds no matching origin and starts afresh again.
    }
  }
  c.cache_dir = dir;
  return c;
}

std::string BlockCache::get_block(uint64_t start, uint64_t end) {
  // While etag is empty this accepts whichever version answers; once it is set, another version
  // comes back as a failure. The range must not be empty, since the messages below print end - 1.
  remote::GetResult r = store->get_range(runtime, path, start, end, remote::ObjectVersion{etag, file_size});
  if (!r.ok()) {
    throw IoError("fetching " + name + " (bytes " + std::to_string(start) + "-" + std::to_string(end - 1) +
                  "): " + r.error);
  }
  if (r.etag.empty()) {
    throw IoError("fetching " + name + " (bytes " + std::to_string(start) + "-" + std::to_string(end - 1) +
                  "): the answer carries no ETag, so an object replaced meanwhile could not be told from this "
                  "one; remote mode needs a server that sends the ETag of every object");
  }
  if (etag.empty()) etag = std::move(r.etag);
  return std::move(r.body);
}

void BlockCache::forget(uint64_t offset, uint64_t len) {
  // Without this, offset 0 and length 0 would make offset + len - 1 wrap around, and the loop
  // would run over a huge range of blocks.
  if (len == 0) return;
  // The shift by 16 divides by the block size, and the last byte is included: offset 65530 with
  // length 10 ends at byte 65539 and so drops blocks 0 and 1.
  for (uint64_t b = offset >> 16; b <= (offset + len - 1) >> 16; ++b) {
    if (auto it = ram.find(b); it != ram.end()) {
      ram_bytes -= it->second.size();
      ram.erase(it);
    }
    if (auto d = disk.find(b); d != disk.end()) {
      try {
        remove_file_if_exists(block_file(b));
      } catch (const Error&) {
        // Refused at its next read only if its length is wrong; it is no
        // longer listed, so it is never read.
      }
      disk_bytes -= d->second;
      disk.erase(d);
    }
  }
}

void BlockCache::pin() {
  // The byte itself is dropped; the call matters because get_block stores the entity tag. An empty
  // object has no byte to ask for.
  if (file_size != 0) get_block(0, 1);
}

std::optional<std::string> BlockCache::get_raw_at(uint64_t offset, uint64_t len) {
  // Tested before the offset, so a length of 0 gives an empty string even past the end of the
  // object.
  if (len == 0) return std::string();
  if (offset >= file_size) return std::nullopt;
  uint64_t remaining = std::min(len, file_size - offset);
  std::string out;
  // A damaged record length must not reserve more than is fetched.
  out.reserve(std::min(remaining, 4 * kBlockSize));
  uint64_t o = offset;
  std::string fetched;
  while (remaining > 0) {
    const uint64_t b = o >> 16;
    const uint64_t p = o & (kBlockSize - 1);
    // Touched before the block is loaded, so that a spill caused by inserting it sees this block
    // as the newest and picks another file first where it can.
    lru[b] = ++tick;
    const std::string* bytes = nullptr;
    if (auto it = ram.find(b); it != ram.end()) {
      bytes = &it->second;
    } else {
      bool from_disk = false;
      if (cache_dir && disk.contains(b)) {
        try {
          fetched = read_file(block_file(b));
          // A file that is unreadable or of the wrong length is not an error; the block is fetched
          // from the store instead.
          from_disk = fetched.size() == block_len(b);
        } catch (const Error&) {
        }
      }
      if (!from_disk) {
        const uint64_t start = b * kBlockSize;
        fetched = get_block(start, std::min(file_size, start + kBlockSize));
      }
      // insert_ram receives a copy, so fetched stays valid for the append below. A failed fetch
      // has thrown before this point and leaves no entry in RAM.
      insert_ram(b, fetched);
      bytes = &fetched;
    }
    if (p >= bytes->size()) break;
    // Takes what is left of the request or of the block, whichever is less. Offset 65530 with
    // length 10 in an object of 100000 bytes gives 6 bytes from block 0, then 4 from the start of
    // block 1.
    const uint64_t k = std::min<uint64_t>(bytes->size(), p + std::min(remaining, kBlockSize - p)) - p;
    out.append(*bytes, p, k);
    o += k;
    remaining -= k;
  }
  return out;
}

// Writes a block that insert_ram has already taken out of RAM to its file, first deleting the
// files of the least recently touched blocks until the new one fits the budget. A failed write is
// swallowed, since the block can be fetched again.
void BlockCache::spill(uint64_t victim, std::string bytes) {
  const uint64_t v = bytes.size();
  while (disk_budget < disk_bytes + v && !disk.empty()) {
    std::optional<uint64_t> pick;
    uint64_t best = 0;
    for (const auto& [b, size] : disk) {
      // Blocks that are also in RAM are passed over, so their files remain for when they leave
      // RAM.
      if (ram.contains(b)) continue;
      auto t = lru.find(b);
      uint64_t tk = t == lru.end() ? 0 : t->second;
      if (!pick || tk < best) {
        pick = b;
        best = tk;
      }
    }
    // When each listed file belongs to a block in RAM there is no pick, and the code below would
    // dereference an empty one.
    if (!pick) break;
    try {
      remove_file_if_exists(block_file(*pick));
    } catch (const Error&) {
    }
    auto d = disk.find(*pick);
    disk_bytes -= d->second;
    disk.erase(d);
    lru.erase(*pick);
  }
  try {
    File f = File::open(block_file(victim), File::kWrite | File::kCreate | File::kTruncate);
    f.write_all(bytes);
  } catch (const Error&) {
    // The block is simply no longer cached. A partial file is refused at
    // its next read by its length.
    if (auto d = disk.find(victim); d != disk.end()) {
      disk_bytes -= d->second;
      disk.erase(d);
    }
    return;
  }
  // The victim may still have a file from an earlier spill; its old size comes off first so that
  // it is not counted twice.
  if (auto d = disk.find(victim); d != disk.end()) disk_bytes -= d->second;
  disk[victim] = static_cast<uint32_t>(v);
  disk_bytes += v;
}

// Makes room by moving the least recently touched blocks out, then adds the new one. The block
// must not be in RAM already, because its length is added without taking off an old one;
// get_raw_at calls this only after a miss.
void BlockCache::insert_ram(uint64_t block, std::string bytes) {
  const uint64_t l = bytes.size();
  while (ram_budget < ram_bytes + l && !ram.empty()) {
    auto victim = ram.end();
    uint64_t best = 0;
    for (auto it = ram.begin(); it != ram.end(); ++it) {
      auto t = lru.find(it->first);
      // A block without a recorded tick counts as 0, older than any touched one, and so goes
      // first.
      uint64_t tk = t == lru.end() ? 0 : t->second;
      if (victim == ram.end() || tk < best) {
        victim = it;
        best = tk;
      }
    }
    const uint64_t vb = victim->first;
    // The bytes are moved out before the erase destroys the entry, and the erase comes before the
    // spill, which would otherwise take the victim for a block still in RAM.
    std::string vbytes = std::move(victim->second);
    ram.erase(victim);
    ram_bytes -= vbytes.size();
    if (cache_dir) spill(vb, std::move(vbytes));
  }
  ram_bytes += l;
  ram.insert_or_assign(block, std::move(bytes));
}

}  // namespace morvane::engine::cache
