#include "remote/agent_card_fetch.h"

#include "foundation/request_cancellation.h"
#include "foundation/text.h"
#include "remote/agent_card_urls.h"

namespace tamrel {
namespace {

HttpClientResult get_card(const std::string& url, const HttpTimeouts& timeouts) {
  HttpRequestOptions options;
  options.direct_connection = true;
  options.refuse_redirects = true;
  options.timeouts = timeouts;
  return http_get(url, {{"Accept", "application/json, application/a2a+json"}}, options);
}

bool good_answer(const HttpClientResult& answer) {
  return answer.error.empty() && answer.status_code >= 200 && answer.status_code <= 299;
}

}  // namespace

std::optional<A2aExternalAgentCard> fetch_a2a_agent_card(const std::string& url, std::string& error,
                                                         const HttpTimeouts& timeouts) {
  std::string card_url = well_known_agent_card_url(url, false);
  HttpClientResult answer = get_card(card_url, timeouts);
  // A cancelled request asks the second location nothing.
  if (!good_answer(answer) && !current_request_stop_token().stop_requested()) {
    std::string legacy_url = well_known_agent_card_url(url, true);
    HttpClientResult legacy = get_card(legacy_url, timeouts);
    if (good_answer(legacy)) {
      answer = std::move(legacy);
      card_url = legacy_url;
    }
  }
  if (!answer.error.empty()) {
    error = answer.error;
    return std::nullopt;
  }
  if (answer.status_code < 200 || answer.status_code > 299) {
    error = "Agent Card fetch failed with HTTP status " + std::to_string(answer.status_code);
    return std::nullopt;
  }
  A2aExternalAgentCard card = parse_a2a_agent_card(answer.body, url, card_url);
  if (!trim_ascii(card.error).empty()) error = card.error;
  return card;
}

}  // namespace tamrel
