/*
 * Changes the calling thread's signal mask for one scope.
 */
#include "common/quiet_threads.h"

#include <pthread.h>

namespace morvane {

SignalsBlocked::SignalsBlocked() noexcept {
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, &before_);
}

// Restores the saved mask whole, so signals blocked beforehand stay blocked.
SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace morvane
