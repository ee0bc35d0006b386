// The engine's side of the write-ahead log: appending entries before a change
// is applied, and the log groups of batches.
#include "core/engine_log.h"

#include <string>

namespace morvane {

using namespace storage::wal;

namespace {

[[noreturn]] void fatal(const char* what, const std::exception& e) {
  throw FatalError(std::string(what) + ": " + e.what());
}

// Appends entries: a refused entry or an unusable log leaves nothing
// written and refuses the change; any other failure is fatal.
template <typename Append>
void append_or_fail(const char* what, Append&& append) {
  try {
    append();
  } catch (const EntryRefused&) {
    throw;
  } catch (const LogUnusable&) {
    throw;
  } catch (const std::exception& e) {
    fatal(what, e);
  }
}

// A failed sync is fatal.
void sync_or_fail(WalWriter& writer, const char* what) {
  try {
    writer.sync();
  } catch (const std::exception& e) {
    fatal(what, e);
  }
}

}  // namespace

void EngineLog::require() const {
  // A directory database without a writer would apply and acknowledge
  // changes that no open could ever replay.
  if (!writer_) throw FatalError("morvane: WAL write failed — the database has no open log; open it again");
}

void EngineLog::open_pending_group() {
  if (!group_pending_) return;
  require();
  group_pending_ = false;
  try {
    writer_->append(TxnBegin{});
  } catch (const LogUnusable&) {
    throw;
  } catch (const std::exception& e) {
    fatal("morvane: WAL write failed — disk error", e);
  }
  group_open_ = true;
  group_body_ = writer_->logical_end();
}

void EngineLog::end_group() {
  const bool open = group_open_;
  // Whether the group holds entries besides its TxnBegin: changes already
  // applied, which a cut would take out of the log.
  const bool holds_changes = open && writer_ && writer_->logical_end() > group_body_;
  group_pending_ = false;
  group_open_ = false;
  try {
    if (open) write(TxnEnd{});  // appended only: defer_sync_ is still set
    defer_sync_ = false;
    flush();
  } catch (...) {
    defer_sync_ = false;
    // A group left without its end would take every later entry with it at
    // the next open: it is cut away (a failed sync has done so already).
    if (open && writer_) writer_->discard_unsynced(holds_changes);
    throw;
  }
}

void EngineLog::cut_group() noexcept {
  const bool open = group_open_;
  const bool holds_changes = open && writer_ && writer_->logical_end() > group_body_;
  group_pending_ = false;
  group_open_ = false;
  defer_sync_ = false;
  if (open && writer_) writer_->discard_unsynced(holds_changes);
}

void EngineLog::write(WalEntry entry) {
  if (!logging()) return;
  require();
  open_pending_group();
  append_or_fail("morvane: WAL write failed — disk error", [&] { writer_->append(entry); });
  if (!defer_sync_) sync_or_fail(*writer_, "morvane: WAL fsync failed — disk error");
}

void EngineLog::write_group(std::vector<WalEntry> entries) {
  if (!logging() || entries.empty()) return;
  if (entries.size() > 1 && !defer_sync_) {
    entries.insert(entries.begin(), TxnBegin{});
    entries.push_back(TxnEnd{});
  }
  append_batch(entries);
}

void EngineLog::flush() {
  if (!logging()) return;
  require();
  sync_or_fail(*writer_, "morvane: WAL fsync failed — disk error");
}

void EngineLog::put(std::string_view slug, std::string_view payload) {
  if (logging()) write(Put{std::string(slug), std::string(payload)});
}

void EngineLog::append_batch(std::span<const WalEntry> entries) {
  if (!logging()) return;
  require();
  open_pending_group();
  append_or_fail("morvane: WAL batch append failed", [&] { writer_->append_batch(entries); });
  if (!defer_sync_) sync_or_fail(*writer_, "morvane: WAL fsync failed");
}

void EngineLog::remove(std::string_view slug) {
  if (logging()) write(Remove{std::string(slug)});
}

void EngineLog::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (logging()) write(Link{std::string(from), std::string(to), std::string(edge_type)});
}

void EngineLog::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                           std::string_view meta) {
  if (logging()) write(LinkMeta{std::string(from), std::string(to), std::string(edge_type), std::string(meta)});
}

void EngineLog::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (logging()) write(Unlink{std::string(from), std::string(to), std::string(edge_type)});
}

void EngineLog::put_vector(std::string_view slug, std::string_view field, std::span<const float> data) {
  if (logging()) write(PutVector{std::string(slug), std::string(field), std::vector<float>(data.begin(), data.end())});
}

void EngineLog::take_back_group(std::optional<uint64_t> start) {
  group_pending_ = false;
  group_open_ = false;
  defer_sync_ = false;
  if (writer_ && start) writer_->discard_after(*start);
}

}  // namespace morvane
