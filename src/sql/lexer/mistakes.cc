/*
 * Turns a bare syntax error into one that says which habit from another SQL or graph dialect
 * caused it and what to write instead. explain_mistake takes the parser where it stopped, has
 * failing_index find the token the error names, and passes that index to mistake_at, which tries
 * the hint functions in a fixed order; the first text returned is thrown as a new SqlError. When
 * no hint fits, it returns without throwing. The hints judge by the token list and by the error's
 * expected text, so literals such as "end of query" or "value" have to match the parser's wording
 * exactly. A negative number glued to an operand is handled apart: minus_mistake swaps the
 * parser's state and reads the statement a second time.
 */
#include "sql/lexer/mistakes.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "query/aggregate/aggregate_kinds.h"

namespace morvane::sql {

namespace {

// The word a token spells, in upper case; empty for a token that is no word.
std::string word(const Tok& t) {
  // Upper-casing lets the hints match foreign words in whatever case they were typed. A quoted
  // string is a Str token and gives an empty word, so 'join' in quotes sets off no word hint.
  if (t.kind == TokKind::Ident) return ascii_upper(t.text);
  if (t.kind == TokKind::Kw) return written_text(t);
  return {};
}

// The comparison is exact, so the lists have to be in upper case, as word() returns them:
// ST_AsGeoJSON is listed as ST_ASGEOJSON.
bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Only MATCH directly after FROM makes a graph select. FROM people p, MATCH (a:c) is not one by
// this test, though is_multi_source accepts it; FROM MATCH (a:c), MATCH (b:d) is both.
bool is_graph(const std::vector<Tok>& tokens) {
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].is_kw(Kw::From) && tokens[i + 1].is_kw(Kw::Match)) return true;
  return false;
}

// A select over several sources: a comma between sources after FROM.
bool is_multi_source(const std::vector<Tok>& tokens) {
  // Depth keeps commas inside brackets out of the count: in FROM MATCH (a:c {x: 1, y: 2}) the
  // comma stands at depth 2 and is passed over, while the one in FROM people p, cities c stands at
  // depth 0 and decides.
  size_t depth = 0;
  bool from = false;
  for (const Tok& t : tokens) {
    if (t.kind == TokKind::LParen || t.kind == TokKind::LBracket || t.kind == TokKind::LBrace) ++depth;
    // The depth > 0 test matters because the text has failed to parse and may hold a stray closer,
    // which would wrap the unsigned count round to a huge value and hide the rest.
    if ((t.kind == TokKind::RParen || t.kind == TokKind::RBracket || t.kind == TokKind::RBrace) && depth > 0) --depth;
    if (depth > 0) continue;
    // Commas between the SELECT items come before FROM and must not count, so the search starts
    // here.
    if (t.is_kw(Kw::From)) from = true;
    // The next clause ends the source list. Without this stop, the comma in GROUP BY a, b would
    // make a plain select look like one over several sources.
    if (from && (t.is_kw(Kw::Where) || t.is_kw(Kw::Order) || t.is_kw(Kw::Limit) || t.is_kw(Kw::Group) ||
                 t.is_kw(Kw::With) || t.is_kw(Kw::Union))) {
      return false;
    }
    if (from && t.kind == TokKind::Comma) return true;
  }
  return false;
}

// The column types a declaration takes, in upper case. function_call uses them to spot a size
// after a type, data_statement to spot an array type.
bool is_type_word(std::string_view w) {
  return one_of(w, {"TEXT", "INTEGER", "REAL", "TIMESTAMPTZ", "GEO", "VECTOR", "JSON"});
}

// The clause a token stands in: the nearest clause word before it.
enum class Clause { None, Items, From, Where, Having, GroupBy, OrderBy, Limit, Set, Values, Columns };

// Scans backwards from the token before i, so a clause word at i itself is not counted: asked at
// WHERE, it answers with the clause that WHERE ends. Parentheses are not tracked; the nearest
// clause word wins at whatever depth it stands.
Clause clause_of(const std::vector<Tok>& tokens, size_t i) {
  for (size_t j = i; j-- > 0;) {
    const Tok& t = tokens[j];
    if (t.kind != TokKind::Kw) continue;
    switch (t.kw) {
      case Kw::Select: return Clause::Items;
      case Kw::From: return Clause::From;
      case Kw::Where: return Clause::Where;
      case Kw::Having: return Clause::Having;
      // BY means nothing alone, so the word before it picks the clause: for b in ORDER BY b the
      // scan meets BY, sees ORDER before it and answers OrderBy. After another word the scan goes
      // on backwards.
      case Kw::By:
        if (j > 0 && tokens[j - 1].is_kw(Kw::Order)) return Clause::OrderBy;
        if (j > 0 && tokens[j - 1].is_kw(Kw::Group)) return Clause::GroupBy;
        break;
      case Kw::Limit:
      case Kw::Offset: return Clause::Limit;
      case Kw::Set: return Clause::Set;
      case Kw::Values: return Clause::Values;
      // Only CREATE TABLE and ALTER TABLE lead to column definitions. After DROP TABLE the scan
      // finds no clause here and goes on, so the column hints stay silent.
      case Kw::Table:
        if (j > 0 && (tokens[j - 1].is_kw(Kw::Create) || tokens[j - 1].is_kw(Kw::Alter))) return Clause::Columns;
        break;
      default: break;
    }
  }
  return Clause::None;
}

// Where the statement failed: the token the error names, at or just before
// the cursor (a read that consumed its token has moved past it).
std::optional<size_t> failing_index(const std::vector<Tok>& tokens, size_t pos, const SqlError& e) {
  if (tokens.empty()) return std::nullopt;
  // An error at the end of the text names no written token, so it is placed on the last one, the
  // Eof that the lexer puts at the end of its list.
  if (e.kind() == SqlError::Kind::UnexpectedEof) return tokens.size() - 1;
  // The cursor may stand past the last token, so it is clamped before it is used as an index.
  const size_t top = std::min(pos, tokens.size() - 1);
  // Looks at the cursor's token and the two before it, nearest first: with top = 7 it tries 7, 6
  // and 5, and stops at 4 because 4 + 3 is not above 7. Adding 3 to i instead of subtracting it
  // from top avoids unsigned wrap-around near the start of the list.
  for (size_t i = top + 1; i-- > 0 && i + 3 > top;) {
    // The error carries the text of the token and no index, so the two are matched by spelling.
    // When the same text stands twice in the window, the one nearer the cursor is taken.
    if (e.found() == written_text(tokens[i])) return i;
  }
  // With no token to point at, the caller gives no hint, since a guess could explain the wrong
  // part of the statement.
  return std::nullopt;
}

