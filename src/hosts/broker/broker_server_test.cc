#include "hosts/broker/broker_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/state_paths.h"
#include "platform/testing/platform_overrides.h"
#include "support/api_env.h"
#include "support/json_lines.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using testing::events_of_type;
using testing::read_file;

// Any nonzero value would pass the session check; this one reappears as the text "1000" in the
// start and stop events.
constexpr uid_t kSession = 1000;

// A broker of this process on its own thread.
class RunningBroker {
 public:
  // Returns once the broker has logged its start, has ended, or 20 s have passed. None of these is
  // reported as a failure, so a test that needs a live broker checks done() itself.
  explicit RunningBroker(UserBrokerOptions options) {
    // Counted before the thread starts: a second broker in the same test appends to the same log,
    // and only a line beyond this count is its own.
    const std::size_t started = started_lines();
    // The options are captured by value, so changing the fixture's copy later affects the next
    // broker, not this one.
    thread_ = std::thread([this, options] {
      exit_code_ = run_user_broker(stop_.get_token(), options);
      done_ = true;
    });
    // The start event is written after the socket is listening, so a client can connect as soon as
    // it shows. Watching done_ too keeps a broker that refuses to start from costing the full 20
    // s.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !done_ && started_lines() == started && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
  }
  // Destroying a thread that is still joinable would terminate the process, so an early return
  // from a failed ASSERT must also pass through here.
  ~RunningBroker() { stop(); }
  // Its exit code once it has ended (on its own, or asked to here).
  int stop() {
    request_stop();
    return join();
  }
  void request_stop() { stop_.request_stop(); }
  // Asks for nothing, so it blocks until the broker ends for another reason, such as a signal.
  // exit_code_ is a plain int and is read only after the join; a later call returns the same code.
  int join() {
    if (thread_.joinable()) thread_.join();
    return exit_code_;
  }
  bool done() const { return done_; }

 private:
  static std::size_t started_lines() {
    return events_of_type(events_log_path(), "a2a_user_broker_started").size();
  }
  std::stop_source stop_;
  // Assigned in the constructor's body, not its initialiser list: the thread writes done_ and
  // exit_code_, which are declared below and must be initialised first.
  std::thread thread_;
  // Atomic because the test thread polls it while the broker's thread sets it.
  std::atomic<bool> done_{false};
  int exit_code_ = -1;
};

// Members are initialised in order and depend on it: socket needs env, and the override and router
// lambdas reach back into the fixture. A RunningBroker is a local of the test body, so it is
// joined before any of these go away.
class UserBrokerServer : public ::testing::Test {
 protected:
  testing::ApiTestEnv env;
  std::filesystem::path socket = env.dir / "broker.sock";
  // Read on the broker's thread through the overrides; 0 stands for root and makes start-up end
  // with code 10.
  std::atomic<uid_t> own_session{kSession};
  // The uid that counts as the machine service. It starts as this process's own, so test clients
  // are accepted; setting it to geteuid() + 1 turns the same clients into rejected callers.
  std::atomic<uid_t> system_uid{::geteuid()};
  // Filled by position, so the order of the lambdas must match the struct. Those that load an
  // atomic do so on each call, which lets a test change the answer while a broker runs.
  platform::testing::ScopedUserBroker overrides{
      platform::UserBrokerOverrides{[] { return std::vector<uid_t>{::geteuid()}; },
                                    [this](uid_t) { return socket; },
                                    [] { return std::optional(current_executable_path()); },
                                    [this] { return own_session.load(); },
                                    [this] { return system_uid.load(); },
                                    [] { return true; },
                                    [] { return std::optional<uid_t>(::geteuid()); },
                                    {}}};
  std::atomic<int> routed{0};
  // This and seen_request are written by a worker without a lock. That holds as long as requests
  // using this router run one at a time and the test has received the reply before looking.
  A2aServerOptions seen_options;
  HttpRequest seen_request;
  // The 10 s bounds lie below the 20 s that the test clients wait, so a stuck step ends on the
  // broker's side first. Worker, queue and reading limits keep their defaults.
  UserBrokerOptions options = [this] {
    UserBrokerOptions o;
    o.connect_slice = 50ms;
    o.request_read = 10s;
    o.reply = 10s;
    // The request body picks the outcome: "throw" fails inside the router, "not utf-8" returns a
    // byte that JSON cannot carry, so writing the response fails instead, and anything else echoes
    // the target. Status 201 and the X-Served header show that both survive the trip.
    o.router = [this](const HttpRequest& request, const A2aServerOptions& a2a, std::stop_token) {
      // Counted before the throw, so a failing request is included.
      ++routed;
      seen_request = request;
      seen_options = a2a;
      if (request.body == "throw") throw std::runtime_error("router step failed");
      HttpResponse response;
      response.status = 201;
      response.headers["X-Served"] = "yes";
      response.body = request.body == "not utf-8" ? "\xff" : "served " + request.target;
      return response;
    };
    return o;
  }();

