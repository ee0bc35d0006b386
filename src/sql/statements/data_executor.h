// The data statements and transaction statements of execute_mutation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_splice.h"
#include "sql/statements/compiled_mutation.h"

namespace morvane {
class CoreDB;
}
namespace morvane::storage::wal {
struct Update;
}

namespace morvane::sql {

uint64_t run_insert_one(CoreDB& db, CompiledMutation::InsertOne& m);
uint64_t run_insert_many(CoreDB& db, CompiledMutation::InsertMany& m);
uint64_t run_delete(CoreDB& db, CompiledMutation::Delete& m);
uint64_t run_update(CoreDB& db, CompiledMutation::Update& m);

// The plan of an UPDATE: how it writes, in place (the stored texts spliced,
// index entries moved) or by the general road (each document parsed, set
// and stored again), decided from the statement, the catalog and the
// handle's switch before any row is looked for. The rows it changes are
// found by the plain chooser either way. Choosing notes no road as taken:
// the run notes the plan's roads. EXPLAIN takes no UPDATE, so the run is
// the plan's one reader.
struct UpdatePlan {
  bool in_place = false;
  // The `road_bit`s the plan takes.
  uint64_t roads() const;
};
UpdatePlan plan_update(const CoreDB& db, const CompiledMutation::Update& m);
// UPDATE of plain values by editing each matched node's stored text in
// place; the count of matched nodes.
uint64_t update_fast_path(CoreDB& db, std::vector<query::Step> plan,
                          std::vector<std::pair<std::string, json::Value>> assignments, int64_t now_ms);
// Runs a logged UPDATE again with its recorded time, so the nodes get the
// same texts; an entry that does not read back is skipped.
void replay_update(CoreDB& db, const storage::wal::Update& e);
uint64_t run_insert_edges(CoreDB& db, CompiledMutation::InsertEdges& m);
uint64_t run_delete_edges(CoreDB& db, CompiledMutation::DeleteEdges& m);
uint64_t run_match_insert(CoreDB& db, CompiledMutation::MatchInsert& m);

// Checks a data statement as it joins a transaction's queue, against the
// engine as it is, for what it would be refused for at COMMIT whatever the
// queue before it does: with `schemas`, the rows of an INSERT (completed as
// the statement completes them, and checked against the column types) and
// the values of an UPDATE of one table; with `lengths` as well, the lengths
// of their vectors. Throws the SqlError the statement would raise.
void check_queued_data(const CoreDB& db, const CompiledMutation& m, bool schemas, bool lengths);
// Whether a queued INSERT replaces a node that holds vectors.
bool replaces_vectors(const CoreDB& db, const CompiledMutation& m);

// The node ids a statement's plan selects. The caller may stop the
// statement while they are found (Ctrl-C): nothing is changed yet.
// `runnable_checked`: the plan passed query::check_runnable where it was
// compiled (compile_delete), so it is not checked again.
std::vector<uint64_t> find_rows(const CoreDB& db, std::vector<query::Step> steps, bool runnable_checked = false);

// Both UPDATE roads store the same text: the stored one with each assigned
// member's value replaced where it stands (or the member appended), the
// other members, their order and spacing kept, as put() keeps a caller's.
// `place_member_edit` adds one assignment's compact JSON text: each field
// once, at its first place, with its last value.
void place_member_edit(std::vector<std::pair<std::string, std::string>>& edits, std::string_view field,
                       std::string text);
// The spliced text; a stored text whose members cannot all be delimited is
// rewritten from its parsed document instead (compact, keys sorted). Inline:
// the in-place road calls it once per matched node.
std::string reparsed_document(std::string_view text,
                              std::span<const std::pair<std::string_view, std::string_view>> edits,
                              std::string spliced);
inline std::string spliced_document(std::string_view text,
                                    std::span<const std::pair<std::string_view, std::string_view>> edits) {
  bool placed = false;
  std::string out = json::splice_json_fields(text, edits, false, &placed);
  if (!placed) out = reparsed_document(text, edits, std::move(out));
  return out;
}

uint64_t run_begin(CoreDB& db);
uint64_t run_commit(CoreDB& db);
uint64_t run_rollback(CoreDB& db);

}  // namespace morvane::sql
