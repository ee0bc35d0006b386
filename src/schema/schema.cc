/*
 * Converts table schemas, index hints and their parts to and from JSON, and answers lookups on
 * them. Enum texts come from tables indexed by the enum's numeric value, so the tables and the
 * enums must agree in order. Writers emit members in a fixed order and leave out some index
 * members when they are empty. Readers hand a field table to json::read_struct, whose callback
 * receives a field's position and stores the value. Index declarations are kept in lists of field
 * names reached through list_for, except search indexes, which are each a field list of their own.
 */
#include "schema/schema.h"

#include <algorithm>

#include "common/json.h"
#include "common/json_record.h"

namespace morvane::schema {

namespace {

// These names are the ones used in JSON. fmt() indexes them by the enum value, and the reader
// turns a position here back into a type through kAllFieldTypes, so the three orders have to
// match.
constexpr std::string_view kTypeNames[] = {"Text", "Integer", "Real", "Timestamptz",
                                           "Geo",  "Vector",  "Json"};
// Same order as the names above, since sql_type_word indexes by the same enum value.
constexpr std::string_view kTypeWords[] = {"TEXT", "INTEGER", "REAL", "TIMESTAMPTZ",
                                           "GEO",  "VECTOR",  "JSON"};
// Indexed by the value of IndexMethod. The texts must stay lower case for the case-insensitive
// lookup to find them, and they also begin the keys of build_versions, so changing one would stop
// existing keys from matching.
constexpr std::string_view kMethodTexts[] = {"btree", "hash",    "gin",  "gist",
                                             "bm25",  "spatial", "hnsw", "search"};

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// `,"name":{"key":value,...}` for a non-empty map, keys in the map's order.
template <typename Map, typename WriteValue>
void write_member_map(std::string& out, std::string_view name, const Map& map, WriteValue write_value) {
  if (map.empty()) return;
  // The leading comma assumes that an earlier member of the same object has been written. The
  // member name goes out unescaped and so must be plain text, while the keys are escaped.
  out += ",\"";
  out += name;
  out += "\":{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, key);
    out += ':';
    write_value(out, value);
  }
  out += '}';
}

void write_names(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, names[i]);
  }
  out += ']';
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// The value is used as an index without a range check, so it must be one of the declared types.
std::string_view fmt(FieldType ty) { return kTypeNames[static_cast<size_t>(ty)]; }

std::string_view sql_type_word(FieldType ty) { return kTypeWords[static_cast<size_t>(ty)]; }

std::optional<FieldType> field_type_from_name(std::string_view name) {
  // The match is exact and uses the JSON names: "Text" is found, the SQL word "TEXT" is not.
  for (FieldType ty : kAllFieldTypes) {
    if (fmt(ty) == name) return ty;
  }
  return std::nullopt;
}

void serialize(std::string& out, FieldType ty) {
  out += '"';
  out += fmt(ty);
  out += '"';
}

