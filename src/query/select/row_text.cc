#include "query/select/row_text.h"

#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/json_splice.h"
#include "core/core_db.h"
#include "storage/mvbin.h"

namespace morvane::query {
namespace {

// Well below the reader's own limit, so a text that deep is left to it.
constexpr int kDepthLimit = 64;

struct Member {
  std::string_view key;
  size_t begin, end;  // the rendered `"key":value` in the output
};

class Canon {
 public:
  Canon(std::string_view text, std::string& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}
  // Keeps only the top-level members named in `keep` (sorted, unique).
  Canon(std::string_view text, std::string& out, std::span<const std::string_view> keep) : Canon(text, out) {
    keep_ = keep;
    filter_ = true;
  }

  bool run() {
    ws();
    if (!value(0)) return false;
    ws();
    return p_ == end_;
  }

 private:
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A string whose bytes are printable ASCII without escapes reads as itself
  // and renders as itself; `body` is its content.
  bool plain_string(std::string_view& body) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    const char* q = json::detail::skip_plain<true>(start, end_);
    if (q == end_ || *q != '"') return false;
    body = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out_.append(word);
    return true;
  }

  bool number() {
    const char* start = p_;
    while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                          *p_ == 'E'))
      ++p_;
    const std::string_view n(start, static_cast<size_t>(p_ - start));
    // Short integers without a leading zero read and render as written.
    const std::string_view digits = n.starts_with('-') ? n.substr(1) : n;
    if (!digits.empty() && digits.size() <= 18 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (digits[0] != '0' || (digits.size() == 1 && n.size() == 1))) {
      out_.append(n);
      return true;
    }
    // Anything else goes through the reader and the writer themselves.
    try {
      const json::Value v = json::parse(n);
      if (!v.is_number()) return false;
      out_.append(json::to_string(v));
      return true;
    } catch (const JsonError&) {
      return false;
    }
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view body;
        if (!plain_string(body)) return false;
        out_.push_back('"');
        out_.append(body);
        out_.push_back('"');
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Steps over a value left out of the row, holding it to the same rules
  // (plain strings, no escapes) without writing it; its numbers hold no quote
  // or bracket the field search could take for structure, so they are only
  // stepped over.
  bool skip(int depth) {
    if (p_ == end_) return false;
    std::string_view body;
    switch (*p_) {
      case '"': return plain_string(body);
      case 't': return skip_word("true");
      case 'f': return skip_word("false");
      case 'n': return skip_word("null");
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        const bool obj = close == '}';
        if (depth + 1 > kDepthLimit) return false;
        ++p_;
        ws();
        if (p_ != end_ && *p_ == close) {
          ++p_;
          return true;
        }
        for (;;) {
          ws();
          if (obj) {
            if (!plain_string(body)) return false;
            ws();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            ws();
          }
          if (!skip(depth + 1)) return false;
          ws();
          if (p_ == end_) return false;
          if (*p_ == close) {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
        }
      }
      default: {
        const char* start = p_;
        while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                              *p_ == 'E'))
          ++p_;
        return p_ != start;
      }
    }
  }

  bool skip_word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool array(int depth) {
    if (depth > kDepthLimit) return false;
    ++p_;
    out_.push_back('[');
    ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      ws();
      if (!value(depth)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        out_.push_back(']');
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      out_.push_back(',');
    }
  }

  bool object(int depth) {
    if (depth > kDepthLimit) return false;
    ++p_;
    ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out_.append("{}");
      return true;
    }
    const size_t start = out_.size();
    std::vector<Member> members;
    bool sorted = true;
    for (;;) {
      ws();
      std::string_view key;
      const size_t begin = out_.size();
      if (!plain_string(key)) return false;
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (filter_ && depth == 1 && !std::binary_search(keep_.begin(), keep_.end(), key)) {
        if (!skip(depth)) return false;
      } else {
        out_.push_back('"');
        out_.append(key);
        out_.append("\":");
        if (!value(depth)) return false;
        if (!members.empty() && !(members.back().key < key)) sorted = false;
        members.push_back({key, begin, out_.size()});
      }
      ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
    if (!sorted) {
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
      // A duplicate key keeps the last member: left to the reader.
      for (size_t i = 1; i < members.size(); ++i)
        if (members[i - 1].key == members[i].key) return false;
    }
    scratch_.assign(out_, start, std::string::npos);
    out_.resize(start);
    out_.push_back('{');
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out_.push_back(',');
      out_.append(scratch_, members[i].begin - start, members[i].end - members[i].begin);
    }
    out_.push_back('}');
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& out_;
  std::string scratch_;
  std::span<const std::string_view> keep_;
  bool filter_ = false;
};

}  // namespace

bool append_canonical_text(std::string_view text, std::string& out) {
  const size_t mark = out.size();
  if (Canon(text, out).run()) return true;
  out.resize(mark);
  return false;
}

std::optional<std::string> record_row_text(const CoreDB& db, std::string_view record) {
  if (record.empty()) return std::nullopt;
  const auto kind = static_cast<uint8_t>(record[0]);
  if (kind == storage::kRecordMvbin) return storage::mvbin::decode_record_text(record, db.payloads.field_table);
  std::string hold;
  std::string_view text = record;
  if (kind == storage::kRecordZstd) {
    auto t = db.payloads.record_text(record, hold);
    if (!t) return std::nullopt;
    hold = std::move(*t);
    text = hold;
  }
  std::string out;
  out.reserve(text.size());
  if (!append_canonical_text(text, out)) return std::nullopt;
  return out;
}

std::optional<std::string> record_fields_row_text(std::string_view record, std::span<const std::string> names) {
  if (record.empty() || record[0] != '{') return std::nullopt;
  if (names.size() == 1) {
    // The stamped key closes the record: no walk over it is needed.
    if (auto v = json::last_member_plain_string(record, names[0])) {
      std::string out;
      out.reserve(names[0].size() + v->size() + 7);
      out.append("{\"").append(names[0]).append("\":\"").append(*v).append("\"}");
      return out;
    }
  }
  std::vector<std::string_view> keep(names.begin(), names.end());
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  // The whole text is read (and must hold no escape), so a name it lacks is
  // missing, as the field search would find.
  std::string out;
  if (!Canon(record, out, keep).run()) return std::nullopt;
  return out;
}

}  // namespace morvane::query
