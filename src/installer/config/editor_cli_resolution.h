// Turns the editor command line the installer was handed into a program to start: a program
// file is started directly; a ".cmd"/".bat" wrapper is replaced by the editor's own executable
// running its command-line script in Node mode. Failures are answers, never exceptions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

struct EditorCliInvocation {
  bool resolved = false;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path working_folder;
  std::string detail;
};

// How many folders, the wrapper's own first, are searched for the editor's executable.
inline constexpr int kEditorFolderSearchDepth = 8;

EditorCliInvocation resolve_editor_cli_invocation(const std::filesystem::path& command,
                                                  const std::vector<std::string>& arguments);
// A bare command found along PATH (split at ":", absolute entries only, so never the current
// folder) as a program the installer may run; nothing when none is found.
std::optional<std::filesystem::path> search_command_on_path(const std::filesystem::path& command);
// The command alone when it has an extension; else it, then with ".exe" and ".com".
std::vector<std::filesystem::path> command_candidates_with_extensions(
    const std::filesystem::path& command);
// The absolute, lexically normal path when it names an existing regular file.
std::optional<std::filesystem::path> absolute_regular_file(const std::filesystem::path& path);
// PATH's pieces at ":" outside double quotes; quotes stay, empty pieces too.
std::vector<std::string> split_path_list(const std::string& text);
// One PATH piece trimmed and unquoted; nothing for an empty piece or a stray quote.
std::optional<std::filesystem::path> parse_path_list_entry(const std::string& entry);
// The editor executables a wrapper stands for, by its lower-cased stem; empty when unknown.
std::vector<std::string> native_editor_executable_names(const std::filesystem::path& wrapper);

// True when the standard comparison of the two paths gives zero.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tamrel
