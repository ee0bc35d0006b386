/*
 * Writes score expressions, comparison operators, vector metrics and CASE forms as compact JSON,
 * reads them back, and supplies the hooks by which the shared tree walks copy and compare
 * expressions. For expressions and CASE forms, serialize makes a JsonOut and hands it to write,
 * which a caller can also run on its own writer. Each deserialize parses the text and passes the
 * root to from_raw. Both directions depend on order: a variant's position in ScoreExpr::Variant
 * and kNames is its tag, and a field's position in its table tells the read callbacks what it is.
 */
#include "query/plan/score_expr.h"

#include "common/json_record.h"
#include "common/variant_index.h"
#include "query/plan/json_out.h"

namespace morvane::query {

ScoreExpr::Field::Field(std::string n) : name(std::move(n)) {
  // Tests the member, since n has been moved from. Copies of a field share the decoded path.
  if (name.starts_with(kJpObjPrefix)) path = std::make_shared<const MemberPath>(name);
}


namespace {

// Reads a payload-less enumeration: its name, or a one-key object with the
// name and null.
template <typename E, size_t N>
E read_unit_enum(const json::RawValue& v, const std::array<std::string_view, N>& names) {
  // The index found in names becomes the Kind, so names must list the enumerators in order: "Lt"
  // is at 2 in CmpOp::kNames, and Lt is 2.
  json::VariantRef t = json::read_variant(v, names);
  t.unit();
  return E(static_cast<typename E::Kind>(t.index));
}

// The callbacks below tell fields apart by their index in these tables, so reordering a table
// means changing each callback that uses it. kFieldQuery serves Bm25 and the four vector kinds.
constexpr json::Field kFieldQuery[] = {{"field"}, {"query"}};
constexpr json::Field kFieldQueryK[] = {{"field"}, {"query"}, {"k"}};
constexpr json::Field kQuery[] = {{"query"}};
constexpr json::Field kFieldLatLon[] = {{"field"}, {"lat"}, {"lon"}};
constexpr json::Field kCaseCond[] = {{"var"}, {"field"}, {"op"}, {"val"}};
constexpr json::Field kPlainCase[] = {{"branches"}, {"else_val"}};

std::vector<float> read_f32_list(const json::RawValue& v) {
  v.expect_array();
  std::vector<float> out;
  out.reserve(v.size());
  for (const json::RawValue& e : v.items()) out.push_back(e.to_f32());
  return out;
}

template <int Tag>
ScoreExpr read_vector(const json::RawValue& p, std::string_view what) {
  ScoreExpr::Vector<Tag> x;
  json::read_struct(p, what, kFieldQuery, [&](size_t i, const json::RawValue& f) {
    if (i == 0) x.field = f.to_string();
    else x.query = read_f32_list(f);
  });
  return x;
}

template <int Tag>
ScoreExpr read_binary(const json::RawValue& p) {
  // Checks the shape before p[0] and p[1] are used. Each operand goes back through from_raw, left
  // first, so reading recurses once per operator level.
  p.expect_tuple(2);
  return ScoreExpr::Binary<Tag>{ScoreExpr::from_raw(p[0]), ScoreExpr::from_raw(p[1])};
}

}  // namespace

// ---------------------------------------------------------------- enums

void CmpOp::serialize(std::string& out) const { json::write_string(out, name()); }
CmpOp CmpOp::from_raw(const json::RawValue& v) { return read_unit_enum<CmpOp>(v, kNames); }
CmpOp CmpOp::deserialize(std::string_view text) { return from_raw(json::RawDocument::parse(text).root()); }

void VecMetric::serialize(std::string& out) const { json::write_string(out, name()); }
VecMetric VecMetric::from_raw(const json::RawValue& v) { return read_unit_enum<VecMetric>(v, kNames); }
VecMetric VecMetric::deserialize(std::string_view text) {
  return from_raw(json::RawDocument::parse(text).root());
}

// ---------------------------------------------------------------- ScoreExpr

namespace {
// An expression's tag in a plan's JSON is its position in the variant (and
// kNames).
template <class T>
constexpr size_t kTag = variant_index<ScoreExpr::Variant, T>();
}  // namespace

std::array<Box<ScoreExpr>*, 2> ScoreExpr::operands() {
  return std::visit(
      [](auto& x) -> std::array<Box<ScoreExpr>*, 2> {
        // Chosen at compile time by member names, so a new operator with left and right, or with
        // operand, is covered without a change here. Neg leaves the second slot null, and leaf
        // kinds leave both null.
        if constexpr (requires { x.left; x.right; }) return {&x.left, &x.right};
        else if constexpr (requires { x.operand; }) return {&x.operand, nullptr};
        else return {nullptr, nullptr};
      },
      v);
}

// Copies one node without its operands. An operator comes back as the same kind with default
// boxes, because copying x itself would bring the whole subtree along; a leaf is copied with all
// its data.
ScoreExpr ScoreExpr::shallow_copy(const ScoreExpr& n) {
  ScoreExpr out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.left; } || requires { x.operand; })
          out.v = T{};
        else if constexpr (std::is_copy_constructible_v<T> && requires { x == x; })
          out.v = x;
      },
      n.v);
  return out;
}

