// Writes the seed corpus of every harness from the engine's own writers:
//   build-fuzz/tests/fuzz/make_corpus tests/fuzz/corpus
// Seeds stay small (a few KB per harness); libFuzzer grows its own corpus.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz_bodies.h"

namespace fs = std::filesystem;
using namespace morvane;

namespace {

// Root directory that seed writes under. main sets it from its one argument before the first seed
// call, and nothing changes it afterwards.
std::string out_dir;

// Writes one input to out_dir/harness/name, making the directories on first use. The harness
// string is the subdirectory name. Truncation lets a second run replace a seed of the same name,
// but a file whose name is no longer produced stays until someone deletes it. Binary mode matters
// because most seeds hold arbitrary bytes that must not go through newline translation.
void seed(const std::string& harness, const std::string& name, std::string_view bytes) {
  const fs::path dir = fs::path(out_dir) / harness;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Puts a selector byte in front of the input. The count-and-character constructor is needed for
// selector 0: it yields a string of length one holding a NUL, where a C string would come out
// empty.
std::string with_byte(uint8_t b, std::string_view rest) { return std::string(1, static_cast<char>(b)) + std::string(rest); }

// Frames a string as a four-byte length followed by its bytes, so that several can be joined and
// split again. An empty string still takes four zero bytes, which keeps later chunks in their
// places. The length is cut to 32 bits, ample for small seeds.
std::string chunk(std::string_view s) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(s.size());
  // Shifting emits the lowest byte first whatever the host's byte order: "alpga" has length 5 and
  // becomes 05 00 00 00 followed by its five letters.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  out.append(s);
  return out;
}

// Reads a whole file unformatted, so whitespace and NUL bytes are kept. A file that cannot be
// opened gives an empty string rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One schema shared by the schema, alter, log and snapshot seeds, so a change here alters all of
// them. The order of the fields counts: main takes fields[1] for its AddColumn operation.
schema::TableSchema sample_schema() {
  schema::TableSchema s;
  s.collection = "people";
  s.fields.push_back({"_key", schema::FieldType::Text, true, false, false, true, std::nullopt});
  // The one field that fills the last member instead of leaving it nullopt. It has to stay at
  // index 1 for the AddColumn seed to carry that pair as well.
  s.fields.push_back({"id", schema::FieldType::Text, false, false, false, false,
                      std::make_pair(std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), std::string("name"))});
  s.fields.push_back({"at", schema::FieldType::Timestamptz, false, true, true, false, std::nullopt});
  s.fields.push_back({"emb", schema::FieldType::Vector, false, false, false, false, std::nullopt});
  s.indexes.declare(schema::IndexMethod::Hnsw, std::vector<std::string>{"emb"});
  s.indexes.declare(schema::IndexMethod::Search, std::vector<std::string>{"title", "body"});
  s.indexes.set_build_version(schema::IndexMethod::Gin, "body", 2);
  return s;
}

// Parsed on the first call and kept for the whole run, so the returned reference stays valid. The
// numbers mix a negative, a fraction and 18446744073709551615, which is 2^64 - 1 and too large for
// a signed 64-bit integer.
const json::Value& sample_value() {
  static const json::Value v = json::parse(
      R"({"_collection":"people","_key":"ali","a":[1,-2,3.5,18446744073709551615,true,null],)"
      R"("b":{"x":"y","name":"\u00e9t\u00e9"},"tags":["p","q"],"geo":{"type":"Point","coordinates":[1.5,2.5]}})");
  return v;
}

