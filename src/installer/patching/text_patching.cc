/*
 * Edits text files by counting how often known strings occur and letting the counts decide between
 * changing, skipping and refusing. A second run therefore finds its own result and leaves the file
 * alone. apply_exact_replacement reads the file, leaves the decision to
 * apply_exact_replacement_to, which works in memory, and writes back only when that returns true.
 * Before a replacement is refused, excerpts around anchors chosen by the label go to the helper
 * log, and then the error is thrown.
 */
#include "installer/patching/text_patching.h"

#include <algorithm>
#include <stdexcept>

#include "installer/core/installer_files.h"

namespace tamrel {

namespace {

// Counted in bytes on each side of the anchor, so an excerpt for the ten-byte "composerId" has at
// most 1010 bytes before escaping.
constexpr std::size_t kExcerptRadius = 500;
constexpr std::size_t kExcerptsPerAnchor = 3;

// The order is the order of the log lines, and the tests rely on both the order and the count.
const std::vector<std::string>& cursor_anchor_list() {
  static const std::vector<std::string> anchors = {
      "composerId",
      "callToolForUI",
      "connectionManager.callTool",
      "openAgentById",
      "tamrelSubmitToAgent",
      "tamrelGetActiveAgentId",
      "tamrelGetAgentMetadata",
      "tamrelSubmitActiveDraft",
      "__tamrelCursorActiveDraftSubmit",
      "submitMessage",
      "submitChatMaybeAbortCurrent",
  };
  return anchors;
}

const std::vector<std::string>& agent_host_anchor_list() {
  static const std::vector<std::string> anchors = {
      "this._wrapper.session.send",
      "await this.applyMode",
      "setHostContext",
      "tamrelMeta",
  };
  return anchors;
}

// Changes only A to Z and does not depend on the locale; other bytes, including those of UTF-8
// sequences, pass through.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string labelled_path(std::string_view prefix, std::string_view label,
                          const std::filesystem::path& path) {
  return std::string(prefix) + std::string(label) + " " + path.string();
}

void log_excerpts_for(const std::filesystem::path& path, std::string_view label,
                      std::string_view text, InstallerHelperLog& log) {
  log_patch_snippets(path, label, text, snippet_anchors_for_label(label), log);
}

}  // namespace

