// Starting threads that take no signal.
//
// A signal sent to the process (Ctrl-C's SIGINT) goes to any one of its
// threads that does not block it. Taken by a thread of the engine, it
// reaches the host late: Python notes it there but acts on it only when
// its own main thread next looks, so the call it was meant to stop returns
// as if none had come and a later call raises. Every thread the engine
// starts is therefore started with the asynchronous signals blocked (a new
// thread takes its creator's mask), and all of them go to the host's
// threads. Signals raised by a fault of the thread itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT are left as they are.
#pragma once

#include <signal.h>

#include <future>
#include <type_traits>
#include <utility>

namespace morvane {

// Blocks the asynchronous signals on this thread until the scope ends; the
// threads started meanwhile keep them blocked for their whole life.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept;
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

// std::async(std::launch::async, f) on a thread that takes no signal.
template <typename F>
std::future<std::invoke_result_t<std::decay_t<F>>> start_async(F&& f) {
  const SignalsBlocked blocked;
  return std::async(std::launch::async, std::forward<F>(f));
}

}  // namespace morvane
