// mvbin encode/decode beside the JSON writer/reader on the same document,
// and the single-field read of an mvbin record beside a full JSON parse
// (our reader, and simdjson's DOM parser as an outside peer).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "common/json.h"
#include "storage/mvbin.h"

namespace {

using namespace morvane;

const std::string& doc_text() {
  static const std::string t = [] {
    // The literal stops inside the open "bio" string, so the padding lands in that value and must
    // contain no quote or backslash.
    std::string s =
        R"({"_collection":"users","_created_unix":1765700000000,"_id":"users/u42","_key":"u42",)"
        R"("_updated_unix":1765700000123,"active":true,"address":{"city":"Lisbon","street":"Rua Augusta 100",)"
        R"("zip":"1100-053"},"age":42,"balance":-1234.5,"email":"someone@example.com",)"
        R"("history":[{"at":1,"v":"a"},{"at":2,"v":"b"},{"at":3,"v":"c"}],"name":"Ana Maria",)"
        R"("score":0.875,"tags":["alpha","beta","gamma","delta"],"bio":")";
    while (s.size() < 1000) s += "lorem ipsum dolor sit amet ";
    // Closes the string and the object. The padding phrase is 27 bytes long, so s ends between
    // 1,000 and 1,026 bytes and the finished text between 1,002 and 1,028.
    return s + R"("})";
  }();
  return t;
}

// Members are initialised in the order they are declared, and encode needs both value and table,
// so record must stay last.
struct Fixture {
  json::Value value = json::parse(doc_text());
  storage::mvbin::FieldTable table;
  std::string record = storage::mvbin::encode(value, table, false);
};

// Built on the first call and shared by the benchmarks that use it, so record is always read with
// the very table it was encoded with.
Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& t = doc_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(t));
  state.SetBytesProcessed(state.iterations() * t.size());
}
BENCHMARK(BM_JsonParse);

void BM_SimdjsonParse(benchmark::State& state) {
  // One parser serves all iterations, so simdjson can reuse its buffers. The element points into
  // the parser's document and is valid only until the next parse.
  simdjson::dom::parser parser;
  // simdjson may read a little past the end of its input; the padded copy provides that room and
  // is made once, outside the timing.
  const simdjson::padded_string t(doc_text());
  for (auto _ : state) {
    simdjson::dom::element e;
    auto err = parser.parse(t).get(e);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * doc_text().size());
}
BENCHMARK(BM_SimdjsonParse);

void BM_JsonWrite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_string(fx().value));
}
BENCHMARK(BM_JsonWrite);

void BM_MvbinEncode(benchmark::State& state) {
  // The table already went through the fixture's own encode, so this times encoding with field
  // names the table has met before, not with an empty table.
  for (auto _ : state) benchmark::DoNotOptimize(storage::mvbin::encode(fx().value, fx().table, false));
}
BENCHMARK(BM_MvbinEncode);

void BM_MvbinDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(storage::mvbin::decode_record(fx().record, fx().table));
  // Bytes here are those of the binary record, not of the JSON text, so compare with BM_JsonParse
  // by time per iteration rather than by MB/s.
  state.SetBytesProcessed(state.iterations() * fx().record.size());
}
BENCHMARK(BM_MvbinDecode);

// The record straight to JSON text, as a payload text read does.
void BM_MvbinDecodeText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(storage::mvbin::decode_record_text(fx().record, fx().table));
  state.SetBytesProcessed(state.iterations() * fx().record.size());
}
BENCHMARK(BM_MvbinDecodeText);

// The two-step route to the same kind of result as BM_MvbinDecodeText: the difference between them
// is the cost of building a value tree in between.
void BM_MvbinDecodeThenWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto v = storage::mvbin::decode_record(fx().record, fx().table);
    benchmark::DoNotOptimize(json::to_string(*v));
  }
  state.SetBytesProcessed(state.iterations() * fx().record.size());
}
BENCHMARK(BM_MvbinDecodeThenWrite);

// One field from the middle of the object, checksum included.
void BM_MvbinGetField(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(storage::mvbin::get_field(fx().record, "email", fx().table));
}
BENCHMARK(BM_MvbinGetField);

// Counterpart of BM_MvbinGetField: the whole text is parsed for one field. f points into v, so it
// must be used before v is destroyed at the end of the iteration.
void BM_JsonParseGetField(benchmark::State& state) {
  for (auto _ : state) {
    json::Value v = json::parse(doc_text());
    const json::Value* f = v.get("email");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_JsonParseGetField);

}  // namespace

BENCHMARK_MAIN();
