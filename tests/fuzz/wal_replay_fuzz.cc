// libFuzzer harness: see wal_replay_body in fuzz_bodies.h.
#include "fuzz_main.h"

MORVANE_FUZZ_MAIN(wal_replay_body)
