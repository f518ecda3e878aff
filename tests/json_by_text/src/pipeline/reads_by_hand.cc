// Planted: lines 5 to 15, 17 and 21 to 24 each search a JSON text for a member by hand (a kept
// needle is reported where it is set, a wrapped call where its needle stands); the rest do not.
#include <string>
bool reads(const std::string& text, const std::string& id) {
  bool a = text.find("\"id\":") != std::string::npos;
  bool b = text.find("\"thread\":{\"id\":\"") != std::string::npos;
  bool c = text.find("\"id\" :") != std::string::npos;
  bool d = text.find("\"id\": \"" + id + "\"") != std::string::npos;
  bool e = text.find(R"("id":)") != std::string::npos;
  bool f = text.find("\x22id\x22:") != std::string::npos;
  bool g = text.rfind("{\"error\":", 0) == 0;
  bool h = text.starts_with("{\"type\":\"");
  bool i = contains(text, "\"type\":\"oauth2\"");
  std::string j = codex_text_after(text, "\"sessionId\":\"");
  const std::string needle = "\"message_id\":\"" + id + "\"";
  bool k = text.find(needle) != std::string::npos;
  for (const char* member : {"\"body\":\"", "\"text\":\""}) {
    if (text.find(member + id) != std::string::npos) return true;
  }
  bool l = text.find(
      "\"status\":") != std::string::npos;
  bool m = text.find("\"\":") != std::string::npos;
  bool n = text.find("\"" + id + "\"") != std::string::npos;
  const std::string quoted_id = "\"" + id + "\"";
  bool o = text.rfind(quoted_id, 3) != std::string::npos;
  return a && b && c && d && e && f && g && h && i && !j.empty() && k && l && m && n && o;
}

// None of these is a search for a member.
std::string writes(const std::string& id) {
  // text.find("\"id\":") in a comment is prose.
  std::string out = "{\"id\":\"" + id + "\"";
  out += ",\"kind\":\"text\"}";
  const std::string body = "{\"tasks\":[";
  bool quoted = out.find("\"tamrel\"") != std::string::npos;
  bool scheme = out.find("://") != std::string::npos;
  bool colon = out.find(':') != std::string::npos;
  bool spaced = body.find(" : ") != std::string::npos;
  // A name put in quotes to be written, never searched.
  out += ",\"ref\":" + std::string("\"" + id + "\"");
  return quoted && scheme && colon && spaced ? out : body;
}
