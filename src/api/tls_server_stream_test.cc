/*
 * Runs the server-side TLS stream against real clients over loopback: the openssl and curl
 * command-line tools, and an in-process OpenSSL client that controls which bytes share a segment.
 * A server thread accepts one connection at a time, performs handshake, read, write and shutdown
 * on it, and stores the outcome under a mutex. The tests connect, then wait for the outcome by its
 * zero-based connection number, so every connection made, even a refused one, shifts the numbers
 * that follow. Certificates come from a test CA created per test; the server's is installed in a
 * certificate store, the clients' are written as PEM files.
 */
#include "api/tls_server_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <thread>

#include "foundation/process_run.h"
#include "foundation/text.h"
#include "support/api_env.h"
#include "support/http_wire_cases.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

using testing::CertificateSpec;
using testing::TestCertificate;
using testing::write_file;

// What the server side saw on one connection.
struct Served {
  // Filled by whichever stream call failed; the handshake, reads, write and first shutdown share
  // it.
  std::string error;
  std::string thumbprint;
  std::string principal;
  std::string request;
  // Stays false unless the server was built with read_to_end, since only then is there a read
  // after the response.
  bool saw_close_notify = false;
};

// One accept loop on its own thread: each connection is wrapped in the TLS stream, its request
// (up to the blank line) is read in small pieces and answered, then the stream is shut down.
class TlsTestServer {
 public:
  // Port 0 lets the system pick a free port, so tests do not collide; the port is read back before
  // the thread starts. The thread is started in the body, when all members, including the mutex
  // and list declared after it, already exist. EXPECT is used because a fatal ASSERT cannot return
  // from a constructor.
  TlsTestServer(std::shared_ptr<const TlsServerCredentials> credentials, bool read_to_end = false)
      : credentials_(std::move(credentials)), read_to_end_(read_to_end) {
    EXPECT_TRUE(platform::listen_tcp_ipv4("127.0.0.1", 0, 16, false, listener_).ok());
    port = platform::socket_local_port(listener_);
    thread_ = std::thread([this] { run(); });
  }
  // The stop event reaches both the accept call and the stream being served. The join must come
  // before the members go away, because the thread uses them until run() returns.
  ~TlsTestServer() {
    stop_.set();
    thread_.join();
  }
  // Waits for the n-th connection's outcome.
  Served served(std::size_t n) {
    // 3000 rounds of 10 ms give about 30 seconds before the test is failed. The lock ends before
    // the sleep, otherwise run() could hardly store the outcome being waited for.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (served_.size() > n) return served_[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no outcome for connection " << n;
    return {};
  }
  std::uint16_t port = 0;

 private:
  void run() {
    for (;;) {
      platform::AcceptResult accepted = platform::accept_connection(listener_, &stop_, 50);
      // Any outcome other than an accepted connection ends the thread, not just a stop.
      if (accepted.outcome != platform::AcceptOutcome::accepted) return;
      Served outcome = serve(accepted.connection);
      // Taken only after serve() is done, so served() can look at earlier outcomes while a slow
      // client is still connected.
      std::lock_guard lock(mutex_);
      served_.push_back(outcome);
    }
  }

