// `tamrel send` on one node reaching the built-in mailbox of another over each HTTPS transport:
// two real API servers and a relay server on loopback with TLS and the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "support/api_server_thread.h"
#include "support/json_lines.h"
#include "support/mcp_process.h"
#include "support/send_fixtures.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Starts a mailbox server B and a relay as real processes, then sends one message to B's mailbox
// under each transport setting. `machine` gives every name its own state folder below `dir`,
// `serve` keeps a server running in that environment, and `tamrel` runs a single command in it.
// Access tokens taken from the enrollment answers go into `node add`, and the sender's event log
// and B's message folder then show the route and the arrival. Both servers must be ready before
// enrollment, and the relay needs its token from B before B can be registered there.
class RemoteHttpsEndToEnd : public ::testing::Test {
 protected:
  // Members are initialized in this order: `config` is built from `dir`, and `pki` is given
  // `config`, so the three cannot be rearranged.
  testing::TempDir dir;
  fs::path config = dir / "config";
  testing::TrustedLoopbackPki pki{config};

  void SetUp() override {
    // The store lies under `config`, which each machine gets as XDG_CONFIG_HOME, so a server can
    // be told its certificate by thumbprint alone. curl needs the CA as a file instead.
    testing::install_certificate(testing::user_store_dir(config, "MY"), "server", pki.server, true);
    testing::write_file(dir / "ca.pem", pki.ca.certificate_pem());
  }

  // The environment of one machine: its own state root and machine folder, the shared
  // certificate stores.
  EnvironmentOverrides machine(const std::string& name) const {
    // For "b" this gives the state root dir/b, the machine folder dir/b-machine and the temp
    // folder dir/b-tmp. Only XDG_CONFIG_HOME is the same for all names.
    return {{"LOCALAPPDATA", (dir / name).string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"PROGRAMDATA", (dir / (name + "-machine")).string()},
            {"TEMP", (dir / (name + "-tmp")).string()},
            {"TAMREL_EXE", testing::tamrel_program().string()},
            {"PATH", testing::tamrel_program().parent_path().string() + ":/usr/bin:/bin"}};
  }

  std::unique_ptr<testing::ServerProcess> serve(const std::string& name,
                                                const std::vector<std::string>& args) {
    // The state root doubles as the output folder of the server process, and TEMP names a folder
    // that has to exist as well, so both are made before the start.
    fs::create_directories(dir / name);
    fs::create_directories(dir / (name + "-tmp"));
    testing::ServerProcessOptions options;
    options.argv = {testing::tamrel_program().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    for (const auto& [key, value] : machine(name)) options.environment.emplace_back(key, value);
    options.ready_text = "Press Ctrl+C to stop.";
    options.output_dir = dir / name;
    options.name = name;
    return std::make_unique<testing::ServerProcess>(options);
  }

  testing::CurlResult post(const std::string& url, const std::string& body,
                           const std::string& pairing_code) const {
    // With --cacert, curl checks the server's certificate against the test CA, so a server
    // presenting another certificate fails the request.
    return testing::run_curl({"--cacert", (dir / "ca.pem").string(), "-X", "POST", "-H",
                              "X-Tamrel-Pairing-Code: " + pairing_code, "--data-binary", body,
                              url});
  }

  // Mailbox message files at B whose text holds `body`.
  std::size_t messages_at_b_holding(const std::string& body) const {
    std::size_t count = 0;
    std::error_code ec;
    // The error_code form makes a folder that does not exist yet count as zero messages instead of
    // throwing, which lets callers poll before the first delivery.
    for (fs::directory_iterator it(dir / "b" / "Tamrel" / "mailbox" / "messages", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json" &&
          read_file(it->path()).find(body) != std::string::npos)
        ++count;
    }
    return count;
  }

  BoundedProcessResult tamrel(const std::string& name, const std::vector<std::string>& args) const {
    return run_process_with_environment(testing::tamrel_program().string(), args, machine(name));
  }
};

TEST_F(RemoteHttpsEndToEnd, SendReachesTheOtherNodesMailboxByEveryHttpsTransport) {
  const std::string thumbprint = pki.server.thumbprint();
  const std::uint16_t port_b = platform::free_loopback_port();
  const std::uint16_t port_relay = platform::free_loopback_port();
  const std::string code_b = "tpc-bbbbbbbb-bbbbbbbb-bbbbbbbb";
  const std::string code_relay = "tpc-rrrrrrrr-rrrrrrrr-rrrrrrrr";
  auto b = serve("b", {"api", "serve", "--port", std::to_string(port_b), "--pairing-code", code_b,
                       "--tls-cert-thumbprint", thumbprint});
  ASSERT_TRUE(b->ready()) << b->describe();
  auto relay = serve("r", {"relay-server", "serve", "--port", std::to_string(port_relay),
                           "--pairing-code", code_relay, "--tls-cert-thumbprint", thumbprint});
  ASSERT_TRUE(relay->ready()) << relay->describe();
  const std::string url_b = "https://127.0.0.1:" + std::to_string(port_b);
  const std::string url_relay = "https://127.0.0.1:" + std::to_string(port_relay);

  // A enrolls at B and at the relay; the relay enrolls at B and B registers at the relay.
  const testing::CurlResult a_at_b =
      post(url_b + "/v1/pairings/accept", R"({"node_id":"A","host":"127.0.0.1"})", code_b);
  ASSERT_EQ(a_at_b.status, 200) << a_at_b.output;
  // This token authorizes A at B directly and serves the four cases that do not go through the
  // relay.
  const std::string token_a_at_b = json_string_field(a_at_b.body, "access_token");
  const testing::CurlResult relay_at_b =
      post(url_b + "/v1/pairings/accept", R"({"node_id":"relay","host":"127.0.0.1"})", code_b);
  ASSERT_EQ(relay_at_b.status, 200) << relay_at_b.output;
  // The token B issued to the relay is handed over as `remote_pairing_code`, joined to B's URL in
  // one registration, so this request must follow the relay's enrollment at B.
  const testing::CurlResult b_at_relay =
      post(url_relay + "/v1/nodes/register",
           R"({"node_id":"B","api_url":")" + url_b + R"(/","remote_pairing_code":")" +
               json_string_field(relay_at_b.body, "access_token") + "\"}",
           code_relay);
  ASSERT_EQ(b_at_relay.status, 200) << b_at_relay.output;
  const testing::CurlResult a_at_relay =
      post(url_relay + "/v1/nodes/register", R"({"node_id":"A","api_url":"https://a.example"})",
           code_relay);
  ASSERT_EQ(a_at_relay.status, 200) << a_at_relay.output;
  const std::string token_a_at_relay = json_string_field(a_at_relay.body, "access_token");

