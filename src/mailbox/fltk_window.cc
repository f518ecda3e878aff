/*
 * Runs a window's controls on FLTK behind numeric ids: the window logic creates, places and fills
 * controls by id, and a map leads from the id to its widget. FLTK's callbacks arrive at static
 * functions that find the shared Impl and call the matching event. Other threads hand in messages
 * through a mutex-guarded queue and wake the loop, which drains it; the remaining state has no
 * lock and belongs to the loop's thread. Events and controls are set up before show(), which joins
 * the details text to its display, and run() then lasts until the window is hidden.
 */
#include "mailbox/fltk_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <png.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "foundation/file_publish.h"
#include "platform/files.h"

namespace tamrel {

namespace {

// The four top buttons start with symbols that the default sans font lacks (U+2398); FLTK
// draws a label in one font without fallback, so they use a font that has all four.
constexpr Fl_Font kSymbolFont = FL_FREE_FONT;
// In FLTK's font names the first character selects the style; the space means the plain face and
// belongs there.
constexpr const char* kSymbolFontName = " Symbola";
// FLTK's default; the window keeps its sans face and size everywhere else.
constexpr int kTextSize = 14;
// The list's columns keep their widths; a time stamp fits its column at this size.
constexpr int kListTextSize = 12;
constexpr int kListHeaderHeight = 22;
// The zero ends the array for FLTK. The browser keeps this pointer and makes no copy, so the array
// must outlive it.
const int kListColumnWidths[] = {150, 170, 240, 420, 0};
const char* const kListColumns[] = {"Received", "Sender", "Provider / Run", "Preview"};

// Browser cells are separated by tabs, and a cell's leading "@" codes would format it: "@."
// ends the codes, so every cell shows its text as it is.
constexpr const char* kLiteralCell = "@.";

// A tab inside the text would start a new column, so it becomes a space.
std::string cell(const std::string& text) {
  std::string out = kLiteralCell + text;
  for (char& c : out) {
    if (c == '\t') c = ' ';
  }
  return out;
}

// Undoes cell() for a whole row: splits at tabs and drops one "@." from each part, so a text that
// itself began with "@." keeps its own. A null line gives an empty string.
std::string shown_line(const char* line) {
  std::string out;
  const std::string text = line ? line : "";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\t', start);
    std::string part = text.substr(start, end == std::string::npos ? end : end - start);
    if (part.starts_with(kLiteralCell)) part.erase(0, 2);
    out += part;
    if (end == std::string::npos) return out;
    out += '\t';
    start = end + 1;
  }
}

std::string without_cr(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// Menu labels treat "&" as a shortcut mark.
std::string menu_label(const std::string& text) {
  // Doubling the mark makes FLTK draw it literally: "R&D" becomes "R&&D".
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

}  // namespace

// Its address is handed to FLTK as callback data, so it must stay in place while the window, a
// timer or a wake-up can still call back.
struct FltkWindow::Impl {
  class MainWindow : public Fl_Double_Window {
   public:
    MainWindow(Impl& impl, int w, int h, const char* title)
        : Fl_Double_Window(w, h, title), impl_(impl) {}
    // The zero timeout puts the event off until the loop runs again, when FLTK has copied the back
    // buffer to the screen; drawn_ keeps later redraws from raising it again.
    void draw() override {
      Fl_Double_Window::draw();
      if (!drawn_) {
        drawn_ = true;
        Fl::add_timeout(0.0, &Impl::on_drawn, &impl_);
      }
    }
    void resize(int x, int y, int w, int h) override {
      const bool sized = w != this->w() || h != this->h();
      Fl_Double_Window::resize(x, y, w, h);
      if (sized && impl_.events.resized) impl_.events.resized(w, h);
    }

   private:
    Impl& impl_;
    bool drawn_ = false;
  };

  struct Timer {
    Impl* impl = nullptr;
    std::uint64_t id = 0;
  };

  struct Control {
    ControlKind kind = ControlKind::label;
    Fl_Widget* widget = nullptr;
    // The text last set, carriage returns included, by which set_text() detects an unchanged
    // value.
    std::string text;
  };

  std::unique_ptr<MainWindow> window;
  FltkWindowEvents events;
  // The widgets belong to the window, which deletes its children; the pointers here and in the
  // list and details members are borrowed.
  std::map<int, Control> controls;
  Fl_Group* list_group = nullptr;
  Fl_Hold_Browser* list = nullptr;
  std::vector<Fl_Box*> list_headers;
  Fl_Text_Display* details = nullptr;
  std::unique_ptr<Fl_Text_Buffer> details_buffer;
  std::map<std::uint64_t, std::unique_ptr<Timer>> timers;
  std::mutex posted_mutex;
  std::deque<std::pair<int, std::unique_ptr<PostedPayload>>> posted;

  static void on_drawn(void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->events.drawn) impl->events.drawn();
  }

  static void on_timer(void* data) {
    auto* timer = static_cast<Timer*>(data);
    Impl* impl = timer->impl;
    // Copied first, because the handler may kill or restart this timer, which frees the Timer
    // object.
    const std::uint64_t id = timer->id;
    if (impl->events.timer) impl->events.timer(id);
  }

  static void on_awake(void* data) { static_cast<Impl*>(data)->drain_posted(); }

  static void on_command(Fl_Widget* widget, void* data) {
    // The widget's own user data holds the control id, so the Impl comes from the enclosing
    // window's.
    auto* impl = static_cast<Impl*>(widget->window()->user_data());
    const int id = static_cast<int>(reinterpret_cast<std::intptr_t>(data));
    if (impl->events.command) impl->events.command(id);
  }

  static void on_list(Fl_Widget* widget, void*) {
    auto* impl = static_cast<Impl*>(widget->window()->user_data());
    auto* browser = static_cast<Fl_Hold_Browser*>(widget);
    const int line = browser->value();
    if (line > 0 && impl->events.list_selection) {
      impl->events.list_selection(static_cast<std::size_t>(line - 1));
    }
  }

  static void on_close(Fl_Widget* widget, void*) {
    // Escape would close an FLTK window; only the close box and the window manager do here.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    auto* impl = static_cast<Impl*>(widget->user_data());
    // A close handler replaces the default, so it has to hide the window itself for run() to
    // return.
    if (impl->events.close) {
      impl->events.close();
    } else {
      widget->hide();
    }
  }

  // Empties the queue, so one wake-up may serve several posts and a later one may find nothing. A
  // message without a handler is taken off and dropped.
  void drain_posted() {
    for (;;) {
      std::pair<int, std::unique_ptr<PostedPayload>> next;
      {
        // The lock covers the removal alone: the handler runs without it and may call post() or
        // take_posted(), which lock the same non-recursive mutex.
        std::lock_guard lock(posted_mutex);
        if (posted.empty()) return;
        next = std::move(posted.front());
        posted.pop_front();
      }
      if (events.message) events.message(next.first, std::move(next.second));
    }
  }

  Fl_Widget* widget(int id) const {
    const auto found = controls.find(id);
    return found == controls.end() ? nullptr : found->second.widget;
  }
};

FltkWindow::FltkWindow(const std::string& title, int width, int height, int min_width,
                       int min_height)
    : impl_(std::make_unique<Impl>()) {
  // Starts FLTK's thread support, so that other threads may wake the loop.
  Fl::lock();
  Fl::set_font(kSymbolFont, kSymbolFontName);
  impl_->window = std::make_unique<Impl::MainWindow>(*impl_, width, height, nullptr);
  impl_->window->copy_label(title.c_str());
  impl_->window->size_range(min_width, min_height);
  impl_->window->user_data(impl_.get());
  impl_->window->callback(&Impl::on_close, impl_.get());
  // A new FLTK group collects the widgets made after it; ending it here leaves that to
  // create_control(), which opens it again.
  impl_->window->end();
  // The window logic places every control after a resize.
  impl_->window->resizable(impl_->window.get());
  impl_->details_buffer = std::make_unique<Fl_Text_Buffer>();
}

FltkWindow::~FltkWindow() {
  // FLTK holds raw pointers to the Timer objects and the Impl, so pending timeouts are cancelled
  // before either is freed.
  for (auto& [id, timer] : impl_->timers) Fl::remove_timeout(&Impl::on_timer, timer.get());
  Fl::remove_timeout(&Impl::on_drawn, impl_.get());
  // The buffer is declared after the window and would be destroyed before it, so the display is
  // detached and the window deleted while the buffer still exists.
  if (impl_->details) impl_->details->buffer(nullptr);
  impl_->window.reset();
}

void FltkWindow::set_events(FltkWindowEvents events) {
  impl_->events = std::move(events);
}

void FltkWindow::show() {
  if (impl_->details != nullptr) impl_->details->buffer(impl_->details_buffer.get());
  impl_->window->show();
}

int FltkWindow::run() {
  return Fl::run();
}

void FltkWindow::hide() {
  impl_->window->hide();
}

std::string FltkWindow::title() const {
  return impl_->window->label() ? impl_->window->label() : "";
}

int FltkWindow::width() const {
  return impl_->window->w();
}

int FltkWindow::height() const {
  return impl_->window->h();
}

std::vector<std::string> FltkWindow::list_texts() const {
  std::vector<std::string> lines;
  if (!impl_->list) return lines;
  for (int line = 1; line <= impl_->list->size(); ++line) {
    lines.push_back(shown_line(impl_->list->text(line)));
  }
  return lines;
}

namespace {

// libpng writes into memory; the platform then publishes the file whole.
void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

void flush_png_bytes(png_structp) {}

}  // namespace

// Takes the pixels from the screen, so the window has to be shown and drawn. The PNG is built in
// memory and published last, so an encoding failure leaves the path untouched.
bool FltkWindow::capture_png(const std::filesystem::path& path, std::string& error) {
  Fl_Double_Window& window = *impl_->window;
  window.make_current();
  const int w = window.w();
  const int h = window.h();
  // Given no buffer, FLTK allocates one with new[], which the pointer takes over; an alpha of 0
  // means three bytes a pixel.
  std::unique_ptr<uchar[]> pixels(fl_read_image(nullptr, 0, 0, w, h));
  if (!pixels) {
    error = "could not read the window image";
    return false;
  }
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back here with a non-zero value, so a failure in the png
  // calls below ends in this branch too. The destroy call accepts the null pointers of a
  // half-finished set-up.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = "could not encode the window image for " + path.string();
    return false;
  }
  png_set_write_fn(png, &bytes, append_png_bytes, flush_png_bytes);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are packed without padding: at a width of 800, row 2 starts at byte 2 * 800 * 3 = 4800.
  for (int y = 0; y < h; ++y)
    png_write_row(png, pixels.get() + static_cast<std::size_t>(y) * w * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (const platform::SysError failed = platform::publish_file(path, bytes)) {
    error = "could not write " + file_failure_detail(path, failed);
    return false;
  }
  return true;
}

void FltkWindow::show_error(const std::string& text, const std::string& caption) {
  fl_message_title(caption.c_str());
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  fl_alert("%s", text.c_str());
}

// Queues first and wakes second, so the loop finds the entry when it wakes. True means the queue
// or the loop has the payload; false means an entry of this message was taken off the queue again
// and its payload handed back.
bool FltkWindow::post(int message, std::unique_ptr<PostedPayload>& payload) {
  {
    std::lock_guard lock(impl_->posted_mutex);
    impl_->posted.emplace_back(message, std::move(payload));
  }
  if (Fl::awake(&Impl::on_awake, impl_.get()) == 0) return true;
  // The wake-up queue is full: hand the payload back if the loop has not taken it yet.
  std::lock_guard lock(impl_->posted_mutex);
  for (auto it = impl_->posted.begin(); it != impl_->posted.end(); ++it) {
    if (it->first == message && !payload) {
      payload = std::move(it->second);
      impl_->posted.erase(it);
      return false;
    }
  }
  return true;
}

// Takes waiting posts of one message out in their order, past the message event, and leaves the
// others queued.
std::vector<std::unique_ptr<PostedPayload>> FltkWindow::take_posted(int message) {
  std::vector<std::unique_ptr<PostedPayload>> taken;
  std::lock_guard lock(impl_->posted_mutex);
  for (auto it = impl_->posted.begin(); it != impl_->posted.end();) {
    if (it->first == message) {
      taken.push_back(std::move(it->second));
      it = impl_->posted.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

bool FltkWindow::set_timer(std::uint64_t id, std::uint32_t ms) {
  kill_timer(id);
  auto timer = std::make_unique<Impl::Timer>(Impl::Timer{impl_.get(), id});
  // FLTK counts in seconds, so 250 ms becomes 0.25, and the timeout fires once. The Timer lives on
  // the heap, so moving its pointer into the map leaves the address that FLTK holds unchanged.
  Fl::add_timeout(ms / 1000.0, &Impl::on_timer, timer.get());
  impl_->timers[id] = std::move(timer);
  return true;
}

void FltkWindow::kill_timer(std::uint64_t id) {
  const auto found = impl_->timers.find(id);
  if (found == impl_->timers.end()) return;
  // Cancelled before the erase frees the Timer; a timeout that has already fired leaves nothing to
  // cancel.
  Fl::remove_timeout(&Impl::on_timer, found->second.get());
  impl_->timers.erase(found);
}

// Between begin() and end() a new widget joins the window, which then owns it. Its 10 by 10 bounds
// are placeholders until place() sets the real ones.
void FltkWindow::create_control(const ControlSpec& spec) {
  Impl& impl = *impl_;
  impl.window->begin();
  Fl_Widget* widget = nullptr;
  // The id travels in the pointer value itself; on_command() casts it back and never dereferences
  // it.
  void* command = reinterpret_cast<void*>(static_cast<std::intptr_t>(spec.id));
  switch (spec.kind) {
    case ControlKind::button:
    case ControlKind::symbol_button:
      widget = new Fl_Button(0, 0, 10, 10);
      widget->callback(&Impl::on_command, command);
      if (spec.kind == ControlKind::symbol_button) widget->labelfont(kSymbolFont);
      break;
    case ControlKind::default_button:
      // Enter presses it; FLTK's return button would draw its arrow over the label.
      widget = new Fl_Button(0, 0, 10, 10);
      static_cast<Fl_Button*>(widget)->shortcut(FL_Enter);
      widget->callback(&Impl::on_command, command);
      break;
    case ControlKind::check_box:
      widget = new Fl_Check_Button(0, 0, 10, 10);
      widget->callback(&Impl::on_command, command);
      break;
    case ControlKind::label:
    case ControlKind::centred_label:
      widget = new Fl_Box(0, 0, 10, 10);
      widget->align(FL_ALIGN_INSIDE | FL_ALIGN_CLIP |
                    (spec.kind == ControlKind::label ? FL_ALIGN_LEFT : FL_ALIGN_CENTER));
      break;
    case ControlKind::status_bar:
      widget = new Fl_Box(FL_THIN_DOWN_BOX, 0, 0, 10, 10, nullptr);
      widget->align(FL_ALIGN_INSIDE | FL_ALIGN_CLIP | FL_ALIGN_LEFT);
      break;
    case ControlKind::message_list: {
      auto* group = new Fl_Group(0, 0, 10, 10);
      for (const char* title : kListColumns) {
        auto* header = new Fl_Box(FL_THIN_UP_BOX, 0, 0, 10, 10, title);
        header->align(FL_ALIGN_INSIDE | FL_ALIGN_CLIP | FL_ALIGN_LEFT);
        // The label size set after the switch reaches the group but not its children.
        header->labelsize(kTextSize);
        impl.list_headers.push_back(header);
      }
      impl.list = new Fl_Hold_Browser(0, 0, 10, 10);
      impl.list->column_widths(kListColumnWidths);
      impl.list->column_char('\t');
      impl.list->textsize(kListTextSize);
      impl.list->when(FL_WHEN_CHANGED);
      impl.list->callback(&Impl::on_list);
      group->end();
      impl.list_group = group;
      widget = group;
      break;
    }
    case ControlKind::details:
      // The buffer joins at show(): a display with text measures fonts, which needs the X
      // display, and the widgets must build without one.
      impl.details = new Fl_Text_Display(0, 0, 10, 10);
      impl.details->textsize(kTextSize);
      impl.details->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
      widget = impl.details;
      break;
  }
  widget->labelsize(kTextSize);
  if (!spec.text.empty()) widget->copy_label(spec.text.c_str());
  if (!spec.tooltip.empty()) widget->copy_tooltip(spec.tooltip.c_str());
  impl.window->end();
  impl.controls[spec.id] = Impl::Control{spec.kind, widget, spec.text};
}

void FltkWindow::place(int id, int x, int y, int width, int height) {
  Fl_Widget* widget = impl_->widget(id);
  if (widget == nullptr) return;
  if (widget == impl_->list_group) {
    // Resizing a group also moves and scales its children, so the headers and the browser are
    // placed after it. Their coordinates count from the window, not from the group.
    widget->resize(x, y, width, height);
    int column_x = x;
    for (std::size_t i = 0; i < impl_->list_headers.size(); ++i) {
      const bool last = i + 1 == impl_->list_headers.size();
      // With x 10 and width 1000 the headers start at 10, 160, 330 and 570, and the last is 10 +
      // 1000 - 570 = 440 wide. Below a width of 560 it stays at 0 instead of turning negative.
      const int column_width = last ? std::max(x + width - column_x, 0) : kListColumnWidths[i];
      impl_->list_headers[i]->resize(column_x, y, column_width, kListHeaderHeight);
      column_x += column_width;
    }
    impl_->list->resize(x, y + kListHeaderHeight, width, std::max(height - kListHeaderHeight, 0));
  } else {
    widget->resize(x, y, width, height);
  }
  impl_->window->redraw();
}

void FltkWindow::set_text(int id, const std::string& text) {
  const auto found = impl_->controls.find(id);
  if (found == impl_->controls.end()) return;
  Impl::Control& control = found->second;
  if (control.text == text) return;
  control.text = text;
  if (control.widget == impl_->details) {
    impl_->details_buffer->text(without_cr(text).c_str());
    return;
  }
  control.widget->copy_label(text.c_str());
  control.widget->redraw();
  // A label without a box paints no background, so the parent redraws to clear the old text.
  if (control.widget->parent()) control.widget->parent()->redraw();
}

std::string FltkWindow::text(int id) const {
  const auto found = impl_->controls.find(id);
  if (found == impl_->controls.end()) return "";
  if (found->second.widget == impl_->details) {
    // The buffer returns an allocated copy that the caller must free, whereas a label stays with
    // its widget.
    char* shown = impl_->details_buffer->text();
    std::string text = shown ? shown : "";
    std::free(shown);
    return text;
  }
  const char* label = found->second.widget->label();
  return label ? label : "";
}

void FltkWindow::enable(int id, bool enabled) {
  Fl_Widget* widget = impl_->widget(id);
  if (widget == nullptr || (widget->active() != 0) == enabled) return;
  if (enabled) {
    widget->activate();
  } else {
    widget->deactivate();
  }
}

bool FltkWindow::is_enabled(int id) const {
  const Fl_Widget* widget = impl_->widget(id);
  return widget != nullptr && widget->active() != 0;
}

void FltkWindow::set_checked(int id, bool checked) {
  // The cast gives null for an unknown id and for other kinds of control, which are left alone.
  // Setting the value from code runs no callback, so no command event follows.
  auto* box = dynamic_cast<Fl_Check_Button*>(impl_->widget(id));
  if (box != nullptr) box->value(checked ? 1 : 0);
}

bool FltkWindow::is_checked(int id) const {
  auto* box = dynamic_cast<Fl_Check_Button*>(impl_->widget(id));
  return box != nullptr && box->value() != 0;
}

void FltkWindow::set_muted(int id, bool muted) {
  Fl_Widget* widget = impl_->widget(id);
  if (widget == nullptr) return;
  Fl_Color colour = FL_FOREGROUND_COLOR;
  if (muted) {
    uchar tr, tg, tb, br, bg, bb;
    Fl::get_color(FL_FOREGROUND_COLOR, tr, tg, tb);
    Fl::get_color(FL_BACKGROUND_COLOR, br, bg, bb);
    // Blends three parts foreground with two parts background: 0 on 192 gives 384 / 5 = 76. The
    // sums are computed as int, so even the largest, 1275, fits and comes back as 255.
    colour = fl_rgb_color(static_cast<uchar>((3 * tr + 2 * br) / 5),
                          static_cast<uchar>((3 * tg + 2 * bg) / 5),
                          static_cast<uchar>((3 * tb + 2 * bb) / 5));
  }
  if (widget->labelcolor() == colour) return;
  widget->labelcolor(colour);
  widget->redraw_label();
}

void FltkWindow::set_list_rows(int id, const std::vector<ListRow>& rows,
                               std::optional<std::size_t> selected) {
  // An unknown id and a list not yet created are both null and would match, hence the second test.
  if (impl_->widget(id) != impl_->list_group || impl_->list == nullptr) return;
  Fl_Hold_Browser& list = *impl_->list;
  const int top = list.topline();
  list.clear();
  std::string line;
  for (const ListRow& row : rows) {
    line = cell(row.received) + '\t' + cell(row.sender) + '\t' + cell(row.provider_and_run) + '\t' +
           cell(row.preview);
    list.add(line.c_str());
  }
  // A selection beyond the rows is ignored, and selecting from code raises no list_selection
  // event.
  if (selected && *selected < rows.size()) list.value(static_cast<int>(*selected) + 1);
  // Comes after the selection, which can itself scroll the list. When the new list is shorter than
  // the old top line, the position is not restored.
  if (top <= list.size()) list.topline(top);
}

bool FltkWindow::ask_yes_no(const std::string& text, const std::string& caption) {
  fl_message_title(caption.c_str());
  fl_message_icon()->label("!");
  // The answer is the button's index; Escape gives 0, the same as No.
  return fl_choice("%s", "No", "Yes", nullptr, text.c_str()) == 1;
}

void FltkWindow::copy_to_clipboard(const std::string& text) {
  Fl::copy(text.c_str(), static_cast<int>(text.size()), 1);
}

// Returns the chosen item's position counted from 1, so that 0 can stand for a dismissed menu, an
// unknown anchor or an empty list.
int FltkWindow::popup_menu(int anchor_id, const std::vector<std::string>& items,
                           std::optional<std::size_t> checked) {
  const Fl_Widget* anchor = impl_->widget(anchor_id);
  if (anchor == nullptr || items.empty()) return 0;
  std::vector<std::string> labels;
  // The labels are all built before their addresses are taken: the menu items point into these
  // strings, which a growing vector could move.
  for (const std::string& item : items) labels.push_back(menu_label(item));
  // The extra item keeps a null text, which ends the menu for FLTK.
  std::vector<Fl_Menu_Item> menu(items.size() + 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    menu[i] = Fl_Menu_Item{};
    menu[i].text = labels[i].c_str();
    menu[i].flags = FL_MENU_RADIO | (checked && *checked == i ? FL_MENU_VALUE : 0);
    menu[i].user_data_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(i + 1));
    menu[i].labelsize_ = kTextSize;
  }
  menu.back() = Fl_Menu_Item{};
  const Fl_Menu_Item* chosen = menu.front().popup(anchor->x(), anchor->y() + anchor->h());
  if (chosen == nullptr) return 0;
  return static_cast<int>(reinterpret_cast<std::intptr_t>(chosen->user_data()));
}

std::string FltkWindow::tooltip(int id) const {
  const Fl_Widget* widget = impl_->widget(id);
  return widget != nullptr && widget->tooltip() ? widget->tooltip() : "";
}

}  // namespace tamrel
