/*
 * Filters documents by a small fixed-size bit signature of their trigrams, then checks the stored
 * text against the LIKE pattern. Different trigrams can share a bit, so a passing signature is
 * only a hint and the matcher decides. search does both steps in one scan, while ilike_candidates
 * and verify offer them separately. entries_ holds the documents densely and by_id_ maps an id to
 * its slot, so the two must stay in step. extract_string_fields groups a payload's strings by
 * path, and build_gist_indexes makes one index per path.
 */
#include "text_index/gist.h"

#include "common/json.h"
#include "text_index/trigram.h"
#include "text_index/unicode.h"

namespace morvane::text_index::gist {
namespace {

void set_bit(Signature& sig, std::uint32_t key) {
  const std::uint32_t h = key % kSignatureBits;
  // The upper part of the position picks the 64-bit word and the low six bits the bit in it:
  // position 70 is bit 6 of word 1.
  sig[h >> 6] |= std::uint64_t{1} << (h & 63);
}

// True when every pattern bit is also set in the document: pattern 0110 is covered by 0111 but not
// by 0101. Only two words are compared, so a wider signature needs a change here.
bool covers(const Signature& doc, const Signature& pattern) {
  return (doc[0] & pattern[0]) == pattern[0] && (doc[1] & pattern[1]) == pattern[1];
}

// The pattern's signature; nullopt when it has no trigram.
std::optional<Signature> pattern_signature(std::string_view pattern) {
  std::vector<std::string> grams = trigram::dedup_trigrams(trigram::extract_pattern_trigrams(pattern));
  // Without trigrams there is nothing to filter by, and callers then let every entry through.
  if (grams.empty()) return std::nullopt;
  Signature sig{0, 0};
  for (const std::string& g : grams) set_bit(sig, trigram::trigram_key(g));
  return sig;
}

// Walks the value depth first with one shared path buffer, cut back to its mark after each child.
// An object a holding b with the array x, y yields a.b[0] and a.b[1]. Numbers, booleans and nulls
// add nothing.
void collect(const json::Value& v, bool top, std::string& path, std::uint64_t id, PathDocs& out) {
  switch (v.kind()) {
    case json::Kind::String:
      out[top ? std::string("<root>") : path].emplace_back(id, v.as_string());
      break;
    case json::Kind::Object:
      for (const auto& [key, member] : v.as_object()) {
        const std::size_t mark = path.size();
        if (!top) path.push_back('.');
        path.append(key);
        collect(member, false, path, id, out);
        path.resize(mark);
      }
      break;
    case json::Kind::Array: {
      const json::Array& items = v.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t mark = path.size();
        path.push_back('[');
        path.append(std::to_string(i));
        path.push_back(']');
        collect(items[i], false, path, id, out);
        path.resize(mark);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

GiSTIndex::Entry GiSTIndex::make_entry(std::uint64_t id, std::string_view text) {
  Entry e{id, Signature{0, 0}, unicode::match_form(text), std::string(), false};
  trigram::for_each_trigram_key(text, [&](std::uint32_t k) { set_bit(e.sig, k); });
  // The original is kept only when it differs from the match form, so other texts are stored once;
  // entry_matches reads the flag to pick the right copy.
  if (e.lowered != text) {
    e.original = std::string(text);
    e.differs = true;
  }
  return e;
}

void GiSTIndex::put_doc(std::uint64_t id, std::string_view text) {
  auto [it, fresh] = by_id_.try_emplace(id, static_cast<std::uint32_t>(entries_.size()));
  if (fresh) {
    entries_.push_back(make_entry(id, text));
    ++doc_count_;
  } else {
    // An existing id keeps its slot, so by_id_ needs no change and the count stays.
    entries_[it->second] = make_entry(id, text);
  }
}

void GiSTIndex::erase(std::uint64_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  // The last entry takes the freed slot; candidate order carries no meaning.
  const std::uint32_t slot = it->second;
  by_id_.erase(it);
  // When the freed slot is the last one, this step must be skipped, or the map would regain the
  // erased id. Otherwise, with ids 5, 6, 7, erasing 5 moves 7 into slot 0 and points its map entry
  // there.
  if (slot + 1 != entries_.size()) {
    entries_[slot] = std::move(entries_.back());
    by_id_[entries_[slot].id] = slot;
  }
  entries_.pop_back();
  if (doc_count_ > 0) --doc_count_;
}

GiSTIndex GiSTIndex::build(std::string field, std::span<const TextDoc> docs) {
  GiSTIndex idx;
  idx.field_ = std::move(field);
  idx.entries_.reserve(docs.size());
  for (const auto& [id, text] : docs) {
    Entry e = make_entry(id, text);
    auto [it, fresh] = idx.by_id_.try_emplace(id, static_cast<std::uint32_t>(idx.entries_.size()));
    if (fresh) {
      idx.entries_.push_back(std::move(e));
    } else {
      // For a repeated id the last text wins, in the slot of the first.
      idx.entries_[it->second] = std::move(e);
    }
    ++idx.doc_count_;
  }
  return idx;
}

// The pointer leads into entries_, so it holds only until the next put_doc or erase.
const Signature* GiSTIndex::signature(std::uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &entries_[it->second].sig;
}

// Returns the match form, not the original text; the pointer has the same short lifetime as the
// one from signature.
const std::string* GiSTIndex::text(std::uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &entries_[it->second].lowered;
}

std::vector<std::uint64_t> GiSTIndex::ilike_candidates(std::string_view pattern,
                                                       std::optional<std::size_t> limit) const {
  std::vector<std::uint64_t> out;
  const std::size_t cap = limit.value_or(SIZE_MAX);
  std::optional<Signature> sig = pattern_signature(pattern);
  for (const Entry& e : entries_) {
    // The limit counts unchecked candidates, so a small one can cut off real matches that lie
    // further on.
    if (out.size() >= cap) break;
    if (!sig || covers(e.sig, *sig)) out.push_back(e.id);
  }
  return out;
}

bool GiSTIndex::entry_matches(const Entry& e, const query::LikeMatcher& m) {
  // The stored form is already prepared, so a case-insensitive match need not convert the text for
  // each query.
  if (m.case_insensitive()) return m.matches_lowered(e.lowered);
  return m.matches(e.differs ? e.original : e.lowered);
}

std::vector<std::uint64_t> GiSTIndex::verify(const std::vector<std::uint64_t>& candidates,
                                             std::string_view pattern, std::optional<std::size_t> limit,
                                             bool case_insensitive) const {
  std::vector<std::uint64_t> out;
  const std::size_t cap = limit.value_or(SIZE_MAX);
  query::LikeMatcher m(pattern, case_insensitive);
  for (std::uint64_t id : candidates) {
    if (out.size() >= cap) break;
    // Such a pattern accepts candidates without a lookup, so ids absent from the index are
    // returned too; for other patterns they are dropped.
    if (m.matches_everything()) {
      out.push_back(id);
      continue;
    }
    auto it = by_id_.find(id);
    if (it != by_id_.end() && entry_matches(entries_[it->second], m)) out.push_back(id);
  }
  return out;
}

// The limit counts confirmed matches, so unlike in ilike_candidates it does not hide matches
// behind false candidates.
std::vector<std::uint64_t> GiSTIndex::search(std::string_view pattern, bool case_insensitive,
                                             std::optional<std::size_t> limit) const {
  std::vector<std::uint64_t> out;
  const std::size_t cap = limit.value_or(SIZE_MAX);
  std::optional<Signature> sig = pattern_signature(pattern);
  query::LikeMatcher m(pattern, case_insensitive);
  for (const Entry& e : entries_) {
    if (out.size() >= cap) break;
    // The cheap signature test comes first and spares the text comparison for entries that lack a
    // pattern bit.
    if (sig && !covers(e.sig, *sig)) continue;
    if (entry_matches(e, m)) out.push_back(e.id);
  }
  return out;
}

// Appends to out, so calling it for many payloads gathers their strings before the indexes are
// built.
void extract_string_fields(const json::Value& payload, std::uint64_t id, PathDocs& out) {
  std::string path;
  collect(payload, true, path, id, out);
}

GistRegistry build_gist_indexes(const PathDocs& docs) {
  GistRegistry out;
  for (const auto& [path, list] : docs) out.emplace(path, GiSTIndex::build(path, list));
  return out;
}

}  // namespace morvane::text_index::gist
