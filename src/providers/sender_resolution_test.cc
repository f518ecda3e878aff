/*
 * Runs resolve_explicit_sender against a real registry file in a temporary folder, with one table
 * case or more for each source code it can return. The rows are built so that each one leads to a
 * different branch.
 */
#include "providers/sender_resolution.h"

#include <gtest/gtest.h>

#include "registry/agents_tsv.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

// Builds a sendable row; the node defaults to "local", the same node a blank node argument
// resolves to.
AgentRecord row(const std::string& id, const std::string& name, const std::string& session,
                const std::string& node = "local") {
  AgentRecord r;
  r.agent_id = id;
  r.display_name = name;
  r.provider = "codex";
  r.provider_session_id = session;
  r.node_id = node;
  r.sendable = true;
  return r;
}

TEST(SenderResolution, Cases) {
  testing::TempDir dir;
  const Registry registry(dir / "agents.tsv");
  // The name equals the session id, which makes it a session fallback. The alias "fally" gives a
  // way to match this row by name, so both fallback codes can be reached.
  AgentRecord fallback = row("f", "sess-f", "sess-f");
  fallback.aliases = {"fally"};
  // The padded " Builder " checks that the shown name is trimmed. The "blank" row has only
  // whitespace for a name, so the test reaches it by its agent id.
  testing::write_file(
      registry.path(),
      serialize_agents_tsv(
          {row("b", " Builder ", "sess-b"), fallback, row("blank", "   ", "sess-x"),
           row("far", "Faraway", "sess-far", "other"), row("nonode", "Nowhere", "sess-n", "")}));
  struct Case {
    const char* sender;
    const char* node;
    bool resolved;
    const char* agent;
    const char* reply;
    const char* sender_node;
    const char* source;
  };
  // "Faraway" appears twice: without a node the search stays on "local", misses the row and takes
  // the text as a plain name with no reply address; with "other" it finds the row and its session.
  // "Nowhere" shows that a row with an empty node does not count as local.
  const Case cases[] = {
      {"   ", "", false, "", "", "local", "missing_explicit_agent"},
      {"BUILDER", "", true, "Builder", "sess-b", "local", "registry_name"},
      {"sess-b", " local ", true, "Builder", "sess-b", "local", "registry_session"},
      {"sess-f", "", true, "sess-f", "sess-f", "local", "registry_session_id_display_fallback"},
      {"fally", "", true, "sess-f", "sess-f", "local", "registry_name_session_id_display_fallback"},
      {"blank", "", false, "", "", "local", "registry_sender_missing_display_name"},
      {"123e4567-e89b-12d3-a456-426614174000", "", false, "123e4567-e89b-12d3-a456-426614174000",
       "", "local", "unresolved_sender_session"},
      {" Stranger ", "", true, "Stranger", "", "local", "explicit_agent"},
      {"Faraway", "", true, "Faraway", "", "local", "explicit_agent"},
      {"Faraway", "other", true, "Faraway", "sess-far", "other", "registry_name"},
      {"Nowhere", "", true, "Nowhere", "", "local", "explicit_agent"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_explicit_sender(registry, c.sender, c.node);
    EXPECT_EQ(r.resolved, c.resolved) << c.sender;
    EXPECT_EQ(r.sender_agent, c.agent) << c.sender;
    EXPECT_EQ(r.sender_reply_address, c.reply) << c.sender;
    EXPECT_EQ(r.sender_node, c.sender_node) << c.sender;
    EXPECT_EQ(r.sender_source, c.source) << c.sender;
    // The loop asks only that some reason is given; the exact wording is checked once, after it.
    EXPECT_FALSE(r.reason.empty()) << c.sender;
  }
  EXPECT_EQ(resolve_explicit_sender(registry, "sess-b", "").reason,
            "explicit sender session resolved to registered display name");
}

// Pins the exact text, so a change of the default address or port has to be made here too.
TEST(SenderResolution, DefaultApiAddress) {
  EXPECT_EQ(default_api_address(), "127.0.0.1:37661");
}

}  // namespace
}  // namespace tamrel
