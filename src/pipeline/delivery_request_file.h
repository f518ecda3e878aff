// The delivery request file: everything a delivery process needs, as one JSON line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "providers/delivery_records.h"

namespace tamrel {

// The file's text: one JSON object, its members in fixed order, and a line feed.
std::string render_delivery_request(const DeliveryRequest& request, const std::string& mode);

// Publishes the file whole (temporary file, then rename); throws when that fails.
void write_delivery_request_file(const std::filesystem::path& path, const DeliveryRequest& request,
                                 const std::string& mode);

// On failure `error` holds the reason and the returned request must not be delivered.
DeliveryRequest read_delivery_request(const std::filesystem::path& path, std::string& error);

// Reads only what attributes an exact callback; never fails.
DeliveryRequest read_delivery_request_attribution(const std::filesystem::path& path);

// A request carries one message body (1 MiB at most, up to six bytes each when escaped) and a
// few short fields.
inline constexpr std::size_t kMaxDeliveryRequestFileBytes = 16u << 20;
bool parse_flag_text(const std::string& text);

}  // namespace tamrel