// Shown to the user when an unknown function stands among the items of a plain SELECT. The scalar
// names here are repeated in is_item_function, so a function added to one belongs in the other
// too.
constexpr std::string_view kItemFunctions =
    "LOWER, UPPER, TRIM, LTRIM, RTRIM, LEN, LENGTH, CONCAT, REPLACE, SUBSTRING, YEAR, QUARTER, MONTH, DAY, DOW, HOUR, "
    "MINUTE, SECOND, DATE_TRUNC, AGE_DAYS, AGE_HOURS, NOW, UUIDV4, UUIDV5, JSON_ARRAY_LENGTH, ST_AsGeoJSON, "
    "ST_Centroid, the aggregates COUNT, SUM, AVG, MIN and MAX, and the score functions (BM25, VECTOR_COSINE, ...)";
// The counterpart for a graph select, whose items take a smaller set of functions.
constexpr std::string_view kGraphFunctions =
    "COUNT, SUM, AVG, MIN, MAX, the PATH_ functions (PATH_SUM, PATH_FIRST, ...), AGE_DAYS, AGE_HOURS, "
    "JSON_ARRAY_LENGTH and NOW";

// Decides which ORDER BY hint function_call gives: a function known here can be moved among the
// items and given an alias, another one is reported as unknown.
bool is_item_function(std::string_view w) {
  return one_of(w, {"LOWER", "UPPER", "TRIM", "LTRIM", "RTRIM", "LEN", "LENGTH", "CONCAT", "REPLACE", "SUBSTRING",
                    "YEAR", "QUARTER", "MONTH", "DAY", "DOW", "HOUR", "MINUTE", "SECOND", "DATE_TRUNC", "AGE_DAYS",
                    "AGE_HOURS", "NOW", "UUIDV4", "UUIDV5", "JSON_ARRAY_LENGTH", "ST_ASGEOJSON", "ST_CENTROID"});
}

// Explains a statement whose very first token was refused; mistake_at calls it for index 0 only.
// The checks run in three groups: words answered alike for both entry points, then those for
// Entry::Query, then those for the execute side.
std::optional<std::string> first_word(const Tok& t, Entry entry) {
  const std::string w = word(t);
  // A statement that starts with a sign, a number or a quoted string has no word to explain.
  if (w.empty()) return std::nullopt;
  if (w == "WITH") {
    return std::string("WITH ... AS (...) before SELECT is not supported: there are no common table expressions; run "
                       "the inner query on its own (a graph select takes WITH stages after its MATCH)");
  }
  if (w == "DESCRIBE" || w == "DESC") {
    return std::string("DESCRIBE is not supported: db.show(\"SHOW c\") lists the columns of collection c");
  }
  if (w == "SHOW") {
    // The same sentence serves both entry points and ends in the name of the one that was called.
    return std::string("SHOW goes to db.show(sql), not to db.") + (entry == Entry::Query ? "query" : "execute");
  }
  if (w == "START") return std::string("START TRANSACTION is not supported: write BEGIN, then COMMIT or ROLLBACK");
  if (w == "VACUUM") {
    return std::string("VACUUM is not supported: COMPACT (or db.compact()) rewrites a directory database into a "
                       "snapshot");
  }
  if (one_of(w, {"PRAGMA", "ATTACH", "DETACH", "COPY", "LOAD", "INSTALL", "IMPORT", "EXPORT", "CALL", "USE"})) {
    return w + " is not supported: db.execute runs INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, "
               "SET, BEGIN, COMMIT and ROLLBACK, and db.query runs SELECT";
  }
  if (w == "EXPLAIN") {
    return std::string("EXPLAIN goes to db.explain(sql), with the statement after EXPLAIN as its text "
                       "(analyze=True runs it as EXPLAIN ANALYZE)");
  }
  // This branch returns in every case, so the checks after it are reached from the execute side
  // only. That is why SELECT can be sent to db.query there without testing the entry again.
  if (entry == Entry::Query) {
    if (one_of(w, {"INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "REINDEX", "SET", "BEGIN", "COMMIT",
                   "ROLLBACK", "COMPACT", "TRUNCATE"})) {
      return w + " goes to db.execute(sql): db.query runs SELECT statements";
    }
    if (w == "FROM") return std::string("a query starts with SELECT: write SELECT * FROM c, not FROM c SELECT *");
    return std::nullopt;
  }
  if (w == "SELECT") {
    return std::string("SELECT goes to db.query(sql): db.execute runs the statements that change data or schema");
  }
  if (w == "TRUNCATE") {
    return std::string("TRUNCATE is not supported: DELETE FROM t removes every document of t (DROP TABLE t also drops "
                       "its declaration)");
  }
  if (one_of(w, {"UPSERT", "REPLACE", "MERGE"})) {
    return w + " is not supported: INSERT INTO replaces the document that has the same _key";
  }
  return std::nullopt;
}

// Whether the FROM list names several sources (a comma before the next
// clause).
bool several_sources(const std::vector<Tok>& tokens) {
  // Commas before FROM separate items and are passed over. A comma in ORDER BY a, b comes after
  // ORDER, which has already ended the scan.
  bool in_from = false;
  for (const Tok& t : tokens) {
    if (t.is_kw(Kw::From)) {
      in_from = true;
    } else if (in_from && (t.is_kw(Kw::Where) || t.is_kw(Kw::Group) || t.is_kw(Kw::Having) || t.is_kw(Kw::Order) ||
                           t.is_kw(Kw::Limit))) {
      return false;
    } else if (in_from && t.kind == TokKind::Comma) {
      return true;
    }
  }
  return false;
}

// Shared by foreign_word and by the prefixed-field check in mistake_at, so that a JOIN gets the
// same answer whether the parser stopped at the join or earlier, at p.name in the items.
constexpr std::string_view kNoJoin =
    "JOIN is not supported: a comma between sources makes a cross product whose WHERE compares fields with values "
    "(FROM people p, cities c WHERE c._key = 'rome'), and MATCH follows edges from node to node";

