// The writer behind the JSON forms of plan steps and score expressions.
//
// Besides appending text it notes the two things that stop the text from
// reading back as the value it came from: a number that is not finite
// (written as null, which no number field accepts) and nesting deeper than
// the reader's limit. The log keeps a plan only when its text reads back.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_record.h"

namespace morvane::query::detail {

class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}

  void open(char c) {
    out_.push_back(c);
    if (++depth_ > max_depth_) max_depth_ = depth_;
  }
  void close(char c) {
    out_.push_back(c);
    --depth_;
  }
  // `{"Name":` opens a one-key variant object.
  void tag(std::string_view name) {
    open('{');
    key(name);
  }
  void key(std::string_view k) {
    out_.push_back('"');
    out_.append(k);  // keys and variant names are plain ASCII
    out_.append("\":", 2);
  }
  void comma() { out_.push_back(','); }
  void raw(std::string_view s) { out_.append(s); }
  void f64(double d) {
    if (!std::isfinite(d)) finite_ = false;
    json::write_f64(out_, d);
  }
  void f32(float f) {
    if (!std::isfinite(f)) finite_ = false;
    json::write_f32(out_, f);
  }
  void u64(uint64_t v) { json::write_u64(out_, v); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void str(std::string_view s) { json::write_string(out_, s); }
  void value(const json::Value& v);
  void f32_list(const float* p, size_t n);

  int depth() const { return depth_; }
  bool reads_back() const { return finite_ && max_depth_ <= json::kMaxDepth; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  int depth_ = 0;
  int max_depth_ = 0;
  bool finite_ = true;
};

}  // namespace morvane::query::detail
