/*
 * Brings the machine service's folders, files and default configuration into shape on disk,
 * stopping at the first failure. initialize_service_state first checks that the host was given its
 * layout's own configuration file and then calls write_default_service_config. That prepares the
 * folders, publishes a newly sealed configuration if there is none, and prepares once more so that
 * the new file gets its rule too. Nothing is kept in memory between calls: the file system is the
 * shared state through which repeated and racing starts agree.
 */
#include "api/machine_service_state.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "api/pairing_code.h"
#include "api/service_host.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/security.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

MachineStepResult failed(int code, std::string message) {
  MachineStepResult result;
  result.error_code = static_cast<std::uint32_t>(code);
  result.message = std::move(message);
  return result;
}

MachineStepResult succeeded(std::string message) {
  MachineStepResult result;
  result.succeeded = true;
  result.message = std::move(message);
  return result;
}

// A symbolic link is judged as itself and so does not count as a regular file. The error is
// dropped, so a path that is missing or cannot be examined gives false as well.
bool is_regular_file_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

MachineStepResult apply_machine_service_acl(const fs::path& path, bool private_rule,
                                            bool inherited) {
  (void)inherited;
  if (platform::SysError error = platform::apply_machine_access(path, private_rule))
    return failed(error.code, platform::format_system_error(
                                  "setting the machine service folder's access", error.code));
  return succeeded("machine service folder access applied");
}

// Each path is checked before it is created or changed: setting owner and mode first would wipe
// out the signs of another user's access and take the content over. On a failure the folders
// already prepared stay as they are, and a later call simply goes through them again.
MachineStepResult prepare_machine_service_state(const ServiceLayout& layout) {
  // Root reads its configuration and runs its programs from here: what exists must be root's
  // alone; only what is missing is made (with its final modes).
  const auto refuse_unsafe = [&layout](const fs::path& path) -> std::optional<MachineStepResult> {
    std::optional<std::string> unsafe = platform::untrusted_machine_path(path, layout.root);
    if (!unsafe) return std::nullopt;
    return failed(EACCES, "machine service path is not safe: " + *unsafe);
  };
  if (layout.root.empty()) return failed(kErrorInvalidParameter, "machine root is empty");
  // The machine key's folder too: a key another user could place would open every sealed code.
  for (const fs::path& path : {layout.root, layout.root / "keys"})
    if (auto refused = refuse_unsafe(path)) return *refused;
  const struct {
    const fs::path& folder;
    bool private_rule;
  } folders[] = {
      {layout.service_dir, false},
      {layout.service_bin_dir, false},
      {layout.service_state_dir, true},
      {layout.service_state_root, true},
      {layout.config_file.parent_path(), true},
      {layout.logs_dir, true},
  };
  // The rule is applied to folders that already existed too, so a logs folder found at 0755 is
  // brought back to 0700.
  for (const auto& [folder, private_rule] : folders) {
    if (auto refused = refuse_unsafe(folder)) return *refused;
    if (platform::SysError error = platform::create_machine_directories(folder, private_rule))
      return failed(error.code, "could not create machine service state directory");
    MachineStepResult rule = apply_machine_service_acl(folder, private_rule, true);
    if (!rule.succeeded) return rule;
  }
  const struct {
    const fs::path& file;
    bool private_rule;
  } files[] = {{layout.user_broker_executable, false}, {layout.config_file, true}};
  for (const auto& [file, private_rule] : files) {
    if (auto refused = refuse_unsafe(file)) return *refused;
    // A missing broker or configuration is no error, as on a first start. A folder in the
    // configuration's place is passed over here too and makes write_default_service_config fail
    // later, at the move.
    if (!is_regular_file_no_follow(file)) continue;
    MachineStepResult rule = apply_machine_service_acl(file, private_rule, false);
    if (!rule.succeeded) return rule;
  }
  return succeeded("machine service state prepared");
}

std::string default_service_config_text(const std::string& protected_pairing_code) {
  return "{\n"
         "  \"host\": \"127.0.0.1\",\n"
         "  \"port\": \"37661\",\n"
         "  \"pairing_code\": \"" +
         json_escape(protected_pairing_code) +
         "\",\n"
         "  \"public_bind\": false,\n"
         "  \"behind_tls_terminator\": false\n"
         "}\n";
}

bool write_default_service_config(const ServiceLayout& layout) {
  if (!prepare_machine_service_state(layout).succeeded) return false;
  const fs::path& config = layout.config_file;
  std::error_code status_error;
  const fs::file_status status = fs::status(config, status_error);
  if (fs::is_regular_file(status)) return true;
  // A missing file also sets an error, so these two codes mean that a default may be written.
  // After another error it is unknown whether a configuration exists, and nothing is written.
  if (status_error && status_error != std::errc::no_such_file_or_directory &&
      status_error != std::errc::not_a_directory)
    return false;

  std::string text;
  // Sealing reports failure by throwing; here that becomes false, before a file has been made.
  try {
    text = default_service_config_text(protect_pairing_secret(generate_pairing_code(), config));
  } catch (const std::exception&) {
    return false;
  }
  // A name of its own per writer: two racing starts never share a file, and the move below never
  // replaces a configuration that another start already published and read.
  fs::path temporary = config;
  temporary += ".tmp." + random_hex_id();
  if (platform::write_new_private_file(temporary, text)) return false;
  // A failed move is still a success if a regular file is now in place: another start won, and
  // this one's pairing code is discarded with its temporary file.
  if (platform::move_no_replace(temporary, config)) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    if (!is_regular_file_no_follow(config)) return false;
  }
  // The first preparation skipped the configuration while it was missing, so its private rule is
  // applied only now.
  return prepare_machine_service_state(layout).succeeded;
}

MachineStepResult initialize_service_state(const ServiceHostContext& context) {
  if (context.layout.root.empty()) return failed(kErrorInvalidParameter, "machine root is empty");
  // Compared element by element in lexically normal form, so "./" or doubled separators
  // name the same file.
  if (context.config_path.lexically_normal() != context.layout.config_file.lexically_normal())
    return failed(kErrorInvalidParameter, "--config " + context.config_path.string() +
                                              " is not the machine's configuration file " +
                                              context.layout.config_file.string());
  // The cause is reduced to a bool on the way here, so a refused folder and a failed move both end
  // as code 29.
  if (!write_default_service_config(context.layout))
    return failed(kErrorWriteFault, "could not write the default configuration " +
                                        context.layout.config_file.string());
  return succeeded("service state initialized");
}

}  // namespace tamrel
