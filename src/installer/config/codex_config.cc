/*
 * Edits the user's Codex config.toml as text: the file is scanned into tables with byte ranges,
 * the installer's ranges are cut out, and a fresh block is put at the end. Install, removal and
 * the header listings share one ownership decision, so what is listed is what is cut. Table
 * indices and offsets belong to the text they were scanned from, so a changed text must be scanned
 * again. An install checks for values that never close before it trusts a scan, and makes its
 * refusals before it writes, which leaves a refused file untouched.
 */
#include "installer/config/codex_config.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "foundation/text.h"
#include "installer/config/codex_mcp_verification.h"
#include "installer/core/installer_files.h"
#include "installer/core/path_removal.h"
#include "providers/codex_cursor/codex_tamrel_server.h"
#include "providers/provider_folders.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Compares whole parts, so mcp_servers.tamrel2 does not start with mcp_servers.tamrel. Equal names
// count as a match and an empty head matches every key. The size test comes first because
// std::equal reads as many parts of the key as the head has.
bool starts_with_parts(const std::vector<std::string>& key, const std::vector<std::string>& head) {
  return key.size() >= head.size() && std::equal(head.begin(), head.end(), key.begin());
}

// Names are compared as parsed parts, not as text, so blanks and quotes in a header such as [
// mcp_servers . "tamrel" ] make no difference.
std::vector<std::string> server_parts() {
  return toml_key_parts(kCodexTamrelServerTable);
}

std::vector<std::string> server_env_parts() {
  std::vector<std::string> parts = server_parts();
  parts.push_back("env");
  return parts;
}

const std::vector<std::string> kMarketplace = {"marketplaces", "tamrel"};
const std::vector<std::string> kPlugin = {"plugins", "tamrel-codex@tamrel"};

// A table strictly below the server's own, of either kind.
bool below_server(const TomlTable& table) {
  const std::vector<std::string> server = server_parts();
  // The size must be greater, which leaves out the server's own table; its ".env" table does count
  // as below.
  return table.name.size() > server.size() && starts_with_parts(table.name, server);
}

bool runs_installed_program(const std::string& text, const TomlTable& table,
                            const fs::path& installed_program) {
  // Only the first argument is compared. An earlier install with other options, such as
  // ["mcp-server", "--old"], is therefore still recognised and replaced.
  const std::vector<std::string> args = toml_string_array_value(text, table, "args");
  return path_text_matches(toml_string_value(text, table, "command"), installed_program) &&
         !args.empty() && args.front() == "mcp-server";
}

std::string line_end_of(const std::string& text) {
  // The first line feed decides for the whole file; a text without one gets "\n". The test for
  // feed > 0 keeps the look at the byte before it inside the text.
  const std::size_t feed = text.find('\n');
  return feed != std::string::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

// Expects bare line feeds: a "\r\n" in the input would come out as "\r\r\n". That is why it is
// applied to the generated block and not to the user's text.
std::string with_line_end(const std::string& text, const std::string& line_end) {
  if (line_end == "\n") return text;
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += line_end;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Both lists hold indices into the table vector given to installed_tables and mean nothing for
// another scan.
struct InstalledTables {
  std::vector<std::size_t> owned;  // in file order, the added ones among them when taken
  std::vector<std::size_t> added;  // the user's, below the installer's server
};

// The tables the installer wrote. A server table is the installer's when it runs the installed
// program; its ".env" table and the tables the user added below it go with it unless the user
// also has a server table of that name. The marketplace is the installer's when its source is
// the install root's Codex folder, and the plugin when no marketplace of that name is the
// user's.
InstalledTables installed_tables(const std::string& text, const std::vector<TomlTable>& tables,
                                 const fs::path& installed_program, const fs::path& install_root,
                                 bool servers_only) {
  const std::vector<std::string> server = server_parts();
  const std::vector<std::string> server_env = server_env_parts();
  bool own_server = false;
  bool users_server = false;
  bool users_marketplace = false;
  std::vector<bool> owned(tables.size(), false);
  // The first pass settles who owns the server and the marketplace. The dependent tables wait for
  // the second pass, since they may stand earlier in the file than the table that decides about
  // them.
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const TomlTable& table = tables[i];
    if (table.array) continue;
    if (table.name == server) {
      // The flag set next is picked by the result, so a file with one server table of each kind
      // sets both flags and the tables below the server stay.
      owned[i] = runs_installed_program(text, table, installed_program);
      (owned[i] ? own_server : users_server) = true;
    } else if (table.name == kMarketplace && !servers_only) {
      // Without the test for an empty root, the source would be compared with the relative path
      // "codex".
      owned[i] =
          !install_root.empty() &&
          path_text_matches(toml_string_value(text, table, "source"), install_root / "codex");
      if (!owned[i]) users_marketplace = true;
    }
  }
  const bool whole_server = own_server && !users_server;
  InstalledTables result;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const TomlTable& table = tables[i];
    // This test comes before below_server, which also holds for ".env"; otherwise that table would
    // be listed as one the user added.
    if (!table.array && table.name == server_env) {
      owned[i] = whole_server;
    } else if (below_server(table) && whole_server) {
      // Listed in both modes; servers_only decides only whether the table is also removed.
      result.added.push_back(i);
      owned[i] = !servers_only;
    }
    // With no marketplace table in the file users_marketplace is still false, so a plugin table
    // standing alone is taken as the installer's.
    if (!table.array && table.name == kPlugin && !servers_only) owned[i] = !users_marketplace;
    if (owned[i]) result.owned.push_back(i);
  }
  return result;
}

