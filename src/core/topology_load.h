// The engine side of the topology segment files: gathering the node map and
// the edge store into the encoder's inputs.
#pragma once

#include "storage/topology/topology.h"

namespace morvane {

class CoreDB;

// The nine files of the engine's current nodes and edges. Edges whose source
// or target has no node keep their end as an edge-end record; metadata that is
// not an object is kept as its JSON text.
storage::topology::TopologyBlob gather_topology(const CoreDB& db);

}  // namespace morvane
