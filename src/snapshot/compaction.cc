// Compaction: rewrites "payloads.bin", the field table, the vector files, the
// topology files and "snapshot.json", and starts a new "wal.log".
//
// The new payload, vector, topology and snapshot files are first written in
// full under temporary names ("payloads.bin.tmp", "vectors_<field>.bin.tmp",
// "<topology file>.tmp", "snapshot.json.tmp") and synced. Writing "compact.commit" is the commit
// point: before it, a crash leaves the old files and the old log in charge;
// after it, the next open finishes the renames (finish_interrupted_compaction)
// and drops the part of the log the new snapshot already holds, which the
// snapshot names in "wal_covered" (see log_prefix_mark). The
// marker is removed once the log has been rotated. A compaction that fails
// after its commit point, on a handle that stays open, is finished the same
// way by the next compaction of that handle before it writes any file of
// its own; no compaction removes a marker it did not write.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "common/crc.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/parallel.h"
#include "common/populated_allocator.h"
#include "core/core_db.h"
#include "core/topology_load.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_header.h"
#include "storage/mvbin.h"
#include "storage/payload_store.h"
#include "storage/topology/topology.h"
#include "storage/vecstore.h"
#include "storage/wal/log_file.h"

namespace morvane {

namespace topo = storage::topology;

namespace {

constexpr const char* kCommitMarker = "compact.commit";
constexpr const char* kTmp = ".tmp";
constexpr size_t kMvbinMaxText = 65536;
// In memory, dead payload bytes below this are not worth a rewrite.
constexpr uint64_t kReclaimMinBytes = 65536;

// The files switched at the commit point, final names.
std::vector<std::string> switched_files() {
  std::vector<std::string> names{"payloads.bin"};
  for (const char* n : topo::kFileNames) names.emplace_back(n);
  names.emplace_back("snapshot.json");
  return names;
}

void write_synced(const std::string& path, std::string_view bytes) {
  File f = File::create_fresh(path);
  f.write_all(bytes);
  f.fsync();
}

// Whether a JSON text holds an integer outside both 64-bit ranges, or the
// integer -0. The reader turns such a number into a float (the nearest one,
// or -0.0); the raw text keeps it as written, so a record holding one is
// never re-encoded.
bool has_integer_read_as_float(std::string_view text) {
  // Only a run of 19 or more digits can be one, and every such run holds one
  // of every 19th byte: most texts have none, and looking at those bytes
  // finds that without following strings and escapes.
  auto digit = [&text](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  bool long_run = false;
  for (size_t i = 18; i < text.size() && !long_run; i += 19) {
    if (!digit(i)) continue;
    size_t first = i, last = i;
    while (first > 0 && digit(first - 1)) --first;
    while (last + 1 < text.size() && digit(last + 1)) ++last;
    long_run = last - first >= 18;
  }
  if (!long_run && text.find("-0") == std::string_view::npos) return false;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const size_t start = i;
    if (c == '-') ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    const bool integral = i >= text.size() || (text[i] != '.' && text[i] != 'e' && text[i] != 'E');
    if (integral && c == '-' && i - digits == 1 && text[digits] == '0') return true;
    // 19 digits always fit; longer runs are checked exactly.
    if (integral && i - digits >= 19) {
      const char* first = text.data() + start;
      const char* last = text.data() + i;
      std::from_chars_result r;
      if (c == '-') {
        int64_t v;
        r = std::from_chars(first, last, v);
      } else {
        uint64_t v;
        r = std::from_chars(first, last, v);
      }
      if (r.ec == std::errc::result_out_of_range) return true;
    }
    // Skip the rest of a float so its exponent digits are not read as a number.
    while (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E' || text[i] == '+' ||
                               text[i] == '-' || (text[i] >= '0' && text[i] <= '9'))) {
      ++i;
    }
    --i;
  }
  return false;
}

// Threads that prepare the records of a batch (this one included). Fewer than
// the machine's cores: the topology is built beside them.
constexpr unsigned kRecordThreads = 6;

// Where a live record lies, and whose it is.
struct OldLoc {
  uint64_t offset;
  uint32_t len;
  uint32_t pos;  // in the walk of the node map
  NodeData* node;
};

// Sorts by ascending offset, ties kept in their order: a least significant
// digit first radix sort over the bits the offsets use, which takes half the
// time of a comparison sort of a million locations.
void sort_by_offset(std::vector<OldLoc, PopulatedAllocator<OldLoc>>& locs) {
  uint64_t top = 0;
  for (const OldLoc& l : locs) top |= l.offset;
  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  std::vector<OldLoc, PopulatedAllocator<OldLoc>> other(locs.size());
  std::vector<size_t> start(kBuckets);
  for (int shift = 0; shift < 64 && (top >> shift) != 0; shift += kBits) {
    std::fill(start.begin(), start.end(), 0);
    for (const OldLoc& l : locs) ++start[(l.offset >> shift) & (kBuckets - 1)];
    size_t sum = 0;
    for (size_t& c : start) {
      const size_t n = c;
      c = sum;
      sum += n;
    }
    for (const OldLoc& l : locs) other[start[(l.offset >> shift) & (kBuckets - 1)]++] = l;
    locs.swap(other);
  }
}

// Reads records of the payload store through one large buffer, for callers
// that visit them in ascending offset order.
class RecordWindow {
 public:
  explicit RecordWindow(const storage::PayloadStore& store) : store_(store) {}