  // The fixed principal, header and base URL are what tests later compare with the values the
  // router saw.
  static std::string envelope(const std::string& target, const std::string& body = "{}") {
    A2aPrincipal principal;
    principal.client_id = "client-1";
    principal.principal_type = "api_node";
    principal.allowed_sender = "n1 node";
    principal.allowed_node = "n1";
    principal.scopes = {"agent.send"};
    return user_broker_request_json("POST", target, {{"x-custom", "kept"}}, body, principal,
                                    "https://host:37660/a2a");
  }

  // A function that returns a value cannot use ASSERT, so a failed connect is recorded and the
  // caller still gets the unconnected socket.
  platform::LocalSocket connect() {
    platform::LocalSocket client;
    EXPECT_TRUE(platform::LocalSocket::connect(socket, client).ok());
    return client;
  }

  // One whole exchange; the response document as parsed JSON.
  nlohmann::json exchange(const std::string& request,
                          const std::string& ack = user_broker_ack_json()) {
    platform::LocalSocket client = connect();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    EXPECT_EQ(write_pipe_frame(client, request, deadline, nullptr).status, PipeIoStatus::completed);
    return finish(client, ack);
  }
  // The client's second half: read the answer, then acknowledge it. An empty ack sends nothing,
  // which leaves the broker waiting until the socket closes or its deadline passes.
  nlohmann::json finish(platform::LocalSocket& client,
                        const std::string& ack = user_broker_ack_json()) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string document;
    EXPECT_EQ(read_pipe_frame(client, document, deadline, nullptr).status, PipeIoStatus::completed);
    // Checked on the raw text, because the order of the members is lost once it is parsed.
    EXPECT_TRUE(document.starts_with(R"({"body":)")) << document;
    EXPECT_TRUE(document.ends_with(R"("version":1})")) << document;
    if (!ack.empty()) write_pipe_frame(client, ack, deadline, nullptr);
    // With exceptions off, malformed text gives a discarded value, so the caller's own checks fail
    // instead of the test being thrown out of.
    return nlohmann::json::parse(document, nullptr, false);
  }

  // The body is itself JSON held in a string, hence the second parse. Plain text such as "served
  // /next" is no object and gives "".
  static std::string error_code(const nlohmann::json& document) {
    nlohmann::json body = nlohmann::json::parse(document.value("body", ""), nullptr, false);
    return body.is_object() ? body["error"].value("code", "") : "";
  }
  // Reads the log again on each call, so a loop can poll it for lines still to come.
  std::vector<nlohmann::json> events(const std::string& type) const {
    return events_of_type(events_log_path(), type);
  }
};

