// Decoding of log entries in either form.
#include "common/errors.h"
#include "storage/wal/entry.h"

namespace morvane::storage::wal {

WalEntry json_decode(std::string_view bytes);

WalEntry decode_entry(std::string_view bytes, bool binary) {
  if (!binary) return json_decode(bytes);
  auto e = binary_decode(bytes);
  if (!e) throw IoError("bad binary WAL frame");
  return std::move(*e);
}

}  // namespace morvane::storage::wal
