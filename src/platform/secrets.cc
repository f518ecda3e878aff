/*
 * Seals and opens secrets with AES-256-GCM under one key file per scope. Sealing creates a missing
 * key, while opening only reads an existing one. A blob is the header, nonce, ciphertext and tag
 * in that order. The header and the caller's label are authenticated with it, but the label is not
 * stored, so opening needs the same label again. Failures come back as errno values in the result.
 */
#include "platform/secrets.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/env_paths.h"
#include "platform/files.h"
#include "platform/openssl_library.h"
#include "platform/random.h"
#include "platform/security.h"

namespace tamrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "TMS1";
// The four magic bytes plus one scope byte.
constexpr size_t kHeaderSize = 5;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr int kErrorBadBlob = EINVAL;  // 22
// Also the answer to a blob of the other scope and to any failed decryption step.
constexpr int kErrorBadTag = EBADMSG;  // 74

using Key = std::array<unsigned char, kKeySize>;

struct KeyResult {
  Key key{};
  int error = 0;
};

// Root's ownership counts for the machine scope only: a user key owned by root is refused unless
// the process itself runs as root.
bool owner_allowed(SecretScope scope, uid_t owner) {
  return owner == geteuid() || (scope == SecretScope::machine && owner == 0);
}

// The checks use fstat on the open descriptor, so the file checked is the file read even if the
// path is replaced meanwhile. When error is set, the key may be partly filled and must not be
// used.
KeyResult read_key(SecretScope scope, const fs::path& path) {
  KeyResult result;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW reports a link as ELOOP; it becomes EACCES, like the other refused files.
    result.error = errno == ELOOP ? EACCES : errno;
    return result;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    result.error = errno;
  } else if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kKeySize) ||
             (info.st_mode & 077) != 0 || !owner_allowed(scope, info.st_uid)) {
    // A mode with any group or other bit ends here: 0640 & 077 leaves 040, while 0600 leaves 0.
    result.error = EACCES;
  } else {
    size_t done = 0;
    while (done < kKeySize) {
      ssize_t got = read(fd, result.key.data() + done, kKeySize - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // End of file this early means the file shrank after its size was checked.
        result.error = got < 0 ? errno : EACCES;
        break;
      }
      done += static_cast<size_t>(got);
    }
  }
  close(fd);
  return result;
}

// The key folder must not be a link and must be writable by its owner only.
int check_key_folder(SecretScope scope, const fs::path& dir) {
  struct stat info;
  if (lstat(dir.c_str(), &info) != 0) return errno;
  // Reading by others is allowed, writing is not: 0755 & 022 is 0, but 0775 leaves 020.
  if (!S_ISDIR(info.st_mode) || !owner_allowed(scope, info.st_uid) || (info.st_mode & 022) != 0)
    return EACCES;
  return 0;
}

// Success means that a key is in place, not that it is the one generated here, so the caller has
// to read the file.
int create_key(SecretScope scope, const fs::path& path) {
  fs::path dir = path.parent_path();
  if (SysError error = create_private_directories(dir)) return error.code;
  if (int code = check_key_folder(scope, dir)) return code;
  Key key;
  if (int code = os_random_bytes(key.data(), key.size())) return code;
  std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
  // Written under a private name, then moved into place only if no other process won the race.
  fs::path temp = path;
  // Per thread as well: threads of one process racing to make the key must not share it.
  temp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
  std::error_code ignored;
  fs::remove(temp, ignored);
  if (SysError error = publish_file(temp, bytes, {.temp_name = {}, .mode = 0600}))
    return error.code;
  SysError moved = move_no_replace(temp, path);
  // After a successful move the name is already gone; after a lost race or an error this removes
  // the unused key.
  unlink(temp.c_str());
  // Losing the race counts as success. Replacing the winner's key would make anything already
  // sealed under it impossible to open.
  if (moved && moved.kind != ErrorKind::exists) return moved.code;
  return 0;
}

// Creation is tried only when the file is missing; a key that exists but is refused is reported,
// never replaced.
KeyResult load_key(SecretScope scope, bool create) {
  KeyResult result;
  fs::path path;
  try {
    path = secret_key_path(scope);
  } catch (const std::runtime_error&) {
    result.error = ENOENT;
    return result;
  }
  // The machine key is root's: the folders above it must be root's alone, or another user could
  // have put a key of their own there.
  if (scope == SecretScope::machine && untrusted_machine_path(path, machine_root())) {
    result.error = EACCES;
    return result;
  }
  result = read_key(scope, path);
  if (result.error == ENOENT && create) {
    if (int code = create_key(scope, path)) {
      result.error = code;
      return result;
    }
    // Read back from disk, so that racing creators all end up with the same key.
    result = read_key(scope, path);
  }
  return result;
}

// Frees the context on every return path; a null one from a failed allocation is accepted too.
// Must not be copied, or it would be freed twice.
struct CipherContext {
  EVP_CIPHER_CTX* context = openssl().EVP_CIPHER_CTX_new();
  ~CipherContext() { openssl().EVP_CIPHER_CTX_free(context); }
};

const unsigned char* as_bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The header has a fixed length, so header and label can be joined without a separator and stay
// unambiguous.
std::string associated_data(std::string_view header, std::string_view label) {
  std::string data(header);
  data.append(label);
  return data;
}

}  // namespace

fs::path secret_key_path(SecretScope scope) {
  if (scope == SecretScope::user) return user_config_dir() / "user-secret.key";
  return machine_root() / "keys" / "machine-secret.key";
}

