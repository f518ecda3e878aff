// The command files of the editor bridges share one layout: one member per line, two-space
// indent, a comma after all but the last.
#pragma once

#include <string>

#include "foundation/text.h"

namespace tamrel {

inline std::string bridge_json_quoted(const std::string& text) {
  return "\"" + json_escape(text) + "\"";
}

class BridgeCommandMembers {
 public:
  void add(const std::string& key, const std::string& raw_value) {
    if (!text_.empty()) text_ += ",\n";
    text_ += "  \"" + key + "\": " + raw_value;
  }
  std::string finish() const { return "{\n" + text_ + "\n}\n"; }

 private:
  std::string text_;
};

}  // namespace tamrel
