// The compaction's rewrite of the payload records (see record_rewrite.h).
#include "snapshot/record_rewrite.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "common/errors.h"
#include "common/file.h"
#include "common/json.h"
#include "common/parallel.h"
#include "common/quiet_threads.h"
#include "core/core_db.h"
#include "snapshot/parts_access.h"

namespace morvane::snapshot {

namespace {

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

constexpr size_t kMvbinMaxText = 65536;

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
        window_at_ = released_ + held_.size();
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

  // Counts the reads whose bytes no later read can hand out again: all of
  // them but the current window and what was read after it. A batch that
  // starts reading here may still take views into that window.
  uint64_t mark() const { return window_ != nullptr ? window_at_ : released_ + held_.size(); }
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
  uint64_t window_at_ = 0;  // the window's place among all reads
  uint64_t start_ = 0;
  uint64_t released_ = 0;
};


// Records go through in batches. The records of a batch are checked and
// encoded on several threads against the field table as it stands when the
// batch starts, which none of them changes; the calling thread then writes
// them out in record order while the threads prepare the next batch.
// Every decision is the one taken when records are handled one after
// another: whether a stored binary record still decodes, and the ids new
// field names take, depend on the records before it. The threads settle
// only what later names cannot change (the table only ever gains names):
// a record that decodes, or encodes, with the batch's starting table does
// so with every later state of it, to the same bytes. The rest is decided
// in order. Only a record whose text names a field the table lacks changes
// the table as it is written, so a batch holding one is written before the
// next batch is prepared: the threads never read a table that changes
// under them.
class RecordRewriter {
 public:
  RecordRewriter(EngineParts& parts, storage::mvbin::FieldTable& table, const std::string& dir)
      : payloads_(parts.payloads),
        table_(table),
        dir_(dir),
        file_(File::create_fresh(join_path(dir, "payloads.bin.tmp"))),
        window_(parts.payloads),
        threads_(std::min(kRecordThreads, std::max(1u, std::thread::hardware_concurrency()))) {
    moved_.reserve(parts.nodes.size());
    // Each record's location is copied out of its node entry as the map is
    // walked in its own order: in offset order the entries lie at random
    // places of a large table, and every one would be a cache miss.
    by_offset_.reserve(parts.nodes.size());
    for (auto& [id, node] : parts.nodes) {
      by_offset_.push_back({node.payload_offset, node.payload_len, static_cast<uint32_t>(by_offset_.size()), &node});
    }
    // Records are visited in the order of their old offsets and read through
    // a window of several MiB, so the old file is read front to back in large
    // pieces rather than by one pread per record.
    sort_by_offset(by_offset_);
    next_ = by_offset_.begin();
    for (Batch& b : batches_) {
      b.records.reserve(kBatch);
      b.arenas.resize(threads_);
    }
  }

  RewrittenRecords run() {
    Batch* ready = nullptr;  // prepared, not yet written
    for (size_t turn = 0; fill(batches_[turn % 2]); ++turn) {
      Batch& b = batches_[turn % 2];
      // Once `ready` is written, only `b` holds views into what was read:
      // what was read before `b` started goes, the window `b` began in stays.
      if (ready != nullptr && ready->waiting) {
        write_batch(*ready);
        window_.release(b.mark);
        ready = nullptr;
      }
      if (ready == nullptr) {
        prepare_batch(b);
      } else {
        // Waited for on every way out (the future's destructor joins).
        std::future<void> preparing = start_async([&] { prepare_batch(b); });
        write_batch(*ready);
        window_.release(b.mark);
        preparing.get();
      }
      ready = &b;
    }
    if (ready != nullptr) write_batch(*ready);
    copy_undecodable();
    if (!out_.empty()) file_.pwrite_all(out_, flushed_);
    file_.fsync();
    return {storage::PayloadStore::from_file(std::move(file_), written_), std::move(moved_)};
  }

 private:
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
  struct Batch {
    std::vector<Pending> records;
    std::vector<Arena> arenas;
    uint64_t mark = 0;     // the window's mark before its records were read
    bool waiting = false;  // holds a kWaiting record
  };
  struct Scratch {
    std::string text;
    std::string bytes;
    storage::mvbin::TextEncodeMemo memo;
  };
  // Batches start small and double: until the field table holds the names
  // in use, most records wait for this thread to encode them.
  static constexpr size_t kFirstBatch = 1024;
  static constexpr size_t kBatch = 32768;
  static constexpr size_t kBatchBytes = size_t{32} << 20;

  // Reads the next records into `b`; false when none is left.
  bool fill(Batch& b) {
    b.mark = window_.mark();
    size_t bytes = 0;
    for (; next_ != by_offset_.end() && b.records.size() < batch_limit_ && bytes < kBatchBytes; ++next_) {
      Pending& p = b.records.emplace_back();
      p.node = next_->node;
      p.pos = next_->pos;
      p.raw = window_.read(next_->offset, next_->len);
      p.maybe_binary = payloads_.binary_payloads && next_->len > 0 && p.raw && p.raw->size() == next_->len &&
                       static_cast<uint8_t>((*p.raw)[0]) == storage::kRecordMvbin;
      bytes += next_->len;
    }
    batch_limit_ = std::min(2 * batch_limit_, kBatch);
    return !b.records.empty();
  }