// A word that another dialect writes after a complete clause.
std::optional<std::string> foreign_word(const std::vector<Tok>& tokens, size_t i, bool graph) {
  const Tok& t = tokens[i];
  const std::string w = word(t);
  // Empty at the end of the list, so the tests on the following word just fail there.
  const std::string next = i + 1 < tokens.size() ? word(tokens[i + 1]) : std::string();
  // A join can be refused at three places: at JOIN itself, at a word such as LEFT in LEFT JOIN or
  // LEFT OUTER, or at the alias before it, as at p in FROM people p JOIN cities. LEFT or FULL
  // without a join word after it is left alone, since it may be an ordinary name.
  const bool joins = w == "JOIN" || (one_of(w, {"INNER", "LEFT", "RIGHT", "FULL", "CROSS", "OUTER", "NATURAL"}) &&
                                     one_of(next, {"JOIN", "OUTER"})) ||
                     (t.kind == TokKind::Ident && next == "JOIN");
  if (joins) return std::string(kNoJoin);
  if (w == "ESCAPE") {
    return std::string("ESCAPE is not supported: LIKE has no escape character, and _ is an ordinary character in it");
  }
  if (w == "COLLATE") {
    return std::string("COLLATE is not supported: text compares byte by byte; ILIKE matches without regard to letter "
                       "case");
  }
  if (w == "NULLS") {
    return std::string("NULLS FIRST and NULLS LAST are not supported: ascending, missing fields and nulls come first; "
                       "descending, they come last");
  }
  if (w == "FETCH") return std::string("FETCH is not supported: write LIMIT n (and OFFSET n)");
  if (w == "FILTER") return std::string("FILTER (WHERE ...) is not supported: put the condition in the WHERE clause");
  if (w == "CONSTRAINT") {
    return std::string("constraints are not supported: a column has a type and may have a UUID default; only _key "
                       "is unique");
  }
  // REPLACE is also an item function and can begin a statement, so it counts as a column modifier
  // only directly after the star.
  if ((w == "EXCLUDE" || w == "REPLACE") && i > 0 && tokens[i - 1].kind == TokKind::Star) {
    return "SELECT * " + w + " is not supported: name the fields you want after SELECT";
  }
  // Words such as TYPE, SCHEMA or VIEW are plausible column names, so they are explained only
  // right after CREATE, DROP or ALTER.
  if (one_of(w, {"UNIQUE", "VIEW", "MATERIALIZED", "TRIGGER", "SEQUENCE", "DATABASE", "SCHEMA", "TYPE", "FUNCTION"}) &&
      i > 0 && (tokens[i - 1].is_kw(Kw::Create) || tokens[i - 1].is_kw(Kw::Drop) || tokens[i - 1].is_kw(Kw::Alter))) {
    // Comes before the general message, because CREATE UNIQUE INDEX has a near replacement to
    // offer and the general text would only list what CREATE makes.
    if (w == "UNIQUE" && tokens[i - 1].is_kw(Kw::Create)) {
      return std::string("UNIQUE indexes are not supported: only _key is unique; write CREATE INDEX ON t USING btree "
                         "(field)");
    }
    // The verb picks the ending: DROP VIEW gives "DROP VIEW is not supported: DROP removes a TABLE
    // or an INDEX". ALTER has its own ending, which names tables only.
    const std::string verb = written_text(tokens[i - 1]);
    const std::string what = verb == "CREATE" ? " makes a TABLE or an INDEX"
                             : verb == "DROP" ? " removes a TABLE or an INDEX"
                                              : " changes a TABLE";
    return verb + " " + w + " is not supported: " + verb + what;
  }
  // SELECT TOP 5 * reads TOP as an item and fails at the count after it.
  const bool top = (w == "TOP" && i > 0 && (tokens[i - 1].is_kw(Kw::Select) || tokens[i - 1].is_kw(Kw::Distinct))) ||
                   (t.kind == TokKind::Num && i > 1 && word(tokens[i - 1]) == "TOP" &&
                    (tokens[i - 2].is_kw(Kw::Select) || tokens[i - 2].is_kw(Kw::Distinct)));
  if (top) return std::string("TOP is not supported: write LIMIT n at the end of the SELECT");
  if (w == "RETURNING") {
    return std::string("RETURNING is not supported: execute returns the number of rows written; read them back with "
                       "db.query");
  }
  // The parser may stop at ON or go on to CONFLICT, so both positions give the same hint.
  if (w == "CONFLICT" || (t.is_kw(Kw::On) && next == "CONFLICT")) {
    return std::string("ON CONFLICT is not supported: INSERT replaces the document that has the same _key, so no "
                       "conflict arises");
  }
  if (w == "CASCADE" || w == "RESTRICT") {
    return w + " is not supported: DROP TABLE removes the table's nodes with all their edges; write DROP TABLE t";
  }
  // Computed once here because the next checks share it. A list of several MATCH patterns is both
  // graph and multi, and is then described as a select over several sources.
  const bool multi = is_multi_source(tokens);
  if ((graph || multi) && (t.is_kw(Kw::Offset) || w == "SKIP")) {
    return w + " is not supported in a " + (multi ? "select over several sources" : "graph select") +
           ": ask for LIMIT n + k rows and drop the first k";
  }
  // Limited to several sources. OR in a graph select over one pattern falls through to
  // graph_where, which can advise UNION.
  if (multi && t.is_kw(Kw::Or)) {
    return std::string("OR is not supported in the WHERE of a select over several sources, which joins comparisons "
                       "with AND only: run one select per branch");
  }
  if (multi && t.is_kw(Kw::Distinct) && i > 0 && tokens[i - 1].is_kw(Kw::Select)) {
    return std::string("DISTINCT is not supported in a select over several sources: GROUP BY the items instead");
  }
  if (graph && t.is_kw(Kw::Return)) {
    return std::string("RETURN is not used: a graph select names its items after SELECT (SELECT b.name FROM MATCH "
                       "(a)-[:t]->(b))");
  }
  // In a graph select CONTAINS is left to graph_where, because the replacement there is ILIKE on
  // v.f and not @> or LIKE on a bare field.
  if (!graph && w == "CONTAINS") {
    return std::string("CONTAINS is not supported: write f @> ['x'] for an array field, or f LIKE '%x%' for text");
  }
  if (graph && t.is_kw(Kw::Having)) {
    return std::string("HAVING is not supported in a graph select: filter the grouped rows in Python, or the rows "
                       "before grouping in WHERE");
  }
  return std::nullopt;
}

// Covers the signs only; word operators such as LIKE, IN and IS are tested by name where they
// matter.
bool is_comparison(const Tok& t) {
  return t.kind == TokKind::Eq || t.kind == TokKind::Neq || t.kind == TokKind::Lt || t.kind == TokKind::Gt ||
         t.kind == TokKind::Lte || t.kind == TokKind::Gte;
}

// Whether token i stands inside [...] (an edge), not inside (...) (a node).
bool in_brackets(const std::vector<Tok>& tokens, size_t i) {
  // Going backwards, each closer opens a group to be skipped, and the first opener met at depth 0
  // is the one that encloses token i. For the brace in (a)-[r:t {since: 1}] that opener is [, so
  // the answer is true; for the one in (a:c {x: 1}) it is ( and the answer is false.
  size_t depth = 0;
  for (size_t j = i; j-- > 0;) {
    const TokKind k = tokens[j].kind;
    if (k == TokKind::RParen || k == TokKind::RBracket) {
      ++depth;
    } else if (k == TokKind::LParen || k == TokKind::LBracket) {
      if (depth == 0) return k == TokKind::LBracket;
      --depth;
    }
  }
  return false;
}

// Whether token i stands inside parentheses opened after the clause word
// before it: an argument, not an item of the clause.
bool in_call(const std::vector<Tok>& tokens, size_t i) {
  // Matched pairs are skipped by depth. From 'x' in CONCAT(a, 'x') the scan reaches an unmatched (
  // and answers true; from 5 in SELECT LOWER(a), 5 it skips the closed pair, meets SELECT and
  // answers false.
  size_t depth = 0;
  for (size_t j = i; j-- > 0;) {
    const Tok& t = tokens[j];
    if (t.kind == TokKind::RParen) ++depth;
    if (t.kind == TokKind::LParen) {
      if (depth == 0) return true;
      --depth;
    }
    if (t.is_kw(Kw::Select) || t.is_kw(Kw::Where) || t.is_kw(Kw::By)) return false;
  }
  return false;
}

