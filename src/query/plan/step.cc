/*
 * Turns plan steps into JSON text and back, and copies, compares and destroys trees of nested
 * steps. Writing goes through write_steps, which keeps its own stack of steps and punctuation.
 * Reading goes through from_raw, which finds the tag's position in kNames, looks up its family in
 * kFamilies and hands the tag to one StepReader decoder; the decoder for nested kinds comes back
 * to from_raw. Copying, equality and destruction share for_each_nested, whose fixed visiting order
 * lets two trees be walked side by side. A payload's shape is spelt once in the writer and once in
 * a decoder, and the two must change together.
 */
#include "query/plan/step.h"

#include <type_traits>
#include <utility>

#include "common/json_record.h"
#include "common/variant_index.h"
#include "query/plan/json_out.h"

namespace morvane::query {

// Entry i names alternative i of Step::Variant: "HopsTyped" is entry 7 and HopsTyped is
// alternative 7. name() reads the table by variant index when writing, and from_raw uses the
// position found here as the variant index when reading. Swapping two entries would make stored
// plans decode as the wrong kind, and changing a spelling would leave already stored text with a
// tag that is no longer in the table.
const std::array<std::string_view, Step::kCount> Step::kNames = {
    "One",          "Many",        "Collection",      "All",          "Forward",     "Backward",
    "Hops",         "HopsTyped",   "Leaves",          "Roots",        "WhereEq",     "WhereNeq",
    "WhereGt",      "WhereLt",     "WhereGte",        "WhereLte",     "WhereBetween", "WhereIn",
    "ArrayContains", "Like",       "StDWithin",       "StContainsPoint", "StWithin", "StContains",
    "StIntersects", "StDistance",  "StLength",        "StArea",       "VectorNear",  "SearchFilter",
    "Bm25Filter",   "ScoreProject", "WhereIsNull",    "WhereNot",     "WhereOr",     "Intersect",
    "Union",        "Subtract",    "GroupBy",         "Having",       "Distinct",    "Sort",
    "SortByVector", "SortByExpr",  "Skip",            "Take",         "Select"};

// Compares the counts alone; that names and alternatives stand in the same order has to be kept by
// hand.
static_assert(std::variant_size_v<Step::Variant> == Step::kCount);
// Plans are moved between compilers, executors and the log: moves must stay cheap.
static_assert(std::is_nothrow_move_constructible_v<Step> && std::is_nothrow_move_assignable_v<Step>);
// Step declares its moves noexcept itself, so the check above holds even if a payload's move could
// throw, and such a throw would end the program. ScoreExpr sits in the payloads of SortByExpr and
// ScoreProject, and checking it on its own catches that at compile time.
static_assert(std::is_nothrow_move_constructible_v<ScoreExpr>);

bool keeps_a_subset(const Step& s) {
  using S = Step;
  // The kind alone decides; nested steps are not looked at, so a WhereOr counts whatever its
  // groups hold. Skip and Take are absent because they choose rows by position, which depends on
  // the other candidates. A kind that is not listed gives false, and so does a new one until it is
  // added here.
  return holds_any_of<S::WhereEq, S::WhereNeq, S::WhereGt, S::WhereLt, S::WhereGte, S::WhereLte, S::WhereBetween,
                      S::WhereIn, S::ArrayContains, S::Like, S::WhereIsNull, S::WhereNot, S::WhereOr, S::Leaves,
                      S::Roots, S::Intersect, S::Subtract, S::StDWithin, S::StContainsPoint, S::StWithin,
                      S::StContains, S::StIntersects, S::StDistance, S::StLength, S::StArea, S::SearchFilter,
                      S::Bm25Filter>(s.v);
}

namespace {

// Steps nested directly in `s`, in written order.
template <typename S, typename F>
void for_each_nested(S& s, F&& f) {
  // WhereNot and WhereOr need branches of their own because neither keeps its nested steps in a
  // member called steps, which is what the generic branch below looks for.
  if (auto* x = std::get_if<Step::WhereNot>(&s.v)) {
    // An empty box is skipped, so f is not handed a null step and a WhereNot without an inner step
    // simply has no nested ones.
    if (x->inner.get() != nullptr) f(*x->inner);
  } else if (auto* o = std::get_if<Step::WhereOr>(&s.v)) {
    // The groups are visited as one flat run, so [[a, b], [c]] and [[a], [b, c]] both give a, b,
    // c. A caller that cares where a group ends has to compare the group sizes itself, as
    // same_node does.
    for (auto& g : o->groups) {
      for (auto& n : g) f(n);
    }
  } else {
    // Finds a sub-plan by the presence of a steps member, not by a list of kinds. Step::has_nested
    // does list the kinds, and a new one must be added there too: clone and the destructor ask it
    // first and would otherwise treat the step as a leaf.
    std::visit(
        [&](auto& x) {
          if constexpr (requires { x.steps; }) {
            for (auto& n : x.steps) f(n);
          }
        },
        s.v);
  }
}

// A leaf step copied whole; a nested one with the same shape of lists and
// default steps in place of its nested steps.
Step shallow_copy(const Step& s) {
  // Copying the payload here would copy the inner step with it and bring back the recursion that
  // clone avoids, so clone fills the inner step in later.
  if (s.get_if<Step::WhereNot>()) return Step::WhereNot{};
  if (const auto* w = s.get_if<Step::WhereOr>()) {
    Step::WhereOr o;
    // The lists get their final size at once. clone takes the addresses of these default steps and
    // writes through them later, which works because the lists do not grow afterwards.
    o.groups.resize(w->groups.size());
    for (size_t i = 0; i < w->groups.size(); ++i) o.groups[i].resize(w->groups[i].size());
    return o;
  }
  Step out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Sub-plans have no equality operator, so this test and the next never both hold. WhereNot
        // and WhereOr match neither and have already returned above.
        if constexpr (requires { x.steps; }) {
          T y;
          y.steps.resize(x.steps.size());
          out.v = std::move(y);
        } else if constexpr (requires { x == x; }) {
          // A payload that can be compared as a whole holds no nested steps, so this plain copy
          // cannot recurse.
          out.v = x;
        }
      },
      s.v);
  return out;
}

