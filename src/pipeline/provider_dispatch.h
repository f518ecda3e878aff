// Hands create, send and rename to the code that serves the target's provider.
#pragma once

#include <string>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

CreateResult dispatch_provider_create(const CreateRequest& request);
// The target is normalised (a registry or request-file row); its delivery binding picks the edge.
DeliveryResult dispatch_provider_send(const DeliveryRequest& request);
RenameResult dispatch_provider_rename(const RenameRequest& request);
bool provider_supports_create(const std::string& provider);
// What one discovery pass of the provider shows (no sessions for a provider without discovery).
ProviderSessionLister discovered_sessions_lister(const std::string& provider);

CreateResult unsupported_create_result(const CreateRequest& request, const std::string& method,
                                       const std::string& error);
RenameResult unsupported_rename_result(const RenameRequest& request, const std::string& method,
                                       const std::string& error);
DeliveryResult unknown_provider_send_result(const DeliveryRequest& request);

// Whether the provider's send hands the body to its program as one argument, where a NUL byte
// would silently end it.
bool provider_send_passes_body_as_argument(const std::string& provider);

}  // namespace tamrel
