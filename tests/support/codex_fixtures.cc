/*
 * Plays the Codex desktop app on a local socket from a single thread. run() opens the listener and
 * accepts one client at a time, and serve() reads that client's frames, records each one and
 * answers the requests. The record is shared with the test under a mutex, so received() and
 * methods() may be called while the fake is serving. finish() joins the thread first and so
 * returns the complete record.
 */
#include "support/codex_fixtures.h"

#include <fstream>
#include <sstream>

#include "foundation/json_text.h"
#include "providers/codex_cursor/codex_desktop_ipc.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

namespace fs = std::filesystem;

namespace {

// Bounds each accept and each pause between looks at the file, so an idle fake notices stop_ after
// about 50 ms.
constexpr std::chrono::milliseconds kAcceptSlice{50};

bool file_holds(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

}  // namespace

FakeCodexDesktop::FakeCodexDesktop(fs::path path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {
  // Listening before the constructor returns, so the test's first connect finds the app.
  if (options_.listen_after_file.empty()) listening_ = !server_.listen(path_);
  // Started last, because run() reads the options and listening_ without a lock. If listening
  // failed above, the thread ends at once.
  thread_ = std::thread([this] { run(); });
}

FakeCodexDesktop::~FakeCodexDesktop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeCodexDesktop::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// stop_ is not looked at inside serve(), so this blocks until the current client hangs up or its
// connection's deadline passes. A test closes its client first.
std::vector<std::string> FakeCodexDesktop::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return received();
}

std::vector<std::string> FakeCodexDesktop::methods() const {
  std::vector<std::string> methods;
  for (const std::string& frame : received()) {
    if (json_string_field(frame, "type") == "request") {
      methods.push_back(json_string_field(frame, "method"));
    }
  }
  return methods;
}

// The announced length is independent of the body, so a test can build frames that lie about their
// size. The low byte goes first: 258 becomes the bytes 2, 1, 0, 0.
std::string FakeCodexDesktop::frame_bytes(std::uint32_t announced, const std::string& body) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((announced >> shift) & 0xff));
  }
  return bytes + body;
}

void FakeCodexDesktop::run() {
  if (!options_.listen_after_file.empty()) {
    while (!stop_ && !file_holds(options_.listen_after_file, options_.listen_after_text)) {
      std::this_thread::sleep_for(kAcceptSlice);
    }
    if (stop_) return;
    listening_ = !server_.listen(path_);
  }
  if (!listening_) return;
  while (!stop_) {
    platform::LocalSocket socket;
    // An accept that fails or runs out of time gives an error, and the loop goes back to look at
    // stop_.
    if (server_.accept(std::chrono::steady_clock::now() + kAcceptSlice, socket)) continue;
    serve(std::move(socket));
  }
}

void FakeCodexDesktop::serve(platform::LocalSocket socket) {
  CodexDesktopIpcClient peer;
  // Filling in the provider's own client structure lets the fake use the provider's frame reader
  // and writer. A change to them therefore changes both ends of the test.
  peer.socket = std::move(socket);
  peer.connected = true;
  // Set once for the whole connection and not renewed by a frame, so a long exchange has to fit
  // into it too.
  const auto deadline = std::chrono::steady_clock::now() + kFakeDesktopConnectionBound;
  std::string frame;
  std::string error;
  while (read_ipc_frame(peer, frame, deadline, error)) {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(frame);
    }
    // Other frames, such as a client's reply to the discovery question, are recorded but get no
    // answer.
    if (json_string_field(frame, "type") != "request") continue;
    const std::string method = json_string_field(frame, "method");
    const std::string id = json_string_field(frame, "requestId");
    if (options_.raw_reply) {
      const std::string raw = options_.raw_reply(method);
      // Empty bytes mean that this method is not overridden, and the scripted answer below is
      // sent.
      if (!raw.empty()) {
        peer.socket.write_exact(raw.data(), raw.size(), deadline);
        continue;
      }
    }
    if (options_.ask_client_discovery) {
      write_ipc_frame(
          peer,
          R"({"type":"client-discovery-request","requestId":"d1","discoveryId":"x","method":"m"})",
          error, deadline);
      // This stray response says "error", so a client that takes it for its own without comparing
      // request ids shows a wrong result.
      write_ipc_frame(peer, R"({"type":"response","requestId":"other","resultType":"error"})",
                      error, deadline);
    }
    auto found = options_.results.find(method);
    const std::string result = found == options_.results.end() ? "success" : found->second;
    const std::string answered = options_.answer_without_id ? "" : ",\"requestId\":\"" + id + "\"";
    write_ipc_frame(peer,
                    "{\"type\":\"response\"" + answered + ",\"resultType\":\"" + result +
                        "\",\"method\":\"" + method + "\"}",
                    error, deadline);
  }
}

// Installing again into the same folder replaces the program. With an empty version_text, a
// version.txt from an earlier call stays as it was.
fs::path install_fake_codex(const fs::path& folder, const std::string& version_text) {
  fs::create_directories(folder);
  const fs::path program = folder / "codex";
  fs::copy_file(fixture_program("fake_codex"), program, fs::copy_options::overwrite_existing);
  if (!version_text.empty()) write_file(folder / "version.txt", version_text);
  return program;
}

}  // namespace tamrel::testing
