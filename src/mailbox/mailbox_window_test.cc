/*
 * Checks the mailbox window on three levels: the layout arithmetic as pure numbers, the real
 * toolkit widgets without a display, and the command flow against a fake window. The two window
 * tests build an AppState around a window, create the controls and then look at texts, states and
 * recorded effects. The command test is one continuous session: refresh, copy, select, open the
 * logs, then clear, with each step relying on the one before. Provider detection and folder
 * opening are replaced through the options.
 */
#include "mailbox/mailbox_window.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "mailbox/app_state.h"
#include "mailbox/batch_runner.h"
#include "mailbox/fltk_window.h"
#include "support/fake_tamrel_root.h"
#include "support/fake_window.h"

namespace tamrel {
namespace {

// ADD_FAILURE does not end the test, so a zeroed place is returned and the remaining checks still
// run.
ControlPlace place_of(const std::vector<ControlPlace>& places, int id) {
  for (const ControlPlace& place : places) {
    if (place.id == id) return place;
  }
  ADD_FAILURE() << "no place for " << id;
  return {};
}

TEST(MailboxLayout, SplitArithmetic) {
  struct Case {
    int width, height;
    int list_width, content, grid, mailbox;
  };
  // In the third case 1908 * 46 / 100 = 877 is held at 370 and the mailbox takes the other 1538.
  // In the fourth, 200 - 92 = 108 is lifted to 300, whose 46 percent, 138, is lifted to 310, so
  // the mailbox gets 300 - 310 = -10.
  const Case cases[] = {
      {1280, 760, 730, 668, 310, 358},     // 307 clamped up
      {1280, 796, 730, 704, 323, 381},     // unclamped
      {1280, 2000, 730, 1908, 370, 1538},  // tall: the grid stops growing
      {1000, 200, 568, 300, 310, -10},     // below the floor of 300
  };
  for (const Case& c : cases) {
    const LayoutSplit split = layout_split(c.width, c.height);
    EXPECT_EQ(split.list_width, c.list_width) << c.width << "x" << c.height;
    EXPECT_EQ(split.content, c.content) << c.height;
    EXPECT_EQ(split.grid, c.grid) << c.height;
    EXPECT_EQ(split.mailbox, c.mailbox) << c.height;
  }
}

TEST(MailboxLayout, ControlPlaces) {
  const std::vector<ControlPlace> places = layout_places(1280, 852, 2);
  // c0 = 760, t = 349, c = 411, b = 730; g = 205 (clamped), w2 = 390, w3 = 459.
  const auto expect = [&](int id, ControlPlace want) {
    const ControlPlace got = place_of(places, id);
    EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height),
              std::tie(want.x, want.y, want.width, want.height))
        << "control " << id;
  };
  expect(kCopyButton, {0, 120, 10, 92, 28});
  // The width is b - 4 = 726 and the height c - 8 = 403. The details start at b + 14 = 744 and are
  // 1280 - 730 - 24 = 526 wide.
  expect(kMessageList, {0, 10, 48, 726, 403});
  expect(kDetailsPane, {0, 744, 48, 526, 403});
  expect(kStopAfterCurrentButton, {0, 448, 459, 146, 28});
  expect(kSpacingText, {0, 608, 464, 660, 22});
  expect(kTargetHeader, {0, 405, 493, 390, 22});
  expect(kStatusHeader, {0, 803, 493, 459, 22});
  // The second row brings in the step of 23: its label sits at 411 + 107 + 23 = 541.
  const RowControls row1 = row_controls(1);
  expect(row1.label, {0, 18, 541, 201, 20});
  expect(row1.send, {0, 300, 539, 22, 22});
  expect(row1.target, {0, 405, 538, 390, 22});
  expect(row1.status, {0, 803, 541, 459, 20});
  expect(kStatusBar, {0, 0, 828, 1280, 24});
  // Narrow: the grid columns keep their floors.
  const std::vector<ControlPlace> narrow = layout_places(1000, 760, 1);
  EXPECT_EQ(place_of(narrow, kProviderHeader).width, 166);
  EXPECT_EQ(place_of(narrow, kTargetHeader).width, 303);
  EXPECT_EQ(place_of(narrow, kStatusHeader).width, 305);
}

