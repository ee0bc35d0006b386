// The key of CoreDB::parts(). Only snapshot/ (which saves, loads and swaps
// the engine's parts whole), core's own helpers and the C++ tests (which
// look at them) can make one; every other floor goes through CoreDB's
// operations.
#pragma once

namespace morvane {

namespace snapshot {
struct PartsAccess;
}
namespace core {
struct PartsAccess;
}
struct TestParts;

class PartsKey {
  PartsKey() = default;
  friend struct snapshot::PartsAccess;
  friend struct core::PartsAccess;
  friend struct TestParts;
};

}  // namespace morvane
