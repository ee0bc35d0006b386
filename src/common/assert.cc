/*
 * Builds the text of a broken contract, as in "internal error: W (C failed at F:7)", and throws
 * it.
 */
#include "common/assert.h"

#include <string>

namespace morvane {

void assertion_failed(const char* condition, const char* what, const char* file, int line) {
  throw InternalError(std::string("internal error: ") + what + " (" + condition + " failed at " + file + ":" +
                      std::to_string(line) + ")");
}

}  // namespace morvane
