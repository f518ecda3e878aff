// Launch and supervision of one bounded run. The child leads a session of its own; the session's
// members are found through /proc on every pass (at most 25 ms apart) and killed together.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/bounded_process.h"
#include "foundation/command_line.h"
#include "foundation/request_cancellation.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wait.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 8192;
constexpr size_t kWriteChunk = 65536;
constexpr int64_t kWaitSliceMs = 25;
constexpr int kTerminationConfirmMs = 2000;
// How long readers may drain once the tree is gone; a pipe still open after that is held by a
// process that left the session, and the reader is cancelled rather than left to hang the run.
constexpr int kReaderDrainMs = 2000;

// Exit codes of the stop reasons.
constexpr int kStopCancelled = 1223;
constexpr int kStopOutputLimit = 111;
constexpr int kStopReadFailure = 30;
// Also what write_all returns when a write takes no bytes, so this number can appear in the error
// text where an errno would stand.
constexpr int kStopWriteFailure = 29;
constexpr int kStopPredicateFailed = 13;
constexpr int kStopTimedOut = 1460;
constexpr int kStopLaunchBudget = 1816;
constexpr int kStopActiveLimit = 56;
constexpr int kStopWaitFailure = 31;
constexpr int kStopThreadStart = 8;

int64_t whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// start + ms, saturating: a bound of years is no bound, and must not overflow the clock.
Clock::time_point deadline_after(Clock::time_point start, int64_t ms) {
  // A hundred years is about 3.15e12 ms, or 3.15e18 ns, which still fits a signed 64-bit
  // nanosecond count (about 9.2e18). A negative bound becomes 0, a deadline that has already
  // passed.
  constexpr int64_t kMaxMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  return start + std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kMaxMs));
}

// The first recorded cause wins; later, more general messages must not replace it.
void set_error_if_empty(BoundedProcessResult& result, const std::string& text) {
  if (result.error.empty()) result.error = text;
}

// Shared by the reader threads and the supervising thread. `lock` guards the three texts and
// `done_lock` guards the count of running readers, while the atomics let a supervision pass look
// for trouble without waiting for a reader. `text` holds both streams in arrival order and is what
// counts against `limit`; the per-stream texts hold the same bytes split by origin.
struct OutputCollector {
  std::mutex lock;
  std::string text;
  std::string standard_output;
  std::string standard_error;
  uint64_t limit = 0;
  std::atomic<bool> overflow{false};
  std::atomic<int> read_error{0};

  std::mutex done_lock;
  std::condition_variable done;
  int readers_running = 0;
  platform::CancelEvent cancel;
};

// Owns the read end and reads until end of file, an error or cancellation. Reaching the limit does
// not end the loop: surplus bytes are read and dropped, so the child is not blocked on a full pipe
// before the supervisor notices the overflow.
void output_reader_thread(platform::OwnedFd pipe, bool is_error_stream, OutputCollector& c) {
  char buffer[kReadChunk];
  auto store_error = [&](platform::SysError error) {
    int none = 0;
    // A broken pipe is taken as the end of the stream, not as a read failure.
    if (error.kind != platform::ErrorKind::broken_pipe) {
      // Stores only while the value is still 0, so the first error of the two readers is kept.
      c.read_error.compare_exchange_strong(none, error.code);
    }
  };
  for (;;) {
    auto wait = platform::wait_fd(pipe.get(), platform::WaitFor::readable, -1, &c.cancel);
    if (wait.outcome == platform::WaitOutcome::cancelled) break;
    if (wait.outcome == platform::WaitOutcome::failed) {
      store_error(wait.error);
      break;
    }
    auto read = platform::read_some(pipe.get(), buffer, sizeof buffer);
    if (read.error) {
      store_error(read.error);
      break;
    }
    if (read.bytes == 0) break;
    std::lock_guard<std::mutex> hold(c.lock);
    // The inner min keeps the subtraction from wrapping. With a limit of 100 and 95 bytes held, a
    // read of 10 keeps 5 and flags overflow; a read of exactly 5 fills the buffer without flagging
    // it.
    const uint64_t room = c.limit - std::min<uint64_t>(c.text.size(), c.limit);
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(read.bytes, room));
    c.text.append(buffer, taken);
    (is_error_stream ? c.standard_error : c.standard_output).append(buffer, taken);
    if (taken < read.bytes) c.overflow.exchange(true);
  }
  // The count changes under the lock, so join_readers cannot miss the wakeup between testing the
  // count and going to sleep.
  std::lock_guard<std::mutex> hold(c.done_lock);
  --c.readers_running;
  c.done.notify_all();
}

