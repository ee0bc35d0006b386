// Path rows: the bindings of a pattern's variables for each enumerated path.
//
// A row binds the start variable (when named) to the start node's payload,
// each edge variable to an edge object ("_depth", "_path_keys" and, on
// request, the attributes of the edge a fixed hop took) and each needed
// destination variable to its node's payload (null when unreadable). Each
// distinct payload is read once per call, in storage order.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "core/read_view.h"
#include "query/graph/filters.h"
#include "query/graph/paths.h"

namespace morvane::query {

// Destination variable -> the only members any item reads of it.
using VarFields = StrMap<std::vector<std::string>>;

// Most bytes the rows of one statement may hold at once (path rows, stage
// rows): each row copies the values it binds, so a pattern with many paths
// over large payloads is refused before it exhausts memory.
inline constexpr uint64_t kMaxRowBytes = uint64_t{1} << 30;
// The refusal of `stmt` (none: of a part of a statement, whose advice is the
// pattern's alone): QueryRefused with this text, whose advice fits the statement
// (what it returns, whether it lists every walk).
std::string row_budget_message(const MatchAggStmt* stmt);
// The heap and inline bytes a copy of the value takes, near enough.
uint64_t approx_bytes(const json::Value& v);

// Counts the bytes of rows as they are made against kMaxRowBytes. Every
// loop that makes rows counts them here, so here it also asks whether the
// caller wants the call stopped.
class RowBudget {
 public:
  RowBudget() = default;
  explicit RowBudget(const MatchAggStmt& stmt) : stmt_(&stmt) {}
  // Throws QueryRefused (row_budget_message) once the rows outgrow the budget.
  void add(uint64_t bytes);
  void add_row(const StageRow& row);

 private:
  const MatchAggStmt* stmt_ = nullptr;
  uint64_t used_ = 0;
  InterruptPoll poll_;
};

// Binds `name` to `value` in `row`, replacing an earlier binding. The key and
// the value are made before the table is touched: a table whose element
// fails to copy in place is left broken, so only moves go into it.
void bind_value(StageRow& row, std::string_view name, json::Value value);

// A new row filled by `fill(row)`. A hash table whose growth runs out of
// memory is left with its size changed and its storage not, and freeing it
// would crash; a row whose filling throws is therefore abandoned (its memory
// is lost) and the failure goes on to the caller as an error.
template <typename Fill>
StageRow make_row(Fill&& fill) {
  union Slot {
    Slot() {}
    ~Slot() {}
    StageRow row;
  } slot;
  new (&slot.row) StageRow();
  fill(slot.row);
  StageRow out(std::move(slot.row));
  slot.row.~StageRow();
  return out;
}

// A copy of `row`, with `extra` bound after its columns, made the same way.
StageRow copy_row(const StageRow& row, std::span<const std::pair<std::string, json::Value>> extra = {});

// `needed` absent: every destination variable is bound. A variable in
// `partial` is bound to an object of the listed members only (members the
// node lacks are absent), which reads the same for member-by-member items;
// `preloaded` may hold such objects (with at least those members) already
// read, which are taken over. The rows count against `budget` (a budget of
// the call's own when none is given).
std::vector<PathRow> build_path_rows_from_raw(const core::ReadView& db, const RawPaths& paths, std::span<const HopSpec> hops,
                                              const std::optional<std::string>& start_var, bool edge_meta,
                                              const StrSet* needed, const VarFields* partial = nullptr,
                                              NodeValues* preloaded = nullptr, RowBudget* budget = nullptr);

// Payloads of the ids, read once each in storage order; unreadable ones are
// left out.
NodeValues load_payloads(const core::ReadView& db, std::vector<uint64_t> ids);
// Moves the values `preloaded` holds for some of `ids` into `values` and
// drops those ids, which need no further read.
void take_preloaded(std::vector<uint64_t>& ids, NodeValues* preloaded, NodeValues& values);

}  // namespace morvane::query
