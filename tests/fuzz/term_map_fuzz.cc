// libFuzzer harness: see term_map_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(term_map_body)
