// A recording stand-in for the mailbox window's toolkit: controls are plain records, posts wait
// in a queue the test pumps, timers fire only when the test says so, and the answers of the
// question, the menu and the clipboard are set by the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mailbox/window_port.h"

namespace tamrel::testing {

// Keeps what the window code asks of its toolkit in plain members that a test can read, and gives
// back answers the test set beforehand. Posts go two ways: into a queue that take_posted() and
// next_post() empty, and into a history that keeps each accepted message number. The mutex covers
// the queue and the history, so another thread may post while the test waits. Controls, timers and
// the other records have no lock and belong to one thread.
class FakeWindow : public WindowPort {
 public:
  // The specification and text come first because create_control() fills these two by position and
  // leaves the rest at their defaults.
  struct Control {
    ControlSpec spec;
    std::string text;
    bool enabled = true;
    bool checked = false;
    bool muted = false;
    int x = 0, y = 0, width = 0, height = 0;
  };

  bool post(int message, std::unique_ptr<PostedPayload>& payload) override {
    std::lock_guard lock(mutex_);
    // A refused post leaves the payload with the caller and enters neither the queue nor the
    // history. An accepted one leaves the caller's pointer null.
    if (refuse_posts) return false;
    posted_.emplace_back(message, std::move(payload));
    posts.push_back(message);
    changed_.notify_all();
    return true;
  }
  // Takes every queued payload of one message and keeps the others in order. With messages 1, 2, 1
  // queued, taking 1 returns two payloads and leaves 2.
  std::vector<std::unique_ptr<PostedPayload>> take_posted(int message) override {
    std::lock_guard lock(mutex_);
    std::vector<std::unique_ptr<PostedPayload>> taken;
    for (auto it = posted_.begin(); it != posted_.end();) {
      if (it->first == message) {
        taken.push_back(std::move(it->second));
        // erase() returns the entry after the removed one, so the loop must not step forward here
        // as well.
        it = posted_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }
  // Waits until a post of `message` is queued; false after `bound`.
  bool wait_for_post(int message, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // Only looks at the queue and takes nothing out. A post that was already taken doesn't count,
    // though it is still in the history.
    return changed_.wait_for(lock, bound, [&] {
      for (const auto& entry : posted_) {
        if (entry.first == message) return true;
      }
      return false;
    });
  }
  // Removes the oldest queued post.
  std::optional<std::pair<int, std::unique_ptr<PostedPayload>>> next_post() {
    std::lock_guard lock(mutex_);
    if (posted_.empty()) return std::nullopt;
    // The payload has a single owner, so it is moved out before pop_front() destroys the entry.
    auto entry = std::move(posted_.front());
    posted_.pop_front();
    return entry;
  }
  std::vector<int> posts_so_far() {
    std::lock_guard lock(mutex_);
    return posts;
  }

  bool set_timer(std::uint64_t id, std::uint32_t ms) override {
    if (refuse_timers) return false;
    // Setting a timer again under the same id replaces its interval.
    timers[id] = ms;
    return true;
  }
  void kill_timer(std::uint64_t id) override { timers.erase(id); }

  void create_control(const ControlSpec& spec) override {
    // Creating an id again starts it afresh with default flags, while the creation list below gets
    // a second entry.
    controls[spec.id] = Control{spec, spec.text};
    created.push_back(spec.id);
  }
  void place(int id, int x, int y, int width, int height) override {
    // Indexing adds a default record for an id that wasn't created, as the other setters do. The
    // readers use find() instead, so a mere question adds nothing.
    Control& c = controls[id];
    c.x = x;
    c.y = y;
    c.width = width;
    c.height = height;
  }
  void set_text(int id, const std::string& text) override { controls[id].text = text; }
  std::string text(int id) const override {
    const auto found = controls.find(id);
    return found == controls.end() ? "" : found->second.text;
  }
  void enable(int id, bool enabled) override { controls[id].enabled = enabled; }
  bool is_enabled(int id) const override {
    const auto found = controls.find(id);
    // An unknown id reads as disabled, although a new record starts enabled.
    return found != controls.end() && found->second.enabled;
  }
  void set_checked(int id, bool checked) override { controls[id].checked = checked; }
  bool is_checked(int id) const override {
    const auto found = controls.find(id);
    return found != controls.end() && found->second.checked;
  }
  void set_muted(int id, bool muted) override { controls[id].muted = muted; }
  // The control id is ignored: there is one set of rows, and each call replaces it.
  void set_list_rows(int, const std::vector<ListRow>& rows,
                     std::optional<std::size_t> selected) override {
    list_rows = rows;
    list_selected = selected;
  }
  bool ask_yes_no(const std::string& text, const std::string& caption) override {
    questions.push_back(caption + ": " + text);
    return answer_yes;
  }
  void copy_to_clipboard(const std::string& text) override { clipboard = text; }
  int popup_menu(int anchor_id, const std::vector<std::string>& items,
                 std::optional<std::size_t> checked) override {
    menu_anchor = anchor_id;
    menu_items = items;
    menu_checked = checked;
    // Returns at once with the choice set in advance; the arguments are only kept for the test to
    // check.
    return menu_choice;
  }

  std::map<int, Control> controls;
  std::vector<int> created;
  std::map<std::uint64_t, std::uint32_t> timers;
  std::vector<ListRow> list_rows;
  std::optional<std::size_t> list_selected;
  std::vector<std::string> questions;
  bool answer_yes = true;
  // No value means that nothing was copied, which differs from a copied empty text.
  std::optional<std::string> clipboard;
  int menu_anchor = 0;
  std::vector<std::string> menu_items;
  std::optional<std::size_t> menu_checked;
  int menu_choice = 0;
  bool refuse_posts = false;
  bool refuse_timers = false;
  // Every message posted, in order (guarded by the mutex).
  std::vector<int> posts;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<int, std::unique_ptr<PostedPayload>>> posted_;
};

}  // namespace tamrel::testing
