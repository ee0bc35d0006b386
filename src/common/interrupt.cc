#include "common/interrupt.h"

#include <atomic>

namespace morvane {

namespace {

std::atomic<InterruptCheck> g_check{nullptr};
// Calls run one at a time (the host serialises them), but worker threads of
// a call read these while it runs.
std::atomic<bool> g_allowed{false};
std::atomic<int> g_locked{0};

}  // namespace

void set_interrupt_check(InterruptCheck check) { g_check.store(check, std::memory_order_relaxed); }

void check_interrupt() {
  if (!g_allowed.load(std::memory_order_relaxed) || g_locked.load(std::memory_order_relaxed) > 0) return;
  const InterruptCheck check = g_check.load(std::memory_order_relaxed);
  if (check && check()) throw Interrupted();
}

void poll_interrupt() {
  thread_local uint32_t n = 0;
  if (++n % 1024 == 0) check_interrupt();
}

// Only the thread running the call changes the flag (calls run one at a
// time), so a load and a store do what an exchange would, without the
// locked instruction an exchange costs on every read.
InterruptScope::InterruptScope(bool allow) : before_(g_allowed.load(std::memory_order_relaxed)) {
  g_allowed.store(allow, std::memory_order_relaxed);
}

InterruptScope::~InterruptScope() { g_allowed.store(before_, std::memory_order_relaxed); }

NoInterrupt::NoInterrupt() { g_locked.fetch_add(1, std::memory_order_relaxed); }

NoInterrupt::~NoInterrupt() { g_locked.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace morvane
