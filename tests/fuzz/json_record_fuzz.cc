// libFuzzer harness: see json_record_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(json_record_body)
