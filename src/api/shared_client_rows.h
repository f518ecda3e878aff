// The API client registry's rows as last read, shared rather than copied: authentication reads
// them on every request.
#pragma once

#include <vector>

#include "api/api_clients.h"
#include "foundation/shared_snapshot.h"

namespace tamrel {

// read_api_client_rows without the copy; throws as it does.
SharedSnapshot<std::vector<ApiClientRow>> shared_api_client_rows();

}  // namespace tamrel
