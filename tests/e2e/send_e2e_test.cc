// Drives the built `tamrel` program: a send from the console to the built-in mailbox.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "pipeline/delivery_request_file.h"
#include "pipeline/mailbox_store.h"
#include "registry/builtin_mailbox.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"
#include "support/worker_faults.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Runs the built program through a shell and compares its exit code and printed receipt with what
// reaches the mailbox, the event log and the temp folder. Every test has a state root of its own.
// A receipt can come before the delivery is finished, so the tests poll for messages and events
// instead of reading once. The last test leaves the console out: it writes request files itself
// and has worker processes killed at chosen points in the mailbox store.
struct ProgramRun {
  int code;
  std::string out;
};

// Runs the program with `input` on standard input; standard error goes to a file beside it.
ProgramRun run_tamrel_program(const std::vector<std::string>& args, const std::string& input,
                              const fs::path& scratch) {
  // Input comes from a file, so the parent only ever reads from its one pipe and cannot block on
  // writing a large body while the child waits on its output.
  const fs::path in = scratch / "stdin.txt";
  testing::write_file(in, input);
  std::string command = "'" + testing::tamrel_program().string() + "'";
  for (const std::string& a : args) {
    std::string quoted;
    // Inside single quotes the shell changes nothing, so only the quote itself needs care: it's
    // becomes 'it'\''s'. Tabs, spaces and empty arguments arrive as given.
    for (char c : a) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    command += " '" + quoted + "'";
  }
  command += " < '" + in.string() + "' 2>'" + (scratch / "stderr.txt").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The pipe is read to its end first, so the program is never cut off while writing. `pclose`
  // gives a wait status, not an exit code; -1 stands for an end other than a normal exit.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The label is 12 characters long and the id after it is taken as 32. A receipt without the label
// gives an empty string, which then fails the comparison with the stored id.
std::string message_id_of(const std::string& receipt) {
  const auto at = receipt.find("Message ID: ");
  return at == std::string::npos ? "" : receipt.substr(at + 12, 32);
}

// On a timeout this returns the last reading, possibly too few messages, so callers must check the
// size. More than `count` are returned too, so a surplus shows up in that check.
std::vector<MailboxMessage> wait_for_messages(const fs::path& dir, std::size_t count) {
  std::vector<MailboxMessage> messages;
  testing::wait_until([&] {
    messages = read_mailbox_messages(dir);
    return messages.size() >= count;
  });
  return messages;
}

TEST(SendEndToEnd, ConsoleMessageArrivesInTheMailbox) {
  testing::SendStateRoot state;
  const ProgramRun run = run_tamrel_program(
      {"send", "--to", "tamrel_mailbox:default", "--from", "Console", "--body", "hello"}, "",
      state.temp());
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("Tamrel handoff receipt: MCP/CLI request accepted by Tamrel.\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("Delivery state: accepted_by_tamrel\nProvider: tamrel_mailbox\n"),
            std::string::npos);
  const auto messages = wait_for_messages(state.mailbox(), 1);
  ASSERT_EQ(messages.size(), 1u);
  // Links the two ends: the id printed to the console must be the one stored with the message.
  EXPECT_EQ(messages[0].message_id, message_id_of(run.out));
  EXPECT_EQ(messages[0].sender_name, "Console");
  EXPECT_NE(messages[0].final_visible_body.find("\n\nhello\n\n"), std::string::npos);
  // A name that no registered agent has: the record and the body both name the sender, and both
  // say there is no reply address.
  EXPECT_TRUE(messages[0].sender_resolved);
  EXPECT_EQ(messages[0].sender_source, "explicit_agent");
  EXPECT_TRUE(messages[0].final_visible_body.starts_with("Message from Console\n\n"))
      << messages[0].final_visible_body;
  EXPECT_NE(
      messages[0].final_visible_body.find("could not resolve an exact sender session address"),
      std::string::npos);
  ASSERT_TRUE(testing::wait_until([&] {
    return !testing::events_of_type(state.events(), "delivery_worker_delivery_result").empty();
  }));
  // The worker removes its request file just after logging the result; the sweep's stamp stays.
  const fs::path worker_temp = state.temp() / ("tamrel-" + std::to_string(geteuid()));
  // Any entry other than a sweep stamp keeps the wait going, so a request file left behind fails
  // the test; an empty folder passes.
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& entry : fs::directory_iterator(worker_temp)) {
      if (!entry.path().filename().string().starts_with("tamrel-mailbox-sweep-")) return false;
    }
    return true;
  }));
}

