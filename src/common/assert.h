// MORVANE_ASSERT(condition, what): a contract the code after it relies on.
// On in every build that keeps assertions (the default RelWithDebInfo build,
// the test, ASan and fuzz builds: no NDEBUG); compiled out, condition
// unevaluated, in Release. A broken contract throws InternalError naming the
// condition, `what` and the place, rather than aborting, so that a test or a
// fuzz harness sees which contract broke and the binding raises it (as
// SystemError) instead of losing the process.
#pragma once

#include "common/errors.h"

namespace morvane {

[[noreturn]] void assertion_failed(const char* condition, const char* what, const char* file, int line);

}  // namespace morvane

#ifdef NDEBUG
#define MORVANE_ASSERT(condition, what) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define MORVANE_ASSERT(condition, what)                                         \
  do {                                                                          \
    if (!(condition)) [[unlikely]]                                              \
      ::morvane::assertion_failed(#condition, what, __FILE__, __LINE__);        \
  } while (false)
#endif
