// Tests may set up the environment themselves.
#include <stdlib.h>

void h() { setenv("X", "1", 1); }
