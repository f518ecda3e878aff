// JavaScript that Cursor runs finds its own home folder: no break here.
#include <string_view>
std::string_view text = R"JS(const root=path.join(home,".cursor","extensions");)JS";