// Same variant, equal leaf payload, and the same shape of nested lists.
bool same_node(const Step& a, const Step& b) {
  // Must come first: the std::get calls below read b as the kind that a holds, and they would
  // throw if the two differed.
  if (a.index() != b.index()) return false;
  if (auto* o = std::get_if<Step::WhereOr>(&a.v)) {
    const auto& x = o->groups;
    const auto& y = std::get<Step::WhereOr>(b.v).groups;
    if (x.size() != y.size()) return false;
    // Equal group counts are not enough, since [[a, b], [c]] and [[a], [b, c]] have two groups
    // each and the same flat run of steps. Comparing sizes pairwise, 2 against 1 here, tells them
    // apart.
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i].size() != y[i].size()) return false;
    }
    return true;
  }
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.steps; }) {
          // The lengths alone are compared, and the nested steps are left to operator==. Equal
          // lengths are also what lets it pair up the nested steps by position without running
          // past the end.
          return x.steps.size() == std::get<T>(b.v).steps.size();
        } else if constexpr (requires { x == x; }) {
          // Floating-point members follow the usual rules, so a step that holds a NaN is not equal
          // even to itself.
          return x == std::get<T>(b.v);
        } else if constexpr (requires { x.inner; }) {
          // Both boxes filled or both empty; what is inside a filled one is compared later by
          // operator==.
          return (x.inner.get() == nullptr) == (std::get<T>(b.v).inner.get() == nullptr);
        } else {
          return true;  // WhereOr: compared above
        }
      },
      a.v);
}

// ---------------------------------------------------------------- writing

void write_str_list(detail::JsonOut& w, const std::vector<ItemField>& xs) {
  // Writes the name of an item alone; its decoded form is built again by item_fields when the list
  // is read.
  w.open('[');
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) w.comma();
    w.str(xs[i].name);
  }
  w.close(']');
}

void write_values(detail::JsonOut& w, const std::vector<json::Value>& xs) {
  w.open('[');
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) w.comma();
    w.value(xs[i]);
  }
  w.close(']');
}

