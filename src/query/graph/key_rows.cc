// Rows of the last node's key alone, taken from the slugs that hold it.

#include "query/graph/match_roads.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <forward_list>

#include "common/interrupt.h"
#include "common/json_compare.h"
#include "query/plan/roads.h"
#include "query/read/key_row.h"

namespace morvane::query::match_detail {

namespace {

// key_rows' rendering of the common rows, from the first: each node's key
// is its slug's after the collection part `prefix` the rows share, short
// and plain, so that its row is a few word copies into room made ahead.
// Returns how many rows it wrote; the row after them is left to the general
// form.
size_t render_slug_keys(size_t n, std::span<const NodeData* const> nodes, std::string_view prefix,
                        std::string_view head, TextRows& render, size_t& used, RowBudget& budget) {
  constexpr size_t kShort = 16, kLead = 32;
  // The row up to its key: {"name":"
  char lead[kLead] = {};
  const size_t lead_size = head.size() + 1;
  if (lead_size > kLead) return 0;
  std::memcpy(lead, head.data(), head.size());
  lead[head.size()] = '"';
  // Each row fits lead_size + kShort + 2 bytes; the lead is written as
  // kLead bytes, the tail of which the row's key then overwrites.
  std::string& t = render.text;
  const size_t row_max = std::max(lead_size + kShort + 2, kLead);
  if (t.size() < used + n * row_max + kLead) t.resize(used + n * row_max + kLead);
  const size_t first_end = render.ends.size();
  render.ends.resize(first_end + n);
  size_t* ends = render.ends.data() + first_end;
  char* const base = t.data();
  const char* const pre = prefix.data();
  const size_t pre_size = prefix.size();
  // A prefix of at most eight bytes is compared as the first word of a slug
  // of at least eight, masked to its length.
  uint64_t pre_word = 0, pre_mask = 0;
  if (std::endian::native == std::endian::little && pre_size <= 8) {
    std::memcpy(&pre_word, pre, pre_size);
    pre_mask = pre_size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * pre_size)) - 1;
  }
  const auto has_prefix = [&](std::string_view slug) {
    if (pre_mask != 0 && slug.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, slug.data(), 8);
      return ((w ^ pre_word) & pre_mask) == 0;
    }
    return std::memcmp(slug.data(), pre, pre_size) == 0;
  };
  size_t at = used, i = 0;
  InterruptPoll poll;
  for (; i < n; ++i) {
    poll.step();
    const NodeData& nd = *nodes[i];
    if (slug_key_of(nd) != SlugKey::kSame) break;
    const std::string_view slug = nd.slug;
    if (slug.size() < pre_size || slug.size() - pre_size > kShort || !has_prefix(slug)) break;
    const size_t key_size = slug.size() - pre_size;
    char* w = base + at;
    std::memcpy(w, lead, kLead);
    w += lead_size;
    if (!copy_key_short(w, slug.data() + pre_size, key_size, render.ascii)) break;
    w += key_size;
    w[0] = '"';
    w[1] = '}';
    at = static_cast<size_t>(w + 2 - base);
    ends[i] = at;
  }
  render.ends.resize(first_end + i);
  budget.add(64 * i + (at - used));
  used = at;
  return i;
}

}  // namespace

