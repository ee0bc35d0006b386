#include "storage/edgestore.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/file.h"

namespace morvane::storage::edgestore {

// ---- EdgeColumn --------------------------------------------------------------

double EdgeColumn::raw(uint32_t meta_idx) const {
  return meta_idx < values.size() ? values[meta_idx] : std::nan("");
}

std::optional<json::Value> EdgeColumn::at(uint32_t meta_idx) const {
  if (meta_idx >= values.size()) return std::nullopt;
  const double v = values[meta_idx];
  if (std::isnan(v)) return std::nullopt;
  if (is_bool) return json::Value(v != 0);
  if (std::isinf(v)) return std::nullopt;
  constexpr double kTwo53 = 9007199254740992.0;
  if (std::trunc(v) == v && std::fabs(v) < kTwo53) {
    if (v >= 0) return json::Value(static_cast<uint64_t>(v));
    return json::Value(static_cast<long long>(v));
  }
  return json::Value(v);
}

// ---- MetaStore ---------------------------------------------------------------

struct MetaStore::FileState {
  File file;
  mmap::MmapView map;
  // Start of each text; text i ends where text i+1 starts, the last at `end`.
  std::vector<uint64_t> offsets;
  uint64_t end = 0;
};

MetaStore::MetaStore() = default;
MetaStore::MetaStore(MetaStore&&) noexcept = default;
MetaStore& MetaStore::operator=(MetaStore&&) noexcept = default;
MetaStore::~MetaStore() = default;

MetaStore MetaStore::open_file(const std::string& dir) {
  MetaStore m;
  m.kind_ = Kind::File;
  m.file_ = std::make_unique<FileState>();
  // The texts of earlier opens are never referenced again: start empty so the
  // file does not grow by a full copy of the metadata at every open.
  m.file_->file = File::create(join_path(dir, "edge_meta.bin"));
  return m;
}

size_t MetaStore::size() const {
  return kind_ == Kind::Memory ? values_.size() : file_->offsets.size();
}

uint64_t MetaStore::end() const { return kind_ == Kind::File ? file_->end : 0; }

uint32_t MetaStore::store(const json::Value& value) {
  if (size() >= kMaxMetaCount) {
    throw Error("too many edge metadata values in one session (limit " + std::to_string(kMaxMetaCount) + ")");
  }
  if (kind_ == Kind::Memory) {
    values_.push_back(value);
    return static_cast<uint32_t>(values_.size() - 1);
  }
  FileState& f = *file_;
  const std::string text = json::to_string(value);
  try {
    f.file.pwrite_all(text, f.end);
  } catch (const Error&) {
    throw FatalError("morvane: edge meta disk write failed");
  }
  f.offsets.push_back(f.end);
  f.end += text.size();
  return static_cast<uint32_t>(f.offsets.size() - 1);
}

std::optional<json::Value> MetaStore::get(uint32_t meta_idx) const {
  if (meta_idx & 0x80000000u) return std::nullopt;
  if (kind_ == Kind::Memory) {
    if (meta_idx >= values_.size()) return std::nullopt;
    return values_[meta_idx];
  }
  const FileState& f = *file_;
  if (meta_idx >= f.offsets.size()) return std::nullopt;
  const uint64_t off = f.offsets[meta_idx];
  const uint64_t stop = meta_idx + 1 < f.offsets.size() ? f.offsets[meta_idx + 1] : f.end;
  const uint64_t len = stop - off;
  if (len == 0) return std::nullopt;
  std::string buf;
  std::string_view text;
  if (stop <= f.map.size()) {
    text = f.map.view().substr(off, len);
  } else {
    buf.resize(len);
    try {
      if (f.file.pread(buf.data(), len, off) != len) return std::nullopt;
    } catch (const Error&) {
      return std::nullopt;
    }
    text = buf;
  }
  try {
    return json::parse(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

void MetaStore::remap() {
  if (kind_ != Kind::File) return;
  FileState& f = *file_;
  if (f.end == 0) {
    f.map = mmap::MmapView();
    return;
  }
  if (f.map.size() >= f.end) return;
  try {
    f.map = mmap::MmapView::map(f.file, static_cast<size_t>(f.end));
  } catch (const Error&) {
    f.map = mmap::MmapView();
  }
}

// ---- EdgeStore ---------------------------------------------------------------

EdgeStore EdgeStore::open_compact(const std::string& dir) {
  EdgeStore s;
  s.meta = MetaStore::open_file(dir);
  return s;
}

void EdgeStore::set_type_name(uint64_t edge_type, std::string_view name) {
  auto it = type_names.find(edge_type);
  if (it == type_names.end()) {
    type_names.emplace(edge_type, std::string(name));
  } else if (it->second != name) {
    it->second.assign(name);
  }
}

void EdgeStore::push(uint64_t from, uint64_t to, uint64_t edge_type, uint32_t m) {
  fwd[from].push_back(AdjEntry{to, edge_type, m});
  rev[to].push_back(AdjEntry{from, edge_type, m});
}

void EdgeStore::link(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name) {
  set_type_name(edge_type, type_name);
  push(from, to, edge_type, kNoMeta);
}

void EdgeStore::link_meta(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name,
                          const json::Value& value) {
  set_type_name(edge_type, type_name);
  const uint32_t m = meta.store(value);
  push(from, to, edge_type, m);
}

void EdgeStore::link_with_attrs(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name,
                                const std::vector<std::pair<std::string, ColVal>>& attrs, const json::Value* value) {
  set_type_name(edge_type, type_name);
  const uint32_t m = value != nullptr ? meta.store(*value) : meta.store(json::Value(nullptr));
  if (!attrs.empty()) {
    TypeColumns& cols = columns[edge_type];
    for (const auto& [name, v] : attrs) {
      auto it = cols.find(name);
      if (it == cols.end()) {
        it = cols.emplace(name, EdgeColumn{}).first;
        it->second.is_bool = v.is_bool();
      }
      auto& vals = it->second.values;
      if (m >= vals.size()) vals.resize(size_t{m} + 1, std::nan(""));
      vals[m] = v.as_f64();
    }
  }
  push(from, to, edge_type, m);
}

namespace {

template <typename Pred>
void erase_if(std::vector<AdjEntry>& list, Pred pred) {
  list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

}  // namespace

namespace {

// Erases the matching entries of one node's list; a list left empty goes
// with its map entry, so that edges added and removed again hold no memory.
template <typename Pred>
void erase_from_list(EdgeStore::AdjMap& map, uint64_t node, Pred&& pred) {
  auto it = map.find(node);
  if (it == map.end()) return;
  erase_if(it->second, pred);
  if (it->second.empty()) map.erase(it);
}

}  // namespace

void EdgeStore::unlink(uint64_t from, uint64_t to, uint64_t edge_type) {
  erase_from_list(fwd, from, [&](const AdjEntry& e) { return e.peer == to && e.edge_type == edge_type; });
  erase_from_list(rev, to, [&](const AdjEntry& e) { return e.peer == from && e.edge_type == edge_type; });
}

void EdgeStore::remove_node(uint64_t node) {
  auto drop_from = [node](AdjMap& map, const std::vector<AdjEntry>& list) {
    for (const AdjEntry& e : list) {
      erase_from_list(map, e.peer, [node](const AdjEntry& x) { return x.peer == node; });
    }
  };
  if (auto it = fwd.find(node); it != fwd.end()) {
    std::vector<AdjEntry> out = std::move(it->second);
    fwd.erase(it);
    drop_from(rev, out);
  }
  if (auto it = rev.find(node); it != rev.end()) {
    std::vector<AdjEntry> in = std::move(it->second);
    rev.erase(it);
    drop_from(fwd, in);
  }
}

std::optional<json::Value> EdgeStore::edge_meta(const AdjEntry& e) const { return meta.get(e.meta_idx); }

const EdgeColumn* EdgeStore::edge_column(uint64_t edge_type, std::string_view name) const {
  auto t = columns.find(edge_type);
  if (t == columns.end()) return nullptr;
  auto c = t->second.find(name);
  return c == t->second.end() ? nullptr : &c->second;
}

std::vector<std::pair<std::string_view, const EdgeColumn*>> EdgeStore::columns_for_type(uint64_t edge_type) const {
  std::vector<std::pair<std::string_view, const EdgeColumn*>> out;
  auto t = columns.find(edge_type);
  if (t == columns.end()) return out;
  out.reserve(t->second.size());
  for (const auto& [name, col] : t->second) out.emplace_back(name, &col);
  return out;
}

std::vector<std::pair<std::string, json::Value>> EdgeStore::edge_cols(const AdjEntry& e) const {
  std::vector<std::pair<std::string, json::Value>> out;
  auto t = columns.find(e.edge_type);
  if (t == columns.end()) return out;
  for (const auto& [name, col] : t->second) {
    if (auto v = col.at(e.meta_idx)) out.emplace_back(name, std::move(*v));
  }
  return out;
}

std::span<const AdjEntry> EdgeStore::out_edges(uint64_t node) const {
  auto it = fwd.find(node);
  if (it == fwd.end()) return {};
  return it->second;
}

std::span<const AdjEntry> EdgeStore::in_edges(uint64_t node) const {
  auto it = rev.find(node);
  if (it == rev.end()) return {};
  return it->second;
}

size_t EdgeStore::edge_count() const {
  size_t n = 0;
  for (const auto& [id, list] : fwd) n += list.size();
  return n;
}

}  // namespace morvane::storage::edgestore
