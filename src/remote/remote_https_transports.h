// The transports that reach a remote node over HTTPS with its durable access token: A2A to the
// node's own endpoint, A2A through a hosted relay, and the node's older message route.
#pragma once

#include <string>

#include "foundation/http_client.h"
#include "providers/delivery_records.h"
#include "registry/node_registry.h"
#include "remote/transport_plan.h"

namespace tamrel {

// Direct, no redirects, no peer list, no client certificate.
HttpRequestOptions remote_node_request_options();

DeliveryResult deliver_via_a2a_https(const DeliveryRequest& request, const NodeRecord& node,
                                     const std::string& remote_agent_name,
                                     TransportAttemptFlags& flags);
DeliveryResult deliver_via_hosted_a2a_relay(const DeliveryRequest& request, const NodeRecord& node,
                                            const std::string& remote_agent_name);
DeliveryResult deliver_via_legacy_api(const DeliveryRequest& request, const NodeRecord& node,
                                      const std::string& remote_agent_name,
                                      TransportAttemptFlags& flags);

// Appends the task record of an exchange the A2A send did not make itself, noting the log (and
// `evidence_note`) in the evidence. A failure marks the result degraded and, with
// `failure_text`, gives a failed result without an error that text and the reason; it never turns
// an accepted result into a failed one. Returns false on failure.
bool append_remote_task_record(DeliveryResult& result, const DeliveryRequest& a2a_form,
                               const std::string& url, const HttpClientResult& answer,
                               const std::string& evidence_note, const char* failure_text);

}  // namespace tamrel
