// libFuzzer harness: see gin_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(gin_body)