// Copies the gaps between the cut ranges, so the indices must be ascending and the ranges must not
// overlap. With ranges 10 to 20 and 30 to 40 in 50 bytes, it keeps 0 to 10, 20 to 30 and 40 to 50.
std::string without_tables(const std::string& text, const std::vector<TomlTable>& tables,
                           const std::vector<std::size_t>& indices) {
  std::string out;
  std::size_t from = 0;
  for (const std::size_t i : indices) {
    out.append(text, from, tables[i].start - from);
    from = tables[i].end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The installer's tables go at the end of the file after one line end of their own, which
// closes the user's last line or, after one that was closed, leaves a blank line; that line end
// goes with them, so the file comes back as it was, with or without its final line end.
void remove_separator_of_tables_at_end(std::string& out, const std::string& text,
                                       const std::vector<TomlTable>& tables,
                                       const std::vector<std::size_t>& removed) {
  // The separator goes only when the last cut reached the end of the text. If the user has added a
  // table after the installer's, the line end stays.
  if (removed.empty() || tables[removed.back()].end != text.size()) return;
  // CRLF is tested first, as taking off the line feed alone would leave a stray carriage return.
  if (out.ends_with("\r\n")) {
    out.resize(out.size() - 2);
  } else if (out.ends_with('\n')) {
    out.pop_back();
  }
}

std::string header_text(const TomlTable& table) {
  std::string name = join_strings(table.name, ".");
  // Joining the parts loses the quotes, so an owned table gets its listed spelling back:
  // plugins."tamrel-codex@tamrel" rather than plugins.tamrel-codex@tamrel.
  for (const auto& owned : owned_codex_toml_tables()) {
    if (toml_key_parts(owned) == table.name) name = owned;
  }
  return table.array ? "[[" + name + "]]" : "[" + name + "]";
}

// Why no [mcp_servers.tamrel] table can be added to the text: the form in which it already
// gives mcp_servers (or the server itself) a value of its own; empty when nothing stops it.
std::string form_closing_the_server_table(const std::vector<TomlTable>& tables,
                                          const std::string& text) {
  const std::vector<std::string> server = server_parts();
  for (const auto& table : tables) {
    // The arguments are in reverse order here: the question is whether the table's name is the
    // start of the server's, as mcp_servers is. An empty name would match everything and is left
    // out.
    if (table.array && !table.name.empty() && starts_with_parts(server, table.name)) {
      return "an array of tables [[" + join_strings(table.name, ".") + "]]";
    }
    for (const auto& line : table.keys) {
      const std::vector<std::string> path = toml_key_path(table, line);
      // Only mcp_servers or the server itself passes. A key such as mcp_servers.other.command is
      // no start of the server's name and blocks nothing.
      if (!starts_with_parts(server, path)) continue;
      const bool inline_table = line.value < text.size() && text[line.value] == '{';
      return join_strings(path, ".") +
             (inline_table ? " as an inline table" : " as a value that is not a table");
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> owned_codex_toml_tables() {
  const std::string server(kCodexTamrelServerTable);
  return {"marketplaces.tamrel", "plugins.\"tamrel-codex@tamrel\"", server, server + ".env"};
}

std::string remove_installed_codex_tables(const std::string& text,
                                          const fs::path& installed_program,
                                          const fs::path& install_root, bool servers_only) {
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  const std::vector<std::size_t> owned =
      installed_tables(text, tables, installed_program, install_root, servers_only).owned;
  std::string out = without_tables(text, tables, owned);
  remove_separator_of_tables_at_end(out, text, tables, owned);
  return out;
}

std::vector<std::string> installed_codex_table_headers(const std::string& text,
                                                       const fs::path& installed_program,
                                                       const fs::path& install_root) {
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  std::vector<std::string> headers;
  // Taking the member straight from the call keeps the whole temporary result alive until the loop
  // ends.
  for (const std::size_t i :
       installed_tables(text, tables, installed_program, install_root, false).owned) {
    headers.push_back(header_text(tables[i]));
  }
  return headers;
}

std::vector<std::string> codex_tables_added_below_installed_server(
    const std::string& text, const fs::path& installed_program) {
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  std::vector<std::string> headers;
  // No install root is needed, because servers_only skips the marketplace and plugin tables.
  for (const std::size_t i : installed_tables(text, tables, installed_program, {}, true).added) {
    headers.push_back(header_text(tables[i]));
  }
  return headers;
}

std::string unclosed_codex_config_refusal(const std::string& text, const fs::path& path,
                                          const std::string& command) {
  const TomlUnclosedValue unclosed = find_unclosed_toml_value(text);
  if (unclosed.line == 0) return {};
  return path.string() + " line " + std::to_string(unclosed.line) + " holds " + unclosed.what +
         ", so everything after it reads as its content and no table of the file can be told "
         "apart; close it (or remove that line), then run the " +
         command + " again. The file was left as it was.";
}

fs::path codex_config_toml_path() {
  return codex_config_file();
}

std::string format_codex_mcp_tables(const fs::path& installed_program) {
  return format_codex_tamrel_server_tables(codex_tamrel_server(installed_program.string()));
}

void install_codex_direct_mcp(const fs::path& installed_program, InstallerHelperLog& log) {
  const fs::path path = codex_config_toml_path();
  if (path.empty()) {
    throw std::runtime_error(
        "Codex direct MCP registration failed: could not resolve user .codex config path.");
  }
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // An error here must not pass for a missing file: the text would then start empty and the write
  // would replace the user's settings.
  if (ec) throw fs::filesystem_error("exists", path, ec);
  remove_stale_publish_temps(path, log);
  const std::string as_read = exists ? read_text_file(path) : std::string();
  if (const std::string refusal = unclosed_codex_config_refusal(as_read, path, "install");
      !refusal.empty()) {
    throw UserFileRefusal("Codex direct MCP registration failed: " + refusal);
  }
  // The user's tables below an earlier install's server are kept for the new one.
  const bool keeps_added =
      !codex_tables_added_below_installed_server(as_read, installed_program).empty();
  // keeps_added had to be worked out from as_read, since after this cut the server table that
  // marks the added tables as the installer's is gone.
  std::string text = remove_installed_codex_tables(as_read, installed_program, {}, true);
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  const std::vector<std::string> server = server_parts();
  for (const auto& table : tables) {
    // Without this exception, a table kept from the earlier install would make the next install
    // refuse the file.
    if (keeps_added && below_server(table)) continue;
    if (!table.name.empty() && starts_with_parts(table.name, server)) {
      throw UserFileRefusal(
          "Codex direct MCP registration failed: config.toml already holds its own " +
          std::string(kCodexTamrelServerTable) + " table, which does not run " +
          installed_program.string() + ": " + path.string());
    }
  }
  // Runs after the check of table names, because keys inside a server table of the user's own also
  // have paths that start with the server's name and would get the less fitting message.
  for (const auto& table : tables) {
    if (keeps_added && below_server(table)) continue;
    for (const auto& line : table.keys) {
      if (starts_with_parts(toml_key_path(table, line), server)) {
        throw UserFileRefusal("Codex direct MCP registration failed: config.toml already defines " +
                              std::string(kCodexTamrelServerTable) +
                              " outside its own tables: " + path.string());
      }
    }
  }
  const std::string closing = form_closing_the_server_table(tables, text);
  if (!closing.empty()) {
    throw UserFileRefusal("Codex direct MCP registration failed: config.toml holds " + closing +
                          ", to which no [" + std::string(kCodexTamrelServerTable) +
                          "] table can be added: " + path.string());
  }
  // Taken from the file as read: a CRLF file holding nothing but an earlier install's tables
  // leaves no text to judge by.
  const std::string line_end = line_end_of(as_read);
  // Exactly one line end, to match the one that removal takes off again. An empty text gets none,
  // so the file starts with the header.
  if (!text.empty()) text += line_end;
  text += with_line_end(format_codex_mcp_tables(installed_program) + "\n", line_end);
  if (path.has_parent_path()) create_directories_or_throw(path.parent_path());
  write_whole_file(path, text);
  write_helper_log_line(
      log, "Installed direct Codex MCP server config '[mcp_servers.tamrel]' in: " + path.string());
}

std::string remove_toml_table(const std::string& text, const std::string& name) {
  const std::vector<std::string> parts = toml_key_parts(name);
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // Goes by name alone, whatever the table holds, and takes repeated tables too. Arrays of
    // tables and the nameless table are never taken.
    if (!tables[i].array && !tables[i].name.empty() && tables[i].name == parts) {
      indices.push_back(i);
    }
  }
  return without_tables(text, tables, indices);
}

}  // namespace tamrel
