// libFuzzer harness: see topology_view_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(topology_view_body)
