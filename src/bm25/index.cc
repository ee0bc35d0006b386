#include "bm25/index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "absl/strings/string_view.h"
#include "bm25/tokenizer.h"

namespace morvane::bm25::index {
namespace {

// The build's own term dictionary hashes with abseil's string hash, which
// is quicker on short keys than the standard one StringHash falls back to.
struct BuildHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
  }
};

// Calls fn once for each distinct token of a query, in query order.
template <typename Fn>
void for_each_query_token(std::string_view query, const Fn& fn) {
  std::vector<std::string> seen;
  tokenizer::for_each_token(query, [&](std::string_view tok) {
    if (std::find(seen.begin(), seen.end(), tok) != seen.end()) return;
    seen.emplace_back(tok);
    fn(seen.back());
  });
}

// Appends one encoded list (count header, then the postings) at the next
// multiple of 8 of the blob.
dict::TermEntry append_list(std::vector<std::uint8_t>& blob, std::uint32_t count,
                            std::span<const std::uint8_t> bytes) {
  blob.resize((blob.size() + 7) & ~std::size_t{7}, 0);
  dict::TermEntry entry{blob.size(), static_cast<std::uint32_t>(4 + bytes.size())};
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  blob.insert(blob.end(), bytes.begin(), bytes.end());
  return entry;
}

}  // namespace

// One term's postings over the blob's live documents and the waiting ones,
// in ascending doc order. A document is live in at most one of the two.
class Bm25Index::TermCursor {
 public:
  TermCursor(std::span<const std::uint8_t> base, const PendingList* pending,
             const absl::flat_hash_set<std::uint64_t>& dead)
      : base_(base), dead_(dead.empty() ? nullptr : &dead) {
    static const PendingList kNone;
    const PendingList& p = pending ? *pending : kNone;
    it_ = p.begin();
    end_ = p.end();
    base_ready_ = advance_base();
  }

  // Live documents holding the term.
  std::uint64_t df() const {
    std::uint64_t n = static_cast<std::uint64_t>(std::distance(it_, end_));
    if (dead_ == nullptr) return n + base_.count();
    // Walk a copy of the blob's list, which the search reads anyway.
    TermCursor copy = *this;
    if (!copy.base_ready_) return n;
    do ++n;
    while (copy.advance_base());
    return n;
  }

  bool next() {
    if (base_ready_ && (it_ == end_ || base_.doc() < it_->first)) {
      doc_ = base_.doc();
      tf_ = base_.tf();
      base_ready_ = advance_base();
      return true;
    }
    if (it_ == end_) return false;
    doc_ = it_->first;
    tf_ = it_->second;
    ++it_;
    return true;
  }
  std::uint64_t doc() const { return doc_; }
  std::uint32_t tf() const { return tf_; }

 private:
  bool advance_base() {
    while (base_.next()) {
      if (dead_ == nullptr || !dead_->contains(base_.doc())) return true;
    }
    return false;
  }

  postings::PostingCursor base_;
  const absl::flat_hash_set<std::uint64_t>* dead_;
  PendingList::const_iterator it_, end_;
  bool base_ready_ = false;
  std::uint64_t doc_ = 0;
  std::uint32_t tf_ = 0;
};

