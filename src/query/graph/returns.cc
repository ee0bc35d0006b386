/*
 * Turns RETURN items into JSON values and output objects. Values come by three routes: eval_group
 * reads a whole span of rows, GroupFold takes such rows one at a time, and Acc takes enumerated
 * paths by position without building rows. All three pass numeric arguments through
 * argument_number into an Aggregator, so they agree on what counts. GroupFold and Acc are fed
 * first and finished last, and Acc does not store its item, so the caller must hand it the same
 * one each time. The builders at the end write the objects in the order of the rows or keys they
 * are given.
 */
#include "query/graph/returns.h"

#include <cmath>
#include <limits>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/json_compare.h"
#include "query/plan/value_rules.h"
#include "query/read/epoch.h"
#include "scalar/scalar.h"

namespace morvane::query {

// JSON has no number for infinity or NaN, so a result that overflows, such as 1e308 times 10, ends
// as null.
json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

namespace {

// The first row's value for var, when the group has one.
const json::Value* bound(std::span<const PathRow> rows, std::string_view var) {
  // front() needs a row, and GroupFold::finish does pass an empty span for a group that was never
  // given one.
  if (rows.empty()) return nullptr;
  auto it = rows.front().find(var);
  return it == rows.front().end() ? nullptr : &it->second;
}

// var.field of one value: the value itself for "*".
const json::Value* member_of(const json::Value* v, std::string_view field) {
  // Null passes through, so the result of bound() can be handed in untested. For "*" the result is
  // the caller's own value, which must outlive its use.
  if (!v) return nullptr;
  return field == "*" ? v : v->get(field);
}

// A missing value or one of another kind, the string "5" included, gives no number rather than
// zero.
std::optional<double> number_of(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

const json::Value* row_field(const PathRow& row, const MathExpr::Field& f) {
  auto it = row.find(f.var);
  return it == row.end() ? nullptr : member_of(&it->second, f.field);
}

// Leaf callback for eval_leaves. The cast is unchecked, so ctx must be the address of a PathRow,
// as row_number passes it.
std::optional<double> row_leaf(const void* ctx, const MathExpr::Field& f) {
  return number_of(row_field(*static_cast<const PathRow*>(ctx), f));
}

// A bare field goes through row_field and skips eval_leaves, which works in doubles: a stored
// 9007199254740993 stays exact, where a double would round it to 9007199254740992.
std::optional<NumBits> row_number(const MathExpr& e, const PathRow& row) {
  return argument_number(
      e, [&](const MathExpr::Field& f) { return row_field(row, f); }, [&] { return e.eval_leaves(&row_leaf, &row); });
}

// acc starts at the infinity that any finite number beats, and an acc still infinite at the end
// gives null. With min over 3, -1, 2 it goes 3, -1, -1. A NaN loses each comparison and so changes
// nothing.
json::Value fold_min_max(std::span<const double> xs, bool min) {
  double acc = min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  for (double x : xs) {
    if (min ? x < acc : x > acc) acc = x;
  }
  // As in SQL, a zero extreme shows as plain zero, whichever sign came first.
  return std::isinf(acc) ? json::Value() : finite_or_null(acc + 0.0);
}

// The item types that fold one array held by the first row, rather than a number from each row of
// the group.
template <typename T>
constexpr bool is_one_of_path_nums =
    std::is_same_v<T, MatchAggReturn::PathAvg> || std::is_same_v<T, MatchAggReturn::PathSum> ||
    std::is_same_v<T, MatchAggReturn::PathMin> || std::is_same_v<T, MatchAggReturn::PathMax> ||
    std::is_same_v<T, MatchAggReturn::PathProduct>;

// The two ages belong here because they subtract from now_unix(), so their value depends on when
// they are evaluated.
bool reads_clock(const MatchAggReturn& item) {
  return std::holds_alternative<MatchAggReturn::Now>(item.v) || std::holds_alternative<MatchAggReturn::AgeDays>(item.v) ||
         std::holds_alternative<MatchAggReturn::AgeHours>(item.v);
}

}  // namespace

// items is kept by reference, so the list must outlive the fold and stay unchanged: state_ and
// first_values_ are matched to it by index alone.
GroupFold::GroupFold(const ReturnItems& items) : items_(items), state_(items.size()) {
  for (size_t i = 0; i < items.size(); ++i) {
    // One clock item is enough to keep the row, and then finish() reads every item without an
    // accumulator from it, not just the clock ones.
    keeps_row_ = keeps_row_ || reads_clock(items[i].first);
    if (const std::optional<AggKind> kind = items[i].first.aggregate()) state_[i].emplace(*kind);
  }
}

void GroupFold::add(const StageRow& row) {
  // The row is only borrowed for this call, so what finish() needs from it is copied out now, once
  // per group.
  if (!seen_) {
    seen_ = true;
    if (keeps_row_) {
      first_ = row;
    } else {
      first_values_.resize(items_.size());
      // A span of one row is enough for items without an accumulator. The slots of aggregates stay
      // null and are not read by finish().
      for (size_t i = 0; i < items_.size(); ++i)
        if (!state_[i]) first_values_[i] = items_[i].first.eval_group(std::span<const StageRow>(&row, 1));
    }
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!state_[i]) continue;
    Aggregator& acc = *state_[i];
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // As eval_group: null and missing values count nowhere, and the
          // numeric folds skip the rows whose argument has no number.
          if constexpr (std::is_same_v<T, MatchAggReturn::CountStar>) {
            // There is no argument to read, so null stands in and the row itself is what counts.
            acc.add(nullptr);
          } else if constexpr (std::is_same_v<T, MatchAggReturn::CountDistinct> ||
                               std::is_same_v<T, MatchAggReturn::Count>) {
            auto it = row.find(x.var);
            acc.add(it == row.end() ? nullptr : member_of(&it->second, x.field));
          } else if constexpr (requires { x.expr; }) {
            if (const std::optional<NumBits> v = row_number(x.expr, row)) acc.add_number(*v);
          }
        },
        items_[i].first.v);
  }
}

