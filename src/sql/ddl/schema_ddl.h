// The statements that declare a table as it stands, so that running them one
// by one on an empty database declares the same table: its columns with
// their defaults, and every index it declares, of every method.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::core {
class ReadView;
}

namespace morvane::sql {

// CREATE TABLE with the columns and their UUID defaults (none when the table
// was declared by CREATE INDEX alone), the ALTER TABLE … DROP COLUMN of any
// column CREATE TABLE would add that the table no longer has, then one
// CREATE INDEX per index (HNSW with its parameters) and a DROP INDEX of the
// `_key` hash index when it was dropped. None for an undeclared table. Each
// statement is one text without a closing semicolon.
std::optional<std::vector<std::string>> schema_statements(const core::ReadView& db, std::string_view table);
// The same statements on a line each, joined by ";\n" (DB.schema_ddl).
std::optional<std::string> schema_ddl(const core::ReadView& db, std::string_view table);

// A name as a statement reads it back: a plain word when the lexer reads it
// as that identifier, else a quoted string.
std::string sql_name(std::string_view name);

}  // namespace morvane::sql
