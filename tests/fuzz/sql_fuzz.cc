// libFuzzer harness: see sql_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(sql_body)
