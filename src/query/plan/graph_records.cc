/*
 * Builds start ids, messages and output names for graph-pattern records, gives the two arithmetic
 * trees their node hooks, and evaluates those trees. Numbers come from eval_shallow, which
 * recurses through the top of a tree and hands deeper subtrees to the explicit stack of
 * eval_arith; both get leaf values through a callback. The public evaluators differ in that
 * callback: eval reads an absent value as 0, while eval_leaves and eval_present note it in a flag
 * and drop the result at the end. Operators and item names are found by variant position, so the
 * order of alternatives in the header matters here.
 */
#include "query/plan/graph_records.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "common/seahash.h"

namespace morvane::query {

// The alternatives tested here are the same four that is_aggregate() lists in the header; a new
// aggregate item has to be added to both. CountStar counts rows, while Count counts values, hence
// the two kinds.
std::optional<AggKind> MatchAggReturn::aggregate() const {
  if (const auto* n = std::get_if<Numeric>(&v)) return n->kind;
  if (std::holds_alternative<CountStar>(v)) return AggKind::kCountRows;
  if (std::holds_alternative<Count>(v)) return AggKind::kCount;
  if (std::holds_alternative<CountDistinct>(v)) return AggKind::kCountDistinct;
  return std::nullopt;
}

MatchStart::One MatchStart::One::keyed(std::string_view collection, std::string_view key) {
  return keyed(collection, seahash(collection.data(), collection.size()), key);
}

// Hashes "collection/key" into the id: "users" and "42" give the 8 bytes "users/42". The caller
// must pass the hash of that same collection as `label`, as the two-argument form does.
MatchStart::One MatchStart::One::keyed(std::string_view collection, uint64_t label, std::string_view key) {
  // The slug is only hashed: a short one is spelled out on the stack.
  const size_t n = collection.size() + 1 + key.size();
  char room[96];
  std::string long_slug;
  char* slug = room;
  // A slug of exactly 96 bytes still fits, since no terminator is stored. The string is resized
  // before its data pointer is taken, because resizing may move the buffer.
  if (n > sizeof room) {
    long_slug.resize(n);
    slug = long_slug.data();
  }
  std::memcpy(slug, collection.data(), collection.size());
  slug[collection.size()] = '/';
  std::memcpy(slug + collection.size() + 1, key.data(), key.size());
  // The key is copied into an owned string, so the record does not depend on the caller's views
  // after the return.
  return One{seahash(slug, n), label, std::string(key)};
}

std::string hop_depth_exceeds_message() {
  return "graph hop depth exceeds the maximum (" + std::to_string(kMaxHopDepth) + ")";
}

std::string hop_range_invalid_message(uint32_t min_depth, uint32_t max_depth) {
  return "graph hop range invalid: min " + std::to_string(min_depth) + " > max " + std::to_string(max_depth);
}

// Position 2 gives "__anon_hop2"; distinct positions therefore never share a variable.
std::string anon_hop_var(size_t position) { return "__anon_hop" + std::to_string(position); }

namespace {

// The word of a numeric aggregate (its row of kAggregates) in lower case,
// its first letter upper-cased when `first_upper` asks.
std::string aggregate_word(AggKind kind, bool first_upper) {
  // Works on a copy, as the word itself is a view. The casts to unsigned char below are needed
  // because toupper and tolower are undefined for negative char values.
  std::string out(aggregate_name(kind).word);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i == 0 && first_upper ? std::toupper(static_cast<unsigned char>(out[i]))
                                                     : std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Each item kind's name, and the word its output is named by without an
// alias; a numeric aggregate takes both from its word.
struct ItemKind {
  std::string_view name, word;
};
// Rows are looked up by v.index(), so they must follow the order of MatchAggReturn::Variant, not
// the template tags: PathAvg has tag 8 but sits in row 5. Row 3 is blank because Numeric is
// answered before the lookup, and Field and Var have no word because default_name builds theirs
// from the item.
constexpr std::array<ItemKind, 18> kItemKinds = {{{"Field", ""},
                                                  {"Var", ""},
                                                  {"CountDistinct", "count"},
                                                  {"", ""},
                                                  {"CountStar", "count"},
                                                  {"PathAvg", "path_avg"},
                                                  {"PathSum", "path_sum"},
                                                  {"PathMin", "path_min"},
                                                  {"PathMax", "path_max"},
                                                  {"PathProduct", "path_product"},
                                                  {"PathFirst", "path_first"},
                                                  {"PathLast", "path_last"},
                                                  {"Case", "case"},
                                                  {"AgeDays", "age_days"},
                                                  {"AgeHours", "age_hours"},
                                                  {"Now", "now"},
                                                  {"JsonArrayLength", "json_array_length"},
                                                  {"Count", "count"}}};
// Checks the number of rows but not their order; when alternatives are moved, the rows have to be
// moved by hand.
static_assert(kItemKinds.size() == std::variant_size_v<MatchAggReturn::Variant>, "every item kind is listed");

}  // namespace

std::string MatchAggReturn::name() const {
  if (const auto* n = std::get_if<Numeric>(&v)) return aggregate_word(n->kind, true);
  return std::string(kItemKinds[v.index()].name);
}

std::string MatchAggReturn::default_name() const {
  // Field{"p", "name"} gives "p.name" and Field{"p", "*"} gives "p".
  if (const auto* f = std::get_if<Field>(&v)) return f->field == "*" ? f->var : f->var + "." + f->field;
  if (const auto* x = std::get_if<Var>(&v)) return x->var;
  if (const auto* n = std::get_if<Numeric>(&v)) return aggregate_word(n->kind, false);
  return std::string(kItemKinds[v.index()].word);
}

// ---------------------------------------------------------------- tree hooks

std::array<Box<MathExpr>*, 2> MathExpr::operands() {
  // Gives pointers to the node's own boxes, so a caller can replace an operand in place. A leaf
  // gives two nulls and an operator two non-null pointers, which is why testing the first is
  // enough. The pointers hold while the node stays put and keeps its alternative.
  return std::visit(
      [](auto& x) -> std::array<Box<MathExpr>*, 2> {
        // Operators are recognised by having a member called `left`; a leaf type must not have
        // one.
        if constexpr (requires { x.left; }) return {&x.left, &x.right};
        else return {nullptr, nullptr};
      },
      v);
}

MathExpr MathExpr::shallow_copy(const MathExpr& n) {
  return std::visit(
      [](const auto& x) -> MathExpr {
        using T = std::decay_t<decltype(x)>;
        // An operator keeps its kind but gets default-made boxes, so its operands are left to
        // whoever copies the tree. This keeps the hook itself from recursing.
        if constexpr (requires { x.left; }) return T{};
        else return x;
      },
      n.v);
}

// Compares one level: a+b and c+d are the same node here, and their operands have to be compared
// separately. The index test comes first because std::get below would throw on a different
// alternative. Num uses double equality, so a NaN constant differs even from itself.
bool MathExpr::same_node(const MathExpr& a, const MathExpr& b) {
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.left; }) return true;
        else return x == std::get<T>(b.v);
      },
      a.v);
}