Bm25Index Bm25Index::build(std::string field, std::span<const TextDoc> docs) {
  Bm25Index idx;
  idx.field_ = std::move(field);
  const std::size_t n = docs.size();
  idx.doc_lengths_.assign(n, 0);

  // Visit documents in ascending id order (ties in input order) so that
  // every posting list comes out in doc order and needs no sort.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  const auto by_id = [&](std::uint32_t a, std::uint32_t b) { return docs[a].first < docs[b].first; };
  if (!std::is_sorted(order.begin(), order.end(), by_id)) std::stable_sort(order.begin(), order.end(), by_id);

  // First pass: each id group's distinct terms with their frequencies, one
  // flat run of postings per group, and each term's posting count. Spreading
  // postings over one growing list per term instead costs a cache miss or
  // two per posting once the dictionary outgrows the cache.
  struct TermState {
    std::uint32_t last_group = 0;  // 1 + the last group holding the term
    std::uint32_t tf = 0;          // occurrences in that group
    std::uint32_t postings = 0;
  };
  struct GroupPosting {
    std::uint32_t term;
    std::uint32_t tf;
  };
  absl::flat_hash_map<std::string, std::uint32_t, BuildHash, StringEq> term_ids;
  std::vector<TermState> states;
  std::vector<GroupPosting> flat;
  std::vector<std::uint64_t> group_ids;
  std::vector<std::size_t> group_ends;  // end of each group's run in `flat`
  std::vector<std::uint32_t> group_terms;  // the current group's distinct terms
  group_ids.reserve(n);
  group_ends.reserve(n);
  idx.by_id_.reserve(n);
  idx.doc_index_.reserve(n);
  std::uint64_t total = 0;

  for (std::size_t g = 0; g < n;) {
    const std::uint64_t id = docs[order[g]].first;
    const auto group = static_cast<std::uint32_t>(group_ids.size()) + 1;
    std::size_t g_end = g;
    group_terms.clear();
    for (; g_end < n && docs[order[g_end]].first == id; ++g_end) {
      const std::uint32_t ord = order[g_end];
      std::size_t len = tokenizer::for_each_token(docs[ord].second, [&](std::string_view tok) {
        auto it = term_ids.find(tok);
        if (it == term_ids.end()) {
          it = term_ids.emplace(std::string(tok), static_cast<std::uint32_t>(states.size())).first;
          states.emplace_back();
        }
        TermState& st = states[it->second];
        if (st.last_group != group) {
          st.last_group = group;
          st.tf = 0;
          group_terms.push_back(it->second);
        }
        ++st.tf;
      });
      idx.doc_lengths_[ord] = static_cast<std::uint32_t>(std::min<std::size_t>(len, UINT32_MAX));
      total += len;
    }
    for (std::uint32_t t : group_terms) {
      TermState& st = states[t];
      flat.push_back(GroupPosting{t, st.tf});
      ++st.postings;
    }
    group_ids.push_back(id);
    group_ends.push_back(flat.size());
    // The last ordinal of a repeated id wins, as in input order.
    const std::uint32_t last_ord = order[g_end - 1];
    idx.doc_index_[id] = last_ord;
    idx.by_id_.push_back(IdSlot{id, idx.doc_lengths_[last_ord], 1});
    g = g_end;
  }
  std::vector<std::uint32_t>().swap(order);

  idx.doc_count_ = n;
  idx.total_len_ = total;

  // Second pass: the postings regrouped by term (a counting sort), each
  // term's run in ascending group order and so in doc order. The doc id goes
  // along rather than the group, which would be looked up out of order.
  std::vector<std::size_t> term_start(states.size() + 1, 0);
  for (std::size_t t = 0; t < states.size(); ++t) term_start[t + 1] = term_start[t] + states[t].postings;
  std::vector<std::uint64_t> term_docs(flat.size());
  std::vector<std::uint32_t> term_tfs(flat.size());
  {
    std::vector<std::size_t> next(term_start.begin(), term_start.end() - 1);
    std::size_t k = 0;
    for (std::size_t grp = 0; grp < group_ends.size(); ++grp) {
      const std::uint64_t id = group_ids[grp];
      for (; k < group_ends[grp]; ++k) {
        const std::size_t at = next[flat[k].term]++;
        term_docs[at] = id;
        term_tfs[at] = flat[k].tf;
      }
    }
  }
  std::vector<GroupPosting>().swap(flat);

  // The blob: lists in bytewise order of their terms, encoded in place.
  std::vector<std::pair<std::string_view, std::uint32_t>> sorted;
  sorted.reserve(term_ids.size());
  for (const auto& [term, tid] : term_ids) sorted.emplace_back(term, tid);
  std::sort(sorted.begin(), sorted.end());
  idx.postings_.reserve(sorted.size() * 8 + term_docs.size() * 3);
  idx.terms_.reserve(sorted.size());
  std::vector<std::uint8_t>& blob = idx.postings_;
  for (const auto& [term, tid] : sorted) {
    blob.resize((blob.size() + 7) & ~std::size_t{7}, 0);
    const std::size_t at = blob.size();
    const std::uint32_t count = states[tid].postings;
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    std::uint64_t last = 0;
    for (std::size_t k = term_start[tid]; k < term_start[tid + 1]; ++k) {
      const std::uint64_t doc = term_docs[k];
      postings::put_varint(blob, doc - last);
      postings::put_varint(blob, term_tfs[k]);
      last = doc;
    }
    idx.terms_.emplace(std::string(term), dict::TermEntry{at, static_cast<std::uint32_t>(blob.size() - at)});
  }
  return idx;
}