std::uint64_t count_occurrences(std::string_view text, std::string_view needle) {
  // An empty needle is found at every position and would move the search on by zero, so the loop
  // below would never end.
  if (needle.empty()) return 0;
  std::uint64_t count = 0;
  // The search goes on behind each match, so "aa" in "aaaa" is found at 0 and 2 and counts 2, not
  // 3.
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The marker is only searched for, not added. It must therefore stand exactly once in the snippet,
// or the next run would append again or refuse.
void append_marked_snippet(const std::filesystem::path& path, std::string_view marker,
                           std::string_view snippet, std::string_view label,
                           InstallerHelperLog& log) {
  std::string text = read_text_file(path);
  if (!marker.empty()) {
    const std::uint64_t count = count_occurrences(text, marker);
    if (count == 1) {
      write_helper_log_line(log, labelled_path("ALREADY PATCHED ", label, path));
      return;
    }
    if (count >= 2) {
      throw std::runtime_error("expected zero or one marker match for " + std::string(label) +
                               " in " + path.string() +
                               " but found marker=" + std::to_string(count));
    }
  }
  // Closes an unfinished last line first: "a" plus the snippet "s M" becomes "a\ns M\n". An empty
  // file gets no blank line in front.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += snippet;
  if (!snippet.empty() && snippet.back() != '\n') text += '\n';
  write_whole_file(path, text);
  write_helper_log_line(log, labelled_path("PATCHED ", label, path));
}

void apply_exact_replacement(const std::filesystem::path& path, std::string_view old_text,
                             std::string_view new_text, std::string_view label, bool optional,
                             InstallerHelperLog& log) {
  std::string text = read_text_file(path);
  if (apply_exact_replacement_to(text, path, old_text, new_text, label, optional, log))
    write_whole_file(path, text);
}

bool apply_exact_replacement_to(std::string& text, const std::filesystem::path& path,
                                std::string_view old_text, std::string_view new_text,
                                std::string_view label, bool optional, InstallerHelperLog& log) {
  // The two counts are taken separately, so neither text may contain the other. With old "a" and
  // new "ab", a patched file counts old=1 new=1 and the next run is refused as mixed.
  const std::uint64_t old_count = count_occurrences(text, old_text);
  const std::uint64_t new_count = count_occurrences(text, new_text);
  const std::string counts =
      " old=" + std::to_string(old_count) + " new=" + std::to_string(new_count);
  if (old_count == 0 && new_count == 1) {
    write_helper_log_line(log, labelled_path("ALREADY PATCHED ", label, path));
    return false;
  }
  if (old_count == 0 && new_count == 0 && optional) {
    write_helper_log_line(log, labelled_path("OPTIONAL PATCH NOT NEEDED ", label, path));
    return false;
  }
  // This holds for optional calls too. Replacing the old text in "OLD NEW" would leave the new
  // text twice, a state that the next run could not accept.
  if (old_count >= 1 && new_count >= 1) {
    log_excerpts_for(path, label, text, log);
    throw std::runtime_error("refusing ambiguous mixed old/new patch for " + std::string(label) +
                             " in " + path.string() + counts);
  }
  if (old_count == 1 && new_count == 0) {
    // The count of one guarantees that find succeeds. Only the string in memory changes here;
    // saving it is up to the caller, who learns of the change from the return value.
    text.replace(text.find(old_text), old_text.size(), new_text);
    write_helper_log_line(log, labelled_path("PATCHED ", label, path));
    return true;
  }
  // What is left is several old texts, several new ones, or neither in a call that is not
  // optional.
  log_excerpts_for(path, label, text, log);
  throw std::runtime_error("expected exactly one old match for " + std::string(label) + " in " +
                           path.string() + " but found" + counts);
}

std::string capture_first_group(std::string_view text, const BundleExpression& expression,
                                std::string_view what) {
  const auto match = first_match(expression, text);
  // No match and an expression without groups end in the same error, so group 1 is read only when
  // there is a group.
  if (!match || match->groups.empty()) {
    throw std::runtime_error("patch parser could not derive " + std::string(what));
  }
  return match->group(1);
}

std::vector<std::string> snippet_anchors_for_label(std::string_view label) {
  const std::string lowered = ascii_lower(label);
  // Tested before "cursor", so a label with both words gets the agent host list. The search words
  // must be in lower case, since the label has been lowered. A label with neither word gets no
  // anchors, and its refusal logs no excerpts.
  if (lowered.find("normalsessionsendcontext") != std::string::npos) {
    return agent_host_anchor_list();
  }
  if (lowered.find("cursor") != std::string::npos) return cursor_anchor_list();
  return {};
}

void log_patch_snippets(const std::filesystem::path& path, std::string_view label,
                        std::string_view text, const std::vector<std::string>& anchors,
                        InstallerHelperLog& log) {
  const std::string where = "label=" + std::string(label) + " file=" + path.string();
  for (const auto& anchor : anchors) {
    if (anchor.empty()) continue;
    std::uint64_t total = 0;
    for (std::size_t at = text.find(anchor); at != std::string_view::npos;
         at = text.find(anchor, at + anchor.size()), ++total) {
      // continue still runs the loop's step, so total goes on counting past the limit and the
      // truncation line can give the real number.
      if (total >= kExcerptsPerAnchor) continue;
      // Stops the unsigned subtraction from wrapping near the start of the text: offset 100 gives
      // 0, offset 700 gives 200. The end is cut at the text's length in the same way.
      const std::size_t begin = at > kExcerptRadius ? at - kExcerptRadius : 0;
      const std::size_t end = std::min(text.size(), at + anchor.size() + kExcerptRadius);
      write_helper_log_line(
          log, "PATCH SNIPPET " + where + " anchor=" + anchor + " index=" + std::to_string(total) +
                   " offset=" + std::to_string(at) +
                   " text=" + escape_log_value(std::string(text.substr(begin, end - begin))));
    }
    if (total == 0) {
      write_helper_log_line(log, "PATCH ANCHOR MISSING " + where + " anchor=" + anchor);
    } else if (total > kExcerptsPerAnchor) {
      write_helper_log_line(log, "PATCH SNIPPET TRUNCATED " + where + " anchor=" + anchor +
                                     " total=" + std::to_string(total) +
                                     " logged=" + std::to_string(kExcerptsPerAnchor));
    }
  }
}

}  // namespace tamrel
