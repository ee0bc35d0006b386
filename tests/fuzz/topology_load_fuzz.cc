// libFuzzer harness: see topology_load_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(topology_load_body)