// The payload of a step without nested steps, after its tag.
void write_leaf_payload(detail::JsonOut& w, const Step& s) {
  // Picks the JSON shape by type or by which members the payload has, and the first match wins, so
  // the order of the branches matters. A kind that matches none writes nothing, which would leave
  // its tag without a value; a new kind with a payload therefore needs a branch here that agrees
  // with its decoder in StepReader.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Step::One> || std::is_same_v<T, Step::Collection>) {
          w.u64(x.id);
        } else if constexpr (std::is_same_v<T, Step::Many>) {
          w.open('[');
          for (size_t i = 0; i < x.ids.size(); ++i) {
            if (i > 0) w.comma();
            w.u64(x.ids[i]);
          }
          w.close(']');
        } else if constexpr (requires { x.type_hash; x.min_depth; }) {
          // HopsTyped also has a type_hash, so its test has to stand before the one for Forward
          // and Backward, or its two depths would be dropped.
          w.open('{');
          w.key("type_hash");
          w.u64(x.type_hash);
          w.comma();
          w.key("min_depth");
          w.u64(x.min_depth);
          w.comma();
          w.key("max_depth");
          w.u64(x.max_depth);
          w.close('}');
        } else if constexpr (requires { x.type_hash; }) {
          w.u64(x.type_hash);
        } else if constexpr (std::is_same_v<T, Step::Hops>) {
          w.u64(x.max_depth);
        } else if constexpr (requires { x.field; x.value; }) {
          // Serves six kinds, the two equality tests and the four range comparisons, all as
          // [field, value]. The tag written before it is what tells them apart.
          w.open('[');
          w.str(x.field);
          w.comma();
          w.value(x.value);
          w.close(']');
        } else if constexpr (std::is_same_v<T, Step::WhereBetween>) {
          w.open('[');
          w.str(x.field);
          w.comma();
          w.value(x.low);
          w.comma();
          w.value(x.high);
          w.close(']');
        } else if constexpr (requires { x.values; }) {
          w.open('[');
          w.str(x.field);
          w.comma();
          write_values(w, x.values);
          w.close(']');
        } else if constexpr (std::is_same_v<T, Step::Like>) {
          w.open('[');
          w.str(x.field);
          w.comma();
          w.str(x.pattern);
          w.comma();
          w.boolean(x.case_insensitive);
          w.close(']');
        } else if constexpr (std::is_same_v<T, Step::StDWithin> || std::is_same_v<T, Step::StContainsPoint>) {
          // [field, lat, lon(, km)]; a plan without a field leaves it out.
          w.open('[');
          // The field is left out altogether and not written as null, so a StDWithin array has
          // four elements with a field and three without. The decoder tells the forms apart by
          // that length and by a leading string.
          if (x.field) {
            w.str(*x.field);
            w.comma();
          }
          w.f64(x.lat);
          w.comma();
          w.f64(x.lon);
          if constexpr (std::is_same_v<T, Step::StDWithin>) {
            w.comma();
            w.f64(x.km);
          }
          w.close(']');
        } else if constexpr (requires { x.vertices; }) {
          // [field, vertices], or the vertices alone without a field.
          if (x.field) {
            // This outer bracket exists only when there is a field: [field, [[lat, lon], ...]]
            // against [[lat, lon], ...]. The matching close after the vertex list must test the
            // same condition.
            w.open('[');
            w.str(*x.field);
            w.comma();
          }
          w.open('[');
          for (size_t i = 0; i < x.vertices.size(); ++i) {
            if (i > 0) w.comma();
            w.open('[');
            w.f64(x.vertices[i][0]);
            w.comma();
            w.f64(x.vertices[i][1]);
            w.close(']');
          }
          w.close(']');
          if (x.field) w.close(']');
        } else if constexpr (std::is_same_v<T, Step::StDistance>) {
          w.open('[');
          w.str(x.field);
          w.comma();
          w.f64(x.lat);
          w.comma();
          w.f64(x.lon);
          w.comma();
          w.f64(x.max_km);
          w.close(']');
        } else if constexpr (requires { x.min; }) {
          w.open('[');
          w.str(x.field);
          w.comma();
          w.f64(x.min);
          w.close(']');
        } else if constexpr (std::is_same_v<T, Step::VectorNear>) {
          w.open('{');
          w.key("field");
          w.str(x.field);
          w.comma();
          w.key("query");
          w.f32_list(x.query.data(), x.query.size());
          w.comma();
          w.key("k");
          w.u64(x.k);
          w.close('}');
        } else if constexpr (std::is_same_v<T, Step::SearchFilter>) {
          w.str(x.query);
        } else if constexpr (std::is_same_v<T, Step::Bm25Filter>) {
          w.open('[');
          w.str(x.field);
          w.comma();
          w.str(x.query);
          w.comma();
          w.f64(x.threshold);
          w.close(']');
        } else if constexpr (std::is_same_v<T, Step::ScoreProject>) {
          w.open('[');
          for (size_t i = 0; i < x.columns.size(); ++i) {
            if (i > 0) w.comma();
            w.open('[');
            // The expression writes itself straight into the same output, so each column becomes a
            // pair of expression and alias.
            x.columns[i].first.write(w);
            w.comma();
            w.str(x.columns[i].second);
            w.close(']');
          }
          w.close(']');
        } else if constexpr (std::is_same_v<T, Step::WhereIsNull>) {
          w.open('[');
          w.str(x.field);
          w.comma();
          w.boolean(x.not_null);
          w.close(']');
        } else if constexpr (requires { x.fields; }) {
          write_str_list(w, x.fields);
        } else if constexpr (std::is_same_v<T, Step::Sort>) {
          w.open('[');
          for (size_t i = 0; i < x.keys.size(); ++i) {
            if (i > 0) w.comma();
            w.open('[');
            w.str(x.keys[i].first.name);
            w.comma();
            w.boolean(x.keys[i].second);
            w.close(']');
          }
          w.close(']');
        } else if constexpr (std::is_same_v<T, Step::SortByVector>) {
          w.open('{');
          w.key("field");
          w.str(x.field);
          w.comma();
          w.key("query");
          w.f32_list(x.query.data(), x.query.size());
          w.comma();
          w.key("metric");
          // The metric goes out as its name, and VecMetric::from_raw reads it back.
          w.str(x.metric.name());
          w.close('}');
        } else if constexpr (std::is_same_v<T, Step::SortByExpr>) {
          w.open('{');
          w.key("expr");
          x.expr.write(w);
          w.comma();
          w.key("ascending");
          w.boolean(x.ascending);
          w.close('}');
        } else if constexpr (requires { x.count; }) {
          w.u64(x.count);
        }
      },
      s.v);
}

