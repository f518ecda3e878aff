// The four commands Tamrel registers in Cursor's workbench beside Cursor's own "openAgentById"
// registration: submit into a chosen agent chat, read the active chat's id, read a chat's
// title, and submit the active chat's draft. Each is inserted once, with the service tokens
// read from the bundle; the submit command also knows the exact texts of one known build.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "installer/core/helper_log.h"

namespace tamrel {

// Accepts the command when its id already stands once; refuses a duplicate, a mixed or
// ambiguous known-build state, and a bundle without Cursor's registration.
void patch_submit_to_agent_command(const std::filesystem::path& workbench,
                                   std::string_view unpatched_text, std::string_view v1_text,
                                   std::string_view current_text, InstallerHelperLog& log);
void insert_submit_to_agent_adaptive(const std::filesystem::path& workbench,
                                     InstallerHelperLog& log);
void patch_get_active_agent_id_command(const std::filesystem::path& workbench,
                                       InstallerHelperLog& log);
void patch_get_agent_metadata_command(const std::filesystem::path& workbench,
                                      InstallerHelperLog& log);
void patch_submit_active_draft_command(const std::filesystem::path& workbench,
                                       InstallerHelperLog& log);

// The same on the workbench's text, read already (the path names it in the log and the
// errors): true when the text changed. The installation patches one read text and publishes
// it once.
bool patch_submit_to_agent_command_in(std::string& text, const std::filesystem::path& workbench,
                                      std::string_view unpatched_text, std::string_view v1_text,
                                      std::string_view current_text, InstallerHelperLog& log);
bool patch_get_active_agent_id_command_in(std::string& text, const std::filesystem::path& workbench,
                                          InstallerHelperLog& log);
bool patch_get_agent_metadata_command_in(std::string& text, const std::filesystem::path& workbench,
                                         InstallerHelperLog& log);
bool patch_submit_active_draft_command_in(std::string& text, const std::filesystem::path& workbench,
                                          InstallerHelperLog& log);

}  // namespace tamrel
