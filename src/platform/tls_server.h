// Inbound TLS with OpenSSL over memory buffers: one server context per server run (TLS 1.2 and
// 1.3 only, no renegotiation, optional client-certificate request) and one session per
// connection, which the caller feeds with received bytes and drains of bytes to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cert_store.h"

namespace tamrel::platform {

class TlsServerContext {
 public:
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // Serves `certificate` with its private key. When `request_client_certificate`, every
  // handshake asks for a client certificate and accepts whatever arrives; the caller checks it.
  // Null with `error` (the OpenSSL error code, low 32 bits) when the context cannot be made.
  static std::unique_ptr<TlsServerContext> create(const CertificateContext* certificate,
                                                  bool request_client_certificate,
                                                  std::uint32_t& error);

 private:
  friend class TlsServerSession;
  explicit TlsServerContext(void* native) : native_(native) {}
  void* native_;  // SSL_CTX
};

enum class TlsStatus {
  ok,             // done (handshake finished, bytes read or queued)
  want_input,     // more received bytes are needed
  closed,         // the peer's close notification arrived
  renegotiation,  // the peer asked to renegotiate
  failed,         // protocol error; last_error() holds the code
};

class TlsServerSession {
 public:
  explicit TlsServerSession(const TlsServerContext& context);
  ~TlsServerSession();
  TlsServerSession(const TlsServerSession&) = delete;
  TlsServerSession& operator=(const TlsServerSession&) = delete;

  // Bytes received from the peer.
  void add_input(std::string_view bytes);
  // Received bytes the engine has not read yet.
  std::size_t unconsumed_input() const;
  // Plaintext decrypted but not read yet.
  std::size_t buffered_plaintext() const;
  // Bytes the engine wants sent (records, alerts); empties the buffer.
  std::string take_output();

  TlsStatus handshake();
  bool handshake_finished() const;
  // Up to `capacity` plaintext bytes into `buffer`; `count` is set on ok.
  TlsStatus read(char* buffer, std::size_t capacity, std::size_t& count);
  // Encrypts all of `plain` into output records.
  TlsStatus write(std::string_view plain);
  // Queues the close notification.
  TlsStatus shutdown();

  // A new context for the peer's certificate and the chain it sent; null when none. The
  // caller releases it.
  CertificateContext* peer_certificate() const;
  // The last OpenSSL error code of a failed operation, low 32 bits (0 when none was queued).
  std::uint32_t last_error() const { return last_error_; }

 private:
  TlsStatus status_of(int result);
  void* ssl_;     // SSL
  void* input_;   // BIO the engine reads
  void* output_;  // BIO the engine writes
  bool renegotiation_ = false;
  std::uint32_t last_error_ = 0;

  friend void note_tls_record(TlsServerSession* session, int content_type);
};

}  // namespace tamrel::platform
