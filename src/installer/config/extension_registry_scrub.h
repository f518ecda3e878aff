// Removes the installer's own bridges from an editor's extension bookkeeping ("extensions.json"
// and ".obsolete" in its user extension folder), so the editor neither skips, re-creates nor
// deletes the wrong folder. Elements are judged as text; all others stay byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"

namespace tamrel {

// Scrubs "extensions.json" (an array), then ".obsolete" (an object), of the folder. `label` is
// "Cursor" or "VS Code". Throws when a file cannot be read or written or holds no container.
void scrub_extension_registry(const std::filesystem::path& folder,
                              const std::vector<std::string>& fragments, const std::string& label,
                              InstallerHelperLog& log);
void scrub_extensions_json_array(const std::filesystem::path& path,
                                 const std::vector<std::string>& fragments,
                                 const std::string& label, InstallerHelperLog& log);
void scrub_obsolete_registry_object(const std::filesystem::path& path,
                                    const std::vector<std::string>& fragments,
                                    const std::string& label, InstallerHelperLog& log);
// True when the lower-cased text contains a non-empty fragment (fragments taken as given).
bool contains_any_fragment(const std::string& text, const std::vector<std::string>& fragments);

}  // namespace tamrel