// Steps written as their bare name, without a payload.
bool is_unit(const Step& s) {
  // These are the kinds whose decoders call t.unit() and ask for no payload. A new kind without a
  // payload has to be listed here, or write_steps would open a tagged object for it and put no
  // value inside.
  return holds_any_of<Step::All, Step::Leaves, Step::Roots, Step::Distinct>(s.v);
}

// Writes steps without recursion. Pending items are steps to write or
// punctuation: ',' a comma, '[' an opening bracket, ']' or '}' a closing one.
void write_steps(detail::JsonOut& w, std::span<const Step> roots) {
  // One entry of the work stack. When step is set it is a step to write and c is ignored; when
  // step is null, c is the punctuation to write.
  struct Item {
    const Step* step;
    char c;
  };
  // pending is a stack whose last entry is written next. seq collects one step's pieces in reading
  // order, and schedule pushes them in reverse: for a , b the stack holds b , a from bottom to
  // top, so a comes off first. seq is emptied each time to serve the next step.
  std::vector<Item> pending;
  std::vector<Item> seq;
  auto schedule = [&]() {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) pending.push_back(*it);
    seq.clear();
  };
  auto list = [&](const std::vector<Step>& steps) {
    seq.push_back({nullptr, '['});
    for (size_t i = 0; i < steps.size(); ++i) {
      if (i > 0) seq.push_back({nullptr, ','});
      seq.push_back({&steps[i], 0});
    }
    seq.push_back({nullptr, ']'});
  };
  // Commas go between the roots but no brackets go around them: serialize passes a single step and
  // wants it bare, while serialize_plan adds the brackets itself.
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) seq.push_back({nullptr, ','});
    seq.push_back({&roots[i], 0});
  }
  schedule();
  while (!pending.empty()) {
    Item it = pending.back();
    pending.pop_back();
    // Punctuation goes through the writer's own calls and not as raw characters, so brackets
    // opened here are closed through the same object that wrote them.
    if (it.step == nullptr) {
      if (it.c == ',') w.comma();
      else if (it.c == '[') w.open('[');
      else w.close(it.c);
      continue;
    }
    const Step& s = *it.step;
    if (is_unit(s)) {
      w.str(s.name());
      continue;
    }
    w.tag(s.name());
    // A leaf is finished on the spot and its object closed at once. A step with nested steps
    // cannot be closed yet, so its closing brace is queued behind its contents further down.
    if (!s.has_nested()) {
      write_leaf_payload(w, s);
      w.close('}');
      continue;
    }
    if (const auto* n = s.get_if<Step::WhereNot>()) {
      seq.push_back({n->inner.get(), 0});
    } else if (const auto* o = s.get_if<Step::WhereOr>()) {
      // Groups become an array of arrays. For [[a, b], [c]] the queue reads [ [ a , b ] , [ c ] ]
      // and then the brace that closes the tag's object.
      seq.push_back({nullptr, '['});
      for (size_t g = 0; g < o->groups.size(); ++g) {
        if (g > 0) seq.push_back({nullptr, ','});
        list(o->groups[g]);
      }
      seq.push_back({nullptr, ']'});
    } else {
      std::visit(
          [&](const auto& x) {
            if constexpr (requires { x.steps; }) list(x.steps);
          },
          s.v);
    }
    // Queued last so that it comes off the stack after all of this step's contents, including
    // whatever the nested steps push on top in the meantime.
    seq.push_back({nullptr, '}'});
    schedule();
  }
}

// ---------------------------------------------------------------- reading

constexpr json::Field kHopsTyped[] = {{"type_hash"}, {"min_depth"}, {"max_depth"}};
// The position in such a table is the index i that the read_struct callbacks branch on: here 0 is
// field, 1 is query and 2 is k. Reordering a table without its callback would put values into the
// wrong members. The names must also match the keys that write_leaf_payload writes.
constexpr json::Field kVectorNear[] = {{"field"}, {"query"}, {"k"}};
constexpr json::Field kSortByVector[] = {{"field"}, {"query"}, {"metric"}};
constexpr json::Field kSortByExpr[] = {{"expr"}, {"ascending"}};

std::vector<float> read_f32s(const json::RawValue& v) {
  v.expect_array();
  std::vector<float> out;
  out.reserve(v.size());
  for (const json::RawValue& e : v.items()) out.push_back(e.to_f32());
  return out;
}

// Unlike writing, copying and comparing, reading is recursive: from_raw calls StepReader::nested,
// which comes back here. The depth is bounded by the nesting limit of the JSON reader.
std::vector<Step> read_steps(const json::RawValue& v) {
  v.expect_array();
  std::vector<Step> out;
  out.reserve(v.size());
  for (const json::RawValue& e : v.items()) out.push_back(Step::from_raw(e));
  return out;
}

std::vector<std::string> read_strs(const json::RawValue& v) {
  v.expect_array();
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json::RawValue& e : v.items()) out.push_back(e.to_string());
  return out;
}