json::Object GroupFold::finish() const {
  json::ObjectBuilder out;
  out.reserve(items_.size());
  // When no row was added this span is empty, and the items evaluated over it fall back to their
  // empty-group value: null for a field, the else value for a Case.
  const std::span<const StageRow> first = first_ ? std::span<const StageRow>(&*first_, 1) : std::span<const StageRow>();
  for (size_t i = 0; i < items_.size(); ++i) {
    json::Value v;
    if (state_[i]) {
      // finish() copies or computes each value and changes no state, so more rows can still be
      // added afterwards.
      v = state_[i]->finish();
    } else if (seen_ && !keeps_row_) {
      // The test of seen_ above matters: first_values_ has no elements until the first add(), so
      // indexing it earlier would run past its end.
      v = first_values_[i];
    } else {
      v = items_[i].first.eval_group(first);
    }
    // A Var item is stored whole under its name here, unlike in spread_or_insert.
    out.set(items_[i].second, std::move(v));
  }
  return std::move(out).finish();
}

// A missing value or one that is not an array gives an empty list, which eval_group turns into
// null. The array [1, "a", null, 4] gives 1 and 4, so its average is 2.5, divided by two and not
// by four.
std::vector<double> path_field_nums(std::span<const PathRow> rows, std::string_view var, std::string_view field) {
  std::vector<double> out;
  const json::Value* arr = member_of(bound(rows, var), field);
  if (!arr || !arr->is_array()) return out;
  for (const json::Value& v : arr->as_array())
    if (v.is_number()) out.push_back(v.number());
  return out;
}

