// `tamrel api serve` over TLS on a free loopback port for end-to-end tests: a trusted test
// certificate in the user's store under `dir` (XDG_CONFIG_HOME and PROGRAMDATA point below it
// while the server lives), and one node paired through its pairing code, whose access token
// the calls carry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tamrel::testing {

class PairedApiServer {
 public:
  // `extra` gives the server's environment (and may shorten its waits); `node_id` names the
  // paired node.
  PairedApiServer(const std::filesystem::path& dir, const std::string& node_id,
                  const ServerProcessOptions& extra = {});

  // Empty once the server listens and the node is paired; else what went wrong.
  const std::string& failure() const { return failure_; }
  // "https://127.0.0.1:<port>"
  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }
  // The test CA, for curl's --cacert and Node.js's NODE_EXTRA_CA_CERTS.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  ScopedEnv config_;
  ScopedEnv machine_;
  TrustedLoopbackPki pki_;
  std::optional<ServerProcess> server_;
  std::string base_;
  std::string token_;
  std::string failure_;
};

}  // namespace tamrel::testing
