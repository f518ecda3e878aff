#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/test_pki.h"

namespace tamrel::testing {

namespace {

constexpr int kPollSliceMs = 20;
constexpr std::chrono::seconds kRecordBound{5};

// The request is complete once its head and Content-Length body are in.
bool request_complete(const std::string& data) {
  size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = data.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  // The head is in lower case by now, so any spelling matches, and the leading CRLF keeps the name
  // from matching inside a longer one. The 17 below is the length of this search text.
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  size_t length = std::stoul(head.substr(at + 17));
  return data.size() >= head_end + 4 + length;
}

std::string common_name(X509* certificate) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text, sizeof text);
  return text;
}

}  // namespace

// Port 0 lets the system pick a free port, which getsockname reads back. The thread starts last
// because it uses the listener and the TLS context. Giving a client CA makes a client certificate
// mandatory.
LoopbackServer::LoopbackServer(Handler handler, std::optional<LoopbackTls> tls)
    : handler_(std::move(handler)) {
  if (tls) {
    ssl_context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ssl_context_, tls->server_certificate->x509());
    SSL_CTX_use_PrivateKey(ssl_context_, tls->server_certificate->key());
    if (tls->client_ca) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ssl_context_), tls->client_ca->x509());
      SSL_CTX_set_verify(ssl_context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The order matters: the flag ends the thread's polling loops, and only after the join may the
// listener and context it uses be released. SSL_CTX_free accepts the null of a plain server.
LoopbackServer::~LoopbackServer() {
  stop_ = true;
  thread_.join();
  close(listener_);
  SSL_CTX_free(ssl_context_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return std::string(ssl_context_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

std::vector<ReceivedConnection> LoopbackServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// Returns what is there after five seconds even if that is fewer than `count`, so the caller must
// check the size.
std::vector<ReceivedConnection> LoopbackServer::wait_for_connections(size_t count) const {
  std::unique_lock lock(mutex_);
  recorded_.wait_for(lock, kRecordBound, [&] { return connections_.size() >= count; });
  return connections_;
}

void LoopbackServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kPollSliceMs) <= 0) continue;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    handle(fd);
    close(fd);
  }
}

void LoopbackServer::handle(int fd) {
  ReceivedConnection connection;
  SSL* ssl = nullptr;
  auto wait_readable = [&] {
    while (!stop_) {
      // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll alone would
      // miss them.
      if (ssl && SSL_pending(ssl) > 0) return true;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kPollSliceMs) > 0) return true;
    }
    return false;
  };
  auto record = [&] {
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    recorded_.notify_all();
  };

  if (ssl_context_) {
    ssl = SSL_new(ssl_context_);
    SSL_set_fd(ssl, fd);
    // SSL_accept blocks without looking at `stop_`; the receive timeout keeps a silent client from
    // holding the thread, and so the destructor, forever.
    timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (SSL_accept(ssl) != 1) {
      connection.handshake_failed = true;
      ERR_clear_error();
      SSL_free(ssl);
      record();
      return;
    }
    if (X509* peer = SSL_get0_peer_certificate(ssl)) connection.client_subject = common_name(peer);
  }

  char buffer[16384];
  bool open = true;
  while (open && !request_complete(connection.request) && wait_readable()) {
    long n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      open = false;
    else
      connection.request.append(buffer, static_cast<size_t>(n));
  }
  std::optional<std::string> response;
  if (open && request_complete(connection.request)) response = handler_(connection.request);
  // Recorded before the answer goes out, so a test that has its answer also finds the connection
  // in the list. Incomplete requests are recorded too.
  record();

  if (response) {
    size_t sent = 0;
    while (sent < response->size()) {
      long n =
          ssl ? SSL_write(ssl, response->data() + sent, static_cast<int>(response->size() - sent))
              : send(fd, response->data() + sent, response->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Ends only the sending side: the client sees the end of the answer while the loop below still
    // reads.
    if (ssl) SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
  }
  // Hold the connection until the client leaves (or the test ends).
  while (open && wait_readable()) {
    long n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
  }
  ERR_clear_error();
  // Does nothing for a plain connection, where `ssl` is null. The socket itself is closed by
  // serve().
  SSL_free(ssl);
}

std::string http_response(int status, const std::string& body,
                          const std::vector<std::string>& extra_headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const std::string& header : extra_headers) text += header + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace tamrel::testing
