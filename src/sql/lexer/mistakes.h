// Common mistakes: the habits of other SQL dialects and of Cypher that this
// grammar does not take. Where such a habit makes a statement fail with the
// grammar's own "expected …, got …", the message is replaced by one that says
// what is not supported, at which word, and what to write instead. The
// error's kind and parts stay those of the grammar's error.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "sql/lexer/parser.h"
#include "sql/lexer/sql_error.h"
#include "sql/lexer/token.h"

namespace morvane::sql {

// Which method the text was given to: the first word of a statement meant
// for another method is told where it goes.
enum class Entry { Query, Execute };

// Throws the mistake that explains `e`, a grammar error raised while the
// cursor of `p` stood where it stands; returns when no known mistake stands
// where the statement failed (the caller then rethrows `e`). `reparse` runs
// the failed parse again over `p`, which may be given other tokens to try a
// reading of the statement: `p` is as it was when this returns or throws.
void explain_mistake(Parser& p, Entry entry, const SqlError& e, const std::function<void()>& reparse);

// Runs `parse` over `p`, explaining a failure by a known mistake.
template <typename Parse>
auto parse_explained(Parser& p, Entry entry, Parse&& parse) -> decltype(parse()) {
  try {
    return parse();
  } catch (const SqlError& e) {
    explain_mistake(p, entry, e, [&] { parse(); });
    throw;
  }
}

}  // namespace morvane::sql
