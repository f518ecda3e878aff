// The evidence events of a VS Code patch run's read-only stages: what the snapshot saw, what
// the plan decided and what the simulation checked, each a summary event and then one event per
// element.
#pragma once

#include <vector>

#include "installer/vscode/patch_evidence.h"
#include "installer/vscode/plan_simulation.h"

namespace tamrel {

std::vector<VsCodeEvidenceEvent> vscode_snapshot_events(const VsCodeSnapshot& snapshot);
std::vector<VsCodeEvidenceEvent> vscode_plan_events(const VsCodePatchPlan& plan);
std::vector<VsCodeEvidenceEvent> vscode_simulation_events(const VsCodePlanSimulation& simulation);

}  // namespace tamrel
