// A small HTTP(S) server on 127.0.0.1 for tests: one thread, one connection at a time, a
// handler that turns the raw request into raw response bytes, and a record of what arrived.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamrel::testing {

class TestCertificate;

struct LoopbackTls {
  const TestCertificate* server_certificate = nullptr;
  // When set, a client certificate issued by this CA is required.
  const TestCertificate* client_ca = nullptr;
};

struct ReceivedConnection {
  std::string request;         // every byte that arrived (TLS: decrypted)
  std::string client_subject;  // CN of the presented client certificate
  bool handshake_failed = false;
};

class LoopbackServer {
 public:
  // nullopt from the handler answers nothing and holds the connection until the client leaves.
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  explicit LoopbackServer(Handler handler, std::optional<LoopbackTls> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path
  std::string url(const std::string& path = "/") const;
  std::vector<ReceivedConnection> connections() const;
  // Waits (bounded) until at least `count` connections have been recorded, then returns all.
  std::vector<ReceivedConnection> wait_for_connections(size_t count) const;

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  SSL_CTX* ssl_context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<ReceivedConnection> connections_;
  std::thread thread_;
};

// A complete HTTP/1.1 response with Content-Length and "Connection: close".
std::string http_response(int status, const std::string& body,
                          const std::vector<std::string>& extra_headers = {});

}  // namespace tamrel::testing
