/*
 * Pins down how an Agent Card is located, fetched, parsed and judged, from the URL text rules up
 * to the HTTP requests. The larger rule sets are tables of input and expected result run through
 * one loop, with the input streamed into each check so that a failure names its row. Security and
 * signature rules are tested directly first and then through the parser, which shows that their
 * results and errors reach the card. The fetch tests talk to a loopback server whose routes decide
 * what each well-known location answers.
 */
#include "remote/agent_card.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "remote/agent_card_fetch.h"
#include "remote/agent_card_security.h"
#include "remote/agent_card_urls.h"
#include "support/loopback_server.h"

namespace tamrel {
namespace {

using testing::http_response;
using testing::LoopbackServer;

// Undoes what base64url_decode restores: it drops the padding and swaps the two characters, giving
// headers in the form the signature check accepts.
std::string b64url(const std::string& text) {
  std::string encoded = base64_encode(text);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

TEST(AgentCardUrls, Rules) {
  // The text is exactly 8 characters long, and slashes are stripped only above that length, so the
  // scheme's own slashes survive.
  EXPECT_EQ(normalize_base_url("https://"), "https://");
  EXPECT_EQ(normalize_base_url(" http://h/x// "), "http://h/x");
  EXPECT_EQ(join_url("http://h/", "a2a"), "http://h/a2a");
  EXPECT_EQ(join_url("http://h", "https://o/x"), "https://o/x");
  EXPECT_EQ(join_url("http://h/", "  "), "http://h");
  EXPECT_EQ(join_url("", "x"), "/x");
  // The text "/a2a" is looked for anywhere, not as a whole path segment, so "/a2abc" already
  // counts and nothing is joined.
  EXPECT_EQ(legacy_a2a_service_url("http://h/a2abc"), "http://h/a2abc");
  EXPECT_EQ(legacy_a2a_service_url("http://h/"), "http://h/a2a");
  EXPECT_EQ(legacy_a2a_service_url(""), "");
  // The trailing slash is stripped before the suffix is compared; otherwise the card name would
  // not be at the end. The next check shows that the comparison keeps case.
  EXPECT_EQ(agent_card_base_url("http://h/.well-known/agent-card.json/"), "http://h");
  EXPECT_EQ(agent_card_base_url("http://h/.WELL-KNOWN/agent-card.json"),
            "http://h/.WELL-KNOWN/agent-card.json");
  EXPECT_TRUE(is_http_url(" HTTPS://x"));
  EXPECT_FALSE(is_http_url("ftp://x"));
  // The flag alone selects the location. A base URL and either card URL lead to the same result,
  // because a known suffix is removed before the new one is joined.
  for (bool legacy : {false, true}) {
    std::string expected =
        legacy ? "http://h/p/.well-known/agent.json" : "http://h/p/.well-known/agent-card.json";
    for (const char* url : {"http://h/p", "http://h/p/.well-known/agent-card.json",
                            "http://h/p/.well-known/agent.json"}) {
      EXPECT_EQ(well_known_agent_card_url(url, legacy), expected) << url;
    }
  }
}

// A body that is no JSON object gives an error and no hash, but the card still tells where it was
// looked for.
TEST(AgentCardParse, NotAnObject) {
  for (const char* body : {"[]", "<html></html>", "  "}) {
    A2aExternalAgentCard card = parse_a2a_agent_card(body, "http://h/", "");
    EXPECT_EQ(card.error, "Agent Card response was not a JSON object.") << body;
    EXPECT_EQ(card.card_sha256, "");
    // The third argument was empty, so the card URL is expected to come from the base by the
    // well-known rule.
    EXPECT_EQ(card.agent_card_url, "http://h/.well-known/agent-card.json");
  }
}

// Each row gives a card body and the interface the parser must settle on. Usable entries of
// supportedInterfaces come first, then the top-level url with its additionalInterfaces, and a card
// that declares neither gets the legacy address under the base.
TEST(AgentCardParse, InterfaceChoice) {
  struct Case {
    const char* body;
    const char* service_url;
    // The binding is expected as the card spells it: the row with the transport "http+json" keeps
    // its lower case.
    const char* binding;
    // Rows that end in the interface error still expect the binding "HTTP+JSON" and the version
    // "0.3", so those values alone do not show that an interface was found.
    const char* version;
    const char* tenant;
    const char* error;
  };
  // Expected when a card lists interfaces, none of them is usable and there is no top-level url.
  // An entry without protocolVersion is not usable: the JSONRPC row fails for that reason, and the
  // same entry beside a top-level url gives way to that url.
  const char* kNoInterface =
      "Agent Card did not declare a supported HTTP+JSON or JSONRPC interface for A2A 1.0 or 0.3.";
  const Case cases[] = {
      {R"({"name":"A","supportedInterfaces":[{"url":"http://x/g","protocolBinding":"GRPC","protocolVersion":"1.0"},
          {"url":"http://x/j","protocolBinding":"HTTP+JSON","protocolVersion":"1.0","tenant":"t1"}]})",
       "http://x/j", "HTTP+JSON", "1.0", "t1", ""},
      {R"({"name":"A","supportedInterfaces":[{"url":"http://x/g","protocolBinding":"GRPC","protocolVersion":"1.0"}]})",
       "", "HTTP+JSON", "0.3", "", kNoInterface},
      {R"({"name":"A","supportedInterfaces":[{"url":"http://x/j","protocolBinding":"JSONRPC"}]})",
       "", "HTTP+JSON", "0.3", "", kNoInterface},
      {R"({"name":"A","url":"http://x/top","supportedInterfaces":[{"url":"http://x/j","protocolBinding":"JSONRPC"}]})",
       "http://x/top", "JSONRPC", "0.3", "", ""},
      {R"({"name":"A","url":"http://x/r","protocolVersion":"1.0"})", "http://x/r", "JSONRPC", "1.0",
       "", ""},
      {R"({"name":"A","url":"http://x/r","preferredTransport":"GRPC",
          "additionalInterfaces":[{"url":"http://x/h","transport":"http+json"}]})",
       "http://x/h", "http+json", "0.3", "", ""},
      {R"({"name":"A"})", "http://base/a2a", "HTTP+JSON", "0.3", "", ""},
      {R"({"name":"A","url":"http://x/r","protocolVersion":"2.0"})", "http://base/a2a", "HTTP+JSON",
       "2.0", "", ""},
      {R"({"name":"A","url":"/rpc"})", "http://base/rpc", "JSONRPC", "0.3", "", ""},
      // 0.3 SDKs write the patch version; such cards are read as 0.3.
      {R"({"name":"A","url":"http://x/r","protocolVersion":"0.3.0",
          "additionalInterfaces":[{"url":"http://x/v1","transport":"HTTP+JSON"}]})",
       "http://x/r", "JSONRPC", "0.3", "", ""},
      {R"({"name":"A","url":"http://x/r","protocolVersion":"0.3.0","preferredTransport":"GRPC",
          "additionalInterfaces":[{"url":"http://x/v1","transport":"HTTP+JSON"}]})",
       "http://x/v1", "HTTP+JSON", "0.3", "", ""},
      {R"({"name":"A","supportedInterfaces":[{"url":"http://x/j","protocolBinding":"JSONRPC",
          "protocolVersion":"0.3.14"}]})",
       "http://x/j", "JSONRPC", "0.3", "", ""},
      {R"({"name":"A","url":"http://x/r","protocolVersion":"0.3.x"})", "http://base/a2a",
       "HTTP+JSON", "0.3.x", "", ""},
      {R"({"name":"A","url":"http://x/r","protocolVersion":"0.3."})", "http://base/a2a",
       "HTTP+JSON", "0.3.", "", ""},
  };
  for (const Case& c : cases) {
    A2aExternalAgentCard card = parse_a2a_agent_card(c.body, " http://base/ ", "");
    EXPECT_EQ(card.service_url, c.service_url) << c.body;
    EXPECT_EQ(card.protocol_binding, c.binding) << c.body;
    EXPECT_EQ(card.protocol_version, c.version) << c.body;
    EXPECT_EQ(card.tenant, c.tenant) << c.body;
    EXPECT_EQ(card.error, c.error) << c.body;
  }
}

