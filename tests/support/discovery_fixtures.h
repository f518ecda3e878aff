// Fixture builders for discovery tests: SQLite databases made at test time.
#pragma once

#include <filesystem>
#include <string>

namespace tamrel::testing {

// Creates (or extends) a SQLite database at `path` by running `sql`; throws on failure.
void discovery_sqlite_exec(const std::filesystem::path& path, const std::string& sql);

}  // namespace tamrel::testing