// Lets the supervisor release or abort the writer thread. `lock` guards both `ready` and `abort`.
// The separate abort_event is needed because a condition variable cannot wake a thread that is
// waiting for room in the pipe.
struct InputGate {
  std::mutex lock;
  std::condition_variable condition;
  bool ready = false;
  bool abort = false;
  std::atomic<int> write_error{0};
  std::atomic<bool> deferred_written{false};
  platform::CancelEvent abort_event;
};

// Negative, so it cannot be mistaken for an errno; the writer records only positive results as
// errors.
constexpr int kWriteAborted = -1;

// 0, errno, or kWriteAborted.
int write_all(int fd, const std::string& data, const platform::CancelEvent& abort) {
  size_t offset = 0;
  while (offset < data.size()) {
    // Waits for room or abort without a time limit, so a child that never reads its input holds
    // this thread only until stop_input_writer is called.
    auto wait = platform::wait_fd(fd, platform::WaitFor::writable, -1, &abort);
    if (wait.outcome == platform::WaitOutcome::cancelled) return kWriteAborted;
    if (wait.outcome == platform::WaitOutcome::failed) return wait.error.code;
    auto written =
        platform::write_some(fd, data.data() + offset, std::min(kWriteChunk, data.size() - offset));
    // A full pipe (the write end is non-blocking): wait again.
    if (written.error.kind == platform::ErrorKind::busy) continue;
    if (written.error) return written.error.code;
    // Treated as a failure, since offset would not advance and the loop could spin for good.
    if (written.bytes == 0) return kStopWriteFailure;
    // A write may take less than was offered; the next turn continues from here. 100000 bytes need
    // at least two writes, as one offers no more than 65536.
    offset += written.bytes;
  }
  return 0;
}

void input_writer_thread(platform::OwnedFd pipe, InputGate& gate, const std::string& initial,
                         const std::string& deferred, bool wait_for_ready) {
  // The default action of SIGPIPE would end this whole process when the child closes its input;
  // blocked, the condition comes back as a write error instead.
  platform::block_broken_pipe_signal();
  int error = write_all(pipe.get(), initial, gate.abort_event);
  if (error > 0) gate.write_error.exchange(error);
  if (error == 0 && wait_for_ready) {
    std::unique_lock<std::mutex> hold(gate.lock);
    // The condition is tested under the lock before sleeping, so a release or abort that came
    // while the initial input was being written is not lost.
    gate.condition.wait(hold, [&] { return gate.ready || gate.abort; });
    if (!gate.abort) {
      // Released before the write, which can wait a long time: stop_input_writer needs this lock
      // before it can set abort_event, so holding it here could deadlock the two.
      hold.unlock();
      error = write_all(pipe.get(), deferred, gate.abort_event);
      // Set only when the whole deferred text was written, not after a partial or aborted write.
      if (error == 0) gate.deferred_written.exchange(true);
      if (error > 0) gate.write_error.exchange(error);
    }
  }
  // The pipe closes here: the child sees the end of its input.
}

