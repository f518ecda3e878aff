#include "discovery/interim_foundation.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>

namespace tamrel {

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string trim_ascii(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string display_name_key(std::string_view text) {
  std::string key = to_lower_ascii(trim_ascii(text));
  if (key.size() > 6 && key.compare(key.size() - 6, 6, " agent") == 0)
    key = trim_ascii(key.substr(0, key.size() - 6));
  return key;
}
bool utf8_is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int n;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c >> 5) == 6) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c >> 4) == 14) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c >> 3) == 30) {
      n = 3;
      cp = c & 0x07;
    } else
      return false;
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}
std::string json_unescape_string(std::string_view text) {
  try {
    return nlohmann::json::parse("\"" + std::string(text) + "\"").get<std::string>();
  } catch (...) {
    return "";
  }
}
std::string json_escape(std::string_view text) {
  std::string d = nlohmann::json(std::string(text))
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return d.substr(1, d.size() - 2);
}
std::string utc_timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
std::string join_strings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}
std::vector<std::string> split_string(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
}
std::string json_string_field(std::string_view json, std::string_view name) {
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return "";
    auto it = doc.find(std::string(name));
    if (it == doc.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
  } catch (...) {
    return "";
  }
}
bool json_bool_field(std::string_view json, std::string_view name, bool fallback) {
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return fallback;
    auto it = doc.find(std::string(name));
    if (it == doc.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<long long>() != 0;
    if (it->is_string()) {
      std::string v = to_lower_ascii(trim_ascii(it->get<std::string>()));
      if (v == "true" || v == "1" || v == "yes") return true;
      if (v == "false" || v == "0" || v == "no") return false;
    }
    return fallback;
  } catch (...) {
    return fallback;
  }
}
std::map<std::string, std::string> json_object_to_string_map(std::string_view json) {
  std::map<std::string, std::string> out;
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return out;
    for (auto& [k, v] : doc.items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  } catch (...) {
  }
  return out;
}
std::string random_hex_id() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* d = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 2; ++i) {
    auto v = gen();
    for (int k = 15; k >= 0; --k) out += d[(v >> (k * 4)) & 0xf];
  }
  return out;
}

namespace platform {
std::optional<std::string> getenv_windows(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
std::filesystem::path roaming_app_data(const std::filesystem::path& home) {
  if (home.empty()) {
    if (auto v = getenv_windows("APPDATA")) return *v;
  }
  if (auto v = getenv_windows("XDG_CONFIG_HOME"); v && !v->empty()) return *v;
  if (!home.empty()) return home / ".config";
  return std::filesystem::path(getenv_windows("HOME").value_or("")) / ".config";
}
}  // namespace platform

std::filesystem::path resolve_state_root() {
  if (auto v = platform::getenv_windows("LOCALAPPDATA"))
    return std::filesystem::path(*v) / "Tamrel";
  if (auto v = platform::getenv_windows("XDG_STATE_HOME"))
    return std::filesystem::path(*v) / "tamrel";
  if (auto v = platform::getenv_windows("USERPROFILE"))
    return std::filesystem::path(*v) / ".tamrel";
  if (auto v = platform::getenv_windows("HOME")) return std::filesystem::path(*v) / ".tamrel";
  throw std::runtime_error(
      "could not resolve state directory: LOCALAPPDATA, USERPROFILE, and HOME are unset");
}
std::filesystem::path agents_registry_path() {
  return resolve_state_root() / "registry" / "agents.tsv";
}

}  // namespace tamrel
