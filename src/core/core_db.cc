// Engine object lifecycle, catalog calls and the entry points that later
// subsystems complete.
#include "core/core_db.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/errors.h"
#include "common/hash_tables.h"
#include "common/interrupt.h"
#include "common/seahash.h"
#include "core/commit_undo.h"
#include "core/index_kind.h"
#include "core/write_support.h"
#include "storage/topology/topology.h"

namespace morvane {

// ---- SharedName --------------------------------------------------------------

struct SharedName::Entry {
  std::string text;
  // Number of SharedName objects that point at this entry, changed only under the table's lock;
  // the entry is deleted when it drops to zero.
  size_t holders = 0;
};

namespace {

// Every name held anywhere in the process; databases may live on different
// threads, so the table and the counts change under one lock.
struct NameTable {
  std::mutex mu;
  absl::flat_hash_map<std::string_view, void*> entries;
};

NameTable& name_table() {
  static NameTable* table = new NameTable;  // never destroyed: names may outlive static teardown
  return *table;
}

}  // namespace

// Equal names share one entry: the first holder creates it with a count of 0 and each holder, the
// first included, adds one. Three live SharedNames of "docs" give one entry with holders at 3. An
// empty name takes neither lock nor entry.
SharedName::SharedName(std::string_view name) {
  if (name.empty()) return;
  NameTable& t = name_table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(name);
  if (it == t.entries.end()) {
    auto* e = new Entry{std::string(name), 0};
    // The key views the entry's own text, which lives as long as the entry.
    it = t.entries.emplace(std::string_view(e->text), e).first;
  }
  entry_ = static_cast<Entry*>(it->second);
  ++entry_->holders;
}

// Reading the other's entry before taking the lock is sound because `other` holds a count on it,
// which keeps the entry alive during the copy.
SharedName::SharedName(const SharedName& other) : entry_(other.entry_) {
  if (!entry_) return;
  std::lock_guard lock(name_table().mu);
  ++entry_->holders;
}

SharedName& SharedName::operator=(const SharedName& other) {
  // Comparing entries covers self-assignment and two holders of the same name, neither of which
  // needs the lock. Otherwise `copy` leaves the block with the old entry and gives up its count
  // there.
  if (entry_ != other.entry_) {
    SharedName copy(other);
    std::swap(entry_, copy.entry_);
  }
  return *this;
}

SharedName& SharedName::operator=(SharedName&& other) noexcept {
  if (this != &other) {
    SharedName old(std::move(*this));
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

SharedName::~SharedName() {
  if (!entry_) return;
  NameTable& t = name_table();
  std::lock_guard lock(t.mu);
  // The count reaches zero and the key leaves the table under one lock, so no constructor can find
  // an entry that is about to be deleted. The erase must come before the delete, since the key
  // views the entry's text.
  if (--entry_->holders > 0) return;
  t.entries.erase(std::string_view(entry_->text));
  delete entry_;
}

const std::string& SharedName::str() const {
  static const std::string kEmpty;
  return entry_ ? entry_->text : kEmpty;
}

EngineParts::EngineParts()
    : payloads(storage::PayloadStore::memory()), edges(storage::edgestore::EdgeStore::new_fat()) {}

EngineParts::~EngineParts() = default;

CoreDB::CoreDB(const EngineHooks& hooks) : hooks_(hooks) { core::refresh_put_kinds(*this); }

CoreDB::~CoreDB() = default;

void CoreDB::check_name_fits(const char* what, std::string_view name) {
  namespace topo = storage::topology;
  // The limit counts bytes, not characters, and a name of exactly kMaxNameLen bytes passes.
  if (name.size() > topo::kMaxNameLen) {
    throw IoError(std::string(what) + " name of " + std::to_string(name.size()) + " bytes is longer than " +
                  std::to_string(topo::kMaxNameLen) + " bytes");
  }
}

void CoreDB::abandon() {
  wal.abandon();
}

std::unique_ptr<CoreDB> CoreDB::create(const EngineHooks& hooks) { return std::make_unique<CoreDB>(hooks); }

uint64_t seahash_node_id(std::string_view slug) { return seahash(slug); }

int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::tuple<std::string, std::string, std::string>> CoreDB::edge_schema() const {
  using Triple = std::tuple<std::string, std::string, std::string>;
  std::vector<Triple> out;
  // Without type names every edge would be skipped below, so the scan of the nodes is saved.
  if (edges.type_names.empty()) return out;
  absl::flat_hash_set<Triple> seen;
  InterruptPoll poll;
  for (const auto& [id, node] : nodes) {
    poll.step();
    if (node.collection.empty()) continue;
    const storage::edgestore::AdjList* list = edges.fwd.find(id);
    if (list == nullptr) continue;
    for (const auto& e : *list) {
      poll.step();
      auto name = edges.type_names.find(e.edge_type);
      if (name == edges.type_names.end()) continue;
      auto target = nodes.find(e.peer);
      if (target == nodes.end() || target->second.collection.empty()) continue;
      Triple t(node.collection, name->second, target->second.collection);
      // The set takes a copy, which leaves `t` free to be moved into the result. Many edges with
      // the same two collections and type add one triple.
      if (seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  // Sorting makes the result depend only on which triples exist, not on the order the walk met
  // them.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace morvane
