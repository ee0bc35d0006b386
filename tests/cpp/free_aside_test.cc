#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/free_aside.h"
#include "common/interrupt.h"

namespace morvane {
namespace {

// Counts its destructions, and those that ran on a thread other than the
// one that made it.
std::atomic<int> g_freed{0};
std::atomic<int> g_freed_elsewhere{0};

struct Counted {
  std::thread::id made = std::this_thread::get_id();
  bool live = true;
  Counted() = default;
  Counted(Counted&& o) noexcept : made(o.made) { o.live = false; }
  Counted& operator=(Counted&& o) noexcept {
    made = o.made;
    o.live = false;
    live = true;
    return *this;
  }
  ~Counted() {
    if (!live) return;
    ++g_freed;
    if (std::this_thread::get_id() != made) ++g_freed_elsewhere;
  }
};

bool g_stop = false;
bool stop_asked() { return g_stop; }

struct FreeAside : ::testing::Test {
  void SetUp() override {
    g_freed = 0;
    g_freed_elsewhere = 0;
    g_stop = false;
    set_interrupt_check(&stop_asked);
  }
  void TearDown() override { set_interrupt_check(nullptr); }
};

// A scope left by a stop hands its rows to the freeing thread; one left
// normally frees them itself.
TEST_F(FreeAside, RowsOfAStoppedCallAreFreedOnAnotherThread) {
  InterruptScope allow(true);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    g_freed = 0;
    g_freed_elsewhere = 0;
    g_stop = stop;
    try {
      std::vector<Counted> rows(10000);
      FreeAsideOnStop aside(rows);
      check_interrupt();
    } catch (const Interrupted&) {
    }
    wait_for_freed_aside();
    EXPECT_EQ(g_freed, 10000);
    EXPECT_EQ(g_freed_elsewhere, stop ? 10000 : 0);
  }
}

// Freeing in pieces polls between them: a stop hands the pieces not yet
// freed aside.
TEST_F(FreeAside, FreeingInPiecesStopsBetweenPieces) {
  InterruptScope allow(true);
  std::vector<Counted> rows(3 * 4096 + 10);
  cut_in_pieces(rows, 4096 + 5);
  EXPECT_EQ(rows.size(), 4096u + 5);
  EXPECT_EQ(g_freed, 2 * 4096 + 5);
  EXPECT_EQ(g_freed_elsewhere, 0);
  g_stop = true;
  EXPECT_THROW(free_in_pieces(rows), Interrupted);
  EXPECT_TRUE(rows.empty());
  wait_for_freed_aside();
  EXPECT_EQ(g_freed, 3 * 4096 + 10);
  EXPECT_EQ(g_freed_elsewhere, 5);
}

// A map is freed in pieces too: all of it where no stop comes, else its
// first block here and the rest aside.
TEST_F(FreeAside, AMapIsFreedInPiecesThatStop) {
  InterruptScope allow(true);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    absl::flat_hash_map<int, Counted> map;
    for (int i = 0; i < 3 * 4096 + 10; ++i) map[i];
    g_freed = 0;
    g_freed_elsewhere = 0;
    g_stop = stop;
    if (stop) {
      EXPECT_THROW(free_map_in_pieces(map), Interrupted);
    } else {
      free_map_in_pieces(map);
    }
    EXPECT_TRUE(map.empty());
    wait_for_freed_aside();
    EXPECT_EQ(g_freed, 3 * 4096 + 10);
    EXPECT_EQ(g_freed_elsewhere, stop ? 2 * 4096 + 10 : 0);
  }
}

// A process made by fork has no freeing thread of its parent's: it starts
// its own, and what it hands aside is freed.
TEST_F(FreeAside, AForkedChildFreesWhatItHandsAside) {
  std::vector<Counted> before(10);
  free_aside(before);  // the parent's thread runs from here on
  wait_for_freed_aside();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_freed = 0;
    g_freed_elsewhere = 0;
    std::vector<Counted> rows(100);
    free_aside(rows);
    wait_for_freed_aside();
    _exit(g_freed == 100 && g_freed_elsewhere == 100 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The threads of this process, once a freeing thread has had time to end.
size_t settled_thread_count() {
  auto count = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return count();
}

// The freeing thread ends once it has freed what it was handed: the module
// leaves no thread of its own behind (a process that forks later would
// fork one with threads).
TEST_F(FreeAside, TheFreeingThreadEndsOnceNothingIsLeft) {
  ASSERT_EQ(settled_thread_count(), 1u);
  for (int round = 0; round < 3; ++round) {
    std::vector<Counted> rows(1000);
    free_aside(rows);
    wait_for_freed_aside();
    EXPECT_EQ(settled_thread_count(), 1u) << "round " << round;
  }
  EXPECT_EQ(g_freed, 3000);
  EXPECT_EQ(g_freed_elsewhere, 3000);
}

}  // namespace
}  // namespace morvane
