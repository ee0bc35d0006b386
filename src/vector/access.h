// The two read interfaces through which vector indexes see a field's vectors,
// whether they live in a vector store (memory or file) or in a plain map.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace morvane::vector::access {

// Names one state of a source's vectors. Values come from one counter for
// the whole process, so two reads that see the same value saw the same
// vectors in the same source; a source takes a new value at every change.
// A copy holds the same vectors and keeps the value; a moved-from source
// takes a new one, since it no longer holds them.
class ContentStamp {
 public:
  ContentStamp() : v_(next()) {}
  ContentStamp(const ContentStamp&) = default;
  ContentStamp& operator=(const ContentStamp&) = default;
  ContentStamp(ContentStamp&& o) noexcept : v_(o.v_) { o.renew(); }
  ContentStamp& operator=(ContentStamp&& o) noexcept {
    v_ = o.v_;
    o.renew();
    return *this;
  }
  void renew() { v_ = next(); }
  uint64_t value() const { return v_; }

 private:
  static uint64_t next() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t v_;
};

// A ContentStamp with a short record of the ids changed at the last few
// stamps, so that a reader that kept what it read under an earlier stamp can
// read again only what changed since.
class ChangeJournal {
 public:
  ChangeJournal() = default;
  ChangeJournal(const ChangeJournal&) = default;
  ChangeJournal& operator=(const ChangeJournal&) = default;
  ChangeJournal(ChangeJournal&& o) noexcept : stamp_(std::move(o.stamp_)), log_(std::move(o.log_)) { o.log_.clear(); }
  ChangeJournal& operator=(ChangeJournal&& o) noexcept {
    stamp_ = std::move(o.stamp_);
    log_ = std::move(o.log_);
    o.log_.clear();
    return *this;
  }

  uint64_t stamp() const { return stamp_.value(); }
  // The vector of `id` may have changed.
  void changed(uint64_t id) {
    if (log_.size() == kKeep) log_.erase(log_.begin(), log_.begin() + kKeep / 2);
    log_.push_back({stamp_.value(), id});
    stamp_.renew();
  }
  // Any vector may have changed.
  void changed_all() {
    log_.clear();
    stamp_.renew();
  }
  // The ids changed since the stamp was `since` (repeats possible); false
  // when the record does not reach back that far.
  bool changed_since(uint64_t since, std::vector<uint64_t>& ids) const {
    ids.clear();
    if (since == stamp_.value()) return true;
    for (size_t k = log_.size(); k-- > 0;) {
      if (log_[k].before != since) continue;
      for (size_t j = k; j < log_.size(); ++j) ids.push_back(log_[j].id);
      return true;
    }
    return false;
  }

 private:
  static constexpr size_t kKeep = 64;
  struct Entry {
    uint64_t before;  // the stamp before the change
    uint64_t id;
  };
  ContentStamp stamp_;
  std::vector<Entry> log_;
};

// Random access to the vector of one node.
class VectorAccess {
 public:
  virtual ~VectorAccess() = default;
  // A ContentStamp value of the source's present vectors, or 0 when the
  // source does not keep one (then readers must assume any change between
  // two calls). Readers may keep what they read while the value holds.
  virtual uint64_t content_stamp() const { return 0; }
  // The ids whose vectors may differ from what they were when the content
  // stamp was `since`, when the source can still tell; false otherwise.
  virtual bool changed_since(uint64_t /*since*/, std::vector<uint64_t>& /*ids*/) const { return false; }
  // The node's vector, or none. The span points into the store's own memory
  // or into `scratch` (which the store may fill); it stays valid until the
  // store changes or `scratch` is reused.
  virtual std::optional<std::span<const float>> get(uint64_t id, std::vector<float>& scratch) const = 0;
};

}  // namespace morvane::vector::access

namespace morvane::vector::hnsw {

// A walk over every (node id, vector) pair of a field.
class IterableVectors {
 public:
  virtual ~IterableVectors() = default;
  virtual void iter_vectors(const std::function<void(uint64_t, std::span<const float>)>& fn) const = 0;
};

}  // namespace morvane::vector::hnsw
