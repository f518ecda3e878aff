// Pure text readers that pick an Antigravity conversation title out of annotation files,
// raw conversation database bytes and transcript logs, keeping database and prompt debris out.
#pragma once

#include <optional>
#include <string>

namespace tamrel {

// Trimmed, cut to its first and last letter or digit; a final capital H after a lower-case
// letter (a stray record byte) is dropped.
std::string clean_title_candidate(const std::string& text);
bool is_plausible_cascade_title(const std::string& text);
std::optional<std::string> extract_cascade_title(const std::string& text);
// The "title" value, else the first usable quoted title-like member; empty when none.
std::string read_title_fields(const std::string& text);
std::optional<std::string> title_after_marker(const std::string& text, const std::string& marker);
std::optional<std::string> title_from_conversation_heading(const std::string& text);

}  // namespace tamrel