std::span<const std::uint8_t> Bm25Index::list_bytes(const dict::TermEntry& entry) const {
  const std::uint64_t size = postings_.size();
  if (entry.offset >= size || entry.len > size - entry.offset || entry.len < 4) return {};
  return {postings_.data() + entry.offset, entry.len};
}

std::vector<postings::Posting> Bm25Index::get_postings(const dict::TermEntry& entry) const {
  std::vector<postings::Posting> out;
  std::span<const std::uint8_t> bytes = list_bytes(entry);
  if (bytes.empty()) return out;
  postings::PostingCursor cur(bytes);
  // The header count only sizes the result; each posting takes 2 bytes or more.
  out.reserve(std::min<std::size_t>(cur.count(), bytes.size() / 2));
  while (cur.next()) out.push_back(postings::Posting{cur.doc(), cur.tf()});
  return out;
}

void Bm25Index::put(std::uint64_t id, std::string_view text) {
  erase(id);
  // Term frequencies of the text (a token may live in the tokenizer's own
  // buffer only while the callback runs).
  absl::flat_hash_map<std::string, std::uint32_t, StringHash, StringEq> tf;
  const std::size_t len = tokenizer::for_each_token(text, [&](std::string_view tok) {
    auto it = tf.find(tok);
    if (it == tf.end()) it = tf.emplace(std::string(tok), 0).first;
    ++it->second;
  });
  PendingDoc doc;
  doc.length = static_cast<std::uint32_t>(std::min<std::size_t>(len, UINT32_MAX));
  doc.terms.reserve(tf.size());
  for (auto& [term, n] : tf) {
    auto it = pending_terms_.find(term);
    if (it == pending_terms_.end()) it = pending_terms_.try_emplace(term).first;
    it->second.emplace(id, n);
    doc.terms.push_back(term);
  }
  total_len_ += doc.length;
  ++doc_count_;
  pending_docs_.emplace(id, std::move(doc));
  maybe_fold();
}

bool Bm25Index::erase(std::uint64_t id) {
  if (auto p = pending_docs_.find(id); p != pending_docs_.end()) {
    for (const std::string& term : p->second.terms) {
      auto it = pending_terms_.find(term);
      it->second.erase(id);
      if (it->second.empty()) pending_terms_.erase(it);
    }
    total_len_ = total_len_ >= p->second.length ? total_len_ - p->second.length : 0;
    doc_count_ = doc_count_ > 0 ? doc_count_ - 1 : 0;
    pending_docs_.erase(p);
    return true;
  }
  auto it = doc_index_.find(id);
  if (it == doc_index_.end()) return false;
  const std::uint32_t dl = doc_lengths_[it->second];
  total_len_ = total_len_ >= dl ? total_len_ - dl : 0;
  doc_count_ = doc_count_ > 0 ? doc_count_ - 1 : 0;
  doc_index_.erase(it);
  auto slot = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                               [](const IdSlot& s, std::uint64_t v) { return s.id < v; });
  if (slot != by_id_.end() && slot->id == id) slot->live = 0;
  dead_.insert(id);
  maybe_fold();
  return true;
}

void Bm25Index::maybe_fold() {
  // Waiting and dead documents slow searches down a little (ordered maps,
  // a probe per posting); folding them costs a pass over the blob. An
  // eighth of the blob's documents bounds both.
  const std::size_t changed = pending_docs_.size() + dead_.size();
  if (changed > std::max<std::size_t>(1024, by_id_.size() / 8)) fold();
}