  Served serve(const platform::Socket& connection) {
    Served outcome;
    TlsServerStream stream(connection, credentials_, &stop_);
    // A failed handshake returns before the peer fields are copied, so a refused client
    // certificate leaves thumbprint and principal empty in the outcome.
    if (!stream.tls_handshake(outcome.error)) return outcome;
    outcome.thumbprint = stream.peer_certificate_thumbprint();
    outcome.principal = stream.peer_certificate_principal();
    // Seven bytes are far fewer than a request, so one decrypted record has to be handed out over
    // several reads and the stream must keep the rest.
    char piece[7];
    // The search covers the whole request so far, because the four-byte blank-line mark may be
    // split between two pieces.
    while (outcome.request.find("\r\n\r\n") == std::string::npos) {
      long long n = stream.tls_read(piece, sizeof piece, outcome.error);
      if (n <= 0) return outcome;
      outcome.request.append(piece, static_cast<std::size_t>(n));
    }
    // Echoes the principal so that the client side can check it too. For "node-a" the body is 10 +
    // 6 + 1 = 17 bytes; without a certificate it is 11.
    std::string body = "principal=" + outcome.principal + "\n";
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
    if (!stream.tls_write(response, outcome.error)) return outcome;
    // Zero means the peer ended the stream in order; a failure gives -1 and leaves its text in the
    // outcome.
    if (read_to_end_)
      outcome.saw_close_notify = stream.tls_read(piece, sizeof piece, outcome.error) == 0;
    if (!stream.tls_shutdown(outcome.error)) return outcome;
    // A separate string, so the repeated shutdown cannot change the recorded error.
    std::string ignored;
    EXPECT_TRUE(stream.tls_shutdown(ignored)) << "a second shutdown sends nothing";
    return outcome;
  }

  std::shared_ptr<const TlsServerCredentials> credentials_;
  bool read_to_end_;
  platform::Socket listener_;
  platform::CancelEvent stop_;
  std::thread thread_;
  // Guards served_ alone; the other members are set before the thread starts or are used by it
  // without the lock.
  std::mutex mutex_;
  std::vector<Served> served_;
};

CertificateSpec spec(const std::string& name, std::vector<std::string> eku) {
  CertificateSpec s;
  s.common_name = name;
  s.extended_key_usage = std::move(eku);
  return s;
}

// Member initializers run in declaration order, so env and ca must stay above the certificates
// that ca issues.
class TlsStream : public ::testing::Test {
 protected:
  testing::ApiTestEnv env;
  TestCertificate ca = testing::make_test_ca();
  // The clients connect by address and curl checks it against the certificate, hence the IP entry
  // besides the common name.
  TestCertificate server = [this] {
    CertificateSpec s = spec("127.0.0.1", {"serverAuth"});
    s.ip_addresses = {"127.0.0.1"};
    return ca.issue(s);
  }();
  TestCertificate approved = ca.issue(spec("node-a", {"clientAuth"}));
  TestCertificate unapproved = ca.issue(spec("node-b", {"clientAuth"}));
  // Issued by the same CA as the good client certificates, so only the server purpose sets it
  // apart.
  TestCertificate wrong_purpose = ca.issue(spec("node-c", {"serverAuth"}));
  // The validity period lies wholly in the past, from three days ago to one day ago.
  TestCertificate expired = [this] {
    CertificateSpec s = spec("node-d", {"clientAuth"});
    s.not_before_days = -3;
    s.not_after_days = -1;
    return ca.issue(s);
  }();
  std::filesystem::path config = env.dir / "config";

  void SetUp() override {
    // The last argument says whether the private key is installed as well: the CA is only a trust
    // anchor, while the server certificate must be able to sign.
    testing::install_certificate(testing::user_store_dir(config, "ROOT"), "ca", ca, false);
    testing::install_certificate(testing::user_store_dir(config, "MY"), "server", server, true);
    write_file(env.dir / "ca.pem", ca.certificate_pem());
    save("approved", approved);
    save("unapproved", unapproved);
    save("wrong", wrong_purpose);
    save("expired", expired);
  }
  void save(const std::string& name, const TestCertificate& cert) {
    write_file(env.dir / (name + ".pem"), cert.certificate_pem());
    write_file(env.dir / (name + ".key"), cert.key_pem());
  }
  std::string pem(const std::string& name) { return (env.dir / (name + ".pem")).string(); }
  std::string key(const std::string& name) { return (env.dir / (name + ".key")).string(); }

