/*
 * Turns one comparison step into a small reusable test, then runs it on the bytes of stored
 * records. Compiling picks the operator, the field and one or two bounds; testing finds the
 * member's text, reads it as a number or a string and orders it against those bounds. An empty
 * optional means undecided at either stage, which is different from false: a caller that treated
 * it as false would lose rows.
 */
#include "query/select/constant_test.h"

#include <bit>
#include <compare>

#include "common/json_compare.h"
#include "common/json_splice.h"
#include "query/plan/field_names.h"

namespace morvane::query {
namespace {

bool is_number(json::Kind k) { return k == json::Kind::U64 || k == json::Kind::I64 || k == json::Kind::F64; }

}  // namespace

std::optional<ConstantTest::Bound> ConstantTest::bound_of(const json::Value& v) {
  Bound b;
  b.kind = v.kind();
  switch (v.kind()) {
    case json::Kind::U64: b.bits = v.as_u64(); break;
    // The sign survives only through the kind kept beside the bits: -1 is stored as 64 one bits,
    // which read as U64 would be the largest value.
    case json::Kind::I64: b.bits = static_cast<uint64_t>(v.as_i64()); break;
    case json::Kind::F64: b.bits = std::bit_cast<uint64_t>(v.as_f64_raw()); break;
    case json::Kind::String: b.text = v.as_string(); break;
    default: return std::nullopt;
  }
  return b;
}

std::optional<ConstantTest> ConstantTest::compile(const Step& step) {
  ConstantTest t;
  const json::Value* low = nullptr;
  const json::Value* high = nullptr;
  const CondField* field = nullptr;
  // A step with one constant fills only low; high stays null, and that is how the code below knows
  // there is no second bound to convert.
  auto take = [&](Op op, const auto& s) {
    t.op_ = op;
    field = &s.field;
    low = &s.value;
  };
  if (const auto* s = step.get_if<Step::WhereEq>()) {
    take(Op::kEq, *s);
  } else if (const auto* s = step.get_if<Step::WhereNeq>()) {
    take(Op::kNeq, *s);
  } else if (const auto* s = step.get_if<Step::WhereLt>()) {
    take(Op::kLt, *s);
  } else if (const auto* s = step.get_if<Step::WhereGt>()) {
    take(Op::kGt, *s);
  } else if (const auto* s = step.get_if<Step::WhereLte>()) {
    take(Op::kLte, *s);
  } else if (const auto* s = step.get_if<Step::WhereGte>()) {
    take(Op::kGte, *s);
  } else if (const auto* s = step.get_if<Step::WhereBetween>()) {
    t.op_ = Op::kBetween;
    field = &s->field;
    low = &s->low;
    high = &s->high;
  } else {
    return std::nullopt;
  }
  if (field->expr() || !is_simple_field(field->name)) return std::nullopt;
  // This is a view of the step's own name, so the step must outlive the compiled test.
  t.field_ = field->name;
  const auto l = bound_of(*low);
  if (!l) return std::nullopt;
  t.low_ = *l;
  if (high) {
    const auto h = bound_of(*high);
    if (!h) return std::nullopt;
    t.high_ = *h;
  }
  return t;
}

std::optional<bool> ConstantTest::test(std::string_view record) const {
  // A raw record is JSON text; the other kinds start with their tag byte.
  if (record.empty() || record.front() != '{') return std::nullopt;
  const json::MemberText m = json::find_member_text(record, field_);
  if (m.state == json::MemberText::State::kUnsure) return std::nullopt;
  // A member known to be absent is a definite answer: it passes <> and fails every other operator.
  if (m.state == json::MemberText::State::kAbsent) return op_ == Op::kNeq;
  const std::string_view v = m.value;
  if (v.empty()) return std::nullopt;
  // The stored value as a number (kind, bits) or a plain string.
  json::Kind kind;
  uint64_t bits = 0;
  std::string_view text;
  if (v.front() == '"') {
    // The size check stops a lone quote, which is both front and back, from passing as an empty
    // string.
    if (v.size() < 2 || v.back() != '"') return std::nullopt;
    text = v.substr(1, v.size() - 2);
    for (char ch : text)
      if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x80)
        return std::nullopt;
    kind = json::Kind::String;
  } else if (v.front() == '-' || (v.front() >= '0' && v.front() <= '9')) {
    const std::optional<json::PlainNumber> n = json::read_plain_number(v);
    if (!n) return std::nullopt;
    kind = n->kind;
    bits = n->bits;
  } else {
    // Stored true, false, null, arrays and objects end here undecided.
    return std::nullopt;
  }
  // The order of the stored value against a bound; none for values of two
  // kinds (or an unordered pair of numbers).
  auto order = [&](const Bound& b) -> std::partial_ordering {
    if (kind == json::Kind::String) {
      if (b.kind != json::Kind::String) return std::partial_ordering::unordered;
      const int c = text.compare(b.text);
      return c < 0 ? std::partial_ordering::less
                   : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
    }
    if (!is_number(b.kind)) return std::partial_ordering::unordered;
    return json::compare_number_bits(kind, bits, b.kind, b.bits);
  };
  // Unordered fails every comparison except <>: a stored "5" against the number 5 is neither
  // equal, less nor greater, so only <> keeps it.
  const std::partial_ordering o = order(low_);
  switch (op_) {
    case Op::kEq: return o == 0;
    case Op::kNeq: return !(o == 0);
    case Op::kLt: return o < 0;
    case Op::kGt: return o > 0;
    case Op::kLte: return o <= 0;
    case Op::kGte: return o >= 0;
    // Both ends are inclusive: BETWEEN 3 AND 7 keeps 3 and 7, while 9 passes the low bound and
    // fails the high one.
    case Op::kBetween: return o >= 0 && order(high_) <= 0;
  }
  return std::nullopt;
}

}  // namespace morvane::query
