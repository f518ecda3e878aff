/*
 * Brings up a TLS API server in stages: environment and test certificates first, then the server
 * process, then one pairing request whose answer supplies the token. A stage that fails fills
 * failure_, and the constructor returns without throwing for it. Member order matters: server_ is
 * declared after the environment overrides and the PKI, so it is destroyed, and the process
 * stopped, before they go.
 */
#include "support/paired_api_server.h"

#include <nlohmann/json.hpp>

#include "platform/net.h"
#include "support/api_server_thread.h"

namespace tamrel::testing {

namespace {

// Goes to the server's command line and into the pairing request's header, which must carry the
// same code.
constexpr const char* kPairingCode = "tpc-5d5d5d5d-6e6e6e6e-7f7f7f7f";

}  // namespace

PairedApiServer::PairedApiServer(const std::filesystem::path& dir, const std::string& node_id,
                                 const ServerProcessOptions& extra)
    : dir_(dir),
      config_("XDG_CONFIG_HOME", (dir / "config").string()),
      machine_("PROGRAMDATA", (dir / "machine").string()),
      pki_(dir / "config") {
  install_certificate(user_store_dir(dir / "config", "MY"), "server", pki_.server, true);
  write_file(ca_file(), pki_.ca.certificate_pem());
  const std::uint16_t port = platform::free_loopback_port();
  if (port == 0) {
    failure_ = "no free loopback port";
    return;
  }
  base_ = "https://127.0.0.1:" + std::to_string(port);
  // Starts from the caller's options, so environment and waits survive, while argv, ready_text,
  // output_dir and name are overwritten below.
  ServerProcessOptions options = extra;
  options.argv = {tamrel_program().string(),
                  "api",
                  "serve",
                  "--port",
                  std::to_string(port),
                  "--pairing-code",
                  kPairingCode,
                  "--tls-cert-thumbprint",
                  pki_.server.thumbprint()};
  options.ready_text = "Press Ctrl+C to stop.";
  options.output_dir = dir / "api";
  options.name = "api-serve";
  server_.emplace(options);
  if (!server_->ready()) {
    failure_ = server_->describe();
    return;
  }
  const CurlResult enrolled = run_curl(
      {"--cacert", ca_file().string(), "-X", "POST", "-H",
       std::string("X-Tamrel-Pairing-Code: ") + kPairingCode, "--data-binary",
       nlohmann::json{{"node_id", node_id}, {"api_url", "https://" + node_id + ".example"}}.dump(),
       base_ + "/v1/pairings/accept"});
  // With exceptions off, a body that is not JSON gives a discarded value, which fails is_object()
  // and leaves token_ empty.
  const nlohmann::json answer = nlohmann::json::parse(enrolled.body, nullptr, false);
  if (enrolled.status == 200 && answer.is_object()) token_ = answer.value("access_token", "");
  if (token_.empty()) failure_ = "the pairing failed: " + enrolled.output;
}

}  // namespace tamrel::testing
