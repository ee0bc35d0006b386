// ALTER TABLE's checks and applier, for the executor and the log replay.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/wal/entry.h"

namespace morvane {
class CoreDB;
namespace core {
class ReadView;
}
namespace schema {
struct AlterTableOp;
}
}  // namespace morvane

namespace morvane::sql {

// Throws the SqlError ALTER TABLE refuses the change with: no such table or
// column, a column or table name already taken. Without `members`, the
// refusal that depends on the stored nodes (a rename onto a collection that
// has some) is left out.
void check_alter_table(const core::ReadView& db, std::string_view table, const schema::AlterTableOp& op,
                       bool members = true);
// Checks, then applies one schema change of a declared table, rewriting the
// stored payloads the change renames or removes; the count of rewritten
// (for a renamed table, moved) members. Logs nothing: the caller has logged
// the statement, or is the replay.
uint64_t alter_table(CoreDB& db, std::string_view table, schema::AlterTableOp op);
// The log replay's applier of the entries that carry a statement (the
// engine's StatementReplay hook); errors are the replay's to pass over.
void replay_statement_entry(CoreDB& db, const storage::wal::WalEntry& entry);

}  // namespace morvane::sql