  // The stored bytes [offset, offset + len), or none when they cannot be
  // read; valid until release().
  std::optional<std::string_view> read(uint64_t offset, uint64_t len) {
    if (auto v = store_.borrow(offset, len)) return v;
    if (window_ != nullptr && offset >= start_ && len <= window_->size() && offset - start_ <= window_->size() - len) {
      return std::string_view(*window_).substr(offset - start_, len);
    }
    const uint64_t end = store_.end();
    if (offset < end && len <= end - offset) {
      const uint64_t want = std::min(std::max<uint64_t>(len, kWindow), end - offset);
      if (auto bytes = store_.get_raw_at(offset, want)) {
        window_ = &held_.emplace_back(std::move(*bytes));
        start_ = offset;
        return std::string_view(*window_).substr(0, len);
      }
    }
    // Past the end or a failed read: the record's own read decides.
    auto bytes = store_.get_raw_at(offset, len);
    if (!bytes) return std::nullopt;
    return std::string_view(held_.emplace_back(std::move(*bytes)));
  }

  // Counts the reads that held bytes so far.
  uint64_t mark() const { return released_ + held_.size(); }
  // Lets go of the bytes of the reads before `mark`, but for the current
  // window (and, until it goes, what was read after it).
  void release(uint64_t mark) {
    while (released_ < mark && !held_.empty() && &held_.front() != window_) {
      held_.pop_front();
      ++released_;
    }
  }

 private:
  static constexpr uint64_t kWindow = uint64_t{8} << 20;
  const storage::PayloadStore& store_;
  // A deque, so that the bytes of earlier reads stay where they are.
  std::deque<std::string> held_;
  std::string* window_ = nullptr;
  uint64_t start_ = 0;
  uint64_t released_ = 0;
};

}  // namespace

// Identifies the first `len` bytes of a log (all of it when len is none) by
// their length and the CRC-32 of their last 64 KiB. A log whose rotation was
// interrupted is the only one that can still match: a rotated log is a bare
// header, so the mark never needs to read a whole large log.
static snapshot::WalCovered log_prefix_mark(const std::string& path, std::optional<uint64_t> len = std::nullopt) {
  return snapshot::file_prefix_mark(path, len);
}

void (*CoreDB::compaction_crash_point)(int step) = nullptr;

void CoreDB::crash_point(int step) const {
  if (compaction_crash_point) compaction_crash_point(step);
}