// Same contract as MathExpr::operands; the shared evaluators call either one, so the two must stay
// alike.
std::array<Box<WithExpr>*, 2> WithExpr::operands() {
  return std::visit(
      [](auto& x) -> std::array<Box<WithExpr>*, 2> {
        if constexpr (requires { x.left; }) return {&x.left, &x.right};
        else return {nullptr, nullptr};
      },
      v);
}

WithExpr WithExpr::shallow_copy(const WithExpr& n) {
  return std::visit(
      [](const auto& x) -> WithExpr {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.left; }) return T{};
        else return x;
      },
      n.v);
}

// As in MathExpr, operators match by kind alone, while Field, Name and Num leaves match by
// content.
bool WithExpr::same_node(const WithExpr& a, const WithExpr& b) {
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.left; }) return true;
        else return x == std::get<T>(b.v);
      },
      a.v);
}

// ---------------------------------------------------------------- evaluators

void MathExpr::collect_fields(std::vector<std::pair<std::string, std::string>>& out) const {
  // An explicit stack replaces recursion, so a very long chain cannot exhaust the call stack. For
  // (a.x + b.y) * c.z the output is a.x, b.y, c.z.
  std::vector<const MathExpr*> pending{this};
  while (!pending.empty()) {
    const MathExpr* e = pending.back();
    pending.pop_back();
    if (const auto* f = std::get_if<Field>(&e->v)) {
      out.emplace_back(f->var, f->field);
      continue;
    }
    // operands() has no const form; the cast is harmless here because the boxes are only read.
    auto ops = const_cast<MathExpr*>(e)->operands();
    // A Num leaf ends here, as it has no operands and names no field.
    if (ops[0] == nullptr) continue;
    pending.push_back(ops[1]->get());  // the left operand is walked first
    pending.push_back(ops[0]->get());
  }
}

