// Planted for the floor check: remote stands below a2a, but it includes a2a/tasks, so this include
// must be reported.
#include "a2a/tasks/task_store.h"
#include "remote/a2a_message_send.h"
