#include "query/read/member_order.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>

#include "common/interrupt.h"

namespace morvane::query {
namespace {

// Below one id in this many members, ids are sorted by place.
constexpr size_t kFewForPlaces = 8;

}  // namespace

// A seed's rows come in the general road's order, not the index's key order.
void in_member_order(const core::ReadView& db, uint64_t cid, std::vector<uint64_t>& ids) {
  if (ids.size() < 2) return;
  const std::vector<uint64_t>* members = db.collection_members(cid);
  if (!members) {
    ids.clear();
    return;
  }
  InterruptPoll poll;
  // Few ids are put in order by their places in the members (found by
  // reading the member list for the first reads, then from a map the engine
  // keeps between reads), marked in a bitmap of the places, so a
  // narrow range costs its own size and a sixty-fourth of the collection's
  // rather than a pass over every member.
  if (ids.size() * kFewForPlaces < members->size()) {
    std::vector<size_t> places;
    db.member_places(cid, ids, places);
    places.erase(std::remove(places.begin(), places.end(), core::ReadView::kNoPlace), places.end());
    // Fewer still are sorted by place (k log k), as the bitmap costs a
    // sixty-fourth of the collection whatever the number of ids.
    if (places.size() * static_cast<size_t>(std::bit_width(places.size())) < members->size() / 64) {
      std::sort(places.begin(), places.end());
      places.erase(std::unique(places.begin(), places.end()), places.end());
      ids.clear();
      for (size_t at : places) ids.push_back((*members)[at]);
      return;
    }
    std::vector<uint64_t> marks((members->size() + 63) / 64);
    for (size_t at : places) marks[at / 64] |= uint64_t{1} << (at % 64);
    ids.clear();
    for (size_t w = 0; w < marks.size(); ++w) {
      poll.step();
      for (uint64_t bits = marks[w]; bits; bits &= bits - 1)
        ids.push_back((*members)[w * 64 + static_cast<size_t>(std::countr_zero(bits))]);
    }
    return;
  }
  // Else one pass over the members, stopping at the last id wanted.
  absl::flat_hash_set<uint64_t> wanted(ids.begin(), ids.end());
  ids.clear();
  for (uint64_t id : *members) {
    poll.step();
    if (!wanted.contains(id)) continue;
    ids.push_back(id);
    if (ids.size() == wanted.size()) break;
  }
}

}  // namespace morvane::query
