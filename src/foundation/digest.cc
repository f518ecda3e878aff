/*
 * Hashes, encodes and compares byte strings. SHA-256, HMAC and the constant-time comparison go to
 * OpenSSL through the function table of platform::openssl(), while hexadecimal, base64 and FNV-1a
 * are worked out here. The SHA-256 and HMAC functions that return text pass their 32 raw bytes to
 * hex_encode, and the text overloads of the encoders forward to the byte-span ones. The algorithm
 * object for SHA-256 is the one thing this code keeps between calls.
 */
#include "foundation/digest.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/openssl_library.h"
#include "platform/random.h"

namespace tamrel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const unsigned char* as_bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Fetched once for the process: EVP_sha256() is looked up again in the providers' tables at
// every digest, which costs more than hashing a short text.
const EVP_MD* sha256_algorithm() {
  // A local static is initialized once even when several threads arrive together. The fetched
  // object is never freed, so the pointer stays valid for the whole process.
  static const EVP_MD* const algorithm = [] {
    const platform::OpenSslFunctions& ssl = platform::openssl();
    const EVP_MD* fetched = ssl.EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // When the explicit fetch fails, EVP_sha256() with its lookup at each digest serves instead.
    return fetched != nullptr ? fetched : ssl.EVP_sha256();
  }();
  return algorithm;
}

// The reverse of kBase64Alphabet: 'a' gives 26, '0' gives 52 and '/' gives 63. Padding and white
// space give -1 like any other foreign byte, so base64_decode has to skip them before it asks.
int base64_index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  platform::openssl().EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length,
                                 sha256_algorithm(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  return hex_encode(sha256_digest(bytes));
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read file for SHA256: " + path.string());
  EVP_MD_CTX* context = platform::openssl().EVP_MD_CTX_new();
  platform::openssl().EVP_DigestInit_ex(context, sha256_algorithm(), nullptr);
  char buffer[65536];
  // The last read normally comes up short and ends the loop, but gcount() still tells how many
  // bytes arrived. A file of 70000 bytes is hashed as 65536 and then 4464.
  while (in) {
    in.read(buffer, sizeof buffer);
    platform::openssl().EVP_DigestUpdate(context, buffer, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file sets the fail bit too, so only bad() tells a read error. It is
  // kept in a variable so that the context is freed before the throw.
  bool failed = in.bad();
  Sha256Digest digest{};
  platform::openssl().EVP_DigestFinal_ex(context, digest.data(), nullptr);
  platform::openssl().EVP_MD_CTX_free(context);
  if (failed) throw std::runtime_error("could not read file for SHA256: " + path.string());
  return hex_encode(digest);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest mac{};
  unsigned int length = 0;
  // OpenSSL follows RFC 2104: keys over one block are hashed first, shorter ones zero-padded.
  platform::openssl().HMAC(platform::openssl().EVP_sha256(), key.data(),
                           static_cast<int>(key.size()), as_bytes(message), message.size(),
                           mac.data(), &length);
  return hex_encode(mac);
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const unsigned char>(as_bytes(bytes), bytes.size()));
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: 0x4f becomes '4', then 'f'.
    text += kHexDigits[b >> 4];
    text += kHexDigits[b & 15];
  }
  return text;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const unsigned char>(as_bytes(bytes), bytes.size()));
}

std::string base64_encode(std::span<const unsigned char> bytes) {
  std::string text;
  // Rounded up to whole groups of four characters: 5 bytes take 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "foo" is 0x666F6F, which splits into 25, 38, 61 and
    // 47, or "Zm9v".
    uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += kBase64Alphabet[group & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left. The missing ones count as zero bits, and "=" fills the group to
    // four characters: "f" gives the indexes 25 and 32, or "Zg==".
    uint32_t group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::vector<unsigned char> base64_decode(std::string_view text) {
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  uint32_t buffer = 0;
  int pending_bits = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    int value = base64_index(static_cast<unsigned char>(c));
    if (value < 0) throw std::runtime_error("invalid base64 character");
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    pending_bits += 6;
    // Each character brings six bits, and a byte is taken as soon as eight are waiting. "QQ"
    // brings 12 bits: the first eight are 'A', and the other four are never written. Bits pushed
    // out at the top of `buffer` belong to bytes already stored.
    if (pending_bits >= 8) {
      pending_bits -= 8;
      bytes.push_back(static_cast<unsigned char>((buffer >> pending_bits) & 0xFF));
    }
  }
  return bytes;
}

std::string base64_decode_string(std::string_view text) {
  std::vector<unsigned char> bytes = base64_decode(text);
  return std::string(bytes.begin(), bytes.end());
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without a call, so their data pointers, which may be null, are not
  // passed on.
  if (a.empty()) return true;
  // Its running time depends on the length only, never on where the texts differ.
  return platform::openssl().CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_hex_bytes(size_t count) {
  // Zero bytes need no random source, so this case cannot fail.
  if (count == 0) return {};
  std::vector<unsigned char> bytes(count);
  if (int code = platform::os_random_bytes(bytes.data(), bytes.size()))
    throw std::runtime_error("reading random bytes from the system failed: " +
                             status_hex(static_cast<uint32_t>(code)));
  return hex_encode(bytes);
}

// The lowest digit is found first, so each new one goes in front. The loop body runs once even for
// 0, which gives "0x0".
std::string status_hex(std::uint32_t code) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHexDigits[code & 15]);
    code >>= 4;
  } while (code != 0);
  return "0x" + digits;
}

std::uint32_t fnv1a_32(std::string_view bytes, std::uint32_t start) {
  std::uint32_t hash = start;
  for (char c : bytes) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits. The product
    // below wraps at 32 bits, as FNV-1a intends.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// Same steps as fnv1a_32 with the 64-bit prime. The result depends on `start`, so names are
// comparable only when made from the same one.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t start) {
  std::uint64_t hash = start;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace tamrel