  // Only the "approved" certificate is mapped to a principal, and only when client certificates
  // are in use. Tests change single fields of the result to build their error cases.
  CredentialOptions options(ClientCertificateMode mode) {
    CredentialOptions o;
    o.certificate.thumbprint = server.thumbprint();
    o.client_certificate_mode = mode;
    if (mode != ClientCertificateMode::none)
      o.approved_principals[approved.thumbprint()] = "node-a";
    o.check_revocation = true;
    o.io_timeout_ms = 5000;
    return o;
  }

  BoundedProcessResult s_client(std::uint16_t port, std::vector<std::string> extra,
                                const std::string& input) {
    // The -ign_eof flag keeps the client connected after its input ends, so the response can still
    // arrive; -verify_return_error makes a bad server certificate end the handshake instead of
    // being only reported.
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-CAfile",  pem("ca"),  "-verify_return_error",
                                     "-ign_eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process_with_input("openssl", args, {}, {}, input, 30000);
  }
  BoundedProcessResult curl(std::uint16_t port, std::vector<std::string> extra) {
    // The server certificate is verified against the test CA, so exit code 0 also proves that its
    // chain and address were accepted.
    std::vector<std::string> args = {
        "-sS",      "--max-time", "20",
        "--cacert", pem("ca"),    "https://127.0.0.1:" + std::to_string(port) + "/v1/health"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process("curl", args);
  }
};

const std::string kRequest = testing::kPlainHealthRequest;

TEST_F(TlsStream, HandshakeAndEchoWithTls12And13) {
  TlsTestServer tls(make_server_credentials(options(ClientCertificateMode::none)));
  for (std::string version : {"-tls1_2", "-tls1_3"}) {
    BoundedProcessResult client = s_client(tls.port, {version}, kRequest);
    EXPECT_NE(client.output.find("HTTP/1.1 200 OK"), std::string::npos) << client.output;
  }
  // Connections 0 and 1 are the two versions above. No client certificate is requested in this
  // mode, so the thumbprint stays empty.
  for (std::size_t i = 0; i < 2; ++i) {
    Served served = tls.served(i);
    EXPECT_EQ(served.error, "");
    EXPECT_EQ(served.request, kRequest);
    EXPECT_EQ(served.thumbprint, "");
  }
  // TLS 1.1 is refused by the server, even when the client allows every cipher.
  s_client(tls.port, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, kRequest);
  EXPECT_TRUE(tls.served(2).error.starts_with("TLS handshake failed with OpenSSL error 0x"))
      << tls.served(2).error;
  // Coming after the refused connection, this also shows that a failed handshake does not end the
  // accept loop.
  BoundedProcessResult fetched = curl(tls.port, {});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.output;
  EXPECT_NE(fetched.output.find("principal="), std::string::npos);
}

TEST_F(TlsStream, ClientCertificatesInOptionalAndRequiredModes) {
  {
    TlsTestServer tls(make_server_credentials(options(ClientCertificateMode::optional)));
    s_client(tls.port, {"-cert", pem("approved"), "-key", key("approved")}, kRequest);
    Served served = tls.served(0);
    EXPECT_EQ(served.error, "");
    EXPECT_EQ(served.principal, "node-a");
    EXPECT_EQ(served.thumbprint, approved.thumbprint());

    s_client(tls.port, {}, kRequest);
    EXPECT_EQ(tls.served(1).error, "");
    EXPECT_EQ(tls.served(1).principal, "");
    EXPECT_EQ(tls.served(1).thumbprint, "");

    // This certificate passes validation, so the thumbprint list is what rejects it.
    s_client(tls.port, {"-cert", pem("unapproved"), "-key", key("unapproved")}, kRequest);
    EXPECT_EQ(tls.served(2).error, "TLS client certificate thumbprint is not approved");

    // Neither this certificate nor the expired one is in the approved list. Getting the validation
    // message, not the "not approved" one, shows that validation is decided first.
    s_client(tls.port, {"-cert", pem("wrong"), "-key", key("wrong")}, kRequest);
    EXPECT_TRUE(tls.served(3).error.starts_with("TLS client certificate validation failed: "))
        << tls.served(3).error;
    s_client(tls.port, {"-cert", pem("expired"), "-key", key("expired")}, kRequest);
    EXPECT_TRUE(tls.served(4).error.starts_with("TLS client certificate validation failed: "))
        << tls.served(4).error;

    BoundedProcessResult fetched =
        curl(tls.port, {"--cert", pem("approved"), "--key", key("approved")});
    EXPECT_NE(fetched.output.find("principal=node-a"), std::string::npos) << fetched.output;
    EXPECT_EQ(curl(tls.port, {}).exit_code, 0);
  }
  {
    // A new server, so connection numbers start again at 0.
    TlsTestServer tls(make_server_credentials(options(ClientCertificateMode::required)));
    s_client(tls.port, {}, kRequest);
    EXPECT_EQ(tls.served(0).error, "TLS client certificate is required");
    BoundedProcessResult fetched =
        curl(tls.port, {"--cert", pem("approved"), "--key", key("approved")});
    EXPECT_NE(fetched.output.find("principal=node-a"), std::string::npos) << fetched.output;
    EXPECT_EQ(tls.served(1).principal, "node-a");
  }
}

TEST_F(TlsStream, RenegotiationIsRefused) {
  TlsTestServer tls(make_server_credentials(options(ClientCertificateMode::none)));
  // Built by hand without -ign_eof, because s_client treats a line starting with R as its
  // renegotiate command only when that flag is absent. TLS 1.2 is forced since TLS 1.3 has no
  // renegotiation.
  std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(tls.port),
                                   "-CAfile",  pem("ca"),  "-tls1_2"};
  run_process_with_input("openssl", args, {}, {}, "R\n", 30000);
  EXPECT_EQ(tls.served(0).error, "TLS renegotiation is not supported");
}

