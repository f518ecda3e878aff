// One small JSON file per provider application scope that carries what detection, close and
// restart learn from one installer step to the next, and the gate that lets a step change an
// application's files only after its close completed in this install sequence.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"
#include "installer/providers/process_inspection.h"

namespace tamrel {

struct ProviderAppLifecycleState {
  std::string scope;
  bool detected_was_running = false;
  std::filesystem::path executable;
  // A packaged Codex's identity: members of the file's fixed layout, empty on Linux, where no
  // application is packaged.
  std::string application_user_model_id;
  std::string package_family_name;
  bool close_attempted = false;
  bool closed_by_installer = false;
  std::string close_status = "pending";
  std::string restart_status = "pending";
};

// <install root>/status/provider-app-lifecycle-<scope>.json
std::filesystem::path provider_app_lifecycle_state_path(const InstallerLayout& layout,
                                                        const std::string& scope);
// Throws when the file is missing, unreadable or of another scope.
ProviderAppLifecycleState read_provider_app_lifecycle_state(const InstallerLayout& layout,
                                                            const std::string& scope);
void write_provider_app_lifecycle_state(const InstallerLayout& layout,
                                        const ProviderAppLifecycleState& state,
                                        InstallerHelperLog& log);
// The image of the first running application program of the scope whose file exists; empty
// when none.
std::filesystem::path find_provider_app_executable(
    ProviderProcessScope scope, const std::vector<ProviderProcessRecord>& processes);
// The fresh record of a sequence's start (nothing for the scopes without an application).
void record_detected_provider_app(const InstallerLayout& layout, ProviderProcessScope scope,
                                  const std::vector<ProviderProcessRecord>& processes,
                                  InstallerHelperLog& log);
// True when the scope's close completed; every error is a "no" with a detail line.
bool check_provider_app_mutation_gate(const InstallerLayout& layout, const std::string& scope,
                                      InstallerHelperLog& log);

}  // namespace tamrel
