// Native TLS of the API server: credentials made once per server run from a certificate of the
// certificate stores, and one stream per accepted socket that performs the handshake, checks
// the client certificate against the approved thumbprints, and reads and writes plaintext.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_options.h"
#include "foundation/certificates.h"
#include "platform/net.h"
#include "platform/tls_server.h"
#include "platform/wait.h"

namespace tamrel {

inline constexpr std::size_t kTlsInputCapBytes = 1048576;
inline constexpr std::size_t kTlsReceiveBytes = 8192;
inline constexpr std::size_t kTlsSendBytes = 65536;
inline constexpr std::uint32_t kTlsPollSliceMs = 100;
inline constexpr std::uint32_t kTlsServerIoTimeoutMs = 15000;

struct CredentialOptions {
  CertificateSelection certificate;
  ClientCertificateMode client_certificate_mode = ClientCertificateMode::none;
  std::map<std::string, std::string> approved_principals;  // upper-case thumbprint to node id
  bool check_revocation = true;
  std::uint32_t io_timeout_ms = kTlsServerIoTimeoutMs;
};

// Shared read-only by every stream; the last stream keeps them alive.
struct TlsServerCredentials {
  CredentialOptions options;
  CertificateContextHolder certificate;
  std::unique_ptr<platform::TlsServerContext> context;
};

// Throws the certificate lookup's errors, std::invalid_argument when a client-certificate mode
// has no approved principal, and std::runtime_error when the TLS context cannot be made.
std::shared_ptr<const TlsServerCredentials> make_server_credentials(
    const CredentialOptions& options);

// The approved principal of a thumbprint in any spelling, or nullopt.
std::optional<std::string> principal_for_thumbprint(const TlsServerCredentials& credentials,
                                                    std::string_view thumbprint);

// "<operation> failed with OpenSSL error 0x%08X".
std::string openssl_error_text(std::string_view operation, std::uint32_t status);

class TlsServerStream {
 public:
  // The socket stays open and owned by the caller. Sets its time-outs to the poll slice.
  // Throws std::invalid_argument for empty credentials, std::runtime_error when the time-outs
  // cannot be set.
  TlsServerStream(const platform::Socket& socket,
                  std::shared_ptr<const TlsServerCredentials> credentials,
                  const platform::CancelEvent* stop);

  // A kept-alive connection's socket moves between owners between its requests.
  void use_socket(const platform::Socket& socket) { socket_ = &socket; }
  // Received bytes not read yet: the client's next request may already be here.
  bool has_unread_input() const;

  bool tls_handshake(std::string& error);
  // Plaintext bytes placed (at least 1), 0 at the end of the stream or for no capacity, -1 on
  // failure with `error`.
  long long tls_read(char* buffer, std::size_t capacity, std::string& error);
  // Appends the plaintext that can be had without waiting, up to `limit` bytes in `plain`.
  // False when the peer closed or the stream failed: a read then reports why.
  bool read_available(std::string& plain, std::size_t limit);
  bool tls_write(std::string_view bytes, std::string& error);
  // Sends the close notification once; nothing after a failed handshake or a stop.
  bool tls_shutdown(std::string& error);

  // Reads stop at this point whatever the time-outs allow (failing with "TLS deadline passed"),
  // so a peer that trickles bytes cannot hold the stream; none by default.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  const std::string& peer_certificate_thumbprint() const { return peer_thumbprint_; }
  const std::string& peer_certificate_principal() const { return peer_principal_; }

 private:
  bool receive_more(std::string& error);
  bool send_all(std::string_view bytes, std::string& error);
  bool flush_output(std::string& error);
  bool check_client_certificate(std::string& error);
  bool stopped() const { return stop_ != nullptr && stop_->is_set(); }

  const platform::Socket* socket_;
  std::shared_ptr<const TlsServerCredentials> credentials_;
  const platform::CancelEvent* stop_;
  std::unique_ptr<platform::TlsServerSession> session_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool handshake_complete_ = false;
  bool shut_down_ = false;
  std::string peer_thumbprint_;
  std::string peer_principal_;
};

std::unique_ptr<TlsServerStream> make_tls_server_stream(
    const platform::Socket& socket, std::shared_ptr<const TlsServerCredentials> credentials,
    const platform::CancelEvent* stop);

}  // namespace tamrel