TEST_F(TlsStream, CredentialErrors) {
  CredentialOptions no_principals = options(ClientCertificateMode::required);
  no_principals.approved_principals.clear();
  EXPECT_THROW(make_server_credentials(no_principals), std::invalid_argument);
  CredentialOptions missing = options(ClientCertificateMode::none);
  // This certificate exists only as PEM files and was not installed in the store.
  missing.certificate.thumbprint = unapproved.thumbprint();
  EXPECT_THROW(make_server_credentials(missing), std::runtime_error) << "not in the store";
  TestCertificate keyless = ca.issue(spec("127.0.0.1", {"serverAuth"}));
  testing::install_certificate(testing::user_store_dir(config, "MY"), "keyless", keyless, false);
  CredentialOptions without_key = options(ClientCertificateMode::none);
  without_key.certificate.thumbprint = keyless.thumbprint();
  // Caught by hand because EXPECT_THROW would check the type but not that the message names the
  // private key.
  try {
    make_server_credentials(without_key);
    ADD_FAILURE() << "a certificate without its key serves nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("private key"), std::string::npos) << e.what();
  }
  // An unopened socket is enough, as the missing credentials alone must make the constructor
  // throw.
  platform::Socket socket;
  EXPECT_THROW(TlsServerStream(socket, nullptr, nullptr), std::invalid_argument);
  auto credentials = make_server_credentials(options(ClientCertificateMode::optional));
  // The map key is the thumbprint as issued; the lower-case spelling must still find it.
  EXPECT_EQ(principal_for_thumbprint(*credentials, to_lower_ascii(approved.thumbprint())),
            "node-a");
  EXPECT_EQ(principal_for_thumbprint(*credentials, "not a thumbprint"), std::nullopt);
  EXPECT_EQ(openssl_error_text("TLS decryption", 0),
            "TLS decryption failed with OpenSSL error 0x00000000");
}

