// Hit: one result row handed to the caller. Rows of stored nodes carry the
// node's slug and id; rows the engine makes up itself (catalog answers,
// aggregates) have an empty slug and id 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace morvane::query {

struct Hit {
  std::string slug;
  std::optional<json::Value> payload;
  uint64_t node_hash = 0;
  // Whole-document rows of a plain scan carry the payload already rendered
  // (compact, keys sorted) here instead of in `payload`, so it is never
  // decoded only to be written out again.
  std::optional<std::string> text = std::nullopt;

  // The payload as compact text, from whichever form the row holds.
  std::optional<std::string> payload_text() const {
    if (text) return text;
    if (payload) return json::to_string(*payload);
    return std::nullopt;
  }
};

// Takes the rows of a query one at a time as they are made, in their order,
// for a caller that makes its own object of each at once: rows handed over
// this way are never held in a list of Hits. Throwing stops the rows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Before the first row: at most how many rows come.
  virtual void expect(size_t rows) = 0;
  // A row of the stored node `slug` whose payload is the compact text
  // `text`; `ascii` tells that every byte of it is below 0x80 (false: not
  // known). Both views end with the call.
  virtual void text_row(std::string_view slug, std::string_view text, bool ascii) = 0;
  // A row in any other form.
  virtual void row(Hit&& hit) = 0;
};

// Rows the engine makes up itself (no slug, id 0) handed over as their
// compact payload texts written one after another, for callers that only
// pass the texts on: no row is a string or a Hit of its own before the
// caller makes its own objects. Row i is text[ends[i - 1], ends[i]) (from 0
// for the first).
struct TextRows {
  std::string text;
  std::vector<size_t> ends;
  // Every byte of `text` is below 0x80 (false says nothing).
  bool ascii = true;

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view row(size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(from, ends[i] - from);
  }
  // Keeps the first n rows.
  void cut(size_t n) {
    if (n >= ends.size()) return;
    text.resize(n == 0 ? 0 : ends[n - 1]);
    ends.resize(n);
  }
  // The rows as Hits, each payload's text in Hit::text.
  std::vector<Hit> hits() const {
    std::vector<Hit> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.push_back(Hit{std::string(), std::nullopt, 0, std::string(row(i))});
    return out;
  }
};

}  // namespace morvane::query