void FieldDef::serialize(std::string& out) const {
  out += "{\"name\":";
  json::write_string(out, name);
  out += ",\"ty\":";
  // The qualification is needed: inside this class the plain name serialize finds the member
  // function and hides the one for FieldType.
  schema::serialize(out, ty);
  out += ",\"is_primary_key\":";
  write_bool(out, is_primary_key);
  out += ",\"is_timestamptz\":";
  write_bool(out, is_timestamptz);
  out += ",\"default_now\":";
  write_bool(out, default_now);
  out += ",\"default_uuid4\":";
  write_bool(out, default_uuid4);
  out += ",\"default_uuid5\":";
  // Written as a two-element array, the form read_uuid5 expects, or as null when there is no such
  // default.
  if (default_uuid5) {
    out += '[';
    json::write_string(out, default_uuid5->first);
    out += ',';
    json::write_string(out, default_uuid5->second);
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
}

std::string_view to_string(IndexMethod m) { return kMethodTexts[static_cast<size_t>(m)]; }

std::optional<IndexMethod> index_method_from_text(std::string_view text) {
  for (IndexMethod m : kAllIndexMethods) {
    if (to_string(m) == text) return m;
  }
  return std::nullopt;
}

std::optional<IndexMethod> index_method_from_text_ci(std::string_view text) {
  // Folds a copy, and only ASCII letters: "BTree" becomes "btree" and matches.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return index_method_from_text(lower);
}

std::vector<std::string>* IndexHint::list_for(IndexMethod m) {
  // Reuses the const version so that the mapping from method to list exists once. Casting const
  // away is valid because this overload is called on an object that is not const.
  return const_cast<std::vector<std::string>*>(std::as_const(*this).list_for(m));
}

const std::vector<std::string>* IndexHint::list_for(IndexMethod m) const {
  switch (m) {
    case IndexMethod::Btree:
      return &range;
    case IndexMethod::Hash:
      return &hash;
    case IndexMethod::Gin:
    // Gin and Gist share one list. A field declared under one is reported as declared under the
    // other, and undeclaring it under either removes it for both.
    case IndexMethod::Gist:
      return &fulltext;
    case IndexMethod::Bm25:
      return &bm25;
    case IndexMethod::Spatial:
      return &spatial;
    case IndexMethod::Hnsw:
      return &vector;
    case IndexMethod::Search:
      // A search index covers a group of fields, so no flat list can stand for it. Callers have to
      // deal with Search before they use the pointer.
      return nullptr;
  }
  return nullptr;
}

void IndexHint::declare(IndexMethod m, std::span<const std::string> fields) {
  if (m == IndexMethod::Search) {
    std::vector<std::string> entry(fields.begin(), fields.end());
    // Entries are compared as whole lists, order included: title, body and body, title are two
    // indexes, while repeating the same list adds nothing.
    if (std::find(search.begin(), search.end(), entry) == search.end()) {
      search.push_back(std::move(entry));
    }
    return;
  }
  // Not null here, because Search has already returned.
  std::vector<std::string>& list = *list_for(m);
  for (const std::string& f : fields) {
    // Keeps the list free of repeats and in order of first declaration: adding a, b, a to a list
    // holding b gives b, a.
    if (!contains(list, f)) list.push_back(f);
  }
}

void IndexHint::undeclare(IndexMethod m, std::string_view field) {
  if (m == IndexMethod::Search) {
    // Removes whole entries, not just the field: with title, body and body declared, undeclaring
    // title leaves only the entry body.
    std::erase_if(search, [&](const std::vector<std::string>& e) { return contains(e, field); });
    return;
  }
  std::erase_if(*list_for(m), [&](const std::string& f) { return f == field; });
  // The build parameters are stored per field and go with the declaration; otherwise a later HNSW
  // index on the same field would pick up the old ones.
  if (m == IndexMethod::Hnsw) {
    // Looks up first and erases by iterator, since erasing from a standard map by a string_view
    // key needs C++23.
    if (auto it = hnsw_params.find(field); it != hnsw_params.end()) hnsw_params.erase(it);
  }
}

bool IndexHint::declares(IndexMethod m, std::string_view field) const {
  if (m == IndexMethod::Search) {
    return std::any_of(search.begin(), search.end(),
                       [&](const std::vector<std::string>& e) { return contains(e, field); });
  }
  return contains(*list_for(m), field);
}

void IndexHint::set_build_version(IndexMethod m, std::string_view field, uint32_t version) {
  // The key joins method and field, as in "bm25:title", so one field can have a version for each
  // method. Setting it again replaces the earlier number.
  std::string key(to_string(m));
  key += ':';
  key += field;
  build_versions.insert_or_assign(std::move(key), version);
}

void IndexHint::serialize(std::string& out) const {
  out += "{\"hash\":";
  write_names(out, hash);
  out += ",\"range\":";
  write_names(out, range);
  out += ",\"fulltext\":";
  write_names(out, fulltext);
  out += ",\"bm25\":";
  write_names(out, bm25);
  out += ",\"spatial\":";
  write_names(out, spatial);
  // The five lists above are written even when empty. This one and the three members after it
  // appear only when they hold something, and the reader marks the same four as Defaulted so that
  // their absence is accepted.
  if (!vector.empty()) {
    out += ",\"vector\":";
    write_names(out, vector);
  }
  if (!search.empty()) {
    out += ",\"search\":[";
    for (size_t i = 0; i < search.size(); ++i) {
      if (i) out += ',';
      write_names(out, search[i]);
    }
    out += ']';
  }
  write_member_map(out, "build_versions", build_versions,
                   [](std::string& o, uint32_t version) { o += std::to_string(version); });
  write_member_map(out, "hnsw_params", hnsw_params,
                   [](std::string& o, const HnswParams& params) { params.serialize(o); });
  out += '}';
}

void HnswParams::serialize(std::string& out) const {
  out += "{\"m\":" + std::to_string(m) + ",\"ef_construction\":" + std::to_string(ef_construction) +
         ",\"ef_search\":" + std::to_string(ef_search) + "}";
}

std::string HnswParams::with_text() const {
  // Plain settings text, not JSON: values 16, 64 and 40 give "m = 16, ef_construction = 64,
  // ef_search = 40".
  return "m = " + std::to_string(m) + ", ef_construction = " + std::to_string(ef_construction) +
         ", ef_search = " + std::to_string(ef_search);
}

const FieldDef* TableSchema::find_field(std::string_view name) const {
  // Returns the first field with exactly this name. The pointer refers into the fields vector, so
  // adding or removing fields can leave it dangling.
  for (const FieldDef& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FieldDef* TableSchema::find_field(std::string_view name) {
  return const_cast<FieldDef*>(std::as_const(*this).find_field(name));
}

void TableSchema::serialize(std::string& out) const {
  out += "{\"collection\":";
  json::write_string(out, collection);
  out += ",\"fields\":[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    fields[i].serialize(out);
  }
  out += "],\"indexes\":";
  indexes.serialize(out);
  out += '}';
}

}  // namespace morvane::schema

// ---- readers ---------------------------------------------------------------------

namespace morvane::schema {

namespace {

std::vector<std::string> read_names(const json::RawValue& v) {
  const json::RawValue& list = v.expect_array();
  std::vector<std::string> out;
  out.reserve(list.size());
  // Repeated names are kept as they stand; the check for repeats is made in declare(), not on
  // reading.
  for (const json::RawValue& e : list.items()) out.push_back(e.to_string());
  return out;
}

// `default_uuid5`: null, or a tuple of two strings read in order before its
// length is checked.
std::optional<std::pair<std::string, std::string>> read_uuid5(const json::RawValue& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) v.invalid_type("a tuple of size 2");
  std::pair<std::string, std::string> out;
  // Each element is read only if it is there, so a short array reaches the length check below
  // without being indexed past its end.
  if (v.size() >= 1) out.first = v[0].to_string();
  if (v.size() >= 2) out.second = v[1].to_string();
  v.expect_tuple(2);
  return out;
}

// The order here decides the position passed to the callback in FieldDef::deserialize, so a new
// field needs a matching case there; the last field is handled by default.
constexpr json::Field kFieldDefFields[] = {
    {"name"},
    {"ty"},
    {"is_primary_key"},
    {"is_timestamptz"},
    {"default_now"},
    {"default_uuid4", json::Need::Defaulted},
    {"default_uuid5", json::Need::Defaulted},
};

// Positions match the cases in IndexHint::deserialize. The order is also the one in which
// serialize writes the members.
constexpr json::Field kIndexHintFields[] = {
    {"hash"},
    {"range"},
    {"fulltext"},
    {"bm25"},
    {"spatial"},
    {"vector", json::Need::Defaulted},
    {"search", json::Need::Defaulted},
    {"build_versions", json::Need::Defaulted},
    {"hnsw_params", json::Need::Defaulted},
};

// A setting left out keeps the value a new HnswParams starts with.
constexpr json::Field kHnswParamsFields[] = {
    {"m", json::Need::Defaulted},
    {"ef_construction", json::Need::Defaulted},
    {"ef_search", json::Need::Defaulted},
};

constexpr json::Field kTableSchemaFields[] = {{"collection"}, {"fields"}, {"indexes"}};

}  // namespace

FieldType deserialize_field_type(const json::RawValue& v, bool allow_empty_object) {
  json::VariantRef t = json::read_variant(v, kTypeNames);
  // An empty object after the type name is taken as no payload when the caller asks for it. Other
  // forms go on to unit().
  if (allow_empty_object && t.data != nullptr && t.data->is_object() && t.data->size() == 0) {
    return kAllFieldTypes[t.index];
  }
  t.unit();
  return kAllFieldTypes[t.index];
}

FieldDef FieldDef::deserialize(const json::RawValue& v) {
  FieldDef f;
  json::read_struct(v, "struct FieldDef", kFieldDefFields, [&](size_t i, const json::RawValue& x) {
    switch (i) {
      case 0: f.name = x.to_string(); break;
      case 1: f.ty = deserialize_field_type(x); break;
      case 2: f.is_primary_key = x.to_bool(); break;
      case 3: f.is_timestamptz = x.to_bool(); break;
      case 4: f.default_now = x.to_bool(); break;
      case 5: f.default_uuid4 = x.to_bool(); break;
      default: f.default_uuid5 = read_uuid5(x); break;
    }
  });
  return f;
}

IndexHint IndexHint::deserialize(const json::RawValue& v) {
  IndexHint h;
  json::read_struct(v, "struct IndexHint", kIndexHintFields, [&](size_t i, const json::RawValue& x) {
    switch (i) {
      case 0: h.hash = read_names(x); break;
      case 1: h.range = read_names(x); break;
      case 2: h.fulltext = read_names(x); break;
      case 3: h.bm25 = read_names(x); break;
      case 4: h.spatial = read_names(x); break;
      case 5: h.vector = read_names(x); break;
      case 6: {
        const json::RawValue& lists = x.expect_array();
        // Clearing first makes the result depend on this value alone, not on what the list held
        // before.
        h.search.clear();
        h.search.reserve(lists.size());
        for (const json::RawValue& e : lists.items()) h.search.push_back(read_names(e));
        break;
      }
      case 7: {
        const json::RawValue& map = x.expect_object();
        h.build_versions.clear();
        // A repeated key keeps the later value.
        for (size_t k = 0; k < map.size(); ++k) {
          h.build_versions.insert_or_assign(map.key(k), map[k].to_u32());
        }
        break;
      }
      default: {
        const json::RawValue& map = x.expect_object();
        h.hnsw_params.clear();
        for (size_t k = 0; k < map.size(); ++k) {
          // A repeated key replaces the whole parameter set instead of merging: if the first gives
          // only m and the second only ef_search, m is back at its default.
          h.hnsw_params.insert_or_assign(map.key(k), HnswParams::deserialize(map[k]));
        }
        break;
      }
    }
  });
  return h;
}

HnswParams HnswParams::deserialize(const json::RawValue& v) {
  HnswParams p;
  json::read_struct(v, "struct HnswParams", kHnswParamsFields, [&](size_t i, const json::RawValue& x) {
    switch (i) {
      case 0: p.m = x.to_u64(); break;
      case 1: p.ef_construction = x.to_u64(); break;
      default: p.ef_search = x.to_u64(); break;
    }
  });
  return p;
}

TableSchema TableSchema::deserialize(const json::RawValue& v) {
  TableSchema s;
  json::read_struct(v, "struct TableSchema", kTableSchemaFields,
                    [&](size_t i, const json::RawValue& x) {
                      // Positions follow kTableSchemaFields: collection, fields, then indexes.
                      if (i == 0) {
                        s.collection = x.to_string();
                      } else if (i == 1) {
                        const json::RawValue& list = x.expect_array();
                        s.fields.clear();
                        s.fields.reserve(list.size());
                        for (const json::RawValue& e : list.items()) {
                          s.fields.push_back(FieldDef::deserialize(e));
                        }
                      } else {
                        s.indexes = IndexHint::deserialize(x);
                      }
                    });
  return s;
}

TableSchema TableSchema::from_json(std::string_view text) {
  json::RawDocument doc = json::RawDocument::parse(text);
  return deserialize(doc.root());
}

std::vector<TableSchema> read_schemas(const json::RawValue& v) {
  std::vector<TableSchema> out;
  // Null reads as no schemas, the same result as an empty array.
  if (v.is_null()) return out;
  const json::RawValue& list = v.expect_array();
  out.reserve(list.size());
  for (const json::RawValue& e : list.items()) out.push_back(TableSchema::deserialize(e));
  return out;
}

}  // namespace morvane::schema
