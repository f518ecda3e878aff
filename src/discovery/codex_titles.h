// Which Codex thread titles are fit to show, and the order the sources of a title are tried in.
#pragma once

#include <string>
#include <vector>

namespace tamrel {

bool is_usable_codex_title(const std::string& title, const std::string& thread_id);
bool is_usable_codex_name_or_id(const std::string& name, const std::string& thread_id);
std::string choose_codex_thread_title(const std::string& thread_id,
                                      const std::vector<std::string>& candidates);
std::string codex_cwd_title(const std::string& cwd, const std::string& thread_id);

}  // namespace tamrel
