// libFuzzer harness: see payload_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(payload_body)