// Rows after the first matter only to the counts and the numeric aggregates; the other branches
// look at the first row at most.
json::Value MatchAggReturn::eval_group(std::span<const StageRow> rows) const {
  return std::visit(
      [&](const auto& x) -> json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Field>) {
          const json::Value* m = member_of(bound(rows, x.var), x.field);
          return m ? *m : json::Value();
        } else if constexpr (std::is_same_v<T, Var>) {
          const json::Value* b = bound(rows, x.var);
          return b ? *b : json::Value();
        } else if constexpr (std::is_same_v<T, CountDistinct> || std::is_same_v<T, Count>) {
          // Null and missing values count nowhere, as in SQL.
          Aggregator acc(std::is_same_v<T, Count> ? AggKind::kCount : AggKind::kCountDistinct);
          for (const StageRow& row : rows) {
            // Polled per row, so that a very large group does not hold off an interrupt until its
            // end.
            poll_interrupt();
            auto it = row.find(x.var);
            acc.add(it == row.end() ? nullptr : member_of(&it->second, x.field));
          }
          return acc.finish();
        } else if constexpr (std::is_same_v<T, CountStar>) {
          return json::Value(static_cast<uint64_t>(rows.size()));
        } else if constexpr (std::is_same_v<T, Numeric>) {
          // Rows without a number for the argument count nowhere, as in SQL.
          Aggregator acc(x.kind);
          for (const StageRow& row : rows) {
            poll_interrupt();
            if (const std::optional<NumBits> n = row_number(x.expr, row)) acc.add_number(*n);
          }
          return acc.finish();
        } else if constexpr (is_one_of_path_nums<T>) {
          const std::vector<double> xs = path_field_nums(rows, x.var, x.field);
          // Tested before the folds, since an empty product would otherwise give 1 and an empty
          // average would divide zero by zero.
          if (xs.empty()) return json::Value();
          if constexpr (std::is_same_v<T, PathMin> || std::is_same_v<T, PathMax>) {
            return fold_min_max(xs, std::is_same_v<T, PathMin>);
          } else if constexpr (std::is_same_v<T, PathProduct>) {
            double p = 1.0;
            for (double v : xs) p *= v;
            return finite_or_null(p);
          } else {
            // Negative zero is the neutral start of a float sum: an array of -0.0 alone sums to
            // -0.0, which a start of 0.0 would turn into plain zero.
            double s = -0.0;
            for (double v : xs) s += v;
            if constexpr (std::is_same_v<T, PathAvg>) s /= static_cast<double>(xs.size());
            return finite_or_null(s);
          }
        } else if constexpr (std::is_same_v<T, PathFirst> || std::is_same_v<T, PathLast>) {
          const json::Value* m = member_of(bound(rows, x.var), x.field);
          // Elements are returned as they are, number or not. The empty test must come before
          // front() and back(), which need an element.
          if (!m || !m->is_array() || m->as_array().empty()) return json::Value();
          return std::is_same_v<T, PathFirst> ? m->as_array().front() : m->as_array().back();
        } else if constexpr (std::is_same_v<T, Case>) {
          // An empty group takes the else value without testing any condition.
          if (rows.empty()) return x.else_val;
          // Order matters: the first branch that holds wins. A missing member reaches graph_holds
          // as a null pointer, so the outcome of comparing it is settled there.
          for (const auto& [cond, then] : x.branches) {
            const json::Value* m = member_of(bound(rows, cond.var), cond.field);
            if (graph_holds(m, cond.op, cond.val)) return then;
          }
          return x.else_val;
        } else if constexpr (std::is_same_v<T, AgeDays> || std::is_same_v<T, AgeHours>) {
          const json::Value* m = member_of(bound(rows, x.var), x.field);
          const auto epoch = field_as_epoch(m ? *m : json::Value());
          if (!epoch) return json::Value();
          const int64_t unit = std::is_same_v<T, AgeDays> ? 86400 : 3600;
          // Saturating difference: an epoch near the ends of the range must
          // not overflow.
          const __int128 diff = static_cast<__int128>(scalar::now_unix()) - *epoch;
          // Division drops the fraction toward zero: 90000 seconds give 1 day or 25 hours, and an
          // epoch 3600 seconds ahead gives 0 days or -1 hour. The cast comes after the division,
          // which has by then shrunk a wide difference to fit.
          return json::Value(static_cast<long long>(diff / unit));
        } else if constexpr (std::is_same_v<T, Now>) {
          return json::Value(static_cast<long long>(scalar::now_unix()));
        } else {  // JsonArrayLength
          const json::Value* m = member_of(bound(rows, x.var), x.field);
          // Anything but an array gives null, not 0. Elements of every kind count toward the
          // length, nulls included.
          if (!m || !m->is_array()) return json::Value();
          return json::Value(static_cast<uint64_t>(m->as_array().size()));
        }
      },
      v);
}

