// Planted for the floor check: each include of a higher floor must be reported.
#include "providers/delivery_records.h"
#include "remote/relay_frames.h"
#include "pipeline/message_pipeline.h"
