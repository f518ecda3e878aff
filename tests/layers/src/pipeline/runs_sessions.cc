// Planted for the floor check: each include of a higher floor must be reported.
#include "remote/transport.h"
#include "remote/relay_session.h"