bool MatchAggReturn::references_var(std::string_view name) const {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CountStar> || std::is_same_v<T, Now>) {
          return false;
        } else if constexpr (std::is_same_v<T, Numeric>) {
          return x.expr.references_var(name);
        } else if constexpr (std::is_same_v<T, Case>) {
          // Only the conditions can name a variable; the then and else values are fixed JSON.
          for (const auto& b : x.branches)
            if (b.first.var == name) return true;
          return false;
        } else {
          // Takes every remaining type, so a new item type without a var member does not compile
          // until it gets a branch of its own.
          return x.var == name;
        }
      },
      v);
}

void spread_or_insert(json::ObjectBuilder& row, const MatchAggReturn& item, const std::string& name,
                      std::span<const PathRow> rows) {
  if (const auto* var = std::get_if<MatchAggReturn::Var>(&item.v)) {
    const json::Value* b = bound(rows, var->var);
    // For a variable holding {"a": 1, "b": 2} the row gains a and b, and name goes unused. An
    // unbound variable or one that is not an object adds nothing, not even a null.
    if (b && b->is_object())
      for (const auto& [k, val] : b->as_object()) row.set(k, val);
    return;
  }
  row.set(name, item.eval_group(rows));
}

// ---- arithmetic over paths and edges -----------------------------------------------

const json::Value* path_var_field(const PathMathContext& ctx, size_t path, std::string_view var,
                                  std::string_view field) {
  uint64_t node = 0;
  // A hop that binds the start variable again binds the start node.
  if (auto pos = ctx.dest_var_index->find(var); pos != ctx.dest_var_index->end()) {
    // The index may name a hop beyond the length of these paths, and reading it would run past the
    // end of hop_dests.
    if (pos->second >= ctx.paths->hops()) return nullptr;
    node = ctx.paths->hop_dests(path)[pos->second];
  } else if (ctx.start_var && var == *ctx.start_var) {
    node = ctx.paths->start(path);
  } else {
    return nullptr;
  }
  auto it = ctx.payloads->find(node);
  // A node without a loaded payload reads as unbound, so payloads must cover the nodes the items
  // read before any path is evaluated.
  if (it == ctx.payloads->end()) return nullptr;
  return member_of(&it->second, field);
}

namespace {

// eval_leaves passes a single pointer to its callback, so the path's position travels with the
// context in one struct. It lives on the stack of eval_math for the length of that call.
struct PathLeafCtx {
  const PathMathContext* ctx;
  size_t path;
};

std::optional<double> path_leaf(const void* c, const MathExpr::Field& f) {
  const auto* p = static_cast<const PathLeafCtx*>(c);
  return number_of(path_var_field(*p->ctx, p->path, f.var, f.field));
}

// Holds views only: the variable's name and the attributes belong to the caller of eval_edge_math
// and must last through the call.
struct EdgeLeafCtx {
  std::string_view edge_var;
  std::span<const std::pair<std::string, std::optional<double>>> attributes;
};

std::optional<double> edge_leaf(const void* c, const MathExpr::Field& f) {
  const auto* e = static_cast<const EdgeLeafCtx*>(c);
  // An edge expression can read this one edge; a leaf on any other variable has no number.
  if (f.var != e->edge_var) return std::nullopt;
  // The first matching name decides even when its value is none: with (w, none) and (w, 2), w has
  // no number.
  for (const auto& [name, value] : e->attributes)
    if (name == f.field) return value;
  return std::nullopt;
}

}  // namespace