// Compares the kind and the node's own data. Two Add nodes match here whatever their operands are,
// since those are left to the tree walk. Doubles compare with ==, so a Lit holding NaN does not
// equal itself.
bool ScoreExpr::same_node(const ScoreExpr& a, const ScoreExpr& b) {
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x == x; }) return x == std::get<T>(b.v);
        else return true;
      },
      a.v);
}

ScoreExpr ScoreExpr::clone() const { return tree::clone(*this); }

void ScoreExpr::serialize(std::string& out) const {
  // This writer starts at depth 0 and is dropped with its reads_back() answer; a caller that needs
  // the answer passes its own JsonOut to write.
  detail::JsonOut w(out);
  write(w);
}

void ScoreExpr::write(detail::JsonOut& w) const {
  // Pending work: a node to write, or (node == nullptr) closing text.
  struct Item {
    const ScoreExpr* node;
    char text;
  };
  // A stack of pending work replaces recursion, so a deep tree costs heap and not call stack.
  // Items come off last first, so what must be written next is pushed last.
  std::vector<Item> pending{{this, 0}};
  while (!pending.empty()) {
    Item it = pending.back();
    pending.pop_back();
    if (it.node == nullptr) {
      // A comma must not go through close, which would lower the depth without a matching open.
      if (it.text == ',') w.comma();
      else w.close(it.text);
      continue;
    }
    const ScoreExpr& e = *it.node;
    w.tag(e.name());
    switch (e.v.index()) {
      case kTag<Lit>: w.f64(std::get<Lit>(e.v).value); break;
      case kTag<Field>: w.str(std::get<Field>(e.v).name); break;
      case kTag<Bm25>: {
        const auto& x = std::get<Bm25>(e.v);
        w.open('{');
        w.key("field");
        w.str(x.field);
        w.comma();
        w.key("query");
        w.str(x.query);
        w.close('}');
        break;
      }
      case kTag<Bm25Norm>: {
        const auto& x = std::get<Bm25Norm>(e.v);
        w.open('{');
        w.key("field");
        w.str(x.field);
        w.comma();
        w.key("query");
        w.str(x.query);
        w.comma();
        w.key("k");
        w.f64(x.k);
        w.close('}');
        break;
      }
      case kTag<SearchScore>:
        w.open('{');
        w.key("query");
        w.str(std::get<SearchScore>(e.v).query);
        w.close('}');
        break;
      case kTag<VectorCosine>:
      case kTag<VectorL2>:
      case kTag<VectorDot>:
      case kTag<VectorL1>: {
        const std::string* field = nullptr;
        const std::vector<float>* q = nullptr;
        // The four kinds are distinct types, so the visit fetches pointers to the members they
        // have in common. The case labels ensure that one of the four is held, so both pointers
        // are set before they are used.
        std::visit(
            [&](const auto& x) {
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, ScoreExpr::Vector<5>> ||
                            std::is_same_v<std::decay_t<decltype(x)>, ScoreExpr::Vector<6>> ||
                            std::is_same_v<std::decay_t<decltype(x)>, ScoreExpr::Vector<7>> ||
                            std::is_same_v<std::decay_t<decltype(x)>, ScoreExpr::Vector<8>>) {
                field = &x.field;
                q = &x.query;
              }
            },
            e.v);
        w.open('{');
        w.key("field");
        w.str(*field);
        w.comma();
        w.key("query");
        w.f32_list(q->data(), q->size());
        w.close('}');
        break;
      }
      case kTag<StDistance>: {
        const auto& x = std::get<StDistance>(e.v);
        w.open('{');
        w.key("field");
        w.str(x.field);
        w.comma();
        w.key("lat");
        w.f64(x.lat);
        w.comma();
        w.key("lon");
        w.f64(x.lon);
        w.close('}');
        break;
      }
      case kTag<Neg>:
        pending.push_back({nullptr, '}'});
        pending.push_back({std::get<Neg>(e.v).operand.get(), 0});
        continue;  // the variant object closes after the operand
      default: {
        auto ops = const_cast<ScoreExpr&>(e).operands();
        w.open('[');
        // Pushed in reverse of the text: left, comma, right, ] and } come off in that order. An
        // Add of fields a and b gives {"Add":[{"Field":"a"},{"Field":"b"}]}, with the depth back
        // where it started.
        pending.push_back({nullptr, '}'});
        pending.push_back({nullptr, ']'});
        pending.push_back({ops[1]->get(), 0});
        pending.push_back({nullptr, ','});
        pending.push_back({ops[0]->get(), 0});
        continue;
      }
    }
    w.close('}');
  }
}