// A range bound: a number (of the kind written) or a string.
json::Value bound_value(const json::RawValue& v) {
  // Refuses other kinds such as booleans and null. A bound that was not finite was written as
  // null, so it stops the reading here and does not come back as a different bound.
  if (v.is_string()) return json::Value(v.to_string());
  if (!v.is_number()) v.invalid_type("a number or a string");
  return v.to_value();
}

// Takes elements of different JSON kinds in one list, with no check like the one in bound_value.
std::vector<json::Value> read_values(const json::RawValue& v) {
  v.expect_array();
  std::vector<json::Value> out;
  out.reserve(v.size());
  for (const json::RawValue& e : v.items()) out.push_back(e.to_value());
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Step

void Step::destroy_nested() {
  // Called by the destructor when there are nested steps. They are moved out into one flat list,
  // level by level, so a deep plan needs heap space and not one stack frame per level. What stays
  // behind in the lists are moved-from steps whose own lists are empty, so destroying them goes no
  // deeper.
  std::vector<Step> pending;
  auto detach = [&](Step& s) {
    for_each_nested(s, [&](Step& n) { pending.push_back(std::move(n)); });
  };
  detach(*this);
  while (!pending.empty()) {
    // Moved out before detach runs, because detach appends to pending and may reallocate it; a
    // reference to the last element would then dangle.
    Step s = std::move(pending.back());
    pending.pop_back();
    detach(s);
  }
}

Step Step::clone() const {
  // Most steps nest none: their copy needs no walk.
  if (!has_nested()) return shallow_copy(*this);
  Step out = shallow_copy(*this);
  // Each pair is a source step and its copy, which already has the right kind and shape but still
  // holds default nested steps. Handling a pair fills in the copy's direct nested steps and queues
  // them as pairs of their own.
  std::vector<std::pair<const Step*, Step*>> pending{{this, &out}};
  std::vector<Step*> dst;
  while (!pending.empty()) {
    auto [src, d] = pending.back();
    pending.pop_back();
    dst.clear();
    // The slots of the copy are gathered first. shallow_copy gave both sides the same shape and
    // for_each_nested has a fixed order, so slot i belongs to the source's nested step i.
    for_each_nested(*d, [&](Step& n) { dst.push_back(&n); });
    size_t i = 0;
    for_each_nested(*src, [&](const Step& n) {
      *dst[i] = shallow_copy(n);
      // The address stays good after the assignment above, which replaces what the slot holds and
      // not the slot itself.
      pending.emplace_back(&n, dst[i]);
      ++i;
    });
  }
  return out;
}

bool Step::operator==(const Step& o) const {
  // Pairs of steps that still have to match. The result does not depend on the order in which they
  // are taken, since the first mismatch ends the walk with false.
  std::vector<std::pair<const Step*, const Step*>> pending{{this, &o}};
  std::vector<const Step*> rhs;
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    // Has to run before the nested steps are paired: it makes sure that both sides have equally
    // many, which keeps rhs[i++] below in range.
    if (!same_node(*a, *b)) return false;
    rhs.clear();
    for_each_nested(*b, [&](const Step& n) { rhs.push_back(&n); });
    size_t i = 0;
    for_each_nested(*a, [&](const Step& n) { pending.emplace_back(&n, rhs[i++]); });
  }
  return true;
}

bool Step::serialize(std::string& out) const {
  detail::JsonOut w(out);
  write_steps(w, std::span<const Step>(this, 1));
  // Asked last, once the whole step has been written, since a number deep inside may be what keeps
  // the text from reading back.
  return w.reads_back();
}

bool serialize_plan(std::span<const Step> plan, std::string& out) {
  detail::JsonOut w(out);
  // The array around the plan adds one nesting level that serialize does not have, so a step at
  // the very limit of depth can read back alone and yet not as part of a plan.
  w.open('[');
  write_steps(w, plan);
  w.close(']');
  return w.reads_back();
}

namespace {
// A step's tag in a plan's JSON is its position in the variant (and kNames).
template <class T>
constexpr size_t kTag = variant_index<Step::Variant, T>();

// Derives from Step only so that the step kinds are in scope: one decoder
// per family of kinds, each case spelt by its kind's tag. A decoder's
// default is its family's last kind: from_raw hands it only its family's
// tags.
struct StepReader : Step {
  // Sources and edge walks.
  static Step sources_and_walks(const json::VariantRef& t) {
    // Ids and type hashes are read as u64 and depths as u32, the widths of the members they fill.
    switch (t.index) {
      case kTag<One>: return One{t.payload().to_u64()};
      case kTag<Many>: {
        const json::RawValue& p = t.payload().expect_array();
        Many m;
        m.ids.reserve(p.size());
        for (const json::RawValue& e : p.items()) m.ids.push_back(e.to_u64());
        return m;
      }
      case kTag<Collection>: return Collection{t.payload().to_u64()};
      case kTag<All>: t.unit(); return All{};
      case kTag<Forward>: return Forward{t.payload().to_u64()};
      case kTag<Backward>: return Backward{t.payload().to_u64()};
      case kTag<Hops>: return Hops{t.payload().to_u32()};
      case kTag<HopsTyped>: {
        HopsTyped h;
        json::read_struct(t.payload("struct"), "struct variant Step::HopsTyped", kHopsTyped,
                          [&](size_t i, const json::RawValue& f) {
                            // Index 0 is the type hash; 1 and 2 are the two depths, in the order
                            // of kHopsTyped.
                            if (i == 0) h.type_hash = f.to_u64();
                            else (i == 1 ? h.min_depth : h.max_depth) = f.to_u32();
                          });
        return h;
      }
      case kTag<Leaves>: t.unit(); return Leaves{};
      case kTag<Roots>:
      // Catches whatever has no case above. A kind that family_of puts in this family but that
      // gets no case here would be read as Roots without an error; the defaults of the other
      // decoders behave the same way with their own last kind.
      default:
        t.unit();
        return Roots{};
    }
  }

