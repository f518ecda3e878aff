/*
 * Resolves an editor command in two stages: first it finds a file, either from a path or along
 * PATH, then it picks by extension how that file is started. Program files are started as they
 * are, while command wrappers are traded for the editor executable and script found in a folder
 * above them. A failure at any stage comes back as an unresolved invocation whose `detail` gives
 * the reason, so callers must look at `resolved` before using the other fields. When running as
 * root, the program finally chosen must also pass the ownership check.
 */
#include "installer/config/editor_cli_resolution.h"

#include <system_error>

#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "providers/program_candidates.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Leaves `resolved` at its default of false and the program, arguments and environment empty.
EditorCliInvocation not_resolved(std::string detail) {
  EditorCliInvocation invocation;
  invocation.detail = std::move(detail);
  return invocation;
}

bool has_execute_bit(const fs::path& path) {
  std::error_code ec;
  const fs::perms perms = fs::status(path, ec).permissions();
  // On an error the returned status carries `perms::unknown`, which has every permission bit set,
  // so without this check a missing file would count as executable.
  if (ec) return false;
  return (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
         fs::perms::none;
}

// The program search's rule: an execute bit, and as root the ownership checks as well.
bool is_startable_program(const fs::path& path) {
  return has_execute_bit(path) && (!is_process_elevated() || is_runnable_program(path));
}

EditorCliInvocation direct_invocation(const fs::path& file,
                                      const std::vector<std::string>& arguments) {
  EditorCliInvocation invocation;
  invocation.resolved = true;
  invocation.program = file;
  invocation.arguments = arguments;
  invocation.working_folder = file.parent_path();
  invocation.detail = "direct executable CLI";
  return invocation;
}

// An error, such as a missing file or an unreadable folder, simply counts as no. The status call
// follows links, so a link to a regular file passes.
bool is_regular_file_quiet(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec)) && !ec;
}

EditorCliInvocation wrapper_invocation(const fs::path& wrapper,
                                       const std::vector<std::string>& arguments) {
  const std::vector<std::string> names = native_editor_executable_names(wrapper);
  if (names.empty()) {
    return not_resolved("unsupported editor command wrapper: " + wrapper.filename().string());
  }
  fs::path folder = wrapper.parent_path();
  // The script and the executable must sit in the same folder; a folder with only one of them is
  // passed over. For `/opt/E/bin/code.cmd` the search looks at `/opt/E/bin`, then `/opt/E`, and so
  // on upwards.
  for (int examined = 0; examined < kEditorFolderSearchDepth && !folder.empty(); ++examined) {
    const fs::path script = folder / "resources" / "app" / "out" / "cli.js";
    if (is_regular_file_quiet(script)) {
      for (const auto& name : names) {
        const fs::path executable = folder / name;
        if (!is_regular_file_quiet(executable)) continue;
        EditorCliInvocation invocation;
        invocation.resolved = true;
        invocation.program = executable;
        // The script has to come first: Node takes its first argument as the file to run and hands
        // the rest on to it.
        invocation.arguments.push_back(script.string());
        invocation.arguments.insert(invocation.arguments.end(), arguments.begin(), arguments.end());
        // `ELECTRON_RUN_AS_NODE` makes the Electron executable act as plain Node, so it runs the
        // script instead of opening an editor window.
        invocation.environment = {{"VSCODE_DEV", ""}, {"ELECTRON_RUN_AS_NODE", "1"}};
        invocation.working_folder = folder;
        invocation.detail = "native Electron CLI entry point derived from command wrapper";
        return invocation;
      }
    }
    const fs::path parent = folder.parent_path();
    // The parent of `/` is `/` itself, so without this stop the root would be examined again until
    // the depth ran out.
    if (paths_equal(parent, folder)) break;
    folder = parent;
  }
  return not_resolved(
      "command wrapper was found, but its native editor executable and resources/app/out/cli.js "
      "could not be derived");
}

EditorCliInvocation resolve_found_file(const fs::path& file,
                                       const std::vector<std::string>& arguments) {
  // Lower-casing makes `CODE.CMD` a wrapper too. The extension is judged before the execute bit,
  // so a `.cmd` file goes through the wrapper search even when it is marked executable.
  const std::string extension = to_lower_ascii(file.extension().string());
  if (extension == ".exe" || extension == ".com") return direct_invocation(file, arguments);
  if (extension == ".cmd" || extension == ".bat") return wrapper_invocation(file, arguments);
  // The editors' launch scripts here are program files with an execute bit.
  if (has_execute_bit(file)) return direct_invocation(file, arguments);
  return not_resolved("unsupported editor CLI file type: " + extension);
}

}  // namespace

