// Replays every saved fuzz input (tests/fuzz/corpus/<harness>/ and
// tests/fuzz/regressions/<harness>/) through the harness bodies the fuzzer
// runs, so the suite checks each once-found fault without a fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/fuzz_bodies.h"

namespace fs = std::filesystem;

namespace {

// MORVANE_TEST_DATA_DIR is tests/cpp/data; the fuzz inputs live in tests/fuzz.
const fs::path kFuzzDir = fs::path(MORVANE_TEST_DATA_DIR).parent_path().parent_path() / "fuzz";

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FuzzRegression, EveryHarnessHasSeeds) {
  for (const auto& h : morvane::fuzz::kHarnesses) {
    const fs::path dir = kFuzzDir / "corpus" / h.name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_FALSE(fs::is_empty(dir)) << dir;
  }
}

TEST(FuzzRegression, ReplaySavedInputs) {
  size_t replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const auto& h : morvane::fuzz::kHarnesses) {
      const fs::path dir = kFuzzDir / kind / h.name;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = read_all(entry.path());
        EXPECT_NO_THROW(h.body(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 0u);
}

// A saved input names a harness that exists.
TEST(FuzzRegression, NoStrayDirectories) {
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path root = kFuzzDir / kind;
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::directory_iterator(root)) {
      bool known = false;
      for (const auto& h : morvane::fuzz::kHarnesses) known |= entry.path().filename() == h.name;
      EXPECT_TRUE(known) << entry.path();
    }
  }
}

}  // namespace
