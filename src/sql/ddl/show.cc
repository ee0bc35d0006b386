// SHOW: parsing the statement and answering it from the engine's in-memory
// catalog. Every row is a Hit with an empty slug, node id 0 and an object
// payload (whose keys the JSON writer lists in sorted order).
#include "sql/ddl/show.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/interrupt.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "query/hit.h"
#include "schema/schema.h"
#include "storage/edgestore.h"
#include "sql/ddl/schema_ddl.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/parser.h"

namespace morvane {

namespace sql {

namespace {

// Words of other systems' catalog statements, and where this one keeps
// what they show.
std::optional<std::string> catalog_hint(std::string_view word, std::string_view table) {
  // The word is matched in either case and shown in upper case. With no table given the hint uses
  // "t": SHOW INDEXES ON docs points to SHOW CREATE TABLE docs, and SHOW INDEXES FROM to SHOW
  // CREATE TABLE t.
  const std::string up = ascii_upper(word);
  const std::string t = table.empty() ? "t" : std::string(table);
  if (up == "INDEXES" || up == "INDEX" || up == "KEYS")
    return "SHOW " + up + " is not supported: the CREATE INDEX rows of SHOW CREATE TABLE " + t +
           " list the indexes of a table";
  if (up == "COLUMNS" || up == "FIELDS") {
    return "SHOW " + up + " is not supported: SHOW " + t + " lists the columns of a collection";
  }
  if (up == "DATABASES" || up == "SCHEMAS" || up == "COLLECTIONS")
    return "SHOW " + up + " is not supported: SHOW TABLES lists the collections and tables";
  // No hint leaves the caller to raise its own, more general error.
  return std::nullopt;
}

// The table a catalog statement of another system names after ON, FROM or
// IN; empty when there is none.
std::string table_after(const Parser& p) {
  if (!p.at_kw(Kw::On) && !p.at_kw(Kw::From) && !p.at_kw(Kw::In)) return {};
  // Looks ahead without moving the parser, so the caller can still report the current token. The
  // index stays in range because the token list ends with an end token and the current one is a
  // keyword.
  const Tok& next = p.tokens[p.pos + 1];
  return next.kind == TokKind::Ident || next.kind == TokKind::Str ? next.text : std::string();
}

// A SHOW form is the whole statement: a clause after it (LIKE, WHERE, a
// second name) would otherwise be passed over and every row returned.
void refuse_trailing(const Parser& p, std::string_view form) {
  if (p.at_eof()) return;
  const std::string found = written_text(p.peek());
  std::string message = std::string(form) + " takes nothing after it, found " + found;
  if (p.at_kw(Kw::Like) || p.at_kw(Kw::Where)) message += ": SHOW filters nothing; filter its rows in Python";
  throw SqlError::mistake(written_text(p.peek()), "end of statement", std::move(message));
}

}  // namespace

// Keywords are tried first, then the words TABLES and EDGES, and only then is an identifier taken
// as a collection name. So SHOW tables lists the tables even when a collection has that name.
ShowStmt parse_show(std::string_view sql) {
  Parser p(tokenize(sql), {});
  p.expect_kw(Kw::Show, "SHOW");
  const Tok& t = p.peek();
  if (t.is_kw(Kw::Create)) {
    p.skip();
    if (!p.at_kw(Kw::Table)) {
      if (p.at_kw(Kw::Index)) {
        throw SqlError::mistake(written_text(p.peek()), "TABLE",
                                "SHOW CREATE INDEX is not supported: the CREATE INDEX rows of SHOW CREATE TABLE "
                                "list the indexes of a table");
      }
      fail_at(p.peek(), "TABLE");
    }
    p.skip();
    ShowStmt out{ShowStmt::CreateTable{p.expect_ident()}};
    refuse_trailing(p, "SHOW CREATE TABLE " + std::get<ShowStmt::CreateTable>(out.v).table);
    return out;
  }
  // With a name this answers as SHOW CREATE TABLE does, and without one as SHOW TABLES does.
  if (t.is_kw(Kw::Table)) {
    p.skip();
    // A name, or a quoted one as SHOW CREATE TABLE takes it.
    if (p.at(TokKind::Ident) || p.at(TokKind::Str)) {
      ShowStmt out{ShowStmt::CreateTable{p.expect_ident()}};
      refuse_trailing(p, "SHOW TABLE " + std::get<ShowStmt::CreateTable>(out.v).table);
      return out;
    }
    refuse_trailing(p, "SHOW TABLE");
    return ShowStmt{ShowStmt::Tables{}};
  }
  if (t.is_kw(Kw::Index)) {
    // The error is to name INDEX itself, while table_after needs the parser to stand on the word
    // behind it, so the text is taken before the skip.
    const std::string found = written_text(t);
    p.skip();
    // The hint can be dereferenced unchecked because catalog_hint has an answer for "INDEX";
    // removing that word there would break this line.
    throw SqlError::mistake(found, "TABLES, CREATE TABLE, EDGES, or a collection name",
                            *catalog_hint("INDEX", table_after(p)));
  }
  if (t.kind == TokKind::Ident) {
    if (ascii_upper(t.text) == "TABLES") {
      p.skip();
      refuse_trailing(p, "SHOW TABLES");
      return ShowStmt{ShowStmt::Tables{}};
    }
    if (ascii_upper(t.text) == "EDGES") {
      p.skip();
      ShowEdgesStmt edges;
      // FROM and TO are both optional but come in this order: in SHOW EDGES TO b FROM a, the FROM
      // is refused as trailing text.
      if (p.at_kw(Kw::From)) {
        p.skip();
        edges.from = p.expect_ident();
      }
      if (p.at_kw(Kw::To)) {
        p.skip();
        edges.to = p.expect_ident();
      }
      refuse_trailing(p, "SHOW EDGES [FROM a] [TO b]");
      return ShowStmt{ShowStmt::Edges{std::move(edges)}};
    }
    std::string name = p.expect_ident();
    // A name alone is a collection whatever the word, so bare SHOW INDEXES describes a collection
    // named INDEXES. Only with more text behind it is the hint tried, and it must come before
    // refuse_trailing, which throws for anything left over.
    if (!p.at_eof()) {
      // SHOW INDEXES ON t and the like read as a collection named INDEXES.
      if (auto hint = catalog_hint(name, table_after(p)))
        throw SqlError::mistake(written_text(p.peek()), "end of statement", *hint);
      refuse_trailing(p, "SHOW " + name);
    }
    return ShowStmt{ShowStmt::Collection{std::move(name)}};
  }
  fail_at(t, "TABLES, CREATE TABLE, EDGES, or a collection name");
}

}  // namespace sql

namespace {

using query::Hit;

Hit row(json::Object payload) { return Hit{std::string(), json::Value(std::move(payload)), 0}; }

// The type word of a value met in a stored document; none for null.
std::optional<std::string_view> inferred_type(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return std::nullopt;
    case json::Kind::Bool:
      return "BOOLEAN";
    case json::Kind::U64:
    case json::Kind::I64:
      return "INTEGER";
    case json::Kind::F64:
      return "REAL";
    case json::Kind::String:
      return "TEXT";
    case json::Kind::Array: {
      const auto& items = v.as_array();
      // all_of holds for an empty array, so [] is a VECTOR, as is [1, 2.5]; [1, "a"] is JSON.
      bool numbers = std::all_of(items.begin(), items.end(), [](const json::Value& x) { return x.is_number(); });
      return numbers ? "VECTOR" : "JSON";
    }
    case json::Kind::Object:
      return "JSON";
  }
  // Reached only by a kind outside the cases above; a new kind needs its own case to get a type
  // word.
  return std::nullopt;
}

// Merges two sources, the collections the engine knows and the declared tables. The map gives one
// row for each name, sorted by name.
std::vector<Hit> show_tables(const core::ReadView& db) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> tables;  // name -> (count, size)
  db.for_each_collection([&](uint64_t cid, const std::string& name) {
    uint64_t count = 0, size = 0;
    if (const auto* members = db.collection_members(cid)) {
      // count is the length of the member list, while size_bytes adds up the payload lengths of
      // those members whose node data is found.
      count = members->size();
      for (uint64_t id : *members) {
        if (const NodeData* node = db.node_data(id)) size += node->payload_len;
      }
    }
    tables.insert_or_assign(name, std::make_pair(count, size));
  });
  // try_emplace leaves the figures of a collection already counted alone; a declared table not met
  // above is added with 0 and 0.
  db.for_each_table_schema([&](const std::string& name, const schema::TableSchema&) { tables.try_emplace(name, 0, 0); });
  std::vector<Hit> out;
  out.reserve(tables.size());
  for (const auto& [name, sizes] : tables) {
    json::Object o;
    o.set("name", json::Value(name));
    o.set("count", json::Value(sizes.first));
    o.set("size_bytes", json::Value(sizes.second));
    out.push_back(row(std::move(o)));
  }
  return out;
}

