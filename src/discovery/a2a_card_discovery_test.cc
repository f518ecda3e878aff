/*
 * Checks candidate collection, card probing and cancellation against loopback servers. The fixture
 * keeps state in a temporary directory and switches port probing off, so a test sees the
 * candidates it sets up itself through the environment, the candidate file or the registry. Rows,
 * issues and searched locations are compared together, because only together do they show whether
 * a candidate was asked, reported or passed over in silence.
 */
#include "discovery/a2a_card_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "foundation/http_client.h"
#include "foundation/request_cancellation.h"
#include "foundation/state_paths.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "remote/a2a_aliases.h"
#include "support/loopback_server.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::http_response;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The member order matters: dir must exist before local reads its path, and it is destroyed last,
// after the environment guards.
class A2aCardDiscovery : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  ScopedEnv urls{"TAMREL_A2A_DISCOVERY_URLS", std::nullopt};
  // Without this the results would depend on what happens to listen on the probed ports of the
  // machine.
  ScopedEnv no_scan{"TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN", "1"};

  // Adds the built-in mailbox to the given rows, so the registry also holds an agent that
  // candidate collection has to pass over.
  void write_registry(const std::vector<AgentRecord>& rows) {
    std::vector<AgentRecord> all = rows;
    all.push_back(build_builtin_mailbox_record());
    fs::create_directories(agents_registry_path().parent_path());
    write_file(agents_registry_path(), serialize_agents_tsv(all));
  }
};

std::vector<std::string> urls_of(const std::vector<A2aDiscoveryCandidate>& candidates) {
  std::vector<std::string> urls;
  for (const auto& candidate : candidates) urls.push_back(candidate.source + " " + candidate.url);
  return urls;
}

TEST_F(A2aCardDiscovery, CandidatesComeFromEveryConfiguredSourceOnce) {
  ScopedEnv env("TAMREL_A2A_DISCOVERY_URLS", " http://a.example ;http://b.example\t");
  fs::create_directories(a2a_discovery_urls_path().parent_path());
  // The first line repeats a.example in capitals and is dropped. The remark stays part of its item
  // because a blank does not separate, while the comma splits its line in two.
  write_file(
      a2a_discovery_urls_path(),
      "HTTP://A.EXAMPLE\n# note\nhttp://c.example remark\nhttp://d.example,http://e.example\n"
      "http://127.0.0.1:8000\n");
  AgentRecord row;
  row.agent_id = "ext-1";
  row.provider = " A2A ";
  row.provider_session_id = "http://b.example";
  // The first two aliases give one URL each; the third has no equals sign and gives none.
  row.aliases = {"A2A:Base-URL= http://f.example ", "agent-card-url=http://g.example/card",
                 "base-url http://h.example"};
  // A disabled agent still supplies candidates.
  row.enabled = false;
  write_registry({row});

  std::string file_source = "file:" + a2a_discovery_urls_path().string();
  EXPECT_EQ(urls_of(collect_a2a_discovery_candidates()),
            (std::vector<std::string>{
                "env:TAMREL_A2A_DISCOVERY_URLS http://a.example",
                "env:TAMREL_A2A_DISCOVERY_URLS http://b.example",
                file_source + " http://c.example remark",
                file_source + " http://d.example",
                file_source + " http://e.example",
                file_source + " http://127.0.0.1:8000",
                "registry-alias:ext-1 http://f.example",
                "registry-alias:ext-1 http://g.example/card",
            }));

  // Overrides the fixture's 1: the value 0 does not switch the disabling flag on, so the probes
  // come back.
  ScopedEnv scan("TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN", "0");
  std::vector<A2aDiscoveryCandidate> with_probes = collect_a2a_discovery_candidates();
  // Eight configured candidates, two own ports and four others make 14, less port 8000, which the
  // file already listed.
  ASSERT_EQ(with_probes.size(), 13u);
  EXPECT_EQ(with_probes[8].url, "http://127.0.0.1:37661");
  EXPECT_TRUE(with_probes[8].local_probe);
  EXPECT_EQ(with_probes.back().url, "http://127.0.0.1:8083");
}

TEST_F(A2aCardDiscovery, FlagsAndAliasSettings) {
  const std::pair<std::optional<std::string>, bool> flags[] = {
      {std::nullopt, false}, {" YES ", true}, {"on", true}, {"0", false}, {"false", false}};
  for (const auto& [value, expected] : flags) {
    ScopedEnv flag("TAMREL_TEST_FLAG", value);
    EXPECT_EQ(environment_flag_enabled("TAMREL_TEST_FLAG"), expected) << value.value_or("unset");
  }
  EXPECT_EQ(alias_setting_value(" a2a:BASE-URL=  http://x ", "base-url"), "http://x");
  EXPECT_EQ(alias_setting_value("base-url:http://x", "base-url"), "");
}

