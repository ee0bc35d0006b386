// AlterTableOp: one schema change of a declared collection, logged as the
// "op_json" text of an "alter_table" entry (the table name travels beside
// it) and applied by the engine.
//
// JSON form: "op" (the tag) first, then the variant's fields in order:
//   {"op":"add_column","def":FieldDef}
//   {"op":"drop_column","name":"email","if_exists":true}
//   {"op":"rename_column","old_name":"title","new_name":"name"}
//   {"op":"rename_table","new_name":"people"}
//   {"op":"alter_column_type","name":"score","ty":"Real"}
// The reader also accepts the members in any order, and a positional array
// whose first element is the tag: ["rename_column","title","name"].
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "schema/schema.h"

namespace morvane::schema {

struct AlterTableOp {
  struct AddColumn {
    FieldDef def;
    bool operator==(const AddColumn&) const = default;
  };
  struct DropColumn {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropColumn&) const = default;
  };
  struct RenameColumn {
    std::string old_name;
    std::string new_name;
    bool operator==(const RenameColumn&) const = default;
  };
  struct RenameTable {
    std::string new_name;
    bool operator==(const RenameTable&) const = default;
  };
  struct AlterColumnType {
    std::string name;
    FieldType ty = FieldType::Text;
    bool operator==(const AlterColumnType&) const = default;
  };
  using Variant = std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, AlterColumnType>;

  Variant op;

  // The tag of the variant ("add_column", …).
  std::string_view tag() const;

  void serialize(std::string& out) const;
  static AlterTableOp deserialize(const json::RawValue& v);
  // Reads a whole "op_json" text; only white space may follow the operation.
  static AlterTableOp from_json(std::string_view text);
  std::string to_json() const {
    std::string out;
    serialize(out);
    return out;
  }
  bool operator==(const AlterTableOp&) const = default;
};

}  // namespace morvane::schema
