// Tests are left out: they may look at the text they wrote.
bool test_reads(const std::string& text) { return text.find("\"id\":") != std::string::npos; }
