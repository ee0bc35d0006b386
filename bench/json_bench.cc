// JSON read and write throughput beside RapidJSON's DOM, on two payloads:
// a batch of ~1 KB records (strings, ids, nested arrays and objects) and a
// ~100 KB array of numbers (integers and floats). Bytes processed are the
// compact text's bytes, so MB/s figures of both libraries are comparable.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"

namespace {

using morvane::json::Value;

// Assembles the JSON text by hand, so the caller must supply a generator it keeps using: every
// call advances rng, and a record's random fields depend on the calls made before it, not on i
// alone.
std::string make_record(std::mt19937_64& rng, int i) {
  std::uniform_int_distribution<int> small(0, 1000);
  std::uniform_real_distribution<double> real(-1000.0, 1000.0);
  // The doubled backslashes leave real JSON escapes in the text (\" around graphs and \n after
  // databases), so a reader has to unescape the bio instead of copying it whole; the two bytes of
  // the accented letter add non-ASCII UTF-8. Times follow i: for i = 3, _created_unix ends in 003
  // and _updated_unix in 006.
  std::string s = "{\"_collection\":\"students\",\"_key\":\"student_" + std::to_string(i) +
                  "\",\"_id\":\"students/student_" + std::to_string(i) + "\",\"_created_unix\":" +
                  std::to_string(1700000000000 + i) + ",\"_updated_unix\":" + std::to_string(1700000000000 + 2 * i) +
                  ",\"name\":\"Ali Student Number " + std::to_string(i) +
                  "\",\"email\":\"student" + std::to_string(i) + "@example.org\",\"age\":" +
                  std::to_string(18 + small(rng) % 40) + ",\"gpa\":" + std::to_string(real(rng) / 300) +
                  ",\"active\":true,\"nickname\":null,\"bio\":\"Likes \\\"graphs\\\", databases\\nand long walks. "
                  "Caf\xc3\xa9 regular.\",\"tags\":[\"math\",\"physics\",\"chess\",\"go\"],\"scores\":[";
  // A comma goes before each element but the first, so 12 scores get 11 commas; a trailing comma
  // would make the text invalid JSON.
  for (int k = 0; k < 12; ++k) {
    if (k) s += ',';
    s += std::to_string(small(rng));
  }
  s += "],\"address\":{\"street\":\"" + std::to_string(small(rng)) +
       " Long Street\",\"city\":\"Springfield\",\"zip\":\"12345\",\"geo\":{\"type\":\"Point\",\"coordinates\":[" +
       std::to_string(real(rng) / 10) + "," + std::to_string(real(rng) / 20) + "]}},\"courses\":[";
  for (int k = 0; k < 4; ++k) {
    s += (k ? "," : "");
    s += "{\"code\":\"CS" + std::to_string(100 + small(rng)) + "\",\"credits\":" + std::to_string(small(rng) % 6) +
         ",\"grade\":" + std::to_string(real(rng) / 250) + ",\"passed\":false}";
  }
  s += "],\"embedding\":[";
  // Dividing by 1000 brings the values into -1 to 1, and std::to_string prints each with six
  // decimals, trailing zeros included.
  for (int k = 0; k < 8; ++k) {
    if (k) s += ',';
    s += std::to_string(real(rng) / 1000);
  }
  s += "]}";
  return s;
}

// Texts as the writer produces them (compact, sorted keys, shortest floats).
std::vector<std::string> records() {
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  // Parsing and writing back turns the hand-made text into the writer's own form, so a float such
  // as 1.500000 is stored here in its shortest form and the byte count differs from the raw
  // record's.
  for (int i = 0; i < 64; ++i) out.push_back(morvane::json::to_string(morvane::json::parse(make_record(rng, i))));
  return out;
}

// Returns a vector with a single text, so that payload() can hand it out in the same type as the
// record batches.
std::vector<std::string> number_array() {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> ints(-100000000, 100000000);
  std::normal_distribution<double> reals(0.0, 1000.0);
  morvane::json::Array a;
  std::string probe;
  // probe is refreshed only at multiples of 256 elements, so the array ends at such a multiple,
  // with a text of at least 102,400 bytes and less than one stretch of 256 elements beyond that.
  while (probe.size() < 100 * 1024) {
    // The kind alternates by position: element 0 is a float, element 1 an integer, and so on,
    // which gives equal numbers of both.
    if (a.size() % 2) {
      a.emplace_back(static_cast<long long>(ints(rng)));
    } else {
      a.emplace_back(reals(rng));
    }
    // Writing the whole array after every element would make the set-up quadratic. Value(a) takes
    // a copy, because a keeps growing afterwards; only the final write may move it away.
    if (a.size() % 256 == 0) probe = morvane::json::to_string(Value(a));
  }
  return {morvane::json::to_string(Value(std::move(a)))};
}

// The records as a caller writes them: keys in no particular order.
std::vector<std::string> unsorted_records() {
  // Same seed and same sequence of calls as records(), so text i holds the same document in both.
  // Changing one seed alone would make args 0 and 2 differ in data as well as in key order.
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) out.push_back(make_record(rng, i));
  return out;
}

