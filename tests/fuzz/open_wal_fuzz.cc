// libFuzzer harness: see open_wal_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(open_wal_body)
