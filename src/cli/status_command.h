// "tamrel status": version, state file locations, install manifest check and registry counts.
#pragma once

#include <string>

#include "cli/arguments.h"

namespace tamrel {

int run_status_command(const Arguments& args);
// The "sha256" of the artifact object whose "logical_name" is `logical_name`; works on the text
// so that a manifest with other broken parts still answers. Empty when there is none.
std::string find_manifest_artifact_sha256(const std::string& manifest_text,
                                          const std::string& logical_name);

}  // namespace tamrel
