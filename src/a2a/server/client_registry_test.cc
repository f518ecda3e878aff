/*
 * Checks the registry against real files in a temporary folder, and the pure rules with tables of
 * cases. The file tests write through the registry or as raw text, then compare bytes, parsed rows
 * and what is left in the folder. The tables start from a valid record built by one helper and
 * change a few fields, so an expected message can be traced to that change. The token test
 * redirects the state root through the environment, so its paths lie in the temporary folder.
 */
#include "a2a/server/client_registry.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A record that passes validation, with node and principal type at their defaults. Callers that
// leave out the token share the hash of "t", so the conflict cases pass distinct tokens where the
// hash matters.
A2aClientRecord client(std::string id, std::string sender, std::string token = "t") {
  A2aClientRecord record;
  record.token_sha256 = sha256_hex(token);
  record.client_id = std::move(id);
  record.allowed_sender = std::move(sender);
  return record;
}

// Names the entries of a folder other than the one to keep; an empty result shows that a write
// left no temporary file beside the registry.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(A2aClientRegistry, WriteThenReadRoundTrip) {
  TempDir dir;
  const fs::path path = dir / "a2a" / "clients.tsv";
  A2aClientRecord first = client("c1", "reviewer", "token-1");
  first.scopes = {"agent.read", "task.push"};
  A2aClientRecord second = client("c2", "builder", "token-2");
  // One blank made of spaces and one empty string: both must reach the file as the defaults.
  second.allowed_node = "  ";
  second.principal_type = "";
  second.scopes = {"admin"};
  write_a2a_client_registry(path, {first, second});

  // Compared as exact text, since a mistake shared by writer and reader would go unnoticed in a
  // round trip.
  EXPECT_EQ(read_file(path),
            "token_sha256\tclient_id\tallowed_sender\tallowed_node\tscopes\tprincipal_type\n" +
                first.token_sha256 + "\tc1\treviewer\tlocal\tagent.read,task.push\tregistry\n" +
                second.token_sha256 + "\tc2\tbuilder\tlocal\tadmin\tregistry\n");
  // Read and write for the owner and nothing for group or others: mode 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto rows = read_a2a_client_registry(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].authenticated);
  EXPECT_EQ(rows[0].token_sha256, first.token_sha256);
  EXPECT_EQ(rows[0].client_id, "c1");
  EXPECT_EQ(rows[0].allowed_sender, "reviewer");
  EXPECT_EQ(rows[0].allowed_node, "local");
  EXPECT_EQ(rows[0].scopes, (std::vector<std::string>{"agent.read", "task.push"}));
  EXPECT_EQ(rows[0].principal_type, "registry");
  EXPECT_EQ(rows[1].allowed_node, "local");
  EXPECT_EQ(rows[1].principal_type, "registry");
  EXPECT_TRUE(leftovers(path.parent_path(), "clients.tsv").empty());
}

TEST(A2aClientRegistry, ReaderQuirksAndHostileLines) {
  TempDir dir;
  const fs::path path = dir / "clients.tsv";
  EXPECT_TRUE(read_a2a_client_registry(path).empty());  // missing
  write_file(path, "");
  EXPECT_TRUE(read_a2a_client_registry(path).empty());
  // A five-column header, without principal_type, is recognised too, because the reader compares
  // just the start of the line.
  write_file(path, "token_sha256\tclient_id\tallowed_sender\tallowed_node\tscopes\n");
  EXPECT_TRUE(read_a2a_client_registry(path).empty());

  const std::string h = sha256_hex("x");
  // Nine lines follow the two blank ones: the first is skipped as the header, five are dropped for
  // missing or blank fields, and c0, c1 and c7 remain.
  write_file(path,
             "\r\n   \n"
             "token_sha256\tc\ts\tn\tscopes\n"     // first non-blank line: the header
             "token_sha256\tc0\ts0\t\ta\n"         // a second header-like line is a row
                 + h + "\tc1\ts1\t\ta, b ,,c\r\n"  // five fields, CR LF, blank node
                 + h + "\tc2\ts2\tnode\n"          // too few fields
                 + h + "\tc3\ts3\tn\t\t\n"         // trailing blank fields vanish with the trim
                 + "\tc4\ts4\tn\tx\n"              // blank hash: trimmed away, too few fields
                 + "H\t \ts5\tn\tx\texternal\n"    // blank client id
                 + h + "\tc6\t \tn\tx\n"           // blank sender
                 + "ABCDEF\tc7\ts7\tn\tx\tExternal\textra\tfields\n");
  const auto rows = read_a2a_client_registry(path);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].token_sha256, "token_sha256");
  EXPECT_EQ(rows[0].client_id, "c0");
  EXPECT_EQ(rows[1].client_id, "c1");
  EXPECT_EQ(rows[1].allowed_node, "local");
  EXPECT_EQ(rows[1].principal_type, "registry");
  EXPECT_EQ(rows[1].scopes, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(rows[2].token_sha256, "ABCDEF");  // kept as stored: it never matches a digest
  // Case is kept as stored, and the two fields after the sixth are ignored.
  EXPECT_EQ(rows[2].principal_type, "External");

  // A folder in the registry's place reads as no registry.
  fs::create_directories(dir / "folder.tsv");
  EXPECT_TRUE(read_a2a_client_registry(dir / "folder.tsv").empty());
}

