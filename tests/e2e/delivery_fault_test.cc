// Delivery workers that die: killed at counted points inside the worker and the mailbox store,
// then swept. Every receipted message ends in the mailbox once or with one failure record.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "foundation/text.h"
#include "pipeline/abandoned_deliveries.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/mailbox_store.h"
#include "pipeline/message_pipeline.h"
#include "platform/env_paths.h"
#include "registry/builtin_mailbox.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"
#include "support/worker_faults.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr int kSends = 200;
// Workers running at once; enough to contend for the logs and the store.
constexpr int kParallelWorkers = 10;

std::vector<fs::path> leftovers(const fs::path& folder, std::string_view suffix) {
  std::vector<fs::path> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().ends_with(suffix)) found.push_back(entry.path());
  }
  return found;
}

// Terminal failure records of the delivery log, by message id.
std::map<std::string, int> failure_records(const fs::path& delivery_log) {
  std::map<std::string, int> failed;
  for (const auto& line : testing::events_of_type(delivery_log, "delivery_stage")) {
    if (line["source"] == "delivery_worker" &&
        (line["result"] == "failed" || line["stage"] == "provider_write_failed")) {
      ++failed[line["message_id"].get<std::string>()];
    }
  }
  return failed;
}

TEST(DeliveryFaults, WorkersKilledAtRandomPointsOfTwoHundredHandoffsLoseNoMessage) {
  testing::SendStateRoot state;
  // The handoff's own detached start does nothing: the test runs each worker itself, in a child
  // that it can kill at a counted checkpoint.
  ScopedEnv exe("TAMREL_EXE", "/bin/true");
  constexpr int kCheckpoints = std::size(testing::kMailboxDeliveryCheckpoints);
  std::mt19937 random(18);
  // 0: the sender died before any worker started; 1..6 a checkpoint; 7 runs to the end.
  std::uniform_int_distribution<int> point(0, kCheckpoints + 1);
  std::vector<std::pair<std::string, int>> receipted;
  std::map<std::string, std::string> killed_at;  // message id -> checkpoint
  int planned_kills = 0;
  // Handed off and run in small batches, so that no request outlives the sweeps' age bound.
  for (int from = 0; from < kSends; from += kParallelWorkers) {
    std::vector<std::pair<std::string, testing::WorkerChild>> running;
    for (int i = from; i < std::min(kSends, from + kParallelWorkers); ++i) {
      DeliveryRequest request;
      request.test_id = "faults";
      request.message_id = random_hex_id();
      request.target = build_builtin_mailbox_record();
      request.sender.resolved = true;
      request.sender.sender_agent = "Console";
      request.sender.sender_node = "local";
      request.sender.sender_source = "registry_name";
      request.final_visible_body = "message " + std::to_string(i);
      const DeliveryResult receipt = hand_off_delivery(request);
      ASSERT_TRUE(receipt.accepted) << receipt.error;
      const int crash_at = point(random);
      receipted.emplace_back(request.message_id, crash_at);
      planned_kills += crash_at <= kCheckpoints;
      if (crash_at == 0) {
        killed_at[request.message_id] = "before_worker";
        continue;
      }
      running.emplace_back(
          request.message_id,
          testing::start_worker_child(delivery_request_file_name(request.message_id), crash_at));
    }
    for (const auto& [id, child] : running) {
      const std::string point_name = testing::finish_worker_child(child);
      if (!point_name.empty()) killed_at[id] = point_name;
    }
  }
  // The kills happened where they were planned, inside the store among them.
  EXPECT_EQ(static_cast<int>(killed_at.size()), planned_kills);
  std::map<std::string, int> kills_by_point;
  for (const auto& [id, at] : killed_at) ++kills_by_point[at];
  EXPECT_GT(kills_by_point["mailbox_store_locked"], 0);
  EXPECT_GT(kills_by_point["mailbox_store_published"], 0);

  // Handoffs and workers sweep too, once a request is older than the bound; this sweep takes
  // what is left.
  sweep_abandoned_deliveries({.min_age = std::chrono::seconds(0)});

  std::map<std::string, int> stored;
  for (const MailboxMessage& m : read_mailbox_messages(state.mailbox())) {
    EXPECT_FALSE(m.invalid) << m.source_path;
    ++stored[m.message_id];
  }
  std::map<std::string, int> failed = failure_records(state.delivery_log());
  for (const auto& [id, crash_at] : receipted) {
    EXPECT_LE(stored[id], 1) << id;
    EXPECT_LE(failed[id], 1) << id;
    EXPECT_TRUE(stored[id] == 1 || failed[id] == 1) << id << " vanished without a trace";
    const auto kill = killed_at.find(id);
    // Died between the store and its result record: delivered, and recorded as failed.
    if (kill != killed_at.end() &&
        (kill->second == "mailbox_store_published" || kill->second == "provider_dispatched")) {
      EXPECT_EQ(stored[id], 1) << id;
      EXPECT_EQ(failed[id], 1) << id;
    }
  }
  // One event for each worker that died before its result record, naming the reason.
  const auto lost = testing::events_of_type(state.events(), "delivery_worker_ended_without_result");
  EXPECT_EQ(static_cast<int>(lost.size()), planned_kills - kills_by_point["result_recorded"]);
  for (const auto& event : lost) EXPECT_EQ(event["reason"], "worker ended without a result");
  EXPECT_TRUE(leftovers(platform::private_temp_dir(), ".json").empty());
  EXPECT_TRUE(leftovers(state.mailbox(), ".lock").empty());
  // A second sweep finds nothing more to record.
  EXPECT_EQ(sweep_abandoned_deliveries({.min_age = std::chrono::seconds(0)}), 0);
}

TEST(DeliveryFaults, YoungOrMarkedRequestsAreLeftAlone) {
  testing::SendStateRoot state;
  ScopedEnv exe("TAMREL_EXE", "/bin/true");
  MessageSendRequest request;
  request.target = "mailbox";
  request.sender = "Console";
  request.body = "in hand";
  const MessageSendResult result = send_with_default_state_paths(request);
  ASSERT_TRUE(result.accepted_by_tamrel) << result.error;
  const fs::path file = delivery_request_file_name(result.message_id);
  // Younger than the bound: its worker may not have started yet.
  EXPECT_EQ(sweep_abandoned_deliveries(), 0);
  {
    // A live process marks it.
    const platform::FileLock mark = mark_delivery_request(file);
    ASSERT_TRUE(mark.held());
    EXPECT_EQ(sweep_abandoned_deliveries({.min_age = std::chrono::seconds(0)}), 0);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_EQ(sweep_abandoned_deliveries({.min_age = std::chrono::seconds(0)}), 1);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tamrel
