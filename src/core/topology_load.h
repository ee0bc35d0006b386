// The engine side of the topology segment files: gathering the node map and
// the edge store into the encoder's inputs.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/topology/topology.h"

namespace morvane {

class CoreDB;

// The nine files of the engine's current nodes and edges. Edges whose source
// or target has no node keep their end as an edge-end record; metadata that is
// not an object is kept as its JSON text. When `file_index` is given it
// receives the "nodes.bin" index of every node, in the order the node map
// is walked. `ready` is told of each file as soon as it is made (see
// storage::topology::FileReady).
storage::topology::TopologyBlob gather_topology(const CoreDB& db, std::vector<uint32_t>* file_index = nullptr,
                                                const storage::topology::FileReady& ready = {});

}  // namespace morvane
