// Registers the log replay's applier of the entries that carry a statement.
#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_record.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "schema/alter_table.h"
#include "storage/wal/log_file.h"

namespace morvane {

using schema::IndexMethod;

namespace {

// The log replay's applier of the entries that carry a statement; errors
// are the replay's to pass over.
void replay_statement_entry(CoreDB& db, const storage::wal::WalEntry& entry) {
  using namespace storage::wal;
  if (const auto* e = std::get_if<CreateIndex>(&entry)) {
    auto method = schema::index_method_from_text(e->method);
    if (!method) return;
    std::optional<schema::HnswParams> hnsw;
    if (*method == IndexMethod::Hnsw && !e->options.empty()) {
      try {
        hnsw = schema::HnswParams::deserialize(json::RawDocument::parse(e->options).root());
      } catch (const JsonError&) {
        // Options that do not read leave the field's parameters as they were.
      }
    }
    db.apply_index(e->collection, *method, e->fields, hnsw);
  } else if (const auto* e = std::get_if<DropTable>(&entry)) {
    db.drop_table_raw(e->collection);
  } else if (const auto* e = std::get_if<DropIndex>(&entry)) {
    if (auto method = schema::index_method_from_text(e->method)) db.drop_index_raw(e->collection, *method, e->field);
  } else if (const auto* e = std::get_if<AlterTable>(&entry)) {
    db.alter_table_raw(e->collection, schema::AlterTableOp::from_json(e->op_json));
  } else if (const auto* e = std::get_if<Update>(&entry)) {
    db.replay_update(*e);
  }
}

// Registered while the program starts, before any engine replays a log.
[[maybe_unused]] const bool registered = (register_statement_replay(&replay_statement_entry), true);

}  // namespace

}  // namespace morvane