// Everything one run owns; the destructor joins whatever threads are still running.
class Run {
 public:
  // Options and result are held by reference and must outlive the run; the writer thread also
  // reads the input strings straight from the options.
  Run(const BoundedProcessOptions& options, BoundedProcessResult& result)
      : options_(options),
        result_(result),
        // A caller without a token of its own still stops when the request it serves is cancelled.
        stop_(options.stop_token.stop_possible() ? options.stop_token
                                                 : current_request_stop_token()) {}
  ~Run() {
    // Only an unexpected exception gets here with a live child: nothing may outlive the run.
    if (child_ > 0 && !reaped_) {
      platform::kill_tree(child_, kTerminationConfirmMs);
      platform::reap(child_, false);
    }
    // A std::thread destroyed while still joinable terminates the program. Both calls skip threads
    // that are already joined, so they are harmless after a normal finish.
    stop_input_writer();
    join_readers(0);
  }

  void launch_and_supervise();

 private:
  bool launch();
  void supervise();
  // The steps of one supervision pass; each gives a stop reason, or 0 to go on.
  // A stop the caller or the output and input threads asked for.
  int requested_stop();
  // Runs the readiness predicate over the output so far; opens the deferred input once it holds.
  int check_readiness(Clock::time_point start, Clock::time_point now,
                      Clock::time_point readiness_deadline);
  // The next wait: one slice, cut to what is left of the overall bound.
  int slice_before_deadline(Clock::time_point now, Clock::time_point deadline, int64_t& wait_ms);
  int wait_slice(int child_fd, int64_t wait_ms, const platform::CancelEvent& stop_event);
  // Records every process of the tree seen so far; returns how many are alive.
  uint32_t scan_tree(std::set<std::pair<pid_t, uint64_t>>& seen);
  int check_process_limits(uint32_t alive);
  void stop_path(int reason);
  void completion_path();
  void finish(int reason);
  void kill_bounded_process_tree(int reason);
  void stop_input_writer();
  bool join_readers(int drain_ms);
  bool start_threads(platform::PipeEnds& out, platform::PipeEnds& err, platform::PipeEnds& in);
  void record_write_error_text(int error);
  // Marks an overflow when the standard output file and the piped output pass the limit.
  void check_output_file_size();
  // Adds the standard output file's text to the collected output.
  void collect_output_file();

  const BoundedProcessOptions& options_;
  BoundedProcessResult& result_;
  std::stop_token stop_;
  OutputCollector collector_;
  InputGate gate_;
  std::vector<std::thread> readers_;
  std::thread writer_;
  // Valid only when standard output goes to a file; the other methods test this rather than the
  // option.
  platform::OwnedFd stdout_file_;
  // Stays -1 until the spawn succeeds, which tells the destructor that there is nothing to kill.
  pid_t child_ = -1;
  // Whether the first child was still running when the kill began. finish uses it to choose the
  // exit code: a child stopped by the time limit reports 1460, but one that had already exited
  // with 3 keeps 3 even if its descendants had to be killed.
  bool first_alive_at_kill_ = false;
  // Keeps the destructor from signalling or reaping a pid that the system may have given to
  // another process.
  bool reaped_ = false;
};