// Rows of the one item var._key named `name`, node by node (`ids` are
// distinct nodes), repeats dropped with `dedupe`. The key is taken from the
// slug wherever the record is known to hold the slug's key, so most rows
// read no record; and when the caller takes texts and the rows' values are
// compared here, each row is written straight into Plan::texts, none
// returned.
std::vector<GraphRow> Plan::key_rows(std::span<const uint64_t> ids, std::span<const NodeData* const> nodes,
                                     const std::string& name, bool dedupe) const {
  static const std::string kKey = "_key";
  // Decided here, not in the plan: whether the caller takes texts (a lone
  // select does, the arms of a UNION do not).
  TextRows* const render = dedupe && texts && road_allowed(db, Road::kGraphRowText) ? texts : nullptr;
  // Keys that are strings are compared as texts, viewed in the slugs or in
  // `kept`; any other value by its value key.
  absl::flat_hash_set<std::string_view> seen_texts;
  absl::flat_hash_set<std::string> seen_values;
  std::forward_list<std::string> kept;
  std::string head = "{";
  json::write_string(head, name);
  head.push_back(':');
  std::vector<GraphRow> out;
  if (render) {
    for (char c : head) render->ascii = render->ascii && static_cast<unsigned char>(c) < 0x80;
  } else {
    out.reserve(ids.size());
  }
  RowBudget budget(stmt);
  constexpr size_t kAhead = 8;
  const SlugKeys slugs(db);
  const auto ask = [&](const NodeData& nd) {
    if (!slugs.answers(nd)) prefetch_record(db, nd);
  };
  // Rendered rows go to render->text[0, used), which is grown ahead in
  // steps and cut to size at the end, so that a row costs no call to grow it.
  size_t used = render ? render->text.size() : 0;
  const auto emit = [&](uint64_t id, std::optional<std::string_view> text, const json::Value* value) {
    if (key_count) {
      if (text || (value && !value->is_null())) ++*key_count;
      return;
    }
    if (render) {
      std::string& t = render->text;
      const size_t from = used;
      if (text && key_needs_no_escape(*text, render->ascii)) {
        // Most keys need no escape: copied as they are.
        const size_t need = head.size() + text->size() + 3;
        if (used + need > t.size()) t.resize(std::max(t.size() * 2, used + need));
        put_key_row(t.data() + used, head, *text);
        used += need;
        render->ends.push_back(used);
        budget.add(64 + need);
        return;
      }
      t.resize(used);
      t.append(head);
      if (text)
        json::write_string(t, *text);
      else
        json::write(t, value ? *value : json::Value());
      t.push_back('}');
      render->ascii = render->ascii && std::all_of(t.begin() + static_cast<ptrdiff_t>(from), t.end(), [](char c) {
                        return static_cast<unsigned char>(c) < 0x80;
                      });
      used = t.size();
      render->ends.push_back(used);
      budget.add(64 + used - from);
      return;
    }
    GraphRow& row = out.emplace_back();
    row.node = id;
    json::Object obj;
    obj.push_unsorted(name, text ? json::Value(std::string(*text)) : value ? *value : json::Value());
    row.obj = json::Value(std::move(obj));
    budget.add(64 + approx_bytes(row.obj));
  };
  // While every row so far took its key from a slug with the same
  // collection part, no two rows can be equal.
  const auto slug_prefix = [](std::string_view slug) {
    return slug.substr(0, slug.size() - key_of_slug(slug).size());
  };
  bool uniform = !ids.empty();
  const std::string_view prefix = uniform ? slug_prefix(nodes[0]->slug) : std::string_view();
  for (size_t i = 0; i < std::min(kAhead, ids.size()); ++i) ask(*nodes[i]);
  size_t i = 0;
  // Decided on the data: the nodes reached must share one collection part.
  if (render && uniform && !prefix.empty() && slugs.on() && road_allowed(db, Road::kSlugKeyText)) {
    i = render_slug_keys(ids.size(), nodes, prefix, head, *render, used, budget);
    if (i > 0) slugs.note();
  }
  if (render && i < ids.size()) {
    const size_t left = ids.size() - i;
    render->ends.reserve(render->ends.size() + left);
    if (render->text.size() < used + left * (head.size() + 12)) render->text.resize(used + left * (head.size() + 12));
  }
  InterruptPoll poll;
  for (; i < ids.size(); ++i) {
    poll.step();
    if (i + kAhead < ids.size()) ask(*nodes[i + kAhead]);
    const NodeData& nd = *nodes[i];
    std::optional<json::Value> read;
    const json::Value* value = nullptr;
    std::optional<std::string_view> text;
    const std::optional<std::string_view> slug_key = slugs.of(nd);
    const bool from_slug = slug_key.has_value();
    const std::string_view slug = nd.slug;
    // The first slug's collection part holds its only '/' at its end: a
    // slug that begins with it has its key right after.
    const bool same_part = from_slug && uniform && !prefix.empty() && slug.starts_with(prefix);
    if (same_part) {
      text = slug.substr(prefix.size());
    } else if (from_slug) {
      text = *slug_key;
    } else {
      read = node_fields(db, ids[i], nd, std::span<const std::string>(&kKey, 1));
      value = read ? read->get(kKey) : nullptr;
      if (value && value->is_string()) text = value->as_string();
    }
    if (dedupe && uniform) {
      // Distinct slugs of one collection part have distinct keys: the set
      // is only filled once a row breaks the pattern (every row before it
      // was kept, row j for node j).
      if (same_part || (from_slug && slug.size() - text->size() == prefix.size() && slug.starts_with(prefix))) {
        emit(ids[i], text, value);
        continue;
      }
      uniform = false;
      for (size_t j = 0; j < i; ++j) {
        poll.step();
        seen_texts.insert(key_of_slug(nodes[j]->slug));
      }
    }
    if (dedupe) {
      if (text) {
        if (seen_texts.contains(*text)) continue;
        if (value) text = kept.emplace_front(*text);
        seen_texts.insert(*text);
      } else {
        std::string key;
        json::write_value_key(key, value ? *value : json::Value());
        if (!seen_values.insert(std::move(key)).second) continue;
      }
    }
    emit(ids[i], text, value);
  }
  if (render) render->text.resize(used);
  return out;
}

}  // namespace morvane::query::match_detail