std::optional<double> eval_math(const MathExpr& expr, const PathMathContext& ctx, size_t path) {
  const PathLeafCtx c{&ctx, path};
  return expr.eval_leaves(&path_leaf, &c);
}

std::optional<double> eval_edge_math(const MathExpr& expr, std::string_view edge_var,
                                     std::span<const std::pair<std::string, std::optional<double>>> attributes) {
  const EdgeLeafCtx c{edge_var, attributes};
  return expr.eval_leaves(&edge_leaf, &c);
}

// ---- accumulators ------------------------------------------------------------------

Acc Acc::make(const MatchAggReturn& item, const std::vector<std::pair<std::string, std::string>>* group_by) {
  Acc a;
  // An item that is neither an aggregate nor a field keeps the Deferred role and is first
  // evaluated in finish().
  if (const std::optional<AggKind> kind = item.aggregate()) {
    a.role = Role::Aggregate;
    a.agg = Aggregator(*kind);
  } else if (const auto* f = std::get_if<MatchAggReturn::Field>(&item.v)) {
    a.role = Role::GroupKey;
    // With keys a.x and b.y, the field b.y gets position 1. A field that is not among the keys
    // keeps SIZE_MAX, which fails the range test in finish() and gives null.
    if (group_by)
      for (size_t i = 0; i < group_by->size(); ++i)
        if ((*group_by)[i].first == f->var && (*group_by)[i].second == f->field) {
          a.key_at = i;
          break;
        }
  }
  return a;
}

void Acc::update(const MatchAggReturn& item, const PathMathContext& ctx, size_t path) {
  // Only aggregates change from path to path; the other roles are resolved in finish().
  if (role != Role::Aggregate) return;
  std::visit(
      [&](const auto& x) {
        // The branch follows from the members the item's type has: an expression gives a number, a
        // var with a field gives the stored value, and a type with neither passes null for the
        // path itself.
        if constexpr (requires { x.expr; }) {
          // A path without a number for the argument counts nowhere, as in SQL.
          const std::optional<NumBits> a = argument_number(
              x.expr, [&](const MathExpr::Field& f) { return path_var_field(ctx, path, f.var, f.field); },
              [&] { return eval_math(x.expr, ctx, path); });
          if (a) agg.add_number(*a);
        } else if constexpr (requires { x.var; x.field; }) {
          agg.add(path_var_field(ctx, path, x.var, x.field));
        } else {
          agg.add(nullptr);
        }
      },
      item.v);
}

json::Value Acc::finish(const MatchAggReturn& item, std::span<const json::Value> key_values) const {
  switch (role) {
    case Role::Aggregate: return agg.finish();
    case Role::GroupKey: return key_at < key_values.size() ? key_values[key_at] : json::Value();
    // Deferred items see a group without rows, so Now gives the current time, a Case its else
    // value and a Var null.
    default: return item.eval_group({});
  }
}

// ---- row builders --------------------------------------------------------------------

std::vector<json::Value> project_row(std::span<const PathRow> rows, const ReturnItems& items) {
  std::vector<json::Value> out;
  // Declared after out, so that it is destroyed first when an interrupt unwinds, while the rows
  // still exist.
  FreeAsideOnStop out_aside(out);
  out.reserve(rows.size());
  InterruptPoll poll;
  for (const PathRow& row : rows) {
    poll.step();
    json::ObjectBuilder obj;
    // Each row is a group of its own here, so a COUNT(*) item gives 1.
    for (const auto& [item, name] : items) spread_or_insert(obj, item, name, std::span<const PathRow>(&row, 1));
    out.emplace_back(std::move(obj).finish());
  }
  return out;
}