SecretResult seal_secret(SecretScope scope, std::string_view secret, std::string_view description,
                         std::string_view label) {
  SecretResult result;
  KeyResult key = load_key(scope, true);
  if (key.error) {
    result.error = key.error;
    return result;
  }
  // The length has to fit the two-byte prefix below.
  if (description.size() > 0xFFFF) {
    result.error = kErrorBadBlob;
    return result;
  }
  std::string plain;
  // Low byte first: a 300-byte description gives 0x2C, then 0x01.
  plain += static_cast<char>(description.size() & 0xFF);
  plain += static_cast<char>(description.size() >> 8);
  plain.append(description);
  plain.append(secret);

  std::string header(kMagic);
  header += static_cast<char>(scope);
  // Fresh for each seal, since GCM loses its protection when a nonce repeats under the same key.
  unsigned char nonce[kNonceSize];
  if (int code = os_random_bytes(nonce, sizeof nonce)) {
    result.error = code;
    return result;
  }
  std::string aad = associated_data(header, label);
  std::string cipher(plain.size(), '\0');
  unsigned char tag[kTagSize];
  CipherContext c;
  int length = 0;
  // The order matters: cipher, nonce length, then key and nonce. The update without an output
  // buffer feeds the associated data and must precede the plaintext. The tag exists only after the
  // final call.
  bool ok =
      c.context &&
      openssl().EVP_EncryptInit_ex(c.context, openssl().EVP_aes_256_gcm(), nullptr, nullptr,
                                   nullptr) == 1 &&
      openssl().EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      openssl().EVP_EncryptInit_ex(c.context, nullptr, nullptr, key.key.data(), nonce) == 1 &&
      openssl().EVP_EncryptUpdate(c.context, nullptr, &length, as_bytes(aad),
                                  static_cast<int>(aad.size())) == 1 &&
      openssl().EVP_EncryptUpdate(c.context, reinterpret_cast<unsigned char*>(cipher.data()),
                                  &length, as_bytes(plain), static_cast<int>(plain.size())) == 1 &&
      openssl().EVP_EncryptFinal_ex(c.context, nullptr, &length) == 1 &&
      openssl().EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  // Wiped before the result is checked, so a failure leaves no copies here either.
  openssl().OPENSSL_cleanse(plain.data(), plain.size());
  openssl().OPENSSL_cleanse(key.key.data(), key.key.size());
  if (!ok) {
    result.error = kErrorBadBlob;
    return result;
  }
  result.bytes = header;
  result.bytes.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  result.bytes.append(cipher);
  result.bytes.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return result;
}

SecretResult open_secret(SecretScope scope, std::string_view blob, std::string_view label) {
  SecretResult result;
  // The minimum is 5 + 12 + 16 + 2 = 35 bytes, an empty description and secret. It keeps the
  // slices below in range and guarantees both length bytes.
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize + 2 || blob.substr(0, 4) != kMagic) {
    result.error = kErrorBadBlob;
    return result;
  }
  // Settled before any key is loaded.
  if (static_cast<unsigned char>(blob[4]) != static_cast<unsigned char>(scope)) {
    result.error = kErrorBadTag;
    return result;
  }
  // No creation here: a new key could not open an existing blob.
  KeyResult key = load_key(scope, false);
  if (key.error) {
    result.error = key.error;
    return result;
  }
  std::string aad = associated_data(blob.substr(0, kHeaderSize), label);
  std::string_view nonce = blob.substr(kHeaderSize, kNonceSize);
  std::string_view cipher =
      blob.substr(kHeaderSize + kNonceSize, blob.size() - kHeaderSize - kNonceSize - kTagSize);
  // A copy, because the control call takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string plain(cipher.size(), '\0');
  CipherContext c;
  int length = 0;
  // The tag must be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so a failure wipes them.
  bool ok =
      c.context &&
      openssl().EVP_DecryptInit_ex(c.context, openssl().EVP_aes_256_gcm(), nullptr, nullptr,
                                   nullptr) == 1 &&
      openssl().EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      openssl().EVP_DecryptInit_ex(c.context, nullptr, nullptr, key.key.data(), as_bytes(nonce)) ==
          1 &&
      openssl().EVP_DecryptUpdate(c.context, nullptr, &length, as_bytes(aad),
                                  static_cast<int>(aad.size())) == 1 &&
      openssl().EVP_DecryptUpdate(c.context, reinterpret_cast<unsigned char*>(plain.data()),
                                  &length, as_bytes(cipher),
                                  static_cast<int>(cipher.size())) == 1 &&
      openssl().EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      openssl().EVP_DecryptFinal_ex(c.context, nullptr, &length) == 1;
  openssl().OPENSSL_cleanse(key.key.data(), key.key.size());
  if (!ok) {
    openssl().OPENSSL_cleanse(plain.data(), plain.size());
    result.error = kErrorBadTag;
    return result;
  }
  size_t description_size = static_cast<unsigned char>(plain[0]) |
                            (static_cast<size_t>(static_cast<unsigned char>(plain[1])) << 8);
  // The subtraction cannot wrap, as at least two bytes are present. With 15 bytes of plaintext, a
  // length of 13 leaves an empty secret and 14 is refused.
  if (description_size > plain.size() - 2) {
    openssl().OPENSSL_cleanse(plain.data(), plain.size());
    result.error = kErrorBadBlob;
    return result;
  }
  // The description is skipped, not returned. The caller holds the remaining copy of the secret.
  result.bytes = plain.substr(2 + description_size);
  openssl().OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

}  // namespace tamrel::platform
