#include "query/plan/value_rules.h"

#include <string>
#include <string_view>

#include "text_index/query.h"

namespace morvane::query {

namespace {

int sign(std::strong_ordering c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// The rank of a value's kind in the plain order: the order of the index
// keys, with arrays and objects last.
int kind_rank(const json::Value* v) {
  if (!v) return 0;
  if (v->is_null()) return 1;
  if (v->is_bool()) return 2;
  if (v->is_number()) return 3;
  if (v->is_string()) return 4;
  return 5;
}

}  // namespace

bool ilike_holds(const json::Value& v, const json::Value& lit) {
  return v.is_string() && lit.is_string() && text_index::query::ilike_matches(v.as_string(), lit.as_string());
}

bool graph_holds(const json::Value* v, CmpOp op, const json::Value& lit) {
  if (!v) return false;
  if (v->is_null() || lit.is_null()) {
    if (v->is_null() && lit.is_null()) return op == CmpOp::Eq;
    return op == CmpOp::Neq;
  }
  if (v->is_bool() && lit.is_bool()) {
    if (op == CmpOp::Eq) return v->as_bool() == lit.as_bool();
    if (op == CmpOp::Neq) return v->as_bool() != lit.as_bool();
    return false;
  }
  if (op == CmpOp::ILike) return ilike_holds(*v, lit);
  // Numbers by value, strings bytewise; a NaN equals nothing.
  const std::optional<std::strong_ordering> c = json::compare_ordered(*v, lit);
  if (!c) return op == CmpOp::Neq && v->is_number() && lit.is_number();
  switch (op) {
    case CmpOp::Eq: return *c == 0;
    case CmpOp::Neq: return *c != 0;
    case CmpOp::Lt: return *c < 0;
    case CmpOp::Gt: return *c > 0;
    case CmpOp::Lte: return *c <= 0;
    case CmpOp::Gte: return *c >= 0;
    case CmpOp::ILike: return false;
  }
  return false;
}

// The kinds the value order ranks equal to each other come in a fixed
// order, so the order is transitive and sorts by it are exact; arrays and
// objects stay last in either direction, as the index road lists them.
int plain_order(const json::Value* a, const json::Value* b, bool ascending) {
  const int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) {
    if (ra == 5 || rb == 5) return ra == 5 ? 1 : -1;
    return (ra < rb) == ascending ? -1 : 1;
  }
  int c = 0;
  if (a && b) {
    if (a->is_bool() && b->is_bool()) {
      c = int(a->as_bool()) - int(b->as_bool());
    } else if (const auto o = json::compare_ordered(*a, *b)) {
      c = sign(*o);
    }
  }
  return ascending ? c : -c;
}

int row_order(const json::Value* a, const json::Value* b) {
  const bool an = a && a->is_number();
  const bool bn = b && b->is_number();
  if (an && bn) {
    // Two values without an order (NaN) compare equal.
    const std::partial_ordering c = json::compare_numbers(*a, *b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (an != bn) return an ? 1 : -1;
  // Two strings compare by their bytes, as ORDER BY of a collection has
  // them: their JSON texts would put "a b" before "a", since the closing
  // quote is not the lowest byte. Every string's text starts with a quote,
  // below any other value's text, so strings still come before the rest.
  if (a && b && a->is_string() && b->is_string()) {
    const int c = a->as_string().compare(b->as_string());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const std::string ta = a ? json::to_string(*a) : std::string();
  const std::string tb = b ? json::to_string(*b) : std::string();
  // std::string compares its bytes as unsigned char, a proper prefix first.
  const int c = std::string_view(ta).compare(tb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace morvane::query
