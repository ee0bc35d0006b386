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

#include "common/interrupt.h"
#include "common/json_splice.h"
#include "core/index_parts.h"
#include "core/key_ranges.h"
#include "core/read_view.h"
#include "query/plan/field_names.h"
#include "query/plan/roads.h"
#include "query/select/constant_test.h"
#include "query/select/execute.h"
#include "query/plan/field_expr.h"
#include "query/select/step_handlers.h"
#include "query/read/stored_fields.h"
#include "text_index/gist.h"
#include "text_index/query.h"

namespace morvane::query {
namespace {

// Candidate lists at least this long read their records in one batch.
constexpr size_t kBatchMin = 64;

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

}  // namespace

IdBits::IdBits(std::span<const uint64_t> ids) {
  // About 16 bits per id, so that a long list meeting a short index answer
  // probes the set for few ids that are not in it.
  const size_t n = std::clamp<size_t>(std::bit_ceil(ids.size() * 16 + 1), 64, size_t{1} << 24);
  mask_ = n - 1;
  bits_.assign(n / 64, 0);
  for (uint64_t id : ids) bits_[(id & mask_) >> 6] |= uint64_t{1} << (id & 63);
}

IdSet::IdSet(const std::vector<uint64_t>& allowed) : set_(allowed.begin(), allowed.end()), bits_(allowed) {}

std::vector<uint64_t> IdSet::keep(std::span<const uint64_t> in) const {
  std::vector<uint64_t> out;
  // Polled once a block, as often as an InterruptPoll would: a count per id
  // would cost a fifth of the test itself.
  constexpr size_t kBlock = 4096;
  for (size_t lo = 0; lo < in.size(); lo += kBlock) {
    if (lo != 0) check_interrupt();
    for (uint64_t id : in.subspan(lo, std::min(kBlock, in.size() - lo)))
      if (bits_.may_hold(id) && set_.contains(id)) out.push_back(id);
  }
  return out;
}

namespace {

// The ids of `in` that are in `allowed`, in the order of `in`.
std::vector<uint64_t> keep_members(std::span<const uint64_t> in, const std::vector<uint64_t>& allowed) {
  return IdSet(allowed).keep(in);
}

// The ids of `in` whose value of `name` passes `keep`, at most `cap`, read
// out of the stored records.
template <typename Keep>
std::vector<uint64_t> scan(const core::ReadView& db, const CondField& field, std::span<const uint64_t> in, Keep keep,
                           size_t cap = SIZE_MAX, const ConstantTest* quick = nullptr) {
  std::vector<uint64_t> out;
  // A function of named members, or a path from one member: each node's row
  // holds just the members the field reads.
  const FieldExpr* expr = field.expr();
  std::vector<std::string> members;
  if (expr) {
    expr->members(members);
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
  }
  // A member the node keeps as a vector is read from its vector store.
  const std::string plain[] = {field.name};
  VectorMembers vectors(db, expr ? std::span<const std::string>(members) : std::span<const std::string>(plain));
  // The test from the bytes and the key search are each given up where the
  // records keep them from telling (json::QuickSearchTrial), so that records
  // they cannot read (a member before an array, say) pay for them on a first
  // stretch alone.
  json::QuickSearchTrial quick_trial, search;
  auto test = [&](uint64_t id, std::optional<std::string_view> record) {
    if (vectors.any()) {
      std::optional<json::Value> v;
      if (expr) {
        json::Value row = record ? member_row(db, *record, members, &search) : json::Value(json::Object{});
        vectors.fill(id, row);
        v = expr->eval(row);
      } else {
        v = vectors.get(id, 0);
        if (!v && record) v = record_field(db, *record, field.name, &search);
      }
      return keep(v ? &*v : nullptr);
    }
    // Given up as MemberCondition::test gives its own up. The quick key
    // search it rests on cannot settle these records either: the read below
    // then goes straight to the member walk.
    const bool quick_kept = quick_trial.worth();
    if (quick && !quick_kept) search.give_up();
    if (quick && record && quick_kept) {
      const std::optional<bool> r = quick->test(*record);
      quick_trial.note(r.has_value());
      if (r) return *r;
    }
    // Made in place: a value moved is a value visited, per row.
    const std::optional<json::Value> v = !record ? std::nullopt
                                         : expr  ? expr->eval(member_row(db, *record, members, &search))
                                                 : record_field(db, *record, field.name, &search);
    return keep(v ? &*v : nullptr);
  };
  InterruptPoll poll;
  if (in.size() >= kBatchMin && cap == SIZE_MAX) {
    const RecordBatch batch(db, in);
    for (size_t i = 0; i < in.size(); ++i) {
      poll.step();
      if (test(in[i], batch.at(i))) out.push_back(in[i]);
    }
    return out;
  }
  std::string hold;
  for (uint64_t id : in) {
    poll.step();
    if (out.size() >= cap) break;
    if (test(id, node_record(db, id, hold))) out.push_back(id);
  }
  return out;
}

// As scan, for a name that is not a plain field: looked up in the whole
// payload with the path reader, never evaluated as a function.
template <typename Keep>
std::vector<uint64_t> scan_path(const core::ReadView& db, const CondField& field, std::span<const uint64_t> in,
                                Keep keep, size_t cap = SIZE_MAX) {
  std::vector<uint64_t> out;
  const FieldExpr* path = field.name.starts_with(kFuncPrefix) ? nullptr : field.expr();
  InterruptPoll poll;
  for (uint64_t id : in) {
    poll.step();
    if (out.size() >= cap) break;
    const std::optional<json::Value> payload = shown_payload(db, id);
    std::optional<json::Value> v;
    if (payload && path) {
      v = path->eval(*payload);
    } else if (payload) {
      if (const json::Value* m = payload->get(field.name)) v = *m;
    }
    if (keep(v ? &*v : nullptr)) out.push_back(id);
  }
  return out;
}

}  // namespace

std::optional<MemberCondition> MemberCondition::compile(const Step& step) {
  MemberCondition c;
  std::vector<std::string> names;
  // Fields first, so that each test can name its member's slot once the
  // names are sorted.
  std::vector<std::pair<uint32_t, std::string>> plain;
  bool ok = true;
  auto add = [&](auto& self, const Step& at) -> uint32_t {
    const uint32_t k = static_cast<uint32_t>(c.nodes_.size());
    c.nodes_.emplace_back();
    const Step* s = &at;
    bool invert = false;
    while (const auto* n = s->get_if<Step::WhereNot>()) {
      invert = !invert;
      s = &*n->inner;
    }
    c.nodes_[k].invert = invert;
    if (const auto* o = s->get_if<Step::WhereOr>()) {
      c.nodes_[k].kind = Node::Kind::kOr;
      std::vector<std::vector<uint32_t>> groups;
      for (const auto& g : o->groups) {
        std::vector<uint32_t> ids;
        for (const Step& x : g) ids.push_back(self(self, x));
        groups.push_back(std::move(ids));
      }
      c.nodes_[k].groups = std::move(groups);
    } else if (is_field_test(*s)) {
      c.nodes_[k].kind = Node::Kind::kTest;
      c.nodes_[k].test = s;
      const CondField& field = cond_field(*s);
      if (const FieldExpr* expr = field.expr()) {
        ok = expr->members(names) && ok;
        c.nodes_[k].expr = static_cast<int>(c.exprs_.size());
        c.exprs_.push_back(expr);
      } else {
        plain.emplace_back(k, field.name);
        names.push_back(field.name);
        if (std::optional<ConstantTest> quick = ConstantTest::compile(*s)) {
          c.nodes_[k].quick = static_cast<int>(c.quick_.size());
          c.quick_.push_back(std::move(*quick));
        }
      }
    }
    return k;
  };
  add(add, step);
  if (!ok) return std::nullopt;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& [k, name] : plain)
    c.nodes_[k].member = static_cast<int>(std::lower_bound(names.begin(), names.end(), name) - names.begin());
  c.members_ = std::move(names);
  c.all_quick_ = std::all_of(c.nodes_.begin(), c.nodes_.end(),
                             [](const Node& n) { return n.kind != Node::Kind::kTest || n.quick >= 0; });
  return c;
}

