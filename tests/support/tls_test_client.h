// A blocking TLS client over a loopback connection, for tests that need to see what a server
// sends inside TLS. It trusts any certificate: the tests check the answers, not the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace tamrel::testing {

class TlsTestClient {
 public:
  // Connects; the handshake is a separate step so a test can stall before or after it.
  explicit TlsTestClient(std::uint16_t port);
  ~TlsTestClient();
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  bool handshake();
  bool send(std::string_view bytes);
  // Everything until the server closes (or 20 s pass).
  std::string read_all();
  // One answer, framed by its Content-Length; empty when the server closed first.
  std::string read_one_answer();
  const platform::Socket& socket() const { return socket_; }

 private:
  platform::Socket socket_;
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace tamrel::testing
