// The engine's side of the write-ahead log: appending entries before a change
// is applied, and applying logged entries again at open.
#include <cstdio>

#include "common/errors.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "schema/schema.h"
#include "storage/wal/log_file.h"

namespace morvane {

using namespace storage::wal;

namespace {

[[noreturn]] void fatal(const char* what, const std::exception& e) {
  throw FatalError(std::string(what) + ": " + e.what());
}

}  // namespace

bool CoreDB::logging() const { return wal.has_value() || dir.has_value(); }

void CoreDB::require_log() const {
  // A directory database without a writer would apply and acknowledge
  // changes that no open could ever replay.
  if (!wal) throw FatalError("morvane: WAL write failed — the database has no open log; open it again");
}

void CoreDB::open_pending_log_group() {
  if (!log_group_pending) return;
  require_log();
  log_group_pending = false;
  try {
    wal->append(TxnBegin{});
  } catch (const LogUnusable&) {
    throw;
  } catch (const std::exception& e) {
    fatal("morvane: WAL write failed — disk error", e);
  }
  log_group_open = true;
  log_group_body = wal->logical_end();
}

void CoreDB::end_log_group() {
  const bool open = log_group_open;
  // Whether the group holds entries besides its TxnBegin: changes already
  // applied, which a cut would take out of the log.
  const bool holds_changes = open && wal && wal->logical_end() > log_group_body;
  log_group_pending = false;
  log_group_open = false;
  try {
    if (open) wal_write(TxnEnd{});  // appended only: defer_sync is still set
    defer_sync = false;
    wal_flush();
  } catch (...) {
    defer_sync = false;
    // A group left without its end would take every later entry with it at
    // the next open: it is cut away (a failed sync has done so already).
    if (open && wal) wal->discard_unsynced(holds_changes);
    throw;
  }
}

void CoreDB::cut_log_group() noexcept {
  const bool open = log_group_open;
  const bool holds_changes = open && wal && wal->logical_end() > log_group_body;
  log_group_pending = false;
  log_group_open = false;
  defer_sync = false;
  if (open && wal) wal->discard_unsynced(holds_changes);
}

void CoreDB::wal_write(WalEntry entry) {
  if (!logging()) return;
  require_log();
  open_pending_log_group();
  try {
    wal->append(entry);
  } catch (const EntryRefused&) {
    throw;  // nothing was written; the change is refused
  } catch (const LogUnusable&) {
    throw;  // nothing was written; the change is refused
  } catch (const std::exception& e) {
    fatal("morvane: WAL write failed — disk error", e);
  }
  if (defer_sync) return;
  try {
    wal->sync();
  } catch (const std::exception& e) {
    fatal("morvane: WAL fsync failed — disk error", e);
  }
}

void CoreDB::wal_write_group(std::vector<WalEntry> entries) {
  if (!logging() || entries.empty()) return;
  if (entries.size() > 1 && !defer_sync) {
    entries.insert(entries.begin(), TxnBegin{});
    entries.push_back(TxnEnd{});
  }
  wal_append_batch(entries);
}

void CoreDB::wal_flush() {
  if (!logging()) return;
  require_log();
  try {
    wal->sync();
  } catch (const std::exception& e) {
    fatal("morvane: WAL fsync failed — disk error", e);
  }
}

void CoreDB::wal_put(std::string_view slug, std::string_view payload) {
  if (logging()) wal_write(Put{std::string(slug), std::string(payload)});
}

void CoreDB::wal_append_batch(std::span<const WalEntry> entries) {
  if (!logging()) return;
  require_log();
  open_pending_log_group();
  try {
    wal->append_batch(entries);
  } catch (const EntryRefused&) {
    throw;
  } catch (const LogUnusable&) {
    throw;
  } catch (const std::exception& e) {
    fatal("morvane: WAL batch append failed", e);
  }
  if (defer_sync) return;
  try {
    wal->sync();
  } catch (const std::exception& e) {
    fatal("morvane: WAL fsync failed", e);
  }
}

void CoreDB::wal_remove(std::string_view slug) {
  if (logging()) wal_write(Remove{std::string(slug)});
}

void CoreDB::wal_link(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (logging()) wal_write(Link{std::string(from), std::string(to), std::string(edge_type)});
}

void CoreDB::wal_link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                           std::string_view meta) {
  if (logging()) wal_write(LinkMeta{std::string(from), std::string(to), std::string(edge_type), std::string(meta)});
}

void CoreDB::wal_unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (logging()) wal_write(Unlink{std::string(from), std::string(to), std::string(edge_type)});
}

void CoreDB::wal_put_vector(std::string_view slug, std::string_view field, std::span<const float> data) {
  if (logging()) wal_write(PutVector{std::string(slug), std::string(field), std::vector<float>(data.begin(), data.end())});
}

void CoreDB::replay(WalEntry entry) {
  std::visit(
      [this, &entry](auto& e) {
        using T = std::decay_t<decltype(e)>;
        try {
          if constexpr (std::is_same_v<T, Put>) {
            json::Value value;
            try {
              value = json::parse(e.payload);
            } catch (const JsonError&) {
              return;
            }
            // The logged text carries the system fields stamped when it was
            // written; replay keeps them.
            put_raw_inner(e.slug, e.payload, std::move(value), StampMode::kKeepLogged);
          } else if constexpr (std::is_same_v<T, Remove>) {
            remove_raw(e.slug);
          } else if constexpr (std::is_same_v<T, Link>) {
            edges.link(node_id(e.from), node_id(e.to), seahash(e.edge_type), e.edge_type);
          } else if constexpr (std::is_same_v<T, LinkMeta>) {
            link_meta_raw(e.from, e.to, e.edge_type, e.meta);
          } else if constexpr (std::is_same_v<T, Unlink>) {
            edges.unlink(node_id(e.from), node_id(e.to), seahash(e.edge_type));
          } else if constexpr (std::is_same_v<T, CreateTable>) {
            schema::TableSchema schema = schema::TableSchema::from_json(e.schema_json);
            std::string name = schema.collection;
            schemas.insert_or_assign(std::move(name), std::move(schema));
          } else if constexpr (std::is_same_v<T, PutVector>) {
            auto& store = ensure_vector_store(e.field);
            const uint64_t id = node_id(e.slug);
            store.put(id, e.data);
            if (store.is_file()) store.remap();
            hnsw_after_vector_puts(e.field, std::span<const uint64_t>(&id, 1));
          } else if constexpr (std::is_same_v<T, CreateIndex> || std::is_same_v<T, DropTable> ||
                               std::is_same_v<T, DropIndex> || std::is_same_v<T, AlterTable> ||
                               std::is_same_v<T, Update>) {
            replay_statement(entry);
          }
        } catch (const Error&) {
          // A logged change the engine refuses now was refused when it was
          // first applied too; replay passes over it.
        }
      },
      entry);
}

}  // namespace morvane
