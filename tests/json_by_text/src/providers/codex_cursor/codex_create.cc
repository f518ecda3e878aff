// Pending its rewrite to the member walker: its search is not reported.
bool waits(const std::string& text) { return text.find("\"turn\":{\"id\":\"") != std::string::npos; }
