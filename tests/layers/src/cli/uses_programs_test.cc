// Tests are not checked.
#include "hosts/host.h"
