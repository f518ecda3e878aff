#include "pipeline/upstream_outbox.h"

#include <filesystem>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

bool is_outbox_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Outbox files are named by relay request ids; anything else is refused.
bool is_outbox_file_name(const std::string& name) {
  const std::string prefix = "live-upstream-";
  const std::string suffix = ".jsonl";
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!is_outbox_id_byte(c)) return false;
  }
  return true;
}

}  // namespace

std::string upstream_outbox_line(const std::string& message_id, const MessageSendRequest& request,
                                 const SenderResolution& sender) {
  std::string out = "{";
  append_json_string_member(out, "type", "upstream_message");
  append_json_string_member(out, "message_id", message_id);
  append_json_string_member(out, "target", request.target);
  append_json_string_member(out, "body", request.body);
  append_json_string_member(out, "from", sender.sender_agent);
  append_json_string_member(out, "from_node", sender.sender_node);
  out += "}\n";
  return out;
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
  if (!is_outbox_file_name(path.filename().string()) ||
      path.parent_path().lexically_normal() != runtime.lexically_normal()) {
    reason = "could not open live upstream outbox: " + trimmed;
    return false;
  }
  std::error_code ec;
  fs::create_directories(runtime, ec);
  if (ec) {
    reason = "could not create live upstream outbox directory: " + ec.message();
    return false;
  }
  std::string line = upstream_outbox_line(message_id, request, sender);
  line.pop_back();  // the append adds the line feed
  platform::AppendOptions append;
  append.no_follow = true;
  if (platform::append_line(path, line, append)) {
    // A failed append is reported, never counted as sent.
    reason = "could not open live upstream outbox: " + trimmed;
    return false;
  }
  return true;
}

}  // namespace tamrel