std::vector<Hit> show_collection(const core::ReadView& db, const std::string& name) {
  std::vector<Hit> out;
  // A declaration decides alone: its fields are listed in declared order, and the stored documents
  // are not read. Only these rows carry primary_key.
  if (const schema::TableSchema* declared = db.table_schema(name)) {
    for (const auto& f : declared->fields) {
      json::Object o;
      o.set("field", json::Value(f.name));
      o.set("type", json::Value(schema::sql_type_word(f.ty)));
      o.set("primary_key", json::Value(f.is_primary_key));
      o.set("source", json::Value("declared"));
      out.push_back(row(std::move(o)));
    }
    return out;
  }
  const uint64_t cid = seahash(name);
  // The keys are copied because each payload is gone after its turn of the loop; the type words
  // are literals, so views of them stay valid.
  std::map<std::string, std::string_view> types;
  // A field takes the type of its first value in member order, the same in
  // every process and after a reopen.
  static const std::vector<uint64_t> kNone;
  // Null when the collection has no member list. An unknown name therefore gives no rows and no
  // error.
  const std::vector<uint64_t>* members = db.collection_members(cid);
  // kNone is a named vector so that both sides of the choice are lvalues and the member list is
  // bound by reference; a temporary there would make it copy the whole list. The loop goes through
  // all members, since a late document may bring a new field.
  for (uint64_t id : members ? *members : kNone) {
    const NodeData* found = db.node_data(id);
    if (!found) continue;
    const NodeData& node = *found;
    std::optional<json::Value> payload = db.stored_value(node);
    if (!payload || !payload->is_object()) continue;
    for (const auto& [key, value] : payload->as_object()) {
      // _key is not among the names left out, so it is listed when a document holds it.
      if (key == "_id" || key == "_created_unix" || key == "_updated_unix" || key == "_collection") continue;
      if (types.contains(key)) continue;
      // Null claims no type: after {"a": null}, a later {"a": 3} makes the field INTEGER. A field
      // that is null in every document gets no row.
      if (auto ty = inferred_type(value)) types.emplace(key, *ty);
    }
  }
  for (const auto& [key, ty] : types) {
    json::Object o;
    o.set("field", json::Value(key));
    o.set("type", json::Value(ty));
    o.set("source", json::Value("inferred"));
    out.push_back(row(std::move(o)));
  }
  return out;
}