void Bm25Index::fold() {
  if (pending_docs_.empty() && dead_.empty()) return;
  // Documents: the live ones of the blob and the waiting ones, by id; the
  // ordinal of each is now its place in that order.
  std::vector<IdSlot> ids;
  ids.reserve(by_id_.size() - std::min(by_id_.size(), dead_.size()) + pending_docs_.size());
  for (const IdSlot& s : by_id_) {
    if (s.live) ids.push_back(s);
  }
  const std::size_t from_blob = ids.size();
  for (const auto& [id, doc] : pending_docs_) ids.push_back(IdSlot{id, doc.length, 1});
  std::sort(ids.begin() + static_cast<std::ptrdiff_t>(from_blob), ids.end(),
            [](const IdSlot& a, const IdSlot& b) { return a.id < b.id; });
  std::inplace_merge(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(from_blob), ids.end(),
                     [](const IdSlot& a, const IdSlot& b) { return a.id < b.id; });

  // Terms of either part, in bytewise order as the build lays them out.
  std::vector<std::string_view> names;
  names.reserve(terms_.size() + pending_terms_.size());
  for (const auto& [term, entry] : terms_) names.push_back(term);
  for (const auto& [term, list] : pending_terms_) {
    if (!terms_.contains(term)) names.push_back(term);
  }
  std::sort(names.begin(), names.end());

  std::vector<std::uint8_t> blob;
  blob.reserve(postings_.size() + pending_docs_.size() * 16);
  TermMap terms;
  terms.reserve(names.size());
  std::vector<std::uint8_t> bytes;
  for (std::string_view term : names) {
    auto b = terms_.find(term);
    auto p = pending_terms_.find(term);
    TermCursor cur(b == terms_.end() ? std::span<const std::uint8_t>() : list_bytes(b->second),
                   p == pending_terms_.end() ? nullptr : &p->second, dead_);
    bytes.clear();
    std::uint32_t count = 0;
    std::uint64_t last = 0;
    while (cur.next()) {
      postings::put_varint(bytes, cur.doc() - last);
      postings::put_varint(bytes, cur.tf());
      last = cur.doc();
      ++count;
    }
    // A term no live document holds is not in a fresh build either.
    if (count > 0) terms.emplace(std::string(term), append_list(blob, count, bytes));
  }

  doc_index_.clear();
  doc_index_.reserve(ids.size());
  doc_lengths_.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    doc_index_.emplace(ids[i].id, static_cast<std::uint32_t>(i));
    doc_lengths_[i] = ids[i].length;
  }
  by_id_ = std::move(ids);
  postings_ = std::move(blob);
  terms_ = std::move(terms);
  pending_docs_.clear();
  pending_terms_.clear();
  dead_.clear();
}

template <typename Fn>
void Bm25Index::for_each_query_term(std::string_view query, const Fn& fn) const {
  for_each_query_token(query, [&](std::string_view tok) {
    auto it = terms_.find(tok);
    const PendingList* pending = nullptr;
    if (!pending_terms_.empty()) {
      if (auto p = pending_terms_.find(tok); p != pending_terms_.end()) pending = &p->second;
    }
    if (it == terms_.end() && pending == nullptr) return;
    fn(TermCursor(it == terms_.end() ? std::span<const std::uint8_t>() : list_bytes(it->second), pending, dead_));
  });
}