void CoreDB::compact() {
  engine::clear_read_cache(*read_cache);
  if (!dir) {
    // A remote database is read-only: nothing to rewrite there.
    if (payloads.kind() == storage::PayloadStore::Kind::Memory) reclaim_memory();
    return;
  }
  const std::string& d = *dir;
  const std::string log_path = join_path(d, "wal.log");
  // A log that refuses changes no longer matches the engine: a compaction
  // would make the engine's state durable in its place.
  if (wal) wal->check_usable();
  // An earlier compaction that committed is finished before this one writes
  // anything: its temporary files and its marker must not meet ours.
  finish_unfinished_compaction();
  // Names the topology files cannot hold would fail the compaction after
  // every payload was rewritten: refuse before writing anything.
  for (const auto& [cid, name] : coll_names) check_name_fits("collection", name);
  for (const auto& [type, name] : edges.type_names) check_name_fits("edge type", name);

  // C0-C3: every readable record once, into "payloads.bin.tmp".
  // Node entries stay where they are until the compaction ends: nothing
  // inserts into the node map meanwhile.
  struct NewLoc {
    NodeData* node;
    uint32_t pos;  // the node's position in the node map's order
    uint64_t offset;
    uint32_t len;
  };
  std::vector<NewLoc, PopulatedAllocator<NewLoc>> moved;
  moved.reserve(nodes.size());
  storage::mvbin::FieldTable table = payloads.field_table;
  uint64_t written = 0;
  // The new store is opened on the temporary file while it is written, so
  // that nothing is left to open once the compaction has committed: the
  // engine switches to it in one step or not at all.
  std::optional<storage::PayloadStore> fresh;
  // The log prefix the new snapshot holds, and whether the marker written
  // at the commit point may exist (the clean-up removes no other).
  snapshot::WalCovered covered;
  bool wrote_marker = false;
  // The topology files (C9) but for the payload locations of "nodes.bin",
  // made on another thread while the records are rewritten. Its files are
  // written under their temporary names as soon as they are made, so the
  // disk takes them while the records are still being encoded.
  struct Topology {
    topo::TopologyBlob blob;
    std::vector<uint32_t> file_index;
    std::vector<File> written;  // the nine files, under their temporary names
  };
  try {
    // Waited for on every way out of this block (the future's destructor
    // joins), so nothing runs on after a failure.
    std::future<Topology> topology = std::async(std::launch::async, [&] {
      Topology t;
      t.blob = gather_topology(*this, &t.file_index);
      t.written.reserve(topo::kFileNames.size());
      for (const char* name : topo::kFileNames) {
        t.written.emplace_back(File::create_fresh(join_path(d, std::string(name) + kTmp)));
      }
      // "nodes.bin" is written too, with the old locations, and rewritten in
      // place once the new ones are known: filling fresh page-cache pages
      // is the slow part of a write, and this one is then off the path of
      // the records.
      parallel_workers(topo::kFileNames.size(), [&t](size_t f) {
        std::string& bytes = t.blob.*topo::kFileMembers[f];
        t.written[f].write_all(bytes);
        if (f == 0) return;
        t.written[f].start_writeback();
        bytes = {};
      });
      return t;
    });
    File tmp = File::create_fresh(join_path(d, std::string("payloads.bin") + kTmp));
    std::string scratch;
    // Records go out in large positional writes rather than one per node.
    std::string out;
    uint64_t flushed = 0;
    auto emit = [&](std::string_view bytes) {
      out.append(bytes);
      if (out.size() >= (1u << 20)) {
        tmp.pwrite_all(out, flushed);
        // The disk writes while the next records are encoded; the fsync at
        // the end then waits only for the tail.
        tmp.start_writeback(flushed, out.size());
        flushed += out.size();
        out.clear();
      }
    };
    std::vector<std::pair<NodeData*, uint32_t>> unreadable;
    // Records are visited in the order of their old offsets and read through
    // a window of several MiB, so the old file is read front to back in large
    // pieces rather than by one pread per record.
    // Each record's location is copied out of its node entry as the map is
    // walked in its own order: in offset order the entries lie at random
    // places of a large table, and every one would be a cache miss.
    std::vector<OldLoc, PopulatedAllocator<OldLoc>> by_offset;
    by_offset.reserve(nodes.size());
    for (auto& [id, node] : nodes) {
      by_offset.push_back({node.payload_offset, node.payload_len, static_cast<uint32_t>(by_offset.size()), &node});
    }
    sort_by_offset(by_offset);
    RecordWindow window(payloads);
    // Records go through in batches. The records of a batch are checked and
    // encoded on several threads against the field table as it stands when
    // the batch starts, which none of them changes; this thread then writes
    // them out in record order while the threads prepare the next batch.
    // Every decision is the one taken when records are handled one after
    // another: whether a stored binary record still decodes, and the ids new
    // field names take, depend on the records before it. The threads settle
    // only what later names cannot change (the table only ever gains names):
    // a record that decodes, or encodes, with the batch's starting table does
    // so with every later state of it, to the same bytes. The rest is decided
    // here, in order. Only a record whose text names a field the table lacks
    // changes the table as it is written, so a batch holding one is written
    // before the next batch is prepared: the threads never read a table that
    // changes under them.
    enum class State : uint8_t {
      kUnreadable,  // no bytes, or no text
      kDecodes,     // binary, and decodes with the batch's starting table
      kSettled,     // the new bytes are in the worker's arena
      kWaiting,     // parsed, with a name the starting table lacks
    };
    struct Pending {
      NodeData* node;
      uint32_t pos;
      std::optional<std::string_view> raw;  // valid until the window lets go of it
      bool maybe_binary = false;
      State state = State::kUnreadable;
      uint8_t worker = 0;
      size_t at = 0;
      size_t len = 0;
      std::optional<json::Value> value;  // kWaiting: the parsed text...
      std::string text;                  // ...and the text
    };
    // The new bytes of each worker's records, back to back; a cache line
    // each, as every worker appends to its own all the time.
    struct alignas(64) Arena {
      std::string bytes;
    };
    const unsigned threads = std::min(kRecordThreads, std::max(1u, std::thread::hardware_concurrency()));
    struct Batch {
      std::vector<Pending> records;
      std::vector<Arena> arenas;
      uint64_t mark = 0;     // the window's mark once its records were read
      bool waiting = false;  // holds a kWaiting record
    };
    // Batches start small and double: until the field table holds the names
    // in use, most records wait for this thread to encode them.
    constexpr size_t kFirstBatch = 1024;
    constexpr size_t kBatch = 32768;
    constexpr size_t kBatchBytes = size_t{32} << 20;
    // One batch is written while the other is prepared.
    Batch batches[2];
    for (Batch& b : batches) {
      b.records.reserve(kBatch);
      b.arenas.resize(threads);
    }
    // The record bytes of a text that stays JSON.
    auto text_record = [&](std::string_view text, std::string& scratch_bytes) {
      return storage::encode_payload_record(text, payloads.compress, scratch_bytes);
    };
    struct Scratch {
      std::string text;
      std::string bytes;
      storage::mvbin::TextEncodeMemo memo;
    };
    auto prepare = [&](Pending& p, std::string& arena, unsigned worker, Scratch& sc) {
      if (!p.raw) return;
      if (p.maybe_binary && storage::mvbin::record_decodes(*p.raw, table)) {
        p.state = State::kDecodes;
        return;
      }
      const std::optional<std::string_view> text = payloads.record_text_view(*p.raw, sc.text);
      if (!text) return;
      p.worker = static_cast<uint8_t>(worker);
      p.at = arena.size();
      p.state = State::kSettled;
      if (payloads.binary_payloads && text->size() <= kMvbinMaxText) {
        using storage::mvbin::TextEncoding;
        try {
          switch (storage::mvbin::encode_text_known(*text, table, payloads.compress_strings, arena, sc.memo)) {
            case TextEncoding::kDone:
              p.len = arena.size() - p.at;
              return;
            case TextEncoding::kUnknownName:
              // New names take their ids in the order encode meets them in
              // the parsed value, so such a record goes through the tree.
              if (has_integer_read_as_float(*text)) break;
              p.value = json::parse(*text);
              p.state = State::kWaiting;
              p.text.assign(*text);
              return;
            case TextEncoding::kWideInteger:
              break;
          }
        } catch (const JsonError&) {
        }
      }
      arena.append(text_record(*text, sc.bytes));
      p.len = arena.size() - p.at;
    };
    auto prepare_batch = [&](Batch& b) {
      const size_t n = b.records.size();
      std::atomic<size_t> next{0};
      parallel_workers(n >= 512 ? threads : 1, [&](size_t worker) {
        Scratch sc;
        std::string& arena = b.arenas[worker].bytes;
        arena.clear();
        for (size_t t; (t = next.fetch_add(64)) < n;) {
          for (size_t u = t; u < std::min(t + 64, n); ++u) {
            prepare(b.records[u], arena, static_cast<unsigned>(worker), sc);
          }
        }
      });
      b.waiting = std::any_of(b.records.begin(), b.records.end(),
                              [](const Pending& p) { return p.state == State::kWaiting; });
    };
    auto put = [&](NodeData* node, uint32_t pos, std::string_view bytes) {
      if (bytes.size() > storage::kMaxRecordLen) throw IoError("payload record too large to rewrite");
      emit(bytes);
      moved.push_back({node, pos, written, static_cast<uint32_t>(bytes.size())});
      written += bytes.size();
    };
    auto write_batch = [&](Batch& b) {
      for (Pending& p : b.records) {
        // A record already in the binary form, written with this field table
        // (which only ever gains names), is what re-encoding would give:
        // copy it as it is. One naming ids the table lacks is not carried
        // over as binary: new names would take those ids.
        if (p.maybe_binary && (p.state == State::kDecodes || storage::mvbin::record_decodes(*p.raw, table))) {
          put(p.node, p.pos, *p.raw);
        } else if (p.state == State::kSettled) {
          put(p.node, p.pos, std::string_view(b.arenas[p.worker].bytes).substr(p.at, p.len));
        } else if (p.state == State::kWaiting) {
          std::optional<std::string> rec;
          try {
            rec = storage::mvbin::encode(*p.value, table, payloads.compress_strings);
          } catch (const JsonError&) {
          }
          put(p.node, p.pos, rec ? std::string_view(*rec) : text_record(p.text, scratch));
        } else {
          unreadable.push_back({p.node, p.pos});
        }
      }
      b.records.clear();
    };
    size_t batch_limit = kFirstBatch;
    auto loc = by_offset.begin();
    auto fill = [&](Batch& b) {
      size_t bytes = 0;
      for (; loc != by_offset.end() && b.records.size() < batch_limit && bytes < kBatchBytes; ++loc) {
        Pending& p = b.records.emplace_back();
        p.node = loc->node;
        p.pos = loc->pos;
        p.raw = window.read(loc->offset, loc->len);
        p.maybe_binary = payloads.binary_payloads && loc->len > 0 && p.raw && p.raw->size() == loc->len &&
                         static_cast<uint8_t>((*p.raw)[0]) == storage::kRecordMvbin;
        bytes += loc->len;
      }
      b.mark = window.mark();
      batch_limit = std::min(2 * batch_limit, kBatch);
      return !b.records.empty();
    };
    Batch* ready = nullptr;  // prepared, not yet written
    for (size_t turn = 0; fill(batches[turn % 2]); ++turn) {
      Batch& b = batches[turn % 2];
      if (ready != nullptr && ready->waiting) {
        write_batch(*ready);
        window.release(ready->mark);
        ready = nullptr;
      }
      if (ready == nullptr) {
        prepare_batch(b);
      } else {
        // Waited for on every way out (the future's destructor joins).
        std::future<void> preparing = std::async(std::launch::async, [&] { prepare_batch(b); });
        write_batch(*ready);
        // The bytes read for `b` stay held.
        window.release(ready->mark);
        preparing.get();
      }
      ready = &b;
    }
    if (ready != nullptr) write_batch(*ready);
    // Records that do not decode are copied unchanged, so that their nodes
    // keep bytes at the location they are given. One whose bytes cannot be
    // read at all stops the compaction: its node would be left pointing
    // into the new file at another record's bytes.
    for (const auto& [node, pos] : unreadable) {
      auto raw = payloads.get_raw_at(node->payload_offset, node->payload_len);
      if (!raw) {
        throw IoError("the stored record of `" + node->slug + "` cannot be read from `" +
                      join_path(d, "payloads.bin") + "`; the compaction was stopped and changed nothing");
      }
      emit(*raw);
      moved.push_back({node, pos, written, static_cast<uint32_t>(raw->size())});
      written += raw->size();
    }
    if (!out.empty()) tmp.pwrite_all(out, flushed);
    tmp.fsync();
    fresh.emplace(storage::PayloadStore::from_file(std::move(tmp), written));
    crash_point(1);

    // C5: the field table only ever gains names, so older records stay
    // readable with the new copies.
    if (payloads.binary_payloads && table.size() > 0) {
      const std::string frame = table.to_frame();
      for (const char* name : storage::mvbin::kFieldTableFiles) write_atomic(d, name, frame);
    }
    payloads.field_table = table;
    crash_point(2);

    // C8: vector files keep only their live records, written beside them;
    // the commit puts them in place, as it does the payload file.
    for (auto& [field, store] : vector_stores) store.write_compacted();
    crash_point(3);

    // C9-C10: topology and snapshot of the new layout, under temporary
    // names. "nodes.bin" takes the new payload locations.
    {
      Topology t = topology.get();
      std::string& node_file = t.blob.nodes;
      for (const NewLoc& m : moved) topo::set_node_payload(node_file, t.file_index[m.pos], m.offset, m.len);
      topo::seal_file(node_file);
      t.written[0].pwrite_all(node_file, 0);
      t.written[0].start_writeback();
      // Every file's writeback has started before the first fsync, so the
      // syncs overlap rather than queue one by one.
      for (File& f : t.written) f.fsync();
    }
    snapshot::Snapshot snap = build_snapshot();
    snap.is_disk_backed = true;
    snap.topology_in_files = true;
    // The log's length is where its frames end, not its file size: the
    // zero tail after them belongs to no change.
    std::optional<uint64_t> log_len;
    if (wal) {
      wal->flush();
      log_len = wal->logical_end();
    }
    snap.wal_covered = covered = log_prefix_mark(log_path, log_len);
    write_synced(join_path(d, std::string("snapshot.json") + kTmp), snapshot::snapshot_file_bytes(snap));
    sync_dir(d);
    crash_point(4);

    // The index files describe the state before this compaction; once the
    // log is rotated an open would load them without a replay to correct
    // them. They go before the commit and are written anew at the end.
    remove_index_files();

    // Commit.
    wrote_marker = true;
    write_atomic(d, kCommitMarker, "1");
  } catch (...) {
    // A marker whose rename went through before its directory sync failed
    // would make the next open take the files about to be removed. One that
    // cannot be removed stands: every file it names is complete, so the
    // compaction has committed after all and goes on from here.
    bool committed = false;
    if (wrote_marker) {
      try {
        remove_file_if_exists(join_path(d, kCommitMarker));
      } catch (const Error&) {
        committed = path_exists(join_path(d, kCommitMarker));
      }
    }
    if (!committed) {
      // Before the commit point the old files are in charge: the temporary
      // ones would only take space (a failing compaction is retried).
      fresh.reset();
      try {
        for (const auto& name : switched_files()) remove_file_if_exists(join_path(d, name + kTmp));
        for (auto& [field, store] : vector_stores) store.drop_compacted();
      } catch (const Error&) {
        // Left for the next compaction, which writes them afresh.
      }
      throw;
    }
  }
  // From here the new files are in charge. Until the switch below is
  // complete, the next compaction of this handle (or the next open)
  // finishes it from the marker.
  unfinished_compaction = std::make_shared<snapshot::WalCovered>(covered);
  crash_point(5);

  // C4, C7: the engine reads the new file at once, through the descriptor
  // it was written with, whatever becomes of the renames.
  for (const auto& m : moved) {
    NodeData& n = *m.node;
    n.payload_offset = m.offset;
    n.payload_len = m.len;
  }
  fresh->field_table = payloads.field_table;
  fresh->compress = payloads.compress;
  fresh->binary_payloads = payloads.binary_payloads;
  fresh->compress_strings = payloads.compress_strings;
  payloads = std::move(*fresh);
  dead_payload_bytes = 0;

  try {
    finish_interrupted_compaction_renames();
    crash_point(6);
    for (auto& [field, store] : vector_stores) store.adopt_compacted();

    // C11: a new log. The current writer stays in place until the new log
    // is open, so a failure at any step leaves changes logged (to "wal.log",
    // or to "wal.old", which the finishing takes back).
    const std::string old_path = join_path(d, "wal.old");
    const bool had_log = path_exists(log_path);
    if (had_log) rename_path(log_path, old_path);
    crash_point(7);
    try {
      storage::wal::WalWriter next = storage::wal::WalWriter::open_with_format(log_path, wal_binary);
      next.sync_mode = wal_sync;
      wal = std::move(next);
    } catch (...) {
      if (had_log) {
        try {
          rename_path(old_path, log_path);
        } catch (const Error&) {
          // Neither name can be trusted for later appends: every logged
          // write fails until the switch is finished (next compaction, or
          // the next open), which takes "wal.old" back.
          wal.reset();
        }
      }
      throw;
    }
    sync_dir(d);
    remove_file_if_exists(old_path);
    remove_file_if_exists(join_path(d, kCommitMarker));
    sync_dir(d);
  } catch (const Error& e) {
    throw IoError(std::string("the compaction committed but could not finish: ") + e.what() +
                  "; the next compaction, or the next open, finishes it");
  }
  unfinished_compaction.reset();
  crash_point(8);

  // C12-C13
  save_index_files();
  shrink_maps();
}

