// The step interpreter's handlers of the filter and ordering steps, each
// replacing the candidate list. Internal to the SELECT executor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "common/json.h"
#include "common/json_splice.h"
#include "core/read_view.h"
#include "query/plan/step.h"
#include "query/plan/field_expr.h"
#include "query/read/stored_fields.h"
#include "query/select/constant_test.h"

namespace morvane::query {

// How a step other than a source runs, as the plan's choice says.
enum class StepRoad : uint8_t {
  kItself,         // reads each candidate (or shapes rows)
  kFieldIndex,     // a field condition answered by its B-tree index
  kGin,            // LIKE: candidates from the GIN trigram index
  kGist,           // LIKE: candidates from the GiST trigram index
  kGrid,           // a spatial condition: candidates from the grid
  kSortFromIndex,  // ORDER BY one field in its B-tree index's order
  kBm25TopPage,    // ORDER BY BM25(…) DESC LIMIT n: the page from the index
};

// What a step handler may read of the running plan besides its own step.
struct StepContext {
  const core::ReadView& db;
  std::optional<uint64_t> scope;  // the last Collection that ran
  bool source_ran = false;        // whether a source step has run
  std::span<const Step> rest;     // the steps after this one
  StepRoad road = StepRoad::kItself;
};

// Whether a field filter's test holds for the value looked up (null pointer:
// no payload or no such field).
bool test_field_value(const Step& step, const json::Value* value);

// The filters read the candidates from `in` and leave the survivors, in
// order, in `out` (which may be where `in` points).
// WhereEq, WhereNeq, WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween,
// WhereIn, ArrayContains.
void filter_field(const StepContext& cx, const Step& step, std::span<const uint64_t> in,
                  std::vector<uint64_t>& out);
// Whether filter_field answers the step from a B-tree field index of the
// collection in scope rather than by reading each candidate's record.
bool field_index_serves(const core::ReadView& db, std::optional<uint64_t> scope, const Step& step);
// LIKE and ILIKE.
// The index LIKE and ILIKE on `field` go through: "gin", "gist", or none
// (the candidates' payloads are scanned).
std::optional<std::string_view> like_index(const core::ReadView& db, const std::string& field);
void filter_like(const StepContext& cx, const Step::Like& step, std::span<const uint64_t> in,
                 std::vector<uint64_t>& out);
// IS NULL, NOT and OR (the field tests inside them included).
void filter_condition(const StepContext& cx, const Step& step, std::span<const uint64_t> in,
                      std::vector<uint64_t>& out);

// A condition of field tests under OR (with AND inside its groups), NOT and
// IS NULL, made ready to test many records: each record gives just the
// top-level members the condition's fields read, found in one walk over its
// text, where decoding the whole payload would build every member.
class MemberCondition {
 public:
  // What one test needs besides the record; reused from record to record.
  struct Scratch {
    RecordMembers members;
    std::optional<json::Value> row;  // the members as a row, built when a function needs it
    // The members the node keeps as vectors, which stand for the record's.
    std::optional<VectorMembers> vectors;
    std::vector<std::optional<json::Value>> kept_vectors;
    // Whether the test from the bytes still tells for most records.
    json::QuickSearchTrial quick;
  };
  // None when a field reads more than named members (a centroid searches
  // every member for a geometry).
  static std::optional<MemberCondition> compile(const Step& step);
  // `record`: none for a node without a readable record, which holds no
  // field at all.
  bool test(const core::ReadView& db, uint64_t id, std::optional<std::string_view> record, Scratch& scratch) const;

