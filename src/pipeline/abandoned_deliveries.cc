#include "pipeline/abandoned_deliveries.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>

#include "discovery/codex_discovery.h"
#include "foundation/digest.h"
#include "foundation/evidence_log.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/callback_binding.h"
#include "pipeline/delivery_end.h"
#include "pipeline/delivery_log_records.h"
#include "pipeline/delivery_request_file.h"
#include "pipeline/lock_directory.h"
#include "platform/env_paths.h"
#include "platform/files.h"
#include "providers/codex_cursor/codex_rollout_proof.h"
#include "registry/agent_identity.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRequestPrefix = "tamrel-delivery-worker-";
constexpr std::string_view kEndedStage = "delivery_worker_ended_without_result";

// The stages a delivery process writes last, whatever the outcome.
bool is_terminal_stage(std::string_view stage) {
  for (std::string_view terminal :
       {"provider_write_failed", "response_received", "response_delivery_pending",
        "provider_handoff_started_unverified", "provider_write_succeeded",
        "delivery_worker_normalization_rejected", "delivery_worker_ended_without_result"}) {
    if (stage == terminal) return true;
  }
  return false;
}

// A worker killed after its last record but before it removed its request must not get a
// second terminal record. Read only for abandoned requests, which are rare.
bool delivery_log_has_terminal_record(const std::string& message_id) {
  if (message_id.empty()) return false;
  // The escaped id only picks the candidates cheaply; the member itself decides.
  const std::string escaped_id = json_escape(message_id);
  const fs::path log = delivery_log_path();
  fs::path backup = log;
  backup += ".1";
  for (const fs::path& path : {log, backup}) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.find(escaped_id) == std::string::npos) continue;
      if (json_string_field(line, "message_id") == message_id &&
          json_string_field(line, "source") == "delivery_worker" &&
          is_terminal_stage(json_string_field(line, "stage"))) {
        return true;
      }
    }
  }
  return false;
}

bool is_safe_id(const std::string& id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_request_file_name(const std::string& name) {
  return name.starts_with(kRequestPrefix) && name.ends_with(".json");
}

// Exactly what delivery_request_file_name writes: the prefix, letters, digits and hyphens.
bool is_handoff_file_name(const std::string& name) {
  if (!is_request_file_name(name)) return false;
  const std::string_view middle =
      std::string_view(name).substr(kRequestPrefix.size(), name.size() - kRequestPrefix.size() -
                                                               std::string_view(".json").size());
  return !middle.empty() && std::all_of(middle.begin(), middle.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "<name>.json.tmp.<suffix>": a message or request file a killed writer left before its
// rename. It holds a whole message body.
bool is_abandoned_temp_name(const std::string& name, std::string_view prefix) {
  const std::size_t marker = name.find(".json.tmp.");
  return name.starts_with(prefix) && marker != std::string::npos && marker > prefix.size() &&
         marker + 10 < name.size();
}

// Removes the entry when it is a temporary file named so and older than the bound.
void remove_if_abandoned_temp(const fs::directory_entry& entry, std::string_view prefix,
                              std::chrono::seconds min_age, fs::file_time_type now) {
  std::error_code ec;
  if (!is_abandoned_temp_name(entry.path().filename().string(), prefix) ||
      entry.symlink_status(ec).type() != fs::file_type::regular)
    return;
  const auto written = fs::last_write_time(entry.path(), ec);
  if (ec || now - written < min_age) return;
  fs::remove(entry.path(), ec);
}

// Listing the mailbox costs as much as it holds messages, so its pass runs once an interval
// per state root, not at every send: a stamp says when it last ran. Stamped
// before the listing, so that senders of the same moment do not all list.
bool mailbox_temp_pass_due(const fs::path& stamp, std::chrono::seconds interval,
                           fs::file_time_type now) {
  std::error_code ec;
  const auto last = fs::last_write_time(stamp, ec);
  if (!ec && last <= now && now - last < interval) return false;
  // A new stamp is private like the folder it sits in; one made meanwhile by another sweep is
  // as good.
  if (ec) (void)platform::write_new_private_file(stamp, "");
  fs::last_write_time(stamp, now, ec);
  return true;
}

// The provider's own record of the message, for the providers that keep one Tamrel can read;
// empty when nothing shows the message arrived.
std::string provider_files_proof(const DeliveryRequest& request) {
  const std::string provider = find_provider_descriptor(request.target.provider);
  if (provider != "codex" && provider != "codex_cli") return {};
  const std::string thread = trim_ascii(request.target.provider_session_id);
  // Without a home there is no Codex folder, and the working folder is none of Codex's.
  const fs::path codex_home = codex_home_directory();
  if (codex_home.empty()) return {};
  const CodexRolloutProof proof =
      find_codex_rollout_proof(codex_home, thread, request.final_visible_body);
  if (!proof.body_found) return {};
  return "codex_rollout=" + proof.rollout.string() + " codex_rollout_holds_body=true";
}

}  // namespace

fs::path mailbox_sweep_stamp_path(const fs::path& messages_dir) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a64(messages_dir.lexically_normal().string())));
  return platform::private_temp_dir() / ("tamrel-mailbox-sweep-" + std::string(hex) + ".stamp");
}

std::string foreign_request_file_reason(const fs::path& request_file) {
  if (!is_handoff_file_name(request_file.filename().string()))
    return "the file is not named as a delivery handoff names its request";
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::absolute(request_file, ec).parent_path(), ec);
  std::error_code temp_ec;
  const fs::path temp = fs::canonical(platform::private_temp_dir(), temp_ec);
  if (ec || temp_ec || folder != temp) return "the file is not in the private temporary folder";
  const fs::file_status status = fs::symlink_status(request_file, ec);
  if (ec || status.type() != fs::file_type::regular) return "the file is not a regular file";
  return {};
}

