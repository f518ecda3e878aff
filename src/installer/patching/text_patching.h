// Whole-file text edits of provider bundles that can run twice: literal counts, a snippet
// appended once under its marker, one exact replacement that refuses mixed old and new states,
// and excerpts around known anchors logged before a refusal, so an unknown build can be
// diagnosed from the helper log alone. Nothing is written before every check has passed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "installer/core/helper_log.h"
#include "installer/patching/bundle_expressions.h"

namespace tamrel {

// Non-overlapping occurrences from left to right; an empty needle counts 0.
std::uint64_t count_occurrences(std::string_view text, std::string_view needle);

// Appends the snippet (each part ending in a line feed) unless the marker occurs once; an
// empty marker always appends. Throws "expected zero or one marker match for ..." on two or
// more.
void append_marked_snippet(const std::filesystem::path& path, std::string_view marker,
                           std::string_view snippet, std::string_view label,
                           InstallerHelperLog& log);

// Replaces the one occurrence of `old_text` by `new_text`; the new text alone once is
// "ALREADY PATCHED", neither on an optional call "OPTIONAL PATCH NOT NEEDED". Every other count
// logs excerpts and throws.
void apply_exact_replacement(const std::filesystem::path& path, std::string_view old_text,
                             std::string_view new_text, std::string_view label, bool optional,
                             InstallerHelperLog& log);
// The same on a text already read from `path` (named in the log and the errors); true when the
// text changed. Several patches of one large file then share one read and one publish.
bool apply_exact_replacement_to(std::string& text, const std::filesystem::path& path,
                                std::string_view old_text, std::string_view new_text,
                                std::string_view label, bool optional, InstallerHelperLog& log);

// Group 1 of the first match; throws "patch parser could not derive <what>".
std::string capture_first_group(std::string_view text, const BundleExpression& expression,
                                std::string_view what);

std::vector<std::string> snippet_anchors_for_label(std::string_view label);

// Up to three excerpts of 500 bytes either side of each anchor, then a line for an anchor that
// is missing or was found more than three times.
void log_patch_snippets(const std::filesystem::path& path, std::string_view label,
                        std::string_view text, const std::vector<std::string>& anchors,
                        InstallerHelperLog& log);

}  // namespace tamrel
