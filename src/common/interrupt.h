// Stopping a long call when its caller asks to (Ctrl-C in Python).
//
// The engine reads no signals itself: the host installs a check
// (set_interrupt_check) that says whether the caller wants the running call
// to stop, and long loops poll it. A positive check throws Interrupted, which
// derives from no engine error type, so no catch site that passes over an
// engine error takes it: it ends the call.
//
// Polls stop a call only inside an InterruptScope that allows it: the host
// opens one around each read, and a write statement opens one around the
// part that finds its rows, before its first change. Inside a NoInterrupt
// scope (a transaction's commit) nothing stops the call, whatever scopes
// open inside it. So a read leaves nothing behind, and a write is never left
// half done.
#pragma once

#include <cstdint>
#include <exception>

namespace morvane {

class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// True when the caller asks the running call to stop. It may be called from
// any thread, and answers false where it cannot tell.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);

// Throws Interrupted when polls may stop the call and the check says so.
void check_interrupt();

// Counts calls on this thread and checks every 1,024th: for loops that do
// real work per step (a payload read, a fetched block, a group's rows), and
// for loops inside helpers called once per row or group, whose own countdown
// would start again at every call and might never reach its check.
void poll_interrupt();

// A countdown local to one tight loop: checks every 4,096th step.
class InterruptPoll {
 public:
  void step() {
    if (++n_ == kEvery) {
      n_ = 0;
      check_interrupt();
    }
  }

 private:
  static constexpr uint32_t kEvery = 4096;
  uint32_t n_ = 0;
};

// Sets whether polls may stop the call, until the scope ends.
class InterruptScope {
 public:
  explicit InterruptScope(bool allow);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  bool before_;
};

// No poll stops the call while one is open.
class NoInterrupt {
 public:
  NoInterrupt();
  ~NoInterrupt();
  NoInterrupt(const NoInterrupt&) = delete;
  NoInterrupt& operator=(const NoInterrupt&) = delete;
};

}  // namespace morvane