// Used in two ways: each entry alone, and all of them as one batch in a log. Nodes are put before
// the links that name them, the Unlink sits between TxnBegin and TxnEnd, and the table is dropped
// last. Positions become seed names (json0 to json14), so an entry inserted in the middle renames
// the ones after it; append new ones if names should hold.
std::vector<storage::wal::WalEntry> sample_entries() {
  namespace wal = storage::wal;
  return {
      wal::Put{"people/ali", R"({"_collection":"people","_key":"ali","age":30,"name":"Ali"})"},
      wal::Put{"people/bo", R"({"_collection":"people","_key":"bo","age":25,"tags":["x"]})"},
      wal::Link{"people/ali", "people/bo", "knows"},
      wal::LinkMeta{"people/bo", "people/ali", "likes", R"({"w":1.5,"since":2020})"},
      wal::CreateTable{"people", sample_schema().to_json()},
      wal::PutVector{"people/ali", "emb", {0.5f, -1.0f, 2.0f}},
      wal::CreateIndex{"people", "btree", {"age"}},
      wal::AlterTable{"people", R"({"op":"rename_column","old_name":"age","new_name":"years"})"},
      wal::TxnBegin{},
      wal::Unlink{"people/ali", "people/bo", "knows"},
      wal::TxnEnd{},
      wal::Update{R"([])", R"({})", 1700000000000},
      wal::DropIndex{"people", "btree", "age"},
      wal::Remove{"people/bo"},
      wal::DropTable{"people"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with 2 before anything is written.
  if (argc != 2) {
    std::cerr << "usage: make_corpus <corpus dir>\n";
    return 2;
  }
  out_dir = argv[1];
  namespace mv = storage::mvbin;
  namespace wal = storage::wal;
  namespace topo = storage::topology;

  // JSON texts.
  seed("json", "object", json::to_string(sample_value()));
  // Edge values: negative zero, a double close to the largest finite one, the smallest signed and
  // the largest unsigned 64-bit integer.
  seed("json", "numbers", R"([0,-0,1e308,-9223372036854775808,18446744073709551615,1.5e-7,0.1])");
  // The raw literal leaves the backslashes for the JSON parser, so the seed holds the escapes
  // themselves, including a NUL and a surrogate pair for one character outside the 16-bit range.
  seed("json", "strings", R"(["\u0000\ud83d\ude00\n\t\"\\/", "plain", ""])");
  // The key "a" appears twice in the outer object, once with a deep value and once with a number.
  seed("json", "nested", R"({"a":{"b":[[[{"c":null}]]]},"a":1})");

  // Records.
  seed("json_record", "schema", with_byte(0, sample_schema().to_json()));
  const std::vector<schema::AlterTableOp> ops = {
      {schema::AlterTableOp::DropColumn{"email", true}},
      {schema::AlterTableOp::RenameColumn{"title", "name"}},
      {schema::AlterTableOp::RenameTable{"people"}},
      {schema::AlterTableOp::AlterColumnType{"score", schema::FieldType::Real}},
      {schema::AlterTableOp::AddColumn{sample_schema().fields[1]}},
  };
  for (size_t i = 0; i < ops.size(); ++i) seed("json_record", "alter" + std::to_string(i), with_byte(1, ops[i].to_json()));
  // Written by hand, unlike the seeds above it: this form is an array where the operation's name
  // comes first and its column is itself an array.
  seed("json_record", "alter_array", with_byte(1, R"(["add_column",["score","Real",false,false,false]])"));
  {
    // One key of each kind: null, boolean, number and string. The last id is 2^64 - 1, which a
    // double cannot hold exactly.
    std::vector<std::pair<core::FieldKey, core::NodeIdList>> pairs = {
        {core::FieldKey::null(), {1, 2}},
        {core::FieldKey::boolean(true), {3}},
        {core::FieldKey::number(-1.5), {4, 5}},
        {core::FieldKey::str("ali"), {18446744073709551615ull}}};
    std::string out;
    core::write_entries(out, core::build_index(pairs));
    seed("json_record", "entries", with_byte(2, out));
    seed("json_record", "key_str", with_byte(3, core::FieldKey::str("x\u00e9").to_json()));
    seed("json_record", "key_num", with_byte(3, core::FieldKey::number(2.5).to_json()));
  }
  seed("json_record", "spatial", with_byte(4, geo::spatial_meta_to_string({1, 2, 0.5, 1.5, 1.5, 2.5})));
  seed("json_record", "schemas", with_byte(5, "[" + sample_schema().to_json() + "]"));
  seed("json_record", "probe", with_byte(6, R"({"a":1,"b":-2,"c":1.5})"));
  seed("json_record", "variant", with_byte(7, R"({"Number":1.5})"));

  // mvbin values, records and the field table.
  {
    mv::FieldTable t = fuzz::fuzz_field_table();
    std::string v;
    mv::enc_value(sample_value(), t, false, v);
    seed("mvbin", "value", v);
    // A run of 300 equal characters is long and repetitive enough to shrink well, which gives the
    // encode below, called with true, something to compress.
    json::Value big = json::parse(R"({"a":")" + std::string(300, 'z') + R"(","b":[1,2]})");
    std::string z;
    mv::enc_value(big, t, true, z);
    seed("mvbin", "zstd_string", z);
    // Taken after both encodes above have been given t, so names they may add to the table are in
    // the frame too.
    seed("field_table", "frame", t.to_frame());
    seed("field_table", "empty", mv::FieldTable().to_frame());

    seed("payload", "raw", with_byte(0, json::to_string(sample_value())));
    std::string scratch;
    // The result is copied into a string of its own at once; scratch is declared outside the call
    // so that it outlives whatever the result refers to.
    seed("payload", "zstd", with_byte(0, std::string(storage::encode_payload_record(
                                            json::to_string(sample_value()), true, scratch))));
    seed("payload", "mvbin", with_byte(1, mv::encode(sample_value(), t, true)));
  }

  // Log entries and a whole log of each format.
  {
    const auto entries = sample_entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      // The selector byte and the encoder's flag must agree: 0 with false for the JSON form, 1
      // with true for the binary one.
      seed("wal_entry", "json" + std::to_string(i), with_byte(0, wal::encode_entry(entries[i], false)));
      seed("wal_entry", "bin" + std::to_string(i), with_byte(1, wal::encode_entry(entries[i], true)));
    }
    for (bool binary : {false, true}) {
      const std::string path = fuzz::scratch_path("seed-wal.log");
      // A log left behind by an earlier run would otherwise risk mixing its entries into the seed.
      std::filesystem::remove(path);
      {
        wal::WalWriter w = wal::WalWriter::open_with_format(path, binary);
        w.append_batch(entries);
        // The inner scope ends right after the flush, so the writer is destroyed before slurp
        // reads the file and before it is removed.
        w.flush();
      }
      seed("wal_replay", binary ? "binary" : "json", slurp(path));
      seed("open_wal", binary ? "binary" : "json", slurp(path));
      std::filesystem::remove(path);
    }
  }

  // Topology files: nodes with and without collections and geometry, an edge end.
  {
    std::vector<topo::TopoNode> nodes(4);
    // The number pairs of the first three nodes follow on from each other: 0 and 10, then 10 and
    // 12, then 22 and 5, each start being the previous start plus its length.
    nodes[0] = {seahash_node_id("people/ali"), "people/ali", "people", 0, 10, geo::SpatialMeta{1, 2, 1, 2, 1, 2}};
    nodes[1] = {seahash_node_id("people/bo"), "people/bo", "people", 10, 12, std::nullopt};
    nodes[2] = {seahash_node_id("city/x"), "city/x", "city", 22, 5, std::nullopt};
    // This node gets only a hash and the edge-end flag, with no slug. The "knew" edge below points
    // to it.
    nodes[3].hash = seahash_node_id("gone/z");
    nodes[3].edge_end_only = true;
    // Edges name their ends by hash, so these are read from nodes rather than computed again. Two
    // edges carry a text and two have none.
    std::vector<topo::TopoEdge> edges = {
        {"knows", std::nullopt, nodes[0].hash, nodes[1].hash},
        {"likes", std::string(R"({"w":1.5})"), nodes[1].hash, nodes[0].hash},
        {"lives", std::nullopt, nodes[0].hash, nodes[2].hash},
        {"knew", std::string("3"), nodes[1].hash, nodes[3].hash},
    };
    topo::TopologyBlob blob = topo::build(nodes, edges);
    std::string all;
    // kFileMembers holds pointers to members of the blob, and its order fixes the order of the
    // chunks. Reordering that array changes the layout of these seeds.
    for (auto member : topo::kFileMembers) all += chunk(blob.*member);
    seed("topology_view", "four_nodes", all);
    seed("topology_load", "four_nodes", all);
    // The same slug twice, in two collections.
    std::vector<topo::TopoNode> twice = {nodes[0], nodes[0]};
    twice[1].collection = "city";
    topo::TopologyBlob dup = topo::build(twice, {});
    std::string dup_all;
    for (auto member : topo::kFileMembers) dup_all += chunk(dup.*member);
    seed("topology_load", "slug_twice", dup_all);
    std::string required;
    // Takes the leading kRequiredFiles members only, so the seed is a byte-for-byte prefix of
    // four_nodes, ending on a chunk boundary.
    for (size_t i = 0; i < topo::kRequiredFiles; ++i) required += chunk(blob.*topo::kFileMembers[i]);
    seed("topology_load", "required_only", required);
  }

  // "gin.bin".
  {
    namespace gin = text_index::gin;
    gin::GinRegistry reg;
    const std::vector<gin::TextDoc> docs = {{1, "hello world"}, {2, "abc"}, {3, "x"}, {4, "Ünïcode text"}};
    reg.emplace("body", gin::GINIndex::build("body", docs));
    // The span views docs without copying and stops after two, so "title" covers documents 1 and 2
    // while "body" covers all four.
    reg.emplace("title", gin::GINIndex::build("title", std::span(docs).first(2)));
    gin::StringSink sink;
    gin::write_gin_registry(sink, reg);
    seed("gin", "two_fields", sink.bytes());
  }

  // Term maps of each version, and bitmaps.
  {
    // Keys are in ascending byte order, and two pairs share a prefix (alpha and alphabet, beta and
    // betamax). The values run from 0 to 2^40, which needs more than 32 bits.
    const std::vector<std::pair<std::string, uint64_t>> keys = {
        {"alpha", 0}, {"alphabet", 7}, {"beta", 1u << 20}, {"betamax", 3}, {"\xc3\xa9t\xc3\xa9", 1ull << 40}};
    for (uint64_t version : {1, 2, 3}) {
      search::term_map::TermMapBuilder b(version);
      for (const auto& [k, v] : keys) b.insert(k, v);
      std::vector<uint8_t> image = b.finish();
      // "alpga" is one letter away from the stored key "alpha" and is not a key itself. Only this
      // word is framed with a length; the image follows it and runs to the end of the input.
      seed("term_map", "v" + std::to_string(version),
           with_byte(1, chunk("alpga") + std::string(image.begin(), image.end())));
    }
    // 70000 is 65536 + 4464, so its upper 16 bits are 1 while those of 1, 2 and 3 are 0.
    search::Bitmap small = search::Bitmap::of({1, 2, 3, 70000});
    std::string out;
    small.serialize_portable(&out);
    seed("bitmap", "array", out);
    search::Bitmap dense;
    for (uint32_t i = 0; i < 5000; i += 1) dense.add(i);
    // The string is used again, so the first bitmap's bytes are cleared before the second is
    // written.
    out.clear();
    dense.serialize_portable(&out);
    seed("bitmap", "dense", out);
  }

  // "search.bin": two collections, one with two fields.
  {
    namespace si = search::index;
    search::disk::SearchRegistry reg;
    // Each document gives one text per field, in field order: two for "docs" and one for "notes".
    // Document 2 has an empty second text.
    std::vector<si::SearchDocument> docs = {{1, {"Alpha beta gamma", "hello world"}}, {2, {"beta", ""}},
                                            {3, {"ünïcode wörds alpha", "beta beta beta"}}};
    reg.emplace("docs", si::SearchIndex::build({"title", "body"}, docs));
    std::vector<si::SearchDocument> one = {{7, {"hello again"}}};
    reg.emplace("notes", si::SearchIndex::build({"note"}, one));
    StringSink sink;
    search::disk::write_search_registry(sink, reg);
    seed("search_bin", "two_collections", sink.bytes());
  }

  // "snapshot.json": a small in-memory database's state, and a disk-backed one.
  {
    snapshot::Snapshot s;
    snapshot::SnapNode a;
    a.slug = "people/ali";
    a.payload = json::parse(R"({"_collection":"people","_key":"ali","age":30})");
    a.collection = "people";
    a.spatial_meta = geo::SpatialMeta{1, 2, 1, 2, 1, 2};
    s.nodes.push_back(a);
    snapshot::SnapNode b;
    // Unlike the first node, this one leaves collection and spatial_meta unset, though its payload
    // names a collection.
    b.slug = "people/bo";
    b.payload = json::parse(R"({"_collection":"people","_key":"bo"})");
    s.nodes.push_back(b);
    s.edges.push_back({"people/ali", "people/bo", "knows", std::nullopt});
    s.edges.push_back({"people/bo", "people/ali", "likes", json::parse(R"({"w":2})")});
    s.schemas = std::vector<schema::TableSchema>{sample_schema()};
    s.vectors = std::vector<snapshot::SnapVector>{{"people/ali", "emb", {1.0f, 0.5f}}};
    vector::hnsw::HnswGraph g(2);
    fuzz::IdVectors vecs;
    for (uint64_t id = 1; id <= 3; ++id) g.insert_node(id, vecs, 8);
    snapshot::SnapHnsw h;
    h.field = "emb";
    // m and ef_construction repeat the 2 and the 8 that built g above; change them together so
    // that the snapshot describes its own graph.
    h.m = 2;
    h.ef_construction = 8;
    h.graph = g;
    s.hnsw_indexes.emplace();
    s.hnsw_indexes->push_back(std::move(h));
    std::vector<std::pair<core::FieldKey, core::NodeIdList>> pairs = {{core::FieldKey::number(30), {7}}};
    s.btree_indexes = std::vector<snapshot::SnapBtree>{{12345, "age", core::build_index(pairs)}};
    s.wal_covered = snapshot::WalCovered{64, 0xdeadbeef};
    seed("snapshot", "memory", snapshot::snapshot_file_bytes(s));
    // The disk-backed form gives a node an offset and a length in place of a payload. Its edge
    // leads to people/zed, for which this snapshot has no node.
    snapshot::Snapshot d;
    d.is_disk_backed = true;
    snapshot::SnapNode n;
    n.slug = "people/ali";
    n.payload_offset = 0;
    n.payload_len = 10;
    n.collection = "people";
    d.nodes.push_back(n);
    d.edges.push_back({"people/ali", "people/zed", "knows", std::nullopt});
    seed("snapshot", "disk", snapshot::snapshot_file_bytes(d));
    // The same state as the seed above, but taken straight from the JSON writer instead of
    // snapshot_file_bytes.
    seed("snapshot", "headerless", snapshot::write_snapshot_json(d));
  }

  // HNSW graph.
  {
    vector::hnsw::HnswGraph g(4);
    fuzz::IdVectors vecs;
    for (uint64_t id = 1; id <= 12; ++id) g.insert_node(id, vecs, 16);
    seed("hnsw_json", "twelve", g.to_json());
    // A graph into which nothing was inserted, beside the twelve-node one.
    seed("hnsw_json", "empty", vector::hnsw::HnswGraph(2).to_json());
  }
  return 0;
}