TEST(AgentCardParse, NamesHashAndFinalChecks) {
  // The body has no "name", so the provider's organization must stand in, and the blanks around it
  // must be gone from the raw text.
  std::string body = "\n {\"provider\":{\"organization\":\"Org\"},\"url\":\"http://x\"} \n";
  A2aExternalAgentCard card = parse_a2a_agent_card(body, "http://b", "http://b/card");
  EXPECT_EQ(card.name, "Org");
  EXPECT_EQ(card.raw_card_json, "{\"provider\":{\"organization\":\"Org\"},\"url\":\"http://x\"}");
  // The hash is taken over the trimmed text, so blank space around the body does not change a
  // card's identity.
  EXPECT_EQ(card.card_sha256, sha256_hex(card.raw_card_json));
  EXPECT_EQ(card.agent_card_url, "http://b/card");
  EXPECT_EQ(card.error, "");

  // A number is accepted as a name and kept as its text.
  EXPECT_EQ(parse_a2a_agent_card(R"({"name":7,"url":"http://x"})", "http://b", "").name, "7");
  // A name of blanks is refused, yet service_url is filled all the same. Callers have to look at
  // the error and not at whether the fields are set.
  A2aExternalAgentCard blank = parse_a2a_agent_card(R"({"name":" ","url":"http://x"})", "", "");
  EXPECT_EQ(blank.error, "Agent Card did not include a usable agent name.");
  EXPECT_EQ(blank.service_url, "http://x");
  // With neither a url in the card nor a base there is nothing to build a legacy address from;
  // legacy_a2a_service_url gives an empty text for an empty base.
  A2aExternalAgentCard no_url = parse_a2a_agent_card(R"({"name":"A"})", "", "");
  EXPECT_EQ(no_url.error, "Agent Card did not include a usable HTTP service URL.");
}

TEST(AgentCardSecurity, RequirementChoice) {
  // "oauth" and "bearer" are of the kinds that end the selection at once; "key" and "basic" can
  // only be held in reserve. The scheme named "schemes" is there to test the clash with the 1.0
  // member of that name.
  const std::string schemes = R"({"key":{"type":"apiKey","in":"header","name":"X"},
      "oauth":{"type":"oauth2","flows":{"clientCredentials":{"tokenUrl":"https://t/token"}}},
      "basic":{"type":"http","scheme":"basic"},"bearer":{"type":"http","scheme":"Bearer"},
      "schemes":{"type":"apiKey","in":"query","name":"k"}})";
  struct Case {
    const char* requirements;
    // True only in rows with an explicit empty requirement. Missing or empty lists expect false
    // together with an empty scheme name.
    bool anonymous;
    const char* scheme;
    std::vector<std::string> scopes;
    const char* error;
  };
  // The order of requirements matters in several rows. For [{"key":[]},{"oauth":["s1"]}] the key
  // is put in reserve and oauth is returned. For a compound entry followed by oauth, the compound
  // error is put in reserve and then dropped. For the key followed by a compound entry, the key
  // was first and stays.
  const Case cases[] = {
      {"", false, "", {}, ""},
      {"[{}]", true, "", {}, ""},
      {R"([{"key":[]},{}])", true, "", {}, ""},
      {R"([{"key":[]},{"oauth":["s1"]}])", false, "oauth", {"s1"}, ""},
      {R"([{"key":[]}])", false, "key", {}, ""},
      {R"([{"key":[],"oauth":[]}])",
       false,
       "",
       {},
       "A2A outbound delivery does not support compound security requirements."},
      {R"([{"key":[],"oauth":[]},{"oauth":[]}])", false, "oauth", {}, ""},
      {R"([{"key":[]},{"key":[],"oauth":[]}])", false, "key", {}, ""},
      {R"([{"basic":[]}])", false, "basic", {}, ""},
      {R"([{"bearer":[]}])", false, "bearer", {}, ""},
      {R"([{"nope":[]}])",
       false,
       "",
       {},
       "Agent Card securityRequirements referenced an undeclared security scheme: nope"},
      {R"([{"key":"s"}])",
       false,
       "",
       {},
       "Agent Card security requirement scopes must be an array for scheme: key"},
      {R"([{"key":[1]}])",
       false,
       "",
       {},
       "Agent Card security requirement scopes must contain only strings for scheme: key"},
      {R"({"key":[]})",
       false,
       "",
       {},
       "Agent Card securityRequirements must be a non-empty array."},
      {"[]", false, "", {}, ""},
      {"[ ]", false, "", {}, ""},
      {"[1,]", false, "", {}, "Agent Card securityRequirements must be a non-empty array."},
      // The 1.0 form: schemes under "schemes", scopes under "list" (left out when empty).
      {R"([{"schemes":{"bearer":{"list":[]}}}])", false, "bearer", {}, ""},
      {R"([{"schemes":{"key":{}}},{"schemes":{"oauth":{"list":["s1","s2"]}}}])",
       false,
       "oauth",
       {"s1", "s2"},
       ""},
      {R"([{"schemes":{"key":{}}}])", false, "key", {}, ""},
      {R"([{"schemes":{"key":{}}},{"schemes":{}}])", true, "", {}, ""},
      {R"([{"schemes":{"key":{},"oauth":{}}}])",
       false,
       "",
       {},
       "A2A outbound delivery does not support compound security requirements."},
      {R"([{"schemes":{"nope":{"list":[]}}}])",
       false,
       "",
       {},
       "Agent Card securityRequirements referenced an undeclared security scheme: nope"},
      {R"([{"schemes":{"key":{"list":"s"}}}])",
       false,
       "",
       {},
       "Agent Card security requirement scopes must be an array for scheme: key"},
      {R"([{"schemes":{"key":{"list":[1]}}}])",
       false,
       "",
       {},
       "Agent Card security requirement scopes must contain only strings for scheme: key"},
      // A 0.3 scheme that happens to be called "schemes" keeps its own form.
      {R"([{"schemes":["s"]}])", false, "schemes", {"s"}, ""},
      {R"([3])",
       false,
       "",
       {},
       "Agent Card securityRequirements contained a malformed requirement."},
  };
  // All the listed outcomes are compared in each row, so an error row also proves that no scheme
  // name or scopes came back with the error.
  for (const Case& c : cases) {
    A2aExternalSecuritySelection selection =
        select_a2a_security_requirement(schemes, c.requirements);
    EXPECT_EQ(selection.anonymous, c.anonymous) << c.requirements;
    EXPECT_EQ(selection.scheme_name, c.scheme) << c.requirements;
    EXPECT_EQ(selection.scopes, c.scopes) << c.requirements;
    EXPECT_EQ(selection.error, c.error) << c.requirements;
  }
}

TEST(AgentCardSecurity, SchemeKinds) {
  EXPECT_EQ(a2a_security_scheme_kind(R"({"type":"openIdConnect","openIdConnectUrl":"u"})"), "oidc");
  // The mention of tokenUrl in the description outranks the declared type, because the OAuth test
  // searches the whole text and runs before the API key test.
  EXPECT_EQ(a2a_security_scheme_kind(R"({"type":"apiKey","description":"see tokenUrl"})"),
            "oauth2");
  // There is no "type" member here; the wrapper's name identifies the scheme, and the inner
  // "Bearer" is lower-cased before it is compared.
  EXPECT_EQ(a2a_security_scheme_kind(R"({"httpAuthSecurityScheme":{"scheme":"Bearer"}})"),
            "http-bearer");
  EXPECT_EQ(a2a_security_scheme_kind(R"({"type":"http","scheme":"basic"})"), "http-auth");
  // The 1.0 union as cards built on the JS types carry it.
  EXPECT_EQ(a2a_security_scheme_kind(R"({"scheme":{"$case":"httpAuthSecurityScheme",)"
                                     R"("value":{"description":"","scheme":"Bearer"}}})"),
            "http-bearer");
  // An empty "value" is enough, since the name under "$case" already contains the text that is
  // searched for.
  EXPECT_EQ(a2a_security_scheme_kind(R"({"scheme":{"$case":"oauth2SecurityScheme","value":{}}})"),
            "oauth2");
  EXPECT_EQ(a2a_security_scheme_kind(R"({"type":"mutualTLS"})"), "mtls");
  // The "type" member counts however the card spaces it; the word elsewhere is no type.
  EXPECT_EQ(a2a_security_scheme_kind(R"({"type" : "apiKey", "in": "header"})"), "api-key");
  // The http test runs before the mtls test, and only the value of "type" is compared with
  // "mutualTLS", so the word under "kind" changes nothing.
  EXPECT_EQ(a2a_security_scheme_kind(R"({"type":"http","x":{"kind":"mutualTLS"}})"), "http-auth");
  EXPECT_EQ(a2a_security_scheme_kind("  "), "");
}

TEST(AgentCardParse, SecurityFieldsReachTheCard) {
  // This card uses the 0.3 member name "security", and its one scheme carries all three URLs so
  // that each can be traced to its own field of the card.
  std::string body = R"({"name":"A","url":"http://x",
      "securitySchemes":{"o":{"type":"oauth2","oauth2MetadataUrl":"https://m",
        "flows":{"authorizationCode":{"authorizationUrl":"https://a","tokenUrl":"https://t"}}}},
      "security":[{"o":["read","write"]}]})";
  A2aExternalAgentCard card = parse_a2a_agent_card(body, "http://b", "");
  EXPECT_EQ(card.error, "");
  EXPECT_EQ(card.security_requirement_name, "o");
  EXPECT_EQ(card.auth_scheme, "oauth2");
  EXPECT_EQ(card.oauth_token_url, "https://t");
  EXPECT_EQ(card.oauth_authorization_url, "https://a");
  EXPECT_EQ(card.oauth_metadata_url, "https://m");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(card.oauth_scopes, (std::vector<std::string>{"read", "write"}));

  // Two things are wrong with this card: the requirement names an undeclared scheme, and the
  // signatures are not a list. The first error must be the one reported.
  std::string failing = R"({"name":"A","url":"http://x","security":[{"x":[]}],
      "signatures":{"bad":1}})";
  A2aExternalAgentCard refused = parse_a2a_agent_card(failing, "http://b", "");
  EXPECT_EQ(refused.error,
            "Agent Card securityRequirements referenced an undeclared security scheme: x");
  // Signatures that are an object would have cleared this flag, so the true value shows that the
  // failed selection ended the work before the signature check.
  EXPECT_TRUE(refused.signatures_well_formed);
  EXPECT_EQ(refused.signature_count, 0u);
}

