/*
 * Performs HTTP requests with a libcurl that is loaded at run time and called through a table of
 * function pointers. http_transfer refuses URLs with user-info, gets the table from load_curl and
 * then loops over hops. For each hop exchange_once sets up an easy handle, perform_unless_stopped
 * drives it, and the callbacks fill a Hop from which the outcome is worked out. libcurl follows no
 * redirect itself, so each target passes the checks in http_transfer first. The loaded library is
 * shared by the whole process behind a mutex, while the handles live for one hop.
 */
#include "platform/http_client.h"

// Calls go through the table below, never to the library's own symbols, so the program does not
// link libcurl; without the type-check macros the option calls stay plain calls.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/openssl_library.h"

namespace tamrel::platform {

namespace {

// Debian's libcurl (OpenSSL flavour, as the TLS callback below needs).
constexpr const char* kCurlLibraryFile = "libcurl.so.4";
// The longest a transfer waits without looking at its stop token (a stop also wakes it at once).
constexpr int kStopSliceMs = 100;

// Every libcurl function this file calls.
struct CurlFunctions {
  // decltype takes the signature from the header without referring to the symbol, so nothing has
  // to be linked. Each member needs its own line in open_curl_library, or it stays null.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
};

// The mutex guards the other fields. Until `attempted` is set nothing has been tried; after that
// an empty `error` means that `functions` is complete and initialised.
struct CurlLibrary {
  std::mutex mutex;
  std::string file = kCurlLibraryFile;
  bool attempted = false;
  CurlFunctions functions;
  std::string error;  // why the load failed; empty once loaded
};

// Built on first use, so nothing runs before main.
CurlLibrary& curl_library() {
  static CurlLibrary library;
  return library;
}

template <typename Function>
bool find_symbol(void* handle, const char* name, Function& out) {
  // dlsym gives an untyped pointer; the type of `out` decides what it is cast to.
  out = reinterpret_cast<Function>(dlsym(handle, name));
  return out != nullptr;
}

// Empty when every function was found and the library initialised, else why not. The library
// stays loaded for the life of the process.
std::string open_curl_library(const std::string& file, CurlFunctions& f) {
  // RTLD_NOW resolves the library's own symbols at once, so a broken install fails here and not in
  // the middle of a request. RTLD_LOCAL keeps its symbols out of reach of libraries loaded later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    return "could not load the HTTP library " + file + ": " + (reason ? reason : "unknown error");
  }
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& out) {
    // Once a name is missing the later look-ups are skipped, so the message names the first one.
    if (!missing && !find_symbol(handle, name, out)) missing = name;
  };
  need("curl_global_init", f.global_init);
  need("curl_easy_init", f.easy_init);
  need("curl_easy_cleanup", f.easy_cleanup);
  need("curl_easy_setopt", f.easy_setopt);
  need("curl_easy_getinfo", f.easy_getinfo);
  need("curl_slist_append", f.slist_append);
  need("curl_slist_free_all", f.slist_free_all);
  need("curl_url", f.url);
  need("curl_url_cleanup", f.url_cleanup);
  need("curl_url_set", f.url_set);
  need("curl_url_get", f.url_get);
  need("curl_free", f.free);
  need("curl_multi_init", f.multi_init);
  need("curl_multi_cleanup", f.multi_cleanup);
  need("curl_multi_add_handle", f.multi_add_handle);
  need("curl_multi_remove_handle", f.multi_remove_handle);
  need("curl_multi_perform", f.multi_perform);
  need("curl_multi_poll", f.multi_poll);
  need("curl_multi_wakeup", f.multi_wakeup);
  need("curl_multi_info_read", f.multi_info_read);
  if (missing) return "the HTTP library " + file + " lacks " + missing;
  // Has to come before other libcurl calls. The callers get the table only from load_curl, which
  // runs this under its lock.
  if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return "could not initialise the HTTP library " + file;
  }
  return {};
}

