/*
 * Converts schema change operations to and from JSON. Reading finds the tag first, makes an empty
 * variant of that kind, and then fills its fields one by one, from either an object or a
 * positional array. Writing visits the held variant and emits the tag followed by the fields. The
 * tag, field and label tables share one index with the alternatives of AlterTableOp::Variant, so
 * their orders must match.
 */
#include "schema/alter_table.h"

#include <span>

#include "common/json.h"
#include "common/json_record.h"

namespace morvane::schema {

namespace {

// The position of a tag is the variant's index: tag() looks it up with op.index(), and read_tag
// returns it for make_variant. Reordering one side alone would write an operation under another
// one's name.
constexpr std::string_view kTags[] = {"add_column", "drop_column", "rename_column",
                                      "rename_table", "alter_column_type"};

constexpr json::Field kAddColumnFields[] = {{"def"}};
constexpr json::Field kDropColumnFields[] = {{"name"}, {"if_exists"}};
constexpr json::Field kRenameColumnFields[] = {{"old_name"}, {"new_name"}};
constexpr json::Field kRenameTableFields[] = {{"new_name"}};
constexpr json::Field kAlterColumnTypeFields[] = {{"name"}, {"ty"}};

// Indexed by the result of read_tag. The order inside each list is the position handed to
// read_field, and its size is the number of elements the array form must have after the tag.
constexpr std::span<const json::Field> kVariantFields[] = {
    kAddColumnFields, kDropColumnFields, kRenameColumnFields, kRenameTableFields,
    kAlterColumnTypeFields};

constexpr std::string_view kVariantWhat[] = {
    "struct variant AlterTableOp::AddColumn", "struct variant AlterTableOp::DropColumn",
    "struct variant AlterTableOp::RenameColumn", "struct variant AlterTableOp::RenameTable",
    "struct variant AlterTableOp::AlterColumnType"};

// The variant named by a tag value.
size_t read_tag(const json::RawValue& tag) {
  // The code below relies on invalid_type and fail not returning: string_value() is used only on a
  // string, and no index is returned for an unknown tag.
  if (!tag.is_string()) tag.invalid_type("variant identifier");
  for (size_t i = 0; i < std::size(kTags); ++i) {
    if (kTags[i] == tag.string_value()) return i;
  }
  tag.fail(json::unknown_variant_message(tag.string_value(), kTags));
}

// Must run before the fields are read, because read_field chooses what to fill by the type that op
// holds at that moment.
AlterTableOp::Variant make_variant(size_t index) {
  switch (index) {
    case 0: return AlterTableOp::AddColumn{};
    case 1: return AlterTableOp::DropColumn{};
    case 2: return AlterTableOp::RenameColumn{};
    case 3: return AlterTableOp::RenameTable{};
    default: return AlterTableOp::AlterColumnType{};
  }
}

// Field `i` of the variant held by `op`, in declaration order.
void read_field(AlterTableOp::Variant& op, size_t i, const json::RawValue& x) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        // With a single field there is nothing to choose between, so the position is not looked
        // at; the same holds for RenameTable.
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          v.def = FieldDef::deserialize(x);
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          if (i == 0) v.name = x.to_string(); else v.if_exists = x.to_bool();
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
          if (i == 0) v.old_name = x.to_string(); else v.new_name = x.to_string();
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          v.new_name = x.to_string();
        } else {
          // Passing true also accepts a type name that carries an empty object, which a plain
          // FieldDef does not allow.
          if (i == 0) v.name = x.to_string(); else v.ty = deserialize_field_type(x, true);
        }
      },
      op);
}

}  // namespace

AlterTableOp AlterTableOp::deserialize(const json::RawValue& v) {
  AlterTableOp out;
  if (v.is_object()) {
    // The tag may stand anywhere among the members: find it first, then read
    // the variant's fields from the same object ("op" is not one of them, so
    // the field reader passes over it like any other foreign member).
    const json::RawValue* tag = nullptr;
    // The search goes on after a match so that a second "op" is found and reported at its own
    // place.
    for (size_t k = 0; k < v.size(); ++k) {
      if (v.key(k) != "op") continue;
      if (tag != nullptr) v[k].fail("duplicate field `op`");
      tag = &v[k];
    }
    if (tag == nullptr) v.fail("missing field `op`");
    size_t index = read_tag(*tag);
    out.op = make_variant(index);
    json::read_struct(
        v, kVariantWhat[index], kVariantFields[index],
        [&](size_t i, const json::RawValue& x) { read_field(out.op, i, x); },
        /*allow_array=*/false);
    return out;
  }
  if (v.is_array()) {
    if (v.size() == 0) v.fail("invalid length 0, expected adjacently tagged AlterTableOp");
    size_t index = read_tag(v[0]);
    out.op = make_variant(index);
    const size_t n = kVariantFields[index].size();
    // Fields are read before the length is checked, so a wrong value in an element that is present
    // is reported ahead of a missing or extra element.
    for (size_t i = 0; i < n && i + 1 < v.size(); ++i) read_field(out.op, i, v[i + 1]);
    // The subtraction cannot wrap, since an empty array was refused above. For
    // ["rename_column","title"] one field is present and n is 2, so the message says "invalid
    // length 1" and names 2 elements.
    if (v.size() - 1 < n) {
      v.fail("invalid length " + std::to_string(v.size() - 1) + ", expected " +
             std::string(kVariantWhat[index]) + " with " + std::to_string(n) + " elements");
    }
    // Points at the first extra element: for ["rename_table","people","x"] n is 1 and v[2] is
    // reported.
    if (v.size() - 1 > n) v[n + 1].fail("trailing characters");
    return out;
  }
  v.invalid_type("internally tagged enum AlterTableOp");
}

AlterTableOp AlterTableOp::from_json(std::string_view text) {
  // The operation keeps its own strings, so it can outlive this document.
  json::RawDocument doc = json::RawDocument::parse(text);
  return deserialize(doc.root());
}

std::string_view AlterTableOp::tag() const { return kTags[op.index()]; }

void AlterTableOp::serialize(std::string& out) const {
  // The tag comes from a fixed table of plain words and needs no escaping. Names come from data
  // and go through write_string.
  out += "{\"op\":\"";
  out += tag();
  out += '"';
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AddColumn>) {
          out += ",\"def\":";
          v.def.serialize(out);
        } else if constexpr (std::is_same_v<T, DropColumn>) {
          out += ",\"name\":";
          json::write_string(out, v.name);
          // Written even when false, so the output for a dropped column has the same members each
          // time.
          out += v.if_exists ? ",\"if_exists\":true" : ",\"if_exists\":false";
        } else if constexpr (std::is_same_v<T, RenameColumn>) {
          out += ",\"old_name\":";
          json::write_string(out, v.old_name);
          out += ",\"new_name\":";
          json::write_string(out, v.new_name);
        } else if constexpr (std::is_same_v<T, RenameTable>) {
          out += ",\"new_name\":";
          json::write_string(out, v.new_name);
        } else {
          out += ",\"name\":";
          json::write_string(out, v.name);
          out += ",\"ty\":";
          schema::serialize(out, v.ty);
        }
      },
      op);
  out += '}';
}

}  // namespace morvane::schema
