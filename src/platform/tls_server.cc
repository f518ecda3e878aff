/*
 * Drives OpenSSL's server state machine without touching a socket. Received bytes enter one memory
 * BIO through add_input; handshake, read, write and shutdown run the engine, and what it produces
 * waits in a second BIO until take_output drains it. Unsuccessful results go through status_of,
 * which depends on OpenSSL's per-thread error queue, so those four operations clear the queue
 * first. A message callback on the context finds its session through an ex-data slot and marks a
 * renegotiation there.
 */
#include "platform/tls_server.h"

#include "platform/openssl_library.h"

namespace tamrel::platform {

// Stays outside the unnamed namespace because the friend declaration in TlsServerSession names a
// function of tamrel::platform; only that one may set renegotiation_.
void note_tls_record(TlsServerSession* session, int content_type);

namespace {

SSL_CTX* ctx_of(void* p) {
  return static_cast<SSL_CTX*>(p);
}
SSL* ssl_of(void* p) {
  return static_cast<SSL*>(p);
}
BIO* bio_of(void* p) {
  return static_cast<BIO*>(p);
}

std::uint32_t last_openssl_error() {
  return static_cast<std::uint32_t>(openssl().ERR_peek_last_error() & 0xFFFFFFFFu);
}

// Returning 1 overrules OpenSSL's own verdict on the chain, so a self-signed or expired client
// certificate does not end the handshake.
int accept_any_peer_certificate(int, X509_STORE_CTX*) {
  return 1;
}

// The slot is allocated once per process; the session constructor and watch_records must use the
// same index to find each other.
int session_index() {
  static const int index =
      openssl().CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A handshake record from the client after the first handshake is a TLS 1.2 renegotiation
// (TLS 1.3 hides every record type behind application data).
void watch_records(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl,
                   void*) {
  // For SSL3_RT_HEADER the buffer holds the raw record header, whose first byte is the record
  // type, for example 22 for a handshake record.
  if (write_p != 0 || content_type != SSL3_RT_HEADER || len < 1) return;
  auto* session = static_cast<TlsServerSession*>(openssl().SSL_get_ex_data(ssl, session_index()));
  if (session != nullptr && openssl().SSL_is_init_finished(ssl))
    note_tls_record(session, static_cast<const unsigned char*>(buf)[0]);
}

}  // namespace

void note_tls_record(TlsServerSession* session, int content_type) {
  if (content_type == SSL3_RT_HANDSHAKE) session->renegotiation_ = true;
}

// Each SSL holds its own reference to the SSL_CTX, so sessions may outlive this object.
TlsServerContext::~TlsServerContext() {
  openssl().SSL_CTX_free(ctx_of(native_));
}

std::unique_ptr<TlsServerContext> TlsServerContext::create(const CertificateContext* certificate,
                                                           bool request_client_certificate,
                                                           std::uint32_t& error) {
  openssl().ERR_clear_error();
  error = 0;
  SSL_CTX* ctx = openssl().SSL_CTX_new(openssl().TLS_server_method());
  if (ctx == nullptr) {
    error = last_openssl_error();
    return nullptr;
  }
  // Owns ctx from here on, so the failure return below frees it.
  std::unique_ptr<TlsServerContext> context(new TlsServerContext(ctx));
  EVP_PKEY* key = load_certificate_private_key(certificate);
  // The chain stops at the first failure, which keeps that step's error the newest in the queue.
  // The key check comes last because it compares the certificate and key already installed.
  bool ok =
      key != nullptr &&
      openssl().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1 &&
      openssl().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_3_VERSION, nullptr) == 1 &&
      openssl().SSL_CTX_use_certificate(ctx, certificate_x509(certificate)) == 1 &&
      openssl().SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
      openssl().SSL_CTX_check_private_key(ctx) == 1;
  // The context took its own reference to the key; freeing null is allowed.
  openssl().EVP_PKEY_free(key);
  if (!ok) {
    error = last_openssl_error();
    // A missing key may leave the queue empty, so a made-up code keeps `error` from being 0 on
    // failure.
    if (error == 0)
      error = static_cast<std::uint32_t>(ERR_PACK(ERR_LIB_SSL, 0, ERR_R_PASSED_NULL_PARAMETER));
    return nullptr;
  }
  // SSL_OP_NO_TICKET alone still lets TLS 1.3 send stateful tickets, hence the zero count. With
  // the cache off too, sessions are not resumed and each connection makes a full handshake.
  openssl().SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  openssl().SSL_CTX_set_num_tickets(ctx, 0);
  openssl().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  openssl().SSL_CTX_set_msg_callback(ctx, watch_records);
  // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client that sends no certificate still completes
  // the handshake.
  if (request_client_certificate)
    openssl().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_peer_certificate);
  return context;
}