  // Conditions on one field.
  static Step field_predicate(const json::VariantRef& t) {
    // Fetches the payload as an array of exactly n elements, so the indexing in the cases below
    // stays in range.
    auto tuple = [&](size_t n) -> const json::RawValue& { return t.payload("tuple").expect_tuple(n); };
    switch (t.index) {
      case kTag<WhereEq>:
      // Equality takes a JSON value as it is, while the range comparisons below go through
      // bound_value and accept only numbers and strings.
      case kTag<WhereNeq>: {
        const json::RawValue& p = tuple(2);
        std::string field = p[0].to_string();
        json::Value value = p[1].to_value();
        if (t.index == kTag<WhereEq>) return WhereEq{std::move(field), std::move(value)};
        return WhereNeq{std::move(field), std::move(value)};
      }
      case kTag<WhereGt>:
      case kTag<WhereLt>:
      case kTag<WhereGte>:
      case kTag<WhereLte>: {
        const json::RawValue& p = tuple(2);
        std::string field = p[0].to_string();
        json::Value x = bound_value(p[1]);
        switch (t.index) {
          case kTag<WhereGt>: return WhereGt{std::move(field), x};
          case kTag<WhereLt>: return WhereLt{std::move(field), x};
          case kTag<WhereGte>: return WhereGte{std::move(field), x};
          case kTag<WhereLte>:
          default: return WhereLte{std::move(field), x};
        }
      }
      case kTag<WhereBetween>: {
        const json::RawValue& p = tuple(3);
        WhereBetween b;
        b.field = p[0].to_string();
        // The two bounds are checked one by one, so a number with a string passes here; such a
        // step is valid to read but selects nothing.
        b.low = bound_value(p[1]);
        b.high = bound_value(p[2]);
        return b;
      }
      case kTag<WhereIn>:
      case kTag<ArrayContains>: {
        const json::RawValue& p = tuple(2);
        std::string field = p[0].to_string();
        std::vector<json::Value> values = read_values(p[1]);
        if (t.index == kTag<WhereIn>) return WhereIn{std::move(field), std::move(values)};
        return ArrayContains{std::move(field), std::move(values)};
      }
      case kTag<Like>: {
        const json::RawValue& p = tuple(3);
        Like l;
        l.field = p[0].to_string();
        l.pattern = p[1].to_string();
        l.case_insensitive = p[2].to_bool();
        return l;
      }
      case kTag<WhereIsNull>:
      default: {
        const json::RawValue& p = tuple(2);
        WhereIsNull n;
        n.field = p[0].to_string();
        n.not_null = p[1].to_bool();
        return n;
      }
    }
  }