bool MemberCondition::is_field_test(const Step& s) {
  return ChunkFilter::is_field_filter(s) || s.get_if<Step::Like>() || s.get_if<Step::WhereIsNull>();
}

bool MemberCondition::test(const core::ReadView& db, uint64_t id, std::optional<std::string_view> record,
                           Scratch& scratch) const {
  if (!scratch.vectors) scratch.vectors.emplace(db, members_);
  // A member the node keeps as a vector is not in its record's bytes.
  // After a first stretch of records, the test from the bytes is kept only
  // while it tells for most of them (json::QuickSearchTrial).
  if (all_quick_ && record && !scratch.vectors->any() && scratch.quick.worth()) {
    const std::optional<bool> r = eval_quick(0, *record);
    scratch.quick.note(r.has_value());
    if (r) return *r;
  }
  scratch.members.load(db, record, members_);
  scratch.row.reset();
  if (scratch.vectors->any()) {
    scratch.kept_vectors.resize(members_.size());
    for (size_t i = 0; i < members_.size(); ++i) scratch.kept_vectors[i] = scratch.vectors->get(id, i);
  }
  return eval(0, scratch);
}

std::optional<bool> MemberCondition::eval_quick(uint32_t k, std::string_view record) const {
  const Node& n = nodes_[k];
  bool r = true;
  if (n.kind == Node::Kind::kOr) {
    // As eval: the first group that passes decides, and a group stops at
    // its first failing test; the tests it does not reach do not matter.
    r = false;
    for (const std::vector<uint32_t>& g : n.groups) {
      bool all = true;
      for (uint32_t x : g) {
        const std::optional<bool> v = eval_quick(x, record);
        if (!v) return std::nullopt;
        if (!*v) {
          all = false;
          break;
        }
      }
      if (all) {
        r = true;
        break;
      }
    }
  } else if (n.kind == Node::Kind::kTest) {
    const std::optional<bool> v = quick_[static_cast<size_t>(n.quick)].test(record);
    if (!v) return std::nullopt;
    r = *v;
  }
  return r != n.invert;
}

