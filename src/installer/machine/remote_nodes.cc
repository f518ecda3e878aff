/*
 * Gathers remote machines from two JSON files and the node registry, and enrolls them through the
 * installed program. Each source is turned into RemoteNodeConfigEntry values, which
 * add_remote_node_candidate filters and merges in a set keyed by destination;
 * read_remote_node_candidates returns that set sorted by id. enroll_remote_nodes then takes the
 * candidates one by one: an SSH probe finds a key that works, "node add" records the node with it,
 * and "node verify" confirms it. The ssh options, the destination text and the checks on unsafe
 * values are shared with the deployment step, so both reach a node in the same way.
 */
#include "installer/machine/remote_nodes.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "foundation/json_member_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/installer_layout.h"
#include "installer/core/logged_process.h"
#include "registry/node_registry.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Form feed and vertical tab are accepted too, although JSON itself allows only the first four.
bool is_json_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Skips blanks and UTF-8 byte order marks in any mixture. The index may equal the text's size,
// where compare sees an empty piece and the loop ends, but must not exceed it, since compare would
// then throw std::out_of_range.
std::size_t skip_blanks_and_marks(const std::string& text, std::size_t index) {
  for (;;) {
    if (index < text.size() && is_json_blank(text[index])) {
      ++index;
    } else if (text.compare(index, 3, "\xEF\xBB\xBF") == 0) {
      index += 3;
    } else {
      return index;
    }
  }
}

// Anything but these three words counts as disabled: " Yes " is true, while "on" and an empty text
// are false.
bool is_enabled_text(const std::string& text) {
  const std::string value = to_lower_ascii(trim_ascii(text));
  return value == "true" || value == "1" || value == "yes";
}

bool begins_with_dash(const std::string& text) {
  return !text.empty() && text.front() == '-';
}

// The cast matters where char is signed: a byte of 0x80 or above would otherwise be negative and
// pass as a control character, refusing any non-ASCII text.
bool holds_blank_or_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// The keys in the order they are tried: the node's own, the one from the environment, then an
// empty entry that stands for ssh's default identity. The list is therefore never empty.
std::vector<std::string> key_candidates(const RemoteNodeConfigEntry& entry) {
  std::vector<std::string> keys;
  if (!entry.key_path.empty()) keys.push_back(entry.key_path);
  // Trimmed; a blank value names no key, and the default identity comes last anyway.
  if (const fs::path key = get_environment_path("TAMREL_REMOTE_SSH_KEY"); !key.empty())
    keys.push_back(key.string());
  keys.emplace_back();
  return keys;
}

// Tells the log whether a key is configured without giving its path.
std::string redacted_key(const std::string& key) {
  return key.empty() ? "<ssh-default>" : "<configured-key>";
}

}  // namespace

std::string ssh_destination(const RemoteNodeConfigEntry& entry) {
  return entry.ssh_user + "@" + entry.host;
}

// The API address is not carried over, so a caller that must tell HTTPS-only nodes apart has to
// look at the record before converting it.
RemoteNodeConfigEntry remote_node_entry(const NodeRecord& node) {
  RemoteNodeConfigEntry entry;
  entry.id = node.node_id;
  entry.name = node.display_name;
  entry.aliases = node.aliases;
  entry.host = node.host;
  entry.ssh_user = node.ssh_user;
  entry.key_path = node.ssh_key_path;
  entry.enabled = node.enabled;
  return entry;
}

