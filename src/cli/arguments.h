// Argument readers shared by every command family. The readers live in foundation so that
// other layers can use them; the commands reach them through this header.
#pragma once

#include "foundation/arguments.h"
#include "foundation/file_text.h"
#include "registry/provider_catalog.h"
