// Statement entry points of the engine (engine/database.h): the text is
// parsed here and handed to the executor of its form, so core knows no
// statement.
#include <chrono>
#include <cmath>

#include "core/core_db.h"
#include "engine/database.h"
#include "engine/read_cache.h"
#include "query/graph/filters.h"
#include "query/graph/match.h"
#include "query/graph/shortest.h"
#include "query/select/execute.h"
#include "query/select/explain.h"
#include "query/join/multi_from.h"
#include "snapshot/compaction.h"
#include "sql/ddl/alter_applier.h"
#include "sql/select/select_stmt.h"
#include "sql/statements/compiled_mutation.h"

namespace morvane::engine {

namespace {

// The engine's cache of `db`, made on first use.
ReadCache& read_cache_of(const CoreDB& db) {
  return static_cast<ReadCache&>(core::statement_cache(db, []() -> std::unique_ptr<StatementCache> {
    return std::make_unique<ReadCache>();
  }));
}

}  // namespace

void CloseDatabase::operator()(CoreDB* db) const noexcept { delete db; }

const EngineHooks& hooks() {
  static const EngineHooks made{&sql::replay_statement_entry, snapshot::automatic_compaction()};
  return made;
}

Database create_database() { return Database(CoreDB::create(hooks()).release()); }

Database open_database(const std::string& path) { return Database(CoreDB::open(path, hooks()).release()); }

void put(CoreDB& db, std::string_view slug, std::string_view json) { db.put(slug, json); }

std::optional<std::string> get(const CoreDB& db, std::string_view slug) { return db.get(slug); }

void remove(CoreDB& db, std::string_view slug) { db.remove(slug); }

void link(CoreDB& db, std::string_view from, std::string_view to, std::string_view edge_type) {
  db.link(from, to, edge_type);
}

void link_meta(CoreDB& db, std::string_view from, std::string_view to, std::string_view edge_type,
               std::string_view meta_json) {
  db.link_meta(from, to, edge_type, meta_json);
}

void unlink(CoreDB& db, std::string_view from, std::string_view to, std::string_view edge_type) {
  db.unlink(from, to, edge_type);
}

void put_vector(CoreDB& db, std::string_view slug, std::string_view field, std::span<const float> data) {
  db.put_vector(slug, field, data);
}

std::optional<std::string_view> get_text(const CoreDB& db, std::string_view slug, std::string& hold, bool& ascii) {
  return db.get_text(slug, hold, ascii);
}

bool contains(const CoreDB& db, std::string_view slug) { return db.contains(slug); }

std::vector<std::string> collection_names(const CoreDB& db) { return db.collection_names(); }

std::vector<std::string> edge_types_from_collection(const CoreDB& db, std::string_view collection) {
  return db.edge_types_from_collection(collection);
}

std::vector<std::tuple<std::string, std::string, std::string>> edge_schema(const CoreDB& db) {
  return db.edge_schema();
}

size_t node_count(const CoreDB& db) { return db.node_count(); }

size_t edge_count(const CoreDB& db) { return db.edge_count(); }

void compact(CoreDB& db) { db.compact(); }

std::optional<std::string> check_invariants(const CoreDB& db) { return db.check_invariants(); }

bool plant_order_fault(CoreDB& db, std::string_view kind) { return db.plant_order_fault(kind); }

bool plant_fault(CoreDB& db, std::string_view kind) { return db.plant_fault(kind); }

void set_autocompact_wal_bytes(CoreDB& db, uint64_t bytes) { db.set_autocompact_wal_bytes(bytes); }

bool in_transaction(const CoreDB& db) { return db.transaction().open(); }

size_t queued_changes(const CoreDB& db) { return db.transaction().queued_changes(); }

void abandon(CoreDB& db) { db.abandon(); }

void set_roads_off(CoreDB& db, uint64_t bits) { db.set_roads_off(bits); }

uint64_t take_roads_taken(const CoreDB& db) { return db.take_roads_taken(); }

uint64_t take_roads_inexact(const CoreDB& db) { return db.take_roads_inexact(); }

uint64_t execute(CoreDB& db, std::string_view sql) { return execute_params(db, sql, {}); }

uint64_t execute_params(CoreDB& db, std::string_view sql, const std::vector<json::Value>& params) {
  return sql::execute_mutation(db, sql::parse_mutation_inner(sql, params));
}

query::Set query(const CoreDB& db, std::string_view sql) { return query_params(db, sql, {}); }

query::Set query_params(const CoreDB& db, std::string_view sql, const std::vector<json::Value>& params) {
  db.settle_search_indexes();
  // The cached parse is shared: each run takes its own copy of a statement
  // its executor consumes, while a plan runs in place. A MATCH select binds
  // this run's parameter values itself: the kept parse may hold another
  // run's.
  const std::shared_ptr<const sql::MatchOrAgg> stmt = read_cache_of(db).parse(sql, params);
  if (auto* m = std::get_if<sql::MatchOrAgg::MatchAgg>(&stmt->v)) return query::select_match(db, m->stmt, params);
  if (auto* u = std::get_if<sql::MatchOrAgg::MatchAggUnion>(&stmt->v))
    return query::select_match_union(db, u->stmts, u->order_by, u->limit, params);
  if (auto* sp = std::get_if<sql::MatchOrAgg::ShortestSelect>(&stmt->v))
    return query::Set{{}, query::execute_shortest_select(db, sp->stmt), &db};
  if (auto* multi = std::get_if<sql::MatchOrAgg::MultiFrom>(&stmt->v))
    return query::Set{{}, query::execute_multi_from(db, multi->stmt), &db};
  const auto& plan = std::get<sql::MatchOrAgg::Plan>(stmt->v);
  // The parse refused the plan if it could not run; the binding of the
  // parameters' values does not change that.
  query::Set set{{}, std::nullopt, &db, sql::bind_plan(stmt, plan, params)};
  set.runnable_checked = true;
  return set;
}

std::vector<query::Hit> explain(const CoreDB& db, std::string_view sql, const std::vector<json::Value>& params) {
  db.settle_search_indexes();
  sql::MatchOrAgg stmt = sql::parse_match_or_agg_inner(sql, params);
  // What a run would refuse before its first row is refused here alike, so
  // that a plan is never shown for a statement that cannot run.
  if (const auto* plan = std::get_if<sql::MatchOrAgg::Plan>(&stmt.v)) query::check_plan(db, plan->steps);
  if (const auto* m = std::get_if<sql::MatchOrAgg::MatchAgg>(&stmt.v))
    query::check_func_filter_indexes(db, m->stmt.func_filters);
  if (const auto* u = std::get_if<sql::MatchOrAgg::MatchAggUnion>(&stmt.v))
    for (const query::MatchAggStmt& arm : u->stmts) query::check_func_filter_indexes(db, arm.func_filters);
  return std::visit(
      [&](const auto& form) -> std::vector<query::Hit> {
        using T = std::decay_t<decltype(form)>;
        json::Object row;
        if constexpr (std::is_same_v<T, sql::MatchOrAgg::Plan>) {
          return query::explain_steps(db, form.steps);
        } else if constexpr (std::is_same_v<T, sql::MatchOrAgg::MatchAgg>) {
          return {query::explain_match(db, form.stmt, params)};
        } else if constexpr (std::is_same_v<T, sql::MatchOrAgg::MatchAggUnion>) {
          return {query::explain_match_union(db, form.stmts, params)};
        } else if constexpr (std::is_same_v<T, sql::MatchOrAgg::ShortestSelect>) {
          row.set("step", json::Value("Shortest Path"));
        } else {
          // One output row per combined row, per group, or over the whole
          // join: the counts tell which.
          const query::MultiFromStmt& m = form.stmt;
          size_t aggregates = 0;
          for (const auto& [item, name] : m.returns) aggregates += item.is_aggregate();
          row.set("detail", json::Value("sources: " + std::to_string(m.sources.size()) +
                                        ", returns: " + std::to_string(m.returns.size()) +
                                        ", aggregates: " + std::to_string(aggregates) +
                                        ", group_by: " + std::to_string(m.group_by ? m.group_by->size() : 0)));
          row.set("road", json::Value(query::join_plan_text(query::plan_join(db, m))));
          row.set("step", json::Value("Multi-FROM Join"));
        }
        std::vector<query::Hit> out;
        out.push_back(query::Hit{std::string(), json::Value(std::move(row)), 0});
        return out;
      },
      stmt.v);
}

std::vector<query::Hit> explain_analyze(const CoreDB& db, std::string_view sql,
                                        const std::vector<json::Value>& params) {
  // The plan rows come first, so a text that does not parse runs nothing.
  std::vector<query::Hit> rows = explain(db, sql, params);
  const auto start = std::chrono::steady_clock::now();
  const size_t n = query_params(db, sql, params).collect(true).size();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  json::Object row;
  row.set("rows", json::Value(static_cast<uint64_t>(n)));
  row.set("step", json::Value("Actual Results"));
  // A number, to the microsecond.
  row.set("time_ms", json::Value(std::round(ms * 1000.0) / 1000.0));
  rows.push_back(query::Hit{std::string(), json::Value(std::move(row)), 0});
  return rows;
}

}  // namespace morvane::engine
