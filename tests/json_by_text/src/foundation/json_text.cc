// The JSON readers themselves are left out.
bool scans(const std::string& text) { return text.find("\"id\":") != std::string::npos; }