 private:
  // The condition is compiled into a tree of nodes.
  struct Node {
    enum class Kind : uint8_t { kTest, kOr, kTrue } kind = Kind::kTrue;
    bool invert = false;                        // an odd number of NOTs stands above it
    const Step* test = nullptr;                 // kTest: the field test
    int member = -1;                            // kTest of a plain member: its slot
    int expr = -1;                              // kTest of any other field: its decoded name
    int quick = -1;                             // kTest of a plain member: its test from the bytes, if any
    std::vector<std::vector<uint32_t>> groups;  // kOr: the nodes of each group
  };
  static bool is_field_test(const Step& step);
  bool eval(uint32_t node, Scratch& scratch) const;
  // The condition answered from the record's bytes, leaf by leaf; none
  // when a leaf it reaches cannot tell.
  std::optional<bool> eval_quick(uint32_t node, std::string_view record) const;
  static const json::Value* member(Scratch& scratch, size_t i);
  std::vector<Node> nodes_;           // the root first
  std::vector<std::string> members_;  // sorted, unique
  std::vector<const FieldExpr*> exprs_;  // the fields that are not plain members, decoded in their steps
  std::vector<ConstantTest> quick_;
  bool all_quick_ = false;  // every test has a test from the bytes
};

// A bit filter over the low bits of some node ids: never turns one of them
// away, and turns away most other ids, since node ids are hashes whose low
// bits spread evenly (about 16 bits are kept per id).
class IdBits {
 public:
  explicit IdBits(std::span<const uint64_t> ids);
  bool may_hold(uint64_t id) const {
    const uint64_t b = id & mask_;
    return (bits_[b >> 6] >> (b & 63)) & 1;
  }

 private:
  std::vector<uint64_t> bits_;
  uint64_t mask_ = 0;
};

// A set of node ids that keeps the ids of a list it holds, in list order.
class IdSet {
 public:
  explicit IdSet(const std::vector<uint64_t>& allowed);
  std::vector<uint64_t> keep(std::span<const uint64_t> in) const;

 private:
  absl::flat_hash_set<uint64_t> set_;
  IdBits bits_;  // turns most other ids away before the set is probed
};

// A filter step made ready to run over a list piece by piece: each piece
// keeps exactly the candidates that running the step over the whole list
// keeps, in order. What an index answers for the whole collection (a field
// index's ids, a trigram index's candidates) is gathered once. Only for
// steps after which no LIMIT reaches the step (a Sort stands before it).
class ChunkFilter {
 public:
  // Whether a step is one of the filters this runs (field filters, LIKE,
  // IS NULL, NOT, OR).
  static bool handles(const Step& step);
  ChunkFilter(const StepContext& cx, const Step& step);
  void apply(std::span<const uint64_t> in, std::vector<uint64_t>& out) const;
  // The field filters (no LIKE, IS NULL, NOT or OR).
  static bool is_field_filter(const Step& step);

 private:
  StepContext cx_;
  const Step* step_;
  int like_kind_ = 0;
  std::optional<IdSet> allowed_;
  std::optional<MemberCondition> cond_;  // IS NULL, NOT, OR
};

// ORDER BY payload fields.
void sort_fields(const StepContext& cx, const Step::Sort& step, std::vector<uint64_t>& list);
// ORDER BY a score expression, scored with the candidates' own score maps;
// the candidates are read from `in` and left sorted in `list` (which may be
// where `in` points).
void sort_by_expr(const StepContext& cx, const Step::SortByExpr& step, std::span<const uint64_t> in,
                  std::vector<uint64_t>& list);
// The filters, ORDER BY one indexed field and LIMIT after a Collection step
// answered together by walking that field's index in order from the bounds
// the filters set on it, keeping the candidates the other filters pass, and
// stopping once the page is full: the same list the steps would leave one
// after the other. None when the plan has another shape, or when another
// condition seeds the scan from its own index (that seed is smaller).
// The road: the sort step's position in `rest`, the field, the page size,
// and the positions of the steps answered (the sort last), each filter
// marked by whether it bounds the walk (else each candidate is tested on
// its record).
struct OrderedRoad {
  size_t sort = 0;
  std::string field;
  std::optional<size_t> limit;
  std::vector<size_t> consumed;
  std::vector<bool> bounds;  // one per consumed filter, the sort excluded
};
std::optional<OrderedRoad> ordered_index_road(const core::ReadView& db, uint64_t cid, std::span<const Step> rest);
// The walk of an ordered road: `road_of(k)` is the road of the filter at
// position k of `rest`.
std::vector<uint64_t> ordered_index_walk(const core::ReadView& db, uint64_t cid, std::span<const Step> rest,
                                         const OrderedRoad& road, absl::FunctionRef<StepRoad(size_t)> road_of);
// ORDER BY a vector field's distance to a query vector.
void sort_by_vector(const StepContext& cx, const Step::SortByVector& step, std::vector<uint64_t>& list);

}  // namespace morvane::query