// The same walk as collect_fields, but it stops at the first match and copies no strings.
bool MathExpr::references_var(std::string_view var) const {
  std::vector<const MathExpr*> pending{this};
  while (!pending.empty()) {
    const MathExpr* e = pending.back();
    pending.pop_back();
    if (const auto* f = std::get_if<Field>(&e->v)) {
      if (f->var == var) return true;
      continue;
    }
    auto ops = const_cast<MathExpr*>(e)->operands();
    if (ops[0] == nullptr) continue;
    pending.push_back(ops[1]->get());
    pending.push_back(ops[0]->get());
  }
  return false;
}

namespace {

// A member of an object read as a number; 0 when missing or not a number.
double member_number(const json::Value* holder, std::string_view field) {
  // A variable can be present in the bindings with a null pointer; it reads as 0 like an absent
  // one.
  if (holder == nullptr) return 0.0;
  const json::Value* m = holder->get(field);
  return m == nullptr ? 0.0 : m->number();
}

// Evaluates an arithmetic tree (its operator nodes read by op_of below)
// without recursion: a chain such as
// a+a+a+... is as deep as it is long. Pending nodes wait in a small inline
// stack that moves to the heap only for trees deeper than it, so an ordinary
// row allocates nothing. `leaf(node, value)` gives the value of a leaf and
// returns false for an operator node.
enum class Op : uint8_t { kMul, kAdd, kSub, kDiv };

// The operator of a node that is no leaf. Both expression kinds list Mul,
// Add, Sub and Div together in that order, which the asserts pin.
template <typename E>
Op op_of(const E& e) {
  using V = typename E::Variant;
  // Mul is alternative 2 in MathExpr and 3 in WithExpr, so Div (5 or 6) maps to 3, kDiv, in both.
  // For a leaf the subtraction wraps to a meaningless value, so the result may be used only once
  // the node is known to be an operator.
  constexpr size_t mul = variant_index<V, typename E::Mul>();
  static_assert(variant_index<V, typename E::Add>() == mul + 1 && variant_index<V, typename E::Sub>() == mul + 2 &&
                variant_index<V, typename E::Div>() == mul + 3);
  return static_cast<Op>(e.v.index() - mul);
}

// A frame starts in state 0, asks `leaf` for a value, and otherwise pushes its operands one after
// the other. For 7 - 2 the root pushes 7, which pops with ret = 7; the root stores it in acc and
// pushes 2, which pops with ret = 2; the root then sets ret = 5 and pops.
template <typename E, typename Leaf>
double eval_arith(const E& root, const Leaf& leaf) {
  struct Frame {
    const E* e;
    int state;   // 1: waiting for the first operand, 2: for the second
    double acc;  // the first operand's value
  };
  constexpr size_t kInline = 32;
  Frame inline_frames[kInline];
  std::vector<Frame> heap;
  Frame* base = inline_frames;
  size_t cap = kInline, n = 0;
  // Growth goes 32, 64, 128 and so on. The first spill copies the inline frames to the heap; later
  // ones rely on resize keeping them. Any push may move the frames, so a Frame reference must not
  // be used after it.
  auto push = [&](const E* e) {
    if (n == cap) {
      if (heap.empty()) heap.assign(base, base + n);
      heap.resize(cap * 2);
      base = heap.data();
      cap = heap.size();
    }
    base[n++] = Frame{e, 0, 0.0};
  };
  double ret = 0.0;
  bool returning = false;  // `ret` holds the value of the frame just popped
  push(&root);
  while (n > 0) {
    Frame& f = base[n - 1];
    auto ops = const_cast<E*>(f.e)->operands();
    // Taken before the node is known to be an operator; for a leaf the value goes unused.
    const Op op = op_of(*f.e);
    if (!returning) {
      if (leaf(*f.e, ret)) {
        --n;
        returning = true;
        continue;
      }
      // Div evaluates its divisor first.
      f.state = 1;
      // The state is set before this call because `f` may dangle after it.
      push(op == Op::kDiv ? ops[1]->get() : ops[0]->get());
      continue;
    }
    if (f.state == 1) {
      // The division pops with 0 as its value and `returning` still true, so its parent takes the
      // 0 as an operand. The dividend is never visited, and a missing leaf inside it goes
      // unnoticed on purpose.
      if (op == Op::kDiv && is_zero_divisor(ret)) {
        ret = 0.0;
        --n;
        continue;
      }
      // For Div this is the divisor, for the other operators the left operand.
      f.acc = ret;
      f.state = 2;
      returning = false;
      push(op == Op::kDiv ? ops[0]->get() : ops[1]->get());
      continue;
    }
    // Both operands are known: acc holds the first one evaluated and ret the second. For 6 / 3 acc
    // is 3 and ret is 6. `returning` stays true, so the parent frame picks up the new ret.
    switch (op) {
      case Op::kMul: ret = f.acc * ret; break;
      case Op::kAdd: ret = f.acc + ret; break;
      case Op::kSub: ret = f.acc - ret; break;
      case Op::kDiv: ret = ret / f.acc; break;  // dividend / divisor
    }
    --n;
  }
  return ret;
}

// The usual shallow tree is evaluated by plain recursion, which is the
// fastest; a subtree below `kMaxRecursion` levels goes to eval_arith.
constexpr int kMaxRecursion = 64;

// Must give the same results as eval_arith, including the divisor-first rule, since one tree can
// pass through both. In a chain deeper than 64 operators, depths 0 to 63 recurse and the operator
// at depth 64 starts eval_arith.
template <typename E, typename Leaf>
double eval_shallow(const E& e, const Leaf& leaf, int depth) {
  double out;
  if (leaf(e, out)) return out;
  if (depth >= kMaxRecursion) return eval_arith(e, leaf);
  auto ops = const_cast<E&>(e).operands();
  const E& l = **ops[0];
  const E& r = **ops[1];
  switch (op_of(e)) {
    // C++ does not fix which side of these operators is evaluated first, so a leaf callback must
    // not depend on the order of its calls.
    case Op::kMul: return eval_shallow(l, leaf, depth + 1) * eval_shallow(r, leaf, depth + 1);
    case Op::kAdd: return eval_shallow(l, leaf, depth + 1) + eval_shallow(r, leaf, depth + 1);
    case Op::kSub: return eval_shallow(l, leaf, depth + 1) - eval_shallow(r, leaf, depth + 1);
    case Op::kDiv: break;
  }
  // The dividend is passed as a callable, so it is not evaluated before the divisor has been
  // tested.
  return divide_or_zero(eval_shallow(r, leaf, depth + 1), [&] { return eval_shallow(l, leaf, depth + 1); });
}

}  // namespace

