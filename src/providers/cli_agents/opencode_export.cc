/*
 * Runs the chosen OpenCode program and turns what it exports into checked results. Every run takes
 * its options from opencode_process_options; exports additionally send standard output to a file.
 * The read_ functions work on a finished run, so one export can serve both the session lookup and
 * the prompt proof, while export_opencode_session and count_exact_opencode_prompts do the run and
 * the reading in one call. Failures come back as flags and error text in the result, and callers
 * must look at those before using the other fields. The evidence functions flatten results into
 * key=value text.
 */
#include "providers/cli_agents/opencode_export.h"

#include <algorithm>
#include <map>

#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

const char* flag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// One instance for the whole process, handed out by mutable reference: a changed field applies to
// every later run that reads it.
OpenCodeTimeouts& opencode_timeouts() {
  static OpenCodeTimeouts timeouts;
  return timeouts;
}

// "opencode_cli:session:ses_1" gives "ses_1". The prefix with nothing after it gives an empty
// text, the same as a wrong prefix, and the id checks below refuse both.
std::string opencode_session_id_from_provider_session_id(const std::string& provider_session_id) {
  std::string text = trim_ascii(provider_session_id);
  const std::string prefix = kOpenCodeSessionPrefix;
  if (text.size() < prefix.size() || !text.starts_with(prefix)) return {};
  return trim_ascii(text.substr(prefix.size()));
}

