// The engine side of the topology segment files: gathering the node map and
// the edge store into the encoder's inputs, writing the files, loading them
// and comparing them with the engine's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

namespace core {

// Writes the nine files into `dir`; throws IoError on the first failure.
void write_topology_files(const CoreDB& db, const std::string& dir);
// Loads the files' contents; throws IoError and changes nothing when a
// header or the files' structure is bad.
void load_topology_blob(CoreDB& db, const storage::topology::TopologyBytes& files);
// Loads the topology segment files of a directory; throws on damage.
void load_topology_files(CoreDB& db, const std::string& dir);
// When the files in the database directory hold the whole state (the log
// holds nothing after them): the first difference between the member lists
// or the adjacency lists, in their order, and what the files hold; none
// when they agree or the files are not in charge. Part of check_invariants.
std::optional<std::string> check_topology_files(const CoreDB& db);

}  // namespace core

}  // namespace morvane