// Goes from checks to pipes, spawn and threads. Failures before the spawn only need the
// descriptors closed, which their owners do on return; a failure after it must also take down the
// child, which start_threads does.
bool Run::launch() {
  auto fail = [&](const std::string& text) {
    fail_bounded_process_result(result_, text);
    return false;
  };
  fs::path executable, expected, folder;
  uint32_t depth = 0;
  std::string error;
  if (!validate_bounded_process_options(options_, executable, expected, folder, depth, error)) {
    // The flag is set by comparing message texts, so this string must stay identical to the
    // refusal in validate_bounded_process_options.
    if (error == "bounded process input limit exceeded") result_.input_limit_exceeded = true;
    return fail(error);
  }
  // No file lock exists here; identity is checked right before the fork instead. Both paths
  // are canonical, so the identities are those of the files themselves.
  auto identity = [](const fs::path& path, int& error) {
    platform::SysError failure;
    auto id = platform::file_identity(path, &failure);
    error = failure.code;
    return id;
  };
  int e = 0;
  auto executable_id = identity(executable, e);
  if (!executable_id)
    return fail("could not lock bounded process executable: " + platform::errno_text(e));
  auto expected_id = identity(expected, e);
  if (!expected_id) return fail("could not lock expected executable: " + std::to_string(e));
  // An inode number is unique only within its device, so both are compared. A hard link under
  // another name matches; a separate copy with equal content does not.
  auto same = [](const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
  };
  if (!same(*executable_id, *expected_id)) {
    return fail("bounded process executable identity does not match the expected executable");
  }
  std::error_code ec;
  fs::path self = fs::canonical(platform::current_executable_path(), ec);
  auto self_id = ec ? std::nullopt : identity(self, e);
  if (!self_id) {
    return fail("could not open current executable for identity comparison: " +
                std::to_string(ec ? ec.value() : e));
  }
  // Compares identity, not path, so a hard link to the running program is refused as well.
  if (same(*self_id, *executable_id) && !options_.allow_current_executable) {
    return fail("bounded process must not launch the current executable");
  }
  std::vector<std::string> environment;
  try {
    // The converted text is discarded; a std::exception thrown for an argument or an override
    // becomes a launch failure before any pipe exists.
    for (const auto& argument : options_.arguments) utf8_to_wide_argument(argument);
    environment = build_child_environment_block(depth + 1, options_.environment_overrides,
                                                options_.pass_depth);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  collector_.limit = std::min(options_.output_limit, kBoundedProcessByteCap);
  try {
    // Reserving the whole limit now makes a memory shortage show before the child exists, and lets
    // the readers append to this text without reallocating.
    collector_.text.reserve(collector_.limit);
  } catch (const std::exception& e) {
    return fail(std::string("could not reserve bounded process output: ") + e.what());
  }
  platform::PipeEnds out, err, in;
  // In this case `out` stays empty, and start_threads skips the stream because its read end is not
  // valid.
  if (options_.standard_output_to_file) {
    if (int e = platform::make_private_unnamed_file(platform::private_temp_dir(), stdout_file_)) {
      return fail("could not create the standard output file: " + platform::errno_text(e));
    }
  } else if (int e = platform::make_pipe(out)) {
    return fail(platform::format_system_error("creating a pipe", e));
  }
  if (int e = platform::make_pipe(err))
    return fail(platform::format_system_error("creating a pipe", e));
  // A predicate alone also calls for the pipe: the writer then keeps the child's input open until
  // the predicate holds, even with nothing to send.
  const bool input_pipe = options_.input_pipe || !options_.initial_input.empty() ||
                          !options_.deferred_input.empty() ||
                          static_cast<bool>(options_.readiness_predicate);
  if (input_pipe) {
    if (int e = platform::make_pipe(in))
      return fail(platform::format_system_error("creating a pipe", e));
    // Lets write_all go back to a wait that abort_event can interrupt, instead of sleeping inside
    // the write itself.
    if (int e = platform::set_nonblocking(in.write_end.get())) {
      return fail(platform::format_system_error("making the input pipe non-blocking", e));
    }
  }
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = options_.arguments;
  request.environment = std::move(environment);
  request.working_directory = folder;
  request.stdin_fd = input_pipe ? in.read_end.get() : -1;
  request.stdout_fd = stdout_file_.valid() ? stdout_file_.get() : out.write_end.get();
  request.stderr_fd = err.write_end.get();
  request.core_dumps = options_.allow_fault_reporting;
  platform::SpawnOutcome spawned = platform::spawn(request);
  if (spawned.error)
    return fail(platform::format_system_error("starting " + executable.string(), spawned.error));
  child_ = spawned.pid;
  result_.processes_launched = 1;
  // The child has its own copies of these ends. While this process kept a write end open, its
  // reader would never see end of file, and with the read end open a child that closed its input
  // would go unnoticed by the writer.
  out.write_end.reset();
  err.write_end.reset();
  in.read_end.reset();
  return start_threads(out, err, in);
}

bool Run::start_threads(platform::PipeEnds& out, platform::PipeEnds& err, platform::PipeEnds& in) {
  try {
    for (auto* pipe : {&out, &err}) {
      if (!pipe->read_end.valid()) continue;  // standard output goes to a file
      const bool is_error_stream = pipe == &err;
      {
        // Counted before the thread starts, because the thread lowers the count itself and could
        // finish first.
        std::lock_guard<std::mutex> hold(collector_.done_lock);
        ++collector_.readers_running;
      }
      try {
        readers_.emplace_back(output_reader_thread, std::move(pipe->read_end), is_error_stream,
                              std::ref(collector_));
      } catch (...) {
        // The thread never ran, so nothing else will take back its count; left in place,
        // join_readers would wait for a reader that does not exist.
        std::lock_guard<std::mutex> hold(collector_.done_lock);
        --collector_.readers_running;
        throw;
      }
    }
    if (in.write_end.valid()) {
      writer_ = std::thread(input_writer_thread, std::move(in.write_end), std::ref(gate_),
                            std::cref(options_.initial_input), std::cref(options_.deferred_input),
                            static_cast<bool>(options_.readiness_predicate));
    }
  } catch (const std::exception& e) {
    // The child is already running here but cannot be supervised without its threads. The tree is
    // killed first, then whatever threads did start are stopped and joined.
    kill_bounded_process_tree(kStopThreadStart);
    stop_input_writer();
    join_readers(0);
    // If the reap gives no status, reaped_ stays false and the destructor tries again.
    reaped_ = platform::reap(child_, false).has_value();
    fail_bounded_process_result(result_,
                                std::string("could not start process output reader: ") + e.what());
    return false;
  }
  return true;
}

void Run::kill_bounded_process_tree(int) {
  result_.tree_terminated = true;
  // Must be asked before the kill; afterwards a child stopped by us could not be told from one
  // that had ended by itself.
  first_alive_at_kill_ = !platform::exited_code(child_).has_value();
  result_.tree_termination_confirmed = platform::kill_tree(child_, kTerminationConfirmMs);
}

// Wakes the writer wherever it waits: the condition variable reaches it at the readiness gate,
// abort_event inside write_all. Input not yet written is dropped. Returns at once when there is no
// writer or it was already joined.
void Run::stop_input_writer() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(gate_.lock);
    gate_.abort = true;
  }
  gate_.condition.notify_all();
  gate_.abort_event.set();
  writer_.join();
}