bool is_safe_opencode_session_id(const std::string& raw_id) {
  if (raw_id.empty() || raw_id.size() > kOpenCodeSessionIdMaxBytes) return false;
  // Explicit ranges instead of isalnum keep the rule independent of the locale and refuse every
  // non-ASCII byte.
  return std::all_of(raw_id.begin(), raw_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_usable_opencode_session_id(const std::string& raw_id) {
  // The order matters: the first check refuses an empty id, and front() on an empty string would
  // be undefined.
  return is_safe_opencode_session_id(raw_id) && raw_id.front() != '-';
}

namespace {

// The shared settings of all runs in this file, so that a run, an export and a proof are held to
// the same process limits.
BoundedProcessOptions opencode_process_options(
    const OpenCodeExecutable& executable, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment_overrides,
    const fs::path& working_folder, std::int64_t timeout_ms, std::uint64_t output_limit,
    std::stop_token stop_token, const std::string& input) {
  BoundedProcessOptions options;
  options.executable = executable.executable_path;
  options.expected_executable = executable.executable_path;
  options.arguments = arguments;
  options.environment_overrides = environment_overrides;
  options.working_directory = working_folder;
  options.timeout_ms = timeout_ms;
  // A caller can lower the output limit but not raise it: a request for 2000000 is cut to 1048576.
  options.output_limit = std::min(output_limit, kOpenCodeOutputLimit);
  // One level below the current depth, which is the OpenCode process itself.
  options.depth_limit = opencode_depth_limit(1);
  options.launch_budget = 8;
  options.active_process_limit = 8;
  options.stop_token = std::move(stop_token);
  // The prompt travels as standard input rather than as an argument, so it is not subject to
  // argument length limits or option parsing.
  options.initial_input = input;
  // OpenCode passes its environment to the MCP server it starts.
  options.pass_depth = false;
  return options;
}

}  // namespace

BoundedProcessResult run_opencode_process(
    const OpenCodeExecutable& executable, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment_overrides,
    const fs::path& working_folder, std::int64_t timeout_ms, std::uint64_t output_limit,
    std::stop_token stop_token, const std::string& input) {
  return run_bounded_process_timed(
      opencode_process_options(executable, arguments, environment_overrides, working_folder,
                               timeout_ms, output_limit, std::move(stop_token), input));
}

// Passes no environment overrides and a default stop token, which never requests a stop, so an
// export is ended from here only by its timeout or limits. The id is placed as an argument
// unchanged; callers trim and check it first.
BoundedProcessResult run_opencode_export(const OpenCodeExecutable& executable,
                                         const std::string& session_id,
                                         const fs::path& working_folder, std::int64_t timeout_ms) {
  BoundedProcessOptions options =
      opencode_process_options(executable, {"export", session_id}, {}, working_folder, timeout_ms,
                               kOpenCodeOutputLimit, {}, {});
  // OpenCode makes its standard output non-blocking and exits with the rest unwritten when a
  // pipe is full: the document goes to a file, read after the exit.
  options.standard_output_to_file = true;
  return run_bounded_process_timed(options);
}

// Accepts an export only if its info object carries the expected id. The id, title and directory
// are filled in before that comparison, so a refused session can still hold values: valid decides,
// not a non-empty id.
OpenCodeSession check_opencode_export_text(const std::string& output,
                                           const std::string& expected_session_id) {
  OpenCodeSession session;
  std::string expected = trim_ascii(expected_session_id);
  // Without this an export lacking an id could equal an empty expectation and pass.
  if (expected.empty()) {
    session.error = "expected OpenCode session id was empty";
    return session;
  }
  std::map<std::string, std::string> document = json_object_to_string_map(output);
  auto info = document.find("info");
  if (info == document.end()) {
    session.error = "OpenCode exact session export did not contain info";
    return session;
  }
  session.id = trim_ascii(json_string_field(info->second, "id"));
  session.title = trim_ascii(json_string_field(info->second, "title"));
  session.directory = path_from_utf8(trim_ascii(json_string_field(info->second, "directory")));
  if (session.id != expected) {
    session.error = "OpenCode exact session export returned a different session id";
    return session;
  }
  // Title and directory are not required here and may be empty; a caller that needs a folder has
  // to check it.
  session.valid = true;
  return session;
}

OpenCodeSessionExport export_opencode_session(const OpenCodeExecutable& executable,
                                              const std::string& session_id) {
  return read_opencode_session_export(
      run_opencode_export(executable, trim_ascii(session_id), {}, opencode_timeouts().export_ms),
      session_id);
}

// Separates "no answer" from "answered, but no session". lookup_completed stays false when the run
// timed out, overflowed, was cancelled or did not start, since nothing was learned about the
// session. Once the program ran to its end it is true, even for a failing exit: exit code 1 gives
// lookup_completed with no session and an error.
OpenCodeSessionExport read_opencode_session_export(const BoundedProcessResult& run,
                                                   const std::string& session_id) {
  OpenCodeSessionExport exported;
  std::string id = trim_ascii(session_id);
  // These cases are tested before the exit code, so that a run that was stopped is reported by its
  // cause and not as a plain failure.
  if (run.timed_out) {
    exported.error = "OpenCode exact session export timed out";
  } else if (run.output_limit_exceeded) {
    exported.error = "OpenCode exact session export exceeded the output limit";
  } else if (run.cancelled) {
    exported.error = "OpenCode exact session export was cancelled";
  } else if (run.exit_code < 0) {
    exported.error =
        "OpenCode exact session export could not be started: " + opencode_run_evidence(run);
  } else {
    exported.lookup_completed = true;
    if (!bounded_process_succeeded(run)) {
      exported.error = "OpenCode exact session export failed: " + opencode_run_evidence(run) +
                       " output=" + one_line_excerpt(run.output, kOpenCodeExcerptLimit);
    } else {
      // OpenCode announces the export on standard error; the document is standard output.
      OpenCodeSession checked = check_opencode_export_text(run.standard_output, id);
      if (checked.valid) {
        exported.session = OpenCodeExportedSession{checked.id, checked.title, checked.directory};
      } else {
        exported.error = checked.error;
      }
    }
  }
  return exported;
}

// Uses the longer proof_ms, 30 s by default against 10 s for a lookup. The export is fresh, so it
// shows the session as it is after any run that ended before this call.
OpenCodePromptProof count_exact_opencode_prompts(const OpenCodeExecutable& executable,
                                                 const std::string& session_id,
                                                 const std::string& prompt,
                                                 const fs::path& working_folder) {
  return read_opencode_prompt_proof(
      run_opencode_export(executable, session_id, working_folder, opencode_timeouts().proof_ms),
      session_id, prompt);
}

// Counts the user text parts equal to the prompt. The three findings are independent: counting
// goes on when the id did not match, so a caller must require export_succeeded and
// session_id_matched before trusting the count.
OpenCodePromptProof read_opencode_prompt_proof(const BoundedProcessResult& run,
                                               const std::string& session_id,
                                               const std::string& prompt) {
  OpenCodePromptProof proof;
  proof.output_excerpt = one_line_excerpt(run.output, kOpenCodeExcerptLimit);
  if (!bounded_process_succeeded(run)) return proof;
  proof.export_succeeded = true;
  std::map<std::string, std::string> document = json_object_to_string_map(run.standard_output);
  std::string expected = trim_ascii(session_id);
  auto info = document.find("info");
  // Asks for the key itself before comparing, so an info object without an id is not a match for
  // an empty expected id. Only if this fails is an id at the top level of the document tried.
  if (info != document.end() && json_object_to_string_map(info->second).contains("id") &&
      trim_ascii(json_string_field(info->second, "id")) == expected) {
    proof.session_id_matched = true;
  } else if (document.contains("id") && trim_ascii(document["id"]) == expected) {
    proof.session_id_matched = true;
  }
  auto messages = document.find("messages");
  // An export without messages is still a successful one; the count simply stays 0.
  if (messages == document.end()) return proof;
  for (const std::string& message_text : split_json_array_objects(messages->second)) {
    std::map<std::string, std::string> message = json_object_to_string_map(message_text);
    auto message_info = message.find("info");
    if (message_info == message.end()) continue;
    // Only user messages count; an assistant that quotes the prompt back must not serve as proof
    // of delivery.
    if (to_lower_ascii(trim_ascii(json_string_field(message_info->second, "role"))) != "user") {
      continue;
    }
    auto parts = message.find("parts");
    if (parts == message.end()) continue;
    for (const std::string& part : split_json_array_objects(parts->second)) {
      if (to_lower_ascii(trim_ascii(json_string_field(part, "type"))) != "text") continue;
      std::string text = json_string_field(part, "text");
      // Keeps the largest single part, not the sum: parts of 10 and 40 bytes give 40. For a
      // 5000-byte prompt that arrived cut, this shows how much got through.
      proof.observed_user_text_bytes =
          std::max<std::uint64_t>(proof.observed_user_text_bytes, text.size());
      // Byte-for-byte and per part, without trimming: a changed line ending or a prompt spread
      // over two parts does not count.
      if (text == prompt) ++proof.exact_prompt_count;
    }
  }
  return proof;
}

// Leading white space is skipped because the array reader is given the position at which the array
// begins.
std::vector<std::string> split_json_array_objects(const std::string& text) {
  std::size_t open = 0;
  while (open < text.size() && is_ascii_space(text[open])) ++open;
  return json_array_object_texts(text, open);
}

std::vector<std::string> extract_json_objects(const std::string& text) {
  std::vector<std::string> objects;
  std::size_t i = 0;
  while ((i = text.find('{', i)) != std::string::npos) {
    const std::size_t end = json_value_end(text, i);
    if (end == std::string::npos) break;
    objects.push_back(text.substr(i, end - i));
    // Jumps past the whole object, so nested ones are not listed separately: 'x {"a":{"b":1}} y
    // {"c":2}' gives two texts. An object that is never closed ends the search, and those found
    // before it are kept.
    i = end;
  }
  return objects;
}

std::string opencode_launcher_evidence(const OpenCodeExecutable& executable) {
  return "launcher=direct_native_executable executable=" +
         path_to_utf8(executable.executable_path) +
         " source=" + path_to_utf8(executable.source_path) + " version=" + executable.version_text +
         " size_bytes=" + std::to_string(executable.file_size);
}

// cleanup_succeeded reports tree_termination_confirmed, which is separate from the exit code.
std::string opencode_run_evidence(const BoundedProcessResult& result) {
  return "exit_code=" + std::to_string(result.exit_code) + " timed_out=" + flag(result.timed_out) +
         " cancelled=" + flag(result.cancelled) +
         " output_limit_exceeded=" + flag(result.output_limit_exceeded) +
         " cleanup_succeeded=" + flag(result.tree_termination_confirmed) + " error=" + result.error;
}

// The two byte counts help to read a count of 0: a smaller observed size suggests a cut prompt, an
// equal one suggests altered text.
std::string opencode_prompt_proof_evidence(const OpenCodePromptProof& proof,
                                           std::uint64_t expected_prompt_bytes) {
  return std::string("export_succeeded=") + flag(proof.export_succeeded) +
         " session_id_matched=" + flag(proof.session_id_matched) +
         " exact_prompt_count=" + std::to_string(proof.exact_prompt_count) +
         " expected_prompt_bytes=" + std::to_string(expected_prompt_bytes) +
         " observed_user_text_bytes=" + std::to_string(proof.observed_user_text_bytes);
}

}  // namespace tamrel
