// The API client registry's rows as last read, shared rather than copied: authentication reads
// them on every request.
#pragma once

#include <memory>
#include <vector>

#include "api/api_clients.h"

namespace tamrel {

// read_api_client_rows without the copy; throws as it does.
std::shared_ptr<const std::vector<ApiClientRow>> shared_api_client_rows();

}  // namespace tamrel