// One broker takes every request here, so the success after the failures also shows that none of
// them ended it.
TEST_F(UserBrokerServer, RunsEachRequestAsTheForwardedCallerAndAnswersEveryFailure) {
  RunningBroker broker(options);
  ASSERT_FALSE(broker.done());
  ASSERT_EQ(events("a2a_user_broker_started").size(), 1u);
  EXPECT_EQ(events("a2a_user_broker_started")[0]["session_id"], "1000");
  EXPECT_EQ(events("a2a_user_broker_started")[0]["transport"], "unix_stream_socket");
  EXPECT_EQ(events("a2a_user_broker_started")[0]["polling"], "false");

  nlohmann::json served = exchange(envelope("/tasks/t1?historyLength=2"));
  EXPECT_EQ(served["status"], 201);
  EXPECT_EQ(served["body"], "served /tasks/t1?historyLength=2");
  EXPECT_EQ(served["headers"], nlohmann::json({{"X-Served", "yes"}}));
  EXPECT_EQ(seen_request.headers.at("x-custom"), "kept");
  EXPECT_EQ(seen_options.base_url, "https://host:37660/a2a");
  EXPECT_EQ(seen_options.preset_principal.client_id, "client-1");
  EXPECT_EQ(seen_options.preset_principal.principal_type, "api_node");
  EXPECT_EQ(seen_options.preset_principal.allowed_node, "n1");
  EXPECT_EQ(seen_options.tasks_file, resolve_state_root() / "a2a" / "tasks.jsonl");

  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* code;
  };
  // The first envelope is refused while it is parsed, before the router; the other two reach the
  // router and end in the same 500, one by its exception and one when the response is written.
  const Case failures[] = {
      {"an envelope without principal", R"({"version":1,"request":{"method":"POST","target":"/"}})",
       400, "TAMREL_USER_BROKER_REQUEST_INVALID"},
      {"a router step that throws", envelope("/rpc", "throw"), 500,
       "TAMREL_USER_BROKER_INTERNAL_ERROR"},
      {"a response body that is not UTF-8", envelope("/rpc", "not utf-8"), 500,
       "TAMREL_USER_BROKER_INTERNAL_ERROR"},
  };
  for (const Case& c : failures) {
    nlohmann::json answer = exchange(c.request);
    EXPECT_EQ(answer["status"], c.status) << c.name;
    EXPECT_EQ(error_code(answer), c.code) << c.name;
  }
  EXPECT_EQ(nlohmann::json::parse(exchange(failures[0].request)["body"].get<std::string>()),
            nlohmann::json::parse(R"({"error":{"code":"TAMREL_USER_BROKER_REQUEST_INVALID",
                "message":"user-broker envelope is missing request or principal"}})"));
  EXPECT_EQ(exchange(envelope("/again"))["body"], "served /again");
  // The first request, the two router failures and "/again" make 4. The envelope without principal
  // was sent twice and never got this far.
  EXPECT_EQ(routed.load(), 4);
  // Every client acknowledged (a stop could cancel the read of the last acknowledgement).
  EXPECT_TRUE(events("a2a_user_broker_response_drain_failed").empty())
      << read_file(events_log_path());

  // The stop event is written before run_user_broker returns, so it is in the log once the join is
  // done.
  EXPECT_EQ(broker.stop(), 0);
  ASSERT_EQ(events("a2a_user_broker_stopped").size(), 1u);
  EXPECT_EQ(events("a2a_user_broker_stopped")[0]["exit_code"], "0");
  EXPECT_EQ(events("a2a_user_broker_stopped")[0]["session_id"], "1000");
}