const json::Value* MemberCondition::member(Scratch& scratch, size_t i) {
  if (i < scratch.kept_vectors.size() && scratch.kept_vectors[i]) return &*scratch.kept_vectors[i];
  return scratch.members.get(i);
}

bool MemberCondition::eval(uint32_t k, Scratch& scratch) const {
  const Node& n = nodes_[k];
  bool r = true;
  if (n.kind == Node::Kind::kOr) {
    r = std::any_of(n.groups.begin(), n.groups.end(), [&](const std::vector<uint32_t>& g) {
      return std::all_of(g.begin(), g.end(), [&](uint32_t x) { return eval(x, scratch); });
    });
  } else if (n.kind == Node::Kind::kTest) {
    // A node without a readable record holds no field at all, not even
    // one a function would compute from nothing.
    const json::Value* v = nullptr;
    std::optional<json::Value> computed;
    if (scratch.members.present() && n.member >= 0) {
      v = member(scratch, static_cast<size_t>(n.member));
    } else if (scratch.members.present()) {
      if (!scratch.row) {
        json::Object row;
        row.reserve(members_.size());
        for (size_t i = 0; i < members_.size(); ++i)
          if (const json::Value* m = member(scratch, i)) row.push_unsorted(members_[i], *m);
        row.sort_unique();
        scratch.row.emplace(std::move(row));
      }
      computed = exprs_[static_cast<size_t>(n.expr)]->eval(*scratch.row);
      if (computed) v = &*computed;
    }
    r = test_field_value(*n.test, v);
  }
  return r != n.invert;
}