// Security members of 1.0 cards as the JS types write them: empty when nothing is required,
// else the scheme union under "$case" and the requirement's schemes under "schemes".
TEST(AgentCardParse, SecurityMembersOfOneZeroCards) {
  // The object is left open on purpose; each card below adds its security members and the closing
  // brace. The interface has an absolute URL, so an empty base is enough.
  const std::string head = R"({"name":"A","supportedInterfaces":[{"url":"http://x/rpc",)"
                           R"("protocolBinding":"JSONRPC","protocolVersion":"1.0"}],)";
  // An empty list of requirements must not become an error or a scheme; it takes the branch that
  // looks between the brackets.
  A2aExternalAgentCard open =
      parse_a2a_agent_card(head + R"("securitySchemes":{},"securityRequirements":[]})", "", "");
  EXPECT_EQ(open.error, "");
  EXPECT_EQ(open.auth_scheme, "");
  EXPECT_EQ(open.security_requirement_name, "");

  // The token URL lies several objects deep in the flow union and must still be found. The scopes
  // come from the requirement's "list", not from the scopes the flow describes.
  A2aExternalAgentCard oauth = parse_a2a_agent_card(
      head + R"("securitySchemes":{"cc":{"scheme":{"$case":"oauth2SecurityScheme","value":)"
             R"({"flows":{"flow":{"$case":"clientCredentials","value":)"
             R"({"tokenUrl":"https://t/token","scopes":{"a2a":"send"}}}}}}}},)"
             R"("securityRequirements":[{"schemes":{"cc":{"list":["a2a"]}}}]})",
      "", "");
  EXPECT_EQ(oauth.error, "");
  EXPECT_EQ(oauth.security_requirement_name, "cc");
  EXPECT_EQ(oauth.auth_scheme, "oauth2");
  EXPECT_EQ(oauth.oauth_token_url, "https://t/token");
  EXPECT_EQ(oauth.oauth_scopes, (std::vector<std::string>{"a2a"}));
}

