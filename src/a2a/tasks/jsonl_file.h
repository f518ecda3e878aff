// Reading the A2A JSON-lines stores, which only grow and are read whole each time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

// Every line trimmed of ASCII white space (so CR LF and LF read alike), blank ones dropped, in
// file order; a missing or unreadable file gives none. No size limit: the stores are ours.
std::vector<std::string> read_jsonl_lines(const std::filesystem::path& path);

}  // namespace tamrel