// The loaded functions, or nullptr with `error` set. A failed load is not retried.
const CurlFunctions* load_curl(std::string& error) {
  CurlLibrary& library = curl_library();
  std::lock_guard lock(library.mutex);
  if (!library.attempted) {
    library.attempted = true;
    // Starts from an empty table, so no pointer from a library loaded earlier is left after the
    // file was switched for a test.
    library.functions = {};
    library.error = open_curl_library(library.file, library.functions);
  }
  if (!library.error.empty()) {
    error = library.error;
    return nullptr;
  }
  // The table has static storage, so the pointer may be used after the lock is released.
  return &library.functions;
}

// Any "@" in the authority is user-info, even with an empty user ("http://@host/"), and libcurl
// would send it as credentials.
bool url_has_user_info(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  const std::size_t start = scheme_end + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') !=
         std::string::npos;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool has_user_info = false;
};

// Splits the URL with libcurl's own parser, so that redirect checks judge the same host and port
// that libcurl would connect to. Gives nullopt for a URL that does not parse.
std::optional<UrlParts> parse_url(const CurlFunctions& lib, const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(lib.url(), lib.url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets schemes unknown to libcurl parse, so a caller can see the scheme
  // and decide on it.
  if (!handle || lib.url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned int flags) {
    char* text = nullptr;
    if (lib.url_get(handle.get(), part, &text, flags) == CURLUE_OK && text) out = text;
    // The text was allocated by libcurl and must go back through its own free function; a null
    // pointer is fine there.
    lib.free(text);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  parts.has_user_info = url_has_user_info(url);
  // Scheme and host are compared as plain strings later, so letter case is levelled here.
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ::tolower);
  std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(), ::tolower);
  if (parts.scheme.empty()) return std::nullopt;
  return parts;
}

// State of one hop, shared with the callbacks.
struct Hop {
  const CurlFunctions* lib = nullptr;
  const HttpTransferSpec* spec = nullptr;
  HttpTransferResult result;
  // Summed over the whole hop, so the header lines of interim 1xx responses count towards the
  // limit too.
  std::size_t header_bytes = 0;
  // Together with head_complete this tells how far a failed hop came: not started gives `send`,
  // started without a full head gives `receive`, and after that it is `read` or `read_cut`.
  bool request_started = false;
  bool head_complete = false;
  CURL* curl = nullptr;
};

// libcurl calls this once the connection stands but before the request goes out, so a refused peer
// receives no request. The address is the one really connected to, not a separate look-up of the
// name.
int on_prerequest(void* data, char* peer_ip, char*, int, int) {
  auto* hop = static_cast<Hop*>(data);
  if (hop->spec->approve_peer && !hop->spec->approve_peer(peer_ip ? peer_ip : "")) {
    // Recorded here because libcurl's own code would only say that a callback aborted;
    // exchange_once looks at this field first.
    hop->result.failure = HttpFailure::peer_refused;
    return CURL_PREREQFUNC_ABORT;
  }
  hop->request_started = true;
  return CURL_PREREQFUNC_OK;
}

// Called once for each header line, with the status line and the closing blank line among them.
// Returning a number other than the one passed in makes libcurl end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  hop->header_bytes += n;
  if (hop->header_bytes > hop->spec->max_header_bytes) {
    hop->result.failure = HttpFailure::headers_too_large;
    return 0;
  }
  // A blank line, "\r\n" or "\n", closes a header block. An interim response such as 103 closes
  // one too, so only a status of 200 or more marks the head as complete.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    hop->lib->easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) hop->head_complete = true;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  // Checked before the append, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, a piece of 4 is dropped whole and the 8 stay in the result.
  if (hop->result.body.size() + n > hop->spec->max_body_bytes) {
    hop->result.failure = HttpFailure::body_too_large;
    return 0;
  }
  hop->result.body.append(data, n);
  return n;
}

