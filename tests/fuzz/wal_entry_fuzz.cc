// libFuzzer harness: see wal_entry_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(wal_entry_body)