TEST(SendEndToEnd, BadInputIsRejectedOrHandledWhole) {
  testing::SendStateRoot state;
  testing::add_agents({testing::sendable_agent("Ada", "codex", "thread-ada")});
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out_prefix;
  };
  // Four cases are refused and two accepted. The fifth gives both --body and --stdin, and the text
  // checked later shows that standard input wins. The sixth has an empty --to, so the target must
  // come from --target.
  const std::vector<Case> cases = {
      {{"send", "--to", "nobody", "--from", "Ada", "--body", "x"},
       "",
       1,
       "Message not accepted: target is not in registry after targeted discovery. "},
      {{"send", "--to", "mailbox", "--from", "Ada", "--stdin"},
       "",
       1,
       "Message not accepted: message body is empty\n"},
      {{"send", "--to", "mailbox", "--from", "Ada", "--body", " \t "},
       "",
       1,
       "Message not accepted: message body is empty\n"},
      {{"send", "--to", "Tamrel\tMailbox", "--from", "Ada", "--body", "x"},
       "",
       1,
       "Message not accepted: target is not in registry"},
      {{"send", "--target", "mailbox", "--from", "Ada", "--body", "x", "--stdin"},
       "from stdin \xff\xfe end",
       0,
       "Tamrel handoff receipt: MCP/CLI request accepted"},
      {{"send", "--to", "", "--target", "mailbox", "--from", "Tamrel Mailbox", "--body", "hi"},
       "",
       0,
       "Tamrel handoff receipt: MCP/CLI request accepted"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_tamrel_program(c.args, c.input, state.temp());
    EXPECT_EQ(run.code, c.code) << c.args[2] << run.out;
    // `rfind` with position 0 can match only at the start, so this is a prefix check; the text
    // after the prefix is left open.
    EXPECT_EQ(run.out.rfind(c.out_prefix, 0), 0u) << run.out;
  }
  // All six cases share one state root, so exactly two messages must be there at the end. A
  // refused message that was delivered anyway would add to them.
  const auto messages = wait_for_messages(state.mailbox(), 2);
  ASSERT_EQ(messages.size(), 2u);
  for (const MailboxMessage& m : messages) {
    EXPECT_FALSE(m.invalid) << m.read_error;
    // The order of the two messages is not assumed; the sender's name tells which case each came
    // from.
    if (m.sender_name == "Tamrel Mailbox") {
      // A sender that names a registered agent is accepted under that name.
      EXPECT_EQ(m.sender_source, "registry_name");
    } else {
      // Invalid UTF-8 arrives repaired, never as a broken file.
      EXPECT_NE(m.final_visible_body.find("from stdin \xef\xbf\xbd\xef\xbf\xbd end"),
                std::string::npos);
    }
  }
}

// Refused before the receipt: accepting it would only have the worker fail later.
TEST(SendEndToEnd, TenMebibyteBodyIsRefusedBeforeTheReceipt) {
  // 10 << 20 is 10,485,760 bytes, ten times the limit. The body goes through standard input
  // because Linux does not accept a single argument of that size.
  testing::SendStateRoot state;
  const ProgramRun run = run_tamrel_program({"send", "--to", "mailbox", "--from", "Ada", "--stdin"},
                                            std::string(10 << 20, 'x'), state.temp());
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_NE(run.out.find("message body exceeds the one MiB limit"), std::string::npos) << run.out;
  EXPECT_TRUE(testing::events_of_type(state.events(), "message_accepted_by_tamrel").empty());
  EXPECT_TRUE(testing::events_of_type(state.events(), "delivery_handoff_started").empty());
  EXPECT_TRUE(read_mailbox_messages(state.mailbox()).empty());
}

TEST(SendEndToEnd, KilledWorkersLeaveNoTornMailboxFile) {
  testing::SendStateRoot state;
  // Killed inside the store: once its lock is held, and once the message file is in but the
  // lock not yet released.
  constexpr int kRuns = 8;
  // Counts the runs that really ended at one of the two intended points, so that a kill landing
  // elsewhere cannot pass unnoticed.
  int inside_store = 0;
  for (int i = 0; i < kRuns; ++i) {
    DeliveryRequest request;
    request.test_id = "kill";
    request.message_id = "kill" + std::to_string(i);
    request.target = build_builtin_mailbox_record();
    request.sender.resolved = true;
    request.sender.sender_agent = "Ada";
    request.sender.sender_node = "local";
    request.sender.sender_source = "registry_name";
    // Each run repeats a letter of its own, 'a' for run 0 and 'b' for run 1, and the fixed length
    // of 100,000 exposes a body that was cut short.
    request.final_visible_body = std::string(100000, 'a' + i % 26);
    const fs::path file = state.temp() / (request.message_id + ".json");
    write_delivery_request_file(file, request, "deliver");
    // Even runs pass 3 and odd runs pass 4, so each of the two kill points is used four times.
    const std::string point =
        testing::finish_worker_child(testing::start_worker_child(file, 3 + i % 2));
    inside_store += point == "mailbox_store_locked" || point == "mailbox_store_published";
  }
  // The runs follow one another in the same mailbox, so reaching the store every time also shows
  // that a lock held by a killed worker does not keep the next one out.
  EXPECT_EQ(inside_store, kRuns);
  const auto messages = read_mailbox_messages(state.mailbox());
  // Only the runs killed after publishing leave a message: 4 of 8. Those killed with just the lock
  // held must leave none, not even an unreadable one.
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kRuns / 2));
  for (const MailboxMessage& m : messages) {
    EXPECT_FALSE(m.invalid) << m.source_path << ": " << m.read_error;
    EXPECT_EQ(m.final_visible_body.size(), 100000u);
  }
}

}  // namespace
}  // namespace tamrel