// Nothing is configured and probing is off, so the list is empty and the report returns before any
// fetch, with the hint as its sole issue.
TEST_F(A2aCardDiscovery, NoCandidatesNamesTheFile) {
  DiscoveryReport report = discover_a2a_agent_cards("");
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0],
            "No A2A discovery candidates configured. Use `tamrel discover a2a --url <url>`, set "
            "TAMREL_A2A_DISCOVERY_URLS, or add URLs to " +
                a2a_discovery_urls_path().string());
  EXPECT_EQ(report.provider, "a2a");
  EXPECT_EQ(report.node_id, "external");
}

TEST_F(A2aCardDiscovery, CardsBecomeRowsOnlyForTheirTarget) {
  const std::string card = R"({"name":"Helper Bot","url":"http://x/rpc","protocolVersion":"1.0",
      "securitySchemes":{"b":{"type":"http","scheme":"bearer"}},"security":[{"b":[]}]})";
  LoopbackServer server([&](const std::string&) { return http_response(200, card); });
  // Nothing is expected to listen on port 1, which gives one failed candidate next to the good
  // one.
  ScopedEnv env("TAMREL_A2A_DISCOVERY_URLS", server.url("/") + ";http://127.0.0.1:1");

  DiscoveryReport all = discover_a2a_agent_cards("");
  ASSERT_EQ(all.rows.size(), 1u);
  const DiscoveredAgent& row = all.rows[0];
  EXPECT_EQ(row.display_name, "Helper Bot");
  EXPECT_EQ(row.provider_session_id, "http://x/rpc");
  EXPECT_EQ(row.node_id, "external");
  EXPECT_TRUE(row.sendable);
  EXPECT_TRUE(row.has_enrollment_proof);
  std::string base = server.url("/");
  base.pop_back();
  EXPECT_EQ(row.evidence[0], "candidate-source=env:TAMREL_A2A_DISCOVERY_URLS");
  EXPECT_EQ(row.evidence[1], "base-url=" + base);
  EXPECT_EQ(row.evidence[2], "agent-card-url=" + base + "/.well-known/agent-card.json");
  EXPECT_EQ(row.evidence[4], "protocol-version=1.0");
  EXPECT_EQ(row.evidence.back(), "auth-scheme=http-bearer");
  ASSERT_EQ(all.issues.size(), 1u);
  EXPECT_TRUE(all.issues[0].starts_with("A2A Agent Card not found at http://127.0.0.1:1 ("));
  EXPECT_EQ(all.searched_locations.size(), 2u);

  // The name matches despite its letter case; the base and card URLs are two more ways to pick
  // this card.
  for (const std::string& target :
       {std::string("helper bot"), base, base + "/.well-known/agent-card.json"}) {
    EXPECT_EQ(discover_a2a_agent_cards(target).rows.size(), 1u) << target;
  }
  // The explicit URL path adds no closing issue, so a card of another name shows only in the
  // count.
  DiscoveryReport other = discover_a2a_agent_card_at_url(server.url("/"), "someone else");
  EXPECT_TRUE(other.rows.empty());
  EXPECT_EQ(other.evidence_only_matches, 1);
  EXPECT_TRUE(other.issues.empty());
}

