// The mailbox window's start-up and reload, under a private Xvfb.
//   1. `tamrel-mailbox` from start to its first complete draw (read back and closed at once,
//      TAMREL_MAILBOX_CAPTURE) and its peak memory (VmHWM), on state roots with 0, 1,000 and
//      10,000 messages, beside the reference program (the same widgets with no data, the same
//      read-back). Targets: start-up within 200 ms of the reference plus the mailbox read;
//      memory within 2x the reference with 1,000 messages.
//   2. The window's list refresh after one new message arrives, with 10,000 messages: the
//      refresh runs on the window thread, so this is how long one change holds the window.
// Run: build-bench/bench/mailbox_bench [rounds, default 5]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mailbox/app_state.h"
#include "mailbox/batch_runner.h"
#include "pipeline/mailbox_store.h"
#include "support/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's order alone. With an even count it
// gives the upper middle value: 4, 1, 3, 2 gives 3. The list must not be empty, which holds here
// because rounds is at least 1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

MailboxMessage bench_message(int i) {
  MailboxMessage m;
  m.message_id = "bench-" + std::to_string(i);
  m.test_id = random_hex_id();
  m.received_at = "2026-01-01T00:00:00Z";
  // Index 14 is the tens digit of the minutes, so the times move on by ten minutes per 600
  // messages: message 1200 gets 00:20:00. The modulo keeps the digit within 0 to 5, so message
  // 3600 starts again at 00:00:00.
  m.received_at[14] = static_cast<char>('0' + (i / 600) % 6);
  m.target_display_name = "Tamrel Mailbox";
  m.provider = "cursor";
  m.provider_session_id = "cursor:composer:" + std::to_string(i % 50);
  m.sender_resolved = true;
  m.sender_name = "Agent " + std::to_string(i % 50);
  m.sender_node = "local";
  m.sender_source = "mcp";
  m.delivery_method = "tamrel_mailbox_atomic_spool";
  m.final_visible_body = "The capital is Augusta. Reply number " + std::to_string(i) +
                         " with a body of ordinary length for a mailbox preview.";
  return m;
}

// Writes into the state root that LOCALAPPDATA names at that moment, so main must set it first.
// With 0 messages it still creates the folders.
void fill_mailbox(int messages) {
  ensure_state_directories();
  for (int i = 0; i < messages; ++i)
    store_mailbox_message(mailbox_messages_dir(), bench_message(i));
}

struct Run {
  double ms = 0;
  long peak_kib = 0;
};

// The time spans the starter as well as the program it runs, from start to exit. The reference
// goes through the same path, so this overhead is on both sides of the comparison. A failed run is
// printed and returned with its time but a peak of 0.
Run measure(const std::vector<std::string>& command, const std::string& display) {
  const Clock::time_point start = Clock::now();
  const BoundedProcessResult run =
      run_process_with_environment(TAMREL_PEAK_MEMORY_PROGRAM, command, {{"DISPLAY", display}});
  Run result;
  result.ms = ms_since(start);
  // Searched from the end because the program's own output comes before the starter's last line.
  // The 9 below skips the label itself, so "peak_kib 51200" gives 51200.
  const std::size_t at = run.output.rfind("peak_kib ");
  if (run.exit_code != 0 || at == std::string::npos) {
    std::printf("run failed (%d): %s\n", run.exit_code, run.output.c_str());
    return result;
  }
  result.peak_kib = std::atol(run.output.c_str() + at + 9);
  return result;
}

