/*
 * Starts "codex app-server" as a child with three pipes and exchanges one JSON message per line
 * with it. A caller starts the client, initializes it, writes requests and waits for the response
 * with the matching id, then ends with finish_codex_app_server or terminate_codex_app_server. All
 * state lives in CodexAppServerClient: bytes of an unfinished line wait in `pending_output`, and
 * whole lines that arrived behind an answer wait in `unread_lines` for the next read. Nothing here
 * locks the client.
 */
#include "providers/codex_cursor/codex_app_server.h"

#include <thread>

#include "foundation/bounded_process.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/wait.h"
#include "providers/codex_cursor/codex_executable.h"
#include "providers/codex_cursor/codex_tamrel_server.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;

// Takes what is in the pipe now and returns; an empty pipe, end of output and a failed read all
// end the loop alike. The descriptor must be nonblocking, or the last read would hang until the
// child writes again.
void drain(int fd, std::string& out) {
  if (fd < 0) return;
  char buffer[kReadChunk];
  for (;;) {
    platform::IoResult got = platform::read_some(fd, buffer, sizeof buffer);
    if (got.error || got.bytes == 0) return;
    out.append(buffer, got.bytes);
  }
}

// Setting the pid to -1 after the reap keeps a later call from signalling or reaping a number the
// system may have given to another process.
void collect(CodexAppServerClient& client) {
  if (client.pid > 0) platform::reap(client.pid, true);
  client.pid = -1;
}

}  // namespace

bool start_codex_app_server(const std::string& executable, CodexAppServerClient& client,
                            std::string& error) {
  platform::PipeEnds input, output, errors;
  for (platform::PipeEnds* ends : {&input, &output, &errors}) {
    if (int code = platform::make_pipe(*ends)) {
      error = "failed to create Codex app-server stdio pipes error=" + std::to_string(code);
      return false;
    }
  }
  // Writing to a pipe whose reader has gone raises a signal that ends the process by default. With
  // it blocked, write_app_server_line gets an error to report instead.
  platform::block_broken_pipe_signal();
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = {"-c", "service_tier=fast"};
  for (std::string& option : codex_tamrel_server_options()) {
    request.arguments.push_back(std::move(option));
  }
  request.arguments.push_back("app-server");
  // Without Tamrel's nesting depth: Codex passes its environment to the MCP server it starts.
  request.environment = build_child_environment_block(0, {}, false);
  request.stdin_fd = input.read_end.get();
  request.stdout_fd = output.write_end.get();
  request.stderr_fd = errors.write_end.get();
  platform::SpawnOutcome started = platform::spawn(request);
  // The child's ends close here whether or not it started.
  input.read_end.reset();
  // If this process kept a write end open, reading the pipe would not reach end of file after the
  // child's exit.
  output.write_end.reset();
  errors.write_end.reset();
  if (started.pid <= 0 || started.error != 0) {
    if (started.pid > 0) platform::reap(started.pid, true);
    error = "failed to start codex app-server process error=" + std::to_string(started.error);
    return false;
  }
  // The client is filled in once the start has succeeded; on the failures above it is left as it
  // was.
  client.pid = started.pid;
  client.process = platform::PidHandle::open(started.pid);
  client.input = std::move(input.write_end);
  client.output = std::move(output.read_end);
  client.errors = std::move(errors.read_end);
  // read_app_server_lines depends on these two being nonblocking. The input pipe is left as it is.
  platform::set_nonblocking(client.output.get());
  platform::set_nonblocking(client.errors.get());
  return true;
}

bool write_app_server_line(CodexAppServerClient& client, const std::string& message,
                           std::string& error) {
  if (!client.input.valid()) {
    error = "Codex app-server stdin is not available";
    return false;
  }
  // The newline ends the message, so `message` must not contain one itself.
  const std::string line = message + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    platform::IoResult put =
        platform::write_some(client.input.get(), line.data() + written, line.size() - written);
    // A pipe may take part of the line: if 6 of 10 bytes go through, the next round sends the
    // remaining 4. Zero bytes count as a failure, since the loop would otherwise not advance.
    if (put.error || put.bytes == 0) {
      error = "failed to write Codex app-server request error=" + std::to_string(put.error.code);
      return false;
    }
    written += put.bytes;
  }
  return true;
}