// A graph pattern's WHERE: comparisons joined by AND.
std::optional<std::string> graph_where(const std::vector<Tok>& tokens, size_t i, const SqlError& e) {
  // Besides WHERE, mistake_at sends tokens of ORDER BY here, and dashes, arrows and opening braces
  // from any clause, which is why hints about sort keys, hops and property maps stand among those
  // about conditions.
  const Tok& t = tokens[i];
  const std::string w = word(t);
  if (t.is_kw(Kw::Or)) {
    return std::string("OR is not supported in a graph WHERE, which joins comparisons with AND only: run one select "
                       "per branch and join them with UNION");
  }
  if (t.is_kw(Kw::Not) || t.is_kw(Kw::Exists)) {
    // When the parser stopped at EXISTS, the NOT before it is put back into the message, so the
    // user sees the whole phrase that was written.
    const std::string what = t.is_kw(Kw::Exists) && i > 0 && tokens[i - 1].is_kw(Kw::Not) ? "NOT EXISTS" : w;
    return what + " is not supported in a graph WHERE: write the opposite comparison (v.f != x, v.f < x, ...), "
               "or filter the rows in Python";
  }
  if (t.is_kw(Kw::Is)) {
    return std::string("IS NULL is not supported in a graph WHERE, which compares with =, !=, <>, <, >, <=, >= and "
                       "ILIKE: filter the rows in Python");
  }
  // Catches a comparison of the variable itself: in WHERE v = 3 the parser reads v, wants "." and
  // finds =. The message repeats both parts, as in (v.f = ...).
  if (i > 0 && tokens[i - 1].kind == TokKind::Ident && is_comparison(t) && e.expected() == ".") {
    return "a graph WHERE compares a variable's field (" + tokens[i - 1].text + ".f " + written_text(t) +
           " ...), not a variable itself";
  }
  // Catches a comparison of two fields, as in WHERE a.x = b.y: the error falls on b, where a value
  // was expected, with a comparison before it and a dot after it. The message then names b.y.
  if (t.kind == TokKind::Ident && i + 1 < tokens.size() && tokens[i + 1].kind == TokKind::Dot && i > 0 &&
      is_comparison(tokens[i - 1]) && e.expected() == "value") {
    // The text may end right after the dot, so the field is read only if there is a token for it.
    const std::string field = i + 2 < tokens.size() ? written_text(tokens[i + 2]) : std::string();
    return "a graph WHERE compares a field with a value or a $n parameter, not with another field (at " + t.text +
           "." + field + "): filter such rows in Python";
  }
  if (t.is_kw(Kw::In)) {
    return std::string("IN is not supported in a graph WHERE, which compares with =, !=, <>, <, >, <=, >= and ILIKE: "
                       "join one select per value with UNION");
  }
  if (one_of(w, {"STARTS", "ENDS", "CONTAINS"})) {
    // The place of % carries the meaning: at the end for STARTS, at the start for ENDS, on both
    // sides for CONTAINS. WITH is added to the first two only, since CONTAINS stands alone.
    const std::string pattern = w == "STARTS" ? "'text%'" : w == "ENDS" ? "'%text'" : "'%text%'";
    return w + (w == "CONTAINS" ? "" : " WITH") + " is not supported: write v.f ILIKE " + pattern +
           " (ILIKE ignores letter case)";
  }
  if (t.kind == TokKind::Comma && clause_of(tokens, i) == Clause::OrderBy) {
    return std::string("a graph select takes one ORDER BY key: sort by one item, or sort the rows in Python");
  }
  // An arrow after ] is legal in -[...]-> and was refused here, so the hop already had its
  // direction from a <- on the left.
  if (t.kind == TokKind::Arrow && i > 0 && tokens[i - 1].kind == TokKind::RBracket) {
    return std::string("a hop has one direction: <-[...]-> is not supported; write -[...]-> or <-[...]-, or one "
                       "select for each direction joined with UNION");
  }
  // Comes before the WITH check below: a brace inside an edge is an edge's property map even when
  // a WITH stands earlier in the statement.
  if (t.kind == TokKind::LBrace && in_brackets(tokens, i)) {
    return std::string("a hop takes no property map: name the edge ([r:type]) and compare its fields in WHERE "
                       "(r.since = 2020)");
  }
  if (t.kind == TokKind::LBrace && std::any_of(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(i),
                                               [](const Tok& x) { return x.is_kw(Kw::With); })) {
    return std::string("the first node of a WITH stage's pattern takes no property map: compare in it, as in "
                       "(x:c WHERE f = 1)");
  }
  // A lone dash after ], as in (a)-[:t]-(b), where the hop opened without an arrow and closes
  // without one too.
  if (t.kind == TokKind::Dash && i > 0 && tokens[i - 1].kind == TokKind::RBracket) {
    return std::string("undirected hops are not supported (at the - after ]): write -[...]-> to follow edges "
                       "forwards or <-[...]- to follow them backwards");
  }
  return std::nullopt;
}

