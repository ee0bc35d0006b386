// libFuzzer harness: see mvbin_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(mvbin_body)
