// Planted for the floor check: each include of a higher floor must be reported.
#include "providers/adapter.h"
#include "registry/agent_record.h"
#include "discovery/discovery_report.h"
  #  include "pipeline/message_pipeline.h"
