// CompiledMutation: the executable form of one mutating statement. Parsing
// looks nothing up, so a value says only what the text asked for; whether a
// table exists or a transaction is open is the executor's question. Each
// variant owns its texts and lists, so a value can wait in a transaction's
// queue and run later unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "query/plan/graph_records.h"
#include "query/plan/step.h"
#include "schema/alter_table.h"
#include "schema/schema.h"

namespace morvane {
class CoreDB;
}

namespace morvane::sql {

// One edge of INSERT (…)-[:type {…}]->(…); the metadata as compact JSON
// object text, absent when none or empty braces were given.
struct EdgeInsert {
  std::string from, to, edge_type;
  std::optional<std::string> meta_json;
  bool operator==(const EdgeInsert&) const = default;
};

// One edge of DELETE (…)-[:type]->(…).
struct EdgeDelete {
  std::string from, to, edge_type;
  bool operator==(const EdgeDelete&) const = default;
};

// A vector value of a row: (field name, its numbers as 32-bit floats).
using RowVector = std::pair<std::string, std::vector<float>>;

// One compiled INSERT row: the slug (empty when the row named no _key), the
// payload without its numeric-array members, and those as vectors.
struct InsertRow {
  std::string slug;
  std::string payload_json;
  std::vector<RowVector> vectors;
  bool operator==(const InsertRow&) const = default;
};

struct CompiledMutation {
  struct InsertOne {
    std::string collection;
    std::string slug;  // empty when the row named no _key
    std::string payload_json;
    std::vector<RowVector> vectors;
    bool operator==(const InsertOne&) const = default;
  };
  struct Delete {
    std::vector<query::Step> steps;
    bool operator==(const Delete&) const = default;
  };
  struct Update {
    std::vector<query::Step> steps;
    std::vector<std::pair<std::string, json::Value>> assignments;  // SET order
    // Per assignment: a string holding a JSON array or object, stored as what
    // it holds (as INSERT stores it), and so never a vector.
    std::vector<bool> from_text;
    bool operator==(const Update&) const = default;
  };
  struct InsertMany {
    std::string collection;
    std::vector<InsertRow> rows;
    bool operator==(const InsertMany&) const = default;
  };
  struct InsertEdges {
    std::vector<EdgeInsert> edges;
    bool operator==(const InsertEdges&) const = default;
  };
  struct DeleteEdges {
    std::vector<EdgeDelete> edges;
    bool operator==(const DeleteEdges&) const = default;
  };
  struct MatchInsert {
    std::vector<query::Step> steps;  // the nodes the pattern starts from
    // The pattern's conditions, tested as a graph select tests them.
    std::vector<query::DestWhere> where;
    std::string to;
    std::string edge_type;
    std::optional<std::string> meta_json;
    bool operator==(const MatchInsert&) const = default;
  };
  struct CreateTable {
    std::string table;  // the schema's collection name
    schema::TableSchema schema;
    bool operator==(const CreateTable&) const = default;
  };
  struct CreateIndex {
    std::string table;
    std::vector<std::string> fields;
    std::optional<std::string> name;  // as written; kept nowhere else
    schema::IndexMethod method = schema::IndexMethod::Btree;
    // HNSW only: the parameters of WITH (…), none when the clause is absent.
    std::optional<schema::HnswParams> hnsw{};
    bool operator==(const CreateIndex&) const = default;
  };
  struct DropTable {
    std::string table;
    bool if_exists = false;
    bool operator==(const DropTable&) const = default;
  };
  struct DropIndex {
    std::string table;
    std::string field;
    schema::IndexMethod method = schema::IndexMethod::Btree;
    bool if_exists = false;
    bool operator==(const DropIndex&) const = default;
  };
  struct AlterTable {
    std::string table;
    schema::AlterTableOp op;
    bool operator==(const AlterTable&) const = default;
  };
  struct Reindex {
    std::string table;
    std::vector<std::string> fields;
    schema::IndexMethod method = schema::IndexMethod::Btree;
    bool operator==(const Reindex&) const = default;
  };
  struct Begin {
    bool operator==(const Begin&) const = default;
  };
  struct Commit {
    bool operator==(const Commit&) const = default;
  };
  struct Rollback {
    bool operator==(const Rollback&) const = default;
  };
  struct Compact {
    bool operator==(const Compact&) const = default;
  };
  struct SetWalFormat {
    bool binary = false;  // false: JSON entries
    bool operator==(const SetWalFormat&) const = default;
  };
  struct SetWalMode {
    bool logical = false;  // false: physical
    bool operator==(const SetWalMode&) const = default;
  };
  struct SetWalSync {
    uint8_t mode = 0;  // 0 full, 1 barrier, 2 os
    bool operator==(const SetWalSync&) const = default;
  };

  using Variant = std::variant<InsertOne, Delete, Update, InsertMany, InsertEdges, DeleteEdges, MatchInsert,
                               CreateTable, CreateIndex, DropTable, DropIndex, AlterTable, Reindex, Begin,
                               Commit, Rollback, Compact, SetWalFormat, SetWalMode, SetWalSync>;
  Variant v;

  bool operator==(const CompiledMutation&) const = default;
};

// Tokenizes and parses one statement given to DB.execute; `params` are the
// values of $1, $2, …. Throws SqlError for a text that is not one complete
// statement (nothing but the end may follow it).
CompiledMutation parse_mutation_inner(std::string_view sql, std::vector<json::Value> params);

// Runs one parsed statement (sql/statements/executor.cc): logs it where it
// must be durable, applies it and returns the count of affected rows; a
// statement that an open transaction does not run at once joins its queue.
uint64_t execute_mutation(CoreDB& db, CompiledMutation mutation);

}  // namespace morvane::sql