// The machine service's request in hand when the stop comes still gets its answer: the stop
// waits for it (within its bound) rather than cutting the reply.
TEST_F(UserBrokerServer, AStopLetsTheAnswerInHandGoOut) {
  // These locals are declared before the broker and so outlive it: its destructor joins the
  // workers that may still be using them.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Holds the request inside a worker until the test releases it, which fixes the moment at which
  // the stop arrives.
  options.router = [&](const HttpRequest&, const A2aServerOptions&, std::stop_token) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    HttpResponse response;
    response.status = 200;
    response.body = "answered";
    return response;
  };
  RunningBroker broker(options);
  platform::LocalSocket client = connect();
  ASSERT_EQ(
      write_pipe_frame(client, envelope("/rpc"), std::chrono::steady_clock::now() + 20s, nullptr)
          .status,
      PipeIoStatus::completed);
  {
    // A stop drops clients that are still being read or queued, so it may come only after a worker
    // has entered the router.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return entered; }));
  }
  // The broker's cancel is set from here on.
  broker.request_stop();
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // The worker counts as busy until it has read the acknowledgement sent here; the drain waits for
  // that, up to its default 25 s.
  EXPECT_EQ(finish(client)["body"], "answered");
  EXPECT_EQ(broker.join(), 0);
  EXPECT_TRUE(events("a2a_user_broker_response_drain_failed").empty())
      << read_file(events_log_path());
}

TEST_F(UserBrokerServer, BadFramesCallersAndAcknowledgementsCostOneClientOnly) {
  // Bounds the silent client's wait for a first byte, and also how long a worker waits for the
  // acknowledgement of a client that was refused.
  options.first_bytes = 300ms;
  options.request_read = 300ms;
  RunningBroker broker(options);

  // A client that sends nothing gets its answer once the read deadline passes.
  platform::LocalSocket silent = connect();
  // After 300 ms without a byte the connection is handed to a worker with its read still marked as
  // timed out, which is answered like any other bad frame.
  nlohmann::json answer = finish(silent);
  EXPECT_EQ(answer["status"], 400);
  EXPECT_EQ(error_code(answer), "TAMREL_USER_BROKER_FRAME_INVALID");
  EXPECT_EQ(nlohmann::json::parse(answer["body"].get<std::string>())["error"]["message"],
            "Invalid broker request frame.");

  // A zero length, and a length above the limit, are refused without waiting.
  for (std::uint32_t length : {0u, static_cast<std::uint32_t>(kUserBrokerMaxFrameBytes + 1)}) {
    platform::LocalSocket client = connect();
    // Lowest byte first, as the broker assembles it. One above the limit is the smallest length
    // refused for size; the limit itself would pass.
    const unsigned char prefix[4] = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    // No body follows: the answer must come from the four length bytes alone.
    ASSERT_TRUE(client.write_exact(prefix, 4, std::chrono::steady_clock::now() + 5s).ok());
    EXPECT_EQ(error_code(finish(client)), "TAMREL_USER_BROKER_FRAME_INVALID") << length;
  }

  // A caller that is not the machine service: refused, and its envelope never runs.
  system_uid = ::geteuid() + 1;
  // The broker judges the uid when it accepts a connection, so the change has to come before this
  // client connects.
  answer = exchange(envelope("/rpc"));
  EXPECT_EQ(answer["status"], 403);
  EXPECT_EQ(nlohmann::json::parse(answer["body"].get<std::string>()),
            nlohmann::json::parse(R"({"error":{"code":"TAMREL_USER_BROKER_CALLER_REJECTED",
                "message":"Only the Tamrel API service running as root may call the user broker."}})"));
  // The silent client, the two bad lengths and the rejected caller have all been answered by now,
  // and none reached the router.
  EXPECT_EQ(routed.load(), 0);
  system_uid = ::geteuid();

  // An acknowledgement with a third member, then a client that leaves without one.
  exchange(envelope("/rpc"), R"({"version":1,"type":"response_consumed","extra":0})");
  // The socket is closed when exchange returns, so the broker's read of the acknowledgement meets
  // a closed connection.
  exchange(envelope("/rpc"), "");
  EXPECT_EQ(exchange(envelope("/next"))["body"], "served /next");
  // Clients are served side by side: the two lines come once their workers have read on.
  for (int i = 0; i < 2000 && events("a2a_user_broker_response_drain_failed").size() < 2; ++i)
    std::this_thread::sleep_for(5ms);

  auto invalid = events("a2a_user_broker_response_ack_invalid");
  // Only the client with the extra member delivered an acknowledgement that could be judged; the
  // one that left sent none.
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["reason"], "unsupported or malformed user-broker response acknowledgement");
  // ... in either order.
  std::multiset<std::string> drained;
  for (const nlohmann::json& line : events("a2a_user_broker_response_drain_failed"))
    drained.insert(line.value("status", "") + " " + line.value("windows_error", ""));
  // 13 is the code the broker records for the malformed acknowledgement, 109 the one for the
  // connection closed before any came. The refused clients earlier acknowledged properly and add
  // no line.
  EXPECT_EQ(drained, (std::multiset<std::string>{"failed 13", "failed 109"}));
  EXPECT_FALSE(broker.done());
}