// A window that shows nothing: the refresh's own cost.
class NullWindow : public WindowPort {
 public:
  // Reports success but leaves the payload with the caller, and take_posted hands nothing back, so
  // posted work is never delivered here.
  bool post(int, std::unique_ptr<PostedPayload>&) override { return true; }
  std::vector<std::unique_ptr<PostedPayload>> take_posted(int) override { return {}; }
  bool set_timer(std::uint64_t, std::uint32_t) override { return true; }
  void kill_timer(std::uint64_t) override {}
  void create_control(const ControlSpec&) override {}
  void place(int, int, int, int, int) override {}
  void set_text(int, const std::string&) override {}
  std::string text(int) const override { return ""; }
  void enable(int, bool) override {}
  bool is_enabled(int) const override { return true; }
  void set_checked(int, bool) override {}
  bool is_checked(int) const override { return false; }
  void set_muted(int, bool) override {}
  void set_list_rows(int, const std::vector<ListRow>& rows, std::optional<std::size_t>) override {
    // Only the row count is kept; it is printed at the end and shows how many rows the last
    // refresh listed.
    shown = rows.size();
  }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  void copy_to_clipboard(const std::string&) override {}
  int popup_menu(int, const std::vector<std::string>&, std::optional<std::size_t>) override {
    return 0;
  }
  std::size_t shown = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // A word that is not a number becomes 0 in atoi and is raised to 1, which median needs.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::printf("mailbox_bench: %s\n", xvfb.problem().c_str());
    return 1;
  }
  const fs::path temp = fs::temp_directory_path() / ("tamrel-mailbox-bench-" + random_hex_id());
  const std::string png = (temp / "shot.png").string();
  fs::create_directories(temp);

  std::vector<Run> reference;
  for (int round = 0; round < rounds; ++round) {
    reference.push_back(measure({TAMREL_MAILBOX_REFERENCE, png}, xvfb.display()));
  }
  const auto median_of = [](const std::vector<Run>& runs, auto field) {
    std::vector<double> values;
    for (const Run& run : runs) values.push_back(static_cast<double>(run.*field));
    return median(values);
  };
  const double reference_ms = median_of(reference, &Run::ms);
  const double reference_kib = median_of(reference, &Run::peak_kib);
  std::printf(
      "| program | messages | start to first draw | mailbox read | peak memory | targets |\n");
  std::printf("| reference | - | %.0f ms | - | %.0f KiB | - |\n", reference_ms, reference_kib);

  for (const int messages : {0, 1000, 10000}) {
    const fs::path state = temp / ("state-" + std::to_string(messages));
    // Set before fill_mailbox, so that this process fills the same root that the measured program
    // then opens; measure itself passes only DISPLAY.
    setenv("LOCALAPPDATA", state.c_str(), 1);
    setenv("TAMREL_MAILBOX_CAPTURE", png.c_str(), 1);
    fill_mailbox(messages);
    Clock::time_point read_start = Clock::now();
    read_mailbox_messages(mailbox_messages_dir());
    const double read_ms = ms_since(read_start);
    std::vector<Run> runs;
    for (int round = 0; round < rounds; ++round) {
      runs.push_back(measure({TAMREL_MAILBOX_PROGRAM}, xvfb.display()));
    }
    const double ms = median_of(runs, &Run::ms);
    const double kib = median_of(runs, &Run::peak_kib);
    // With a reference of 150 ms and a read of 40 ms the limit is 390 ms.
    const bool start_ok = ms <= reference_ms + 200 + read_ms;
    // Sizes other than 1,000 have no memory target; they count as met and print no verdict.
    const bool memory_ok = messages != 1000 || kib <= 2 * reference_kib;
    std::printf("| tamrel-mailbox | %d | %.0f ms | %.0f ms | %.0f KiB | %s%s |\n", messages, ms,
                read_ms, kib, start_ok ? "start yes" : "start NO",
                messages == 1000 ? (memory_ok ? ", memory yes" : ", memory NO") : "");
    unsetenv("TAMREL_MAILBOX_CAPTURE");

    if (messages == 10000) {
      NullWindow window;
      MailboxOptions options;
      options.provider_installed = [](const std::string&) { return false; };
      AppState app(window, std::move(options));
      // Outside the timing, so that the loop measures a reload of a list already loaded once.
      refresh_mailbox(app);
      std::vector<double> reloads;
      for (int round = 0; round < rounds; ++round) {
        // Numbering goes on from 10,000, so no id repeats one already stored. The store comes
        // before the clock starts: only the refresh is measured.
        store_mailbox_message(mailbox_messages_dir(), bench_message(messages + round));
        const Clock::time_point start = Clock::now();
        refresh_mailbox(app);
        reloads.push_back(ms_since(start));
      }
      std::printf("| list refresh after one new message | %zu | %.0f ms on the window thread |\n",
                  window.shown, median(reloads));
    }
  }
  fs::remove_all(temp);
  return 0;
}
