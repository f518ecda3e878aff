// Tests are left out: they may hold the old forms a reader still accepts.
const char* old_form = "Windows error 5";