std::vector<std::string> read_app_server_lines(CodexAppServerClient& client) {
  drain(client.output.get(), client.pending_output);
  // Error output is drained on every read too; a full pipe there would block the child and hold
  // back its answers.
  drain(client.errors.get(), client.error_text);
  // Lines kept from an earlier read come first, which preserves the order of arrival. They are
  // already in the transcript and are not added again.
  std::vector<std::string> lines = std::move(client.unread_lines);
  client.unread_lines.clear();
  std::size_t end;
  // Text after the last newline stays for the next read: "{a}" and a newline followed by "{b"
  // yields "{a}" and keeps "{b".
  while ((end = client.pending_output.find('\n')) != std::string::npos) {
    std::string line = trim_ascii(client.pending_output.substr(0, end));
    client.pending_output.erase(0, end + 1);
    if (line.empty()) continue;
    client.output_transcript += line + "\n";
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// The line's document when its top-level "id" is the number `id`.
std::optional<nlohmann::json> response_document(const std::string& line, int id) {
  std::optional<nlohmann::json> document = parse_untrusted_json(line);
  if (!document || !document->is_object()) return std::nullopt;
  auto found = document->find("id");
  // The id must be an integer in the JSON, so a response with "id": "1" does not match 1.
  if (found == document->end() || !found->is_number_integer() || found->get<int64_t>() != id)
    return std::nullopt;
  return document;
}

}  // namespace

bool line_has_response_id(const std::string& line, int id) {
  return response_document(line, id).has_value();
}

// A line with a "result" is no error whatever else it holds, and neither is one whose "error" is
// null.
bool is_app_server_error_line(const std::string& line) {
  // Read as JSON: an "error" or "result" inside a message text is no member of the answer.
  const nlohmann::json document = parse_untrusted_json_or_null(trim_ascii(line));
  if (!document.is_object() || document.contains("result")) return false;
  const auto error = document.find("error");
  return error != document.end() && !error->is_null();
}

namespace {

// The answer among `lines`: 1 success, -1 error response, 0 none. Lines before it are dropped;
// those behind it (a turn's first notifications) stay for the next read.
int find_answer(CodexAppServerClient& client, std::vector<std::string> lines, int id,
                std::string& response, std::string& error, nlohmann::json* document) {
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string& line = lines[at];
    std::optional<nlohmann::json> answer = response_document(line, id);
    if (!answer) continue;
    // Done before the error check, so the lines behind the answer are kept after an error response
    // as well.
    client.unread_lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, lines.end());
    response = line;
    if (document != nullptr) *document = std::move(*answer);
    if (is_app_server_error_line(line)) {
      error = "Codex app-server returned error response id=" + std::to_string(id) + ": " + line;
      return -1;
    }
    return 1;
  }
  // With no answer among them all these lines are dropped here; the transcript still has them.
  return 0;
}

}  // namespace

// Alternates between reading the pipes and waiting a short slice for the child to end. The wait
// watches the process and not its output, so an answer is noticed on the next round. A deadline
// already past fails before anything is read.
bool wait_app_server_response(CodexAppServerClient& client, int id, Clock::time_point deadline,
                              std::string& response, std::string& error, nlohmann::json* document) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      error = "timed out waiting for Codex app-server response id=" + std::to_string(id);
      return false;
    }
    if (int answer =
            find_answer(client, read_app_server_lines(client), id, response, error, document)) {
      return answer > 0;
    }
    const auto left = deadline - Clock::now();
    // With less than one full poll left, the shorter one is used, so the wait does not run a full
    // poll past the deadline.
    const auto slice = left < kCodexAppServerPoll ? kCodexAppServerShortPoll : kCodexAppServerPoll;
    platform::WaitResult waited;
    if (client.process.valid()) {
      waited = platform::wait_fd(client.process.fd(), platform::WaitFor::readable,
                                 static_cast<int>(slice.count()), nullptr);
    } else {
      // No process handle from the kernel: look at the child's status instead.
      std::this_thread::sleep_for(slice);
      waited.outcome = platform::exited_code(client.pid) ? platform::WaitOutcome::ready
                                                         : platform::WaitOutcome::timed_out;
    }
    if (waited.outcome == platform::WaitOutcome::timed_out) continue;
    if (waited.outcome == platform::WaitOutcome::ready) {
      // The child ended; what it wrote before is still in the pipes.
      if (int answer =
              find_answer(client, read_app_server_lines(client), id, response, error, document)) {
        return answer > 0;
      }
      error = "Codex app-server exited before response id=" + std::to_string(id);
      return false;
    }
    error = "failed while waiting for Codex app-server process error=" +
            std::to_string(waited.error.code);
    return false;
  }
}

// False also when there is no process handle, so it does not prove that the child is still
// running.
bool wait_app_server_exit(CodexAppServerClient& client, std::chrono::milliseconds limit) {
  if (!client.process.valid()) return false;
  return platform::wait_fd(client.process.fd(), platform::WaitFor::readable,
                           static_cast<int>(limit.count()), nullptr)
             .outcome == platform::WaitOutcome::ready;
}

// Does nothing for a client without a child, so it can be called twice. The pipe ends stay open,
// and output already written can still be read afterwards.
void terminate_codex_app_server(CodexAppServerClient& client) {
  if (client.pid <= 0) return;
  platform::kill_tree(client.pid, static_cast<int>(kCodexAppServerExitWait.count()));
  collect(client);
}

std::vector<std::string> finish_codex_app_server(CodexAppServerClient& client,
                                                 const CodexAppServerTimings& timings) {
  // Closing the child's stdin tells it that no more requests will come. It then has `settle` to
  // write its last lines, which are read before a child that is still running gets killed. The
  // returned lines begin with those left over from the last wait.
  client.input.reset();
  std::this_thread::sleep_for(timings.settle);
  std::vector<std::string> lines = read_app_server_lines(client);
  if (client.pid > 0 && client.process.running()) {
    platform::kill_tree(client.pid, static_cast<int>(timings.exit_wait.count()));
  }
  collect(client);
  return lines;
}

bool initialize_codex_app_server(CodexAppServerClient& client, Clock::time_point deadline,
                                 std::string& error) {
  std::string response;
  // The order is fixed: the second message goes out after the response with id 1 has arrived. The
  // first step that fails skips the rest and leaves its reason in `error`; stopping the child is
  // then up to the caller.
  return write_app_server_line(client, kCodexAppServerInitialize, error) &&
         wait_app_server_response(client, 1, deadline, response, error) &&
         write_app_server_line(client, kCodexAppServerInitialized, error);
}

}  // namespace tamrel
