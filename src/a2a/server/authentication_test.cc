/*
 * Pins down how requests are accepted or refused, which principal results, and what that principal
 * may do and see. The fixture tests share options and an in-memory client registry that reaches
 * disk only through write_registry, so each starts with no registry file and chooses its own token
 * sources. The scope, binding and visibility tests need no files and build their principals by
 * hand. Several tests change one principal or option step by step, so the order of their
 * statements matters.
 */
#include "a2a/server/authentication.h"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "foundation/digest.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The constructor points the options at a file inside the temporary directory but does not create
// it. Until write_registry runs, and with no local token set, authentication finds no source and
// answers 503.
class A2aAuthentication : public ::testing::Test {
 protected:
  A2aAuthentication() {
    options_.clients_file = dir_ / "clients.tsv";
    A2aClientRecord reader;
    reader.token_sha256 = sha256_hex("client-token");
    reader.client_id = "c1";
    reader.allowed_sender = "reviewer";
    // Left blank so that RegistryPrincipal can see it become "local" when the row is resolved.
    reader.allowed_node = "";
    reader.principal_type = "external";
    reader.scopes = {"task.read"};
    registry_.push_back(reader);
  }

  void write_registry() { write_a2a_client_registry(options_.clients_file, registry_); }

  // The key is already lower-case, so http_header_value finds it by direct lookup; the scan over
  // other spellings has its own test.
  static HttpRequest with_authorization(std::string value) {
    HttpRequest request;
    request.headers["authorization"] = std::move(value);
    return request;
  }

  TempDir dir_;
  A2aServerOptions options_ = construct_a2a_server_options();
  std::vector<A2aClientRecord> registry_;
};

// Digs the local code out of the error body. A body that is not JSON, or that lacks this member,
// makes nlohmann::json throw, which fails the test.
std::string local_code_of(const HttpResponse& response) {
  return nlohmann::json::parse(response.body)["error"]["details"][0]["metadata"]["localCode"];
}

