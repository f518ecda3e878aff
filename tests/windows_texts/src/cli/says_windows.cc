// Planted texts: each line below 3 that names a Windows thing is one break, the kept ones none.
#include <string>
std::string a = "tamrel.exe: missing";
std::string b = "Runtime role: Windows local coordinator";
std::string c = "log under %LOCALAPPDATA%\\Tamrel\\logs";
std::string d = "refusing Program Files cleanup from a non-elevated MSI action";
std::string e = "Sent WM_CLOSE to process window";
std::string f = "WinHttpSendRequest failed: 111";
std::string g = "under C:\\Users";
// "tamrel.exe" in a comment is prose, not a text.
std::string kept_manifest = "payload/tamrel.exe";
std::string kept_lookup = "codex.exe";
std::string kept_event = "MSI_ROLLBACK_CACHE_REPAIR_BEGIN path=";
std::string plain = "connection refused (errno 111)";
