// The SQL lexer: one left-to-right pass over a statement text.
#pragma once

#include <string_view>
#include <vector>

#include "sql/lexer/token.h"

namespace morvane::sql {

// Cuts a whole statement text into tokens; the list always ends with exactly
// one Eof. Throws SqlError at the first character that starts no token.
// Semicolons are skipped wherever they stand, and so are comments outside
// strings: "--" to the end of the line and "/* … */" (nested; one left open
// is refused). A "--" that reads like a hop of another query language is
// marked on the token before it (Tok::comment_after), for graph patterns to
// refuse. Ill-formed UTF-8 (reachable only from C++ callers) is decoded with
// U+FFFD substitutes first.
std::vector<Tok> tokenize(std::string_view sql);

}  // namespace morvane::sql
