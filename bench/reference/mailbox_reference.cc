// The start-up reference of the mailbox window benchmark: the same window and widgets as
// `tamrel-mailbox`, laid out the same way, with no data behind them (no state, no mailbox, no
// batches, no watchers). Like the program under TAMREL_MAILBOX_CAPTURE, it reads the window
// back after its first complete draw, writes the PNG and closes.
// Usage: mailbox_reference <png path>
#include <cstdio>
#include <filesystem>

#include "mailbox/app_state.h"
#include "mailbox/fltk_window.h"
#include "mailbox/mailbox_window.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libX11.so\n";
}

int main(int argc, char** argv) {
  using namespace tamrel;
  if (argc < 2) return 2;
  const std::string png = argv[1];
  FltkWindow window(kMailboxWindowTitle, kMailboxWindowWidth, kMailboxWindowHeight,
                    kMailboxMinWidth, kMailboxMinHeight);
  MailboxOptions options;
  options.provider_installed = [](const std::string&) { return false; };
  AppState app(window, std::move(options));
  create_controls(app);
  layout_controls(app, kMailboxWindowWidth, kMailboxWindowHeight);
  FltkWindowEvents events;
  events.drawn = [&window, &png] {
    std::string error;
    if (!window.capture_png(png, error)) std::fprintf(stderr, "%s\n", error.c_str());
    window.hide();
  };
  window.set_events(std::move(events));
  window.show();
  window.run();
  return 0;
}