void CoreDB::check_name_fits(const char* what, std::string_view name) {
  if (name.size() > topo::kMaxNameLen) {
    throw IoError(std::string(what) + " name of " + std::to_string(name.size()) + " bytes is longer than " +
                  std::to_string(topo::kMaxNameLen) + " bytes");
  }
}

void CoreDB::reclaim_memory() {
  std::vector<storage::PayloadLoc> locs;
  std::vector<NodeData*> owners;
  locs.reserve(nodes.size());
  owners.reserve(nodes.size());
  for (auto& [id, node] : nodes) {
    locs.push_back({node.payload_offset, node.payload_len});
    owners.push_back(&node);
  }
  payloads.keep_only(locs);
  for (size_t i = 0; i < owners.size(); ++i) owners[i]->payload_offset = locs[i].offset;
  dead_payload_bytes = 0;
  shrink_maps();
}

void CoreDB::save_index_files(bool gin, bool search) {
  if (search) settle_search_indexes();
  // A file that does not describe the indexes in memory must not stay: an
  // open that replays no node change would trust it. So a failed save
  // removes the old file, and so does a save with no search index to write.
  auto remove_stale = [&](const char* name) {
    try {
      remove_file_if_exists(join_path(*dir, name));
    } catch (const Error&) {
    }
  };
  if (gin) {
    // A document that left a GIN index keeps its ordinal (and its id in the
    // file) until the id comes back; an index where most ordinals went
    // unused is built afresh before it is written.
    std::vector<std::string> sparse;
    for (const auto& [field, index] : gin_indexes) {
      if (index.doc_ids().size() > 2 * index.doc_count() + 1024) sparse.push_back(field);
    }
    for (const auto& field : sparse) build_gin_index(field);
    try {
      save_gin_binary(join_path(*dir, "gin.bin"));
    } catch (const Error&) {
      remove_stale("gin.bin");
    }
  }
  if (search) {
    if (search_indexes.empty()) {
      remove_stale("search.bin");
      return;
    }
    try {
      save_search_binary(join_path(*dir, "search.bin"));
    } catch (const Error&) {
      remove_stale("search.bin");
    }
  }
}

