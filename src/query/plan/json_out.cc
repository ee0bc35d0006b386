/*
 * Checks whole JSON values and float lists before handing them to the json writers, so that
 * finite_ and max_depth_ also cover text that JsonOut does not write piece by piece itself.
 */
#include "query/plan/json_out.h"

#include <cmath>
#include <span>
#include <vector>

namespace morvane::query::detail {

void JsonOut::value(const json::Value& v) {
  // The value's own nesting adds to the depth of the text around it.
  if (v.is_array() || v.is_object() || v.is_f64()) {
    // An explicit stack, so deep nesting costs heap and not call stack. Each entry carries the
    // depth around it: with depth_ 2, [[1]] raises max_depth_ to 4.
    std::vector<std::pair<const json::Value*, int>> pending{{&v, depth_}};
    while (!pending.empty()) {
      auto [x, d] = pending.back();
      pending.pop_back();
      if (x->is_f64()) {
        if (!std::isfinite(x->as_f64_raw())) finite_ = false;
      } else if (x->is_array()) {
        if (d + 1 > max_depth_) max_depth_ = d + 1;
        for (const json::Value& e : x->as_array()) pending.emplace_back(&e, d + 1);
      } else if (x->is_object()) {
        if (d + 1 > max_depth_) max_depth_ = d + 1;
        for (const auto& [k, e] : x->as_object()) pending.emplace_back(&e, d + 1);
      }
    }
  }
  json::write(out_, v);
}

void JsonOut::f32_list(const float* p, size_t n) {
  bool finite = true;
  for (size_t i = 0; i < n; ++i) finite &= std::isfinite(p[i]);
  if (!finite) finite_ = false;
  if (depth_ + 1 > max_depth_) max_depth_ = depth_ + 1;
  json::write_f32_list(out_, std::span<const float>(p, n));
}

}  // namespace morvane::query::detail
