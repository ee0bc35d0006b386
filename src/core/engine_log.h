// EngineLog: the engine's side of the write-ahead log. It owns the writer of
// "wal.log", the log's settings, whether the log is being replayed, and the
// log group of the batch that owns the log's sync.
//
// Invariants:
// - While the engine has a directory every logged write needs the writer
//   (require): a directory database without one would apply and acknowledge
//   changes that no open could ever replay.
// - Outside a batch the sync is not deferred and no group is pending or
//   open. A group is pending while the batch owning the sync has written
//   nothing (a statement refused before writing logs nothing); once its
//   TxnBegin is written the group is open and a TxnEnd is owed.
// - Nothing is logged while the log is replayed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "storage/wal/log_file.h"

namespace morvane {

class EngineLog {
 public:
  // `dir`: the engine's directory (none in memory and remote), which makes
  // the log required.
  explicit EngineLog(const std::optional<std::string>& dir) : dir_(dir) {}
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // ---- The writer ------------------------------------------------------------
  // The append handle; null in memory and remote modes.
  storage::wal::WalWriter* writer() { return writer_ ? &*writer_ : nullptr; }
  const storage::wal::WalWriter* writer() const { return writer_ ? &*writer_ : nullptr; }
  // Installs the append handle (the open's, or a compaction's new log).
  void install(storage::wal::WalWriter writer) { writer_.emplace(std::move(writer)); }
  // Closes the append handle (its file is being replaced).
  void drop_writer() { writer_.reset(); }
  // Prepares a process that inherited the engine through fork() to drop the
  // writer without writing anything.
  void abandon() {
    if (writer_) writer_->abandon();
  }
  // Where the log ends, when it takes appends now: the place a failed
  // COMMIT cuts its group back to.
  std::optional<uint64_t> usable_end() const {
    if (writer_ && writer_->usable()) return writer_->logical_end();
    return std::nullopt;
  }

  // ---- Appending -----------------------------------------------------------
  // Whether changes are logged: always in a directory database, where a
  // missing writer makes every logged write a fatal error (require).
  bool logging() const { return writer_.has_value() || dir_.has_value(); }
  void require() const;
  // Every logged write hands its entry here before applying it; each call
  // appends the entry and, unless the sync is deferred, makes it durable.
  // They do nothing while the engine has no log (in memory, remote, replay).
  void put(std::string_view slug, std::string_view payload);
  void remove(std::string_view slug);
  void link(std::string_view from, std::string_view to, std::string_view edge_type);
  void link_meta(std::string_view from, std::string_view to, std::string_view edge_type, std::string_view meta);
  void unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  void put_vector(std::string_view slug, std::string_view field, std::span<const float> data);
  // Appends one entry and, unless the sync is deferred, syncs it; write and
  // sync failures are fatal. An entry the log refuses
  // (storage::wal::EntryRefused) is thrown before anything is written.
  void write(storage::wal::WalEntry entry);
  // Entries already made: one append, one sync.
  void append_batch(std::span<const storage::wal::WalEntry> entries);
  // Entries of one change: one append and one sync, bracketed as one log
  // group unless a batch or transaction around them brackets them already.
  void write_group(std::vector<storage::wal::WalEntry> entries);
  void flush();

  // ---- Groups ----------------------------------------------------------------
  // A batch asks for the log's sync: true when it owns it now (no batch
  // around it does); its entries then form one group, whose TxnBegin waits
  // for the first of them.
  bool defer_sync_for_batch() {
    if (defer_sync_) return false;
    defer_sync_ = true;
    if (logging()) group_pending_ = true;
    return true;
  }
  // Writes the TxnBegin a pending group owes before its first entry.
  void open_pending_group();
  // Ends the group of the batch that owns the log's sync: its TxnEnd when
  // its TxnBegin was written, then one sync. The deferred sync and the
  // group flags are cleared whatever happens. When the end cannot be made
  // durable the group is cut from the log; if that drops applied changes,
  // or the cut fails, the log refuses every later change until the database
  // is opened again. Write and sync failures are fatal, as for write.
  void end_group();
  // Cuts the group of the batch that owns the log's sync from the log, after
  // a fatal failure inside it, and clears the deferred sync and the group
  // flags. When the group held entries (changes the engine shows), the log
  // refuses every later change until the database is opened again.
  void cut_group() noexcept;
  // A failed COMMIT: its group gets no end but is cut back to `start`
  // (usable_end() at BEGIN), so that the next change lands where the COMMIT
  // began and no replay ever sees the group.
  void take_back_group(std::optional<uint64_t> start);
  bool group_pending() const { return group_pending_; }
  bool group_open() const { return group_open_; }
  // Whether a batch owns the log's sync (entries are appended, synced at
  // its end).
  bool sync_deferred() const { return defer_sync_; }
  // Tests and bulk loaders that make everything durable at their end.
  void set_sync_deferred(bool deferred) { defer_sync_ = deferred; }

  // ---- Refusal ---------------------------------------------------------------
  // Runs the apply step of a change already in the log. A fatal store
  // failure there (a payload, vector or edge metadata write) leaves the log
  // holding a change the engine does not show; a compaction would drop it
  // and later changes would build on a state no replay gives. So from then
  // on every change and compaction is refused until the database is opened
  // again, whose replay applies the logged change.
  template <typename F>
  decltype(auto) apply_logged(F&& apply) {
    try {
      return std::forward<F>(apply)();
    } catch (const FatalError&) {
      refuse_appends();
      throw;
    }
  }
  // From now until the database is opened again, the log refuses every
  // change (a failure left the engine unable to match its log).
  void refuse_appends() {
    if (writer_) writer_->refuse_appends();
  }

  // ---- Settings and replay ---------------------------------------------------
  // SET WAL_FORMAT, WAL_MODE, WAL_SYNC: the format the next log is written
  // in (a compaction starts it), whether statements are logged as
  // statements, and how appends are synced.
  void set_binary(bool binary) { binary_ = binary; }
  void set_logical(bool logical) { logical_ = logical; }
  void set_sync_mode(uint8_t mode) {
    sync_mode_ = mode;
    if (writer_) writer_->sync_mode = mode;
  }
  bool binary() const { return binary_; }
  bool logical() const { return logical_; }
  uint8_t sync_mode() const { return sync_mode_; }
  // Whether an UPDATE is logged as its statement rather than as the texts
  // it writes.
  bool logs_statements() const { return logical_ && writer_; }
  // Whether the log is being replayed (nothing is logged then).
  bool replaying() const { return replaying_; }
  void set_replaying(bool replaying) { replaying_ = replaying; }

 private:
  const std::optional<std::string>& dir_;
  std::optional<storage::wal::WalWriter> writer_;
  bool binary_ = false;
  bool logical_ = false;
  uint8_t sync_mode_ = 0;
  bool defer_sync_ = false;
  bool replaying_ = false;
  bool group_pending_ = false;
  bool group_open_ = false;
  // Where the open group's first entry begins in the log.
  uint64_t group_body_ = 0;
};

}  // namespace morvane