  // Conditions on geometry.
  static Step spatial(const json::VariantRef& t) {
    auto tuple = [&](size_t n) -> const json::RawValue& { return t.payload("tuple").expect_tuple(n); };
    switch (t.index) {
      case kTag<StDWithin>:
      case kTag<StContainsPoint>: {
        // [field, lat, lon(, km)], or the same without the field.
        const size_t n = t.index == kTag<StDWithin> ? 3 : 2;
        const json::RawValue& all = t.payload("tuple").expect_array();
        // Here n is the element count without a field. For StDWithin, ["loc", 1.5, 2.5, 10] has 3
        // + 1 elements and starts with a string, so it is named; [1.5, 2.5, 10] is not. Four
        // elements that start with a number count as unnamed and then fail the check for three.
        const bool named = all.size() == n + 1 && all[0].is_string();
        const json::RawValue& p = named ? all.expect_tuple(n + 1) : all.expect_tuple(n);
        // Shifts the numeric positions past the field name, so one set of reads serves both forms.
        const size_t at = named ? 1 : 0;
        std::optional<std::string> field;
        if (named) field = p[0].to_string();
        if (t.index == kTag<StDWithin>) return StDWithin{p[at].to_f64(), p[at + 1].to_f64(), p[at + 2].to_f64(), std::move(field)};
        return StContainsPoint{p[at].to_f64(), p[at + 1].to_f64(), std::move(field)};
      }
      case kTag<StWithin>:
      case kTag<StContains>:
      case kTag<StIntersects>: {
        // [field, vertices], or the vertices alone.
        const json::RawValue& all = t.payload().expect_array();
        // Length alone would not do, since an unnamed polygon with two vertices, [[1, 2], [3, 4]],
        // also has two elements. Its first element is an array and not a string, which settles it.
        const bool named = all.size() == 2 && all[0].is_string();
        std::optional<std::string> field;
        if (named) field = all[0].to_string();
        const json::RawValue& p = named ? all[1].expect_array() : all;
        std::vector<std::array<double, 2>> vs;
        vs.reserve(p.size());
        for (const json::RawValue& e : p.items()) {
          // Each vertex must be a pair, latitude first. The number of vertices is not checked, so
          // an empty list gives a polygon without vertices.
          e.expect_tuple(2);
          vs.push_back({e[0].to_f64(), e[1].to_f64()});
        }
        if (t.index == kTag<StWithin>) return StWithin{std::move(vs), std::move(field)};
        if (t.index == kTag<StContains>) return StContains{std::move(vs), std::move(field)};
        return StIntersects{std::move(vs), std::move(field)};
      }
      case kTag<StDistance>: {
        const json::RawValue& p = tuple(4);
        StDistance d;
        d.field = p[0].to_string();
        d.lat = p[1].to_f64();
        d.lon = p[2].to_f64();
        d.max_km = p[3].to_f64();
        return d;
      }
      case kTag<StLength>:
      case kTag<StArea>:
      default: {
        const json::RawValue& p = tuple(2);
        std::string field = p[0].to_string();
        double x = p[1].to_f64();
        // StLength and StArea share one shape, a field and a lower bound, so the tag decides which
        // type is built.
        if (t.index == kTag<StLength>) return StLength{std::move(field), x};
        return StArea{std::move(field), x};
      }
    }
  }

  // Vector, search and BM25 steps.
  static Step scored(const json::VariantRef& t) {
    auto tuple = [&](size_t n) -> const json::RawValue& { return t.payload("tuple").expect_tuple(n); };
    switch (t.index) {
      case kTag<VectorNear>: {
        VectorNear n;
        json::read_struct(t.payload("struct"), "struct variant Step::VectorNear", kVectorNear,
                          [&](size_t i, const json::RawValue& f) {
                            if (i == 0) n.field = f.to_string();
                            else if (i == 1) n.query = read_f32s(f);
                            else n.k = f.to_u64();
                          });
        return n;
      }
      case kTag<SearchFilter>: return SearchFilter{t.payload().to_string()};
      case kTag<Bm25Filter>: {
        const json::RawValue& p = tuple(3);
        Bm25Filter b;
        b.field = p[0].to_string();
        b.query = p[1].to_string();
        b.threshold = p[2].to_f64();
        return b;
      }
      case kTag<ScoreProject>:
      default: {
        const json::RawValue& p = t.payload().expect_array();
        ScoreProject sp;
        sp.columns.reserve(p.size());
        for (const json::RawValue& e : p.items()) {
          e.expect_tuple(2);
          // Read into a local first because the order in which function arguments are evaluated is
          // not fixed. This way a column that is wrong in both parts always fails on its
          // expression.
          ScoreExpr expr = ScoreExpr::from_raw(e[0]);
          sp.columns.emplace_back(std::move(expr), e[1].to_string());
        }
        return sp;
      }
    }
  }

  // Steps that hold steps.
  static Step nested(const json::VariantRef& t) {
    switch (t.index) {
      // The payload is a single step and not a list, matching the one step that write_steps queues
      // for WhereNot.
      case kTag<WhereNot>: return WhereNot{from_raw(t.payload())};
      case kTag<WhereOr>: {
        const json::RawValue& p = t.payload().expect_array();
        WhereOr o;
        o.groups.reserve(p.size());
        for (const json::RawValue& g : p.items()) o.groups.push_back(read_steps(g));
        return o;
      }
      case kTag<Intersect>: return Intersect{read_steps(t.payload())};
      case kTag<Union>: return Union{read_steps(t.payload())};
      case kTag<Subtract>: return Subtract{read_steps(t.payload())};
      // GroupBy is decoded here but holds item names, not steps. It goes through the leaf writer,
      // and has_nested does not count it.
      case kTag<GroupBy>: return GroupBy{item_fields(read_strs(t.payload()))};
      case kTag<Having>:
      default:
        return Having{read_steps(t.payload())};
    }
  }

