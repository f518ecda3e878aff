/*
 * Exercises the protect and unprotect functions through a table of function pointers, so both
 * scopes run the same checks: the round trip, wrong labels, the other scope, damaged blobs and
 * malformed text. An error string that starts as "untouched" shows that success and empty input do
 * not write to it. Several expected messages are compared in full, so rewording one in the
 * implementation fails these tests.
 */
#include "foundation/secrets.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class ProtectedSecret : public ::testing::Test {
 protected:
  // Must stay declared before the two environment members, since members initialise in declaration
  // order and both build their paths from it.
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ScopedEnv machine_{"PROGRAMDATA", (dir_ / "programdata").string()};
};

TEST_F(ProtectedSecret, RoundTripOnlyWithSameLabelAndScope) {
  struct Scope {
    // Default arguments do not carry over to function pointers, so calls through the table pass
    // the error argument explicitly.
    std::string (*protect)(std::string_view, std::string_view, std::string*);
    std::string (*unprotect)(std::string_view, std::string_view, std::string*);
    std::string (*other_unprotect)(std::string_view, std::string_view, std::string*);
    std::string prefix, failed, other_format;
  };
  const Scope scopes[] = {
      {protect_machine_secret, unprotect_machine_secret, unprotect_user_secret,
       "dpapi-machine-v1:", "unprotecting the machine secret failed: bad message (errno 74)",
       "protected secret is not a supported local-user secret format"},
      {protect_user_secret, unprotect_user_secret, unprotect_machine_secret,
       "dpapi-user-v1:", "unprotecting the user secret failed: bad message (errno 74)",
       "protected secret is not a supported local-machine secret format"},
  };
  for (const Scope& s : scopes) {
    std::string error = "untouched";
    std::string text = s.protect("pairing-code", "node:n1", &error);
    // An ASSERT, because the substr further down relies on the prefix being there.
    ASSERT_EQ(text.rfind(s.prefix, 0), 0u) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(s.unprotect(" \t" + text + "\r\n", "node:n1", &error), "pairing-code");
    EXPECT_EQ(error, "untouched");

    EXPECT_EQ(s.unprotect(text, "node:n2", &error), "");
    EXPECT_EQ(error, s.failed);
    EXPECT_EQ(s.unprotect(text, "", &error), "");
    EXPECT_EQ(error, s.failed);
    EXPECT_EQ(s.other_unprotect(text, "node:n1", &error), "");
    EXPECT_EQ(error, s.other_format);

    std::string again = s.protect("pairing-code", "node:n1", nullptr);
    EXPECT_NE(again, text);
    EXPECT_EQ(s.unprotect(again, "node:n1", nullptr), "pairing-code");

    // Any damaged byte of the blob is refused.
    std::string blob = base64_decode_string(text.substr(s.prefix.size()));
    // The fixed offsets need a blob of at least 11 bytes; flipping the lowest bit guarantees that
    // the chosen byte changes.
    for (size_t at : {size_t{0}, size_t{4}, size_t{10}, blob.size() / 2, blob.size() - 1}) {
      std::string damaged = blob;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
      EXPECT_EQ(s.unprotect(s.prefix + base64_encode(damaged), "node:n1", &error), "") << at;
      EXPECT_FALSE(error.empty());
    }
    // The bare prefix passes the format check and decodes to an empty blob, so the failure comes
    // from opening it.
    EXPECT_EQ(s.unprotect(s.prefix, "", &error), "");
    EXPECT_EQ(error.rfind("unprotecting the ", 0), 0u) << error;
    EXPECT_EQ(s.unprotect(s.prefix + "ab-c", "", &error), "");
    EXPECT_EQ(error, "invalid base64 character");
  }
}

TEST_F(ProtectedSecret, EmptyInputsAndRecognition) {
  std::string error = "untouched";
  EXPECT_EQ(protect_user_secret("", "label", &error), "");
  EXPECT_EQ(unprotect_user_secret("  ", "label", &error), "");
  EXPECT_EQ(unprotect_machine_secret("", "label", nullptr), "");
  EXPECT_EQ(error, "untouched");

  EXPECT_TRUE(is_dpapi_machine_secret("  dpapi-machine-v1:"));
  EXPECT_FALSE(is_dpapi_machine_secret("dpapi-user-v1:abc"));
  EXPECT_TRUE(is_dpapi_user_secret("\tdpapi-user-v1:abc\n"));
  EXPECT_FALSE(is_dpapi_user_secret("plain"));
  EXPECT_EQ(unprotect_user_secret("plain", "", &error), "");
  EXPECT_EQ(error, "protected secret is not a supported local-user secret format");
}

}  // namespace
}  // namespace tamrel