// A word followed by "(": a function this grammar does not take there.
std::optional<std::string> function_call(const std::vector<Tok>& tokens, size_t i, bool graph, const SqlError& e) {
  // Token i is the opening parenthesis and the name is the token before it, so at index 0 there is
  // no name to look at.
  if (i == 0) return std::nullopt;
  const Tok& name = tokens[i - 1];
  const std::string w = word(name);
  // A parenthesis after a sign or a number opens a group and calls nothing.
  if (w.empty()) return std::nullopt;
  // In CREATE INDEX ON t (field) the word before the parenthesis is the table's name. This check
  // has to come before those that would take t for a function.
  if (e.expected() == "USING") {
    return std::string("CREATE INDEX names its method: CREATE INDEX ON t USING btree (field); the methods are btree, "
                       "hash, gin, gist, bm25, spatial, hnsw and search");
  }
  if (w == "CAST") return std::string("CAST is not supported: values keep the type they were stored with");
  if (name.is_kw(Kw::Exists)) {
    return std::string("EXISTS is not supported: there are no subqueries; run the inner query on its own");
  }
  if (name.is_kw(Kw::On) && i > 1 && tokens[i - 2].is_kw(Kw::Distinct)) {
    return std::string("DISTINCT ON is not supported: write SELECT DISTINCT with the fields, or GROUP BY them");
  }
  // A parenthesis after a type is a size only in column definitions. VECTOR has its own text,
  // because its dimension comes from the data and TEXT has none at all.
  if (is_type_word(w) && clause_of(tokens, i) == Clause::Columns) {
    if (w == "VECTOR") return std::string("VECTOR takes no size: the first vector written fixes the dimension");
    return w + " takes no length or precision: write " + w;
  }
  // A call inside a call: for LOWER(TRIM(name)) the error falls on the second parenthesis, with
  // TRIM at i - 1, ( at i - 2 and LOWER at i - 3. The test i > 2 makes that last index valid, and
  // the word test tells LOWER( from a plain group.
  if (i > 2 && tokens[i - 2].kind == TokKind::LParen && !word(tokens[i - 3]).empty()) {
    return "functions take a bare field name, not another function: " + word(tokens[i - 3]) + "(" + w +
           "(...)) is not supported; compute the outer function in Python";
  }
  // Comes before the switch because the advice is the same in every clause: no aggregate returns a
  // list.
  if (one_of(w, {"COLLECT", "ARRAY_AGG", "STRING_AGG", "GROUP_CONCAT", "LIST", "JSON_AGG", "JSON_GROUP_ARRAY"})) {
    return "unknown function " + w +
           ": there is no aggregate that makes a list; return the field as an item (one row per value) and gather "
           "the rows in Python";
  }
  // What may be called depends on the clause, so the message names what that clause does take.
  switch (clause_of(tokens, i)) {
    case Clause::Items:
      if (graph) return "unknown function " + w + " in a graph select: its items take " + std::string(kGraphFunctions);
      return "unknown function " + w + ": a SELECT item takes " + std::string(kItemFunctions);
    case Clause::Where:
    case Clause::Having:
      // Has to precede the general graph message, which recommends exactly these two functions and
      // would contradict itself when one of them was refused.
      if (graph && (w == "BM25" || w == "ST_DWITHIN")) {
        return w + "(...) filters the first pattern of a graph select only, not the pattern of a WITH stage";
      }
      if (graph) {
        return w + "(...) cannot stand in a graph WHERE, which compares v.field with a value and takes "
                   "BM25(v.field, 'words') and ST_DWITHIN(v.field, POINT(lon lat), km)";
      }
      return w + "(...) cannot stand in a condition, which compares a field, a JSON path, a date part (YEAR(f), ...) "
                 "or DATE_TRUNC(...) with a value; ILIKE matches text without regard to letter case";
    case Clause::OrderBy:
      if (!is_item_function(w)) {
        return "unknown function " + w + " in ORDER BY, which takes a field, an item's alias, a column number or a "
               "score expression";
      }
      return w + "(...) is not supported in ORDER BY, which takes a field, an item's alias, a column number or a "
                 "score expression: write " + w + "(...) AS x among the items and ORDER BY x";
    case Clause::Set:
    case Clause::Values:
      return "a written value is a literal, NOW(), UUIDV4(), a vector, ST_GeomFromGeoJSON('...') or a $n parameter, "
             "not " + w + "(...): compute the value in Python and pass it as a parameter";
    // Other clauses give no hint here, and mistake_at goes on with its later checks.
    default: return std::nullopt;
  }
}

// Covers INSERT, DELETE, CREATE, DROP and ALTER, which mistake_at tries after the word and
// function hints. The tests on tokens near the start of a statement run first, and those that need
// to know the clause come last.
std::optional<std::string> data_statement(const std::vector<Tok>& tokens, size_t i, const SqlError& e) {
  const Tok& t = tokens[i];
  const Tok* prev = i > 0 ? &tokens[i - 1] : nullptr;
  if (t.is_kw(Kw::Or) && prev && prev->is_kw(Kw::Insert)) {
    return std::string("INSERT OR REPLACE is not needed: INSERT INTO replaces the document that has the same _key");
  }
  // In INSERT INTO t VALUES the table name stands at i - 1 and INTO at i - 2, which shows that no
  // column list was written.
  if (t.is_kw(Kw::Values) && i > 2 && tokens[i - 2].is_kw(Kw::Into)) {
    return std::string("INSERT names its columns: INSERT INTO t (_key, name) VALUES ('k', 'v')");
  }
  if (t.is_kw(Kw::Select) && e.expected() == "VALUES") {
    return std::string("INSERT ... SELECT is not supported: read the rows with db.query, then write them with INSERT "
                       "... VALUES");
  }
  // With NOT at i, IF stands at i - 1 and TABLE or INDEX at i - 2; i > 1 guards that index.
  if (t.is_kw(Kw::Not) && prev && prev->is_kw(Kw::If) && i > 1) {
    // DROP is tested before INDEX, because DROP INDEX IF NOT EXISTS would satisfy both tests and
    // needs the advice about DROP. The word at i - 3 needs the stricter guard.
    if (i > 2 && tokens[i - 3].is_kw(Kw::Drop)) {
      return "IF NOT EXISTS is not supported after DROP " + written_text(tokens[i - 2]) + ": write DROP " +
             written_text(tokens[i - 2]) + " IF EXISTS";
    }
    if (tokens[i - 2].is_kw(Kw::Index)) {
      return std::string("IF NOT EXISTS is not supported: CREATE INDEX of a declared index builds it again; write "
                         "CREATE INDEX ON t USING method (field)");
    }
    return std::string("IF NOT EXISTS is not supported: CREATE TABLE of a declared table replaces its declaration "
                       "and keeps its documents; write CREATE TABLE t (...)");
  }
  if (t.kind == TokKind::Ident && prev && prev->is_kw(Kw::Delete) && e.expected() == "FROM or (") {
    return "DELETE takes FROM: write DELETE FROM " + t.text;
  }
  // function_call sees this parenthesis first, finds no clause word before it and returns nothing,
  // so a node written in graph style, CREATE (a:c), is explained here.
  if (t.kind == TokKind::LParen && prev && prev->is_kw(Kw::Create)) {
    return std::string("CREATE (...) makes no node: write INSERT INTO c (_key, name) VALUES ('k', 'v') for a node and "
                       "INSERT ('c/a')-[:t]->('c/b') for an edge");
  }
  if (t.is_kw(Kw::As) && e.expected() == "(" && i > 2 && tokens[i - 2].is_kw(Kw::Table)) {
    return std::string("CREATE TABLE ... AS is not supported: declare the columns, CREATE TABLE t (name TEXT, ...), "
                       "and write the rows read with db.query");
  }
  // The word after DROP INDEX was taken where ON was expected, so the user gave an index name.
  // Indexes are addressed by table, method and field instead.
  if (e.expected() == "ON" && prev && prev->is_kw(Kw::Index) && i > 1 && tokens[i - 2].is_kw(Kw::Drop)) {
    return std::string("an index has no name to drop it by: write DROP INDEX ON t USING method (field)");
  }
  if (t.kind == TokKind::Dash && prev && prev->kind == TokKind::RBracket && e.expected() == "->") {
    return std::string("an edge has one direction (at the - after ]): write ('a/1')-[:t]->('b/2') for an edge "
                       "from a/1 to b/2");
  }
  const Clause clause = clause_of(tokens, i);
  if (clause == Clause::Columns) {
    if (t.kind == TokKind::LBracket && prev && is_type_word(word(*prev))) {
      return std::string("array types are not supported: a JSON column holds lists, a VECTOR column a list of "
                         "numbers");
    }
    // The NOT of IF NOT EXISTS also stands after CREATE TABLE, but the check further up has
    // already returned for it, so what arrives here is a column constraint.
    if (t.is_kw(Kw::Not)) {
      return "NOT NULL is not supported in " + std::string(tokens[0].is_kw(Kw::Alter) ? "ALTER" : "CREATE") +
             " TABLE: a declared type also accepts NULL";
    }
    if (t.is_kw(Kw::Primary)) {
      return std::string("PRIMARY KEY goes on _key only: every document's key is its _key (_key TEXT PRIMARY KEY)");
    }
    const std::string w = word(t);
    if (one_of(w, {"UNIQUE", "CHECK", "REFERENCES", "AUTOINCREMENT", "AUTO_INCREMENT", "GENERATED"})) {
      return w + " is not supported: a column has a type and may have DEFAULT UUIDV4() or "
                 "DEFAULT UUIDV5('namespace', 'name'); only _key is unique";
    }
  }
  // In SET n = n + 1 the error falls on the second n, a name where a value was expected, before
  // the plus is ever reached.
  if ((clause == Clause::Set || clause == Clause::Values) && e.expected() == "value" &&
      t.kind == TokKind::Ident) {
    return "a written value is a literal or a $n parameter, not an expression over fields (at " + t.text +
           "): read the documents, compute the new values in Python and write them with parameters";
  }
  return std::nullopt;
}

