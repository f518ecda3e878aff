/*
 * Connects to a loopback port, runs a TLS client over the socket and exchanges raw bytes with the
 * server under test. After construction a test calls handshake(), then send() and one of the read
 * methods. When the connection failed, ssl stays null and each of these reports failure or an
 * empty string.
 */
#include "support/tls_test_client.h"

#include <openssl/ssl.h>

#include "support/http_wire_cases.h"

namespace tamrel::testing {

struct TlsTestClient::Native {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  ~Native() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
  }
};

TlsTestClient::TlsTestClient(std::uint16_t port) : native_(std::make_unique<Native>()) {
  if (platform::connect_tcp_loopback(port, socket_)) return;
  (void)platform::set_socket_timeouts(socket_, 20000, 20000);
  // A new client context does not verify the peer, so the handshake accepts a test certificate
  // without any trust setup.
  native_->context = SSL_CTX_new(TLS_client_method());
  native_->ssl = SSL_new(native_->context);
  // SSL_set_fd() does not take over the descriptor; socket_ keeps owning it.
  SSL_set_fd(native_->ssl, socket_.fd());
}

TlsTestClient::~TlsTestClient() = default;

bool TlsTestClient::handshake() {
  return native_->ssl != nullptr && SSL_connect(native_->ssl) == 1;
}

bool TlsTestClient::send(std::string_view bytes) {
  return native_->ssl != nullptr &&
         SSL_write(native_->ssl, bytes.data(), static_cast<int>(bytes.size())) ==
             static_cast<int>(bytes.size());
}

std::string TlsTestClient::read_all() {
  std::string received;
  char buffer[4096];
  for (;;) {
    const int count = native_->ssl ? SSL_read(native_->ssl, buffer, sizeof buffer) : 0;
    // A clean close, an error and a socket timeout all end the loop alike, and what came before is
    // returned.
    if (count <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string TlsTestClient::read_one_answer() {
  std::string received;
  char buffer[4096];
  for (;;) {
    // Checked before each read, so a server that keeps the connection open does not make the call
    // wait. If the stream ends first, the partial answer is dropped and the result is empty.
    if (holds_whole_http_answer(received)) return received;
    const int count = native_->ssl ? SSL_read(native_->ssl, buffer, sizeof buffer) : 0;
    if (count <= 0) return {};
    received.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace tamrel::testing
