#include "query/read/stored_fields.h"

#include <algorithm>

#include "common/errors.h"
#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/json_splice.h"
#include "core/read_view.h"
#include "query/plan/roads.h"
#include "storage/mvbin.h"
#include "storage/payload_store.h"

namespace morvane::query {
namespace {

// The JSON text of a raw or compressed record; none for binary records (whose
// keys live in the field table, never escaped) and unreadable ones.
std::optional<std::string_view> record_json_text(const core::ReadView& db, std::string_view record, std::string& hold) {
  if (record.empty()) return std::nullopt;
  const auto kind = static_cast<uint8_t>(record[0]);
  if (kind == storage::kRecordMvbin) return std::nullopt;
  if (kind == storage::kRecordZstd) {
    auto text = db.record_text(record, hold);
    if (!text) return std::nullopt;
    hold = std::move(*text);
    return std::string_view(hold);
  }
  return record;
}

std::optional<json::Value> parse_whole(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

void record_members(const core::ReadView& db, std::string_view record, std::span<const std::string> names,
                    std::span<std::optional<json::Value>> out) {
  std::string hold;
  const std::optional<std::string_view> text = record_json_text(db, record, hold);
  if (!text) {
    std::map<std::string, json::Value> found = db.extract_stored_fields(record, names);
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = found.find(names[i]);
      if (it == found.end()) {
        out[i].reset();
      } else {
        out[i] = it->second;  // a name asked for twice gets it twice
      }
    }
    return;
  }
  // The search itself notices keys written with escapes; the text is looked
  // through for a backslash only when a name was not found.
  json::extract_fields_into(*text, names, out);
  if (std::all_of(out.begin(), out.end(), [](const auto& v) { return v.has_value(); })) return;
  if (text->find('\\') == std::string_view::npos) return;
  if (auto whole = parse_whole(*text)) {
    for (size_t i = 0; i < names.size(); ++i)
      if (!out[i])
        if (const json::Value* m = whole->get(names[i])) out[i] = *m;
  }
}

void RecordMembers::load(const core::ReadView& db, std::optional<std::string_view> record,
                         std::span<const std::string> names) {
  present_ = record.has_value();
  lazy_ = false;
  values_.resize(names.size());
  read_.assign(names.size(), 1);
  if (!record) {
    for (auto& v : values_) v.reset();
    return;
  }
  // A text that may spell a key with escapes is read eagerly, with the
  // whole-record fallback.
  const std::optional<std::string_view> text = record_json_text(db, *record, hold_);
  if (!text || text->find('\\') != std::string_view::npos) {
    record_members(db, *record, names, values_);
    return;
  }
  text_ = *text;
  lazy_ = true;
  at_.resize(names.size());
  json::locate_fields(text_, names, at_, json::TextPiece::kWhole, json::KeyEscapes::kNone);
  std::fill(read_.begin(), read_.end(), 0);
}

const json::Value* RecordMembers::get(size_t i) {
  if (!read_[i]) {
    values_[i] = json::read_located_value(text_, at_[i]);
    read_[i] = 1;
  }
  return values_[i] ? &*values_[i] : nullptr;
}

std::map<std::string, json::Value> record_fields(const core::ReadView& db, std::string_view record,
                                                 std::span<const std::string> names) {
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordMvbin)
    return db.extract_stored_fields(record, names);
  std::vector<std::optional<json::Value>> values(names.size());
  record_members(db, record, names, values);
  std::map<std::string, json::Value> out;
  for (size_t i = 0; i < names.size(); ++i)
    if (values[i]) out.insert_or_assign(names[i], std::move(*values[i]));
  return out;
}

std::optional<json::Value> record_field(const core::ReadView& db, std::string_view record, std::string_view name,
                                        json::QuickSearchTrial* trial) {
  std::string hold;
  const std::optional<std::string_view> text = record_json_text(db, record, hold);
  // One value, returned as made (a moved value is visited once more).
  std::optional<json::Value> v = text ? json::extract_field_by_search(*text, name, json::TextPiece::kWhole, trial)
                                      : db.extract_stored_field(record, name);
  if (text && !v && text->find('\\') != std::string_view::npos) {
    if (auto whole = parse_whole(*text))
      if (const json::Value* m = whole->get(name)) v = *m;
  }
  return v;
}

json::Value member_row(const core::ReadView& db, std::string_view record, std::span<const std::string> names,
                       json::QuickSearchTrial* trial) {
  json::Object row;
  if (names.size() == 1) {
    if (auto v = record_field(db, record, names.front(), trial)) row.push_unsorted(names.front(), std::move(*v));
    return json::Value(std::move(row));
  }
  row.reserve(names.size());
  std::vector<std::optional<json::Value>> values(names.size());
  record_members(db, record, names, values);
  for (size_t i = 0; i < names.size(); ++i)
    if (values[i]) row.push_unsorted(names[i], std::move(*values[i]));
  row.sort_unique();
  return json::Value(std::move(row));
}

std::optional<std::string_view> node_record(const core::ReadView& db, uint64_t id, std::string& hold) {
  const NodeData* nd = db.node_data(id);
  if (!nd) return std::nullopt;
  if (auto view = db.borrow_record(*nd)) return view;
  auto bytes = db.fetch_record(*nd);
  if (!bytes) return std::nullopt;
  hold = std::move(*bytes);
  return std::string_view(hold);
}

RecordBatch::RecordBatch(const core::ReadView& db, std::span<const uint64_t> ids)
    : nodes_(ids.size()), views_(ids.size()), present_(ids.size(), false) {
  std::vector<uint64_t> missing;
  std::vector<size_t> missing_at;
  // The members lie in the node table in no order of theirs, and a lookup
  // waits on the memory twice: for the table's control bytes, which the
  // prefetch asks for, and for the entry itself, whose place among the
  // slots the prefetch cannot know. So the entries of a group are looked up
  // in a loop that does nothing else, where the processor runs many lookups
  // ahead and their waits for the entries overlap; the records are taken
  // from the entries, by then in the cache, in a pass of their own.
  constexpr size_t kGroup = 64;
  for (size_t from = 0; from < ids.size(); from += kGroup) {
    const size_t end = std::min(ids.size(), from + kGroup);
    for (size_t i = from; i < end; ++i) db.prefetch_node(ids[i]);
    for (size_t i = from; i < end; ++i) {
      const NodeData* nd = db.node_entry(ids[i]);
      nodes_[i] = nd;
      // An entry whose id ends a cache line keeps the record's place in the
      // next one; it is asked for with the id's.
      if (nd) {
        __builtin_prefetch(&nd->payload_offset);
        __builtin_prefetch(&nd->payload_len);
      }
    }
    for (size_t i = from; i < end; ++i) {
      const NodeData* nd = nodes_[i];
      if (!nd) continue;
      if (auto view = db.borrow_record(*nd)) {
        views_[i] = *view;
        present_[i] = true;
      } else {
        missing.push_back(ids[i]);
        missing_at.push_back(i);
      }
    }
  }
  if (missing.empty()) return;
  fetched_ = db.read_raw_payloads_batched(missing);
  for (size_t k = 0; k < missing.size(); ++k) {
    auto it = fetched_.find(missing[k]);
    if (it == fetched_.end()) continue;
    views_[missing_at[k]] = it->second;
    present_[missing_at[k]] = true;
  }
}

// ---- one node's members ---------------------------------------------------------

// Whether a node's key is taken from its slug is decided node by node, on
// what is known of its record (learn_slug_key), so the road is noted only
// where a key was taken so, not chosen with the plan.
SlugKeys::SlugKeys(const core::ReadView& db) : db_(&db), on_(road_on(db, Road::kKeyFromSlug)) {}

void SlugKeys::note() const {
  note_roads(*db_, road_bit(Road::kKeyFromSlug));
  noted_ = true;
}

void learn_slug_key(const NodeData& nd, const json::Value* key) {
  if (slug_key_of(nd) != SlugKey::kUnknown) return;
  note_slug_key(nd, key && key->is_string() && key->as_string() == key_of_slug(nd.slug) ? SlugKey::kSame
                                                                                        : SlugKey::kOwn);
}

namespace {

// Records above this size are searched at their ends before being read whole:
// a JSON text's members usually sit in its first or last bytes.
constexpr uint32_t kLargeRecord = 65536;
constexpr size_t kHeadBytes = 512;
constexpr size_t kTailBytes = 16384;

bool all_found(std::span<const std::optional<json::Value>> out) {
  return std::all_of(out.begin(), out.end(), [](const auto& v) { return v.has_value(); });
}

// A name may be asked for more than once (ORDER BY x, x): each gets a copy.
void fill_missing(const std::map<std::string, json::Value>& found, std::span<const std::string> names,
                  std::span<std::optional<json::Value>> out) {
  for (size_t i = 0; i < names.size(); ++i)
    if (!out[i])
      if (auto it = found.find(names[i]); it != found.end()) out[i] = it->second;
}

}  // namespace

bool head_tail_members(const core::ReadView& db, uint64_t id, std::span<const std::string> names,
                       std::span<std::optional<json::Value>> out) {
  // Pieces of a compressed or binary record are not JSON text: nothing is
  // searched in them.
  auto pieces = db.get_payload_head_tail(id, kHeadBytes, kTailBytes);
  if (!pieces || !pieces->first.starts_with('{')) return false;
  fill_missing(json::extract_fields_by_search(pieces->second, names, json::TextPiece::kTail), names, out);
  if (!all_found(out))
    fill_missing(json::extract_fields_by_search(pieces->first, names, json::TextPiece::kHead), names, out);
  return true;
}

void node_members(const core::ReadView& db, uint64_t id, std::span<const std::string> names,
                  std::span<std::optional<json::Value>> out) {
  for (auto& v : out) v.reset();
  const NodeData* nd = db.node_data(id);
  if (!nd) return;
  if (nd->payload_len > kLargeRecord && head_tail_members(db, id, names, out) && all_found(out)) return;
  std::string hold;
  const std::optional<std::string_view> record = node_record(db, id, hold);
  if (!record) return;
  std::vector<std::optional<json::Value>> whole(names.size());
  record_members(db, *record, names, whole);
  for (size_t i = 0; i < names.size(); ++i)
    if (!out[i]) out[i] = std::move(whole[i]);
}

namespace {

std::optional<json::Value> read_node_fields(const core::ReadView& db, uint64_t id, const NodeData& nd,
                                            std::span<const std::string> fields) {
  if (!fields.empty()) {
    if (nd.payload_len > kLargeRecord) {
      std::vector<std::optional<json::Value>> found(fields.size());
      if (head_tail_members(db, id, fields, found) && all_found(found)) {
        json::ObjectBuilder obj;
        for (size_t i = 0; i < fields.size(); ++i) obj.set(fields[i], std::move(*found[i]));
        return json::Value(std::move(obj).finish());
      }
    } else if (auto raw = db.borrow_record(nd)) {
      // A whole record read in place: its top-level members are found
      // without decoding the rest. One member of a JSON text holding a
      // plain string, the common case, is taken as it stands.
      if (fields.size() == 1 && !raw->empty() && raw->front() == '{')
        if (auto last = json::last_member_plain_string(*raw, fields[0])) {
          json::Object one;
          one.set(fields[0], json::Value(*last));
          return json::Value(std::move(one));
        }
      return member_row(db, *raw, fields);
    }
  }
  return db.stored_value(nd);
}

}  // namespace

std::optional<json::Value> node_fields(const core::ReadView& db, uint64_t id, const NodeData& nd,
                                       std::span<const std::string> fields) {
  const bool key_only = fields.size() == 1 && fields[0] == "_key";
  if (!key_only) return read_node_fields(db, id, nd, fields);
  if (const auto key = SlugKeys(db).of(nd)) {
    json::Object one;
    one.set(fields[0], json::Value(std::string(*key)));
    return json::Value(std::move(one));
  }
  std::optional<json::Value> read = read_node_fields(db, id, nd, fields);
  if (read) learn_slug_key(nd, read->get("_key"));
  return read;
}

void write_node_field(const core::ReadView& db, uint64_t id, const NodeData& nd, const std::string& field,
                      std::string& out) {
  const bool key = field == "_key";
  if (key)
    if (const auto from_slug = SlugKeys(db).of(nd)) {
      json::write_string(out, *from_slug);
      return;
    }
  // The record read in place, as node_fields reads one member of it; a
  // "_key" read also tells whether the record holds the slug's key.
  if (nd.payload_len <= kLargeRecord)
    if (auto raw = db.borrow_record(nd); raw && !raw->empty() && raw->front() == '{') {
      if (auto last = json::last_member_plain_string(*raw, field)) {
        // Printable ASCII without quote or backslash: written as it stands.
        out.push_back('"');
        out += *last;
        out.push_back('"');
        if (key && slug_key_of(nd) == SlugKey::kUnknown)
          note_slug_key(nd, *last == key_of_slug(nd.slug) ? SlugKey::kSame : SlugKey::kOwn);
      } else if (auto v = record_field(db, *raw, field)) {
        json::write(out, *v);
        if (key) learn_slug_key(nd, &*v);
      } else {
        out += "null";
        if (key) learn_slug_key(nd, nullptr);
      }
      return;
    }
  const std::optional<json::Value> v = node_fields(db, id, nd, std::span<const std::string>(&field, 1));
  const json::Value* m = v && v->is_object() ? v->as_object().find(field) : nullptr;
  json::write(out, m ? *m : json::Value());
}

void load_node_fields(const core::ReadView& db, std::span<const uint64_t> ids, std::span<const std::string> fields,
                      NodeValues& into) {
  struct Entry {
    uint64_t offset;
    uint64_t id;
    const NodeData* node;
  };
  std::vector<Entry> order;
  order.reserve(ids.size());
  InterruptPoll poll;
  for (uint64_t id : ids) {
    poll.step();
    if (const NodeData* nd = db.node_data(id)) order.push_back({nd->payload_offset, id, nd});
  }
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    poll.step();
    return a.offset < b.offset;
  });
  NodeValues& out = into;
  out.reserve(out.size() + order.size());
  for (const Entry& e : order) {
    poll.step();
    if (auto v = node_fields(db, e.id, *e.node, fields)) out.insert_or_assign(e.id, std::move(*v));
  }
}

NodeValues load_node_fields(const core::ReadView& db, std::span<const uint64_t> ids,
                            std::span<const std::string> fields) {
  NodeValues out;
  FreeAsideOnStop out_aside(out);
  load_node_fields(db, ids, fields, out);
  return out;
}

}  // namespace morvane::query
