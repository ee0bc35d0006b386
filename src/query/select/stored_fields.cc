/*
 * Turns a node's stored bytes into the values of a few named members. node_record or RecordBatch
 * obtains the bytes, and the other functions take them as `record`. The readers first settle
 * whether the record has searchable JSON text: if so, the text is searched, with a full parse as a
 * second attempt when it contains a backslash; if not, the ReadView's own extraction answers. The
 * views passed around own nothing, so the store's bytes or the `hold` string behind them must stay
 * unchanged while in use.
 */
#include "query/select/stored_fields.h"

#include <algorithm>

#include "common/errors.h"
#include "common/json_splice.h"
#include "core/read_view.h"
#include "storage/mvbin.h"
#include "storage/payload_store.h"

namespace morvane::query {
namespace {

// The JSON text of a raw or compressed record; none for binary records (whose
// keys live in the field table, never escaped) and unreadable ones.
std::optional<std::string_view> record_json_text(const core::ReadView& db, std::string_view record, std::string& hold) {
  // The kind is read from byte 0, so an empty record has to leave first.
  if (record.empty()) return std::nullopt;
  const auto kind = static_cast<uint8_t>(record[0]);
  if (kind == storage::kRecordMvbin) return std::nullopt;
  if (kind == storage::kRecordZstd) {
    auto text = db.payloads().record_text(record, hold);
    if (!text) return std::nullopt;
    // The returned view points into `hold`, which the caller must keep unchanged for as long as it
    // uses the text.
    hold = std::move(*text);
    return std::string_view(hold);
  }
  // With any other kind byte the record is taken as the text itself, and `hold` stays untouched.
  return record;
}

// A JsonError becomes an empty result, so callers keep what their search found instead of
// throwing.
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
        out[i] = std::move(it->second);
      }
    }
    return;
  }
  json::extract_fields_into(*text, names, out);
  if (text->find('\\') == std::string_view::npos) return;
  if (std::all_of(out.begin(), out.end(), [](const auto& v) { return v.has_value(); })) return;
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
  // A mark of 1 makes get() return the slot as it stands. The eager paths keep these marks; the
  // lazy path clears them at the end.
  read_.assign(names.size(), 1);
  if (!record) {
    // The resize keeps values of the previous record, so they are emptied here.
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
  // For a raw record this refers to the caller's bytes, not to hold_, so they must stay in place
  // until the last get().
  text_ = *text;
  lazy_ = true;
  at_.resize(names.size());
  json::locate_fields(text_, names, at_);
  std::fill(read_.begin(), read_.end(), 0);
}

const json::Value* RecordMembers::get(size_t i) {
  // A slot found empty is marked too, so a member is read at most once per load.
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

std::optional<json::Value> record_field(const core::ReadView& db, std::string_view record, std::string_view name) {
  std::string hold;
  const std::optional<std::string_view> text = record_json_text(db, record, hold);
  if (!text) return db.extract_stored_field(record, name);
  std::optional<json::Value> v = json::extract_field_by_search(*text, name);
  if (!v && text->find('\\') != std::string_view::npos) {
    // `m` points into `whole`, which ends with this block, so the member is copied out.
    if (auto whole = parse_whole(*text))
      if (const json::Value* m = whole->get(name)) v = *m;
  }
  return v;
}

json::Value member_row(const core::ReadView& db, std::string_view record, std::span<const std::string> names) {
  json::Object row;
  // A single entry is already sorted and unique, so this path needs neither the map nor the sort.
  if (names.size() == 1) {
    if (auto v = record_field(db, record, names.front())) row.push_unsorted(names.front(), std::move(*v));
    return json::Value(std::move(row));
  }
  row.reserve(names.size());
  // The map's order is the object's key order.
  for (auto& [name, value] : record_fields(db, record, names)) row.push_unsorted(name, std::move(value));
  row.sort_unique();
  return json::Value(std::move(row));
}

std::optional<std::string_view> node_record(const core::ReadView& db, uint64_t id, std::string& hold) {
  const NodeData* nd = db.node_data(id);
  if (!nd) return std::nullopt;
  if (auto view = db.payloads().borrow(nd->payload_offset, nd->payload_len)) return view;
  auto bytes = db.payloads().get_raw_at(nd->payload_offset, nd->payload_len);
  if (!bytes) return std::nullopt;
  // Reusing the same `hold` for another node overwrites the bytes behind an earlier view.
  hold = std::move(*bytes);
  return std::string_view(hold);
}

RecordBatch::RecordBatch(const core::ReadView& db, std::span<const uint64_t> ids)
    : nodes_(ids.size()), views_(ids.size()), present_(ids.size(), false) {
  std::vector<uint64_t> missing;
  std::vector<size_t> missing_at;
  // The members lie in the node table in no order of theirs: each entry is
  // asked of the memory some ids ahead of its lookup.
  constexpr size_t kAhead = 16;
  // With 40 ids, this loop prefetches 0 to 15; the main loop then prefetches 16 at i = 0 and 39 at
  // i = 23, and nothing after that.
  for (size_t i = 0; i < std::min(kAhead, ids.size()); ++i) db.prefetch_node(ids[i]);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) db.prefetch_node(ids[i + kAhead]);
    const NodeData* nd = db.node_data(ids[i]);
    nodes_[i] = nd;
    if (!nd) continue;
    if (auto view = db.payloads().borrow(nd->payload_offset, nd->payload_len)) {
      views_[i] = *view;
      present_[i] = true;
    } else {
      // The two lists run in parallel. For ids {7, 9, 7} where only 7 cannot be lent, they become
      // {7, 7} and {0, 2}, and both places later share one fetched string.
      missing.push_back(ids[i]);
      missing_at.push_back(i);
    }
  }
  if (missing.empty()) return;
  // The views set below point into this map's strings, so it must not change afterwards.
  fetched_ = db.read_raw_payloads_batched(missing);
  for (size_t k = 0; k < missing.size(); ++k) {
    auto it = fetched_.find(missing[k]);
    if (it == fetched_.end()) continue;
    views_[missing_at[k]] = it->second;
    present_[missing_at[k]] = true;
  }
}

}  // namespace morvane::query
