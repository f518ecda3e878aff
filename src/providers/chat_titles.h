// Whether a title a provider stored is a real chat title rather than a prompt or a placeholder.
#pragma once

#include <string>

namespace tamrel {

bool is_usable_chat_title(const std::string& title);

}  // namespace tamrel
