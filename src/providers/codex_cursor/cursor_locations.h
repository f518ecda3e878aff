// Where the Cursor editor keeps its state database; its adapter and discovery both look here.
#pragma once

#include <filesystem>

namespace tamrel {

std::filesystem::path cursor_state_db_path();

}  // namespace tamrel