platform::FileLock mark_delivery_request(const fs::path& request_file) {
  return platform::FileLock::try_acquire_existing(request_file,
                                                  platform::FileLock::LockMode::shared);
}

platform::FileLock claim_abandoned_request(const fs::path& request_file) {
  return platform::FileLock::try_acquire_existing(request_file,
                                                  platform::FileLock::LockMode::exclusive);
}

void record_delivery_ended_without_result(const fs::path& request_file,
                                          const std::string& recorded_by,
                                          bool terminalize_callback) {
  std::string error;
  DeliveryRequest request = read_delivery_request(request_file, error);
  if (!error.empty()) request = read_delivery_request_attribution(request_file);
  // A validation run delivers nothing; its waiting caller has the outcome.
  const bool validation =
      json_string_field(read_file_text(request_file, nullptr, kMaxDeliveryRequestFileBytes),
                        "mode") == "validate";

  if (!validation && !delivery_log_has_terminal_record(request.message_id)) {
    DeliveryResult failed;
    failed.provider =
        request.target.provider.empty() ? std::string("delivery_worker") : request.target.provider;
    failed.state = std::string(kEndedStage);
    failed.method_used = "delivery_worker";
    failed.error = "delivery worker ended without a result";
    failed.evidence = "request_file=" + request_file.string() + " recorded_by=" + recorded_by;
    const std::string delivered = provider_files_proof(request);
    if (!delivered.empty()) {
      // The worker ended after the provider took the message: what the provider's files show
      // is the result, not the worker's end.
      failed.state = "provider_write_succeeded";
      failed.accepted = true;
      failed.error.clear();
      failed.evidence += " " + delivered;
    }
    if (terminalize_callback) terminalize_callback_after_delivery(request, failed);
    if (delivered.empty()) {
      append_worker_delivery_stage(request, failed, std::string(kEndedStage), "failed",
                                   "delivery worker ended without a result; the message is not "
                                   "delivered again");
    } else {
      append_worker_delivery_stage(request, failed, "provider_write_succeeded", "ok",
                                   "delivery worker ended without a result after the provider "
                                   "took the message: " +
                                       delivered);
    }
    try {
      EvidenceLog(events_log_path())
          .append_evidence_event(kEndedStage, {{"test_id", request.test_id},
                                               {"message_id", request.message_id},
                                               {"request_file", request_file.string()},
                                               {"target", request.target.display_name},
                                               {"target_provider", request.target.provider},
                                               {"reason", "worker ended without a result"},
                                               {"provider_evidence", delivered},
                                               {"recorded_by", recorded_by}});
    } catch (const std::exception& e) {
      std::cerr << "could not record lost delivery: " << e.what() << "\n";
    }
    hand_off_delivery_end(request, failed);
  }
  // The worker died holding the message's store lock, or may have: no live worker holds it.
  if (is_safe_id(request.message_id)) {
    try {
      remove_lock_directory(mailbox_messages_dir() / (request.message_id + ".lock"));
    } catch (const std::exception&) {
      // An unresolvable state root has no mailbox to clear.
    }
  }
  std::error_code ignored;
  fs::remove(request_file, ignored);
}

int sweep_abandoned_deliveries(const AbandonedDeliverySweepOptions& options) {
  int recorded = 0;
  try {
    const fs::path folder = platform::private_temp_dir();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    const auto now = fs::file_time_type::clock::now();
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = it->path();
      std::error_code entry_ec;
      if (!is_request_file_name(path.filename().string()) || !it->is_regular_file(entry_ec)) {
        remove_if_abandoned_temp(*it, kRequestPrefix, options.min_age, now);
        continue;
      }
      const auto written = fs::last_write_time(path, entry_ec);
      if (entry_ec || now - written < options.min_age) continue;
      const platform::FileLock claim = claim_abandoned_request(path);
      if (!claim.held()) continue;
      record_delivery_ended_without_result(path, "delivery_sweep", true);
      ++recorded;
    }
    const fs::path mailbox = mailbox_messages_dir();
    if (mailbox_temp_pass_due(mailbox_sweep_stamp_path(mailbox), options.min_age, now)) {
      for (fs::directory_iterator entry(mailbox, ec); !ec && entry != fs::directory_iterator();
           entry.increment(ec))
        remove_if_abandoned_temp(*entry, "", options.min_age, now);
    }
  } catch (const std::exception& e) {
    std::cerr << "could not sweep abandoned deliveries: " << e.what() << "\n";
  }
  return recorded;
}

namespace {

std::mutex& sweep_schedule_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::chrono::steady_clock::time_point> last_sweep;
int sweepers = 0;

}  // namespace

int sweep_abandoned_deliveries_when_due(std::chrono::milliseconds interval) {
  {
    const std::lock_guard lock(sweep_schedule_mutex());
    const auto now = std::chrono::steady_clock::now();
    if (sweepers > 0 || (last_sweep && now - *last_sweep < interval)) return 0;
    // Stamped first: another thread's hand-off does not sweep the same folder at once.
    last_sweep = now;
  }
  return sweep_abandoned_deliveries();
}

AbandonedDeliverySweeper::AbandonedDeliverySweeper(std::chrono::milliseconds interval) {
  {
    const std::lock_guard lock(sweep_schedule_mutex());
    ++sweepers;
  }
  thread_ = std::jthread([interval](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    while (!stop.stop_requested()) {
      sweep_abandoned_deliveries();
      std::unique_lock lock(mutex);
      woken.wait_for(lock, stop, interval, [] { return false; });
    }
  });
}

AbandonedDeliverySweeper::~AbandonedDeliverySweeper() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(sweep_schedule_mutex());
  --sweepers;
}

}  // namespace tamrel