// Each row is one combination of local token, registry file and header, run through the whole of
// authenticate_a2a_request.
TEST_F(A2aAuthentication, OutcomeTable) {
  struct Case {
    const char* name;
    std::string token;  // local token of the options
    bool registry;      // "clients.tsv" present
    // nullopt sends no header at all, which differs from a header holding an empty or blank value.
    std::optional<std::string> header;
    bool accepted;
    int status;
    std::string local_code;
    // Empty means that the response must carry no headers whatever, as with the 503 rows.
    std::string challenge;
    std::string client_id;  // of an accepted principal
  };
  const std::string kRequired = "TAMREL_A2A_AUTH_REQUIRED";
  const std::string kInvalid = "TAMREL_A2A_AUTH_INVALID";
  const std::string kInvalidChallenge = "Bearer error=\"invalid_token\"";
  // The rows fall into four groups: no source gives 503, a header without a usable "Bearer "
  // prefix gives 401 with a plain challenge, a wrong token gives 401 with invalid_token, and a
  // right one is accepted. "Bearer loca" shows that a prefix of the local token is not enough, and
  // the 64 KiB token that length alone changes nothing about the refusal.
  const Case cases[] = {
      {"no source", "", false, "Bearer x", false, 503, "TAMREL_A2A_TOKEN_NOT_CONFIGURED", "", ""},
      {"blank local token", "  ", false, std::nullopt, false, 503,
       "TAMREL_A2A_TOKEN_NOT_CONFIGURED", "", ""},
      {"no header", "local", false, std::nullopt, false, 401, kRequired, "Bearer", ""},
      {"lower-case scheme", "local", false, "bearer local", false, 401, kRequired, "Bearer", ""},
      {"scheme only", "local", false, "Bearer", false, 401, kRequired, "Bearer", ""},
      {"scheme and blanks", "local", false, "Bearer    ", false, 401, kRequired, "Bearer", ""},
      {"tab after scheme", "local", false, "Bearer\tlocal", false, 401, kRequired, "Bearer", ""},
      {"basic scheme", "local", false, "Basic bG9jYWw=", false, 401, kRequired, "Bearer", ""},
      {"local token", "local", false, "Bearer local", true, 200, "", "", "inline-token"},
      {"two spaces", "local", false, "Bearer   local ", true, 200, "", "", "inline-token"},
      {"local token prefix", "local", false, "Bearer loca", false, 401, kInvalid, kInvalidChallenge,
       ""},
      {"control byte", "local", false,
       "Bearer lo\x01"
       "cal",
       false, 401, kInvalid, kInvalidChallenge, ""},
      {"unknown token", "local", true, "Bearer nope", false, 401, kInvalid, kInvalidChallenge, ""},
      {"registry token", "", true, "Bearer client-token", true, 200, "", "", "c1"},
      {"registry only, local set", "local", true, "Bearer client-token", true, 200, "", "", "c1"},
      {"huge token", "local", true, "Bearer " + std::string(64 * 1024, 'x'), false, 401, kInvalid,
       kInvalidChallenge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one directory, so the file from the previous row must go first; otherwise a later
    // "no source" case would see a registry. Removing a file that does not exist is not an error.
    fs::remove(options_.clients_file);
    if (c.registry) write_registry();
    options_.token = c.token;
    HttpRequest request = c.header ? with_authorization(*c.header) : HttpRequest{};
    HttpResponse response;
    A2aPrincipal principal;
    EXPECT_EQ(authenticate_a2a_request(request, options_, response, principal), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(principal.authenticated);
      EXPECT_EQ(principal.client_id, c.client_id);
      // An accepted request leaves the response unfilled, so the status, code and challenge
      // columns matter only for refusals.
      continue;
    }
    // A refusal must not leave an authenticated principal behind, even though the caller is
    // expected to stop at false.
    EXPECT_FALSE(principal.authenticated);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(local_code_of(response), c.local_code);
    if (c.challenge.empty()) {
      EXPECT_TRUE(response.headers.empty());
    } else {
      EXPECT_EQ(response.headers.at("WWW-Authenticate"), c.challenge);
    }
  }
}

// Checks the message texts in three steps with one response object, each refusal replacing the
// answer before it. Between the first and second step the only change to the options' sources is
// that the registry file appears.
TEST_F(A2aAuthentication, MessagesAndEmptyRegistry) {
  HttpResponse response;
  A2aPrincipal principal;
  ASSERT_FALSE(authenticate_a2a_request(HttpRequest{}, options_, response, principal));
  EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["message"],
            "A2A HTTP auth is required but no local bearer token or client registry is "
            "configured.");
  // An empty registry file counts as a source: any token is then invalid, not unconfigured.
  write_file(options_.clients_file, "");
  ASSERT_FALSE(
      authenticate_a2a_request(with_authorization("Bearer any"), options_, response, principal));
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["message"],
            "A2A bearer token was not accepted.");
  // The same header-less request that got the 503 message above now gets the 401 one, because the
  // empty file counts as a source.
  ASSERT_FALSE(authenticate_a2a_request(HttpRequest{}, options_, response, principal));
  EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["message"],
            "A2A request requires Authorization: Bearer <token>.");
}

TEST_F(A2aAuthentication, HeaderNamesAreFoundInAnyCase) {
  HttpRequest request;
  // Upper case and outer blanks make the direct lookup miss, so this name is found only by the
  // scan. The value is trimmed as well, which lets the "Bearer " prefix match.
  request.headers[" AUTHORIZATION "] = " Bearer local ";
  EXPECT_EQ(http_header_value(request, "Authorization"), "Bearer local");
  EXPECT_EQ(http_header_value(request, "x-missing"), "");
  options_.token = "local";
  HttpResponse response;
  A2aPrincipal principal;
  EXPECT_TRUE(authenticate_a2a_request(request, options_, response, principal));
}

