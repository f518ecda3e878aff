// An inbound session may run the pipeline and the A2A router: nothing here is reported.
#include "pipeline/message_pipeline.h"
#include "a2a/server/router.h"
