// The direct writes (put, remove, link, link_meta, unlink) made while a
// transaction is open. They wait in call order beside the transaction's
// queued statements and are applied at COMMIT in their place among them,
// inside the transaction's log group; ROLLBACK drops them.
//
// The texts of all calls are kept back to back in one buffer (an operation
// byte, then each text as its length and its bytes), so a load of a
// million puts costs a few buffer growths rather than a million
// allocations.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class DirectWrites {
 public:
  enum class Op : uint8_t { kPut, kRemove, kLink, kLinkMeta, kUnlink };

  // One queued call; its texts borrow the queue's buffer. put: slug, json;
  // remove: slug; link, unlink: from, to, edge type; link_meta: the same
  // and the metadata text.
  struct Call {
    Op op = Op::kPut;
    std::array<std::string_view, 4> texts;
  };

  void add(Op op, std::initializer_list<std::string_view> texts) {
    bytes_.push_back(static_cast<char>(op));
    for (std::string_view t : texts) {
      const uint64_t n = t.size();
      char len[8];
      std::memcpy(len, &n, 8);
      bytes_.append(len, 8).append(t);
    }
    ++count_;
  }

  // Called as a statement joins the queue: it runs after the calls made so far.
  void mark_statement() { before_statement_.push_back(count_); }
  // How many calls come before the queue's statement i.
  size_t before_statement(size_t i) const { return before_statement_[i]; }
  size_t size() const { return count_; }
  // How many statements have joined the queue.
  size_t statements() const { return before_statement_.size(); }

  void clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    before_statement_.clear();
    count_ = 0;
  }

  // Reads the calls in order.
  class Reader {
   public:
    explicit Reader(const DirectWrites& q) : q_(q) {}
    // The number of calls read so far.
    size_t position() const { return read_; }
    Call next() {
      Call c;
      c.op = static_cast<Op>(q_.bytes_[pos_++]);
      for (size_t i = 0; i < texts_of(c.op); ++i) {
        uint64_t n;
        std::memcpy(&n, q_.bytes_.data() + pos_, 8);
        c.texts[i] = std::string_view(q_.bytes_.data() + pos_ + 8, n);
        pos_ += 8 + n;
      }
      ++read_;
      return c;
    }

   private:
    const DirectWrites& q_;
    size_t pos_ = 0;
    size_t read_ = 0;
  };

 private:
  static size_t texts_of(Op op) {
    switch (op) {
      case Op::kPut: return 2;
      case Op::kRemove: return 1;
      case Op::kLink:
      case Op::kUnlink: return 3;
      case Op::kLinkMeta: return 4;
    }
    return 0;
  }

  std::string bytes_;
  size_t count_ = 0;
  std::vector<size_t> before_statement_;
};

class CoreDB;
// Makes the queued direct calls that `calls` has not read yet, up to the
// first `until` of the queue, as the calls themselves would have.
void apply_direct_writes(CoreDB& db, DirectWrites::Reader& calls, size_t until);

}  // namespace morvane