TEST_F(UserBrokerServer, IdleClientsOfTheSameUserDoNotHoldTheServicesRequest) {
  // Without a pool the first idle client would hold every later one until its first-bytes
  // deadline, far past the exchange's own 20 s.
  options.first_bytes = 120s;
  RunningBroker broker(options);
  std::vector<platform::LocalSocket> idle;
  // With the default of 4 workers this opens 3 connections, and the vector keeps them open. A
  // silent client waits in the serving loop's reading list and takes no worker until its deadline.
  for (std::size_t i = 0; i + 1 < kUserBrokerWorkers; ++i) idle.push_back(connect());
  EXPECT_EQ(exchange(envelope("/while-idle"))["body"], "served /while-idle");

  // More idle clients than workers and than the old listen backlog: each connect still works,
  // and an idle client gives its worker up at the first-bytes deadline.
  broker.stop();
  // The running broker has its own copy of the options, so the shorter bound needs a new one, and
  // the old one must first give up the socket and the signals.
  options.first_bytes = 200ms;
  RunningBroker short_wait(options);
  idle.clear();
  // Each silent client that reaches its deadline gets an answer and then holds a worker for at
  // most 200 ms more while its acknowledgement is awaited. Twelve over 4 workers is three rounds,
  // about 600 ms.
  for (int i = 0; i < 12; ++i) idle.push_back(connect());
  EXPECT_EQ(exchange(envelope("/after-idle"))["body"], "served /after-idle");
  EXPECT_EQ(short_wait.stop(), 0);
}