// An absent file can also set ec, so that one error is let through; the caller then gets a status
// for which is_regular_file is false.
fs::file_status remote_key_status(const std::string& key) {
  std::error_code ec;
  const fs::file_status status = fs::status(key, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("status", key, ec);
  return status;
}

// Cuts the array into the raw text of its objects and leaves their members to the caller. An empty
// array gives an empty list, and text after the closing bracket is not looked at.
std::vector<std::string> parse_remote_node_config_array(const std::string& text) {
  std::size_t index = skip_blanks_and_marks(text, 0);
  if (index >= text.size() || text[index] != '[')
    throw std::runtime_error("remote node config root is not an array");
  ++index;
  std::vector<std::string> objects;
  for (;;) {
    index = skip_blanks_and_marks(text, index);
    if (index >= text.size())
      throw std::runtime_error("remote node config array did not terminate");
    if (text[index] == ']') return objects;
    if (text[index] != '{') throw std::runtime_error("remote node config entry is not an object");
    const std::size_t end = skip_json_value(text, index);
    // An end that made no progress or lies beyond the text counts as an unterminated array; this
    // also keeps the index within what skip_blanks_and_marks accepts.
    if (end <= index || end > text.size())
      throw std::runtime_error("remote node config array did not terminate");
    objects.push_back(text.substr(index, end - index));
    index = skip_blanks_and_marks(text, end);
    // The comma is optional, so a trailing one before "]" is accepted, and so are two objects with
    // none between them.
    if (index < text.size() && text[index] == ',') ++index;
  }
}

// A dash is only remembered and written once another letter or digit follows, so none can lead or
// trail: " Build Box #2!" gives "build-box-2". The host is used only when the name is empty; a
// name such as "###" gives "remote" whatever the host is.
std::string derive_remote_node_id(const std::string& name, const std::string& host) {
  const std::string source = to_lower_ascii(trim_ascii(name.empty() ? host : name));
  std::string id;
  bool pending_dash = false;
  for (char c : source) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !id.empty()) id.push_back('-');
      pending_dash = false;
      id.push_back(c);
    } else {
      pending_dash = true;
    }
  }
  return id.empty() ? "remote" : id;
}

std::vector<RemoteNodeConfigEntry> read_remote_node_config(const fs::path& path,
                                                           InstallerHelperLog& log) {
  // A missing file is normal and gives no entries and no log line. A file that exists but is blank
  // is an error.
  if (path.empty() || !fs::is_regular_file(path_status(path))) return {};
  const std::string text = read_text_file(path);
  if (trim_ascii(text).empty())
    throw std::runtime_error("remote node config is empty: " + path.string());
  std::vector<RemoteNodeConfigEntry> entries;
  for (const std::string& object : parse_remote_node_config_array(text)) {
    const std::vector<JsonMemberText> members = parse_json_object_text(object);
    RemoteNodeConfigEntry entry;
    entry.id = json_member_string(members, "id");
    entry.name = json_member_string(members, "name");
    entry.aliases = json_member_string_array(members, "aliases");
    entry.host = json_member_string(members, "host");
    entry.ssh_user = json_member_string(members, "sshUser");
    entry.key_path = json_member_string(members, "keyPath");
    // A node without an "enabled" member is enabled; once the member is there, its text has to say
    // so.
    const bool has_enabled = std::any_of(
        members.begin(), members.end(), [](const auto& member) { return member.key == "enabled"; });
    entry.enabled = !has_enabled || is_enabled_text(json_member_string(members, "enabled"));
    // The id must be settled first, because the name falls back to it. An entry with only the host
    // "Lab.One" gets "lab-one" for both.
    if (entry.id.empty()) entry.id = derive_remote_node_id(entry.name, entry.host);
    if (entry.name.empty()) entry.name = entry.id;
    entries.push_back(std::move(entry));
  }
  write_helper_log_line(log, "Remote node config read: " + path.string() +
                                 " count=" + std::to_string(entries.size()));
  return entries;
}

// Blanks are refused only in the host and user, which form the ssh destination: the name "Build
// Box" passes, the host "build box" does not. Empty values pass, so callers test for them
// separately.
bool is_safe_remote_node(const RemoteNodeConfigEntry& entry) {
  if (begins_with_dash(entry.id) || begins_with_dash(entry.name) || begins_with_dash(entry.host) ||
      begins_with_dash(entry.ssh_user) || begins_with_dash(entry.key_path))
    return false;
  if (std::any_of(entry.aliases.begin(), entry.aliases.end(), begins_with_dash)) return false;
  return !holds_blank_or_control(entry.host) && !holds_blank_or_control(entry.ssh_user);
}