namespace {

// The condition over `in`, compiled (`cond`) or, when it could not be,
// tested on each decoded payload.
void run_condition(const core::ReadView& db, const Step& step, const MemberCondition* cond, std::span<const uint64_t> in,
                   std::vector<uint64_t>& out) {
  std::vector<uint64_t> kept;
  InterruptPoll poll;
  if (!cond) {
    for (uint64_t id : in) {
      poll.step();
      if (eval_cond(db, id, step)) kept.push_back(id);
    }
    out = std::move(kept);
    return;
  }
  MemberCondition::Scratch scratch;
  if (in.size() >= kBatchMin) {
    const RecordBatch batch(db, in);
    for (size_t i = 0; i < in.size(); ++i) {
      poll.step();
      if (cond->test(db, in[i], batch.at(i), scratch)) kept.push_back(in[i]);
    }
  } else {
    std::string hold;
    for (uint64_t id : in) {
      poll.step();
      if (cond->test(db, id, node_record(db, id, hold), scratch)) kept.push_back(id);
    }
  }
  out = std::move(kept);
}

// Whether the GiST index of `field` answers for the top-level member of that
// name: its paths name nested members with "." and array elements with "[".
bool gist_path_is_member(std::string_view field) {
  return is_simple_field(field) && field.find_first_of(".[") == std::string_view::npos;
}

// The ids a field index answers for the step over the whole collection in
// scope; none when the step has no index road.
std::optional<std::vector<uint64_t>> field_index_answer(const StepContext& cx, const Step& step) {
  const CondField& name = cond_field(step);
  if (!cx.scope || !is_simple_field(name)) return std::nullopt;
  if (cx.road != StepRoad::kFieldIndex) return std::nullopt;
  const BtreeIndex* ix = cx.db.field_index(*cx.scope, name);
  if (!ix) return std::nullopt;
  note_roads(cx.db, road_bit(Road::kFieldIndex));
  return index_ids(step, *ix);
}

void scan_field(const StepContext& cx, const Step& step, std::span<const uint64_t> in, std::vector<uint64_t>& out) {
  const std::optional<ConstantTest> quick = ConstantTest::compile(step);
  out = scan(
      cx.db, cond_field(step), in, [&](const json::Value* v) { return test_field_value(step, v); }, SIZE_MAX,
      quick ? &*quick : nullptr);
}

// The road a LIKE step takes: the candidates of its trigram index, or none
// for a scan.
struct LikeRoad {
  enum class Kind { kGin, kGist, kScan } kind = Kind::kScan;
  std::vector<uint64_t> candidates;
};

LikeRoad like_road(const StepContext& cx, const Step::Like& step) {
  if (cx.road == StepRoad::kGin) {
    note_roads(cx.db, road_bit(Road::kTrigramIndex));
    return {LikeRoad::Kind::kGin, cx.db.gin_ilike(step.field, step.pattern)};
  }
  if (cx.road == StepRoad::kGist)
    if (auto candidates = cx.db.text_index_candidates_with_limit(step.field, step.pattern)) {
      note_roads(cx.db, road_bit(Road::kTrigramIndex));
      return {LikeRoad::Kind::kGist, std::move(*candidates)};
    }
  return {};
}

// The LIKE test over `listed`: on the index roads the candidates the index
// gave (all of them or those in the list), else the list itself.
void finish_like(const StepContext& cx, const Step::Like& step, LikeRoad::Kind kind,
                 std::span<const uint64_t> listed, std::optional<size_t> limit, std::vector<uint64_t>& out) {
  if (kind == LikeRoad::Kind::kGist) {
    const auto& gist = *cx.db.gist_index(step.field.name);
    out = gist.verify(std::vector<uint64_t>(listed.begin(), listed.end()), step.pattern, limit,
                      step.case_insensitive);
    return;
  }
  const text_index::query::LikeMatcher matcher(step.pattern, step.case_insensitive);
  // The text is looked up as written, a function name included.
  auto matches = [&](const json::Value* v) { return v && v->is_string() && matcher.matches(v->as_string()); };
  // On the GIN road every candidate is tested, and the page is cut only
  // after the test, so a page is never short. The scan road takes no limit.
  const size_t cap = kind == LikeRoad::Kind::kGin ? limit.value_or(SIZE_MAX) : SIZE_MAX;
  out = is_simple_field(step.field) ? scan(cx.db, step.field, listed, matches, cap)
                                    : scan_path(cx.db, step.field, listed, matches, cap);
}

}  // namespace