std::vector<Hit> show_edges(const core::ReadView& db, const sql::ShowEdgesStmt& s) {
  // The collection of an existing target node; null when it has none.
  auto target_collection = [&](uint64_t id) -> const std::string* {
    const NodeData* node = db.node_data(id);
    return node && !node->collection.empty() ? &node->collection.str() : nullptr;
  };
  // The 0 is a filler that is never compared: to_id is read only where s.to is set.
  const uint64_t to_id = s.to ? seahash(*s.to) : 0;
  std::vector<Hit> out;
  // With FROM the source is fixed, so the counts need only the edge type as key, and the map
  // returns them sorted by type.
  if (s.from) {
    const uint64_t from_id = seahash(*s.from);
    std::map<std::string_view, uint64_t> counts;
    InterruptPoll poll;
    db.for_each_node([&](uint64_t id, const NodeData& node) {
      poll.step();
      // Collections are compared by the hash of their names, the id that also finds their member
      // lists.
      if (node.collection.empty() || seahash(node.collection) != from_id) return;
      const auto* adj = db.fwd_edges(id);
      if (!adj) return;
      for (const auto& e : *adj) {
        // Stepped for each edge as well as for each node, because a single node can have a very
        // long list.
        poll.step();
        const std::string* name = db.edge_type_name(e.edge_type);
        if (!name) continue;
        // The target is looked up only when TO asks for it. Without TO the rows have no "to"
        // field, and an edge counts whatever its target is.
        if (s.to) {
          const std::string* target = target_collection(e.peer);
          if (!target || seahash(*target) != to_id) continue;
        }
        ++counts[*name];
      }
    });
    for (const auto& [type, count] : counts) {
      json::Object o;
      o.set("from", json::Value(*s.from));
      o.set("type", json::Value(type));
      if (s.to) o.set("to", json::Value(*s.to));
      o.set("count", json::Value(count));
      out.push_back(row(std::move(o)));
    }
    return out;
  }
  using Triple = std::tuple<std::string_view, std::string_view, std::string_view>;
  // The key holds views of names owned by the nodes and the edge type table, so the rows must be
  // built, which copies the names, while db is still unchanged. Two edges of type knows from nodes
  // of a to nodes of b make one entry (a, knows, b) with count 2.
  absl::flat_hash_map<Triple, uint64_t> counts;
  InterruptPoll poll;
  db.for_each_node([&](uint64_t id, const NodeData& node) {
    poll.step();
    if (node.collection.empty()) return;
    const auto* adj = db.fwd_edges(id);
    if (!adj) return;
    for (const auto& e : *adj) {
      poll.step();
      const std::string* target = target_collection(e.peer);
      // Each row names its target collection, so an edge whose target is missing or in no
      // collection has no row to count in.
      if (!target) continue;
      const std::string* name = db.edge_type_name(e.edge_type);
      if (!name) continue;
      if (s.to && seahash(*target) != to_id) continue;
      ++counts[Triple(node.collection, *name, *target)];
    }
  });
  // The hash map has no fixed order of iteration, so its entries are copied out to be sorted. The
  // triples are unique, so the count never decides the order.
  std::vector<std::pair<Triple, uint64_t>> sorted(counts.begin(), counts.end());
  // Ordered by source collection; the rest of the key makes the order of
  // rows with the same source repeatable.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [t, count] : sorted) {
    json::Object o;
    o.set("from", json::Value(std::get<0>(t)));
    o.set("type", json::Value(std::get<1>(t)));
    o.set("to", json::Value(std::get<2>(t)));
    o.set("count", json::Value(count));
    out.push_back(row(std::move(o)));
  }
  return out;
}

}  // namespace

