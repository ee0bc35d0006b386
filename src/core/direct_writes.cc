// Direct writes queued by an open transaction, applied at its COMMIT.
#include "core/core_db.h"

namespace morvane {

void apply_direct_writes(CoreDB& db, DirectWrites::Reader& calls, size_t until) {
  using Op = DirectWrites::Op;
  while (calls.position() < until) {
    const DirectWrites::Call c = calls.next();
    const auto& t = c.texts;
    switch (c.op) {
      case Op::kPut: db.put(t[0], t[1]); break;
      case Op::kRemove: db.remove(t[0]); break;
      case Op::kLink: db.link(t[0], t[1], t[2]); break;
      case Op::kLinkMeta: db.link_meta(t[0], t[1], t[2], t[3]); break;
      case Op::kUnlink: db.unlink(t[0], t[1], t[2]); break;
    }
  }
}

}  // namespace morvane
