// Puts the packaged `tamrel` in place of the installed one while providers' MCP servers may
// still run it, and checks a packaged program against the artifact manifest before it is
// installed, so that an unverified program never replaces a working one.
#pragma once

#include <filesystem>
#include <string>

#include "installer/core/helper_log.h"

namespace tamrel {

// Moves the installed program aside into "retired-runtime" beside it, copies `source` into the
// freed name and deletes the retired file (or logs why it stays). Without an installed regular
// file it only copies. A refused move throws before anything changes; a failed copy moves the
// old program back and rethrows the copy's error.
void replace_installed_program(const std::filesystem::path& source,
                               const std::filesystem::path& installed_path,
                               InstallerHelperLog& log);

// The manifest's SHA-256 for `logical_name` ("payload/tamrel.exe"), trimmed and lower-cased;
// empty when the text has none.
std::string expected_artifact_sha256(const std::string& manifest_text,
                                     const std::string& logical_name);
// Throws unless `program` matches the manifest's entry for `logical_name`:
// `missing_manifest_message` + the manifest path when the manifest is no regular file,
// "installer payload file missing: <program>" when the program is none,
// "Installed artifact manifest is missing <logical name> SHA256." without the entry, and
// "Installed <file name> hash does not match artifact manifest. expected=<e> actual=<a>".
void verify_program_against_manifest(const std::filesystem::path& program,
                                     const std::filesystem::path& manifest,
                                     const std::string& logical_name,
                                     const std::string& missing_manifest_message);

}  // namespace tamrel