// Walks down the first checks of authenticate_a2a_request: preset principal, then ordinary rules,
// then authentication switched off.
TEST_F(A2aAuthentication, PresetPrincipalAndAuthenticationOff) {
  options_.use_preset_principal = true;
  options_.preset_principal.authenticated = true;
  options_.preset_principal.client_id = "forwarded";
  HttpResponse response;
  A2aPrincipal principal;
  // There is neither a header nor a token source here, so acceptance shows that the preset
  // principal is taken before either is looked at.
  EXPECT_TRUE(authenticate_a2a_request(HttpRequest{}, options_, response, principal));
  EXPECT_EQ(principal.client_id, "forwarded");

  // A preset principal that is not authenticated: the ordinary rules.
  options_.preset_principal.authenticated = false;
  // With the preset out of play, the missing token source decides and the answer is 503, not 401.
  EXPECT_FALSE(authenticate_a2a_request(HttpRequest{}, options_, response, principal));
  EXPECT_EQ(response.status, 503);

  options_.require_auth = false;
  // Set to true beforehand so that the check below proves the call clears the flag, rather than
  // finding it false by default.
  principal.authenticated = true;
  EXPECT_TRUE(authenticate_a2a_request(HttpRequest{}, options_, response, principal));
  EXPECT_FALSE(principal.authenticated);
}

// First resolves against the default template, then against one that is filled in, to separate the
// defaults from what the template supplies.
TEST_F(A2aAuthentication, LocalTokenPrincipal) {
  options_.token = " local ";
  // Blanks differ on the two sides, yet both trim to "local"; the digest checked below is that of
  // the trimmed token.
  auto principal = resolve_a2a_principal(options_, "  local\t");
  ASSERT_TRUE(principal);
  EXPECT_TRUE(principal->authenticated);
  EXPECT_EQ(principal->token_sha256, sha256_hex("local"));
  EXPECT_EQ(principal->client_id, "inline-token");
  EXPECT_EQ(principal->principal_type, "inline");
  EXPECT_EQ(principal->allowed_node, "local");
  // The sender has no default, unlike the node, client id, type and scopes.
  EXPECT_EQ(principal->allowed_sender, "");
  EXPECT_EQ(principal->scopes,
            (std::vector<std::string>{"agent.read", "agent.send", "agent.create", "task.read"}));
  EXPECT_TRUE(principal_has_scope(*principal, "agent.send"));
  EXPECT_FALSE(principal_has_scope(*principal, "task.cancel"));
  // The default scopes include neither "task.push" nor "task.admin", and one of these is needed to
  // manage push.
  EXPECT_FALSE(principal_can_manage_push(*principal));

  // The serve command's template is kept where it says something.
  options_.preset_principal.principal_type = "external";
  options_.preset_principal.client_id = "serve";
  options_.preset_principal.allowed_sender = "me";
  // The one blank field in this template: it alone is replaced by a default, giving "local", while
  // the other four are kept.
  options_.preset_principal.allowed_node = " ";
  options_.preset_principal.scopes = {"task.push"};
  principal = resolve_a2a_principal(options_, "local");
  ASSERT_TRUE(principal);
  EXPECT_EQ(principal->principal_type, "external");
  EXPECT_EQ(principal->client_id, "serve");
  EXPECT_EQ(principal->allowed_sender, "me");
  EXPECT_EQ(principal->allowed_node, "local");
  EXPECT_EQ(principal->scopes, std::vector<std::string>{"task.push"});

  // A blank token is refused even though a local token is set, and the token itself is
  // case-sensitive, unlike scope names.
  EXPECT_FALSE(resolve_a2a_principal(options_, " "));
  EXPECT_FALSE(resolve_a2a_principal(options_, "LOCAL"));
}

TEST_F(A2aAuthentication, RegistryPrincipal) {
  // A row holding the local token's digest is never reached: the local token wins.
  A2aClientRecord shadowed = registry_[0];
  shadowed.token_sha256 = sha256_hex("local");
  shadowed.client_id = "shadowed";
  A2aClientRecord upper = registry_[0];
  upper.token_sha256 = sha256_hex("upper-token");
  // Stores the right digest in upper-case hex. It must not match, since digests are compared as
  // text with what sha256_hex returns.
  for (char& c : upper.token_sha256) c = static_cast<char>(std::toupper(c));
  upper.client_id = "upper";
  A2aClientRecord scopeless = registry_[0];
  scopeless.token_sha256 = sha256_hex("scopeless");
  scopeless.client_id = "scopeless";
  // A registry row gets no default scopes, unlike the local token: an empty list stays empty, so
  // the token authenticates but holds no scope.
  scopeless.scopes = {};
  registry_.insert(registry_.end(), {shadowed, upper, scopeless});
  write_registry();
  options_.token = "local";

  auto principal = resolve_a2a_principal(options_, "client-token");
  ASSERT_TRUE(principal);
  EXPECT_TRUE(principal->authenticated);
  EXPECT_EQ(principal->client_id, "c1");
  EXPECT_EQ(principal->principal_type, "external");
  EXPECT_EQ(principal->allowed_node, "local");
  EXPECT_EQ(principal->scopes, std::vector<std::string>{"task.read"});
  // Both the local token and the "shadowed" row fit this digest; the client id tells which of them
  // answered.
  EXPECT_EQ(resolve_a2a_principal(options_, "local")->client_id, "inline-token");
  EXPECT_FALSE(resolve_a2a_principal(options_, "upper-token"));
  auto bare = resolve_a2a_principal(options_, "scopeless");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(principal_has_scope(*bare, "task.read"));
}