bool field_index_serves(const core::ReadView& db, std::optional<uint64_t> scope, const Step& step) {
  const CondField& name = cond_field(step);
  if (!scope || !is_simple_field(name)) return false;
  const BtreeIndex* ix = db.field_index(*scope, name);
  if (!ix) return false;
  // As index_ids decides, without gathering the ids.
  if (const auto* s = step.get_if<Step::WhereEq>()) return core::FieldKey::from_json(s->value).has_value();
  if (const auto* s = step.get_if<Step::WhereIn>())
    return std::all_of(s->values.begin(), s->values.end(),
                       [](const json::Value& v) { return core::FieldKey::from_json(v).has_value(); });
  return step.get_if<Step::WhereGt>() || step.get_if<Step::WhereGte>() || step.get_if<Step::WhereLt>() ||
         step.get_if<Step::WhereLte>() || step.get_if<Step::WhereBetween>();
}

void filter_field(const StepContext& cx, const Step& step, std::span<const uint64_t> in,
                  std::vector<uint64_t>& out) {
  if (auto ids = field_index_answer(cx, step)) {
    out = keep_members(in, *ids);
    return;
  }
  scan_field(cx, step, in, out);
}

void filter_condition(const StepContext& cx, const Step& step, std::span<const uint64_t> in,
                      std::vector<uint64_t>& out) {
  const std::optional<MemberCondition> cond = MemberCondition::compile(step);
  run_condition(cx.db, step, cond ? &*cond : nullptr, in, out);
}

std::optional<std::string_view> like_index(const core::ReadView& db, const std::string& field) {
  if (db.has_gin_index(field)) return "gin";
  if (gist_path_is_member(field) && db.gist_index(field)) return "gist";
  return std::nullopt;
}

void filter_like(const StepContext& cx, const Step::Like& step, std::span<const uint64_t> in,
                 std::vector<uint64_t>& out) {
  const LikeRoad road = like_road(cx, step);
  if (road.kind == LikeRoad::Kind::kScan) {
    finish_like(cx, step, road.kind, in, std::nullopt, out);
    return;
  }
  // An empty list is filled from an index only when no source has run: an
  // empty answer of a source or a filter stays empty.
  const bool fill = in.empty() && !cx.source_ran;
  const std::vector<uint64_t> listed = fill ? road.candidates : keep_members(in, road.candidates);
  finish_like(cx, step, road.kind, listed, push_down_limit(cx.rest), out);
}

ChunkFilter::ChunkFilter(const StepContext& cx, const Step& step) : cx_(cx), step_(&step) {
  if (const auto* like = step.get_if<Step::Like>()) {
    LikeRoad road = like_road(cx, *like);
    like_kind_ = static_cast<int>(road.kind);
    if (road.kind != LikeRoad::Kind::kScan) allowed_.emplace(road.candidates);
  } else if (is_field_filter(step)) {
    if (auto ids = field_index_answer(cx, step)) allowed_.emplace(*ids);
  } else {
    cond_ = MemberCondition::compile(step);
  }
}

bool ChunkFilter::is_field_filter(const Step& s) {
  return s.get_if<Step::WhereEq>() || s.get_if<Step::WhereNeq>() || s.get_if<Step::WhereGt>() ||
         s.get_if<Step::WhereLt>() || s.get_if<Step::WhereGte>() || s.get_if<Step::WhereLte>() ||
         s.get_if<Step::WhereBetween>() || s.get_if<Step::WhereIn>() || s.get_if<Step::ArrayContains>();
}

bool ChunkFilter::handles(const Step& s) {
  return is_field_filter(s) || s.get_if<Step::Like>() || s.get_if<Step::WhereIsNull>() || s.get_if<Step::WhereNot>() ||
         s.get_if<Step::WhereOr>();
}

void ChunkFilter::apply(std::span<const uint64_t> in, std::vector<uint64_t>& out) const {
  if (const auto* like = step_->get_if<Step::Like>()) {
    const auto kind = static_cast<LikeRoad::Kind>(like_kind_);
    if (allowed_) {
      finish_like(cx_, *like, kind, allowed_->keep(in), std::nullopt, out);
    } else {
      finish_like(cx_, *like, kind, in, std::nullopt, out);
    }
  } else if (is_field_filter(*step_)) {
    if (allowed_) {
      out = allowed_->keep(in);
    } else {
      scan_field(cx_, *step_, in, out);
    }
  } else {
    run_condition(cx_.db, *step_, cond_ ? &*cond_ : nullptr, in, out);
  }
}

}  // namespace morvane::query
