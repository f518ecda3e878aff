#include "pipeline/provider_dispatch.h"

#include <gtest/gtest.h>

#include "registry/builtin_mailbox.h"
#include "support/provider_edges.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

TEST(ProviderDispatch, FailureRowsAndTheMailboxEdge) {
  CreateRequest create;
  create.provider = "TAMREL MAILBOX";
  create.requested_name = " n ";
  const CreateResult mailbox_create = dispatch_provider_create(create);
  EXPECT_EQ(mailbox_create.method_used, "tamrel_mailbox_singleton");
  EXPECT_EQ(mailbox_create.provider, "TAMREL MAILBOX");
  EXPECT_EQ(mailbox_create.requested_name, " n ");
  EXPECT_TRUE(mailbox_create.initial_message_sent);
  create.provider = "remote";
  EXPECT_EQ(dispatch_provider_create(create).method_used, "remote_provider_create_not_implemented");
  create.provider = "Nope";
  EXPECT_EQ(dispatch_provider_create(create).error, "unknown provider 'Nope'");

  RenameRequest rename;
  rename.target = build_builtin_mailbox_record();
  EXPECT_EQ(dispatch_provider_rename(rename).method_used, "tamrel_mailbox_reserved_name");
  rename.target.provider = "a2a";
  EXPECT_EQ(dispatch_provider_rename(rename).method_used, "unknown_provider_rename");

  for (const char* provider : {"Claude", "codex-cli"})
    EXPECT_TRUE(provider_supports_create(provider));
  for (const char* provider : {"remote", "a2a", "mailbox", ""}) {
    EXPECT_FALSE(provider_supports_create(provider)) << provider;
  }

  DeliveryRequest send;
  send.target = testing::sendable_agent("Odd", "weird", "odd-1");
  const DeliveryResult rejected = dispatch_provider_send(send);
  EXPECT_EQ(rejected.method_used, "normalization_contract_rejected");
  EXPECT_EQ(rejected.evidence.rfind("normalization_issues=", 0), 0u);
  EXPECT_NE(rejected.evidence.find("delivery_binding_invalid"), std::string::npos);

  // The mailbox row fails the binding check yet reaches its edge, which checks the session.
  send.target = build_builtin_mailbox_record();
  send.target.provider_session_id = "tamrel_mailbox:default ";
  const DeliveryResult mailbox = dispatch_provider_send(send);
  EXPECT_EQ(mailbox.error, "mailbox target has an unsupported provider_session_id");
  EXPECT_EQ(mailbox.evidence, "expected=tamrel_mailbox:default actual=tamrel_mailbox:default ");
}

// The create workflow's road is the edge table's, found by any name of the provider.
TEST(ProviderDispatch, CreateRoadsComeFromTheEdgeTable) {
  struct Case {
    const char* provider;
    bool in_worker;
    bool renames;
  };
  const Case cases[] = {
      {"antigravity_cli", true, false}, {"Antigravity CLI", true, false},
      {"claude_code_cli", false, true}, {"Claude", false, true},
      {"antigravity", false, false},    {"codex_cli", false, false},
      {"tamrel_mailbox", false, false}, {"made_up", false, false},
  };
  for (const Case& c : cases) {
    const ProviderCreateRoad road = provider_create_road(c.provider);
    EXPECT_EQ(road.completes_in_worker, c.in_worker) << c.provider;
    EXPECT_EQ(road.renames_after_create, c.renames) << c.provider;
    EXPECT_EQ(road.asks_for_reply_in_plain_words, c.renames) << c.provider;
  }
}

// Tests replace edges by catalog key; the dispatch consults a replacement only where its own
// table has a row, and only while the guard lives.
TEST(ProviderDispatch, ReplacedEdgesServeOnlyTableRowsWhileTheGuardLives) {
  std::vector<std::string> calls;
  auto fake_create = [&calls](const std::string& key) {
    return [&calls, key](const CreateRequest& request) {
      calls.push_back(key + " create " + request.provider);
      CreateResult result;
      result.method_used = "fake_create";
      return result;
    };
  };
  // No codex program on this PATH: the real codex_cli edges answer at once.
  testing::SendStateRoot state;
  CreateRequest create;
  DeliveryRequest send;
  send.target = testing::sendable_agent("Worker", "codex_cli", "thread-1");
  {
    testing::ScopedProviderEdges edges;
    for (const char* key : {"codex_cli", "tamrel_mailbox", "remote", "made_up"}) {
      edges.replace(key, {fake_create(key), nullptr, nullptr});
    }
    edges.replace("claude_code_cli",
                  {nullptr,
                   [&calls](const DeliveryRequest& request) {
                     calls.push_back("claude_code_cli send " + request.target.provider);
                     return DeliveryResult{};
                   },
                   nullptr});

    create.provider = "Codex CLI";  // an alias reaches the row's key
    EXPECT_EQ(dispatch_provider_create(create).method_used, "fake_create");
    create.provider = "tamrel_mailbox";
    EXPECT_EQ(dispatch_provider_create(create).method_used, "tamrel_mailbox_singleton");
    create.provider = "remote";
    EXPECT_EQ(dispatch_provider_create(create).method_used,
              "remote_provider_create_not_implemented");
    create.provider = "made_up";
    EXPECT_EQ(dispatch_provider_create(create).method_used, "unknown_provider_create");
    // Services a test left unset keep the real edge; an empty prompt stops it before any lookup.
    create.provider = "antigravity";
    EXPECT_EQ(dispatch_provider_create(create).error,
              "Antigravity create requires an initial message");
    // The send edge is chosen by the row's delivery binding, not by a replaced create.
    EXPECT_EQ(dispatch_provider_send(send).method_used, "codex_cli_exec_resume");
    send.target = testing::sendable_agent("Helper", "claude_code_cli", "claude-1");
    dispatch_provider_send(send);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"codex_cli create Codex CLI",
                                             "claude_code_cli send claude_code_cli"}));

  create.provider = "codex_cli";
  EXPECT_EQ(dispatch_provider_create(create).method_used, "codex_app_server_thread_start");
  EXPECT_EQ(dispatch_provider_create(create).error,
            "no healthy Codex CLI executable was discovered");
  // The real Claude edge answers again; its id check stops before any program runs.
  const DeliveryResult real = dispatch_provider_send(send);
  EXPECT_EQ(real.method_used, "claude_cli_print_resume");
  EXPECT_EQ(real.error, "Claude provider session id is missing claude_code_cli:session:<uuid>");
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace tamrel