// Returns the first hint that fits token i, or nothing. The order is part of the logic: narrow
// tests stand before wider ones that would also match, so a new check has to be placed with its
// neighbours in mind. The index must lie inside tokens, which holds for one that failing_index
// returned.
std::optional<std::string> mistake_at(const std::vector<Tok>& tokens, size_t i, Entry entry, const SqlError& e) {
  const Tok& t = tokens[i];
  const Tok* prev = i > 0 ? &tokens[i - 1] : nullptr;
  const Tok* next = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
  const bool graph = is_graph(tokens);
  // Nothing else is tried for the first token, because the remaining checks explain a token by
  // what stands before it.
  if (i == 0) return first_word(t, entry);
  // The lexer drops semicolons, so a second statement shows up as a statement word where the first
  // one should have ended. Only keywords count; the same spelling as an identifier is not taken
  // for a new statement.
  if ((e.expected() == "end of statement" || e.expected() == "end of query") && t.kind == TokKind::Kw &&
      one_of(word(t), {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "REINDEX", "COMPACT",
                       "BEGIN", "COMMIT", "ROLLBACK", "SHOW", "EXPLAIN"})) {
    return std::string(entry == Entry::Query ? "db.query" : "db.execute") +
           " runs one statement per call: the statement before " + word(t) + " is complete; give " + word(t) +
           " a call of its own";
  }
  if (auto m = foreign_word(tokens, i, graph)) return m;
  if (t.is_kw(Kw::All) && prev && prev->is_kw(Kw::Union)) {
    return std::string("UNION ALL is not supported: a UNION of graph selects removes repeated rows; run the selects "
                       "apart to keep them");
  }
  // Has to come before the next check, which would call this HAVING too late although moving it
  // would not help.
  if (e.expected() == "end of query" && t.is_kw(Kw::Having) && !graph && several_sources(tokens)) {
    return std::string("HAVING is not supported in a select over several sources: keep the aggregate as an item "
                       "(COUNT(*) AS n) and filter the rows in Python, or group one collection's own fields in a "
                       "plain SELECT");
  }
  // The query was already complete, yet a clause word follows: SELECT a FROM c LIMIT 5 WHERE b = 1
  // gives "WHERE comes too late". BY is added to ORDER and GROUP so that the clause is named in
  // full.
  if (e.expected() == "end of query" &&
      (t.is_kw(Kw::Where) || t.is_kw(Kw::Group) || t.is_kw(Kw::Having) || t.is_kw(Kw::Order))) {
    const std::string clause = written_text(t) + (t.is_kw(Kw::Order) || t.is_kw(Kw::Group) ? " BY" : "");
    const std::string order = graph ? "a graph select's clauses come in the order MATCH, WHERE, GROUP BY, ORDER BY, "
                                      "LIMIT"
                                    : "a SELECT's clauses come in the order FROM, WHERE, GROUP BY, HAVING, ORDER BY, "
                                      "LIMIT and OFFSET";
    return clause + " comes too late: " + order;
  }
  // Here the error falls on the token after NOT, where a dot was expected, as if NOT were the
  // variable. EXISTS is left out so that graph_where can answer with NOT EXISTS.
  if (graph && prev && word(*prev) == "NOT" && word(t) != "EXISTS" && clause_of(tokens, i) == Clause::Where &&
      e.expected() == ".") {
    return std::string("NOT is not supported in a graph WHERE: write the opposite comparison (v.f != x, v.f < x, "
                       "...), or filter the rows in Python");
  }
  // Dashes, arrows and braces belong to the pattern, which stands in the FROM clause, so they are
  // let through by kind and not by clause.
  if (graph && (clause_of(tokens, i) == Clause::Where || clause_of(tokens, i) == Clause::OrderBy ||
                t.kind == TokKind::Dash || t.kind == TokKind::Arrow || t.kind == TokKind::LBrace)) {
    if (auto m = graph_where(tokens, i, e)) return m;
  }
  // The two-number form puts the offset first: LIMIT 10, 5 skips ten rows and keeps five, so the
  // numbers change places and the message says LIMIT 5 OFFSET 10.
  if (t.kind == TokKind::Comma && prev && prev->kind == TokKind::Num && i > 1 && tokens[i - 2].is_kw(Kw::Limit) &&
      next && next->kind == TokKind::Num) {
    return "LIMIT takes one count: for LIMIT " + written_text(*prev) + ", " + written_text(*next) + " write LIMIT " +
           written_text(*next) + " OFFSET " + written_text(*prev);
  }
  // A parenthesis goes to function_call before data_statement, so CREATE INDEX without USING and
  // calls in written values are settled there.
  if (t.kind == TokKind::LParen) {
    if (auto m = function_call(tokens, i, graph, e)) return m;
  }
  // SELECT directly after ( is a subquery, as in WHERE f IN (SELECT ...).
  if (t.is_kw(Kw::Select) && prev && prev->kind == TokKind::LParen) {
    return std::string("subqueries are not supported (at SELECT): run the inner SELECT on its own and write its "
                       "values into this one, as $n parameters");
  }
  if (auto m = data_statement(tokens, i, e)) return m;
  // The lexer has no token for ::, so a cast such as f::text arrives as two Colon tokens.
  if (t.kind == TokKind::Colon && next && next->kind == TokKind::Colon) {
    return std::string("casts (::) are not supported: values keep the type they were stored with");
  }
  // A single colon with a name after it, where a value was expected, is the :name style of
  // parameter.
  if (t.kind == TokKind::Colon && next && next->kind == TokKind::Ident && e.expected() == "value") {
    return "named parameters are not supported (at :" + next->text + "): write $1, $2, ... and pass the values in "
           "params";
  }
  const Clause clause = clause_of(tokens, i);
  // Requiring SELECT or a comma before the star keeps a multiplication sign between two operands
  // out of this check.
  if (!graph && t.kind == TokKind::Star && clause == Clause::Items && prev &&
      (prev->is_kw(Kw::Select) || prev->kind == TokKind::Comma) && several_sources(tokens)) {
    return std::string("SELECT * is not supported in a select over several sources: name the items, p.* for a "
                       "source's fields or p.name for one");
  }
  if (graph && t.kind == TokKind::Star && clause == Clause::Items) {
    return std::string("SELECT * is not supported in a graph select: name the items, v.* for a node's fields or "
                       "v.field for one");
  }
  if (graph && t.kind == TokKind::Ident && prev && prev->is_kw(Kw::Match) && next && next->kind == TokKind::Eq) {
    return "path variables (" + t.text + " = (...)) are not supported: an edge variable on a hop range ([r:t*1..3]) "
           "is the walk, and MATCH SHORTEST gives a path";
  }
  if (t.kind == TokKind::LParen && prev && prev->kind == TokKind::Comma && e.expected() == "MATCH or collection name") {
    return std::string("each pattern in a FROM list starts with MATCH: FROM MATCH (a:c), MATCH (b:d)");
  }
  if (t.kind == TokKind::Num && clause == Clause::GroupBy) {
    return "GROUP BY names fields, not column numbers (at " + written_text(t) + "): write the field's name";
  }
  // Reached for f IS 5; the longer form f IS NOT 5 has its own check further down, because there
  // the word before the value is NOT.
  if (e.expected() == "NULL" && prev && prev->is_kw(Kw::Is)) {
    return "IS compares with NULL only (at " + written_text(t) + "): write f = " + written_text(t);
  }
  // A bare parameter after IN stands for a whole list, so the message offers both ways: one
  // parameter per value in parentheses, or one list through ANY.
  if (t.kind == TokKind::Param && prev && (prev->is_kw(Kw::In))) {
    return "IN takes a list in parentheses: IN ($1, $2) or IN (1, 2); f = ANY(" + written_text(t) +
           ") takes one list parameter";
  }
  if (t.is_kw(Kw::As) && prev && prev->kind == TokKind::Ident && i > 1 && tokens[i - 2].is_kw(Kw::From)) {
    return std::string("a plain SELECT reads one collection and takes no alias for it: write FROM c (a select over "
                       "several sources names them FROM c1 a, c2 b)");
  }
  // In SELECT a, FROM c the error falls on c, with FROM at i - 1 and the comma at i - 2. The
  // clause is asked for at i - 1 because from i the nearest clause word is FROM itself, and the
  // answer would be From instead of Items.
  if (t.kind == TokKind::Ident && prev && prev->is_kw(Kw::From) && i > 1 && tokens[i - 2].kind == TokKind::Comma &&
      clause_of(tokens, i - 1) == Clause::Items) {
    return std::string("a comma stands before FROM: remove the comma after the last item");
  }
  if (t.is_kw(Kw::All) && prev && prev->is_kw(Kw::Limit)) {
    return std::string("LIMIT ALL is not supported: leave LIMIT out to keep every row");
  }
  if (one_of(word(t), {"REGEXP", "RLIKE", "GLOB", "SIMILAR", "MATCHES"}) && clause == Clause::Where) {
    return word(t) + " is not supported: LIKE and ILIKE match patterns, with % for any text";
  }
  if (e.expected() == "NULL" && prev && prev->is_kw(Kw::Not) && i > 1 && tokens[i - 2].is_kw(Kw::Is)) {
    return "IS NOT compares with NULL only (at " + written_text(t) + "): write f != " + written_text(t);
  }
  // A dotted item such as p.name in a plain SELECT stops the parser at the dot, before it has read
  // the sources, so the reason has to be looked for in the tokens that follow.
  if (!graph && t.kind == TokKind::Dot && clause == Clause::Items && e.expected() == "FROM" && prev &&
      prev->kind == TokKind::Ident && next && next->kind == TokKind::Ident) {
    // The prefix names a source of a JOIN further on: that is what to change.
    for (size_t j = i + 1; j < tokens.size(); ++j)
      if (word(tokens[j]) == "JOIN") return std::string(kNoJoin);
    return "a field of a SELECT over one collection is written without a prefix (at " + prev->text + "." +
           next->text + "): write " + next->text + "; a prefix names a source only in a select over several "
           "sources (FROM people p, cities c), and f->'a' reads inside a JSON field";
  }
  if ((t.is_kw(Kw::Limit) || t.is_kw(Kw::Order)) && e.expected() == "end of statement") {
    return written_text(t) + " is not supported in UPDATE and DELETE: choose the rows with WHERE (_key = '...' "
           "names one document)";
  }
  const bool arithmetic = t.kind == TokKind::Star || t.kind == TokKind::Plus || t.kind == TokKind::Dash ||
                          t.kind == TokKind::Slash;
  // An operator counts as arithmetic only after something it could work on. Without this test the
  // star in SELECT * would be taken for a multiplication.
  const bool after_operand = prev && (prev->kind == TokKind::Ident || prev->kind == TokKind::RParen ||
                                      prev->kind == TokKind::Num || prev->kind == TokKind::Str);
  if (arithmetic && after_operand && (clause == Clause::Set || clause == Clause::Values)) {
    return "arithmetic is not supported in a written value (at " + written_text(t) +
           "): compute the value in Python and pass it as a parameter";
  }
  // Graph selects are left out, since their aggregates do take arithmetic, as the message itself
  // says.
  if (arithmetic && after_operand && !graph && (clause == Clause::Items || clause == Clause::Where)) {
    return "arithmetic on plain fields is not supported (at " + written_text(t) +
           "): it works in score expressions (BM25, VECTOR_COSINE, ST_DISTANCE_KM, ...) and in graph aggregates; "
           "compute other values in Python";
  }
  // A constant after a comma may also be an argument, as 'x' in CONCAT(a, 'x'); in_call keeps
  // those out so that only a constant standing as an item of its own is reported.
  if ((t.kind == TokKind::Num || t.kind == TokKind::Str) && clause == Clause::Items && prev &&
      (prev->is_kw(Kw::Select) || prev->is_kw(Kw::Distinct) || prev->kind == TokKind::Comma) &&
      !in_call(tokens, i)) {
    return "a SELECT item is a field, a function of a field or an aggregate, not a constant (at " + written_text(t) +
           "); every SELECT reads FROM a collection or ALL";
  }
  // A select over several sources reads collections and patterns only: it
  // takes MATCH and no ALL, unlike a plain SELECT.
  const bool source_start = prev && (prev->is_kw(Kw::From) || (prev->kind == TokKind::Comma && clause == Clause::From));
  // Comes before the plain check for a string after FROM, whose text offers ALL, a source that
  // this kind of select does not take.
  if (source_start && several_sources(tokens) && (t.kind == TokKind::Str || t.is_kw(Kw::All))) {
    return "a select over several sources reads collections and patterns: name each source as a collection (FROM "
           "people p, cities c) or MATCH (...), not " + std::string(t.is_kw(Kw::All) ? "ALL" : "a string or a file") +
           " (at " + written_text(t) + ")";
  }
  if (t.kind == TokKind::Str && prev && prev->is_kw(Kw::From)) {
    return "FROM names a collection or ALL, not a string or a file (at " + written_text(t) + ")";
  }
  if (t.kind == TokKind::Eof && e.expected() == "FROM") {
    return std::string("every SELECT reads FROM a collection or ALL: add FROM c");
  }
  // An aggregate is a keyword here, so the error falls on the name itself and not on the
  // parenthesis, and function_call never sees it.
  if (clause == Clause::OrderBy && t.kind == TokKind::Kw && next && next->kind == TokKind::LParen &&
      query::is_aggregate_word(word(t))) {
    std::string key = word(t);
    // Adding 32 turns an upper-case ASCII letter into its lower-case form, C (67) into c (99). It
    // is right only for names made of the letters A to Z, which COUNT, SUM, AVG, MIN and MAX are.
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return static_cast<char>(c + 32); });
    return "ORDER BY names an aggregate by its key: write ORDER BY " + key + " DESC (or give the aggregate an alias "
           "with AS and order by it)";
  }
  if (t.kind == TokKind::Eof && prev && (prev->is_kw(Kw::And) || prev->is_kw(Kw::Or) || prev->is_kw(Kw::Where))) {
    return "the statement ends after " + written_text(*prev) + ": a condition must follow it";
  }
  return std::nullopt;
}

