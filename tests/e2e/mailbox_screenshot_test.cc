// Opens the real `tamrel-mailbox` under a private Xvfb on a state root with messages, agents
// and a loaded batch, lets it draw, and checks the captured window. The PNG stays in the test's
// working folder for a person to look at; no golden image is compared.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "mailbox/test_batch.h"
#include "pipeline/mailbox_store.h"
#include "support/fake_tamrel_root.h"
#include "support/send_fixtures.h"
#include "support/xvfb_server.h"
#include "testsuite/test_runs/test_run_store.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Compares what the mailbox window shows with what was put into its state folder. Each test
// creates a fake state root, fills it, and only then calls capture_window, because the window
// reads that state when it starts. The first test stores its messages through the program's own
// store, while the second writes raw files to control their exact bytes. Most checks use the JSON
// report saved beside the picture; the first test also decodes the picture and counts its colours,
// to show that something was really drawn.
struct Image {
  int width = 0;
  int height = 0;
  std::set<std::uint32_t> colours;
};

// Gives no value when the file cannot be opened or libpng rejects it, so the caller has a single
// failure to test for.
std::optional<Image> read_png(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where setjmp then returns non-zero.
  // This branch therefore has to release the file and the read structures itself.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return std::nullopt;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  Image image;
  image.width = static_cast<int>(png_get_image_width(png, info));
  image.height = static_cast<int>(png_get_image_height(png, info));
  // The pixel loop steps three bytes at a time, which fits RGB only; with an alpha channel each
  // pixel would take four.
  EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGB);
  // One buffer serves the whole picture, as the rows are read in order and each is finished before
  // the next.
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  for (int y = 0; y < image.height; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (int x = 0; x < image.width; ++x) {
      const png_byte* p = row.data() + 3 * x;
      // Packs a pixel into one number so that the set can count distinct colours: red 255, green
      // 0, blue 16 becomes 0xFF0010.
      image.colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return image;
}

// The provider is "cursor" whatever the sender, so even Coder's message is listed under cursor.
// The test id comes from the message id: "m2" gives "test-m2", the form the list shows.
MailboxMessage message(const std::string& id, const std::string& received_at,
                       const std::string& sender, const std::string& body) {
  MailboxMessage m;
  m.message_id = id;
  m.test_id = "test-" + id;
  m.received_at = received_at;
  m.target_display_name = "Tamrel Mailbox";
  m.provider = "cursor";
  m.provider_session_id = "cursor:composer:1";
  m.sender_resolved = true;
  m.sender_name = sender;
  m.sender_node = "local";
  m.sender_source = "mcp";
  m.final_visible_body = body;
  m.delivery_method = "tamrel_mailbox_atomic_spool";
  return m;
}

// The item id follows from the sequence number, so item 1 is "b-1" and sequence numbers must not
// repeat within a batch.
TestBatchItem item(int sequence, TestType type, const std::string& provider,
                   TestBatchItemState state, const std::string& error = "") {
  TestBatchItem i;
  i.sequence = sequence;
  i.item_id = "b-" + std::to_string(sequence);
  i.test_type = type;
  i.provider = provider;
  i.state = state;
  i.error = error;
  return i;
}

// Runs the real window on the current state root, which draws once, saves its picture to
// `png` with a report of what it showed beside it, and closes.
void capture_window(const testing::XvfbServer& xvfb, const fs::path& png, Json& report) {
  // The pictures stay in the working folder between runs. Without this, a window that saved
  // nothing could pass on the files of an earlier run. Removing a file that is not there is no
  // error.
  fs::remove(png);
  fs::remove(png.string() + ".json");
  // Both variables must be set before the program starts, since it inherits them.
  testing::ScopedEnv display("DISPLAY", xvfb.display());
  testing::ScopedEnv capture("TAMREL_MAILBOX_CAPTURE", png.string());
  const BoundedProcessResult run =
      run_process((testing::tamrel_program().parent_path() / "tamrel-mailbox").string(), {});
  // FLTK complains about a missing window manager on a bare Xvfb; that is no failure.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The report goes out through a parameter because the ASSERT above needs a void function.
  // Malformed text throws here and fails the test.
  report = Json::parse(testing::read_file(png.string() + ".json"));
}

TEST(MailboxScreenshot, TheWindowDrawsTheFixtureState) {
  testing::XvfbServer xvfb;
  if (!xvfb.running()) GTEST_SKIP() << xvfb.problem();

  testing::FakeTamrelRoot root;
  ensure_state_directories();
  // One agent for each of two providers; their names must turn up in the provider rows checked
  // below.
  testing::add_agents({testing::sendable_agent("Alpha", "cursor", "cursor:composer:1"),
                       testing::sendable_agent("Coder", "codex_cli", "codex_cli:session:1")});
  const fs::path messages = mailbox_messages_dir();
  ASSERT_TRUE(store_mailbox_message(messages, message("m1", "2026-03-01T10:00:00Z", "Alpha",
                                                      "Augusta is the capital of Maine."))
                  .committed);
  // The line break in the body matters: the list must show it as a space, the details pane as it
  // is.
  ASSERT_TRUE(store_mailbox_message(messages, message("m2", "2026-03-02T11:30:00Z", "Coder",
                                                      "The capital is Salem.\nSecond line."))
                  .committed);
  // Valid JSON without the fields of a message. It must appear as a malformed entry, not vanish or
  // stop the window from opening.
  testing::write_file(messages / "broken.json", "{\"schema_version\": 7}");
  TestBatch batch;
  batch.batch_id = "5ca1ab1e0123456789abcdef01234567";
  batch.created_at = "2026-03-02T09:00:00Z";
  batch.completed_at = "2026-03-02T09:30:00Z";
  batch.state = TestBatchState::completed_with_failures;
  // One past the last of the four items, as fits a batch that has run to its end.
  batch.next_item_index = 4;
  // Each item sets one cell of the provider rows: cursor's create shows as "C: passed" and its
  // send as "S: failed". Cursor has no rename item, so that cell stays "R: ready".
  batch.items = {item(0, TestType::create, "cursor", TestBatchItemState::passed),
                 item(1, TestType::send, "cursor", TestBatchItemState::failed,
                      "response_not_received_by_deadline"),
                 item(2, TestType::send, "opencode_cli", TestBatchItemState::blocked),
                 item(3, TestType::rename, "cursor_cli", TestBatchItemState::unsupported)};
  std::string error;
  ASSERT_TRUE(save_batch(test_runs_directory() / "batches", batch, error)) << error;

  const fs::path png = fs::current_path() / "mailbox_screenshot.png";
  Json report;
  // An ASSERT inside the helper ends only the helper. This wrapper ends the test too, so the
  // checks below never read an empty report.
  ASSERT_NO_FATAL_FAILURE(capture_window(xvfb, png, report));
  EXPECT_TRUE(report["captured"].get<bool>()) << report["error"];
  EXPECT_EQ(report["title"], "Tamrel Mailbox");
  EXPECT_EQ(report["width"], 1280);
  EXPECT_EQ(report["height"], 820);
  const std::vector<std::string> list = report["list"];
  ASSERT_EQ(list.size(), 3u);
  // Newest first, so m2 leads although it was stored second. Tabs separate the time, the sender,
  // the provider with the test id, and the body on one line.
  EXPECT_EQ(list[0],
            "2026-03-02T11:30:00Z\tCoder\tcursor / test-m2\tThe capital is Salem. Second line.");
  EXPECT_EQ(list[1],
            "2026-03-01T10:00:00Z\tAlpha\tcursor / test-m1\tAugusta is the capital of Maine.");
  EXPECT_TRUE(list[2].find("[malformed record]") != std::string::npos) << list[2];
  // The pane shows the newest message without anyone selecting it. Only its beginning and end are
  // compared, which leaves the fields between them free to change.
  const std::string details = report["details"];
  EXPECT_TRUE(details.starts_with("Received: 2026-03-02T11:30:00Z\nSender: Coder\n")) << details;
  EXPECT_TRUE(details.ends_with("\n\nThe capital is Salem.\nSecond line.")) << details;
  // The status shows the first eight characters of the batch id. Failed, blocked and unsupported
  // items count as complete too, which gives 4/4.
  EXPECT_EQ(report["status"], "Batch 5ca1ab1e  |  completed_with_failures  |  4/4 complete");
  const std::vector<std::string> rows = report["rows"];
  EXPECT_EQ(rows[2], "Cursor\tAlpha\tC: passed | S: failed | R: ready");
  EXPECT_EQ(rows[4], "Codex CLI\tCoder\tC: ready | S: ready | R: ready");
  // Cursor CLI has no agent in the registry but keeps its row, and the batch result still fills
  // its rename cell.
  EXPECT_EQ(rows[7], "Cursor CLI\tNo discovered target\tC: ready | S: ready | R: unsupported");

  const std::optional<Image> image = read_png(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1280);
  EXPECT_EQ(image->height, 820);
  // Text, borders and the muted labels give many colours; a blank capture has one or two.
  EXPECT_GT(image->colours.size(), 20u);
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// The raw text of a message file with the given sender and body, written as JSON by hand so
// that odd bytes and escapes reach the file as they are.
std::string raw_message(const std::string& id, const std::string& received_at,
                        const std::string& sender, const std::string& body) {
  // Nothing is escaped here, so callers pass text as it should stand between JSON quotes. The
  // field values match those of message(), which keeps the list lines in the same form.
  return "{\"schema_version\": 1, \"message_id\": \"" + id + "\", \"test_id\": \"test-" + id +
         "\", \"received_at\": \"" + received_at +
         "\", \"target_display_name\": \"Tamrel Mailbox\", \"provider\": \"cursor\", "
         "\"provider_session_id\": \"cursor:composer:1\", \"sender_resolved\": true, "
         "\"sender_name\": \"" +
         sender +
         "\", \"sender_node\": \"local\", \"sender_source\": \"mcp\", "
         "\"final_visible_body\": \"" +
         body + "\", \"delivery_method\": \"tamrel_mailbox_atomic_spool\"}";
}

// A NUL in a name, bytes that are not UTF-8, a lone surrogate escape and a link out of the
// state root: every record shows whole, and the link is listed as skipped, never read.
TEST(MailboxScreenshot, OddMailboxFilesShowWhole) {
  testing::XvfbServer xvfb;
  if (!xvfb.running()) GTEST_SKIP() << xvfb.problem();

  testing::FakeTamrelRoot root;
  ensure_state_directories();
  const fs::path messages = mailbox_messages_dir();
  // These files do not pass through store_mailbox_message, so the test makes sure of the folder
  // itself.
  fs::create_directories(messages);
  testing::write_file(messages / "nul.json", raw_message("m-nul", "2026-03-05T10:00:00Z",
                                                         "Ali\\u0000ce", "after the name"));
  // The byte E9 is é in Latin-1 but is not valid UTF-8 before a space, so the replacement
  // character must take its place.
  testing::write_file(messages / "bytes.json",
                      raw_message("m-bytes", "2026-03-04T10:00:00Z", "Bytes", "caf\xE9 au lait"));
  testing::write_file(messages / "surrogate.json",
                      raw_message("m-sur", "2026-03-03T10:00:00Z", "Half", "a\\ud800b"));
  // A well-formed message with the latest date of all: if the link were followed, it would head
  // the list.
  const fs::path outside = root.temp() / "outside.json";
  testing::write_file(
      outside, raw_message("m-out", "2026-03-06T10:00:00Z", "Outsider", "SECRET OUTSIDE THE ROOT"));
  fs::create_symlink(outside, messages / "link.json");

  Json report;
  ASSERT_NO_FATAL_FAILURE(
      capture_window(xvfb, fs::current_path() / "mailbox_odd_files.png", report));
  const std::vector<std::string> list = report["list"];
  ASSERT_EQ(list.size(), 4u);
  // The three readable messages run from 5 March back to 3 March, and the skipped link comes after
  // them.
  EXPECT_EQ(list[0], "2026-03-05T10:00:00Z\tAli\\0ce\tcursor / test-m-nul\tafter the name");
  EXPECT_EQ(list[1], "2026-03-04T10:00:00Z\tBytes\tcursor / test-m-bytes\tcaf\uFFFD au lait");
  EXPECT_EQ(list[2], "2026-03-03T10:00:00Z\tHalf\tcursor / test-m-sur\ta\uFFFDb");
  EXPECT_NE(list[3].find("[skipped link]"), std::string::npos) << list[3];
  EXPECT_NE(list[3].find("links in the mailbox folder are not followed"), std::string::npos)
      << list[3];
  // Looks through all the rows, as text from the linked file could surface in a row other than the
  // link's own.
  for (const std::string& row : list) EXPECT_EQ(row.find("SECRET"), std::string::npos) << row;
  const std::string details = report["details"];
  EXPECT_NE(details.find("Sender: Ali\\0ce\n"), std::string::npos) << details;
  EXPECT_TRUE(details.ends_with("\n\nafter the name")) << details;
}

}  // namespace
}  // namespace tamrel