void CoreDB::remove_index_files() {
  for (const char* name : {"gin.bin", "search.bin"}) remove_file_if_exists(join_path(*dir, name));
  sync_dir(*dir);
}

void CoreDB::finish_interrupted_compaction_renames() {
  const std::string& d = *dir;
  std::vector<std::string> names = switched_files();
  // The vector files the compaction wrote: "vectors_<field>.bin.tmp".
  for (const std::string& entry : list_dir(d)) {
    if (!entry.ends_with(kTmp)) continue;
    const std::string name = entry.substr(0, entry.size() - std::string_view(kTmp).size());
    const auto field = storage::vecstore::field_from_file_name(name);
    if (field && storage::vecstore::file_name_for(*field) == name) names.push_back(name);
  }
  for (const auto& name : names) {
    const std::string tmp = join_path(d, name + kTmp);
    if (path_exists(tmp)) rename_path(tmp, join_path(d, name));
  }
  sync_dir(d);
}

bool CoreDB::compaction_was_interrupted() const {
  return dir && path_exists(join_path(*dir, kCommitMarker));
}

void CoreDB::finish_interrupted_compaction_log(const snapshot::WalCovered& covered) {
  const std::string& d = *dir;
  const std::string log_path = join_path(d, "wal.log");
  const std::string old_path = join_path(d, "wal.old");
  // The frames end here: the rest of the file is the writer's zero tail.
  std::optional<uint64_t> end;
  if (wal) {
    wal->flush();
    end = wal->logical_end();
  }
  // A log moved aside but not yet replaced is still the current one (only
  // a handle without a writer can be in that state).
  if (!path_exists(log_path) && path_exists(old_path)) rename_path(old_path, log_path);
  if (covered.len >= storage::wal::kHeaderSize && log_prefix_mark(log_path, covered.len) == covered) {
    // Keep the header and whatever was logged after the snapshot was taken.
    File log = File::open_read(log_path);
    const uint64_t size = std::min(end.value_or(UINT64_MAX), log.size());
    std::string rest(storage::wal::kHeaderSize + (size - covered.len), '\0');
    log.pread_exact(rest.data(), storage::wal::kHeaderSize, 0);
    log.pread_exact(rest.data() + storage::wal::kHeaderSize, size - covered.len, covered.len);
    write_atomic(d, "wal.log", rest);
    // The writer's file is no longer the log.
    wal.reset();
  }
  remove_file_if_exists(old_path);
  remove_file_if_exists(join_path(d, kCommitMarker));
  sync_dir(d);
}

