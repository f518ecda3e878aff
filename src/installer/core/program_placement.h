// Puts packaged programs in place of installed ones while providers' MCP servers and services may
// still run them. Every program the installer places goes through replace_installed_program, so
// that an unverified program never replaces a working one and a kill at any moment leaves the
// old program or the new one, whole.
#pragma once

#include <filesystem>
#include <string>

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// A program of the payload and the artifact manifest that vouches for it.
struct PackagedProgram {
  std::filesystem::path source;
  std::filesystem::path manifest;
  std::string logical_name;  // its name in the manifest, "payload/tamrel.exe"
};

// The payload program of that name ("tamrel", "tamrel-relay"), checked against the payload's
// manifest under the name the package gives it.
PackagedProgram packaged_program(const InstallerLayout& layout, const std::string& program_name);

// Copies the program beside `installed_path` under a temporary name ("<name>.tmp.<32 hex>"),
// flushes it, checks its SHA-256 against the manifest and renames it over the installed file.
// An installed regular file is first linked into "retired-runtime" beside it, and that link is
// deleted once the new program is in place (or logged when it stays). Throws the messages of
// verify_program_against_manifest, or "could not copy file from <source> to <installed>:
// <system message>"; the installed file is then as it was and no temporary copy is left.
// With `record_root`, the placement is entered in that root's record (placement_record.h) as
// pending before the copy begins and as placed once the rename is done.
void replace_installed_program(const PackagedProgram& program,
                               const std::filesystem::path& installed_path, InstallerHelperLog& log,
                               const std::filesystem::path& record_root = {});

// The manifest's SHA-256 for `logical_name` ("payload/tamrel.exe"), trimmed and lower-cased;
// empty when the text has none.
std::string expected_artifact_sha256(const std::string& manifest_text,
                                     const std::string& logical_name);
// Returns the manifest's SHA-256 of `program`; throws unless the program matches the manifest's
// entry for `logical_name`: `missing_manifest_message` + the manifest path when the manifest is
// no regular file, "installer payload file missing: <program>" when the program is none,
// "Installed artifact manifest is missing <logical name> SHA256." without the entry, and
// "Installed <file name> hash does not match artifact manifest. expected=<e> actual=<a>".
std::string verify_program_against_manifest(const std::filesystem::path& program,
                                            const std::filesystem::path& manifest,
                                            const std::string& logical_name,
                                            const std::string& missing_manifest_message);

}  // namespace tamrel
