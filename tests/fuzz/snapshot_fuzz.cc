// libFuzzer harness: see snapshot_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(snapshot_body)