namespace sql {

std::vector<query::Hit> show(const core::ReadView& db, std::string_view sql) {
  // Parsed in full before db is read, so a malformed statement throws without any scan.
  const sql::ShowStmt stmt = sql::parse_show(sql);
  return std::visit(
      [&](const auto& form) -> std::vector<Hit> {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, sql::ShowStmt::Tables>) {
          return show_tables(db);
        } else if constexpr (std::is_same_v<T, sql::ShowStmt::CreateTable>) {
          const auto statements = sql::schema_statements(db, form.table);
          // An undeclared table is answered with one row holding an SQL comment, not with an
          // error.
          if (!statements) {
            json::Object o;
            o.set("ddl", json::Value("-- no CREATE TABLE declared for '" + form.table + "'"));
            return {row(std::move(o))};
          }
          std::vector<Hit> out;
          // One row for each statement, in the order they must run: CREATE TABLE first, then the
          // dropped columns, then the indexes.
          for (const std::string& statement : *statements) {
            json::Object o;
            o.set("ddl", json::Value(statement));
            out.push_back(row(std::move(o)));
          }
          return out;
        } else if constexpr (std::is_same_v<T, sql::ShowStmt::Edges>) {
          return show_edges(db, form.stmt);
        } else {
          // Takes every form not named above, which now is Collection alone; a form added to
          // ShowStmt needs its own branch before this one.
          return show_collection(db, form.name);
        }
      },
      stmt.v);
}

}  // namespace sql

}  // namespace morvane
