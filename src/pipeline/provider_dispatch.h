// Hands create, send and rename to the code that serves the target's provider.
#pragma once

#include <string>
#include <vector>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

// How the create workflow goes on after a provider's create edge answered.
struct ProviderCreateRoad {
  // A pending create is finished by a detached worker; the workflow stops at "pending".
  bool completes_in_worker = false;
  // The created chat is named by a rename, which must verify, before anything else.
  bool renames_after_create = false;
  // The initial message asks for the reply in plain words instead of carrying a reply header.
  bool asks_for_reply_in_plain_words = false;
};

CreateResult dispatch_provider_create(const CreateRequest& request);
// The target is normalised (a registry or request-file row); its delivery binding picks the edge.
DeliveryResult dispatch_provider_send(const DeliveryRequest& request);
RenameResult dispatch_provider_rename(const RenameRequest& request);
bool provider_supports_create(const std::string& provider);
// Any name of a provider; an unknown one takes the plain road.
ProviderCreateRoad provider_create_road(const std::string& provider);
// The catalog keys the edge table has rows for, in table order.
std::vector<std::string> provider_edge_keys();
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