// Gives the readers up to drain_ms to reach end of file, then cancels the rest, so the joins below
// do not depend on who still holds a pipe. With 0 it tests the count once. False means a reader
// was still running when the time was up.
bool Run::join_readers(int drain_ms) {
  bool drained;
  {
    std::unique_lock<std::mutex> hold(collector_.done_lock);
    drained = collector_.done.wait_for(hold, std::chrono::milliseconds(drain_ms),
                                       [&] { return collector_.readers_running == 0; });
  }
  if (!drained) collector_.cancel.set();
  for (auto& reader : readers_) {
    if (reader.joinable()) reader.join();
  }
  return drained;
}

void Run::record_write_error_text(int error) {
  result_.error = std::string(result_.ready ? "failed to write deferred process input: "
                                            : "failed to write initial process input: ") +
                  std::to_string(error);
}

// A run cancelled this early creates nothing, and processes_launched stays 0.
void Run::launch_and_supervise() {
  if (stop_.stop_requested()) {
    result_.cancelled = true;
    fail_bounded_process_result(result_, "bounded process cancelled before launch");
    return;
  }
  if (!launch()) return;
  supervise();
}

void Run::supervise() {
  // Declared before the callback so that it is destroyed after it; the callback's destructor waits
  // for a call in progress on another thread, which still uses this event. If the stop was already
  // requested, the callback runs during its own construction.
  platform::CancelEvent stop_event;
  std::stop_callback on_stop(stop_, [&] { stop_event.set(); });
  platform::PidHandle child_handle = platform::PidHandle::open(child_);
  const auto start = Clock::now();
  // Both bounds count from the same moment, after the launch, so checks and spawning use up none
  // of the time.
  const auto deadline = deadline_after(start, options_.timeout_ms);
  const auto readiness_deadline = deadline_after(start, options_.readiness_timeout_ms);
  // Pairs each pid with its start time, so a pid that is used again counts as a new process.
  std::set<std::pair<pid_t, uint64_t>> seen;
  bool child_exited = false;
  bool tree_ended = false;
  int reason = 0;
  while (!reason && !tree_ended) {
    // The order of the checks decides which reason is reported when several hold in one pass:
    // cancellation, output and input trouble, readiness, the overall time limit, then the process
    // limits.
    if ((reason = requested_stop())) break;
    const auto now = Clock::now();
    if ((reason = check_readiness(start, now, readiness_deadline))) break;
    int64_t wait_ms = 0;
    if ((reason = slice_before_deadline(now, deadline, wait_ms))) break;
    // Wakes early when the first child ends or a stop is requested.
    reason = wait_slice(child_exited ? -1 : child_handle.fd(), wait_ms, stop_event);
    // Checked before the scan, so a tree seen empty after it really has ended.
    if (!child_exited) child_exited = platform::exited_code(child_).has_value();
    const uint32_t alive = scan_tree(seen);
    if (!reason) reason = check_process_limits(alive);
    // The first child's exit is not enough: descendants still alive in the session keep the run
    // going until they end or a bound is hit.
    if (child_exited && alive == 0) tree_ended = true;
  }
  if (reason) {
    stop_path(reason);
  } else {
    completion_path();
  }
  finish(reason);
}

