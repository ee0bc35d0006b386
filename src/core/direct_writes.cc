// Direct writes queued by an open transaction, applied at its COMMIT.
#include "core/core_db.h"

namespace morvane {

void CoreDB::apply_direct_writes(DirectWrites::Reader& calls, size_t until) {
  using Op = DirectWrites::Op;
  while (calls.position() < until) {
    const DirectWrites::Call c = calls.next();
    const auto& t = c.texts;
    switch (c.op) {
      case Op::kPut: put(t[0], t[1]); break;
      case Op::kRemove: remove(t[0]); break;
      case Op::kLink: link(t[0], t[1], t[2]); break;
      case Op::kLinkMeta: link_meta(t[0], t[1], t[2], t[3]); break;
      case Op::kUnlink: unlink(t[0], t[1], t[2]); break;
    }
  }
}

}  // namespace morvane