TEST(AgentCardSecurity, Signatures) {
  std::string good = b64url(R"({"alg":"ES256","kid":"k1"})");
  std::string no_kid = b64url(R"({"alg":"ES256"})");
  // Calls the check on a fresh card with only its raw text set, so the expectations also cover the
  // defaults, such as signatures_well_formed being true for an empty list.
  auto card_with = [](const std::string& signatures) {
    A2aExternalAgentCard card;
    card.raw_card_json = R"({"name":"A","signatures":)" + signatures + "}";
    evaluate_agent_card_signatures(card);
    return card;
  };
  A2aExternalAgentCard empty = card_with("[]");
  EXPECT_TRUE(empty.signatures_well_formed);
  EXPECT_EQ(empty.signature_count, 0u);
  A2aExternalAgentCard object = card_with("{}");
  EXPECT_FALSE(object.signatures_well_formed);

  // Three entries: a complete one, one whose header lacks "kid", and one whose header ends in "=".
  // The count is 3, but only the first adds an algorithm and a key id.
  A2aExternalAgentCard mixed = card_with(R"([{"protected":")" + good + R"(","signature":"c2ln"},
      {"protected":")" + no_kid + R"(","signature":"c2ln"},
      {"protected":")" + good + R"(=","signature":"c2ln"}])");
  EXPECT_EQ(mixed.signature_count, 3u);
  EXPECT_FALSE(mixed.signatures_well_formed);
  EXPECT_EQ(mixed.signature_algorithms, std::vector<std::string>{"ES256"});
  EXPECT_EQ(mixed.signature_key_ids, std::vector<std::string>{"k1"});
  // A well-formed entry is still not a verified one; the check looks at form and leaves this flag
  // alone.
  EXPECT_FALSE(mixed.signatures_verified);

  // Through the parser the same finding becomes an error of the card, even though its name and URL
  // are usable.
  A2aExternalAgentCard parsed =
      parse_a2a_agent_card(R"({"name":"A","url":"http://x","signatures":[{"protected":")" + no_kid +
                               R"(","signature":"c2ln"}]})",
                           "http://b", "");
  EXPECT_EQ(parsed.error, "Agent Card declared malformed JWS signatures.");
}

