/*
 * Builds and moves HTTP response records and looks up request headers by a name in any case.
 */
#include "foundation/http/http_message.h"

#include <utility>

#include "foundation/text.h"

namespace tamrel {

HttpResponse init_http_response() {
  return HttpResponse{};
}

HttpResponse move_http_response(HttpResponse& source) {
  HttpResponse moved;
  moved.status = source.status;
  // std::exchange leaves a definite empty string behind, where a plain move would leave the
  // source's content unspecified.
  moved.content_type = std::exchange(source.content_type, std::string());
  moved.headers = std::exchange(source.headers, {});
  moved.body = std::exchange(source.body, std::string());
  return moved;
}

std::string request_header_value(const std::map<std::string, std::string>& headers,
                                 std::string_view name) {
  auto found = headers.find(to_lower_ascii(std::string(name)));
  return found == headers.end() ? std::string() : found->second;
}

}  // namespace tamrel
