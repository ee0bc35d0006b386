// A read statement ready to run, the record every read road hands back: the
// plain SELECT's interpreter (query/select) runs its plan when its rows are
// collected, so the roads that compute their rows ahead (MATCH, shortest
// paths, several sources) fill it in without depending on that interpreter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/read_view.h"
#include "query/hit.h"
#include "query/plan/field_expr.h"
#include "query/plan/step.h"

namespace morvane {
class CoreDB;
}

namespace morvane::query {

// A read statement ready to run: a plan, or rows computed when it was parsed.
struct Set {
  std::vector<Step> steps;
  std::optional<std::vector<Hit>> hits;
  const CoreDB* db = nullptr;
  // A plan shared with the statement cache, run in place of `steps`.
  std::shared_ptr<const std::vector<Step>> shared_steps = nullptr;
  // Rows computed ahead as texts alone, in place of `hits` (see TextRows).
  std::optional<TextRows> texts = std::nullopt;
  // The plan passed check_runnable where it was compiled (a plan's own
  // refusals do not change with the catalog), so a run checks only what the
  // catalog decides.
  bool runnable_checked = false;

  // `text_rows`: whole-document rows of a plain scan, and rows of graph
  // selects computed ahead, may come with their payload rendered in
  // `Hit::text` rather than decoded into `Hit::payload` (for callers that
  // only write rows out).
  std::vector<Hit> collect(bool text_rows = false) &&;
  // The rows of collect(true), handed to `sink` one by one; a scan that
  // renders its rows as text hands each over as it is made.
  void collect_into(RowSink& sink) &&;
  std::vector<uint64_t> collect_hashes() &&;
  // Puts the vectors of each row's VECTOR fields (declared by its node's
  // table) into the row: all of them without a select list, else those the
  // list names, under the item's output key. A node without a stored vector
  // keeps what its document holds.
  static void resolve_vectors(const core::ReadView& db, std::vector<Hit>& rows, const std::vector<ItemField>* select);

 private:
  // collect(), with the rows of a text scan handed to `sink` instead when
  // one is given (and none returned).
  std::vector<Hit> collect_rows(bool text_rows, RowSink* sink);
};

}  // namespace morvane::query