void CoreDB::finish_unfinished_compaction() {
  const std::string& d = *dir;
  if (!unfinished_compaction) {
    if (compaction_was_interrupted()) {
      throw IoError("`" + join_path(d, kCommitMarker) + "` marks a compaction this handle did not make; open the "
                    "database again to finish it");
    }
    return;
  }
  try {
    finish_interrupted_compaction_renames();
    for (auto& [field, store] : vector_stores) store.adopt_compacted();
    finish_interrupted_compaction_log(*unfinished_compaction);
    if (!wal) {
      storage::wal::WalWriter next = storage::wal::WalWriter::open_with_format(join_path(d, "wal.log"), wal_binary);
      next.sync_mode = wal_sync;
      wal = std::move(next);
    }
  } catch (const Error& e) {
    throw IoError(std::string("an earlier compaction committed but could not be finished: ") + e.what() +
                  "; compaction is refused until it is (the next open finishes it)");
  }
  unfinished_compaction.reset();
  // The index files were removed at its commit point.
  save_index_files();
}

void CoreDB::autocompact_after_write() {
  if (!dir) {
    // In memory, overwritten and removed records are dropped once they
    // outweigh the live ones, so the cost stays proportional to the writes.
    const uint64_t total = payloads.end();
    if (payloads.kind() == storage::PayloadStore::Kind::Memory && dead_payload_bytes >= kReclaimMinBytes &&
        dead_payload_bytes > total - std::min(total, dead_payload_bytes)) {
      reclaim_memory();
    }
    return;
  }
  if (autocompact_mode != 2 || defer_sync || compacting) return;
  if (++writes_since_check < 64) return;
  writes_since_check = 0;
  if (!dir) return;
  std::optional<uint64_t> size;
  if (wal) {
    size = wal->logical_end();  // the file also holds the zero tail
  } else {
    try {
      size = file_size(join_path(*dir, "wal.log"));
    } catch (const IoError&) {
      return;
    }
  }
  if (!size || *size <= autocompact_wal_bytes || *size <= autocompact_retry_above) return;
  compacting = true;
  try {
    compact();
    autocompact_retry_above = 0;
    autocompact_failure.clear();
  } catch (const Error& e) {
    // The write that triggered the check has succeeded; a failed compaction
    // leaves the previous files in charge. It is tried again once the log
    // has grown by another threshold, not on every later check. A disk that
    // keeps failing would otherwise go unnoticed while the log grows: each
    // new kind of failure is told once on stderr.
    autocompact_retry_above = *size + autocompact_wal_bytes;
    if (autocompact_failure != e.what()) {
      autocompact_failure = e.what();
      std::fprintf(stderr,
                   "morvane: automatic compaction of `%s` failed: %s; the log keeps growing, and compaction is "
                   "tried again once it has grown by another %llu bytes (or at the next compact()).\n",
                   dir->c_str(), e.what(), static_cast<unsigned long long>(autocompact_wal_bytes));
    }
  }
  compacting = false;
}

void CoreDB::rewrite_large_snapshot() {
  try {
    // The records the load appended must be on disk before files that point
    // at them.
    payloads.sync();
    write_topology_files(*dir);
    snapshot::Snapshot snap = build_snapshot();
    write_atomic(*dir, "snapshot.json", snapshot::snapshot_file_bytes(snap));
  } catch (const Error&) {
    // The open goes on with the state it loaded.
  }
}

}  // namespace morvane
