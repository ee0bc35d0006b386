// libFuzzer harness: see hnsw_json_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(hnsw_json_body)