// A client driven in-process, so that bytes can be placed exactly.
class MemoryClient {
 public:
  explicit MemoryClient(const std::filesystem::path& ca_file) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Hands both BIOs to ssl_, so SSL_free releases them and the destructor must not free them
    // again.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~MemoryClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // Reading drains the memory BIO, so each call returns just the bytes produced since the last
  // one.
  std::string output() {
    std::string bytes(BIO_ctrl_pending(out_), '\0');
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  // Runs the handshake over `socket`; the final flight is returned, not sent.
  bool handshake_holding_last_flight(const platform::Socket& socket, std::string& last) {
    // One flight out and one receive per round. If a receive brings only part of the server's
    // flight, the next round produces no output, send() skips the empty string, and more is read.
    for (int round = 0; round < 20; ++round) {
      int rc = SSL_do_handshake(ssl_);
      std::string bytes = output();
      // In TLS 1.3 the client's own Finished message completes its side, so it is still in these
      // bytes while the server waits for it.
      if (rc == 1) {
        last = bytes;
        return true;
      }
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return false;
      send(socket, bytes);
      char buffer[16384];
      platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
      if (io.count <= 0) return false;
      BIO_write(in_, buffer, static_cast<int>(io.count));
    }
    return false;
  }
  std::string seal(const std::string& plain) {
    SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
    return output();
  }
  std::string close_notify() {
    SSL_shutdown(ssl_);
    return output();
  }
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this function, not
  // the test.
  static void send(const platform::Socket& socket, const std::string& bytes) {
    if (bytes.empty()) return;
    ASSERT_EQ(platform::socket_send(socket, bytes.data(), bytes.size()).count,
              static_cast<long long>(bytes.size()));
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

TEST_F(TlsStream, RequestWithTheLastHandshakeMessageAndCloseNotify) {
  TlsTestServer tls(make_server_credentials(options(ClientCertificateMode::none)), true);
  platform::Socket socket;
  ASSERT_TRUE(platform::connect_tcp_loopback(tls.port, socket).ok());
  MemoryClient client(env.dir / "ca.pem");
  std::string last;
  ASSERT_TRUE(client.handshake_holding_last_flight(socket, last));
  // The final handshake flight, the request and the close notification in one segment.
  std::string segment = last;
  // Sealing must follow the completed handshake, and the records must be joined in the order they
  // were made, because TLS numbers them implicitly and decrypts them in sequence.
  segment += client.seal(kRequest);
  segment += client.close_notify();
  MemoryClient::send(socket, segment);
  Served served = tls.served(0);
  EXPECT_EQ(served.error, "");
  EXPECT_EQ(served.request, kRequest);
  // The end of the stream is reported after the request was delivered and answered, though its
  // bytes arrived together with the request.
  EXPECT_TRUE(served.saw_close_notify);
}

TEST_F(TlsStream, HostileClientsEndTheirConnectionAndTheNextIsServed) {
  CredentialOptions short_wait = options(ClientCertificateMode::none);
  // Keeps clients that stay connected and send nothing more from holding each case for the usual
  // five seconds.
  short_wait.io_timeout_ms = 200;
  TlsTestServer tls(make_server_credentials(short_wait));
  ASSERT_GT(testing::tls_client_hello().size(), 100u);
  const std::vector<testing::HostileTlsCase> cases = testing::hostile_tls_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    platform::Socket socket;
    ASSERT_TRUE(platform::connect_tcp_loopback(tls.port, socket).ok());
    platform::SocketIo io =
        platform::socket_send(socket, cases[i].bytes.data(), cases[i].bytes.size());
    (void)io;
    // In the other cases the socket stays open until the end of the iteration, after the outcome
    // is known, so the server has to end the connection by itself.
    if (cases[i].close_after) socket.close();
    Served served = tls.served(i);
    EXPECT_FALSE(served.error.empty());
    EXPECT_TRUE(served.error.starts_with(cases[i].error_prefix)) << served.error;
  }
  BoundedProcessResult client = s_client(tls.port, {}, kRequest);
  EXPECT_NE(client.output.find("HTTP/1.1 200 OK"), std::string::npos) << client.output;
}

}  // namespace
}  // namespace tamrel
