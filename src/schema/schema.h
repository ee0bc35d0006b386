// Table schemas: the declaration of one collection (its typed fields and its
// declared indexes), with the one JSON form that the log's "create_table"
// entries and the snapshot's "schemas" array store.
//
// JSON form (members in declaration order, compact):
//   TableSchema {"collection":…,"fields":[FieldDef…],"indexes":IndexHint}
//   FieldDef    {"name":…,"ty":"Text","is_primary_key":false,"is_timestamptz":false,
//                "default_now":false,"default_uuid4":false,"default_uuid5":null|[ns,name]}
//   IndexHint   {"hash":[…],"range":[…],"fulltext":[…],"bm25":[…],"spatial":[…]
//                [,"vector":[…]][,"search":[[…]…]][,"build_versions":{"gin:f":2,…}]
//                [,"hnsw_params":{"f":{"m":16,"ef_construction":200,"ef_search":40},…}]}
// "vector", "search", "build_versions" and "hnsw_params" are written only
// when non-empty. Readers also accept each record as a positional array, and
// take "default_uuid4", "default_uuid5", "vector", "search",
// "build_versions" and "hnsw_params" as defaulted when absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::json {
class RawValue;
}  // namespace morvane::json

namespace morvane::schema {

// The declared type of a field. The numeric values are stable.
enum class FieldType : uint8_t { Text = 0, Integer, Real, Timestamptz, Geo, Vector, Json };

inline constexpr FieldType kAllFieldTypes[] = {FieldType::Text,        FieldType::Integer,
                                               FieldType::Real,        FieldType::Timestamptz,
                                               FieldType::Geo,         FieldType::Vector,
                                               FieldType::Json};

// The variant name ("Timestamptz"): the JSON text and the debug text.
std::string_view fmt(FieldType ty);
// The upper-case SQL type word ("TIMESTAMPTZ").
std::string_view sql_type_word(FieldType ty);
// Exact, case-sensitive match of a variant name.
std::optional<FieldType> field_type_from_name(std::string_view name);
// Appends the JSON string of the type.
void serialize(std::string& out, FieldType ty);
// Reads a type: its name as a string, or {"<name>":null}. Inside a schema
// change the one-member object may also hold an empty object.
FieldType deserialize_field_type(const json::RawValue& v, bool allow_empty_object = false);

// One declared field.
struct FieldDef {
  std::string name;
  FieldType ty = FieldType::Text;
  bool is_primary_key = false;
  bool is_timestamptz = false;
  bool default_now = false;
  bool default_uuid4 = false;
  // (namespace, name) of a version-5 UUID default.
  std::optional<std::pair<std::string, std::string>> default_uuid5;

  void serialize(std::string& out) const;
  static FieldDef deserialize(const json::RawValue& v);
  bool operator==(const FieldDef&) const = default;
};

// The eight index methods. The numeric values are stable.
enum class IndexMethod : uint8_t { Btree = 0, Hash, Gin, Gist, Bm25, Spatial, Hnsw, Search };

inline constexpr IndexMethod kAllIndexMethods[] = {
    IndexMethod::Btree,   IndexMethod::Hash, IndexMethod::Gin,  IndexMethod::Gist,
    IndexMethod::Bm25,    IndexMethod::Spatial, IndexMethod::Hnsw, IndexMethod::Search};

// The lower-case method text ("btree").
std::string_view to_string(IndexMethod m);
// Exact match of the lower-case text, as log entries carry it.
std::optional<IndexMethod> index_method_from_text(std::string_view text);
// Any letter case, as CREATE INDEX … USING accepts it.
std::optional<IndexMethod> index_method_from_text_ci(std::string_view text);

// The parameters of one field's HNSW index, as CREATE INDEX … WITH (…)
// gives them: links per node (m on the upper layers, 2m on layer 0), the
// search breadth while building (ef_construction) and while answering a
// query (ef_search, raised to k when a query asks for more).
struct HnswParams {
  static constexpr uint64_t kDefaultM = 16;
  static constexpr uint64_t kDefaultEfConstruction = 200;
  static constexpr uint64_t kDefaultEfSearch = 40;
  uint64_t m = kDefaultM;
  uint64_t ef_construction = kDefaultEfConstruction;
  uint64_t ef_search = kDefaultEfSearch;

  // {"m":…,"ef_construction":…,"ef_search":…}; readers take absent members
  // as defaulted.
  void serialize(std::string& out) const;
  static HnswParams deserialize(const json::RawValue& v);
  // "m = 16, ef_construction = 200, ef_search = 40", as WITH (…) takes it.
  std::string with_text() const;
  bool operator==(const HnswParams&) const = default;
};

// The declared indexes of one collection, by method family, and the build
// versions of the indexes built for it ("method:field" → version).
//
// Invariants kept by declare/undeclare (a reader takes lists as written):
// each field list holds a name at most once, in order of first declaration;
// `search` holds a given field list at most once.
struct IndexHint {
  std::vector<std::string> hash{"_key"};
  std::vector<std::string> range;
  std::vector<std::string> fulltext;  // GIN and GIST together
  std::vector<std::string> bm25;
  std::vector<std::string> spatial;
  std::vector<std::string> vector;  // HNSW
  std::vector<std::vector<std::string>> search;
  std::map<std::string, uint32_t, std::less<>> build_versions;
  // Parameters of the HNSW fields declared with WITH (…); a field without
  // an entry uses the defaults.
  std::map<std::string, HnswParams, std::less<>> hnsw_params;

  // hash = ["_key"], everything else empty (as a default-constructed value).
  static IndexHint make_default() { return IndexHint(); }

  // The field list a method declares into; nullptr for Search.
  std::vector<std::string>* list_for(IndexMethod m);
  const std::vector<std::string>* list_for(IndexMethod m) const;

  // Declares `fields` for `m`: each name is appended unless present; for
  // Search the whole list is one entry, appended unless an equal one exists.
  void declare(IndexMethod m, std::span<const std::string> fields);
  // Removes every occurrence of `field` from the method's list (and, for
  // Hnsw, its parameters); for Search every entry containing it.
  void undeclare(IndexMethod m, std::string_view field);
  // Whether the method's list holds `field` (for Search: any entry does).
  bool declares(IndexMethod m, std::string_view field) const;

  // Sets build_versions["<method>:<field>"] = version.
  void set_build_version(IndexMethod m, std::string_view field, uint32_t version);

  void serialize(std::string& out) const;
  static IndexHint deserialize(const json::RawValue& v);
  bool operator==(const IndexHint&) const = default;
};

// One declared collection.
struct TableSchema {
  std::string collection;
  std::vector<FieldDef> fields;
  IndexHint indexes;

  // A deep copy (the members are values, so a plain copy is one already).
  TableSchema clone() const { return *this; }
  const FieldDef* find_field(std::string_view name) const;
  FieldDef* find_field(std::string_view name);

  void serialize(std::string& out) const;
  std::string to_json() const {
    std::string out;
    serialize(out);
    return out;
  }
  static TableSchema deserialize(const json::RawValue& v);
  // Reads a whole text holding one schema (a "create_table" entry's
  // schema_json); only white space may follow it.
  static TableSchema from_json(std::string_view text);
  bool operator==(const TableSchema&) const = default;
};

// The snapshot's "schemas" value: null for none, else an array of schemas.
std::vector<TableSchema> read_schemas(const json::RawValue& v);

}  // namespace morvane::schema
