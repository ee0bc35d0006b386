// Applying logged entries again at open.
#include <cstdio>

#include "common/errors.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/index_kind.h"
#include "core/parts_access.h"
#include "core/wal_glue.h"
#include "schema/schema.h"
#include "storage/wal/log_file.h"

namespace morvane::core {

using namespace storage::wal;

namespace {

// Hands an entry that carries a statement to the engine's StatementReplay.
void replay_statement(CoreDB& db, const WalEntry& entry) {
  if (!db.hooks().replay) throw InternalError("the log holds a statement but the engine was given no statement applier");
  db.hooks().replay(db, entry);
}

}  // namespace

void replay(CoreDB& db, WalEntry entry) {
  EngineParts& p = parts(db);
  std::visit(
      [&db, &p, &entry](auto& e) {
        using T = std::decay_t<decltype(e)>;
        try {
          if constexpr (std::is_same_v<T, Put>) {
            json::Value value;
            try {
              value = json::parse(e.payload);
            } catch (const JsonError&) {
              return;
            }
            // The logged text carries the system fields stamped when it was
            // written; replay keeps them.
            db.put_raw_inner(e.slug, e.payload, std::move(value), StampMode::kKeepLogged);
          } else if constexpr (std::is_same_v<T, Remove>) {
            db.remove_raw(e.slug);
          } else if constexpr (std::is_same_v<T, Link>) {
            p.edges.link(db.node_id(e.from), db.node_id(e.to), seahash(e.edge_type), e.edge_type);
          } else if constexpr (std::is_same_v<T, LinkMeta>) {
            db.link_meta_raw(e.from, e.to, e.edge_type, e.meta);
          } else if constexpr (std::is_same_v<T, Unlink>) {
            p.edges.unlink(db.node_id(e.from), db.node_id(e.to), seahash(e.edge_type));
          } else if constexpr (std::is_same_v<T, CreateTable>) {
            schema::TableSchema schema = schema::TableSchema::from_json(e.schema_json);
            std::string name = schema.collection;
            p.schemas.insert_or_assign(std::move(name), std::move(schema));
            refresh_put_kinds(db);
          } else if constexpr (std::is_same_v<T, PutVector>) {
            auto& store = db.ensure_vector_store(e.field);
            const uint64_t id = db.node_id(e.slug);
            store.put(id, e.data);
            if (store.is_file()) store.remap();
            db.hnsw_after_vector_puts(e.field, std::span<const uint64_t>(&id, 1));
          } else if constexpr (std::is_same_v<T, CreateIndex> || std::is_same_v<T, DropTable> ||
                               std::is_same_v<T, DropIndex> || std::is_same_v<T, AlterTable> ||
                               std::is_same_v<T, Update>) {
            replay_statement(db, entry);
          }
        } catch (const Error&) {
          // A logged change the engine refuses now was refused when it was
          // first applied too; replay passes over it.
        }
      },
      entry);
}

}  // namespace morvane::core
