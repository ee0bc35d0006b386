// libFuzzer harness: see field_table_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(field_table_body)
