// Listed as pending but already reads its members with the reader: reported as a stale entry.
std::string reads(const std::string& text) { return json_string_field(text, "type"); }
