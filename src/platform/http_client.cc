#include "platform/http_client.h"

#include <curl/curl.h>
#include <errno.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tamrel::platform {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ::tolower);
  std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(), ::tolower);
  if (parts.scheme.empty()) return std::nullopt;
  return parts;
}

// State of one hop, shared with the callbacks.
struct Hop {
  const HttpTransferSpec* spec = nullptr;
  HttpTransferResult result;
  std::size_t header_bytes = 0;
  bool request_started = false;
  bool head_complete = false;
  CURL* curl = nullptr;
};

int on_prerequest(void* data, char* peer_ip, char*, int, int) {
  auto* hop = static_cast<Hop*>(data);
  if (hop->spec->approve_peer && !hop->spec->approve_peer(peer_ip ? peer_ip : "")) {
    hop->result.failure = HttpFailure::peer_refused;
    return CURL_PREREQFUNC_ABORT;
  }
  hop->request_started = true;
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  hop->header_bytes += n;
  if (hop->header_bytes > hop->spec->max_header_bytes) {
    hop->result.failure = HttpFailure::headers_too_large;
    return 0;
  }
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) hop->head_complete = true;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  if (hop->result.body.size() + n > hop->spec->max_body_bytes) {
    hop->result.failure = HttpFailure::body_too_large;
    return 0;
  }
  hop->result.body.append(data, n);
  return n;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  auto* hop = static_cast<Hop*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_context);
  add_store_trust(ctx, hop->spec->check_revocation);
  if (const CertificateContext* certificate = hop->spec->client_certificate) {
    EVP_PKEY* key = load_certificate_private_key(certificate);
    bool ok = key && SSL_CTX_use_certificate(ctx, certificate_x509(certificate)) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!ok) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

int error_code_for(CURL* curl, CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return ETIMEDOUT;
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) return static_cast<int>(os_errno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return EHOSTUNREACH;
    case CURLE_COULDNT_CONNECT:
      return ECONNREFUSED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return EPROTO;
    default:
      return EIO;
  }
}

long to_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<long long>(1, d.count()));
}

struct Exchange {
  HttpTransferResult result;
  std::string redirect_url;
};

Exchange exchange_once(const HttpTransferSpec& spec, const std::string& url, bool post,
                       const std::vector<std::string>& header_lines, const std::string& body) {
  Exchange out;
  Hop hop;
  hop.spec = &spec;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.result.failure = HttpFailure::send;
    out.result.error_code = ENOMEM;
    return out;
  }
  CURL* c = curl.get();
  hop.curl = c;

  curl_slist* headers = nullptr;
  for (const std::string& line : header_lines) headers = curl_slist_append(headers, line.c_str());
  // The transport adds no expectation handshake of its own.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);

  long resolve_connect = to_ms(spec.resolve_timeout) + to_ms(spec.connect_timeout);
  long overall = resolve_connect + to_ms(spec.send_timeout) + to_ms(spec.receive_timeout);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_USERAGENT, spec.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, resolve_connect);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, overall);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, to_ms(spec.receive_timeout) / 1000));
  if (spec.direct_connection) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  // The store roots are added per request; a cached trust store would not carry them.
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &hop);

  CURLcode code = curl_easy_perform(c);
  HttpTransferResult& result = hop.result;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (result.failure == HttpFailure::peer_refused ||
      result.failure == HttpFailure::headers_too_large) {
    result.body.clear();
    result.status_code = 0;
  } else if (result.failure == HttpFailure::body_too_large) {
    result.status_code = static_cast<int>(status);
  } else if (code != CURLE_OK) {
    result.error_code = error_code_for(c, code);
    if (!hop.request_started) {
      result.failure = HttpFailure::send;
    } else if (!hop.head_complete) {
      result.failure = HttpFailure::receive;
    } else {
      result.failure = code == CURLE_PARTIAL_FILE ? HttpFailure::read_cut : HttpFailure::read;
      result.status_code = static_cast<int>(status);
    }
    if (result.failure != HttpFailure::read && result.failure != HttpFailure::read_cut) {
      result.body.clear();
    }
  } else {
    result.status_code = static_cast<int>(status);
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      out.redirect_url = location;
    }
  }
  out.result = std::move(result);
  return out;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> http_url_scheme(const std::string& url) {
  std::optional<UrlParts> parts = parse_url(url);
  if (!parts) return std::nullopt;
  return parts->scheme;
}

HttpTransferResult http_transfer(const HttpTransferSpec& spec) {
  global_init();
  std::string url = spec.url;
  bool post = spec.post;
  std::vector<std::string> header_lines = spec.header_lines;
  std::string body = spec.body;

  for (int hop = 0;; ++hop) {
    Exchange exchange = exchange_once(spec, url, post, header_lines, body);
    HttpTransferResult& result = exchange.result;
    if (result.failure != HttpFailure::none || !spec.follow_redirects ||
        !is_redirect(result.status_code) || exchange.redirect_url.empty()) {
      return std::move(result);
    }
    std::optional<UrlParts> from = parse_url(url);
    std::optional<UrlParts> to = parse_url(exchange.redirect_url);
    // Redirects that would downgrade to http, leave http(s) or carry credentials elsewhere
    // come back as they came.
    if (!from || !to || (to->scheme != "http" && to->scheme != "https") ||
        (from->scheme == "https" && to->scheme == "http")) {
      return std::move(result);
    }
    if (spec.same_origin_redirects_only &&
        (from->scheme != to->scheme || from->host != to->host || from->port != to->port)) {
      return std::move(result);
    }
    if (hop >= kMaxRedirects) {
      HttpTransferResult failed;
      failed.failure = HttpFailure::receive;
      failed.error_code = EIO;
      return failed;
    }
    if (result.status_code == 303 ||
        (post && result.status_code != 307 && result.status_code != 308)) {
      post = false;
      body.clear();
      std::erase_if(header_lines, [](const std::string& line) {
        return starts_with_ignoring_case(line, "content-type:");
      });
    }
    url = exchange.redirect_url;
  }
}

}  // namespace tamrel::platform
