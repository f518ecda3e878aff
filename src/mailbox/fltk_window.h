// The mailbox window on FLTK 1.3: the one toolkit-facing file pair of the program. It builds
// the widgets the window logic asks for and sends user actions, timers and posts back through
// the event callbacks, on the thread that runs the loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailbox/window_port.h"

namespace tamrel {

struct FltkWindowEvents {
  std::function<void(int)> command;
  std::function<void(std::size_t)> list_selection;
  std::function<void(std::uint64_t)> timer;
  std::function<void(int, std::unique_ptr<PostedPayload>)> message;
  std::function<void(int, int)> resized;
  std::function<void()> close;
  // Once, after the first complete draw.
  std::function<void()> drawn;
};

class FltkWindow : public WindowPort {
 public:
  FltkWindow(const std::string& title, int width, int height, int min_width, int min_height);
  ~FltkWindow() override;

  void set_events(FltkWindowEvents events);
  void show();
  // Runs the loop until the window is hidden.
  int run();
  void hide();

  std::string title() const;
  int width() const;
  int height() const;
  // The list's rows as shown, cells joined by tabs.
  std::vector<std::string> list_texts() const;
  // Reads the drawn window back and writes it as a PNG.
  bool capture_png(const std::filesystem::path& path, std::string& error);
  // A modal error box without owner (start-up failures).
  static void show_error(const std::string& text, const std::string& caption);

  bool post(int message, std::unique_ptr<PostedPayload>& payload) override;
  std::vector<std::unique_ptr<PostedPayload>> take_posted(int message) override;
  bool set_timer(std::uint64_t id, std::uint32_t ms) override;
  void kill_timer(std::uint64_t id) override;
  void create_control(const ControlSpec& spec) override;
  void place(int id, int x, int y, int width, int height) override;
  void set_text(int id, const std::string& text) override;
  std::string text(int id) const override;
  void enable(int id, bool enabled) override;
  bool is_enabled(int id) const override;
  void set_checked(int id, bool checked) override;
  bool is_checked(int id) const override;
  void set_muted(int id, bool muted) override;
  void set_list_rows(int id, const std::vector<ListRow>& rows,
                     std::optional<std::size_t> selected) override;
  bool ask_yes_no(const std::string& text, const std::string& caption) override;
  void copy_to_clipboard(const std::string& text) override;
  int popup_menu(int anchor_id, const std::vector<std::string>& items,
                 std::optional<std::size_t> checked) override;

  // The tooltip a control was given (read back from the widget).
  std::string tooltip(int id) const;
  // The details pane's text is what it shows: without carriage returns.

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel
