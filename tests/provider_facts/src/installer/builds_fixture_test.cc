// A test builds its fixture tree with the literals it likes.
#include <string>
std::string codex = ".codex";
