#include "bm25/index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "bm25/tokenizer.h"

namespace morvane::bm25::index {
namespace {

// A term's posting list while it is being built: documents arrive in
// ascending id order, so the list is delta-encoded as it grows.
struct ListBuilder {
  std::vector<std::uint8_t> bytes;
  std::uint32_t count = 0;
  std::uint64_t last_doc = 0;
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

}  // namespace

Bm25Index Bm25Index::build(std::string field, std::span<const TextDoc> docs) {
  Bm25Index idx;
  idx.field_ = std::move(field);
  const std::size_t n = docs.size();
  idx.doc_lengths_.assign(n, 0);

  // Visit documents in ascending id order (ties in input order) so that
  // every posting list grows in doc order and needs no sort.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return docs[a].first < docs[b].first; });

  absl::flat_hash_map<std::string, std::uint32_t, StringHash, StringEq> term_ids;
  std::vector<ListBuilder> lists;
  std::vector<std::uint32_t> doc_terms;  // term ids of one id group, repeats kept
  std::uint64_t total = 0;

  for (std::size_t g = 0; g < n;) {
    const std::uint64_t id = docs[order[g]].first;
    std::size_t g_end = g;
    doc_terms.clear();
    for (; g_end < n && docs[order[g_end]].first == id; ++g_end) {
      const std::uint32_t ord = order[g_end];
      std::size_t len = tokenizer::for_each_token(docs[ord].second, [&](std::string_view tok) {
        auto it = term_ids.find(tok);
        if (it == term_ids.end()) {
          it = term_ids.emplace(std::string(tok), static_cast<std::uint32_t>(lists.size())).first;
          lists.emplace_back();
        }
        doc_terms.push_back(it->second);
      });
      idx.doc_lengths_[ord] = static_cast<std::uint32_t>(std::min<std::size_t>(len, UINT32_MAX));
      total += len;
    }
    // Term frequencies of this id (summed over repeats of the id).
    std::sort(doc_terms.begin(), doc_terms.end());
    for (std::size_t i = 0; i < doc_terms.size();) {
      std::size_t j = i;
      while (j < doc_terms.size() && doc_terms[j] == doc_terms[i]) ++j;
      ListBuilder& lb = lists[doc_terms[i]];
      postings::put_varint(lb.bytes, id - lb.last_doc);
      postings::put_varint(lb.bytes, j - i);
      lb.last_doc = id;
      ++lb.count;
      i = j;
    }
    // The last ordinal of a repeated id wins, as in input order.
    const std::uint32_t last_ord = order[g_end - 1];
    idx.doc_index_[id] = last_ord;
    idx.by_id_.push_back(IdSlot{id, idx.doc_lengths_[last_ord], 1});
    g = g_end;
  }

  idx.doc_count_ = n;
  idx.total_len_ = total;
  idx.avg_doc_len_ = n == 0 ? 1.0 : static_cast<double>(total) / static_cast<double>(n);

  std::vector<std::pair<std::string_view, std::uint32_t>> sorted;
  sorted.reserve(term_ids.size());
  std::size_t blob = 0;
  for (const auto& [term, tid] : term_ids) {
    sorted.emplace_back(term, tid);
    blob += 8 + 4 + lists[tid].bytes.size();
  }
  std::sort(sorted.begin(), sorted.end());
  idx.postings_.reserve(blob);
  idx.terms_.reserve(sorted.size());
  for (const auto& [term, tid] : sorted) {
    ListBuilder& lb = lists[tid];
    idx.postings_.resize((idx.postings_.size() + 7) & ~std::size_t{7}, 0);
    dict::TermEntry entry{idx.postings_.size(), static_cast<std::uint32_t>(4 + lb.bytes.size())};
    for (int i = 0; i < 4; ++i) idx.postings_.push_back(static_cast<std::uint8_t>(lb.count >> (8 * i)));
    idx.postings_.insert(idx.postings_.end(), lb.bytes.begin(), lb.bytes.end());
    std::vector<std::uint8_t>().swap(lb.bytes);
    idx.terms_.emplace(std::string(term), entry);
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

bool Bm25Index::erase(std::uint64_t id) {
  auto it = doc_index_.find(id);
  if (it == doc_index_.end()) return false;
  const std::uint32_t dl = doc_lengths_[it->second];
  total_len_ = total_len_ >= dl ? total_len_ - dl : 0;
  doc_count_ = doc_count_ > 0 ? doc_count_ - 1 : 0;
  doc_index_.erase(it);
  auto slot = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                               [](const IdSlot& s, std::uint64_t v) { return s.id < v; });
  if (slot != by_id_.end() && slot->id == id) slot->live = 0;
  return true;
}

template <typename Take>
void Bm25Index::for_each_match(std::string_view query, const Take& take,
                               const std::span<const std::uint64_t>* among) const {
  struct QueryTerm {
    postings::PostingCursor cur;
    double idf;
    bool active;
  };
  std::vector<QueryTerm> qterms;
  const double n_docs = static_cast<double>(doc_count_);
  for_each_query_token(query, [&](std::string_view tok) {
    auto it = terms_.find(tok);
    if (it == terms_.end()) return;
    postings::PostingCursor cur(list_bytes(it->second));
    const double df = static_cast<double>(cur.count());
    double idf = std::log(((n_docs - df) + 0.5) / (df + 0.5) + 1.0);
    if (!(idf >= 0.0)) idf = 0.0;  // negative or NaN
    qterms.push_back(QueryTerm{cur, idf, true});
  });
  if (qterms.empty() || doc_index_.empty()) return;
  const double avgdl =
      doc_count_ == 0 ? 1.0 : static_cast<double>(total_len_) / static_cast<double>(doc_count_);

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
    const bool live = slot < n_ids && by_id_[slot].id == doc && by_id_[slot].live;
    const double dl = live ? static_cast<double>(by_id_[slot].length) : 0.0;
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
  for_each_query_token(query, [&](std::string_view tok) {
    if (auto it = terms_.find(tok); it != terms_.end()) n += postings::PostingCursor(list_bytes(it->second)).count();
  });
  return n;
}

std::vector<std::uint64_t> Bm25Index::posting_ids(std::string_view query) const {
  std::vector<std::uint64_t> ids;
  for_each_query_token(query, [&](std::string_view tok) {
    auto it = terms_.find(tok);
    if (it == terms_.end()) return;
    postings::PostingCursor cur(list_bytes(it->second));
    ids.reserve(ids.size() + cur.count());
    while (cur.next()) ids.push_back(cur.doc());
  });
  return ids;
}

}  // namespace morvane::bm25::index