// Neighbours of the broker's own user that send nothing, or half of a frame's length, are read
// by the serving loop and never hold a worker: the machine service's request is answered well
// within its transport bound (shortened here), however long their own deadlines are.
TEST_F(UserBrokerServer, AHundredIdleAndAHundredHalfFrameNeighboursDoNotHoldTheServicesRequest) {
  options.first_bytes = 120s;
  options.request_read = 120s;
  RunningBroker broker(options);
  // While they connect, this process's uid is not the machine service's.
  system_uid = ::geteuid() + 1;
  // Two of the four length bytes: the broker cannot know the frame's size yet and has to go on
  // waiting.
  const unsigned char half_length[2] = {0x10, 0x00};
  std::vector<platform::LocalSocket> neighbours;
  // Even numbers send nothing and odd ones half a length. With the default limit of 64 being read,
  // those accepted beyond it are closed at once.
  for (int i = 0; i < 200; ++i) {
    platform::LocalSocket client;
    platform::SysError connected;
    // A full accept queue says busy for a moment; the broker takes it in.
    for (int tries = 0; tries < 500; ++tries) {
      // Only "busy" is tried again, up to 500 times 5 ms apart, or about 2.5 s for one neighbour;
      // another error ends the loop and fails the assertion below.
      connected = platform::LocalSocket::connect(socket, client);
      if (connected.kind != platform::ErrorKind::busy) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(connected.ok()) << i;
    // Past the broker's limit a neighbour is closed: its write may fail, which is the point.
    if (i % 2 == 1) (void)client.write_exact(half_length, 2, std::chrono::steady_clock::now() + 5s);
    neighbours.push_back(std::move(client));
  }
  // Neighbours already accepted keep the verdict they were given then; the request below has to
  // count as the machine service's.
  system_uid = ::geteuid();

  A2aPrincipal principal;
  principal.client_id = "client-1";
  principal.principal_type = "api_node";
  principal.scopes = {"agent.send"};
  // Uses the machine service's own client rather than the test's exchange. Its 10 s bounds are far
  // below the neighbours' 120 s, so having to wait for them would fail the call.
  UserBrokerForwardResult result =
      forward_to_user_broker("POST", "/while-crowded", {}, "{}", principal, "https://h/a2a",
                             nullptr, UserBrokerTimeouts{10s, 10s});
  ASSERT_TRUE(result.ok) << result.error_code << ": " << result.error_message;
  EXPECT_EQ(result.response.body, "served /while-crowded");
  EXPECT_EQ(routed.load(), 1);
  // The stop does not wait for clients whose frames are still arriving, so the neighbours' 120 s
  // deadlines do not delay it.
  EXPECT_EQ(broker.stop(), 0);
}

TEST_F(UserBrokerServer, ASignalWhileWaitingEndsTheBrokerNormally) {
  RunningBroker broker(options);
  ASSERT_FALSE(broker.done());
  // Raised only once the broker is known to run: without its handler in place, SIGINT would end
  // the whole test process.
  std::raise(SIGINT);
  // join and not stop, which would request the end itself and hide a signal that had no effect.
  EXPECT_EQ(broker.join(), 0);
  ASSERT_EQ(events("a2a_user_broker_stopped").size(), 1u);
  EXPECT_EQ(events("a2a_user_broker_stopped")[0]["exit_code"], "0");
  EXPECT_FALSE(std::filesystem::exists(socket));
  // The signal slot was given back: a new broker of this process can claim it.
  RunningBroker again(options);
  EXPECT_FALSE(again.done());
  EXPECT_EQ(again.stop(), 0);
}

// Binds a socket file and closes it without removing the file: what a killed broker leaves.
void leave_stale_socket(const std::filesystem::path& path) {
  // The socket is bound but never listens, so the file exists and connecting to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// The blocks run in order over one socket path and one log, and each puts back what it changed.
// Runs that should end at once are called directly on the test's thread.
TEST_F(UserBrokerServer, StartUpOutcomes) {
  {
    SCOPED_TRACE("the root account has no session of its own");
    own_session = 0;
    ::testing::internal::CaptureStderr();
    // The session is checked before the socket is bound and the log opened, so this run leaves
    // neither behind.
    EXPECT_EQ(run_user_broker({}, options), 10);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tamrel-user-broker: no user session to serve: root has no broker; start it as the "
              "user whose requests it runs\n");
    EXPECT_FALSE(std::filesystem::exists(socket));
    own_session = kSession;
  }
  {
    SCOPED_TRACE("stop already requested: nothing is logged");
    std::stop_source stopped;
    stopped.request_stop();
    // The cancel state is looked at before anything is created. The missing log also confirms that
    // the run in the block above wrote nothing.
    EXPECT_EQ(run_user_broker(stopped.get_token(), options), 0);
    EXPECT_FALSE(std::filesystem::exists(events_log_path()));
  }
  {
    SCOPED_TRACE("the console signals are held by another scope of the process");
    // Holds the process's single signal slot until the block ends; the later blocks need it free
    // again.
    auto holder = platform::create_console_cancel_scope({}, true);
    ASSERT_TRUE(holder->handler_installed);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_user_broker({}, options), 14);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tamrel-user-broker: could not set up the handling of console signals\n");
  }
  {
    SCOPED_TRACE("something else than a socket at the path");
    testing::write_file(socket, "x");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_user_broker({}, options), 12);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(socket.string() +
                                                            " is not a socket of this user"),
              std::string::npos);
    // The broker must not remove or overwrite a file that is not its socket.
    EXPECT_EQ(testing::read_file(socket), "x");
    std::filesystem::remove(socket);
  }
  {
    SCOPED_TRACE("a socket file that nobody listens on is taken over");
    leave_stale_socket(socket);
    RunningBroker broker(options);
    ASSERT_FALSE(broker.done());
    EXPECT_EQ(exchange(envelope("/taken"))["body"], "served /taken");

    SCOPED_TRACE("a second broker finds the first one serving");
    UserBrokerOptions second = options;
    // The first broker holds this process's signal slot, so with the handler on, the second would
    // end with 14 before it ever tried the socket.
    second.console_handler = false;
    EXPECT_EQ(run_user_broker({}, second), 0);
    // The second broker's exit must leave the first one's socket file in place.
    EXPECT_EQ(exchange(envelope("/still"))["body"], "served /still");
    EXPECT_EQ(broker.stop(), 0);
  }
  // Six brokers were started and only the one that took over the stale socket got as far as
  // logging; the other five returned earlier.
  EXPECT_EQ(events("a2a_user_broker_started").size(), 1u);
}

