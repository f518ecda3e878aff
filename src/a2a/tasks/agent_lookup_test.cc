/*
 * Checks the directory lookups against a plain row-by-row scan that states the same rules without
 * any index, and checks the card answers and discovery documents against literal expected values.
 * Rows come from sendable_agent and are then spoiled one field at a time to make them disabled,
 * failing or nameless. Each row in a test has its own session id, so lookups are compared by that
 * id and not by position. The last test runs one list of selectors over a directory built from
 * rows, one loaded from the registry, and one loaded after a change.
 */
#include "a2a/tasks/agent_lookup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "a2a/tasks/exposure_rules.h"
#include "foundation/digest.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/registry_transaction.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;
using testing::sendable_agent;

// The lookup row by row, as the rules state it: among the candidates, an exact A2A id or agent
// id anywhere wins, else the first row whose name or alias matches. The directory must answer
// as this does.
bool matches_a2a_id(const AgentRecord& row, std::string_view selector) {
  const std::string_view wanted = trimmed_view(selector);
  // Without this a blank selector would equal a blank exposed id.
  if (wanted.empty()) return false;
  if (wanted == exposed_a2a_agent_id(row)) return true;
  const std::string_view agent_id = trimmed_view(row.agent_id);
  return !agent_id.empty() && agent_id == wanted;
}

std::optional<AgentRecord> scan_for_agent(const std::vector<AgentRecord>& rows,
                                          std::string_view selector,
                                          bool (*candidate)(const AgentRecord&)) {
  // Only remembers the first name match. The scan has to go on, because a later row may still
  // match by id and then wins.
  const AgentRecord* by_name = nullptr;
  for (const AgentRecord& row : rows) {
    if (!candidate(row)) continue;
    if (matches_a2a_id(row, selector)) return row;
    if (by_name == nullptr && agent_matches_a2a_selector(row, selector)) by_name = &row;
  }
  if (by_name == nullptr) return std::nullopt;
  return *by_name;
}

// Builds the index straight from rows, so these tests need no registry on disk.
A2aAgentDirectory directory_of(const std::vector<AgentRecord>& rows) {
  return build_a2a_agent_directory(make_shared_snapshot(rows));
}

// The session id of the row a directory lookup finds, or "none".
std::string found_session(const A2aAgentDirectory& directory, std::optional<std::size_t> position) {
  return position ? (*directory.rows)[*position].provider_session_id : std::string("none");
}

std::string sendable_session(const A2aAgentDirectory& directory, const std::string& selector) {
  return found_session(directory, find_a2a_agent_in_directory(directory, selector));
}

HttpRequest card_request(const std::string& if_none_match) {
  HttpRequest request;
  request.method = "GET";
  request.target = "/.well-known/agent-card.json";
  // An empty argument means no header at all, which is the plain first request of a client.
  if (!if_none_match.empty()) request.headers["if-none-match"] = if_none_match;
  return request;
}

TEST(A2aAgentLookup, CardResponsesWithValidators) {
  // Line breaks and indentation are there on purpose: the body must come back byte for byte, and a
  // card parsed and written anew would have another hash.
  const std::string card = "{\n  \"name\": \"x\"\n}\n";
  const std::string etag = "\"" + sha256_hex(card) + "\"";
  const struct {
    std::string header;
    int status;
  } cases[] = {{"", 200},
               {etag, 304},
               {"  " + etag + " ", 304},
               {"*", 304},
               {"W/" + etag, 200},
               {sha256_hex(card), 200},
               {etag + ", \"x\"", 200}};
  // A 304 loses its body but must keep both headers, so those two checks do not depend on the
  // status. The bare hash without quotes is not the tag and gets the full card.
  for (const auto& c : cases) {
    const HttpResponse response = agent_card_http_response(card_request(c.header), card, true);
    EXPECT_EQ(response.status, c.status) << c.header;
    EXPECT_EQ(response.body, c.status == 200 ? card : "") << c.header;
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.headers.at("ETag"), etag);
    EXPECT_EQ(response.headers.at("Cache-Control"), "public, max-age=300");
  }
  // The request names the right tag, yet the answer is a full 200 without an ETag: an uncacheable
  // card takes no part in validation.
  const HttpResponse extended = agent_card_http_response(card_request(etag), card, false);
  EXPECT_EQ(extended.status, 200);
  EXPECT_EQ(extended.body, card);
  EXPECT_EQ(extended.headers.at("Cache-Control"), "private, no-store");
  EXPECT_EQ(extended.headers.count("ETag"), 0u);
}