// Compares element by element without touching the disk: `/a/b` equals `/a//b`, but `/a/b/`
// differs because its trailing slash adds an empty last element.
bool paths_equal(const fs::path& a, const fs::path& b) {
  return a.compare(b) == 0;
}

std::vector<std::string> native_editor_executable_names(const fs::path& wrapper) {
  // `stem` drops only the last extension, and the match is on the whole stem, so `CODE.CMD` gives
  // `code`.
  const std::string stem = to_lower_ascii(wrapper.stem().string());
  if (stem == "cursor") return {"Cursor.exe"};
  if (stem == "code-insiders") return {"Code - Insiders.exe"};
  if (stem == "codium") return {"VSCodium.exe"};
  if (stem == "code") return {"Code.exe"};
  return {};
}

std::vector<fs::path> command_candidates_with_extensions(const fs::path& command) {
  if (command.has_extension()) return {command};
  return {command, fs::path(command.string() + ".exe"), fs::path(command.string() + ".com")};
}

std::optional<fs::path> absolute_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  const fs::path normal = absolute.lexically_normal();
  // The status is taken from the normalised path because that is the one returned; dropping `..`
  // as text can lead to a different file when a folder is a link.
  const fs::file_status status = fs::status(normal, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  return normal;
}

std::vector<std::string> split_path_list(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  bool in_quotes = false;
  for (const char c : text) {
    // The quote only switches the state and then falls through to be stored, since
    // `parse_path_list_entry` needs to see it. A quote that never closes makes the rest of the
    // text one piece.
    if (c == '"') in_quotes = !in_quotes;
    if (c == ':' && !in_quotes) {
      pieces.push_back(current);
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  // The last piece is added even when empty, so an empty text gives one empty piece and `/c:`
  // gives two pieces.
  pieces.push_back(current);
  return pieces;
}

std::optional<fs::path> parse_path_list_entry(const std::string& entry) {
  std::string text = trim_ascii(entry);
  const bool quote_front = !text.empty() && text.front() == '"';
  const bool quote_back = !text.empty() && text.back() == '"';
  if (quote_front || quote_back) {
    // A lone quote is both front and back, so the length has to be tested as well before both ends
    // are cut off.
    if (text.size() < 2 || !quote_front || !quote_back) return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.find('"') != std::string::npos) return std::nullopt;
  return fs::path(text);
}

std::optional<fs::path> search_command_on_path(const fs::path& command) {
  const std::optional<std::string> path_value = platform::getenv_exact("PATH");
  if (!path_value) return std::nullopt;
  const std::vector<fs::path> candidates = command_candidates_with_extensions(command);
  for (const auto& piece : split_path_list(*path_value)) {
    const std::optional<fs::path> folder = parse_path_list_entry(piece);
    // A relative entry would make the current folder part of the search.
    if (!folder || !folder->is_absolute()) continue;
    // All spellings are tried in one folder before the next, so `code.exe` in an earlier folder
    // wins over `code` in a later one. A file that may not be started is skipped and the search
    // goes on.
    for (const auto& candidate : candidates) {
      const std::optional<fs::path> found = absolute_regular_file(*folder / candidate);
      if (found && is_startable_program(*found)) return found;
    }
  }
  return std::nullopt;
}

EditorCliInvocation resolve_editor_cli_invocation(const fs::path& command,
                                                  const std::vector<std::string>& arguments) {
  if (command.empty()) return not_resolved("editor CLI path is empty");
  fs::path file;
  // Any folder part means a path, so `./code` is taken relative to the current folder while plain
  // `code` is looked up along PATH.
  if (command.is_absolute() || command.has_parent_path()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(command, ec);
    if (ec) {
      return not_resolved("could not resolve editor CLI path: " +
                          platform::system_message(ec.value()));
    }
    file = absolute.lexically_normal();
    if (!is_regular_file_quiet(file)) {
      return not_resolved("editor CLI is not a regular file: " + file.string());
    }
  } else {
    const std::optional<fs::path> found = search_command_on_path(command);
    if (!found) {
      return not_resolved(
          "editor CLI command could not be resolved to an absolute regular file from the current "
          "directory or PATH: " +
          command.string());
    }
    file = *found;
  }
  EditorCliInvocation invocation = resolve_found_file(file, arguments);
  // Running as root, a program that others could have changed is not started.
  if (invocation.resolved && is_process_elevated() && !is_runnable_program(invocation.program)) {
    return not_resolved("editor CLI is not a program an installer running as root may run: " +
                        invocation.program.string());
  }
  return invocation;
}

}  // namespace tamrel