  // The record bytes of a text that stays JSON.
  std::string_view text_record(std::string_view text, std::string& scratch_bytes) const {
    return storage::encode_payload_record(text, payloads_.compress, scratch_bytes);
  }

  // Settles what a worker can settle about one record with the batch's
  // starting table.
  void prepare(Pending& p, std::string& arena, unsigned worker, Scratch& sc) const {
    if (!p.raw) return;
    if (p.maybe_binary && storage::mvbin::record_decodes(*p.raw, table_)) {
      p.state = State::kDecodes;
      return;
    }
    const std::optional<std::string_view> text = payloads_.record_text_view(*p.raw, sc.text);
    if (!text) return;
    p.worker = static_cast<uint8_t>(worker);
    p.at = arena.size();
    p.state = State::kSettled;
    if (payloads_.binary_payloads && text->size() <= kMvbinMaxText) {
      using storage::mvbin::TextEncoding;
      try {
        switch (storage::mvbin::encode_text_known(*text, table_, payloads_.compress_strings, arena, sc.memo)) {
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
  }

  void prepare_batch(Batch& b) {
    const size_t n = b.records.size();
    std::atomic<size_t> next{0};
    parallel_workers(n >= 512 ? threads_ : 1, [&](size_t worker) {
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
  }

  // Writes a prepared batch out in record order, deciding what the workers
  // left open.
  void write_batch(Batch& b) {
    for (Pending& p : b.records) {
      // A record already in the binary form, written with this field table
      // (which only ever gains names), is what re-encoding would give:
      // copy it as it is. One naming ids the table lacks is not carried
      // over as binary: new names would take those ids.
      if (p.maybe_binary && (p.state == State::kDecodes || storage::mvbin::record_decodes(*p.raw, table_))) {
        put(p.node, p.pos, *p.raw);
      } else if (p.state == State::kSettled) {
        put(p.node, p.pos, std::string_view(b.arenas[p.worker].bytes).substr(p.at, p.len));
      } else if (p.state == State::kWaiting) {
        std::optional<std::string> rec;
        try {
          rec = storage::mvbin::encode(*p.value, table_, payloads_.compress_strings);
        } catch (const JsonError&) {
        }
        put(p.node, p.pos, rec ? std::string_view(*rec) : text_record(p.text, scratch_));
      } else {
        unreadable_.push_back({p.node, p.pos});
      }
    }
    b.records.clear();
  }

  // Records that do not decode are copied unchanged, so that their nodes
  // keep bytes at the location they are given. One whose bytes cannot be
  // read at all stops the compaction: its node would be left pointing
  // into the new file at another record's bytes.
  void copy_undecodable() {
    for (const auto& [node, pos] : unreadable_) {
      auto raw = payloads_.get_raw_at(node->payload_offset, node->payload_len);
      if (!raw) {
        throw IoError("the stored record of `" + node->slug + "` cannot be read from `" +
                      join_path(dir_, "payloads.bin") + "`; the compaction was stopped and changed nothing");
      }
      emit(*raw);
      moved_.push_back({node, pos, written_, static_cast<uint32_t>(raw->size())});
      written_ += raw->size();
    }
  }

  void put(NodeData* node, uint32_t pos, std::string_view bytes) {
    if (bytes.size() > storage::kMaxRecordLen) throw IoError("payload record too large to rewrite");
    emit(bytes);
    moved_.push_back({node, pos, written_, static_cast<uint32_t>(bytes.size())});
    written_ += bytes.size();
  }

  // Records go out in large positional writes rather than one per node.
  void emit(std::string_view bytes) {
    out_.append(bytes);
    if (out_.size() >= (1u << 20)) {
      file_.pwrite_all(out_, flushed_);
      // The disk writes while the next records are encoded; the fsync at
      // the end then waits only for the tail.
      file_.start_writeback(flushed_, out_.size());
      flushed_ += out_.size();
      out_.clear();
    }
  }

  const storage::PayloadStore& payloads_;
  storage::mvbin::FieldTable& table_;
  const std::string& dir_;
  File file_;
  std::string out_;
  uint64_t flushed_ = 0;
  uint64_t written_ = 0;
  NewLocs moved_;
  std::vector<std::pair<NodeData*, uint32_t>> unreadable_;
  std::vector<OldLoc, PopulatedAllocator<OldLoc>> by_offset_;
  std::vector<OldLoc, PopulatedAllocator<OldLoc>>::const_iterator next_;
  RecordWindow window_;
  const unsigned threads_;
  size_t batch_limit_ = kFirstBatch;
  // One batch is written while the other is prepared.
  Batch batches_[2];
  std::string scratch_;
};

}  // namespace

RewrittenRecords rewrite_payload_records(CoreDB& db, storage::mvbin::FieldTable& table, const std::string& dir) {
  // Every batch of records is split over the workers: on threads kept for
  // the whole rewrite (shared with the topology files made beside it).
  const KeptThreads kept;
  return RecordRewriter(PartsAccess::of(db), table, dir).run();
}

}  // namespace morvane::snapshot
