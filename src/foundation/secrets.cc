/*
 * Turns a plain secret into prefixed base64 text and back, with the sealing itself left to the
 * platform layer. Two constant tables, one per scope, carry the prefix and messages, and the
 * public protect and unprotect functions only choose a table for the shared helpers. An empty
 * result can mean empty input or a failure; only a failure writes to the error string, so a caller
 * must start with a known text there to tell them apart.
 */
#include "foundation/secrets.h"

#include <stdexcept>
#include <vector>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/secrets.h"

namespace tamrel {
namespace {

using platform::SecretScope;

struct ScopeTexts {
  SecretScope scope;
  std::string_view prefix;
  std::string_view description;
  std::string_view protect_failed;
  std::string_view unprotect_failed;
  std::string_view unsupported;
};

constexpr ScopeTexts kMachine{SecretScope::machine,
                              "dpapi-machine-v1:",
                              "Tamrel local machine secret",
                              "protecting the machine secret failed: ",
                              "unprotecting the machine secret failed: ",
                              "protected secret is not a supported local-machine secret format"};
constexpr ScopeTexts kUser{SecretScope::user,
                           "dpapi-user-v1:",
                           "Tamrel local user secret",
                           "protecting the user secret failed: ",
                           "unprotecting the user secret failed: ",
                           "protected secret is not a supported local-user secret format"};

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string protect(const ScopeTexts& texts, std::string_view plain, std::string_view label,
                    std::string* error) {
  // Empty input returns before sealing, so an empty secret is stored as empty text without a
  // prefix, which unprotect maps back to empty.
  if (plain.empty()) return {};
  platform::SecretResult sealed =
      platform::seal_secret(texts.scope, plain, texts.description, label);
  if (sealed.error) {
    set_error(error, std::string(texts.protect_failed) + platform::errno_text(sealed.error));
    return {};
  }
  return std::string(texts.prefix) + base64_encode(sealed.bytes);
}

std::string unprotect(const ScopeTexts& texts, std::string_view text, std::string_view label,
                      std::string* error) {
  std::string trimmed = trim_ascii(std::string(text));
  if (trimmed.empty()) return {};
  // Checked before decoding, so text of the other scope gets the unsupported-format message rather
  // than a decoding or opening error. For " dpapi-user-v1:QUJD" in the user scope, the trimmed
  // text passes, the 14-character prefix is cut and "QUJD" decodes to the bytes "ABC".
  if (!trimmed.starts_with(texts.prefix)) {
    set_error(error, std::string(texts.unsupported));
    return {};
  }
  std::string blob;
  try {
    blob = base64_decode_string(std::string_view(trimmed).substr(texts.prefix.size()));
  } catch (const std::runtime_error& failure) {
    // The decoder's own message goes out unprefixed, unlike a failure to open.
    set_error(error, failure.what());
    return {};
  }
  platform::SecretResult opened = platform::open_secret(texts.scope, blob, label);
  if (opened.error) {
    set_error(error, std::string(texts.unprotect_failed) + platform::errno_text(opened.error));
    return {};
  }
  // A member of a local is not moved implicitly on return, so without std::move the bytes would be
  // copied.
  return std::move(opened.bytes);
}

}  // namespace

std::string protect_machine_secret(std::string_view plain, std::string_view label,
                                   std::string* error) {
  return protect(kMachine, plain, label, error);
}

std::string protect_user_secret(std::string_view plain, std::string_view label,
                                std::string* error) {
  return protect(kUser, plain, label, error);
}

std::string unprotect_machine_secret(std::string_view text, std::string_view label,
                                     std::string* error) {
  return unprotect(kMachine, text, label, error);
}

std::string unprotect_user_secret(std::string_view text, std::string_view label,
                                  std::string* error) {
  return unprotect(kUser, text, label, error);
}

bool is_dpapi_machine_secret(std::string_view text) {
  return trim_ascii(std::string(text)).starts_with(kMachine.prefix);
}

bool is_dpapi_user_secret(std::string_view text) {
  return trim_ascii(std::string(text)).starts_with(kUser.prefix);
}

}  // namespace tamrel
