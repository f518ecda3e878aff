/*
 * Carries the server side of TLS over a socket. The session works on bytes in memory: receive_more
 * feeds it what the socket delivers, and flush_output sends what it has produced, so each
 * operation alternates between the session and these two. Credentials are built once, checked, and
 * then shared read-only between streams. The handshake, including the check of the client's
 * certificate, has to succeed before tls_read, read_available or tls_write do any work.
 */
#include "api/tls_server_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "platform/errors.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string openssl_error_text(std::string_view operation, std::uint32_t status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", status);
  return std::string(operation) + " failed with OpenSSL error " + hex;
}

std::shared_ptr<const TlsServerCredentials> make_server_credentials(
    const CredentialOptions& options) {
  auto credentials = std::make_shared<TlsServerCredentials>();
  credentials->options = options;
  credentials->certificate = find_certificate_by_thumbprint(
      options.certificate.thumbprint, options.certificate.store_name,
      options.certificate.store_location, CertificatePurpose::server_authentication, true);
  bool request_client = options.client_certificate_mode != ClientCertificateMode::none;
  // This covers the optional mode too: a certificate that is presented has to match an approved
  // principal, so with an empty list each client that sends one would be refused.
  if (request_client && options.approved_principals.empty())
    throw std::invalid_argument(
        "TLS client certificate mode requires at least one approved thumbprint principal");
  std::uint32_t error = 0;
  credentials->context = platform::TlsServerContext::create(
      credentials->certificate.unwrap_handle(), request_client, error);
  if (!credentials->context)
    throw std::runtime_error(openssl_error_text("setting up the TLS server credentials", error));
  return credentials;
}