TEST(A2aAgentLookup, AgentsDocument) {
  A2aServerOptions server = construct_a2a_server_options();
  // An empty directory still gives a whole document. The keys come out in alphabetical order
  // because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(agents_document_json_from_directory(directory_of({}), server),
            R"({"agents":[],"count":0,"schemaVersion":1})");

  // The two trailing slashes must not reach the links: the expected URLs go on with a single
  // "/agents/".
  server.base_url = "https://h/a2a//";
  const AgentRecord codex = sendable_agent("Reviewer", "codex_cli", "s-1");
  // An agent with a last_error stays listed but is not sendable, which the first entry below
  // shows.
  AgentRecord failing = sendable_agent("Builder", "claude_code_cli", "s-2");
  failing.last_error = "gone";
  AgentRecord disabled = sendable_agent("Off", "cursor", "s-3");
  disabled.enabled = false;
  // The control byte makes the name unfit to expose, so this row is left out although it is
  // enabled.
  AgentRecord nameless = sendable_agent("x", "cursor", "s-4");
  nameless.display_name = "a\x01";
  const std::string codex_id = exposed_a2a_agent_id(codex);
  const std::string claude_id = exposed_a2a_agent_id(failing);
  const Json document = Json::parse(agents_document_json_from_directory(
      directory_of({codex, failing, disabled, nameless}), server));
  // Two of the four rows remain: the disabled one and the one with the control byte are gone.
  EXPECT_EQ(document["count"], 2);
  ASSERT_EQ(document["agents"].size(), 2u);
  // Sorted by id: claude_code_cli before codex_cli whatever the registry order.
  EXPECT_EQ(document["agents"][0].dump(),
            R"({"agentCardUrl":"https://h/a2a/agents/)" + claude_id +
                R"(/.well-known/agent-card.json","endpointUrl":"https://h/a2a/agents/)" +
                claude_id + R"(/a2a","id":")" + claude_id +
                R"(","name":"Builder","provider":"claude","sendable":false,)"
                R"("surface":"command_line"})");
  // The healthy agent was first in the registry and comes second here, with "sendable" true.
  EXPECT_EQ(document["agents"][1]["id"], codex_id);
  EXPECT_EQ(document["agents"][1]["provider"], "codex");
  EXPECT_EQ(document["agents"][1]["sendable"], true);
}

TEST(A2aAgentLookup, AgentsDocumentFromTheRegistry) {
  testing::SendStateRoot root;
  testing::add_agents({sendable_agent("Reviewer", "codex_cli", "s-1"),
                       sendable_agent("Builder", "opencode_cli", "s-2")});
  const SharedSnapshot<A2aAgentDirectory> directory =
      load_a2a_agent_directory(Registry(agents_registry_path()));
  ASSERT_EQ(directory->rows->size(), 3u);  // the built-in mailbox and the two added rows
  const Json document =
      Json::parse(agents_document_json_from_directory(*directory, construct_a2a_server_options()));
  // Only sendable entries are gathered, so the built-in mailbox would fail the comparison below if
  // it counted as sendable.
  std::vector<std::string> names;
  for (const Json& entry : document["agents"]) {
    if (entry["sendable"] == true) names.push_back(entry["name"]);
  }
  // The document is ordered by id, so the names are sorted here to keep the check free of that
  // order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Builder", "Reviewer"}));
  // The row is called "Builder"; the selector reaches it because display_name_key gives both the
  // same key.
  EXPECT_EQ(sendable_session(*directory, "builder agent"), "s-2");
}

TEST(A2aAgentLookup, ProvidersDocument) {
  A2aServerOptions server = construct_a2a_server_options();
  A2aProviderFactory factory;
  factory.id = "tamrel.provider.codex_cli";
  factory.provider = "codex_cli";
  factory.display_name = "Codex CLI";
  factory.brand = "codex";
  factory.surface = "command_line";
  factory.detected = true;
  factory.create_supported = true;
  // Set so that the exact comparison below proves it stays out: a path on this machine does not
  // belong in the document.
  factory.detection_evidence = "/usr/bin/codex";
  EXPECT_EQ(providers_discovery_document_json({factory}, server),
            R"({"count":1,"providers":[{"agentCardUrl":"http://127.0.0.1:37661/a2a/providers/)"
            R"(tamrel.provider.codex_cli/.well-known/agent-card.json","brand":"codex",)"
            R"("createSupported":true,"detected":true,"endpointUrl":)"
            R"("http://127.0.0.1:37661/a2a/providers/tamrel.provider.codex_cli/a2a",)"
            R"("id":"tamrel.provider.codex_cli","name":"Codex CLI","provider":"codex_cli",)"
            R"("surface":"command_line"}],"schemaVersion":1})");
  // Unlike the agents document, "count" comes before the list here, since the keys sort by name.
  EXPECT_EQ(providers_discovery_document_json({}, server),
            R"({"count":0,"providers":[],"schemaVersion":1})");
}

