// The dry run between the VS Code patch plan and its execution: checks, without touching a
// file, that the plan agrees with the intent and the snapshot, and works out which targets the
// execution would back up and which processes it would close. One failed check makes it unsafe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installer/vscode/patch_plan.h"

namespace tamrel {

struct VsCodeSimulationCheck {
  bool passed = false;
  std::string label;
  std::string detail;
};

struct VsCodePlanSimulation {
  bool safe_to_execute = true;
  bool would_mutate = false;
  bool requires_process_close = false;
  std::vector<std::filesystem::path> target_paths;
  std::vector<std::filesystem::path> backup_paths;
  std::vector<std::string> processes_to_close;
  std::vector<VsCodeSimulationCheck> checks;
};

VsCodePlanSimulation simulate_vscode_plan(const VsCodeMutationIntent& intent,
                                          const VsCodeSnapshot& snapshot,
                                          const VsCodePatchPlan& plan);
void add_simulation_check(VsCodePlanSimulation& simulation, bool passed, std::string label,
                          std::string detail);
// Paths match when their lexically normal texts are equal byte for byte.
std::optional<VsCodePatchTarget> find_snapshot_target(const VsCodeSnapshot& snapshot,
                                                      const std::filesystem::path& path);
void append_unique_path_text(std::vector<std::filesystem::path>& list,
                             const std::filesystem::path& path);
void append_unique_text(std::vector<std::string>& list, const std::string& text);
std::string path_text_key(const std::filesystem::path& path);

}  // namespace tamrel