// The principal starts unauthenticated with "admin" granted, to show that the flag is tested
// before any scope, wildcards included.
TEST(A2aPrincipalScopes, ScopeRule) {
  A2aPrincipal principal;
  principal.scopes = {"admin"};
  EXPECT_FALSE(principal_has_scope(principal, "task.read"));  // not authenticated
  principal.authenticated = true;
  struct Case {
    std::vector<std::string> granted;
    const char* wanted;
    bool holds;
  };
  // "ADMIN" and " * " show that wildcards are normalized like other names. "task.admin" does not
  // grant "task.push" here, because it is not a wildcard. In the last row an empty grant equals an
  // empty request: blank names get no special treatment.
  const Case cases[] = {
      {{"ADMIN"}, "task.cancel", true},
      {{" * "}, "agent.create", true},
      {{"Task.Read "}, " task.read", true},
      {{"task.read"}, "task.cancel", false},
      {{"task.admin"}, "task.push", false},
      {{}, "task.read", false},
      {{""}, "", true},
  };
  for (const Case& c : cases) {
    principal.scopes = c.granted;
    EXPECT_EQ(principal_has_scope(principal, c.wanted), c.holds) << c.wanted;
  }
  // The scope test alone refuses "task.push" to this principal, as the table shows;
  // principal_can_manage_push accepts it because it asks for "task.admin" separately.
  principal.scopes = {"task.admin"};
  EXPECT_TRUE(principal_can_manage_push(principal));
  principal.scopes = {"task.push"};
  EXPECT_TRUE(principal_can_manage_push(principal));
  principal.scopes = {"task.read"};
  EXPECT_FALSE(principal_can_manage_push(principal));
}

// The params claim sender "X" on node "other" while the principal is bound to "Y" on "local", so
// each assertion shows which side won.
TEST(A2aPrincipalBinding, SendParamsActAsTheBoundSender) {
  A2aServerOptions options = construct_a2a_server_options();
  A2aSendParams params;
  params.requester_agent = "X";
  params.requester_node = "other";
  A2aPrincipal principal;
  principal.authenticated = true;
  principal.client_id = "c1";
  principal.allowed_sender = "Y";
  principal.allowed_node = "local";
  principal.principal_type = "external";
  // Every case works on a fresh copy, since binding overwrites the requester fields and would hide
  // the original claim from the next case.
  A2aSendParams bound = params;
  bind_send_params_to_principal(bound, options, principal);
  EXPECT_EQ(bound.requester_client_id, "c1");
  EXPECT_EQ(bound.requester_agent, "Y");
  EXPECT_EQ(bound.requester_node, "local");
  EXPECT_TRUE(bound.requester_bound);
  EXPECT_EQ(bound.requester_principal, "a2a_external_principal");
  // A blank type cannot form a name such as "a2a_external_principal", so the fixed fallback is
  // expected.
  principal.principal_type = " ";
  bound = params;
  bind_send_params_to_principal(bound, options, principal);
  EXPECT_EQ(bound.requester_principal, "a2a_bearer_principal");

  // Authentication required but no principal: nothing changes.
  A2aPrincipal anonymous;
  bound = params;
  bind_send_params_to_principal(bound, options, anonymous);
  EXPECT_EQ(bound.requester_agent, "X");
  EXPECT_FALSE(bound.requester_bound);
  EXPECT_EQ(bound.requester_principal, "");

  // The same unauthenticated principal now leads to a bound requester; only the option differs.
  options.require_auth = false;
  bound = params;
  bind_send_params_to_principal(bound, options, anonymous);
  // Only the blank client id is filled in, while the claimed "X" and "other" survive, in contrast
  // to the authenticated case.
  EXPECT_EQ(bound.requester_client_id, "anonymous-a2a-client");
  EXPECT_EQ(bound.requester_agent, "X");
  EXPECT_EQ(bound.requester_node, "other");
  EXPECT_TRUE(bound.requester_bound);
  EXPECT_EQ(bound.requester_principal, "a2a_no_auth_anonymous");
  // Nothing is claimed here and the node is just a space, so all three identity fields fall back
  // to defaults.
  A2aSendParams nobody;
  nobody.requester_node = " ";
  bind_send_params_to_principal(nobody, options, anonymous);
  EXPECT_EQ(nobody.requester_agent, "anonymous-a2a-client");
  EXPECT_EQ(nobody.requester_node, "local");
}