double MathExpr::eval(const Bindings& bindings) const {
  // The lambda captures nothing, which lets it convert to the plain function pointer LeafFn; the
  // bindings travel through `ctx` instead. It always returns a number, so a missing variable
  // counts as 0 and does not void the result.
  return eval_leaves(
             [](const void* ctx, const Field& f) -> std::optional<double> {
               const auto& b = *static_cast<const Bindings*>(ctx);
               if (b.empty()) return 0.0;
               auto it = b.find(f.var);
               return it == b.end() ? 0.0 : member_number(it->second, f.field);
             },
             &bindings)
      .value_or(0.0);
}

// A leaf without a number counts as 0 while the walk goes on, and the flag voids the result
// afterwards. A missing a.x in a.x / 0 is never read, so the value is 0; a missing divisor is
// read, so the value is none.
std::optional<double> MathExpr::eval_leaves(LeafFn leaf, const void* ctx) const {
  bool missing = false;
  const double v = eval_shallow(*this, [&](const MathExpr& e, double& out) {
    if (const Field* f = std::get_if<Field>(&e.v)) {
      const std::optional<double> x = leaf(ctx, *f);
      missing = missing || !x;
      out = x.value_or(0.0);
      return true;
    }
    if (const Num* x = std::get_if<Num>(&e.v)) {
      out = x->value;
      return true;
    }
    return false;
  }, 0);
  if (missing) return std::nullopt;
  return v;
}