  // What shapes the rows: grouping order, paging, the selected fields.
  static Step shaping(const json::VariantRef& t) {
    switch (t.index) {
      case kTag<Distinct>: t.unit(); return Distinct{};
      case kTag<Sort>: {
        const json::RawValue& p = t.payload().expect_array();
        Sort s;
        s.keys.reserve(p.size());
        for (const json::RawValue& e : p.items()) {
          e.expect_tuple(2);
          // As with the columns of ScoreProject, the local makes sure that the name is read before
          // the direction flag.
          std::string field = e[0].to_string();
          s.keys.emplace_back(std::move(field), e[1].to_bool());
        }
        return s;
      }
      case kTag<SortByVector>: {
        SortByVector s;
        json::read_struct(t.payload("struct"), "struct variant Step::SortByVector", kSortByVector,
                          [&](size_t i, const json::RawValue& f) {
                            if (i == 0) s.field = f.to_string();
                            else if (i == 1) s.query = read_f32s(f);
                            else s.metric = VecMetric::from_raw(f);
                          });
        return s;
      }
      case kTag<SortByExpr>: {
        SortByExpr s;
        json::read_struct(t.payload("struct"), "struct variant Step::SortByExpr", kSortByExpr,
                          [&](size_t i, const json::RawValue& f) {
                            if (i == 0) s.expr = ScoreExpr::from_raw(f);
                            else s.ascending = f.to_bool();
                          });
        return s;
      }
      case kTag<Skip>: return Skip{t.payload().to_u64()};
      case kTag<Take>: return Take{t.payload().to_u64()};
      case kTag<Select>:
      default: return Select{item_fields(read_strs(t.payload()))};
    }
  }
};

// The family of each step kind, by its type, so that from_raw's dispatch
// follows the variant whatever its order; a kind no family names fails to
// compile.
enum class StepFamily : uint8_t { kSourcesAndWalks, kFieldPredicate, kSpatial, kScored, kNested, kShaping };

// True when T is one of Ts. The aliases in Step are distinct types, because their templates carry
// different numbers, so Skip and Take do not match each other.
template <class T, class... Ts>
constexpr bool kOneOf = (std::is_same_v<T, Ts> || ...);

template <class T>
constexpr StepFamily family_of() {
  using S = Step;
  if constexpr (kOneOf<T, S::One, S::Many, S::Collection, S::All, S::Forward, S::Backward, S::Hops, S::HopsTyped,
                       S::Leaves, S::Roots>)
    return StepFamily::kSourcesAndWalks;
  else if constexpr (kOneOf<T, S::WhereEq, S::WhereNeq, S::WhereGt, S::WhereLt, S::WhereGte, S::WhereLte,
                            S::WhereBetween, S::WhereIn, S::ArrayContains, S::Like, S::WhereIsNull>)
    return StepFamily::kFieldPredicate;
  else if constexpr (kOneOf<T, S::StDWithin, S::StContainsPoint, S::StWithin, S::StContains, S::StIntersects,
                            S::StDistance, S::StLength, S::StArea>)
    return StepFamily::kSpatial;
  else if constexpr (kOneOf<T, S::VectorNear, S::SearchFilter, S::Bm25Filter, S::ScoreProject>)
    return StepFamily::kScored;
  else if constexpr (kOneOf<T, S::WhereNot, S::WhereOr, S::Intersect, S::Union, S::Subtract, S::GroupBy, S::Having>)
    return StepFamily::kNested;
  else {
    // Depends on T, so it is tested only for a kind that none of the branches above took. A new
    // kind left out of all the lists stops the build here and does not slip into the shaping
    // decoder.
    static_assert(kOneOf<T, S::Distinct, S::Sort, S::SortByVector, S::SortByExpr, S::Skip, S::Take, S::Select>,
                  "every step kind belongs to a family of decoders");
    return StepFamily::kShaping;
  }
}

// Built at compile time with one entry per variant alternative, so entry i is the family of
// alternative i. Reordering the variant reorders this table with it, whereas kNames has to be
// edited by hand.
constexpr auto kFamilies = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<StepFamily, sizeof...(I)>{family_of<std::variant_alternative_t<I, Step::Variant>>()...};
}(std::make_index_sequence<Step::kCount>{});

}  // namespace

Step Step::from_raw(const json::RawValue& v) {
  // The index found here is a position in kNames. It picks the family below and is also what the
  // decoders compare with kTag, which is why names and variant must agree in order.
  const json::VariantRef t = json::read_variant(v, kNames);
  switch (kFamilies[t.index]) {
    case StepFamily::kSourcesAndWalks: return StepReader::sources_and_walks(t);
    case StepFamily::kFieldPredicate: return StepReader::field_predicate(t);
    case StepFamily::kSpatial: return StepReader::spatial(t);
    case StepFamily::kScored: return StepReader::scored(t);
    case StepFamily::kNested: return StepReader::nested(t);
    // Leaves the switch so that the function ends in a return, while the switch still names each
    // family and a compiler can warn when a new one is missing.
    case StepFamily::kShaping: break;
  }
  return StepReader::shaping(t);
}

// The temporary document lives until the end of the full expression, so the value that from_raw
// reads stays valid until the step is built.
Step Step::deserialize(std::string_view text) { return from_raw(json::RawDocument::parse(text).root()); }

std::vector<Step> deserialize_plan(std::string_view text) {
  // Kept in a named variable so that the parsed values outlive the whole read. If one step fails
  // to decode, the exception drops the steps read so far and the caller gets no partial plan.
  json::RawDocument doc = json::RawDocument::parse(text);
  return read_steps(doc.root());
}

}  // namespace morvane::query
