// Several processes writing one operation journal at once.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>

#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/antigravity/journal/operation_journal_state.h"
#include "providers/antigravity/journal/reply_callback.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable. Passing it to posix_spawn gives the
// children this process's environment, including the LOCALAPPDATA value that the second test sets.
extern char** environ;

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Starts every command line at once and returns their exit statuses.
std::vector<int> run_together(const std::vector<std::vector<std::string>>& commands) {
  const std::string program = testing::fixture_program("journal_writer").string();
  std::vector<pid_t> pids;
  for (const auto& args : commands) {
    // argv[0] is the program itself. The const_casts only satisfy the signature, since posix_spawn
    // does not modify the strings; the pointers borrow from `program` and `commands`, which
    // outlive the call. The list must end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  // Waiting starts after the last process has been launched. A wait inside the first loop would
  // run them one after another and remove the contention.
  for (pid_t pid : pids) {
    int status = -1;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; -1 keeps it from passing for success.
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

// A failed load marks the test as failed but does not stop it, so the caller still gets a journal
// to inspect.
OperationJournal load(const std::filesystem::path& folder) {
  OperationJournal journal;
  std::string error;
  EXPECT_TRUE(load_operation_journal(folder / "facts.jsonl", journal, &error)) << error;
  return journal;
}

TEST(OperationJournalProcesses, ConcurrentWritersKeepEveryFactOnceAndInOrder) {
  TempDir root;
  const auto folder = root / "op";
  constexpr int kWriters = 5;
  constexpr int kFacts = 20;
  std::vector<std::vector<std::string>> commands;
  for (int w = 0; w < kWriters; ++w) {
    commands.push_back(
        {"append", folder.string(), "w" + std::to_string(w), std::to_string(kFacts)});
  }
  for (int status : run_together(commands)) EXPECT_EQ(status, 0);

  const OperationJournal journal = load(folder);
  // Five writers with 20 facts each must leave exactly 100; a lost or repeated write changes the
  // total.
  ASSERT_EQ(journal.facts.size(), static_cast<std::size_t>(kWriters * kFacts));
  std::map<std::string, int> next_index;
  for (const OperationFact& fact : journal.facts) {
    const std::string writer = operation_fact_field(fact, "writer");
    // Writers may interleave freely, but each one's own indexes must run 0, 1, 2 and so on. A
    // writer's counter starts at 0 when the map first sees its name.
    EXPECT_EQ(operation_fact_field(fact, "index"), std::to_string(next_index[writer]++)) << writer;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next_index["w" + std::to_string(w)], kFacts);
}

TEST(OperationJournalProcesses, RacingDeliveriesEndTheClaimExactlyOnce) {
  TempDir root;
  ScopedEnv state("LOCALAPPDATA", root.path().string());
  // Resolved after LOCALAPPDATA is set, because the path depends on it.
  const auto folder = antigravity_cli_operation_directory("op");
  std::string error;
  // The request and the claim are written before any child starts, so the deliveries are the only
  // ones racing.
  ASSERT_TRUE(append_operation_fact(folder, "request_persisted",
                                    {{"operation", "send"}, {"conversation_id", "conv"}}));
  ASSERT_TRUE(claim_response_callback(folder,
                                      {{"operation_id", "op"},
                                       {"conversation_id", "conv"},
                                       {"mcp_request_id", "1"},
                                       {"to", "antigravity_cli:conversation:abc"},
                                       {"source_context", "tamrel-operation:op"},
                                       {"dispatch_token", "tok"}},
                                      &error))
      << error;

  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 8; ++i) {
    // The last argument alternates, giving four deliveries with "0" and four with "1" that
    // otherwise match, so two kinds of delivery compete for one claim.
    commands.push_back(
        {"deliver", "op", "tok", "msg", "antigravity_cli:conversation:abc", i % 2 ? "1" : "0"});
  }
  // Each process must exit with 0, including those that lose the race.
  for (int status : run_together(commands)) EXPECT_EQ(status, 0);

  const OperationJournal journal = load(folder);
  int terminals = 0;
  int bindings = 0;
  for (const OperationFact& fact : journal.facts) {
    // Each comparison adds 1 or 0. Both terminal names feed one counter, so one of each would give
    // 2 and fail.
    terminals += fact.fact == "response_received" || fact.fact == "response_failed";
    bindings += fact.fact == "response_callback_dispatch_bound";
  }
  EXPECT_EQ(terminals, 1);
  EXPECT_EQ(bindings, 1);
  const std::string response = operation_response_state(folder);
  // Which delivery wins depends on timing, so either outcome is accepted.
  EXPECT_TRUE(response == "received" || response == "failed") << response;
}

}  // namespace
}  // namespace tamrel