// Differs from MathExpr::eval in that the row owns its values and a Name leaf reads a whole column
// as the number.
double WithExpr::eval(const StageRow& row) const {
  return eval_shallow(*this, [&](const WithExpr& e, double& out) {
    if (const Field* f = std::get_if<Field>(&e.v)) {
      auto it = row.find(f->var);
      out = it == row.end() ? 0.0 : member_number(&it->second, f->field);
      return true;
    }
    if (const Name* n = std::get_if<Name>(&e.v)) {
      auto it = row.find(n->column);
      out = it == row.end() ? 0.0 : it->second.number();
      return true;
    }
    if (const Num* x = std::get_if<Num>(&e.v)) {
      out = x->value;
      return true;
    }
    return false;
  }, 0);
}

std::optional<double> WithExpr::eval_present(const StageRow& row) const {
  bool missing = false;
  // Tests the type explicitly, because number() alone would not tell a real 0 from a value of
  // another kind. It still returns 0.0 so that the arithmetic can finish.
  auto number_of = [&](const json::Value* v) {
    if (v && v->is_number()) return v->number();
    missing = true;
    return 0.0;
  };
  const double v = eval_shallow(*this, [&](const WithExpr& e, double& out) {
    if (const Field* f = std::get_if<Field>(&e.v)) {
      auto it = row.find(f->var);
      out = number_of(it == row.end() ? nullptr : it->second.get(f->field));
      return true;
    }
    if (const Name* n = std::get_if<Name>(&e.v)) {
      auto it = row.find(n->column);
      out = number_of(it == row.end() ? nullptr : &it->second);
      return true;
    }
    if (const Num* x = std::get_if<Num>(&e.v)) {
      out = x->value;
      return true;
    }
    return false;
  }, 0);
  // Checked after the walk, so only leaves that were actually read can void the result.
  if (missing) return std::nullopt;
  return v;
}

json::Value WithExpr::eval_as_value(const StageRow& row) const {
  // A bare column or member is copied as it is, so strings, objects and arrays keep their type
  // instead of being turned into numbers.
  if (const auto* n = std::get_if<Name>(&v)) {
    auto it = row.find(n->column);
    return it == row.end() ? json::Value() : it->second;
  }
  if (const auto* f = std::get_if<Field>(&v)) {
    auto it = row.find(f->var);
    if (it == row.end()) return json::Value();
    const json::Value* m = it->second.get(f->field);
    return m == nullptr ? json::Value() : *m;
  }
  // Arithmetic goes through eval, not eval_present: with x missing, x + 1 gives 1, while x alone
  // gives null. JSON has no infinity or NaN, so an overflowing result becomes null.
  double d = eval(row);
  return std::isfinite(d) ? json::Value(d) : json::Value();
}

}  // namespace morvane::query
