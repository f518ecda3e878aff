// Requests whose delivery process died (killed, out of memory, logout, reboot) before it
// recorded a result. Each is recorded once as failed and cleared away; it is never delivered
// again, since the provider may already have received it.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/locks.h"

namespace tamrel {

// A request file younger than this may belong to a worker that has not started yet.
inline constexpr std::chrono::seconds kAbandonedRequestAge{120};

struct AbandonedDeliverySweepOptions {
  std::chrono::seconds min_age = kAbandonedRequestAge;
};

// Why a delivery process must leave the request file it was given in place: empty when the file
// is a regular file in the private temporary folder named as a handoff names it. The name is
// given on a command line, so anything else may be someone's own file.
std::string foreign_request_file_reason(const std::filesystem::path& request_file);

// The mark a delivery worker and its supervisor hold on the request file while they run: a
// shared lock on the file. Not held when the file is gone or is being cleared away.
platform::FileLock mark_delivery_request(const std::filesystem::path& request_file);
// The exclusive lock a sweep takes: held only when no live process marks the request.
platform::FileLock claim_abandoned_request(const std::filesystem::path& request_file);

// For a request whose process ended without a result, the caller holding its mark or claim: records
// the terminal failure in delivery.jsonl and an event in events.jsonl (unless the delivery log
// already holds a terminal record of the message), terminalizes a bound callback when asked,
// removes the message's mailbox lock folder and the request file. Log failures go to standard
// error.
void record_delivery_ended_without_result(const std::filesystem::path& request_file,
                                          const std::string& recorded_by,
                                          bool terminalize_callback);

// When the sweep last looked in this messages folder for temporary files: a file of the private
// temporary folder named by a hash of the folder's path, so the state root holds no file of the
// sweep's own.
std::filesystem::path mailbox_sweep_stamp_path(const std::filesystem::path& messages_dir);

// Does the above for every request file of the private temporary folder that is older than the
// bound and whose mark no live process holds, and removes the temporary files that killed
// writers of requests left there once older than the bound. Those of mailbox messages go too,
// but the mailbox is listed at most once per bound per state root (so one may stay up to twice
// the bound). Gives how many requests it recorded; never throws.
int sweep_abandoned_deliveries(const AbandonedDeliverySweepOptions& options = {});

// How often a process sweeps at most: a request abandoned is recorded within the bound and this.
inline constexpr std::chrono::seconds kAbandonedSweepInterval{30};

// Sweeps unless this process swept within `interval` or has a sweeper thread: what
// a hand-off calls, so that a one-shot process sweeps once and a server does not sweep per
// message. Gives how many requests it recorded.
int sweep_abandoned_deliveries_when_due(
    std::chrono::milliseconds interval = kAbandonedSweepInterval);

// A thread that sweeps once per `interval` until destroyed or stopped (for long-running
// servers); while one runs, sweep_abandoned_deliveries_when_due leaves the sweeping to it.
class AbandonedDeliverySweeper {
 public:
  explicit AbandonedDeliverySweeper(std::chrono::milliseconds interval = kAbandonedSweepInterval);
  ~AbandonedDeliverySweeper();
  AbandonedDeliverySweeper(const AbandonedDeliverySweeper&) = delete;
  AbandonedDeliverySweeper& operator=(const AbandonedDeliverySweeper&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace tamrel
