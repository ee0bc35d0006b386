// The engine's steps of a transaction, written as functions over the engine
// rather than as its methods: what COMMIT calls around its statements so that
// a failure takes every change back (core/commit_undo.h keeps what they
// overwrite), and what the write paths note while a transaction is open.
#pragma once

#include <optional>
#include <string_view>

namespace morvane {
class CoreDB;
}

namespace morvane::core {

// ---- Taking back a failed COMMIT (core/commit_undo.cc) -------------------
// Starts keeping what changes overwrite: in the engine, and in the edge
// store, every vector store and every HNSW graph.
void begin_commit_undo(CoreDB& db);
// The COMMIT stands: forgets what was kept.
void end_commit_undo(CoreDB& db) noexcept;
// The COMMIT failed: cuts its log group away and takes every change back, so
// that the engine reads exactly as it did at BEGIN.
void rollback_commit(CoreDB& db);
// A statement of the COMMIT changes the table's schema or indexes: should the
// COMMIT fail, the table's search index is rebuilt.
void note_table(CoreDB& db, std::string_view table);

// ---- The open transaction's queue (core/write_nodes.cc) -------------------
// Notes a queued put (collection: its payload's, if any) or remove of the
// node: it may drop the node's vectors.
void note_queued_node_write(CoreDB& db, std::string_view slug,
                            std::optional<std::string_view> collection = std::nullopt);

}  // namespace morvane::core