TEST_F(A2aCardDiscovery, ClosingIssueWhenOnlyOtherAgentsAnswered) {
  LoopbackServer server(
      [](const std::string&) { return http_response(200, R"({"name":"X","url":"http://x"})"); });
  ScopedEnv env("TAMREL_A2A_DISCOVERY_URLS", server.url("/"));
  DiscoveryReport report = discover_a2a_agent_cards("nobody");
  // A counted mismatch produces no issue by itself, so the closing text still appears.
  EXPECT_EQ(report.evidence_only_matches, 1);
  EXPECT_EQ(report.issues, std::vector<std::string>{
                               "No A2A Agent Cards found from configured candidates or bounded "
                               "localhost probes."});
}

// A cancel of the served request ends the fetch that waits on a silent listener, and no further
// candidate is asked. The fetch's own time-outs are an hour: only the cancel can end it.
TEST_F(A2aCardDiscovery, ACancelEndsTheFetchAndTheScan) {
  testing::SilentListener first;
  testing::SilentListener second;
  ScopedEnv env("TAMREL_A2A_DISCOVERY_URLS", first.url("http", "") + ";" + second.url("http", ""));
  const HttpTimeouts hour = {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1),
                             std::chrono::hours(1)};
  // The address of a local is stored, so it has to be cleared again, and only after scan.get() has
  // shown that the other thread is done.
  set_a2a_card_fetch_timeouts_for_testing(&hour);
  std::stop_source served;
  const CurrentRequestScope scope(served.get_token());
  std::future<DiscoveryReport> scan =
      std::async(std::launch::async, [] { return discover_a2a_agent_cards("Helper"); });
  const std::chrono::seconds guard(60);  // keeps a fetch that does not hear the cancel from hanging
  // Cancelling before the request is under way could stop the loop at its first check, with no
  // location searched and no fetch to interrupt.
  EXPECT_TRUE(first.wait_for_bytes(guard));
  served.request_stop();
  if (scan.wait_for(guard) != std::future_status::ready) {
    ADD_FAILURE() << "the card fetch did not hear the cancel";
    // Frees the stuck fetch so that scan.get() can return and the test fails instead of hanging.
    first.release();
  }
  const DiscoveryReport report = scan.get();
  set_a2a_card_fetch_timeouts_for_testing(nullptr);
  EXPECT_EQ(report.searched_locations,
            std::vector<std::string>{"env:TAMREL_A2A_DISCOVERY_URLS:" + first.url("http", "")});
  // The interrupted fetch reports its own failure first; the loop then sees the stop request
  // before the second candidate and adds the other issue.
  EXPECT_EQ(report.issues,
            (std::vector<std::string>{"A2A Agent Card not found at " + first.url("http", "") +
                                          " (HTTP request to 127.0.0.1 was cancelled)",
                                      "A2A discovery was cancelled."}));
  EXPECT_TRUE(report.scan_incomplete);
  EXPECT_EQ(first.accepted(), 1u);
  EXPECT_EQ(second.accepted(), 0u);
}

TEST_F(A2aCardDiscovery, ExplicitUrlReportsEveryFailure) {
  EXPECT_EQ(discover_a2a_agent_card_at_url("  ", "").issues,
            std::vector<std::string>{"A2A discovery URL was empty."});
  DiscoveryReport report = discover_a2a_agent_card_at_url("http://127.0.0.1:1", "");
  EXPECT_EQ(report.searched_locations, std::vector<std::string>{"explicit-url:http://127.0.0.1:1"});
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_TRUE(report.issues[0].starts_with("A2A Agent Card not found at http://127.0.0.1:1 ("));
}

TEST_F(A2aCardDiscovery, ProbesAreSilentAndCommonPortCardsAreNotEnrollable) {
  LoopbackServer server(
      [](const std::string&) { return http_response(200, R"({"name":"Dev","url":"http://x"})"); });
  std::string url = server.url("/");
  url.pop_back();
  DiscoveryReport report = new_a2a_discovery_report("");
  probe_a2a_discovery_candidate(report, {"http://127.0.0.1:1", "local-probe", true}, "");
  probe_a2a_discovery_candidate(report, {url, "local-probe", true}, "");
  // Two different silences are covered: the failed probe returns early, and the card on a port
  // outside the own ones is demoted without a refusal text.
  EXPECT_TRUE(report.issues.empty());
  EXPECT_EQ(report.searched_locations.size(), 2u);
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_FALSE(report.rows[0].sendable);
  EXPECT_FALSE(report.rows[0].has_enrollment_proof);
  EXPECT_EQ(report.rows[0].evidence[0], "candidate-source=local-probe");
}

// A card nested past the depth limit reads as unparsable text: no name, an issue for that
// candidate, and discovery goes on with the next one.
TEST_F(A2aCardDiscovery, DeepCardsAreUnparsableAndDiscoveryGoesOn) {
  // Shape a nests arrays, o objects, and m alternates them starting with an object, so two levels
  // of m give {"name":["Deep"]}. The closing loop walks the same indexes backwards so that each
  // bracket meets its partner.
  const auto deep = [](char shape, std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
      const bool array = shape == 'a' || (shape == 'm' && i % 2 == 1);
      text += array ? "[" : R"({"name":)";
    }
    text += R"("Deep")";
    for (std::size_t i = levels; i-- > 0;) {
      const bool array = shape == 'a' || (shape == 'm' && i % 2 == 1);
      text += array ? ']' : '}';
    }
    return text;
  };
  LoopbackServer good(
      [](const std::string&) { return http_response(200, R"({"name":"Good","url":"http://x"})"); });
  // Bodies above the response cap (4 MiB) are refused by the client before parsing.
  for (std::size_t levels : {std::size_t{600}, std::size_t{100000}, std::size_t{1000000}}) {
    for (char shape : {'a', 'o', 'm'}) {
      const std::string card = deep(shape, levels);
      LoopbackServer server([&](const std::string&) { return http_response(200, card); });
      // The deep card comes first, so the row from the good server proves that the scan went on.
      ScopedEnv env("TAMREL_A2A_DISCOVERY_URLS", server.url("/") + ";" + good.url("/"));
      const DiscoveryReport report = discover_a2a_agent_cards("");
      ASSERT_EQ(report.rows.size(), 1u) << shape << levels;
      EXPECT_EQ(report.rows[0].display_name, "Good");
      ASSERT_EQ(report.issues.size(), 1u);
      // An array is told apart before parsing; objects read as unparsable text.
      const char* reason = shape == 'a' ? "Agent Card response was not a JSON object."
                                        : "Agent Card did not include a usable agent name.";
      // An object level takes nine characters and an array level two. At 1000000 levels the object
      // text has 9000006 characters and the mixed one 5500006, both over the cap, so their reason
      // is not checked; the array's 2000006 still fit.
      if (card.size() <= 4194304) {
        EXPECT_NE(report.issues[0].find(reason), std::string::npos)
            << report.issues[0] << " " << shape << levels;
      }
    }
  }
}

}  // namespace
}  // namespace tamrel
