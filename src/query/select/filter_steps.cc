// The field filter steps and the LIKE/ILIKE step.
//
// A field filter has up to three roads with one answer: the B-tree field
// index of the collection in scope (no payload read; nodes of other
// collections drop out), a scan of many candidates whose records are read
// together, and a scan of one node at a time. A plain top-level field is read straight out of the
// stored record; any other name (a path, a function) out of the decoded
// payload.
//
// LIKE and ILIKE take the GIN trigram index of the field when there is one
// (its candidates are tested again with the step's own matcher), else the
// GiST index (whose stored texts it tests), else scan the candidates.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>

#include "core/core_db.h"
#include "core/key_ranges.h"
#include "query/plan/field_names.h"
#include "query/select/field_expr.h"
#include "query/select/step_handlers.h"
#include "query/select/stored_fields.h"
#include "text_index/query.h"

namespace morvane::query {
namespace {

// Candidate lists at least this long read their records in one batch.
constexpr size_t kBatchMin = 64;

const std::string& field_name(const Step& step) {
  return std::visit(
      [](const auto& s) -> const std::string& {
        if constexpr (requires { s.field; }) {
          return s.field;
        } else {
          static const std::string kNone;
          return kNone;
        }
      },
      step.v);
}

void append_key(std::vector<uint64_t>& out, const BtreeIndex& ix, const json::Value& v) {
  if (auto key = core::FieldKey::from_json(v)) core::append_ids(out, core::equal_keys(ix, *key));
}

// The ids the index gives for the step; none when the step has no index road
// (WhereNeq, ArrayContains, a value without a key).
std::optional<std::vector<uint64_t>> index_ids(const Step& step, const BtreeIndex& ix) {
  std::vector<uint64_t> out;
  if (const auto* s = step.get_if<Step::WhereEq>()) {
    if (!core::FieldKey::from_json(s->value)) return std::nullopt;
    append_key(out, ix, s->value);
  } else if (const auto* s = step.get_if<Step::WhereIn>()) {
    // A listed array or object can equal a stored one, which the index
    // does not hold: such a list is tested on the payloads.
    for (const auto& v : s->values)
      if (!core::FieldKey::from_json(v)) return std::nullopt;
    for (const auto& v : s->values) append_key(out, ix, v);
  } else if (const auto* s = step.get_if<Step::WhereGt>()) {
    core::append_value_range(out, ix, &s->value, false, nullptr, false);
  } else if (const auto* s = step.get_if<Step::WhereGte>()) {
    core::append_value_range(out, ix, &s->value, true, nullptr, false);
  } else if (const auto* s = step.get_if<Step::WhereLt>()) {
    core::append_value_range(out, ix, nullptr, false, &s->value, false);
  } else if (const auto* s = step.get_if<Step::WhereLte>()) {
    core::append_value_range(out, ix, nullptr, false, &s->value, true);
  } else if (const auto* s = step.get_if<Step::WhereBetween>()) {
    core::append_value_range(out, ix, &s->low, true, &s->high, true);
  } else {
    return std::nullopt;
  }
  return out;
}

// The ids of `in` that are in `allowed`, in the order of `in`.
std::vector<uint64_t> keep_members(std::span<const uint64_t> in, const std::vector<uint64_t>& allowed) {
  const absl::flat_hash_set<uint64_t> set(allowed.begin(), allowed.end());
  // Node ids are hashes, so their low bits spread evenly: a bit filter of
  // about 16 bits per allowed id turns most other ids away before the set
  // is probed, which matters when a long list meets a short index answer.
  const size_t bits = std::clamp<size_t>(std::bit_ceil(allowed.size() * 16 + 1), 64, size_t{1} << 24);
  std::vector<uint64_t> seen(bits / 64);
  for (uint64_t id : allowed) seen[(id & (bits - 1)) >> 6] |= uint64_t{1} << (id & 63);
  std::vector<uint64_t> out;
  for (uint64_t id : in) {
    const uint64_t b = id & (bits - 1);
    if (((seen[b >> 6] >> (b & 63)) & 1) && set.contains(id)) out.push_back(id);
  }
  return out;
}

// The ids of `in` whose value of `name` passes `keep`, at most `cap`, read
// out of the stored records.
template <typename Keep>
std::vector<uint64_t> scan(const CoreDB& db, std::string_view name, std::span<const uint64_t> in, Keep keep,
                           size_t cap = SIZE_MAX) {
  std::vector<uint64_t> out;
  // A function of named members, or a path from one member: each node's row
  // holds just the members the field reads, decoded once for all nodes.
  std::optional<FieldExpr> expr;
  std::vector<std::string> members;
  if (!is_simple_field(name)) {
    expr.emplace(FieldExpr::condition(name));
    expr->members(members);
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
  }
  auto test = [&](std::optional<std::string_view> record) {
    std::optional<json::Value> v;
    if (record) v = expr ? expr->eval(member_row(db, *record, members)) : record_field(db, *record, name);
    return keep(v ? &*v : nullptr);
  };
  if (in.size() >= kBatchMin && cap == SIZE_MAX) {
    const RecordBatch batch(db, in);
    for (size_t i = 0; i < in.size(); ++i)
      if (test(batch.at(i))) out.push_back(in[i]);
    return out;
  }
  std::string hold;
  for (uint64_t id : in) {
    if (out.size() >= cap) break;
    if (test(node_record(db, id, hold))) out.push_back(id);
  }
  return out;
}

// As scan, for a name that is not a plain field: looked up in the whole
// payload with the path reader, never evaluated as a function.
template <typename Keep>
std::vector<uint64_t> scan_path(const CoreDB& db, std::string_view name, std::span<const uint64_t> in, Keep keep,
                                size_t cap = SIZE_MAX) {
  std::vector<uint64_t> out;
  for (uint64_t id : in) {
    if (out.size() >= cap) break;
    const std::optional<json::Value> payload = db.get_payload(id);
    std::optional<json::Value> v;
    if (payload) v = json_path_get(name, *payload);
    if (keep(v ? &*v : nullptr)) out.push_back(id);
  }
  return out;
}

// Whether the GiST index of `field` answers for the top-level member of that
// name: its paths name nested members with "." and array elements with "[".
bool gist_path_is_member(std::string_view field) {
  return is_simple_field(field) && field.find_first_of(".[") == std::string_view::npos;
}

}  // namespace

void filter_field(const StepContext& cx, const Step& step, std::span<const uint64_t> in,
                  std::vector<uint64_t>& out) {
  const std::string& name = field_name(step);
  if (cx.scope && is_simple_field(name)) {
    if (const BtreeIndex* ix = cx.db.field_index(*cx.scope, name)) {
      if (auto ids = index_ids(step, *ix)) {
        out = keep_members(in, *ids);
        return;
      }
    }
  }
  out = scan(cx.db, name, in, [&](const json::Value* v) { return test_field_value(step, v); });
}

void filter_like(const StepContext& cx, const Step::Like& step, std::span<const uint64_t> in,
                 std::vector<uint64_t>& out) {
  const text_index::query::LikeMatcher matcher(step.pattern, step.case_insensitive);
  // The text is looked up as written, a function name included.
  const std::string_view name = is_simple_field(step.field) ? std::string_view(step.field) : std::string_view();
  auto matches = [&](const json::Value* v) { return v && v->is_string() && matcher.matches(v->as_string()); };
  // An empty list is filled from an index only when no source has run: an
  // empty answer of a source or a filter stays empty.
  const bool fill = in.empty() && !cx.source_ran;
  const std::optional<size_t> limit = push_down_limit(cx.rest);
  if (cx.db.has_gin_index(step.field)) {
    // Every candidate is tested, and the page is cut only after the test,
    // so a page is never short.
    const std::vector<uint64_t> candidates = cx.db.gin_ilike(step.field, step.pattern);
    const std::vector<uint64_t> listed = fill ? candidates : keep_members(in, candidates);
    out = name.empty() ? scan_path(cx.db, step.field, listed, matches, limit.value_or(SIZE_MAX))
                       : scan(cx.db, name, listed, matches, limit.value_or(SIZE_MAX));
    return;
  }
  if (gist_path_is_member(step.field)) {
    if (auto candidates = cx.db.text_index_candidates_with_limit(step.field, step.pattern)) {
      const auto& gist = cx.db.gist_indexes.find(step.field)->second;
      const std::vector<uint64_t> listed = fill ? std::move(*candidates) : keep_members(in, *candidates);
      out = gist.verify(listed, step.pattern, limit, step.case_insensitive);
      return;
    }
  }
  out = name.empty() ? scan_path(cx.db, step.field, in, matches) : scan(cx.db, name, in, matches);
}

}  // namespace morvane::query