// The first call builds all three payloads, whichever is asked for, and the references stay valid
// until the program exits. Callers fetch theirs before the timed loop, which keeps that work out
// of the measurement. Any value but 0 and 1 selects the unsorted records.
const std::vector<std::string>& payload(int which) {
  static const std::vector<std::string> recs = records();
  static const std::vector<std::string> nums = number_array();
  static const std::vector<std::string> raw = unsorted_records();
  return which == 0 ? recs : which == 1 ? nums : raw;
}

// One benchmark iteration goes through every text, so this sum is multiplied by the iteration
// count: 64 texts of 1,000 bytes count as 64,000 bytes per iteration.
int64_t total_bytes(const std::vector<std::string>& texts) {
  int64_t n = 0;
  for (const auto& t : texts) n += static_cast<int64_t>(t.size());
  return n;
}

void BM_Read_Morvane(benchmark::State& state) {
  const auto& texts = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : texts) {
      // The value is created and destroyed within the loop, so freeing the tree is timed along
      // with parsing.
      Value v = morvane::json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

void BM_Read_RapidJson(benchmark::State& state) {
  const auto& texts = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : texts) {
      // A new Document per text makes RapidJSON pay for allocating and freeing its tree each time,
      // as the Value in BM_Read_Morvane does.
      rapidjson::Document d;
      d.Parse(t.data(), t.size());
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

void BM_Read_RapidJsonFullPrecision(benchmark::State& state) {
  const auto& texts = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : texts) {
      rapidjson::Document d;
      // RapidJSON's default number parsing may miss the nearest double by a few units in the last
      // place; this flag asks for exact rounding at some cost in speed.
      d.Parse<rapidjson::kParseFullPrecisionFlag>(t.data(), t.size());
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

void BM_ReadRecord_Morvane(benchmark::State& state) {
  const auto& texts = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto d = morvane::json::RawDocument::parse(t);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

void BM_Write_Morvane(benchmark::State& state) {
  const auto& texts = payload(static_cast<int>(state.range(0)));
  std::vector<Value> values;
  // Parsing happens ahead of the loop, so only the writing is timed.
  for (const auto& t : texts) values.push_back(morvane::json::parse(t));
  for (auto _ : state) {
    for (const auto& v : values) {
      std::string s = morvane::json::to_string(v);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

void BM_Write_RapidJson(benchmark::State& state) {
  const auto& texts = payload(static_cast<int>(state.range(0)));
  // A rapidjson::Document cannot be copied, so the vector gets its full size first and each text
  // is parsed into its slot.
  std::vector<rapidjson::Document> docs(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) docs[i].Parse(texts[i].data(), texts[i].size());
  for (auto _ : state) {
    for (const auto& d : docs) {
      // The buffer starts empty for each document, so its growth is timed, as is that of the new
      // string in BM_Write_Morvane.
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      d.Accept(w);
      benchmark::DoNotOptimize(sb.GetString());
    }
  }
  // Counts the input texts rather than sb's length, so both writers are credited with the same
  // bytes even where they format a float differently.
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

// Arg 0: 64 records of ~1 KB each; arg 1: one ~100 KB array of numbers;
// arg 2: the same records with unsorted keys (reading only).
BENCHMARK(BM_Read_Morvane)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Read_RapidJson)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Read_RapidJsonFullPrecision)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadRecord_Morvane)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Morvane)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_RapidJson)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
