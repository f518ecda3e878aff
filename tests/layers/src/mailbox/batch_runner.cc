// One program may use another's library: nothing here is reported.
#include "testsuite/test_runs/test_run_store.h"
