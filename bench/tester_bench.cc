// The headless tester's own cost per test and one settle pass of the test-run store.
//   1. `tamrel-tester test-all --spacing-seconds 0` over the matrix against the fake `tamrel`
//      (every provider has an agent, so every enabled test is dispatched), beside the same runs
//      of the fake started directly: the difference per test is the tester's cost.
//   2. One settle pass (load the store, apply the delivery log, read the mailbox and apply each
//      message) with 1,000 and 10,000 test-run files over a delivery log of 100,000 lines and a
//      mailbox of 10,000 messages; the pass should grow linearly with the files.
// Run: build-bench/bench/tester_bench [rounds, default 3]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/process_run.h"
#include "foundation/text.h"
#include "pipeline/mailbox_store.h"
#include "registry/registry_transaction.h"
#include "testsuite/test_runs/test_presets.h"
#include "testsuite/test_runs/test_run_store.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string two_digits(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

// One agent per provider of the matrix, so that every enabled send and rename is dispatched.
void write_registry(const fs::path& state_root) {
  std::vector<AgentRecord> rows;
  int n = 0;
  for (const ProviderTestCatalogEntry& row : provider_test_catalog()) {
    AgentRecord agent;
    agent.agent_id = "agent-" + std::to_string(++n);
    agent.display_name = "Bench " + row.label;
    agent.provider = catalog_provider_key(row.provider_id);
    agent.provider_session_id = agent.provider + ":session:bench-" + std::to_string(n);
    agent.node_id = "local";
    agent.sendable = true;
    agent.source = "manual";
    agent.last_seen_at = "2026-01-01T00:00:00Z";
    rows.push_back(agent);
  }
  RegistryMutationOptions options;
  options.deadline = Clock::now() + std::chrono::seconds(30);
  mutate_agents(
      Registry(state_root / "registry" / "agents.tsv"),
      [&](std::vector<AgentRecord>& current, const RegistrySnapshotMetadata&) {
        current.insert(current.end(), rows.begin(), rows.end());
        return true;
      },
      options);
}

void tester_cost(const fs::path& temp, int rounds) {
  const fs::path state = temp / "tester";
  setenv("LOCALAPPDATA", state.c_str(), 1);
  setenv("TAMREL_MAILBOX_TEST_CLI", TAMREL_FAKE_TAMREL, 1);
  unsetenv("FAKE_TAMREL_SCRIPT");
  unsetenv("FAKE_TAMREL_LOG");
  fs::create_directories(state / "Tamrel" / "registry");
  write_registry(state / "Tamrel");

  // The argument lists the tester passes, for the direct runs.
  const std::vector<std::vector<std::string>> direct = [&] {
    std::vector<std::vector<std::string>> runs = {{"discover", "all", "--json"}};
    for (const TestPreset& preset : test_presets()) {
      if (preset.provider.empty() || !preset.enabled) continue;
      const std::string id = random_hex_id();
      if (preset.test_type == TestType::create) {
        runs.push_back({"create", "--provider", preset.provider, "--name", preset.name, "--body",
                        create_test_body(preset.question), "--from", "Tamrel Mailbox",
                        "--from-node", "local", "--test-id", id});
      } else if (preset.test_type == TestType::send) {
        runs.push_back({"send", "--to", preset.provider + ":session:x", "--body",
                        create_test_body(preset.question), "--from", "Tamrel Mailbox",
                        "--from-node", "local", "--source-context", "tamrel_mailbox_gui_test_suite",
                        "--test-id", id});
      } else {
        runs.push_back({"rename", "--agent", preset.provider + ":session:x", "--name",
                        preset.question + " " + id.substr(0, 8)});
      }
    }
    return runs;
  }();
  const int tests = static_cast<int>(direct.size()) - 1;

  std::vector<double> tester_ms, direct_ms;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    const BoundedProcessResult run = run_process(
        TAMREL_TESTER,
        {"test-all", "--spacing-seconds", "0", "--log", (temp / "test-all.jsonl").string()});
    tester_ms.push_back(ms_since(start));
    if (run.exit_code != 0) {
      std::printf("tester run failed (%d):\n%s\n", run.exit_code, run.output.c_str());
      return;
    }
    start = Clock::now();
    for (const std::vector<std::string>& args : direct) run_process(TAMREL_FAKE_TAMREL, args);
    direct_ms.push_back(ms_since(start));
  }
  const double with_tester = median(tester_ms);
  const double alone = median(direct_ms);
  const double per_test = (with_tester - alone) / tests;
  std::printf(
      "| tester test-all, %d dispatches + discovery | %.1f ms | fake alone %.1f ms | "
      "%.2f ms per test | target under 5 ms | %s |\n",
      tests, with_tester, alone, per_test, per_test < 5.0 ? "yes" : "no");
}

