// The payload an installation package carries, built from the programs of this build: `tamrel`
// and `tamrel-tester`, a stand-in for the mailbox window (placed, never run), a "manifest.json"
// of their SHA-256 values beside the payload folder, the three bridge extensions with their VSIX
// files, the Codex plugin and a stand-in for the OpenCode plug-in. Shared by the install
// tests and the round-trip benchmark, so it needs nothing of the test framework.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/digest.h"
#include "foundation/text.h"

namespace tamrel::testing {

// One artifact of the manifest: its logical name and SHA-256 text as written.
using ManifestEntry = std::pair<std::string, std::string>;

inline std::string artifact_manifest_text(const std::vector<ManifestEntry>& entries) {
  std::string text =
      "{\n  \"package_version\": \"0.1.0\",\n  \"source_git_head\": \"0123abcd\",\n"
      "  \"artifacts\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += std::string(i == 0 ? "\n" : ",\n") + "    {\"logical_name\": \"" + entries[i].first +
            "\", \"sha256\": \"" + entries[i].second + "\"}";
  }
  return text + "\n  ]\n}\n";
}

inline std::string file_sha256_text(const std::filesystem::path& path) {
  return to_lower_ascii(sha256_file_hex(path));
}

inline void write_payload_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// `payload` gets the two programs and the packaged folders; its parent gets "manifest.json".
inline void write_install_payload(const std::filesystem::path& payload,
                                  const std::filesystem::path& tamrel,
                                  const std::filesystem::path& tester) {
  namespace fs = std::filesystem;
  fs::create_directories(payload);
  fs::copy_file(tamrel, payload / "tamrel", fs::copy_options::overwrite_existing);
  fs::copy_file(tester, payload / "tamrel-tester", fs::copy_options::overwrite_existing);
  write_payload_file(payload / "tamrel-mailbox", "#!/bin/sh\nexit 0\n");
  fs::permissions(payload / "tamrel-mailbox", fs::perms(0755));
  write_payload_file(
      payload.parent_path() / "manifest.json",
      artifact_manifest_text(
          {{"payload/tamrel.exe", file_sha256_text(payload / "tamrel")},
           {"payload/tamrel-tester.exe", file_sha256_text(payload / "tamrel-tester")},
           {"payload/tamrel-mailbox", file_sha256_text(payload / "tamrel-mailbox")}}));
  write_payload_file(payload / "plugins" / "opencode" / "tamrel-metadata.js",
                     "export const Plugin = async () => ({});\n");
  for (const std::string name : {"vscode-copilot", "vscode-native", "cursor"}) {
    const fs::path folder = payload / (name + "-extension");
    write_payload_file(folder / "package.json", "{\"publisher\": \"Tamrel\", \"name\": \"tamrel-" +
                                                    name + "-bridge\", \"version\": \"0.1.0\"}");
    write_payload_file(folder / "out" / "extension.js", "// bridge\n");
    write_payload_file(payload / ("tamrel-" + name + "-bridge.vsix"), "PK");
  }
  const fs::path plugin = payload / "plugins" / "tamrel-codex";
  write_payload_file(
      plugin / ".codex-plugin" / "plugin.json",
      "{\"name\": \"tamrel-codex\", \"version\": \"0.1.0\", \"description\": \"Tamrel\"}\n");
  write_payload_file(plugin / ".mcp.json",
                     "{\"mcpServers\": {\"tamrel\": {\"command\": \"tamrel\"}}}\n");
}

}  // namespace tamrel::testing
