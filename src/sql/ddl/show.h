// SHOW statements: the catalog queries given to DB.show. They read only; a
// statement is one form and nothing else: a word after the form is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvane::core {
class ReadView;
}
namespace morvane::query {
struct Hit;
}

namespace morvane::sql {

struct ShowEdgesStmt {
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool operator==(const ShowEdgesStmt&) const = default;
};

struct ShowStmt {
  struct Tables {
    bool operator==(const Tables&) const = default;
  };
  struct CreateTable {
    std::string table;
    bool operator==(const CreateTable&) const = default;
  };
  struct Edges {
    ShowEdgesStmt stmt;
    bool operator==(const Edges&) const = default;
  };
  struct Collection {
    std::string name;  // as written
    bool operator==(const Collection&) const = default;
  };
  using Variant = std::variant<Tables, CreateTable, Edges, Collection>;
  Variant v;
  bool operator==(const ShowStmt&) const = default;
};

// Throws SqlError for a lexing error, a text that names no SHOW form, or a
// form followed by anything.
ShowStmt parse_show(std::string_view sql);

// The catalog rows of a SHOW statement (DB.show); throws SqlError only for
// a text that does not parse.
std::vector<query::Hit> show(const core::ReadView& db, std::string_view sql);

}  // namespace morvane::sql
