/*
 * Appends one message as a JSON line to a relay's outbox file, after checking that the given path
 * is an outbox file in the runtime folder. The path is checked before anything is created, so a
 * refused path leaves the disk untouched. Failures come back as false with a reason; on success
 * the reason is left as it was.
 */
#include "pipeline/upstream_outbox.h"

#include <filesystem>

#include "foundation/file_publish.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "remote/relay_frames.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Outbox files are named by relay request ids; anything else is refused.
bool is_outbox_file_name(const std::string& name) {
  const std::string prefix = "live-upstream-";
  const std::string suffix = ".jsonl";
  // Prefix and suffix take 14 + 6 = 20 characters, so a name needs at least 21 to hold an id. This
  // also keeps the subtractions below from wrapping around.
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  return is_relay_file_id(
      std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace

std::string upstream_outbox_line(const std::string& message_id, const MessageSendRequest& request,
                                 const SenderResolution& sender) {
  return relay_upstream_message_frame(
      {message_id, request.target, request.body, sender.sender_agent, sender.sender_node});
}

bool write_upstream_outbox_message(const std::string& outbox_path, const std::string& message_id,
                                   const MessageSendRequest& request,
                                   const SenderResolution& sender, std::string& reason) {
  const std::string trimmed = trim_ascii(outbox_path);
  if (trimmed.empty()) {
    reason = "live upstream outbox path is empty";
    return false;
  }
  const fs::path path(trimmed);
  const fs::path runtime = resolve_state_root() / "runtime";
  // The folders are compared as normalized text, so "runtime/./live-upstream-<id>.jsonl" under the
  // state root matches too. Subfolders do not.
  if (!is_outbox_file_name(path.filename().string()) ||
      path.parent_path().lexically_normal() != runtime.lexically_normal()) {
    reason = "could not open live upstream outbox: " + trimmed;
    return false;
  }
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(runtime, ec);
  if (ec) {
    reason = "could not create live upstream outbox directory: " + ec.message();
    return false;
  }
  // Must end in a line feed, since the next step drops the last character whatever it is.
  std::string line = upstream_outbox_line(message_id, request, sender);
  line.pop_back();  // the append adds the line feed
  platform::AppendOptions append;
  append.no_follow = true;
  try {
    append_line_or_throw(path, line, "could not open live upstream outbox", append);
  } catch (const std::runtime_error& failure) {
    // A failed append is reported, never counted as sent.
    reason = failure.what();
    return false;
  }
  return true;
}

}  // namespace tamrel
