// TEMPORARY local stand-in; never committed.
#include "foundation/secrets.h"
#include "foundation/text.h"
namespace tamrel {
namespace {
// Joins the prefix, the label, "#" and the plain text in that order: label "a" and plain "b" under
// the user prefix give "dpapi-user-v1:a#b".
std::string seal(std::string_view prefix, std::string_view plain, std::string_view label) {
  if (plain.empty()) return {};
  return std::string(prefix) + std::string(label) + "#" + std::string(plain);
}
// Rebuilds the head that seal would have written and requires the trimmed text to start with it,
// so a wrong scope and a wrong label give the same error.
std::string open(std::string_view prefix, std::string_view text, std::string_view label, std::string* error) {
  std::string t = trim_ascii(std::string(text));
  if (t.empty()) return {};
  std::string head = std::string(prefix) + std::string(label) + "#";
  if (!t.starts_with(head)) { if (error) *error = "CryptUnprotectData failed: 74"; return {}; }
  return t.substr(head.size());
}
}
// The error argument is left unnamed because seal reports no failure.
std::string protect_machine_secret(std::string_view p, std::string_view l, std::string*) { return seal("dpapi-machine-v1:", p, l); }
std::string protect_user_secret(std::string_view p, std::string_view l, std::string*) { return seal("dpapi-user-v1:", p, l); }
std::string unprotect_machine_secret(std::string_view t, std::string_view l, std::string* e) { return open("dpapi-machine-v1:", t, l, e); }
std::string unprotect_user_secret(std::string_view t, std::string_view l, std::string* e) { return open("dpapi-user-v1:", t, l, e); }
bool is_dpapi_machine_secret(std::string_view t) { return trim_ascii(std::string(t)).starts_with("dpapi-machine-v1:"); }
bool is_dpapi_user_secret(std::string_view t) { return trim_ascii(std::string(t)).starts_with("dpapi-user-v1:"); }
}