// Adds the entry or merges it into one with the same destination. The first entry keeps its id,
// host and user, so the order of the calls decides which source wins.
void add_remote_node_candidate(RemoteNodeCandidateSet& candidates,
                               const RemoteNodeConfigEntry& entry, InstallerHelperLog& log) {
  if (entry.host.empty() || entry.ssh_user.empty() || !entry.enabled) return;
  // An unsafe entry is logged and left out instead of throwing, so it does not hold up the other
  // candidates.
  if (!is_safe_remote_node(entry)) {
    write_helper_log_line(
        log, "Remote node candidate refused: unsafe host or ssh user id='" + entry.id + "'");
    return;
  }
  // "Dev@Box" and "dev@box" meet under one key, while the kept entry retains the spelling it came
  // with.
  const std::string key = to_lower_ascii(ssh_destination(entry));
  auto found = candidates.find(key);
  if (found == candidates.end()) {
    candidates.emplace(key, entry);
    return;
  }
  RemoteNodeConfigEntry& kept = found->second;
  // Later entries only fill gaps: a key path or name already present stays. Aliases are appended
  // as they are, repeated ones included.
  if (kept.key_path.empty()) kept.key_path = entry.key_path;
  if (kept.name.empty()) kept.name = entry.name;
  kept.aliases.insert(kept.aliases.end(), entry.aliases.begin(), entry.aliases.end());
}

// Sources are read by rank: the packaged file, the local file, then the registry. For a machine
// listed in all three, the packaged id stays and the others can add only a missing key or name and
// more aliases.
std::vector<RemoteNodeConfigEntry> read_remote_node_candidates(const fs::path& packaged_file,
                                                               const fs::path& local_file,
                                                               InstallerHelperLog& log) {
  RemoteNodeCandidateSet set;
  for (const fs::path& file : {packaged_file, local_file}) {
    for (const RemoteNodeConfigEntry& entry : read_remote_node_config(file, log))
      add_remote_node_candidate(set, entry, log);
  }
  for (const NodeRecord& node : load_nodes(nodes_registry_path())) {
    if (node.enabled) add_remote_node_candidate(set, remote_node_entry(node), log);
  }
  std::vector<RemoteNodeConfigEntry> candidates;
  // Entries are moved out of the set, which is not used again.
  for (auto& [key, entry] : set) candidates.push_back(std::move(entry));
  // The entries arrive in destination order, and the stable sort keeps that order among equal ids,
  // so the result does not vary between runs.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  write_helper_log_line(log, "Remote node candidate count=" + std::to_string(candidates.size()));
  return candidates;
}

// IdentitiesOnly keeps ssh from offering an agent's other keys beside the given one, so a success
// speaks for that key. BatchMode makes ssh fail where it would ask for a password. With no key the
// list starts at BatchMode.
std::vector<std::string> remote_ssh_options(const RemoteNodeConfigEntry& entry, int seconds) {
  std::vector<std::string> options;
  if (!entry.key_path.empty()) {
    options.insert(options.end(), {"-i", entry.key_path, "-o", "IdentitiesOnly=yes"});
  }
  options.insert(options.end(),
                 {"-o", "BatchMode=yes", "-o", "ConnectTimeout=" + std::to_string(seconds)});
  return options;
}