TEST(A2aClientRegistry, Validation) {
  struct Case {
    A2aClientRecord record;
    std::optional<std::string> message;
  };
  // Applies a change to a valid record, so an expected message stems from that change.
  auto with = [](auto change) {
    A2aClientRecord record = client("c1", "s");
    change(record);
    return record;
  };
  const Case cases[] = {
      {client("c1", "s"), std::nullopt},
      {with([](auto& r) { r.token_sha256 = "a\tb"; }),
       "A2A client token hash cannot contain tabs or newlines."},
      {with([](auto& r) { r.client_id = "c\t1"; }),
       "A2A client client id cannot contain tabs or newlines."},
      {with([](auto& r) { r.allowed_sender = "s\n"; }),
       "A2A client sender cannot contain tabs or newlines."},
      {with([](auto& r) { r.allowed_node = "\rn"; }),
       "A2A client sender node cannot contain tabs or newlines."},
      {with([](auto& r) { r.principal_type = "x\ny"; }),
       "A2A client principal type cannot contain tabs or newlines."},
      {with([](auto& r) {
         // The tab sits in the second scope, so a check of the first scope alone would fail this
         // case.
         r.scopes = {"ok", "bad\t"};
       }),
       "A2A client scopes cannot contain tabs or newlines."},
      {with([](auto& r) { r.token_sha256 = " "; }), "A2A client token hash is required."},
      {with([](auto& r) { r.client_id = ""; }), "A2A client id is required."},
      {with([](auto& r) { r.allowed_sender = "  "; }), "A2A client sender is required."},
      // The tab check comes before the required checks.
      {with([](auto& r) {
         r.client_id = "";
         r.principal_type = "\t";
       }),
       "A2A client principal type cannot contain tabs or newlines."},
      {with([](auto& r) {
         // Blank node and principal type are accepted, since the writer replaces them with
         // defaults.
         r.allowed_node = "";
         r.principal_type = "";
         r.scopes = {"a,b"};
       }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_a2a_client_record(c.record), c.message) << c.record.client_id;
  }
}

TEST(A2aClientRegistry, RefusedRecordOrFailedPublishKeepsTheOldFile) {
  TempDir dir;
  const fs::path path = dir / "clients.tsv";
  write_a2a_client_registry(path, {client("c1", "s1")});
  const std::string before = read_file(path);
  A2aClientRecord bad = client("c\t2", "s2");
  try {
    // The valid record comes first and the bad one second: if the writer published before checking
    // the whole list, c3 would show up in the file.
    write_a2a_client_registry(path, {client("c3", "s3"), bad});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "A2A client client id cannot contain tabs or newlines.");
  }
  EXPECT_EQ(read_file(path), before);

  // A folder standing in the registry's place cannot be replaced.
  const fs::path blocked = dir / "blocked" / "clients.tsv";
  // Makes a folder named clients.tsv. Its parent exists after that, so folder creation succeeds
  // and the failure comes from the publish step, which adds the prefix.
  fs::create_directories(blocked);
  try {
    write_a2a_client_registry(blocked, {client("c1", "s1")});
    FAIL();
  } catch (const std::runtime_error& e) {
    // The cause stays in the message.
    EXPECT_EQ(std::string(e.what()), "could not write A2A client registry: " + blocked.string() +
                                         ": could not atomically publish A2A client registry: "
                                         "is a directory (errno 21)");
  }
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_TRUE(leftovers(dir / "blocked", "clients.tsv").empty());

  // A parent that is a file: the folder creation's error.
  write_file(dir / "file", "x");
  // An empty list has nothing to refuse, so the write gets as far as creating the parent. That
  // error is thrown outside the writer's own handler and keeps its type.
  EXPECT_THROW(write_a2a_client_registry(dir / "file" / "clients.tsv", {}), fs::filesystem_error);
}