void Run::check_output_file_size() {
  if (!stdout_file_.valid()) return;
  const long long size = platform::descriptor_file_size(stdout_file_.get());
  std::lock_guard<std::mutex> hold(collector_.lock);
  // File and piped bytes share one limit: with a limit of 1000, 700 bytes in the file and 400
  // piped flag an overflow. The test for a positive size comes first, so a negative one is not
  // cast to a huge number.
  if (size > 0 && static_cast<uint64_t>(size) + collector_.text.size() > collector_.limit) {
    collector_.overflow.exchange(true);
  }
}

void Run::collect_output_file() {
  if (!stdout_file_.valid()) return;
  std::lock_guard<std::mutex> hold(collector_.lock);
  // Piped text has first claim on the limit. With a limit of 1000 and 400 bytes of standard error
  // held, at most 600 bytes are read from the file.
  const uint64_t room =
      collector_.limit - std::min<uint64_t>(collector_.text.size(), collector_.limit);
  std::string text;
  bool more = false;
  if (int e = platform::read_file_from_start(stdout_file_.get(), static_cast<size_t>(room), text,
                                             more)) {
    set_error_if_empty(result_, "process output read failed: " + std::to_string(e));
  }
  // Runs after either path, so an overflow may first show here. The flags are then set, but an
  // earlier error text stays.
  if (more) {
    collector_.overflow.exchange(true);
    result_.output_limit_exceeded = true;
    set_error_if_empty(result_, "bounded process output limit exceeded");
  }
  collector_.text += text;
  collector_.standard_output = std::move(text);
}

// A specific error text set here survives, because stop_path writes its general messages only into
// an empty error.
int Run::requested_stop() {
  if (stop_.stop_requested()) {
    result_.cancelled = true;
    return kStopCancelled;
  }
  check_output_file_size();
  if (collector_.overflow.load()) {
    result_.output_limit_exceeded = true;
    return kStopOutputLimit;
  }
  if (int e = collector_.read_error.load()) {
    result_.error = "process output read failed: " + std::to_string(e);
    return kStopReadFailure;
  }
  if (int e = gate_.write_error.load()) {
    record_write_error_text(e);
    return kStopWriteFailure;
  }
  return 0;
}