// libcurl calls this with the TLS context it has prepared, before the handshake. Trust and the
// client certificate are therefore in place when the peer is verified.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  auto* hop = static_cast<Hop*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_context);
  add_store_trust(ctx, hop->spec->check_revocation);
  if (const CertificateContext* certificate = hop->spec->client_certificate) {
    EVP_PKEY* key = load_certificate_private_key(certificate);
    bool ok = key && openssl().SSL_CTX_use_certificate(ctx, certificate_x509(certificate)) == 1 &&
              openssl().SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own reference to the key, so this one is released on success and on
    // failure alike. Freeing a null key does nothing.
    openssl().EVP_PKEY_free(key);
    if (!ok) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// The order matters: a time-out is answered first, as an errno left by a connection attempt could
// hide it. Next comes the system's own error if libcurl kept one, and only then a rough errno for
// the kind of failure.
int error_code_for(const CurlFunctions& lib, CURL* curl, CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return ETIMEDOUT;
  long os_errno = 0;
  lib.easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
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
  // At least 1, since 0 would not mean "at once" to libcurl: it switches the overall limit off and
  // brings back the default connect limit.
  return static_cast<long>(std::max<long long>(1, d.count()));
}

// libcurl reads "Name:" with nothing after it as "remove this header"; "Name;" sends the header
// with an empty value.
std::string curl_header_line(const std::string& line) {
  const std::size_t colon = line.find(':');
  // "X-Empty: " becomes "X-Empty;", while "Accept: text/html" and a line without a colon stay as
  // they are.
  if (colon == std::string::npos || line.find_first_not_of(" \t", colon + 1) != std::string::npos) {
    return line;
  }
  return line.substr(0, colon) + ";";
}

struct Exchange {
  HttpTransferResult result;
  // The absolute target that libcurl worked out from the Location header; empty when the response
  // names none.
  std::string redirect_url;
};

// Runs the transfer of `curl` to its end, or until `stop` is stopped (`cancelled` set). The
// blocking perform would wait out its time-outs unheard; driven through a multi handle, each
// wait is one poll that a stop wakes, and that never lasts longer than a slice.
CURLcode perform_unless_stopped(const CurlFunctions& lib, CURL* curl, const std::stop_token& stop,
                                bool& cancelled) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(lib.multi_init(), lib.multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (lib.multi_add_handle(m, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  // The block below ends the stop callback before the multi handle is cleaned up, so a late stop
  // cannot wake a freed handle.
  CURLcode code = CURLE_OK;
  {
    // Runs at once when the stop came first; its destructor waits for a call on another thread.
    const std::stop_callback wake(stop, [&lib, m] { lib.multi_wakeup(m); });
    for (;;) {
      // Looked at before each step, so a stop that came first sends nothing. One that arrives
      // between this check and the poll is not lost either: libcurl remembers the wake-up and the
      // next poll returns at once.
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      int running = 0;
      if (lib.multi_perform(m, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      // There is just one transfer, so 0 running means it has ended and its result waits as a
      // message. If no such message is found, the hop counts as failed.
      if (running == 0) {
        int left = 0;
        const CURLMsg* message = lib.multi_info_read(m, &left);
        code = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (lib.multi_poll(m, nullptr, 0, kStopSliceMs, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // Removed before either handle is freed, as libcurl requires.
  lib.multi_remove_handle(m, curl);
  return code;
}

// Makes one request with handles of its own and turns the outcome into a result. Redirects are
// only reported, through redirect_url.
Exchange exchange_once(const CurlFunctions& lib, const HttpTransferSpec& spec,
                       const std::string& url, bool post, const std::string& method,
                       const std::vector<std::string>& header_lines, const std::string& body) {
  Exchange out;
  // The callbacks receive the address of this object, so it must stay in place until the transfer
  // is over. It is declared before the handle and so outlives it.
  Hop hop;
  hop.lib = &lib;
  hop.spec = &spec;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) {
    out.result.failure = HttpFailure::send;
    out.result.error_code = ENOMEM;
    return out;
  }
  CURL* c = curl.get();
  hop.curl = c;

  curl_slist* headers = nullptr;
  for (const std::string& line : header_lines) {
    // libcurl copies the string, so the temporary may go; the returned pointer is the list to
    // carry on with.
    headers = lib.slist_append(headers, curl_header_line(line).c_str());
  }
  // The transport adds no expectation handshake of its own.
  headers = lib.slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          lib.slist_free_all);

  // libcurl has one limit for resolving and connecting together, so the two are added. With 5 s,
  // 10 s, 30 s and 60 s in the spec, connecting may take 15 s and the whole hop 105 s.
  long resolve_connect = to_ms(spec.resolve_timeout) + to_ms(spec.connect_timeout);
  long overall = resolve_connect + to_ms(spec.send_timeout) + to_ms(spec.receive_timeout);

  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easy_setopt(c, CURLOPT_USERAGENT, spec.user_agent.c_str());
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, resolve_connect);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, overall);
  lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // With the limit of 1 byte per second above, this ends a transfer that stalls for so long. The
  // option takes whole seconds: 2500 ms gives 2, and 400 ms would give 0, which switches the check
  // off, so 1 is the least.
  lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, to_ms(spec.receive_timeout) / 1000));
  // "*" matches every host, so proxies named in the environment are passed over as well.
  if (spec.direct_connection) lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect comes back as a plain response, so that http_transfer can check the target before
  // anything is sent there.
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (post) {
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    // Without a size libcurl would measure the body as a C string and stop at its first zero byte.
    // The bytes are not copied, so `body` must stay unchanged until the transfer ends.
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // Replaces only the method word in the request line; the body is still sent the way a POST
    // sends it.
    if (!method.empty()) lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  lib.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
  lib.easy_setopt(c, CURLOPT_PREREQDATA, &hop);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  // The store roots are added per request; a cached trust store would not carry them.
  lib.easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  lib.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  lib.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &hop);

  bool cancelled = false;
  CURLcode code = perform_unless_stopped(lib, c, spec.stop_token, cancelled);
  HttpTransferResult& result = hop.result;
  long status = 0;
  // Stays 0 when no response arrived.
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // The order of the branches decides what is reported. A cancel outranks everything, then come
  // the failures that the callbacks recorded, and libcurl's own code is used only when neither
  // applies.
  if (cancelled) {
    // Whatever arrived belongs to a request whose caller has gone.
    result = {};
    result.failure = HttpFailure::cancelled;
    result.error_code = ECANCELED;
  } else if (result.failure == HttpFailure::peer_refused ||
             result.failure == HttpFailure::headers_too_large) {
    result.body.clear();
    result.status_code = 0;
  } else if (result.failure == HttpFailure::body_too_large) {
    result.status_code = static_cast<int>(status);
  } else if (code != CURLE_OK) {
    result.error_code = error_code_for(lib, c, code);
    if (!hop.request_started) {
      result.failure = HttpFailure::send;
    } else if (!hop.head_complete) {
      result.failure = HttpFailure::receive;
    } else {
      // CURLE_PARTIAL_FILE means the connection ended before the announced length was reached.
      // This case has its own kind, so the caller can tell a cut body from other read errors.
      result.failure = code == CURLE_PARTIAL_FILE ? HttpFailure::read_cut : HttpFailure::read;
      result.status_code = static_cast<int>(status);
    }
    // Bytes of a broken body are kept only when the head was complete, as the status then says
    // what they belong to.
    if (result.failure != HttpFailure::read && result.failure != HttpFailure::read_cut) {
      result.body.clear();
    }
  } else {
    result.status_code = static_cast<int>(status);
    char* location = nullptr;
    // The string belongs to the easy handle, so it is copied before the handle is freed on return.
    if (lib.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      out.redirect_url = location;
    }
  }
  out.result = std::move(result);
  return out;
}

bool is_redirect(int status) {
  // Other 3xx answers, such as 304, go back to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is folded, so the prefix must be given in lower case. The cast matters because
    // tolower is undefined for negative char values.
    if (::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Lets a program find out early whether requests can work at all. Gives an empty string on
// success; later calls repeat the stored outcome without loading again.
std::string load_http_library() {
  std::string error;
  load_curl(error);
  return error;
}

void set_http_library_file_for_testing(const std::string& file) {
  CurlLibrary& library = curl_library();
  std::lock_guard lock(library.mutex);
  library.file = file.empty() ? kCurlLibraryFile : file;
  // The next load_curl opens the new file and refills the shared table in place, so no transfer
  // may be running across this switch.
  library.attempted = false;
  library.error.clear();
}

std::optional<std::string> http_url_scheme(const std::string& url) {
  std::string error;
  // A library that cannot be loaded and a URL that does not parse both end as nullopt here.
  const CurlFunctions* lib = load_curl(error);
  if (!lib) return std::nullopt;
  std::optional<UrlParts> parts = parse_url(*lib, url);
  if (!parts) return std::nullopt;
  return parts->scheme;
}

std::optional<std::string> http_url_host(const std::string& url) {
  std::string error;
  const CurlFunctions* lib = load_curl(error);
  if (!lib) return std::nullopt;
  std::optional<UrlParts> parts = parse_url(*lib, url);
  if (!parts) return std::nullopt;
  return parts->host;
}

// Looks only at the text, so it also works when the library could not be loaded.
bool http_url_has_user_info(const std::string& url) {
  return url_has_user_info(url);
}

HttpTransferResult http_transfer(const HttpTransferSpec& spec) {
  // User-info would go out as Basic credentials, over plain http too: never connect.
  if (url_has_user_info(spec.url)) {
    HttpTransferResult refused;
    refused.failure = HttpFailure::send;
    refused.error_code = EINVAL;
    return refused;
  }
  std::string error;
  const CurlFunctions* lib = load_curl(error);
  if (!lib) {
    HttpTransferResult unavailable;
    unavailable.failure = HttpFailure::send;
    // Sets a missing library apart from network errors; load_http_library gives the reason in
    // words.
    unavailable.error_code = ELIBACC;
    return unavailable;
  }
  std::string url = spec.url;
  // GET and POST have options of their own, so only other methods are kept by name, and these take
  // the POST path below. "PUT" gives method "PUT" with post true; "GET" gives an empty method and
  // leaves the choice to spec.post.
  std::string method = spec.method == "GET" || spec.method == "POST" ? "" : spec.method;
  bool post = spec.post || spec.method == "POST" || !method.empty();
  // Copied, like the body, because a redirect may drop parts of the request while the spec stays
  // as given.
  std::vector<std::string> header_lines = spec.header_lines;
  std::string body = spec.body;

  for (int hop = 0;; ++hop) {
    Exchange exchange = exchange_once(*lib, spec, url, post, method, header_lines, body);
    HttpTransferResult& result = exchange.result;
    if (result.failure != HttpFailure::none || !spec.follow_redirects ||
        !is_redirect(result.status_code) || exchange.redirect_url.empty()) {
      return std::move(result);
    }
    std::optional<UrlParts> from = parse_url(*lib, url);
    std::optional<UrlParts> to = parse_url(*lib, exchange.redirect_url);
    // Redirects that would downgrade to http, leave http(s) or carry credentials elsewhere
    // come back as they came.
    if (!from || !to || (to->scheme != "http" && to->scheme != "https") ||
        (from->scheme == "https" && to->scheme == "http") || to->has_user_info) {
      return std::move(result);
    }
    // Scheme, host and port must all agree. A step from http to https on one host is refused too,
    // and the redirect response itself is returned.
    if (spec.same_origin_redirects_only &&
        (from->scheme != to->scheme || from->host != to->host || from->port != to->port)) {
      return std::move(result);
    }
    // `hop` is the number of redirects followed so far, so kMaxRedirects of them are followed and
    // the next one fails. Unlike the refusals above, this gives a failure and not the last
    // response.
    if (hop >= kMaxRedirects) {
      HttpTransferResult failed;
      failed.failure = HttpFailure::receive;
      failed.error_code = EIO;
      return failed;
    }
    // After a 303, or a 301 or 302 in answer to a request with a body, the next hop is a plain
    // GET: a PUT answered by 302 loses its method and body. A 307 or 308 repeats the request
    // unchanged.
    if (result.status_code == 303 ||
        (post && result.status_code != 307 && result.status_code != 308)) {
      post = false;
      method.clear();
      body.clear();
      // The content type described the body that was just dropped; the other header lines go along
      // to the next hop.
      std::erase_if(header_lines, [](const std::string& line) {
        return starts_with_ignoring_case(line, "content-type:");
      });
    }
    url = exchange.redirect_url;
  }
}

}  // namespace tamrel::platform