// The real widgets, built without a display: ids, texts and tooltips as the window logic asked.
TEST(MailboxWindow, ToolkitWidgetsCarryTheControlsTextsAndTooltips) {
  testing::FakeTamrelRoot root;
  ensure_state_directories();
  FltkWindow window(kMailboxWindowTitle, kMailboxWindowWidth, kMailboxWindowHeight,
                    kMailboxMinWidth, kMailboxMinHeight);
  MailboxOptions options;
  // No provider is reported as installed, so the checks below also show that the run button does
  // not depend on detection.
  options.provider_installed = [](const std::string&) { return false; };
  // Declared after the window it works on, so it is destroyed first.
  AppState app(window, std::move(options));
  create_controls(app);
  layout_controls(app, kMailboxWindowWidth, kMailboxWindowHeight);
  EXPECT_EQ(window.title(), "Tamrel Mailbox");
  EXPECT_EQ(window.width(), 1280);
  EXPECT_EQ(window.height(), 820);

  struct Expected {
    int id;
    const char* text;
    const char* tooltip;
  };
  // The ids are written as numbers, so a change in the numbering fails here. A row takes a block
  // of 8: row 0 starts at 2000, and 2000 + 7 * 8 + 2 = 2058 is the rename box of row 7.
  const Expected expected[] = {
      {100, "\u21BB  Refresh", "Refresh mailbox messages"},
      {101, "\u2398  Copy", "Copy the selected message body"},
      {102, "\u25A3  Open Logs", "Open Tamrel logs"},
      {103, "\u2715  Clear", "Clear durable mailbox messages"},
      {106, "Select All", ""},
      {107, "Clear", ""},
      {108, "Refresh Targets", "Run one-shot Tamrel discovery and refresh exact provider targets"},
      {109, "Run Selected",
       "Run checked tests in Create, Send, Rename order with 30-second spacing"},
      {110, "Stop After Current",
       "Finish the running command and cancel tests that have not started"},
      {111, "30 seconds between completed commands", ""},
      {112, "Provider", ""},
      {113, "Create", ""},
      {114, "Send", ""},
      {115, "Rename", ""},
      {116, "Existing target for Send / Rename", ""},
      {117, "Status", ""},
      {118, "Ready", ""},
      {2000, "", "Create a new provider chat and require a mailbox response"},
      {2001, "", "Send to the exact displayed provider target and require a mailbox response"},
      {2002, "",
       "Rename the exact displayed provider target and require verified provider title evidence"},
      {2003, "No discovered target",
       "Choose the exact existing chat used by Send and Rename tests"},
      {2004, "VS Code native",
       "Muted text means the provider was not detected. Tests remain available because "
       "detection can be incomplete."},
      {2005, "C: ready | S: ready | R: ready", ""},
      // Cursor CLI (row 7) has no rename.
      {2058, "", "Rename is not implemented for this provider"},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(window.text(e.id), e.text) << e.id;
    EXPECT_EQ(window.tooltip(e.id), e.tooltip) << e.id;
  }
  // Nothing runs yet: the stop button waits for a batch; the run buttons are ready.
  EXPECT_FALSE(window.is_enabled(kStopAfterCurrentButton));
  EXPECT_TRUE(window.is_enabled(kRunSelectedButton));
  EXPECT_FALSE(window.is_enabled(2058));
  // A check box command changes nothing but the box.
  window.set_checked(2000, true);
  // The id has offset 0 in its row's block, not the target button's 3, so on_command falls through
  // without acting.
  on_command(app, 2000);
  EXPECT_TRUE(window.is_checked(2000));
  EXPECT_EQ(window.text(kStatusBar), "Ready");
}

TEST(MailboxWindow, ClearAsksFirstAndReportsTheCount) {
  testing::FakeTamrelRoot root;
  ensure_state_directories();
  testing::FakeWindow window;
  MailboxOptions options;
  options.provider_installed = [](const std::string&) { return false; };
  std::vector<std::filesystem::path> opened;
  options.open_folder = [&opened](const std::filesystem::path& folder) {
    opened.push_back(folder);
  };
  AppState app(window, std::move(options));
  create_controls(app);
  MailboxMessage message;
  message.message_id = "m1";
  message.received_at = "2026-01-01T00:00:00Z";
  message.provider = "cursor";
  message.target_display_name = "Tamrel Mailbox";
  message.provider_session_id = "cursor:composer:1";
  message.sender_resolved = true;
  message.sender_name = "Ada";
  message.sender_node = "local";
  message.sender_source = "explicit_agent";
  message.delivery_method = "tamrel_mailbox_atomic_spool";
  message.final_visible_body = "Augusta";
  ASSERT_TRUE(store_mailbox_message(mailbox_messages_dir(), message).committed);
  // A file that does not parse still counts in the status text and gets a row, the last one.
  testing::write_file(mailbox_messages_dir() / "zz-broken.json", "{");
  on_command(app, kRefreshButton);
  EXPECT_EQ(window.text(kStatusBar), "2 mailbox messages");
  ASSERT_EQ(window.list_rows.size(), 2u);
  // Nothing was selected before, so the refresh is expected to pick the first row.
  EXPECT_EQ(window.list_selected, 0u);
  EXPECT_TRUE(window.text(kDetailsPane).starts_with("Received: 2026-01-01T00:00:00Z\r\n"))
      << window.text(kDetailsPane);

  on_command(app, kCopyButton);
  EXPECT_EQ(window.clipboard, "Augusta");
  // The reset makes a later write visible: copying from the malformed row must not touch the
  // clipboard at all, not even with an empty text.
  window.clipboard.reset();
  on_list_selection(app, 1);
  EXPECT_TRUE(window.text(kDetailsPane).starts_with("Malformed mailbox record"));
  on_command(app, kCopyButton);
  EXPECT_FALSE(window.clipboard);

  on_command(app, kOpenLogsButton);
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{events_log_path().parent_path()}));

  // Answering no must leave the rows alone. The question is compared before the second click asks
  // it again.
  window.answer_yes = false;
  on_command(app, kClearButton);
  EXPECT_EQ(window.questions,
            (std::vector<std::string>{"Tamrel Mailbox: Clear all mailbox messages?"}));
  EXPECT_EQ(window.list_rows.size(), 2u);
  window.answer_yes = true;
  // Clearing goes by file kind and extension, not by content, so the broken file is one of the two
  // counted.
  on_command(app, kClearButton);
  EXPECT_EQ(window.text(kStatusBar), "2 mailbox messages cleared");
  EXPECT_TRUE(window.list_rows.empty());
  EXPECT_EQ(window.text(kDetailsPane), "");
}

}  // namespace
}  // namespace tamrel