struct CardRoute {
  std::string path;
  std::string response;
};

// Answers each request by its path; unknown paths get 404.
LoopbackServer::Handler routes(std::vector<CardRoute> table) {
  // The table is captured by copy because the handler goes on being called after this function has
  // returned.
  return [table](const std::string& request) -> std::optional<std::string> {
    for (const CardRoute& route : table) {
      // The space after the path makes the match exact: a request for a longer path that begins
      // with this one does not match.
      if (request.starts_with("GET " + route.path + " ")) return route.response;
    }
    return http_response(404, "missing");
  };
}

TEST(AgentCardFetch, TriesBothLocationsInOrder) {
  const std::string card = R"({"name":"Legacy","url":"http://x/rpc"})";
  // Only the legacy location has a route, so the first request gets a 404 and the fetch has to go
  // on to the second.
  LoopbackServer server(routes({{"/p/.well-known/agent.json", http_response(200, card)}}));
  std::string error;
  std::optional<A2aExternalAgentCard> fetched =
      fetch_a2a_agent_card("  " + server.url("/p/.well-known/agent.json") + "/ ", error);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(error, "");
  EXPECT_EQ(fetched->name, "Legacy");
  // The card records the location that answered, not the one that was tried first.
  EXPECT_EQ(fetched->agent_card_url, server.url("/p/.well-known/agent.json"));
  EXPECT_EQ(fetched->base_url, server.url("/p"));
  std::vector<testing::ReceivedConnection> seen = server.connections();
  // Stops the test on a wrong count, since the lines below index both connections.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].request.starts_with("GET /p/.well-known/agent-card.json "));
  EXPECT_NE(seen[0].request.find("application/json, application/a2a+json"), std::string::npos);
  EXPECT_TRUE(seen[1].request.starts_with("GET /p/.well-known/agent.json "));
}

