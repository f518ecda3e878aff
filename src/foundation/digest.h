// SHA-256, HMAC-SHA-256, hexadecimal and base64 encodings, constant-time comparison and random
// hexadecimal tokens. Byte strings are taken as they are, with no character set involved.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_digest(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Throws std::runtime_error "could not read file for SHA256: <path>".
std::string sha256_file_hex(const std::filesystem::path& path);
// 64 lower-case hexadecimal digits of HMAC-SHA-256(key, message).
std::string hmac_sha256(std::string_view key, std::string_view message);

std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const unsigned char> bytes);
// Standard alphabet, "=" padding, one line.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const unsigned char> bytes);
// Skips white space and "=" anywhere; any byte outside the alphabet throws
// std::runtime_error "invalid base64 character". Leftover bits are dropped.
std::vector<unsigned char> base64_decode(std::string_view text);
std::string base64_decode_string(std::string_view text);

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;
// FNV-1a, 64 bits, over the bytes as they are: a cheap stable key for names, not a checksum.
// A stored name may have been made from another start value; pass it as `start`.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t start = kFnv1a64OffsetBasis);

// Equal lengths are compared over their whole length whatever the content.
bool constant_time_equals(std::string_view a, std::string_view b);

// 2n hexadecimal digits of n bytes from the operating system's random source. Throws
// std::runtime_error "reading random bytes from the system failed: <status_hex>" when the source
// fails.
std::string random_hex_bytes(size_t count);
// "0x" and the code in lower-case hexadecimal without leading zeros.
std::string status_hex(std::uint32_t code);

// 32-bit FNV-1a (offset basis 2166136261, prime 16777619); `start` continues an earlier hash.
std::uint32_t fnv1a_32(std::string_view bytes, std::uint32_t start = 2166136261u);

}  // namespace tamrel
