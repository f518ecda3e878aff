// Planted texts: each line from 3 to 16 names a Windows thing and is one break; the kept ones none.
#include <string>
std::string a = "tamrel.exe: missing";
std::string b = "Runtime role: Windows local coordinator";
std::string c = "log under %LOCALAPPDATA%\\Tamrel\\logs";
std::string d = "refusing Program Files cleanup from a non-elevated MSI action";
std::string e = "Sent WM_CLOSE to process window";
std::string f = "WinHttpSendRequest failed: 111";
std::string g = "under C:\\Users";
std::string h = "Could not start tamrel.exe";
std::string i = "Win32 error 5";
std::string j = "refusing a non-elevated run";
std::string k = "no packaged application identity was returned";
std::string l = "transport=named pipe";
std::string m = "batch shims are intentionally rejected";
std::string n = "under C:/Users";
// "tamrel.exe" in a comment is prose, not a text.
std::string kept_manifest = "payload/tamrel.exe";
std::string kept_lookup = "codex.exe";
std::string kept_event = "MSI_ROLLBACK_CACHE_REPAIR_BEGIN path=";
std::string kept_insiders = "Code - Insiders.exe";
std::string plain = "connection refused (errno 111)";
std::string url = "https://example.com:/a";