TEST(AgentCardFetch, FailuresKeepTheFirstAnswer) {
  {
    // The second location answers 404 here, so the expected 500 shows that the first failure is
    // the one reported.
    LoopbackServer server(routes({{"/.well-known/agent-card.json", http_response(500, "x")}}));
    std::string error;
    EXPECT_FALSE(fetch_a2a_agent_card(server.url("/"), error));
    EXPECT_EQ(error, "Agent Card fetch failed with HTTP status 500");
  }
  {
    // The redirect is not followed. Two connections are the two well-known locations; a request
    // for /elsewhere would have made a third.
    LoopbackServer server(routes(
        {{"/.well-known/agent-card.json", http_response(301, "", {"Location: /elsewhere"})}}));
    std::string error;
    EXPECT_FALSE(fetch_a2a_agent_card(server.url("/"), error));
    EXPECT_EQ(error, "Agent Card fetch failed with HTTP status 301");
    EXPECT_EQ(server.connections().size(), 2u);
  }
  {
    LoopbackServer server(routes({{"/.well-known/agent-card.json", http_response(200, "[1]")}}));
    std::string error;
    std::optional<A2aExternalAgentCard> card = fetch_a2a_agent_card(server.url("/"), error);
    // A body that was read gives a card even when it cannot be used, so a caller must test the
    // error as well as the optional.
    ASSERT_TRUE(card);
    EXPECT_EQ(error, "Agent Card response was not a JSON object.");
  }
}

}  // namespace
}  // namespace tamrel