int Run::check_readiness(Clock::time_point start, Clock::time_point now,
                         Clock::time_point readiness_deadline) {
  // Once the predicate has returned true it is not called again.
  if (!options_.readiness_predicate || result_.ready) return 0;
  std::string seen_text;
  {
    std::lock_guard<std::mutex> hold(collector_.lock);
    // Copied so that the predicate runs without the lock and the readers go on draining meanwhile.
    // It sees piped output only; with standard output sent to a file, that is just standard error.
    seen_text = collector_.text;
  }
  try {
    if (options_.readiness_predicate(seen_text)) {
      result_.ready = true;
      result_.readiness_elapsed_ms = whole_ms(now - start);
      std::lock_guard<std::mutex> hold(gate_.lock);
      gate_.ready = true;
      gate_.condition.notify_all();
      return 0;
    }
  } catch (const std::exception& e) {
    // Caught here so that a throwing predicate ends the run through stop_path like other reasons,
    // with the output so far still collected.
    result_.error = std::string("process readiness predicate failed: ") + e.what();
    return kStopPredicateFailed;
  } catch (...) {
    result_.error = "process readiness predicate failed";
    return kStopPredicateFailed;
  }
  // Tested after the predicate, so output that arrived just before the deadline still gets one
  // look.
  if (now >= readiness_deadline) {
    result_.readiness_timed_out = true;
    return kStopTimedOut;
  }
  return 0;
}

int Run::slice_before_deadline(Clock::time_point now, Clock::time_point deadline,
                               int64_t& wait_ms) {
  wait_ms = kWaitSliceMs;
  if (!options_.has_timeout) return 0;
  if (now >= deadline) {
    result_.timed_out = true;
    return kStopTimedOut;
  }
  // Whole milliseconds are cut off, so 0.4 ms left would become 0 and make the loop spin; it is
  // raised to 1. With 10.4 ms left the wait is 10, with 300 ms left it is 25.
  wait_ms = std::clamp<int64_t>(whole_ms(deadline - now), 1, kWaitSliceMs);
  return 0;
}

// supervise passes -1 once the first child has ended: its handle would stay readable and end every
// wait at once while descendants are still running.
int Run::wait_slice(int child_fd, int64_t wait_ms, const platform::CancelEvent& stop_event) {
  auto wait = platform::wait_fd(child_fd, platform::WaitFor::readable, static_cast<int>(wait_ms),
                                &stop_event);
  if (wait.outcome != platform::WaitOutcome::failed) return 0;
  result_.error = "job completion wait failed: " + std::to_string(wait.error.code);
  return kStopWaitFailure;
}

uint32_t Run::scan_tree(std::set<std::pair<pid_t, uint64_t>>& seen) {
  uint32_t alive = 0;
  for (const auto& member : platform::tree_status(child_)) {
    seen.emplace(member.pid, member.start_time);
    if (member.alive) ++alive;
  }
  // The set only grows, so processes that have ended still count. The maximum keeps the 1 recorded
  // at launch even when a pass finds no members.
  result_.processes_launched =
      std::max<uint32_t>(result_.processes_launched, static_cast<uint32_t>(seen.size()));
  return alive;
}

int Run::check_process_limits(uint32_t alive) {
  // Counts processes over the whole run: a budget of 3 allows the first child and two more, and
  // the fourth seen stops the run, even if the others have ended.
  if (result_.processes_launched > options_.launch_budget) {
    result_.launch_budget_exceeded = true;
    return kStopLaunchBudget;
  }
  if (alive > options_.active_process_limit) {
    result_.active_process_limit_exceeded = true;
    return kStopActiveLimit;
  }
  return 0;
}

// Kills first, so that the pipe ends held by the tree close before the threads are joined.
void Run::stop_path(int reason) {
  kill_bounded_process_tree(reason);
  stop_input_writer();
  // Read after the writer was joined, so the value is final.
  result_.deferred_input_written = gate_.deferred_written.load();
  if (result_.error.empty()) {
    if (result_.cancelled) {
      result_.error = "bounded process cancelled";
    } else if (result_.readiness_timed_out) {
      result_.error = "process readiness condition timed out";
    } else if (result_.timed_out) {
      result_.error = "bounded process timed out";
    } else if (result_.output_limit_exceeded) {
      result_.error = "bounded process output limit exceeded";
    } else if (result_.launch_budget_exceeded) {
      result_.error = "bounded process launch budget exceeded";
    } else if (result_.active_process_limit_exceeded) {
      result_.error = "bounded process active process limit exceeded";
    }
  }
  // If the kill was not confirmed, a survivor may hold the pipes open, so the readers are
  // cancelled without a drain period.
  join_readers(result_.tree_termination_confirmed ? kReaderDrainMs : 0);
}

