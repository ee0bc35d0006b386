// JSON form of an HNSW graph, as the snapshot stores it (the "graph" member
// of an HNSW record). Members in this order:
//   "m"           integer
//   "m_max0"      integer
//   "level_mult"  number, shortest text that reads back to the same f64
//   "nodes"       object: key = node id as a decimal string, value = one
//                 array of neighbour ids per layer, layer 0 first
//   "entry_point" [node id, top layer] or null
// Ids are read and written as exact u64 tokens. The reader takes the members
// in any order (unknown ones skipped, a repeated one refused) or an array of
// the five values in order; "entry_point" may be absent.
#include <charconv>

#include "common/json_record.h"
#include "vector/hnsw.h"

namespace morvane::vector::hnsw {
namespace {

constexpr json::Field kFields[] = {
    {"m"}, {"m_max0"}, {"level_mult"}, {"nodes"}, {"entry_point", json::Need::Optional},
};

uint64_t key_to_u64(const json::RawValue& obj, size_t i) {
  const std::string& k = obj.key(i);
  uint64_t v = 0;
  const char* end = k.data() + k.size();
  auto [p, ec] = std::from_chars(k.data(), end, v);
  if (k.empty() || ec != std::errc() || p != end) {
    std::string shown;
    json::write_string(shown, k);
    throw JsonError("invalid type: string " + shown + ", expected u64" +
                    json::position_text(obj.source_text(), obj.key_end_offset(i)));
  }
  return v;
}

}  // namespace

void HnswGraph::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.u64("m", m_).u64("m_max0", m_max0_).f64("level_mult", level_mult_);
  std::string& o = w.key("nodes");
  o.push_back('{');
  bool first = true;
  for (uint32_t s = 0; s < ids_.size(); ++s) {
    if (!present(s)) continue;
    if (!first) o.push_back(',');
    first = false;
    o.push_back('"');
    json::write_u64(o, ids_[s]);
    o += "\":[";
    for (int64_t l = 0; l <= levels_[s]; ++l) {
      if (l > 0) o.push_back(',');
      o.push_back('[');
      bool first_id = true;
      for (uint32_t x : links(s, static_cast<size_t>(l))) {
        if (!first_id) o.push_back(',');
        first_id = false;
        json::write_u64(o, ids_[x]);
      }
      o.push_back(']');
    }
    o.push_back(']');
  }
  o.push_back('}');
  if (entry_) {
    std::string& e = w.key("entry_point");
    e.push_back('[');
    json::write_u64(e, entry_->first);
    e.push_back(',');
    json::write_u64(e, entry_->second);
    e.push_back(']');
  } else {
    w.null("entry_point");
  }
  w.finish();
}

std::string HnswGraph::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

HnswGraph HnswGraph::read_json(const json::RawValue& v) {
  uint64_t m = 0, m_max0 = 0;
  double level_mult = 0;
  const json::RawValue* nodes = nullptr;
  std::optional<std::pair<uint64_t, uint64_t>> entry;
  json::read_struct(v, "struct HnswGraph", kFields, [&](size_t i, const json::RawValue& f) {
    switch (i) {
      case 0: m = f.to_u64(); break;
      case 1: m_max0 = f.to_u64(); break;
      case 2: level_mult = f.to_f64(); break;
      case 3:
        // Checked in reading order; decoded once the parameters are known.
        f.expect_object();
        for (size_t k = 0; k < f.size(); ++k) {
          key_to_u64(f, k);
          const auto& layers = f[k].expect_array();
          for (const auto& layer : layers.items()) {
            layer.expect_array();
            for (const auto& id : layer.items()) id.to_u64();
          }
        }
        nodes = &f;
        break;
      case 4:
        if (!f.is_null()) {
          const auto& t = f.expect_tuple(2);
          entry = std::pair<uint64_t, uint64_t>{t[0].to_u64(), t[1].to_u64()};
        }
        break;
    }
  });
  HnswGraph g = with_params(m, m_max0, level_mult);
  std::vector<std::vector<uint64_t>> lists;
  for (size_t k = 0; k < nodes->size(); ++k) {
    const auto& layers = (*nodes)[k];
    lists.assign(layers.size(), {});
    for (size_t l = 0; l < layers.size(); ++l) {
      lists[l].reserve(layers[l].size());
      for (const auto& id : layers[l].items()) lists[l].push_back(id.to_u64());
    }
    // A node id given twice keeps its last lists.
    g.set_node(key_to_u64(*nodes, k), lists);
  }
  g.set_entry_point(entry);
  return g;
}

HnswGraph HnswGraph::from_json(std::string_view text) {
  const json::RawDocument doc = json::RawDocument::parse(text);
  return read_json(doc.root());
}

}  // namespace morvane::vector::hnsw