  // `setting` is what `node add` is told and what the log must repeat as the configured transport;
  // `attempt` is the transport expected to be used for it.
  struct Case {
    std::string setting;
    std::string url;
    std::string token;
    std::string attempt;
    bool degraded;
  };
  // "auto", "https" and "api" must all end up as a2a_https, and only "legacy-api" counts as
  // degraded. The relay row pairs the relay's URL with the relay's token, as B's token belongs to
  // B alone. The first row also covers a base URL with a trailing slash.
  const Case cases[] = {
      {"auto", url_b + "/", token_a_at_b, "a2a_https", false},
      {"https", url_b, token_a_at_b, "a2a_https", false},
      {"a2a-relay", url_relay, token_a_at_relay, "a2a_relay", false},
      {"api", url_b, token_a_at_b, "a2a_https", false},
      {"legacy-api", url_b, token_a_at_b, "legacy_api", true},
  };
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // A fresh sender root per case, such as "a-auto", keeps each event log down to one send, which
    // the attempt count below relies on.
    const std::string a = "a-" + c.setting;
    fs::create_directories(dir / a);
    fs::create_directories(dir / (a + "-tmp"));
    const BoundedProcessResult added =
        tamrel(a, {"node", "add", "--id", "B", "--api-url", c.url, "--access-token", c.token,
                   "--transport", c.setting});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    {
      // `add_agents` runs in this process, not in a child with its own environment, so the state
      // root is switched to the sender's for this block only.
      testing::ScopedEnv state("LOCALAPPDATA", (dir / a).string());
      AgentRecord row = testing::sendable_agent("Mailbox at B", "remote", "mailbox");
      // Ties the mailbox row to the node added above with `--id B`; the send finds its URL, token
      // and transport through that id.
      row.node_id = "B";
      testing::add_agents({row});
    }
    // B's folder collects the messages of all cases, so the text must tell them apart. "over api"
    // does not occur inside "over legacy-api", so no case counts another's message.
    const std::string body = "over " + c.setting;
    const BoundedProcessResult sent =
        tamrel(a, {"send", "--to", "Mailbox at B", "--from", "Console", "--body", body});
    EXPECT_EQ(sent.exit_code, 0) << sent.output;

    nlohmann::json result;
    // The wait's own result is not used: on a timeout `result` stays null, and the assertion after
    // it prints the whole log.
    testing::wait_until([&] {
      for (const auto& line : testing::events_of_type(dir / a / "Tamrel" / "logs" / "events.jsonl",
                                                      "delivery_worker_delivery_result")) {
        result = line;
        return true;
      }
      return false;
    });
    ASSERT_FALSE(result.is_null()) << read_file(dir / a / "Tamrel" / "logs" / "events.jsonl");
    EXPECT_EQ(result["accepted"], "true") << result.dump();
    EXPECT_EQ(result["degraded"], c.degraded ? "true" : "false") << result.dump();
    // For "api" the text sought is " transport_plan=api
    // attempts=[a2a_https:accepted=true:unavailable=false:error=]". The brackets enclose a single
    // attempt with an empty error, so a fallback from another transport would not match.
    EXPECT_NE(result["evidence"].get<std::string>().find(
                  " transport_plan=" + c.setting + " attempts=[" + c.attempt +
                  ":accepted=true:unavailable=false:error=]"),
              std::string::npos)
        << result.dump();
    const auto attempts = testing::events_of_type(dir / a / "Tamrel" / "logs" / "events.jsonl",
                                                  "remote_transport_attempt");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0]["attempt"], c.attempt);
    EXPECT_EQ(attempts[0]["configured_transport"], c.setting);
    EXPECT_EQ(attempts[0]["node_id"], "B");

    ++delivered;
    // The sender's result can be logged before the file shows at B, hence the polling. Comparing
    // with exactly 1 keeps a duplicate from passing as an arrival.
    const bool arrived = testing::wait_until([&] { return messages_at_b_holding(body) == 1; });
    EXPECT_TRUE(arrived) << read_file(dir / "b" / "Tamrel" / "logs" / "events.jsonl");
  }
  EXPECT_EQ(delivered, std::size(cases));
}

}  // namespace
}  // namespace tamrel
