// TransactionState: the transaction BEGIN opened and COMMIT or ROLLBACK has
// not ended (sql/statements/transactions.cc runs it). It holds the queued
// statements, the direct calls (put, remove, link, link_meta, unlink) made
// meanwhile with their place among the statements, and what the queue may
// change.
//
// Invariant: the queue is present exactly while a transaction is open;
// while none is, no direct call and no queued change is held (check()).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/str_map.h"
#include "core/direct_writes.h"

namespace morvane {

namespace sql {
struct CompiledMutation;
}

class TransactionState {
 public:
  // The queue of statements an open transaction holds, in arrival order.
  using QueuedStatements = std::vector<sql::CompiledMutation>;

  // What the open transaction's queue may change before a statement queued
  // now runs at COMMIT. A statement or call is checked when it is queued
  // against what the queue leaves as it is: the column types while no
  // schema statement is queued, the length of a field's vectors while
  // nothing queued may remove stored vectors, whether a table exists while
  // nothing queued may give it a node or a schema.
  struct QueuedChanges {
    bool schemas = false;
    bool vectors = false;
    StrSet tables;           // collections queued items may give nodes or a schema
    std::optional<std::string> last_table;  // the one a put noted last (a load names one, call after call)
    bool any_table = false;  // an item may move nodes into any collection
    bool may_make(std::string_view table) const { return any_table || tables.contains(table); }
  };

  // What an ended transaction hands back.
  struct Ended {
    std::shared_ptr<QueuedStatements> statements;
    DirectWrites direct;
  };

  // Whether BEGIN has opened one that COMMIT or ROLLBACK has not ended.
  bool open() const { return statements_ != nullptr; }
  // Opens one whose statements will wait in `queue` (held by a shared
  // pointer, so the engine frees it without knowing the statements' form).
  void begin(std::shared_ptr<QueuedStatements> queue) {
    statements_ = std::move(queue);
    direct_.clear();
    changes_ = {};
  }
  // Ends the open transaction, handing back what it holds.
  Ended end() {
    Ended ended{std::move(statements_), std::move(direct_)};
    statements_.reset();
    direct_.clear();
    changes_ = {};
    return ended;
  }
  // The queue, for the caller to append a statement that joins it now (only
  // while one is open): it is noted to run after the direct calls made so
  // far.
  QueuedStatements& queue_for_statement() {
    direct_.mark_statement();
    return *statements_;
  }
  // A direct call joins the open transaction, to be made at COMMIT.
  void queue_call(DirectWrites::Op op, std::initializer_list<std::string_view> texts) { direct_.add(op, texts); }
  // The statements and direct calls held; 0 while none is open.
  size_t queued_changes() const { return statements_ ? direct_.statements() + direct_.size() : 0; }
  QueuedChanges& changes() { return changes_; }
  const QueuedChanges& changes() const { return changes_; }
  // Whether the state breaks the invariant above.
  bool broken() const {
    return !statements_ && (direct_.size() != 0 || changes_.schemas || changes_.vectors || changes_.any_table ||
                            !changes_.tables.empty());
  }

 private:
  std::shared_ptr<QueuedStatements> statements_;
  DirectWrites direct_;
  QueuedChanges changes_;
};

}  // namespace morvane