// A negative number right after an operand, where "x -1" may have meant a
// subtraction.
bool glued_minus(const std::vector<Tok>& tokens, size_t i) {
  const Tok& t = tokens[i];
  // The lexer joins a minus to a digit that follows it, so x -1 and x-1 both arrive as a name and
  // the number -1. signbit also recognises -0.0, which a comparison with zero would miss.
  if (i == 0 || t.kind != TokKind::Num || !std::signbit(t.num)) return false;
  const TokKind before = tokens[i - 1].kind;
  return before == TokKind::Ident || before == TokKind::Num || before == TokKind::RParen;
}

// The tokens with the number at `i` written as a minus and its magnitude.
std::vector<Tok> minus_apart(const std::vector<Tok>& tokens, size_t i) {
  const Tok& t = tokens[i];
  // An integer is negated in unsigned arithmetic, where wrap-around is defined: the bits of -5
  // give 5, and those of the smallest 64-bit integer give 2^63, which a signed negation could not
  // represent. Other numbers simply change sign.
  Tok magnitude = t.int_kind == IntKind::Signed ? Tok::integer(uint64_t{0} - t.int_bits) : Tok::number(-t.num);
  std::vector<Tok> out(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(i));
  // The result is one token longer: the minus takes index i, the magnitude i + 1, and everything
  // after it, Eof included, moves up by one. minus_mistake relies on these positions.
  out.push_back(Tok::of(TokKind::Dash));
  out.push_back(std::move(magnitude));
  out.insert(out.end(), tokens.begin() + static_cast<ptrdiff_t>(i) + 1, tokens.end());
  return out;
}