// `files` awaiting send tests of 100 agents; a log whose every 10th line accepts a record (the
// rest name other tests) and a mailbox whose replies answer a tenth of the records.
void build_settle_fixture(const fs::path& root, int files) {
  fs::remove_all(root);
  const TestPreset& preset = *find_test_preset("send-claude-code-cli-capital");
  std::vector<std::string> ids;
  for (int i = 0; i < files; ++i) {
    TestRunRecord record = init_test_run_record();
    record.test_id = random_hex_id();
    record.test_type = TestType::send;
    record.preset_id = preset.id;
    record.provider = preset.provider;
    record.sender = "Tamrel Mailbox";
    record.question = preset.question;
    record.started_at = "2026-01-01T00:" + two_digits(i % 60) + ":00Z";
    record.final_state = TestStage::awaiting_mailbox_response;
    record.stage_history = {TestStage::ready, TestStage::building_request, TestStage::dispatching,
                            TestStage::accepted_by_tamrel, TestStage::awaiting_mailbox_response};
    record.accepted_by_tamrel = true;
    record.provider_session_id = "claude_code_cli:session:agent-" + std::to_string(i % 100);
    record.outbound_message_id = "message-" + record.test_id;
    write_text(root / "test-runs" / (record.test_id + ".json"), write_test_run_record(record));
    ids.push_back(record.test_id);
  }
  std::string log;
  for (int line = 0; line < 100000; ++line) {
    const bool ours = line % 10 == 0;
    const std::string id = ours ? ids[(line / 10) % ids.size()] : random_hex_id();
    log += R"({"event_type":"delivery_stage","created_at":"2026-01-01T01:00:00Z","test_id":")" +
           id + R"(","message_id":"message-)" + id +
           R"(","stage":"provider_write_succeeded","result":"ok","detail":"written",)"
           R"("provider":"claude_code_cli","session_id":""})"
           "\n";
  }
  write_text(root / "delivery.jsonl", log);
  for (int i = 0; i < 10000; ++i) {
    MailboxMessage message;
    message.message_id = "reply-" + std::to_string(i);
    // Most replies came before the tests started; one in ten answers them.
    message.received_at =
        i % 10 == 0 ? "2026-01-01T02:00:00Z" : "2025-12-31T23:" + two_digits(i % 60) + ":00Z";
    message.provider = "claude_code_cli";
    message.provider_session_id = "claude_code_cli:session:agent-" + std::to_string(i % 100);
    message.sender_resolved = true;
    message.target_display_name = "Tamrel Mailbox";
    message.sender_name = "Agent";
    message.sender_node = "local";
    message.sender_source = "mcp";
    message.delivery_method = "tamrel_mailbox_atomic_spool";
    message.final_visible_body = "The capital is Montpelier.";
    message.body_bytes = message.final_visible_body.size();
    write_text(root / "mailbox" / (message.message_id + ".json"),
               render_mailbox_message_json(message));
  }
}

double settle_pass(const fs::path& root) {
  const Clock::time_point start = Clock::now();
  TestRunStore store(root / "test-runs", root / "agents.tsv");
  apply_delivery_log(store, root / "delivery.jsonl");
  for (const MailboxMessage& message : read_mailbox_messages(root / "mailbox")) {
    apply_mailbox_message(store, message);
  }
  return ms_since(start);
}

void settle_scaling(const fs::path& temp, int rounds) {
  double small = 0;
  for (const int files : {1000, 10000}) {
    const fs::path root = temp / ("settle-" + std::to_string(files));
    std::vector<double> passes;
    for (int round = 0; round < rounds; ++round) {
      build_settle_fixture(root, files);  // every pass starts from unsettled files
      passes.push_back(settle_pass(root));
    }
    const double pass = median(passes);
    if (files == 1000) {
      small = pass;
      std::printf(
          "| settle pass, 1,000 files, 100,000 log lines, 10,000 messages | %.1f ms | "
          "- | - | - | - |\n",
          pass);
    } else {
      const double ratio = pass / small;
      std::printf(
          "| settle pass, 10,000 files, same log and mailbox | %.1f ms | 1,000 files "
          "%.1f ms | %.2fx for 10x the files | at most 10x (linear) | %s |\n",
          pass, small, ratio, ratio <= 10.0 ? "yes" : "no");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Each figure shows as soon as it is measured: the 10,000-file pass takes a while.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  char pattern[] = "/tmp/tamrel-tester-bench-XXXXXX";
  const fs::path temp = mkdtemp(pattern);
  std::printf(
      "| figure | measured | reference | per unit | target | met |\n"
      "|---|---|---|---|---|---|\n");
  tester_cost(temp, rounds);
  settle_scaling(temp, rounds);
  fs::remove_all(temp);
  return 0;
}
