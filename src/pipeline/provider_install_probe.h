// Whether one provider's program is installed for the current user, and where: the usual
// per-user install folders, then the PATH folders. Reads only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

struct ProviderSearchRoots {
  std::filesystem::path user_profile;
  std::filesystem::path local_app_data;
  std::filesystem::path app_data;
  // PATH, then NVM_SYMLINK, each once; only absolute folders.
  std::vector<std::filesystem::path> path_directories;
};

struct ProviderInstallProbe {
  bool supported = false;
  bool detected = false;
  std::string location;
};

// One place to look. A PATH candidate counts only as a usable program (the program search's
// rule); an install-folder candidate counts when it exists at all.
struct ProviderInstallCandidate {
  std::filesystem::path path;
  bool program_search = false;
};

ProviderInstallProbe probe_provider_installations(const std::string& provider);
ProviderSearchRoots collect_provider_search_roots();
ProviderInstallProbe probe_provider_in_roots(const std::string& provider,
                                             const ProviderSearchRoots& roots);
// In the order they are tried; empty for a key that is not probed.
std::vector<ProviderInstallCandidate> provider_install_candidates(const std::string& key,
                                                                  const ProviderSearchRoots& roots);

void append_unique_path(std::vector<std::filesystem::path>& list,
                        const std::filesystem::path& path);
// Lexically normal and lower-cased.
std::string path_list_key(const std::filesystem::path& path);
// The first entry of `directory`, in enumeration order, whose lower-cased name begins with the
// lower-cased prefix. Throws std::filesystem::filesystem_error when the enumeration fails after
// it was opened.
bool find_directory_entry_with_prefix(const std::filesystem::path& directory,
                                      const std::string& prefix, std::filesystem::path& found);

}  // namespace tamrel
