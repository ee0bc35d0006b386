// A node's entry in the engine's node table, and the table itself: what a
// reader needs to find a node and its record without the whole engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "common/populated_allocator.h"
#include "geo/spatial_meta.h"

namespace morvane {

// An optional value kept out of line: one pointer wide while empty. Node
// entries carry a spatial summary only when the payload has a geometry, so
// an inline std::optional would cost 56 bytes on every node. Behaves like
// std::optional for the operations the engine uses.
template <typename T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}
  BoxedOptional(const T& v) : p_(std::make_unique<T>(v)) {}
  BoxedOptional(const std::optional<T>& v) : p_(v ? std::make_unique<T>(*v) : nullptr) {}
  BoxedOptional(const BoxedOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  BoxedOptional& operator=(const T& v) {
    p_ = std::make_unique<T>(v);
    return *this;
  }
  BoxedOptional& operator=(const std::optional<T>& v) {
    p_ = v ? std::make_unique<T>(*v) : nullptr;
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  void reset() { p_.reset(); }
  operator std::optional<T>() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }
  bool operator==(const BoxedOptional& o) const { return p_ ? (o.p_ && *p_ == *o.p_) : !o.p_; }

 private:
  std::unique_ptr<T> p_;
};

// A collection name as node entries hold it: one pointer to a text shared by
// every holder of the same name and freed with the last, so a collection's
// name is kept once rather than once per node. Reads as the text; empty
// names hold nothing.
class SharedName {
 public:
  SharedName() = default;
  SharedName(std::string_view name);
  SharedName(const std::string& name) : SharedName(std::string_view(name)) {}
  SharedName(const char* name) : SharedName(std::string_view(name)) {}
  SharedName(const SharedName& other);
  SharedName(SharedName&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
  SharedName& operator=(const SharedName& other);
  SharedName& operator=(SharedName&& other) noexcept;
  ~SharedName();

  const std::string& str() const;
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return entry_ == nullptr; }
  // Equal texts share one entry.
  friend bool operator==(const SharedName& a, const SharedName& b) { return a.entry_ == b.entry_; }
  friend bool operator==(const SharedName& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedName& a, const char* b) { return a.str() == b; }

 private:
  struct Entry;
  Entry* entry_ = nullptr;
};

// What a node's record holds under "_key", as far as it is known.
enum class SlugKey : uint8_t {
  kUnknown,  // not looked at since the record was written or loaded
  kSame,     // the key part of the slug, as the write stamped it
  kOwn,      // anything else (the payload's own value), or no such member
};

// The key part of a slug: what follows its first '/' (all of it without one).
[[gnu::always_inline]] inline std::string_view key_of_slug(std::string_view slug) {
  if (slug.empty()) return slug;
  const auto* slash = static_cast<const char*>(std::memchr(slug.data(), '/', slug.size()));
  return slash ? std::string_view(slash + 1, static_cast<size_t>(slug.data() + slug.size() - slash - 1)) : slug;
}

// One node's entry in CoreDB::nodes. The record's place comes first: beside
// the id, a get finds it in the cache line the lookup already brought in,
// where the slug (32 bytes) ahead of it would push it into the next one.
struct NodeData {
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  // Every write of the record sets it; readers that find out what an
  // unknown record holds record it through slug_key_of/note_slug_key, so
  // that "_key" is then answered from the slug without reading the record.
  SlugKey slug_key = SlugKey::kUnknown;
  SharedName collection;  // the payload's "_collection" string, else empty
  std::string slug;
  BoxedOptional<geo::SpatialMeta> spatial_meta;  // none without a geometry
};

// Readers may run side by side; they all find the same answer for a record.
inline SlugKey slug_key_of(const NodeData& nd) {
  return std::atomic_ref<SlugKey>(const_cast<SlugKey&>(nd.slug_key)).load(std::memory_order_relaxed);
}
inline void note_slug_key(const NodeData& nd, SlugKey k) {
  std::atomic_ref<SlugKey>(const_cast<SlugKey&>(nd.slug_key)).store(k, std::memory_order_relaxed);
}

// Every node by node_id(slug).
using NodeMap = absl::flat_hash_map<uint64_t, NodeData, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                                    GatheredAllocator<std::pair<const uint64_t, NodeData>>>;

}  // namespace morvane
