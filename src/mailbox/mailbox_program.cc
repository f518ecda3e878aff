/*
 * Starts the mailbox program: it checks the arguments and the display, prepares the state on disk,
 * then connects the window's events to the application state and runs the loop. The window is made
 * first because the state refers to it, and events are set before controls are created and laid
 * out. Help and a normal end return 0, a failed start 1 and a bad argument 2. In capture mode the
 * first draw triggers a screenshot with a report, and then the normal close.
 */
#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "foundation/argument_check.h"
#include "foundation/file_publish.h"
#include "foundation/state_paths.h"
#include "mailbox/app_state.h"
#include "mailbox/batch_runner.h"
#include "mailbox/fltk_window.h"
#include "mailbox/mailbox_window.h"
#include "platform/env_paths.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

// Set by the screenshot test: after the first complete draw the window is written to this PNG,
// what it shows to the same path with ".json" appended, and then the window is closed.
constexpr const char* kCaptureVariable = "TAMREL_MAILBOX_CAPTURE";

// The report is written even when the capture fails; "captured" is then false and "error" holds
// the reason. Texts are read back from the widgets, so it tells what the window shows rather than
// what the state holds.
void capture_and_close(FltkWindow& window, AppState& app, const std::string& png_path) {
  nlohmann::json report;
  std::string error;
  report["captured"] = window.capture_png(png_path, error);
  report["error"] = error;
  report["title"] = window.title();
  report["width"] = window.width();
  report["height"] = window.height();
  report["list"] = window.list_texts();
  report["details"] = window.text(kDetailsPane);
  report["status"] = window.text(kStatusBar);
  std::vector<std::string> rows;
  for (const ProviderRow& row : app.rows) {
    // One line per provider: label, target and status, joined by tabs.
    rows.push_back(window.text(row.controls.label) + "\t" + window.text(row.controls.target) +
                   "\t" + window.text(row.controls.status));
  }
  report["rows"] = rows;
  publish_file_or_throw(png_path + ".json", report.dump(2) + "\n",
                        "could not write mailbox screenshot report");
}

constexpr const char* kMailboxUsage = "usage: tamrel-mailbox [--help]\n";
constexpr const char* kMailboxPurpose = "Shows the messages sent to Tamrel's built-in mailbox.\n";

}  // namespace

int mailbox_main(int argc, char** argv) {
  // The program name is skipped, and min() keeps the range valid when argc is 0.
  const Arguments words(argv + std::min(argc, 1), argv + argc);
  if (asks_for_help(words)) {
    std::cout << kMailboxUsage << kMailboxPurpose;
    return 0;
  }
  if (std::optional<std::string> fault = first_argument_fault(words, 0, {})) {
    std::cerr << "tamrel-mailbox: " << *fault << "\n" << kMailboxUsage << kMailboxPurpose;
    return 2;
  }
  // Checked before the toolkit, whose own message names no variable, and before any state is
  // made.
  const std::optional<std::string> display = platform::getenv_exact("DISPLAY");
  if (!display || display->empty()) {
    std::cerr << "Tamrel Mailbox needs a graphical display: DISPLAY is not set.\n";
    return 1;
  }
  try {
    ensure_state_directories();
    ensure_builtin_mailbox_agent(Registry(agents_registry_path()));
  } catch (const std::exception& error) {
    std::cerr << "Tamrel Mailbox startup failed: " << error.what() << "\n";
    FltkWindow::show_error(utf8_to_wide(error.what()), "Tamrel Mailbox startup failed");
    return 1;
  }
  FltkWindow window(kMailboxWindowTitle, kMailboxWindowWidth, kMailboxWindowHeight,
                    kMailboxMinWidth, kMailboxMinHeight);
  AppState app(window, MailboxOptions{});
  const std::optional<std::string> capture = platform::getenv_exact(kCaptureVariable);
  // Stops the runner before hiding, which ends run(). On this path shutdown_batch_runner() is
  // called again after the loop, so it has to accept a second call.
  const auto close = [&app, &window] {
    shutdown_batch_runner(app);
    window.hide();
  };
  FltkWindowEvents events;
  // The handlers hold references to locals of this function, which stay alive until run() has
  // returned.
  events.command = [&app](int id) { on_command(app, id); };
  events.list_selection = [&app](std::size_t row) { on_list_selection(app, row); };
  events.timer = [&app](std::uint64_t id) { on_timer(app, id); };
  events.message = [&app](int message, std::unique_ptr<PostedPayload> payload) {
    on_app_message(app, message, std::move(payload));
  };
  events.resized = [&app](int width, int height) { layout_controls(app, width, height); };
  events.close = close;
  if (capture && !capture->empty()) {
    // close and the path are copied into the handler; an unset or empty variable leaves the event
    // empty, and the window runs normally.
    events.drawn = [&window, &app, close, path = *capture] {
      capture_and_close(window, app, path);
      close();
    };
  }
  window.set_events(std::move(events));
  create_controls(app);
  // The first layout is made by hand with the size the window was created with, since the resized
  // event comes only on a change of size.
  layout_controls(app, kMailboxWindowWidth, kMailboxWindowHeight);
  on_window_created(app);
  window.show();
  window.run();
  // The loop also ends when the last window goes away without a close request.
  shutdown_batch_runner(app);
  return 0;
}

}  // namespace tamrel