template <typename Take>
void Bm25Index::for_each_match(std::string_view query, const Take& take,
                               const std::span<const std::uint64_t>* among) const {
  struct QueryTerm {
    TermCursor cur;
    double idf;
    bool active;
  };
  std::vector<QueryTerm> qterms;
  const double n_docs = static_cast<double>(doc_count_);
  for_each_query_term(query, [&](const TermCursor& cur) {
    const double df = static_cast<double>(cur.df());
    double idf = std::log(((n_docs - df) + 0.5) / (df + 0.5) + 1.0);
    if (!(idf >= 0.0)) idf = 0.0;  // negative or NaN
    qterms.push_back(QueryTerm{cur, idf, true});
  });
  if (qterms.empty() || (doc_index_.empty() && pending_docs_.empty())) return;
  const double avgdl = avg_doc_len();

  for (QueryTerm& q : qterms) q.active = q.cur.next();

  std::size_t slot = 0;
  std::size_t wanted = 0;  // the first id of `among` not yet passed
  const std::size_t n_ids = by_id_.size();
  for (;;) {
    // The smallest current doc over the lists: lists are in doc order, so
    // each document's whole score is summed in one step.
    bool any = false;
    std::uint64_t doc = 0;
    for (const QueryTerm& q : qterms) {
      if (q.active && (!any || q.cur.doc() < doc)) {
        doc = q.cur.doc();
        any = true;
      }
    }
    if (!any) break;
    if (among) {
      while (wanted < among->size() && (*among)[wanted] < doc) ++wanted;
      if (wanted == among->size()) break;
      if ((*among)[wanted] != doc) {
        // The documents before the next wanted one are passed over unscored.
        const std::uint64_t next = (*among)[wanted];
        for (QueryTerm& q : qterms)
          while (q.active && q.cur.doc() < next) q.active = q.cur.next();
        continue;
      }
    }
    bool live = false;
    double dl = 0.0;
    const auto pending = pending_docs_.empty() ? pending_docs_.end() : pending_docs_.find(doc);
    if (pending != pending_docs_.end()) {
      live = true;
      dl = static_cast<double>(pending->second.length);
    } else {
      // Gallop forward in the id array to this doc.
      if (slot < n_ids && by_id_[slot].id < doc) {
        std::size_t lo = slot, step = 1, hi = slot + 1;
        while (hi < n_ids && by_id_[hi].id < doc) {
          lo = hi;
          step *= 2;
          hi = slot + step;
        }
        hi = std::min(hi, n_ids);
        slot = static_cast<std::size_t>(
            std::lower_bound(by_id_.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                             by_id_.begin() + static_cast<std::ptrdiff_t>(hi), doc,
                             [](const IdSlot& s, std::uint64_t v) { return s.id < v; }) -
            by_id_.begin());
      }
      live = slot < n_ids && by_id_[slot].id == doc && by_id_[slot].live;
      if (live) dl = static_cast<double>(by_id_[slot].length);
    }
    double score = 0.0;
    for (QueryTerm& q : qterms) {
      if (!q.active || q.cur.doc() != doc) continue;
      if (live) {
        const double tf = static_cast<double>(q.cur.tf());
        const double denominator = ((dl * 0.75) / avgdl + 0.25) * 1.2 + tf;
        score += ((tf * 2.2) * q.idf) / denominator;
      }
      q.active = q.cur.next();
    }
    if (live) take(Bm25Hit{doc, score});
  }
}

std::vector<Bm25Hit> Bm25Index::search(std::string_view query, std::size_t k) const {
  std::vector<Bm25Hit> hits;
  if (k == 0) return hits;
  // Keep the best k in a min-heap on score.
  auto worse = [](const Bm25Hit& a, const Bm25Hit& b) { return a.score > b.score; };
  for_each_match(query, [&](const Bm25Hit& hit) {
    if (hits.size() < k) {
      hits.push_back(hit);
      std::push_heap(hits.begin(), hits.end(), worse);
    } else if (hit.score > hits.front().score) {
      std::pop_heap(hits.begin(), hits.end(), worse);
      hits.back() = hit;
      std::push_heap(hits.begin(), hits.end(), worse);
    }
  });
  std::sort_heap(hits.begin(), hits.end(), worse);
  return hits;
}

std::vector<Bm25Hit> Bm25Index::matches(std::string_view query) const {
  std::vector<Bm25Hit> hits;
  for_each_match(query, [&](const Bm25Hit& hit) { hits.push_back(hit); });
  return hits;
}

std::vector<Bm25Hit> Bm25Index::matches_among(std::string_view query, std::span<const std::uint64_t> ids) const {
  std::vector<Bm25Hit> hits;
  if (ids.empty()) return hits;
  for_each_match(query, [&](const Bm25Hit& hit) { hits.push_back(hit); }, &ids);
  return hits;
}

std::uint64_t Bm25Index::match_bound(std::string_view query) const {
  std::uint64_t n = 0;
  for_each_query_term(query, [&](const TermCursor& cur) { n += cur.df(); });
  return n;
}

std::vector<std::uint64_t> Bm25Index::posting_ids(std::string_view query) const {
  std::vector<std::uint64_t> ids;
  for_each_query_term(query, [&](TermCursor cur) {
    while (cur.next()) ids.push_back(cur.doc());
  });
  return ids;
}

}  // namespace morvane::bm25::index