TEST_F(UserBrokerServer, TheMachineServicesClientGetsItsAnswer) {
  RunningBroker broker(options);
  A2aPrincipal principal;
  principal.client_id = "client-9";
  principal.principal_type = "api_node";
  principal.allowed_sender = "n9 node";
  principal.allowed_node = "n9";
  principal.scopes = {"task.read"};
  UserBrokerForwardResult result = forward_to_user_broker(
      "GET", "/tasks/t9?historyLength=1", {{"authorization", "Bearer secret"}, {"x-a", "1"}}, "",
      principal, "https://h/a2a", nullptr, {2s, 10s});
  ASSERT_TRUE(result.ok) << result.error_code << ": " << result.error_message;
  EXPECT_EQ(result.response.status, 201);
  EXPECT_EQ(result.response.body, "served /tasks/t9?historyLength=1");
  EXPECT_EQ(result.response.headers.at("X-Served"), "yes");
  EXPECT_EQ(seen_request.method, "GET");
  // The whole map is compared: x-a arrives, while the authorization header given to the forwarding
  // call does not reach the router.
  EXPECT_EQ(seen_request.headers, (std::map<std::string, std::string>{{"x-a", "1"}}));
  EXPECT_EQ(seen_options.preset_principal.client_id, "client-9");
  EXPECT_EQ(seen_options.preset_principal.allowed_sender, "n9 node");
  EXPECT_EQ(seen_options.preset_principal.allowed_node, "n9");
  EXPECT_EQ(seen_options.preset_principal.scopes, std::vector<std::string>{"task.read"});
  // Clients are served one after another: once the next answer is in, the acknowledgement of
  // the first one has been read.
  EXPECT_EQ(exchange(envelope("/next"))["body"], "served /next");
  EXPECT_TRUE(events("a2a_user_broker_response_drain_failed").empty())
      << read_file(events_log_path());
  EXPECT_TRUE(events("a2a_user_broker_response_ack_invalid").empty());
  EXPECT_EQ(broker.stop(), 0);
}

TEST_F(UserBrokerServer, TheRouterAnswersFromTheUsersState) {
  // An empty router makes the broker call the real A2A handler over the registry and events log of
  // the test environment.
  options.router = nullptr;
  RunningBroker broker(options);
  nlohmann::json answer = exchange(envelope(
      "/rpc", R"({"jsonrpc":"2.0","id":7,"method":"tasks/get","params":{"id":"missing"}})"));
  // The failure is reported inside the JSON-RPC body, with the request's id, while the HTTP status
  // stays 200. Only the presence of an error is checked, not its code.
  EXPECT_EQ(answer["status"], 200) << answer.dump();
  nlohmann::json body = nlohmann::json::parse(answer["body"].get<std::string>());
  EXPECT_EQ(body["id"], 7) << body.dump();
  EXPECT_TRUE(body.contains("error")) << body.dump();
  EXPECT_EQ(broker.stop(), 0);
}

}  // namespace
}  // namespace tamrel
