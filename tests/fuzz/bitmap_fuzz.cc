// libFuzzer harness: see bitmap_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(bitmap_body)