// The statement read again with the glued number at `i` as a subtraction:
// the hint when the grammar takes "x - n" there (it reads on past the
// number), else what is wrong with the subtraction when that is a known
// mistake (arithmetic where none is taken), else nothing.
std::optional<std::string> minus_mistake(Parser& p, size_t i, Entry entry, const std::function<void()>& reparse) {
  // reparse takes no argument, so the changed statement has to be put into p itself. The original
  // is kept aside whole, tokens and cursor together, to be put back afterwards.
  Parser original = std::move(p);
  p = Parser(minus_apart(original.tokens, i), original.params);
  std::optional<SqlError> again;
  try {
    reparse();
  } catch (const SqlError& e) {
    // Copied, because the caught error is gone once the handler ends and its kind and texts are
    // needed below.
    again = e;
  }
  // The second attempt's tokens and cursor are kept for failing_index, and only then is p
  // restored. The restore precedes the references below and any throw in explain_mistake, whose
  // own tokens reference is bound to p.tokens.
  Parser apart = std::move(p);
  p = std::move(original);
  const Tok& t = p.tokens[i];
  const Tok& before = p.tokens[i - 1];
  // True if the second reading failed on syntax. A clean reading, or an error of another kind,
  // counts as proof that the grammar took the subtraction.
  const bool grammar = again && (again->kind() == SqlError::Kind::UnexpectedToken ||
                                 again->kind() == SqlError::Kind::UnexpectedEof);
  const std::optional<size_t> at = grammar ? failing_index(apart.tokens, apart.pos, *again) : std::nullopt;
  // With the minus at i and the number at i + 1, a failure beyond i + 1 means that the subtraction
  // itself was read and something later is wrong. If the number stood at index 4, a failure at 6
  // or later qualifies, and one at 4 or 5 does not.
  if (!grammar || (at && *at > i + 1)) {
    // The suggestion uses the name before the minus if there is one, so total -1 becomes total -
    // 1; after a number or a closing parenthesis a neutral x stands in for it.
    return "a minus sign right before a number makes a negative number (at " + written_text(t) +
           "): write a space after the minus, " + (before.kind == TokKind::Ident ? before.text : "x") + " - " +
           display_number(-t.num);
  }
  // Only the grammar's bare refusal of the minus is explained again: a
  // message that already says what to write stands for the statement as
  // written too.
  const bool bare =
      std::string_view(again->what()) == SqlError::unexpected_token(again->found(), again->expected()).what();
  // The refusal has to fall on the minus itself. mistake_at then gets the split tokens, in which
  // it can see a Dash after an operand and give its arithmetic hint; the original list holds only
  // a number there.
  if (at && *at == i && bare) return mistake_at(apart.tokens, *at, entry, *again);
  return std::nullopt;
}

}  // namespace

// Call it with the parser still where it stopped, since the cursor is how the failing token is
// found. reparse has to parse p again from its new state, and may throw. Either a better SqlError
// leaves this function, or it returns with p as it was and e still stands.
void explain_mistake(Parser& p, Entry entry, const SqlError& e, const std::function<void()>& reparse) {
  // Only the two syntax kinds say what was found and expected; errors about values or numbers
  // already describe themselves.
  if (e.kind() != SqlError::Kind::UnexpectedToken && e.kind() != SqlError::Kind::UnexpectedEof) return;
  const std::vector<Tok>& tokens = p.tokens;
  // A word the grammar reads as a name fails somewhere after it.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (word(tokens[i]) == "OPTIONAL" && tokens[i + 1].is_kw(Kw::Match)) {
      throw SqlError::mistake(e, "OPTIONAL MATCH is not supported: a pattern keeps only the walks that exist; run a "
                                 "second select for the optional part");
    }
  }
  const std::optional<size_t> at = failing_index(tokens, p.pos, e);
  if (!at) return;
  // Tried before mistake_at, which would see a plain number token and could not tell that a
  // subtraction was meant. Without a message from it, the ordinary hints still get their turn.
  if (glued_minus(tokens, *at)) {
    if (auto message = minus_mistake(p, *at, entry, reparse)) throw SqlError::mistake(e, std::move(*message));
  }
  if (auto message = mistake_at(tokens, *at, entry, e)) {
    throw SqlError::mistake(e, std::move(*message));
  }
}

}  // namespace morvane::sql
