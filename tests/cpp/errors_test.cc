/*
 * Checks that IoError appends the OS error number only when it is given one.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

namespace morvane {

TEST(Errors, OsErrorText) {
  EXPECT_STREQ(IoError("cannot open", 2).what(), "cannot open (os error 2)");
  EXPECT_STREQ(IoError("short file").what(), "short file");
}

}  // namespace morvane
