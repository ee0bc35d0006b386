// An in-memory object store for remote-mode tests: objects by key, a count
// of every request, and failures on demand.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/object_store.h"

namespace morvane::testing {

class FakeStore final : public engine::remote::ObjectStore {
 public:
  using GetResult = engine::remote::GetResult;

  GetResult get(engine::remote::Runtime&, std::string_view key) override {
    ++whole_gets;
    keys.emplace_back(key);
    if (auto f = fail.find(std::string(key)); f != fail.end()) return GetResult::failure(f->second, "injected");
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return GetResult::failure(GetResult::Status::kNotFound, "not found");
    return GetResult::success(it->second);
  }

  GetResult get_range(engine::remote::Runtime&, std::string_view key, uint64_t start, uint64_t end) override {
    ranges.emplace_back(start, end);
    if (fail_ranges.contains(start)) return GetResult::failure(GetResult::Status::kRequestFailed, "injected");
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return GetResult::failure(GetResult::Status::kNotFound, "not found");
    if (end > it->second.size() || start > end) return GetResult::failure(GetResult::Status::kBodyFailed, "range");
    return GetResult::success(it->second.substr(start, end - start));
  }

  std::string location() const override { return "fake"; }

  std::map<std::string, std::string> objects;
  std::map<std::string, GetResult::Status> fail;
  std::set<uint64_t> fail_ranges;  // ranged GETs starting here fail
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<std::string> keys;
  int whole_gets = 0;
};

}  // namespace morvane::testing