TEST(A2aAgentLookup, SelectorLookups) {
  // These two names differ only in case and share one key, so the rows' order decides between
  // them.
  const AgentRecord first = sendable_agent("Reviewer", "codex_cli", "s-1");
  const AgentRecord second = sendable_agent("REVIEWER", "claude_code_cli", "s-2");
  AgentRecord failing = sendable_agent("Helper", "cursor", "s-3");
  failing.last_error = "gone";
  const std::vector<AgentRecord> rows = {first, second, failing};
  const A2aAgentDirectory directory = directory_of(rows);

  // Both reviewers are sendable, and the earlier row wins.
  EXPECT_EQ(sendable_session(directory, "reviewer"), "s-1");
  // The id reaches the second reviewer, which its name cannot while the first stands before it;
  // blanks around the id are trimmed.
  EXPECT_EQ(sendable_session(directory, " " + exposed_a2a_agent_id(second) + " "), "s-2");
  EXPECT_EQ(sendable_session(directory, "agent-s-2"), "s-2");
  // The failing agent shows the difference between the two lookups: not found among sendable
  // agents, found among listable ones.
  EXPECT_EQ(sendable_session(directory, "helper"), "none");
  EXPECT_EQ(found_session(directory, find_exposed_a2a_agent_in_directory(directory, "helper")),
            "s-3");
  EXPECT_EQ(sendable_session(directory, "  "), "none");

  // A third reviewer, on another node, for the matches that take a node name.
  AgentRecord remote = sendable_agent("Reviewer", "codex_cli", "s-4");
  remote.node_id = "Box";
  std::vector<AgentRecord> with_node = rows;
  with_node.push_back(remote);
  // The node is compared by key, so "LOCAL" takes the two local reviewers and leaves out the one
  // on "Box"; a blank node takes all three.
  EXPECT_EQ(match_a2a_agents_by_selector(with_node, "reviewer", "LOCAL").size(), 2u);
  EXPECT_EQ(match_a2a_agents_by_selector(with_node, "reviewer", "").size(), 3u);
  const auto on_box = match_a2a_agents_by_selector(with_node, "reviewer", " box ");
  ASSERT_EQ(on_box.size(), 1u);
  EXPECT_EQ(on_box[0].provider_session_id, "s-4");
  // Exposable is stricter than listable: the last_error keeps this agent out although the listable
  // lookup above finds it.
  EXPECT_TRUE(match_a2a_agents_by_selector(with_node, "helper", "").empty());
}

// What the directory answers for each selector, set beside the row-by-row scan's answer: the
// session id of the row found by each lookup, or "none".
struct LookupAnswers {
  std::string sendable;
  std::string listable;
  // Lets EXPECT_EQ compare both answers at once.
  bool operator==(const LookupAnswers&) const = default;
};

std::string session_or_none(const std::optional<AgentRecord>& row) {
  return row ? row->provider_session_id : "none";
}

LookupAnswers scanned(const std::vector<AgentRecord>& rows, const std::string& selector) {
  return {session_or_none(scan_for_agent(rows, selector, is_sendable_a2a_agent)),
          session_or_none(scan_for_agent(rows, selector, is_listable_a2a_agent))};
}

LookupAnswers looked_up(const A2aAgentDirectory& directory, const std::string& selector) {
  return {sendable_session(directory, selector),
          found_session(directory, find_exposed_a2a_agent_in_directory(directory, selector))};
}

// Scans the directory's own rows, not the caller's, so a directory loaded earlier is held to the
// snapshot it was made of. The label and selector in the message tell which round and which case
// failed.
void expect_scan_answers(const A2aAgentDirectory& directory,
                         const std::vector<std::string>& selectors, const std::string& when) {
  for (const std::string& selector : selectors) {
    EXPECT_EQ(looked_up(directory, selector), scanned(*directory.rows, selector))
        << when << ": [" << selector << "]";
  }
}