// The text is first brought into the form parse_certificate_thumbprint gives, so the keys of
// approved_principals have to be in that form. A thumbprint that cannot be parsed and an entry
// with an empty principal both count as not approved.
std::optional<std::string> principal_for_thumbprint(const TlsServerCredentials& credentials,
                                                    std::string_view thumbprint) {
  std::string key;
  try {
    key = parse_certificate_thumbprint(thumbprint);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto found = credentials.options.approved_principals.find(key);
  if (found == credentials.options.approved_principals.end() || found->second.empty())
    return std::nullopt;
  return found->second;
}

// The socket and the stop event are held by pointer and have to outlive the stream. The
// credentials are shared, which keeps the context alive for the session made from it.
TlsServerStream::TlsServerStream(const platform::Socket& socket,
                                 std::shared_ptr<const TlsServerCredentials> credentials,
                                 const platform::CancelEvent* stop)
    : socket_(&socket), credentials_(std::move(credentials)), stop_(stop) {
  if (!credentials_ || !credentials_->context)
    throw std::invalid_argument("TLS server credentials are not initialized");
  // Short time-outs let a blocked receive or send return regularly, so that the stop event is
  // looked at. The lower limit of 1 matters because a socket time-out of 0 means waiting without
  // end.
  int slice = static_cast<int>(
      std::clamp<std::uint32_t>(credentials_->options.io_timeout_ms, 1, kTlsPollSliceMs));
  platform::SysError set = platform::set_socket_timeouts(*socket_, slice, slice);
  if (set)
    throw std::runtime_error(
        platform::format_system_error("setting the TLS socket time-outs", set.code));
  session_ = std::make_unique<platform::TlsServerSession>(*credentials_->context);
}

bool TlsServerStream::receive_more(std::string& error) {
  auto deadline = Clock::now() + std::chrono::milliseconds(credentials_->options.io_timeout_ms);
  char chunk[kTlsReceiveBytes];
  for (;;) {
    if (stopped()) {
      error = "TLS operation cancelled";
      return false;
    }
    if (Clock::now() >= deadline_) {
      error = "TLS deadline passed";
      return false;
    }
    platform::SocketIo io = platform::socket_receive(*socket_, chunk, sizeof chunk);
    if (io.count < 0) {
      if (platform::is_retryable_socket_error(io.error) && Clock::now() < deadline) continue;
      error = stopped() ? "TLS operation cancelled"
                        : platform::format_system_error("reading from the TLS client", io.error);
      return false;
    }
    if (io.count == 0) {
      error = "TLS peer closed the connection";
      return false;
    }
    // Tested before the bytes are added, so the session's unconsumed input does not grow past the
    // cap; reaching it exactly is allowed.
    if (session_->unconsumed_input() + static_cast<std::size_t>(io.count) > kTlsInputCapBytes) {
      error = "TLS input exceeded the configured buffer limit";
      return false;
    }
    session_->add_input(std::string_view(chunk, static_cast<std::size_t>(io.count)));
    return true;
  }
}

bool TlsServerStream::send_all(std::string_view bytes, std::string& error) {
  // Counted from the start of the call and not renewed by a partial send. It is looked at when a
  // send fails with a retryable error.
  auto deadline = Clock::now() + std::chrono::milliseconds(credentials_->options.io_timeout_ms);
  while (!bytes.empty()) {
    if (stopped()) {
      error = "TLS operation cancelled";
      return false;
    }
    platform::SocketIo io =
        platform::socket_send(*socket_, bytes.data(), std::min(bytes.size(), kTlsSendBytes));
    if (io.count < 0) {
      if (platform::is_retryable_socket_error(io.error) && Clock::now() < deadline) continue;
      error = stopped() ? "TLS operation cancelled"
                        : platform::format_system_error("sending to the TLS client", io.error);
      return false;
    }
    if (io.count == 0) {
      error = "send returned zero before the TLS record was complete";
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(io.count));
  }
  return true;
}

bool TlsServerStream::flush_output(std::string& error) {
  return send_all(session_->take_output(), error);
}

// These bytes have already left the socket, so polling the socket does not show them. A caller
// that is about to wait for input has to ask here first.
bool TlsServerStream::has_unread_input() const {
  return session_->unconsumed_input() > 0 || session_->buffered_plaintext() > 0;
}

bool TlsServerStream::tls_handshake(std::string& error) {
  if (handshake_complete_) return true;
  for (;;) {
    platform::TlsStatus status = session_->handshake();
    // Alerts go out too, so the client learns why it was refused.
    std::string send_error;
    if (!flush_output(send_error)) {
      error = send_error;
      return false;
    }
    if (status == platform::TlsStatus::ok) break;
    if (status == platform::TlsStatus::want_input) {
      if (!receive_more(error)) return false;
      continue;
    }
    error = openssl_error_text("TLS handshake", session_->last_error());
    return false;
  }
  // The protocol's own handshake is over by now, and the client may already take the connection as
  // made. Because handshake_complete_ is set after this check, an unapproved client still gets no
  // data read or written.
  if (!check_client_certificate(error)) return false;
  handshake_complete_ = true;
  return true;
}

bool TlsServerStream::check_client_certificate(std::string& error) {
  ClientCertificateMode mode = credentials_->options.client_certificate_mode;
  if (mode == ClientCertificateMode::none) return true;
  CertificateContextHolder peer(session_->peer_certificate());
  if (peer.unwrap_handle() == nullptr) {
    // Without a certificate the optional mode accepts the client, and peer_principal_ is not set.
    // A certificate that is presented goes through the same checks as in the required mode.
    if (mode == ClientCertificateMode::optional) return true;
    error = "TLS client certificate is required";
    return false;
  }
  std::string reason;
  if (!verify_certificate_chain(peer.unwrap_handle(), CertificatePurpose::client_authentication,
                                credentials_->options.check_revocation, reason)) {
    error = "TLS client certificate validation failed: " + reason;
    return false;
  }
  try {
    // Stored before the approval is known, so a refused client's thumbprint remains, while
    // peer_principal_ is set for approved clients alone.
    peer_thumbprint_ = certificate_thumbprint_hex(peer.unwrap_handle());
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  std::optional<std::string> principal = principal_for_thumbprint(*credentials_, peer_thumbprint_);
  if (!principal) {
    error = "TLS client certificate thumbprint is not approved";
    return false;
  }
  peer_principal_ = *principal;
  return true;
}

// Gives the number of plaintext bytes, 0 when the peer has closed the TLS stream, and -1 with
// `error` set. A capacity of 0 also gives 0, so the end can be told apart just with a larger
// buffer.
long long TlsServerStream::tls_read(char* buffer, std::size_t capacity, std::string& error) {
  if (!handshake_complete_) {
    error = "TLS handshake has not completed";
    return -1;
  }
  if (capacity == 0) return 0;
  for (;;) {
    std::size_t count = 0;
    platform::TlsStatus status = session_->read(buffer, capacity, count);
    switch (status) {
      case platform::TlsStatus::ok:
        return static_cast<long long>(count);
      case platform::TlsStatus::closed:
        return 0;
      case platform::TlsStatus::renegotiation:
        error = "TLS renegotiation is not supported";
        return -1;
      case platform::TlsStatus::want_input:
        // Reading can leave the session with bytes to send, and a peer that waits for them might
        // send nothing more; hence the flush before the receive.
        if (!flush_output(error) || !receive_more(error)) return -1;
        continue;
      default:
        error = openssl_error_text("TLS decryption", session_->last_error());
        return -1;
    }
  }
}

// Appends plaintext that can be had without waiting for the client. True means that `limit` is
// reached or nothing more is queued; false means that the stream has ended or failed, or has no
// handshake yet. Plaintext appended before a false stays in `plain`.
bool TlsServerStream::read_available(std::string& plain, std::size_t limit) {
  if (!handshake_complete_) return false;
  char chunk[kTlsReceiveBytes];
  while (plain.size() < limit) {
    std::size_t count = 0;
    // `limit` counts what `plain` already holds: with a limit of 100 and 70 bytes present, at most
    // 30 are read.
    platform::TlsStatus status =
        session_->read(chunk, std::min(sizeof chunk, limit - plain.size()), count);
    if (status == platform::TlsStatus::ok) {
      plain.append(chunk, count);
      continue;
    }
    if (status != platform::TlsStatus::want_input) return false;
    std::string error;
    if (!flush_output(error)) return false;
    // Only what is queued, so the receive returns at once.
    platform::SocketIo io = platform::socket_peek(*socket_, chunk, sizeof chunk);
    // A retryable error from the peek means an empty queue, which is a normal end here; a count of
    // 0 means that the peer has closed the connection.
    if (io.count < 0) return platform::is_retryable_socket_error(io.error);
    if (io.count == 0) return false;
    io = platform::socket_receive(*socket_, chunk, static_cast<std::size_t>(io.count));
    if (io.count <= 0) return false;
    if (session_->unconsumed_input() + static_cast<std::size_t>(io.count) > kTlsInputCapBytes)
      return false;
    session_->add_input(std::string_view(chunk, static_cast<std::size_t>(io.count)));
  }
  return true;
}

// The bytes are encrypted into the session first and then sent. After a failed flush some records
// may already be out, so the same bytes cannot simply be written again on this stream.
bool TlsServerStream::tls_write(std::string_view bytes, std::string& error) {
  if (!handshake_complete_) {
    error = "TLS handshake has not completed";
    return false;
  }
  if (session_->write(bytes) != platform::TlsStatus::ok) {
    error = openssl_error_text("TLS encryption", session_->last_error());
    return false;
  }
  return flush_output(error);
}

// Does nothing and gives true when the stop is set, when no handshake was completed or when the
// shutdown was already sent. It does not wait for the peer's answer, and shut_down_ is set once
// the output has gone out.
bool TlsServerStream::tls_shutdown(std::string& error) {
  if (stopped() || !handshake_complete_ || shut_down_) return true;
  if (session_->shutdown() != platform::TlsStatus::ok) {
    error = openssl_error_text("TLS shutdown", session_->last_error());
    return false;
  }
  if (!flush_output(error)) return false;
  shut_down_ = true;
  return true;
}

std::unique_ptr<TlsServerStream> make_tls_server_stream(
    const platform::Socket& socket, std::shared_ptr<const TlsServerCredentials> credentials,
    const platform::CancelEvent* stop) {
  return std::make_unique<TlsServerStream>(socket, std::move(credentials), stop);
}

}  // namespace tamrel