// Tries the key candidates until one logs in and stores that key in the entry, which enrollment
// then passes to "node add". If the default identity succeeds, key_path becomes empty; if none
// does, the entry is unchanged.
bool probe_remote_node_ssh(RemoteNodeConfigEntry& entry, InstallerHelperLog& log,
                           const RemoteStepOptions& options) {
  const std::string ssh = openssh_tool_path("ssh.exe");
  for (const std::string& key : key_candidates(entry)) {
    if (!key.empty() && !fs::is_regular_file(remote_key_status(key))) {
      write_helper_log_line(
          log, "Remote key candidate missing for node " + entry.id + ": <configured-key>");
      continue;
    }
    // Works on a copy so that a failed key does not stay behind in the entry.
    RemoteNodeConfigEntry attempt = entry;
    attempt.key_path = key;
    std::vector<std::string> arguments = remote_ssh_options(attempt, options.probe_connect_seconds);
    // The commands are joined by ";", so ssh returns the exit code of the last one, and the probe
    // passes only if "hostname -I" succeeds as well.
    arguments.insert(arguments.end(),
                     {"--", ssh_destination(entry), "hostname; whoami; pwd; hostname -I"});
    if (run_logged_child_process(log, "remote-node-probe[" + entry.id + "]", ssh, arguments) == 0) {
      entry.key_path = key;
      return true;
    }
  }
  return false;
}

// Every candidate is required: the first one that fails throws, and the ones after it are not
// tried. Nodes added before that are not taken back here.
void enroll_remote_nodes(const fs::path& installed_program,
                         const std::vector<RemoteNodeConfigEntry>& candidates,
                         InstallerHelperLog& log, const RemoteStepOptions& options) {
  if (candidates.empty()) {
    throw std::runtime_error(
        "Remote node enrollment failed: no enabled packaged, local, or existing remote nodes.");
  }
  std::size_t enrolled = 0;
  // Taken by value because the probe writes the working key into it, while the caller's list is
  // const.
  for (RemoteNodeConfigEntry candidate : candidates) {
    write_helper_log_line(log, "Remote node candidate id='" + candidate.id + "' host='" +
                                   candidate.host + "' user='" + candidate.ssh_user + "' key='" +
                                   redacted_key(candidate.key_path) + "'");
    // Comes before the safety check, which lets empty values through.
    if (candidate.id.empty() || candidate.host.empty() || candidate.ssh_user.empty()) {
      throw std::runtime_error(
          "Remote node enrollment failed: required node is missing id, host, or ssh user.");
    }
    // Candidates come from the set, which refuses these; a caller's own list is held to it too.
    if (!is_safe_remote_node(candidate)) {
      throw std::runtime_error("Remote node enrollment failed: node '" + candidate.id +
                               "' has an unsafe host or ssh user.");
    }
    if (!probe_remote_node_ssh(candidate, log, options)) {
      throw std::runtime_error("Remote node enrollment failed: required node '" + candidate.id +
                               "' failed SSH verification.");
    }
    // Built after the probe, so --key carries the key that worked and is left out for ssh's
    // default identity. Of the aliases only the first is passed on.
    std::vector<std::string> add = {"node",   "add",          "--id",       candidate.id,
                                    "--host", candidate.host, "--ssh-user", candidate.ssh_user};
    if (!candidate.key_path.empty()) add.insert(add.end(), {"--key", candidate.key_path});
    if (!candidate.name.empty()) add.insert(add.end(), {"--name", candidate.name});
    if (!candidate.aliases.empty()) add.insert(add.end(), {"--alias", candidate.aliases.front()});
    if (run_logged_child_process(log, "remote-node-add[" + candidate.id + "]",
                                 installed_program.string(), add) != 0) {
      throw std::runtime_error("Remote node enrollment failed for '" + candidate.id + "'.");
    }
    // Runs after the add, because it names the node by its id alone.
    if (run_logged_child_process(log, "remote-node-verify[" + candidate.id + "]",
                                 installed_program.string(),
                                 {"node", "verify", "--id", candidate.id}) != 0) {
      throw std::runtime_error("Remote node verification failed after enrollment for '" +
                               candidate.id + "'.");
    }
    ++enrolled;
  }
  if (enrolled == 0)
    throw std::runtime_error("Remote node enrollment failed: no remote nodes verified over SSH.");
}

}  // namespace tamrel
