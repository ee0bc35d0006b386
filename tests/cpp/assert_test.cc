#include <gtest/gtest.h>

#include <string>

#include "common/assert.h"

namespace morvane {
namespace {

// A broken contract is the engine's fault: it reaches the caller as an
// InternalError naming the contract, past every handler of the user's
// errors. Release builds do not evaluate the condition at all.
TEST(Assert, ABrokenContractPassesTheUsersErrorHandlers) {
  int evaluated = 0;
  auto run = [&] {
    try {
      MORVANE_ASSERT(++evaluated == 0, "a test's contract holds");
    } catch (const Error&) {
      ADD_FAILURE() << "taken for a user's error";
    }
  };
#ifdef NDEBUG
  run();
  EXPECT_EQ(evaluated, 0);
#else
  try {
    run();
    ADD_FAILURE() << "nothing thrown";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("internal error: a test's contract holds (++evaluated == 0 failed at "),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(evaluated, 1);
#endif
}

}  // namespace
}  // namespace morvane
