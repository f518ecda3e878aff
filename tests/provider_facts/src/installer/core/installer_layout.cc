// The installer's layout composes its own editor folders: none of them is a break here.
#include <string>
std::string vscode = ".vscode";
std::string cursor = ".cursor";