ScoreExpr ScoreExpr::from_raw(const json::RawValue& v) {
  json::VariantRef t = json::read_variant(v, kNames);
  switch (t.index) {
    case kTag<Lit>: return Lit{t.payload().to_f64()};
    // Goes through the constructor that takes a name, so a JSON path is decoded again on reading;
    // the text carries only the name.
    case kTag<Field>: return Field{t.payload().to_string()};
    case kTag<Bm25>: {
      Bm25 x;
      json::read_struct(t.payload("struct"), "struct variant ScoreExpr::Bm25", kFieldQuery,
                        [&](size_t i, const json::RawValue& f) { (i == 0 ? x.field : x.query) = f.to_string(); });
      return x;
    }
    case kTag<Bm25Norm>: {
      Bm25Norm x;
      json::read_struct(t.payload("struct"), "struct variant ScoreExpr::Bm25Norm", kFieldQueryK,
                        [&](size_t i, const json::RawValue& f) {
                          if (i == 0) x.field = f.to_string();
                          else if (i == 1) x.query = f.to_string();
                          else x.k = f.to_f64();
                        });
      return x;
    }
    case kTag<SearchScore>: {
      SearchScore x;
      json::read_struct(t.payload("struct"), "struct variant ScoreExpr::SearchScore", kQuery,
                        [&](size_t, const json::RawValue& f) { x.query = f.to_string(); });
      return x;
    }
    case kTag<VectorCosine>: return read_vector<5>(t.payload("struct"), "struct variant ScoreExpr::VectorCosine");
    case kTag<VectorL2>: return read_vector<6>(t.payload("struct"), "struct variant ScoreExpr::VectorL2");
    case kTag<VectorDot>: return read_vector<7>(t.payload("struct"), "struct variant ScoreExpr::VectorDot");
    case kTag<VectorL1>: return read_vector<8>(t.payload("struct"), "struct variant ScoreExpr::VectorL1");
    case kTag<StDistance>: {
      StDistance x;
      json::read_struct(t.payload("struct"), "struct variant ScoreExpr::StDistance", kFieldLatLon,
                        [&](size_t i, const json::RawValue& f) {
                          if (i == 0) x.field = f.to_string();
                          else (i == 1 ? x.lat : x.lon) = f.to_f64();
                        });
      return x;
    }
    // kTag<Add> is 10, the same number as in Binary<10>. The tags written in the header must stay
    // equal to the variant positions, or read_binary would build a different operator.
    case kTag<Add>: return read_binary<kTag<Add>>(t.payload("tuple"));
    case kTag<Sub>: return read_binary<kTag<Sub>>(t.payload("tuple"));
    case kTag<Mul>: return read_binary<kTag<Mul>>(t.payload("tuple"));
    case kTag<Div>: return read_binary<kTag<Div>>(t.payload("tuple"));
    // Neg is the one name in kNames without a case above. Its payload is the operand itself, not
    // an array of one.
    default: return Neg{from_raw(t.payload())};
  }
}

