// libFuzzer harness: see search_bin_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(search_bin_body)