// Uses five stored tasks: one with a client id, one with only sender and node, one with a stray
// blank in the sender, one without metadata and one that is not JSON.
TEST(A2aTaskVisibility, RequesterAdminAndAuthenticationOff) {
  const std::string by_client =
      R"({"id":"t1","metadata":{"tamrelRequesterClientId":"c1","tamrelRequesterAgent":"Y"}})";
  const std::string by_sender =
      R"({"id":"t2","metadata":{"tamrelRequesterAgent":"Y","tamrelRequesterNode":"local"}})";
  const std::string untrimmed =
      R"({"id":"t3","metadata":{"tamrelRequesterAgent":" Y","tamrelRequesterNode":"local"}})";
  const std::string no_metadata = R"({"id":"t4"})";
  const std::string not_json = "{broken";

  // A default principal is not authenticated and so stands for authentication being off. Even the
  // broken task is visible, because the answer is given before its JSON is read.
  A2aPrincipal off;
  for (const std::string& task : {by_client, by_sender, untrimmed, no_metadata, not_json}) {
    EXPECT_TRUE(task_json_visible_to_principal(task, off)) << task;
  }

  A2aPrincipal owner;
  owner.authenticated = true;
  owner.client_id = "c1";
  // The blanks and the empty node are deliberate: they become "Y" and "local" before the
  // comparison, so by_sender matches. The stored " Y" of the untrimmed task is not adjusted and
  // stays hidden.
  owner.allowed_sender = " Y ";
  owner.allowed_node = "";
  owner.scopes = {"task.read"};
  EXPECT_TRUE(task_json_visible_to_principal(by_client, owner));
  EXPECT_TRUE(task_json_visible_to_principal(by_sender, owner));
  EXPECT_FALSE(task_json_visible_to_principal(untrimmed, owner));
  EXPECT_FALSE(task_json_visible_to_principal(no_metadata, owner));
  EXPECT_FALSE(task_json_visible_to_principal(not_json, owner));

  A2aPrincipal other = owner;
  // Only the client id changes. by_client is lost although its sender is still "Y", because a
  // stored client id decides alone; by_sender stores none, so sender and node still match.
  other.client_id = "c2";
  EXPECT_FALSE(task_json_visible_to_principal(by_client, other));
  EXPECT_TRUE(task_json_visible_to_principal(by_sender, other));

  // Built from the principal that could not see by_client, so the new scope is what makes it
  // visible.
  A2aPrincipal admin = other;
  admin.scopes = {"task.admin"};
  EXPECT_TRUE(task_json_visible_to_principal(no_metadata, admin));
  EXPECT_TRUE(task_json_visible_to_principal(by_client, admin));

  EXPECT_TRUE(filter_tasks_visible_to_principal({}, owner).empty());
  // The visible tasks are given with by_sender ahead of by_client and must come back in that
  // order, without the two hidden ones.
  EXPECT_EQ(
      filter_tasks_visible_to_principal({no_metadata, by_sender, untrimmed, by_client}, owner),
      (std::vector<std::string>{by_sender, by_client}));
}

}  // namespace
}  // namespace tamrel