ScoreExpr ScoreExpr::deserialize(std::string_view text) {
  // The result owns its strings and numbers, so it does not depend on the text or the parsed
  // document afterwards.
  return from_raw(json::RawDocument::parse(text).root());
}

// ---------------------------------------------------------------- CASE

void CaseCond::write(detail::JsonOut& w) const {
  w.open('{');
  w.key("var");
  w.str(var);
  w.comma();
  w.key("field");
  w.str(field);
  w.comma();
  w.key("op");
  w.str(op.name());
  w.comma();
  w.key("val");
  w.value(val);
  w.close('}');
}

void CaseCond::serialize(std::string& out) const {
  detail::JsonOut w(out);
  write(w);
}

CaseCond CaseCond::from_raw(const json::RawValue& v) {
  CaseCond c;
  json::read_struct(v, "struct CaseCond", kCaseCond, [&](size_t i, const json::RawValue& f) {
    switch (i) {
      case 0: c.var = f.to_string(); break;
      case 1: c.field = f.to_string(); break;
      case 2: c.op = CmpOp::from_raw(f); break;
      default: c.val = f.to_value(); break;
    }
  });
  return c;
}

CaseCond CaseCond::deserialize(std::string_view text) { return from_raw(json::RawDocument::parse(text).root()); }

void PlainCase::write(detail::JsonOut& w) const {
  w.open('{');
  w.key("branches");
  w.open('[');
  // With no branches the loop writes nothing and the text holds an empty array, which from_raw
  // turns back into an empty list.
  for (size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) w.comma();
    w.open('[');
    branches[i].first.write(w);
    w.comma();
    // Nesting inside a value counts from the depth reached here. When the CASE is written alone,
    // this value sits at depth 3 and the condition's val at 4, so an array in val reaches 5.
    w.value(branches[i].second);
    w.close(']');
  }
  w.close(']');
  w.comma();
  w.key("else_val");
  w.value(else_val);
  w.close('}');
}

void PlainCase::serialize(std::string& out) const {
  detail::JsonOut w(out);
  write(w);
}

PlainCase PlainCase::from_raw(const json::RawValue& v) {
  PlainCase c;
  json::read_struct(v, "struct PlainCase", kPlainCase, [&](size_t i, const json::RawValue& f) {
    if (i == 1) {
      c.else_val = f.to_value();
      return;
    }
    f.expect_array();
    c.branches.reserve(f.size());
    for (const json::RawValue& b : f.items()) {
      b.expect_tuple(2);
      c.branches.emplace_back(CaseCond::from_raw(b[0]), b[1].to_value());
    }
  });
  return c;
}

PlainCase PlainCase::deserialize(std::string_view text) { return from_raw(json::RawDocument::parse(text).root()); }

}  // namespace morvane::query