TEST(A2aClientRegistry, ConflictRules) {
  A2aClientRecord stored = client("c1", "sender-b", "token-1");
  stored.allowed_node = "";
  const std::vector<A2aClientRecord> rows = {stored};

  struct Case {
    A2aClientRecord candidate;
    std::optional<std::string> message;
  };
  auto with = [](A2aClientRecord record, auto change) {
    change(record);
    return record;
  };
  const std::string kIdTaken =
      "A2A client id already exists with a different bound sender identity; use a new client id.";
  const std::string kTokenTaken = "A2A token hash already belongs to a different client id.";
  // The stored row is c1, sender-b, token-1 with a blank node. Cases with token-9 test the client
  // id rule with a hash that matches nothing; c2 with token-1 meets the token rule, and c2 with
  // token-2 meets neither.
  const Case cases[] = {
      {client("c1", "sender-a", "token-9"), kIdTaken},
      {with(client("c1", "sender-b", "token-9"), [](auto& r) { r.allowed_node = "other"; }),
       kIdTaken},
      {with(client("c1", "sender-b", "token-9"), [](auto& r) { r.principal_type = "external"; }),
       kIdTaken},
      // Same binding: node "local" equals a blank stored node, principal type ignores case.
      {with(client("c1", " sender-b ", "token-9"),
            [](auto& r) {
              r.allowed_node = "local";
              r.principal_type = "REGISTRY";
              r.scopes = {"admin"};
            }),
       std::nullopt},
      {client("c2", "sender-b", "token-1"), kTokenTaken},
      {client("c2", "sender-z", "token-2"), std::nullopt},
      // Same token under the same client id with another binding: the client-id rule.
      {client("c1", "sender-z", "token-1"), kIdTaken},
      {client("", "sender", "token-3"), "A2A client id is required."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_a2a_client_conflict(rows, c.candidate), c.message) << c.candidate.client_id;
  }
  EXPECT_FALSE(find_a2a_client_conflict({}, client("c1", "s")));
}

TEST(A2aClientRegistry, LocalToken) {
  TempDir dir;
  // Points the state root at the temporary folder, so the token and registry of the user who runs
  // the test are not read.
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  EXPECT_EQ(a2a_clients_file_path(), dir / "Tamrel" / "a2a" / "clients.tsv");
  const fs::path token_file = a2a_token_file_path();
  EXPECT_EQ(token_file, dir / "Tamrel" / "a2a" / "token.txt");
  {
    // No variable and no file yet: the result is empty, not an exception.
    ScopedEnv token("TAMREL_A2A_TOKEN", std::nullopt);
    EXPECT_EQ(load_local_a2a_token(), "");
    fs::create_directories(token_file.parent_path());
    // The text is cut at the first '\n', then the trim takes the spaces and the '\r'.
    write_file(token_file, "  file-token \r\nsecond line\n");
    EXPECT_EQ(load_local_a2a_token(), "file-token");
  }
  {
    ScopedEnv token("TAMREL_A2A_TOKEN", " \t ");
    EXPECT_EQ(load_local_a2a_token(), "file-token");
  }
  {
    // The file still holds its token, so this shows the variable taking precedence.
    ScopedEnv token("TAMREL_A2A_TOKEN", " env-token ");
    EXPECT_EQ(load_local_a2a_token(), "env-token");
  }
  ScopedEnv token("TAMREL_A2A_TOKEN", std::nullopt);
  // A blank first line gives no token; the search does not go on to later lines.
  write_file(token_file, "   \nlater line\n");
  EXPECT_EQ(load_local_a2a_token(), "");
  write_file(token_file, "no-newline");
  EXPECT_EQ(load_local_a2a_token(), "no-newline");
}

TEST(A2aClientRegistry, TabOrLineBreak) {
  EXPECT_FALSE(has_tab_or_line_break(""));
  EXPECT_FALSE(has_tab_or_line_break("plain text"));
  EXPECT_TRUE(has_tab_or_line_break("a\tb"));
  EXPECT_TRUE(has_tab_or_line_break("a\rb"));
  EXPECT_TRUE(has_tab_or_line_break("a\nb"));
}

}  // namespace
}  // namespace tamrel