std::vector<json::Value> project_group(std::span<const std::string> keys,
                                       const StrMap<std::vector<PathRow>>& groups, const ReturnItems& items) {
  std::vector<json::Value> out;
  FreeAsideOnStop out_aside(out);
  out.reserve(keys.size());
  InterruptPoll poll;
  for (const std::string& key : keys) {
    poll.step();
    // Every key must have a group, since at() has no fallback. The output order comes from keys,
    // not from the map.
    const std::vector<PathRow>& rows = groups.at(key);
    json::ObjectBuilder obj;
    for (const auto& [item, name] : items) spread_or_insert(obj, item, name, rows);
    out.emplace_back(std::move(obj).finish());
  }
  return out;
}

namespace {

// Returns a copy, which leaves payloads intact for other keys that share the node.
json::Value payload_or_null(const NodeValues& payloads, uint64_t id) {
  auto it = payloads.find(id);
  return it == payloads.end() ? json::Value() : it->second;
}

// The row is one representative of count matches. For a key counted 7 times eval_group would see a
// single row and answer 1, so CountStar is answered from count. Any other aggregate would still
// see just that row.
json::Value count_row(const PathRow& row, uint64_t count, const ReturnItems& items) {
  json::ObjectBuilder obj;
  for (const auto& [item, name] : items) {
    if (std::holds_alternative<MatchAggReturn::CountStar>(item.v))
      obj.set(name, path_count_value(count));
    else
      obj.set(name, item.eval_group(std::span<const PathRow>(&row, 1)));
  }
  return json::Value(std::move(obj).finish());
}

}  // namespace

std::vector<json::Value> build_row_from_node_count(std::span<const std::string> keys,
                                                   const StrMap<std::pair<uint64_t, uint64_t>>& counts,
                                                   const NodeValues& payloads, const std::string& var,
                                                   const ReturnItems& items) {
  std::vector<json::Value> out;
  FreeAsideOnStop out_aside(out);
  InterruptPoll poll;
  for (const std::string& key : keys) {
    poll.step();
    const auto& [count, node] = counts.at(key);
    PathRow row;
    // Only var is bound, so an item that reads another variable finds nothing.
    row.emplace(var, payload_or_null(payloads, node));
    out.push_back(count_row(row, count, items));
  }
  return out;
}

std::vector<json::Value> build_row_from_path_count(std::span<const std::string> keys,
                                                   const StrMap<std::pair<uint64_t, size_t>>& counts,
                                                   const RawPaths& paths, std::span<const std::string> names,
                                                   const NodeValues& payloads, const ReturnItems& items) {
  std::vector<json::Value> out;
  FreeAsideOnStop out_aside(out);
  InterruptPoll poll;
  for (const std::string& key : keys) {
    poll.step();
    const auto& [count, pos] = counts.at(key);
    PathRow row;
    const auto dests = paths.hop_dests(pos);
    // Stops at the shorter list, leaving hops without a name unbound. A repeated name keeps its
    // last hop: names a, b, a over nodes 4, 5, 6 bind a to the payload of 6.
    for (size_t i = 0; i < dests.size() && i < names.size(); ++i)
      row.insert_or_assign(names[i], payload_or_null(payloads, dests[i]));
    out.push_back(count_row(row, count, items));
  }
  return out;
}

std::vector<json::Value> build_row_from_accs(std::span<const std::string> keys, AccGroups& groups,
                                             const ReturnItems& items) {
  std::vector<json::Value> out;
  FreeAsideOnStop out_aside(out);
  out.reserve(keys.size());
  InterruptPoll poll;
  for (const std::string& key : keys) {
    poll.step();
    // Taking the entry out lets its key values and accumulators be freed at the end of each turn
    // instead of staying until the last row is built. It also uses groups up: a key listed twice
    // gives one row, as the second extract comes back empty.
    auto node = groups.extract(key);
    if (node.empty()) continue;
    const auto& [key_values, accs] = node.mapped();
    json::ObjectBuilder obj;
    // accs runs parallel to items, so both must come from the same list in the same order.
    for (size_t i = 0; i < items.size() && i < accs.size(); ++i)
      obj.set(items[i].second, accs[i].finish(items[i].first, key_values));
    out.emplace_back(std::move(obj).finish());
  }
  return out;
}

}  // namespace morvane::query