// Taken when the tree ended by itself. Bytes may still sit in the pipes, so the readers drain
// before overflow and read errors are judged, and the file size is checked again for output
// written after the last pass.
void Run::completion_path() {
  stop_input_writer();
  result_.deferred_input_written = gate_.deferred_written.load();
  const bool drained = join_readers(kReaderDrainMs);
  check_output_file_size();
  result_.output_limit_exceeded = collector_.overflow.load();
  const int read_error = collector_.read_error.load();
  uint32_t alive = 0;
  // A fresh count, because the last pass may be out of date by now.
  for (const auto& member : platform::tree_status(child_)) alive += member.alive ? 1 : 0;
  if (result_.output_limit_exceeded || read_error) {
    result_.tree_terminated = true;
    result_.tree_termination_confirmed = alive == 0;
  } else if (alive > 0 || !drained) {
    result_.tree_terminated = true;
    result_.tree_termination_confirmed = false;
  }
  // Whatever started after the last pass goes with the session, as nothing may outlive the run.
  if (alive > 0) platform::kill_tree(child_, kTerminationConfirmMs);
  if (result_.output_limit_exceeded) {
    set_error_if_empty(result_, "bounded process output limit exceeded");
  } else if (read_error) {
    set_error_if_empty(result_, "process output read failed: " + std::to_string(read_error));
  } else if (!result_.tree_termination_confirmed) {
    set_error_if_empty(result_, "final job accounting did not confirm process-tree termination");
  }
}

void Run::finish(int reason) {
  // Catches a write failure recorded after the last pass had looked, and reports it only if
  // nothing else went wrong.
  if (int e = gate_.write_error.load(); e && result_.error.empty()) record_write_error_text(e);
  // Comes after the readers were joined and before the texts are moved out, so the file's text
  // follows all the piped output.
  collect_output_file();
  {
    std::lock_guard<std::mutex> hold(collector_.lock);
    result_.output = std::move(collector_.text);
    result_.standard_output = std::move(collector_.standard_output);
    result_.standard_error = std::move(collector_.standard_error);
    result_.output_truncated = collector_.overflow.load();
  }
  std::optional<int> code = platform::reap(child_, false);
  // Set even when no status came back: the detached thread below then has the job of reaping, and
  // the destructor must not touch the pid as well.
  reaped_ = true;
  if (!code) {
    result_.tree_termination_confirmed = false;
    set_error_if_empty(result_, "primary process remained active after job termination accounting");
    pid_t pid = child_;
    // Takes the pid by value, since the Run object may be gone before the child ends. exit_code
    // keeps its initial -1 in this case.
    std::thread([pid] { platform::reap(pid, true); }).detach();
    return;
  }
  // A child killed by the stop shows the reason's code; its real status is 128 + SIGKILL.
  result_.exit_code = reason && first_alive_at_kill_ ? reason : *code;
}

}  // namespace

BoundedProcessResult run_bounded_process(const BoundedProcessOptions& options) {
  BoundedProcessResult result;
  try {
    Run run(options, result);
    run.launch_and_supervise();
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the Run by now, so a live child was killed and the threads
    // were joined before the result is touched. An error recorded earlier is kept.
    if (result.error.empty()) fail_bounded_process_result(result, e.what());
  }
  return result;
}

BoundedProcessResult run_bounded_process_timed(const BoundedProcessOptions& options) {
  const auto start = Clock::now();
  BoundedProcessResult result = run_bounded_process(options);
  // Set only by this wrapper, so the figure also includes the kill, the drain and the joins; plain
  // run_bounded_process leaves elapsed_ms at 0.
  result.elapsed_ms = whole_ms(Clock::now() - start);
  return result;
}

}  // namespace tamrel
