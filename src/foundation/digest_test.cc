/*
 * Pins the digests, encodings and hashes to known values, so that a change in any stored or
 * exchanged text shows up here. Where no fixed value is given, the functions are checked against
 * each other: encode against decode, file digest against text digest, and a long HMAC key against
 * its own hash.
 */
#include "foundation/digest.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

TEST(Digest, Sha256PublishedVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Digest, FileDigestAndMissingFile) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc");
  EXPECT_EQ(sha256_file_hex(dir / "f"), sha256_hex("abc"));
  try {
    sha256_file_hex(dir / "missing");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "could not read file for SHA256: " + (dir / "missing").string());
  }
}

TEST(Digest, HmacRfc4231Vectors) {
  EXPECT_EQ(hmac_sha256(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256(std::string(131, '\xaa'),
                        "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The SHA-256 block has 64 bytes. A key of 65 therefore acts exactly like its 32-byte digest,
// while a key of 64 is used as it stands and must give another result.
TEST(Digest, HmacKeyLengthAroundTheBlock) {
  std::string key65(65, 'k');
  auto digest = sha256_digest(key65);
  EXPECT_EQ(hmac_sha256(key65, "m"), hmac_sha256(std::string(digest.begin(), digest.end()), "m"));
  std::string key64(64, 'k');
  auto digest64 = sha256_digest(key64);
  EXPECT_NE(hmac_sha256(key64, "m"),
            hmac_sha256(std::string(digest64.begin(), digest64.end()), "m"));
}

TEST(Digest, Base64) {
  // All four spell the same 12 bits, of which the first eight are 'A'. Padding may be absent, too
  // short or mixed with white space.
  for (const char* text : {"QQ", "QQ=", "QQ==", "Q\nQ = ="})
    EXPECT_EQ(base64_decode_string(text), "A");
  // Six bits do not fill a byte, so nothing comes out and nothing is thrown.
  EXPECT_EQ(base64_decode_string("Q"), "");
  std::string long_input(200, '\0');
  // Multiplying by 7 gives 200 different byte values, with zero and values above 0x7F among them.
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<char>(i * 7);
  std::string encoded = base64_encode(long_input);
  std::string wrapped;
  // Lines of 76 characters ended by CR LF, as in mail, must decode like one line.
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  EXPECT_EQ(base64_decode_string(wrapped), long_input);
  // Lengths 0 to 5 cover each remainder of a division by three, with and without a full group
  // before it.
  for (size_t n = 0; n <= 5; ++n) {
    std::string input = long_input.substr(0, n);
    EXPECT_EQ(base64_decode_string(base64_encode(input)), input) << n;
  }
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The "-" and "_" of the URL variant are refused, and so are bytes above 0x7F.
  for (const char* bad : {"ab-c", "ab_c", "ab\xC3\xA9"}) {
    try {
      base64_decode(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "invalid base64 character");
    }
  }
}

TEST(Digest, ConstantTimeEquals) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  // The lengths lie around 32 and the difference is in the last byte, so a comparison that stopped
  // at a fixed width would miss it.
  for (size_t n : {31, 32, 33}) {
    std::string a(n, 's');
    EXPECT_TRUE(constant_time_equals(a, a));
    std::string b = a;
    b.back() = 't';
    EXPECT_FALSE(constant_time_equals(a, b));
  }
}

TEST(Digest, RandomAndStatusHex) {
  EXPECT_EQ(random_hex_bytes(0), "");
  std::string token = random_hex_bytes(16);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, random_hex_bytes(16));
  EXPECT_EQ(status_hex(0xC0000001u), "0xc0000001");
  EXPECT_EQ(status_hex(0), "0x0");
  EXPECT_EQ(status_hex(13), "0xd");
}

TEST(Digest, Fnv1a32KnownValues) {
  // Without input the start value comes back unchanged.
  EXPECT_EQ(fnv1a_32(""), 2166136261u);
  EXPECT_EQ(fnv1a_32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a_32("foobar"), 0xbf9cf968u);
}

}  // namespace
}  // namespace tamrel
