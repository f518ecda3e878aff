// The mailbox window "Tamrel Mailbox": its controls, the layout arithmetic, the start-up and
// shutdown order, and the dispatch of commands, timers and posts to the runner and the view.
// Toolkit-free: the window is reached through WindowPort.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mailbox/window_port.h"

namespace tamrel {

struct AppState;

inline constexpr const char* kMailboxWindowTitle = "Tamrel Mailbox";
inline constexpr int kMailboxWindowWidth = 1280;
inline constexpr int kMailboxWindowHeight = 820;
inline constexpr int kMailboxMinWidth = 1000;
inline constexpr int kMailboxMinHeight = 760;

struct ControlPlace {
  int id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The heights of the window's two parts for a client area.
struct LayoutSplit {
  int list_width = 0;  // b
  int content = 0;     // c0
  int grid = 0;        // t
  int mailbox = 0;     // c
};
LayoutSplit layout_split(int width, int height);
// Every control's place for a client area of `width` × `height` with `rows` provider rows.
std::vector<ControlPlace> layout_places(int width, int height, std::size_t rows);
void layout_controls(AppState& app, int width, int height);

// The controls in creation order (the provider rows' from the app's rows).
std::vector<ControlSpec> control_specs(const AppState& app);
// Builds the provider rows, creates every control, then sets the buttons' states.
void create_controls(AppState& app);
// The rest of window creation: recovery, the latest batch, the watchers, the delivery log, the
// first refresh and the opening status.
void on_window_created(AppState& app);

void on_command(AppState& app, int id);
void on_timer(AppState& app, std::uint64_t id);
void on_app_message(AppState& app, int message, std::unique_ptr<PostedPayload> payload);
void on_list_selection(AppState& app, std::size_t row);
void open_logs_folder(AppState& app);
// The Clear button's question and clear.
void clear_mailbox_flow(AppState& app);

// The program entry.
int mailbox_main(int argc, char** argv);

}  // namespace tamrel
