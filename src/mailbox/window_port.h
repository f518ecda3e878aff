// The small interface between the mailbox window's logic and the toolkit: posts from other
// threads, timers, and the few things done to a control. The program's side is FLTK
// (fltk_window.h); the tests use a recording fake, so the logic runs without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamrel {

// Posts to the window thread.
enum AppMessage : int {
  kMailboxChanged = 1,
  kBatchPrepared = 2,
  kLogsChanged = 3,
  kItemFinished = 4,
  kTargetsDiscovered = 5,
};

// The window's controls; the provider rows' ids are in provider_rows.h.
enum ControlId : int {
  kRefreshButton = 100,
  kCopyButton = 101,
  kOpenLogsButton = 102,
  kClearButton = 103,
  kMessageList = 104,
  kDetailsPane = 105,
  kSelectAllButton = 106,
  kClearTestsButton = 107,
  kRefreshTargetsButton = 108,
  kRunSelectedButton = 109,
  kStopAfterCurrentButton = 110,
  kSpacingText = 111,
  kProviderHeader = 112,
  kCreateHeader = 113,
  kSendHeader = 114,
  kRenameHeader = 115,
  kTargetHeader = 116,
  kStatusHeader = 117,
  kStatusBar = 118,
};

// What a post carries; owned by the window once posted.
struct PostedPayload {
  virtual ~PostedPayload() = default;
};

enum class ControlKind {
  button,
  default_button,
  symbol_button,  // a top button whose label starts with a symbol
  check_box,
  label,  // left-aligned static text
  centred_label,
  status_bar,
  message_list,
  details,
};

struct ControlSpec {
  int id = 0;
  ControlKind kind = ControlKind::label;
  std::string text;
  std::string tooltip;
};

struct ListRow {
  std::string received;
  std::string sender;
  std::string provider_and_run;
  std::string preview;
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Any thread. False when the post failed; the payload then stays with the caller.
  virtual bool post(int message, std::unique_ptr<PostedPayload>& payload) = 0;
  // Removes the posts of one message still queued, oldest first.
  virtual std::vector<std::unique_ptr<PostedPayload>> take_posted(int message) = 0;
  virtual bool set_timer(std::uint64_t id, std::uint32_t ms) = 0;
  virtual void kill_timer(std::uint64_t id) = 0;

  virtual void create_control(const ControlSpec& spec) = 0;
  virtual void place(int id, int x, int y, int width, int height) = 0;
  virtual void set_text(int id, const std::string& text) = 0;
  virtual std::string text(int id) const = 0;
  virtual void enable(int id, bool enabled) = 0;
  virtual bool is_enabled(int id) const = 0;
  virtual void set_checked(int id, bool checked) = 0;
  virtual bool is_checked(int id) const = 0;
  // A provider label drawn in the muted colour.
  virtual void set_muted(int id, bool muted) = 0;
  virtual void set_list_rows(int id, const std::vector<ListRow>& rows,
                             std::optional<std::size_t> selected) = 0;

  // A modal Yes/No question with a warning icon; true for Yes.
  virtual bool ask_yes_no(const std::string& text, const std::string& caption) = 0;
  virtual void copy_to_clipboard(const std::string& text) = 0;
  // A pop-up menu at the control's lower-left corner; the chosen item's id (from 1), 0 for none.
  virtual int popup_menu(int anchor_id, const std::vector<std::string>& items,
                         std::optional<std::size_t> checked) = 0;
};

}  // namespace tamrel