TEST(A2aAgentLookup, DirectoryAnswersAsTheRowByRowScan) {
  AgentRecord reviewer = sendable_agent("Reviewer", "codex_cli", "s-1");
  // "Rev" and "code reviewer" put the row under further name keys; neither gives the key of
  // "reviewer".
  reviewer.aliases = {"Rev", "code reviewer"};
  const AgentRecord shouting = sendable_agent("REVIEWER", "claude_code_cli", "s-2");
  AgentRecord disabled = sendable_agent("Off", "cursor", "s-3");
  disabled.enabled = false;
  AgentRecord failing = sendable_agent("Helper", "opencode_cli", "s-4");
  failing.last_error = "gone";
  // A row whose agent id is another row's exposed id, ahead of that row.
  AgentRecord shadow = sendable_agent("Shadow", "copilot_cli", "s-5");
  // The shadow's agent id and the other row's exposed id meet under one key in by_id. Both are
  // sendable, so the earlier row, the shadow, must answer.
  shadow.agent_id = exposed_a2a_agent_id(shouting);
  const std::vector<AgentRecord> rows = {shadow, reviewer, shouting, disabled, failing};

  // Covers names, aliases, trimmed agent ids, blank text, a bare prefix and a name nobody has.
  // "off" and "agent-s-3" name the disabled row, which neither lookup may return.
  std::vector<std::string> selectors = {"reviewer",    "Reviewer Agent", " rev ",  "CODE REVIEWER",
                                        "off",         "helper",         "shadow", "agent-s-1",
                                        " agent-s-4 ", "agent-s-3",      "",       "  ",
                                        "tamrel.",     "nobody"};
  // Near misses of each exposed id: padded, one character short, one too long, and in upper case.
  // Only the padding may be forgiven, since ids are compared exactly.
  for (const AgentRecord& row : rows) {
    const std::string id = exposed_a2a_agent_id(row);
    selectors.push_back(id);
    selectors.push_back(" " + id + " ");
    selectors.push_back(id.substr(0, id.size() - 1));  // one character short
    selectors.push_back(id + "0");
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    selectors.push_back(upper);
  }
  const A2aAgentDirectory directory = directory_of(rows);
  expect_scan_answers(directory, selectors, "built");
  // The cases the table stands for, spelled out.
  EXPECT_EQ(looked_up(directory, exposed_a2a_agent_id(shouting)).sendable, "s-5");
  // An id no other row claims leads to its own row, although the shadow stands before it.
  EXPECT_EQ(looked_up(directory, exposed_a2a_agent_id(reviewer)).sendable, "s-1");
  EXPECT_EQ(looked_up(directory, "reviewer").sendable, "s-1");
  EXPECT_EQ(looked_up(directory, "rev").listable, "s-1");
  // An exact id does not get round the exposure rules: a disabled row is found by neither lookup.
  EXPECT_EQ(looked_up(directory, exposed_a2a_agent_id(disabled)), (LookupAnswers{"none", "none"}));
  // Same key and same row, but the last_error rules it out for sending only.
  EXPECT_EQ(looked_up(directory, "helper"), (LookupAnswers{"none", "s-4"}));
  const std::string short_id = exposed_a2a_agent_id(reviewer);
  EXPECT_EQ(looked_up(directory, short_id.substr(0, short_id.size() - 1)).sendable, "none");

  // From the registry: a directory stays with the snapshot it was made of, and the next load
  // after a change answers from the new rows.
  testing::SendStateRoot root;
  testing::add_agents(rows);
  const Registry registry(agents_registry_path());
  // Settled, so that the registry layer keeps its snapshot and the directory with it.
  std::filesystem::last_write_time(
      registry.path(), std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30));
  const SharedSnapshot<A2aAgentDirectory> loaded = load_a2a_agent_directory(registry);
  // Compares the two snapshots themselves: the second load must return the very directory of the
  // first, not an equal one built again.
  EXPECT_EQ(load_a2a_agent_directory(registry), loaded);
  expect_scan_answers(*loaded, selectors, "loaded");
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_EQ(mutate_agents(
                registry,
                [](std::vector<AgentRecord>& stored, const RegistrySnapshotMetadata&) {
                  for (AgentRecord& row : stored) {
                    // Each edit moves an answer: s-1 gives up the name "Reviewer", s-2 may no
                    // longer be found, and s-3 may be found for the first time.
                    if (row.provider_session_id == "s-1") row.display_name = "Writer";
                    if (row.provider_session_id == "s-2") row.enabled = false;
                    if (row.provider_session_id == "s-3") row.enabled = true;
                  }
                  return true;
                },
                options)
                .outcome,
            RegistryMutationOutcome::committed);
  const SharedSnapshot<A2aAgentDirectory> changed = load_a2a_agent_directory(registry);
  // The changed rows must come with a new directory; the old one is still held here for the checks
  // below.
  ASSERT_NE(changed, loaded);
  selectors.push_back("writer");
  expect_scan_answers(*changed, selectors, "changed");
  // The older directory must go on answering from its own rows, as a request still using it would
  // need.
  expect_scan_answers(*loaded, selectors, "kept");
  // Nobody is left under this name: s-1 is now "Writer" and s-2, the other reviewer, is disabled.
  EXPECT_EQ(looked_up(*changed, "reviewer").sendable, "none");
  EXPECT_EQ(looked_up(*changed, "writer").sendable, "s-1");
  EXPECT_EQ(looked_up(*changed, "off").sendable, "s-3");
  EXPECT_EQ(looked_up(*loaded, "reviewer").sendable, "s-1");
}

}  // namespace
}  // namespace tamrel
