// The examples of the README that tests run as a user would copy them, so that the README
// cannot drift from what works.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tamrel::testing {

// The README's by-hand OpenCode configuration (the indented block that registers the
// "opencode-cli" MCP server), with the README's "/home/you" replaced by `home`. Throws when the
// README has no such block or it is not JSON.
nlohmann::json readme_opencode_config(const std::filesystem::path& home);

}  // namespace tamrel::testing
