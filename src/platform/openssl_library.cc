#include "platform/openssl_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace tamrel::platform {

namespace {

// libssl brings libcrypto as its dependency; symbols of both are found through its handle. It is
// the same copy a loaded libcurl uses, so contexts pass between the two.
constexpr const char* kOpenSslLibraryFile = "libssl.so.3";

struct OpenSslLibrary {
  OpenSslFunctions functions;
  std::string error;  // why the load failed; empty once loaded
};

OpenSslLibrary load() {
  OpenSslLibrary library;
  void* handle = dlopen(kOpenSslLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    library.error = std::string("could not load the TLS library ") + kOpenSslLibraryFile + ": " +
                    (reason ? reason : "unknown error");
    return library;
  }
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& out) {
    if (missing) return;
    out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(dlsym(handle, name));
    if (!out) missing = name;
  };
#define TAMREL_OPENSSL_FIND(name) need(#name, library.functions.name);
  TAMREL_OPENSSL_FUNCTIONS(TAMREL_OPENSSL_FIND)
#undef TAMREL_OPENSSL_FIND
  if (missing) {
    library.error = std::string("the TLS library ") + kOpenSslLibraryFile + " lacks " + missing;
  }
  // The library stays loaded for the life of the process.
  return library;
}

}  // namespace

const OpenSslFunctions& openssl() {
  static const OpenSslLibrary library = load();
  if (!library.error.empty()) throw std::runtime_error(library.error);
  return library.functions;
}

}  // namespace tamrel::platform
