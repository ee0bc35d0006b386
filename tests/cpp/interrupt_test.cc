#include <gtest/gtest.h>

#include "common/interrupt.h"

namespace morvane {
namespace {

int g_asked = 0;
bool g_stop = false;

bool asked() {
  ++g_asked;
  return g_stop;
}

// The host's check is asked only where a call may stop, and a yes stops it
// only there.
TEST(Interrupt, ScopesDecideWhereACallMayStop) {
  set_interrupt_check(&asked);
  g_stop = true;
  g_asked = 0;
  EXPECT_NO_THROW(check_interrupt());  // outside any scope
  {
    InterruptScope allow(true);
    EXPECT_THROW(check_interrupt(), Interrupted);
    {
      InterruptScope deny(false);
      EXPECT_NO_THROW(check_interrupt());
    }
    EXPECT_THROW(check_interrupt(), Interrupted);  // restored
    {
      NoInterrupt whole;
      InterruptScope again(true);  // inside a NoInterrupt, still nothing stops
      EXPECT_NO_THROW(check_interrupt());
    }
    g_stop = false;
    EXPECT_NO_THROW(check_interrupt());
  }
  EXPECT_EQ(g_asked, 3);

  // A poll asks once per so many steps.
  InterruptScope allow(true);
  g_asked = 0;
  InterruptPoll poll;
  for (int i = 0; i < 3 * 4096; ++i) poll.step();
  EXPECT_EQ(g_asked, 3);
  set_interrupt_check(nullptr);
  EXPECT_NO_THROW(check_interrupt());
}

}  // namespace
}  // namespace morvane