TlsServerSession::TlsServerSession(const TlsServerContext& context) {
  SSL* ssl = openssl().SSL_new(ctx_of(context.native_));
  BIO* in = openssl().BIO_new(openssl().BIO_s_mem());
  BIO* out = openssl().BIO_new(openssl().BIO_s_mem());
  // An empty input buffer must mean "try again", not end of stream, so that status_of sees
  // SSL_ERROR_WANT_READ.
  openssl().BIO_ctrl(in, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
  // The SSL now owns both BIOs; input_ and output_ are borrowed pointers, and the destructor frees
  // only the SSL.
  openssl().SSL_set_bio(ssl, in, out);
  openssl().SSL_set_accept_state(ssl);
  openssl().SSL_set_ex_data(ssl, session_index(), this);
  ssl_ = ssl;
  input_ = in;
  output_ = out;
}

TlsServerSession::~TlsServerSession() {
  openssl().SSL_free(ssl_of(ssl_));
}

void TlsServerSession::add_input(std::string_view bytes) {
  if (!bytes.empty())
    openssl().BIO_write(bio_of(input_), bytes.data(), static_cast<int>(bytes.size()));
}

std::size_t TlsServerSession::unconsumed_input() const {
  return openssl().BIO_ctrl_pending(bio_of(input_));
}

// Counts only records already decrypted: reading 40 bytes of a 100-byte record leaves 60 here.
// Bytes still in the input BIO show in unconsumed_input instead.
std::size_t TlsServerSession::buffered_plaintext() const {
  const int pending = openssl().SSL_pending(static_cast<SSL*>(ssl_));
  return pending > 0 ? static_cast<std::size_t>(pending) : 0;
}

std::string TlsServerSession::take_output() {
  std::string bytes(openssl().BIO_ctrl_pending(bio_of(output_)), '\0');
  if (!bytes.empty()) {
    int n = openssl().BIO_read(bio_of(output_), bytes.data(), static_cast<int>(bytes.size()));
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return bytes;
}

TlsStatus TlsServerSession::status_of(int result) {
  int code = openssl().SSL_get_error(ssl_of(ssl_), result);
  // Checked before the code, because a refused renegotiation would otherwise appear as some other
  // result.
  if (renegotiation_) return TlsStatus::renegotiation;
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return TlsStatus::want_input;
    case SSL_ERROR_ZERO_RETURN:
      return TlsStatus::closed;
    default:
      last_error_ = last_openssl_error();
      // With nothing queued, the SSL_get_error code stands in, so a failure does not leave 0.
      if (last_error_ == 0) last_error_ = static_cast<std::uint32_t>(code);
      return TlsStatus::failed;
  }
}

// Called again after each want_input once more bytes are added; the caller drains take_output
// between calls, or the peer never gets the reply it waits for.
TlsStatus TlsServerSession::handshake() {
  openssl().ERR_clear_error();
  int result = openssl().SSL_do_handshake(ssl_of(ssl_));
  return result == 1 ? TlsStatus::ok : status_of(result);
}

bool TlsServerSession::handshake_finished() const {
  return openssl().SSL_is_init_finished(ssl_of(ssl_));
}

TlsStatus TlsServerSession::read(char* buffer, std::size_t capacity, std::size_t& count) {
  openssl().ERR_clear_error();
  count = 0;
  if (renegotiation_) return TlsStatus::renegotiation;
  std::size_t got = 0;
  int result = openssl().SSL_read_ex(ssl_of(ssl_), buffer, capacity, &got);
  // The callback can set the flag during SSL_read_ex itself; the bytes are then withheld and count
  // stays 0.
  if (result == 1 && !renegotiation_) {
    count = got;
    return TlsStatus::ok;
  }
  return status_of(result);
}

TlsStatus TlsServerSession::write(std::string_view plain) {
  openssl().ERR_clear_error();
  std::size_t written = 0;
  if (plain.empty()) return TlsStatus::ok;
  // Partial writes are not enabled, so a result of 1 means all of `plain` was taken.
  int result = openssl().SSL_write_ex(ssl_of(ssl_), plain.data(), plain.size(), &written);
  return result == 1 ? TlsStatus::ok : status_of(result);
}

TlsStatus TlsServerSession::shutdown() {
  openssl().ERR_clear_error();
  int result = openssl().SSL_shutdown(ssl_of(ssl_));
  // 0 means our notification is queued but the peer's has not arrived, which is enough here.
  return result >= 0 ? TlsStatus::ok : status_of(result);
}

CertificateContext* TlsServerSession::peer_certificate() const {
  X509* peer = openssl().SSL_get0_peer_certificate(ssl_of(ssl_));
  if (peer == nullptr) return nullptr;
  // On the server side OpenSSL's chain leaves out the peer's own certificate, so it is passed
  // separately.
  return certificate_context_from_x509(peer, openssl().SSL_get_peer_cert_chain(ssl_of(ssl_)));
}

}  // namespace tamrel::platform
