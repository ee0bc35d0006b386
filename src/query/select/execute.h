// Running a plain SELECT plan: the step interpreter, value order and
// comparison, predicate tests on payloads, and the builder of result rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/json.h"
#include "core/read_view.h"
#include "query/hit.h"
#include "query/plan/step.h"
#include "query/plan/field_expr.h"

namespace morvane {
class CoreDB;
}

namespace morvane::query {

// The node ids a plan selects, in the order rows are built from them.
// Never fails: missing nodes, payloads or edges make nodes drop out.
std::vector<uint64_t> execute(const core::ReadView& db, std::span<const Step> steps);
// The same, on the road chosen for the plan (choose_plain).
struct PlainChoice;
std::vector<uint64_t> execute(const core::ReadView& db, std::span<const Step> steps, const PlainChoice& choice);

// How many ids the steps in `rest` need from the step before them: the
// count of the first LIMIT plus the OFFSETs met on the way over GROUP BY,
// HAVING, OFFSET and select-list steps; none when any other step (DISTINCT
// included) or the end of the plan comes first.
std::optional<size_t> push_down_limit(std::span<const Step> rest);

// Why a plan cannot run as written, or none: an aggregate outside the
// select list and HAVING, or a HAVING name that a group's row has no value
// for. The SQL layer refuses such a statement as it parses it (EXPLAIN
// included); check_runnable refuses it with QueryRefused ("invalid value: " and
// the reason) before any step runs.
std::optional<std::string> plan_refusal(std::span<const Step> steps);
void check_runnable(std::span<const Step> steps);
// Throws QueryRefused when a query vector of the plan (VECTOR_NEAR, an ORDER BY
// distance, a vector score) is not as long as the stored vectors of its
// field; a field without vectors, or with vectors of several lengths,
// takes any.
void check_vector_dimensions(const core::ReadView& db, std::span<const Step> steps);
// Throws QueryRefused when the plan ranks or filters by text through an index
// that does not exist: BM25 of a field without a bm25 index, SEARCH or
// SEARCH_SCORE over a collection without a search index. Without one the
// condition could only keep nothing and the score only be 0.
void check_text_indexes(const core::ReadView& db, std::span<const Step> steps);
// The two checks above: what the catalog decides of a runnable plan.
void check_against_catalog(const core::ReadView& db, std::span<const Step> steps);
// Every check above: what a run of the plan refuses before its first row,
// and EXPLAIN refuses alike.
void check_plan(const core::ReadView& db, std::span<const Step> steps);

// A predicate step against the stored payload of node `id`.
bool eval_cond(const core::ReadView& db, uint64_t id, const Step& step);
// A predicate step against a row already in memory.
bool eval_step_on_payload(const Step& step, const json::Value& row);
// A value as Unix seconds: numbers, RFC 3339 and three fixed date-time
// forms, and YYYY-MM-DD (out-of-range days roll over).
std::optional<int64_t> field_as_epoch(const json::Value& value);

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
