// Sealing secrets at rest with AES-256-GCM under a per-user or per-machine key file.
// Blob: "TMS1", scope byte, 12-byte nonce, ciphertext, 16-byte tag. The sealed plaintext is a
// 2-byte little-endian description length, the description and the secret; the header and the
// purpose label are authenticated as additional data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tamrel::platform {

enum class SecretScope : unsigned char { user = 1, machine = 2 };

// `bytes` is the blob (seal) or the secret (open); `error` is 0 or the failure's code: the
// key file's errno (13 for a key that is not safe to use), 22 for a blob that is too short or
// not ours, 74 when authentication fails (other label, other scope or key, damage).
struct SecretResult {
  std::string bytes;
  int error = 0;
};

// user_config_dir()/"user-secret.key" or machine_root()/"keys"/"machine-secret.key".
std::filesystem::path secret_key_path(SecretScope scope);

// Creates the scope's key when missing.
SecretResult seal_secret(SecretScope scope, std::string_view secret, std::string_view description,
                         std::string_view label);
SecretResult open_secret(SecretScope scope, std::string_view blob, std::string_view label);

}  // namespace tamrel::platform
