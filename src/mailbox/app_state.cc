/*
 * Builds the window's shared state and takes it down again. Construction fills the effects the
 * caller left out and sets the store, batch and mailbox paths; destruction ends the watchers and
 * then the workers.
 */
#include "mailbox/app_state.h"

#include "foundation/detached_start.h"
#include "foundation/state_paths.h"
#include "pipeline/provider_install_probe.h"

namespace tamrel {

namespace {

MailboxOptions with_defaults(MailboxOptions options) {
  // A function already supplied, for instance by a test, is kept.
  if (!options.provider_installed) {
    options.provider_installed = [](const std::string& key) {
      return probe_provider_installations(key).detected;
    };
  }
  if (!options.open_folder) {
    options.open_folder = [](const std::filesystem::path& folder) { shell_open(folder.string()); };
  }
  return options;
}

}  // namespace

AppState::AppState(WindowPort& window_port, MailboxOptions mailbox_options)
    : window(window_port),
      options(with_defaults(std::move(mailbox_options))),
      store(test_runs_directory(), agents_registry_path()),
      batches_dir(test_runs_directory() / "batches") {
  mailbox.messages_dir = mailbox_messages_dir();
}

AppState::~AppState() {
  stop_folder_watchers(watchers);
  for (std::jthread* worker : {&discovery_worker, &preparation_worker, &item_worker}) {
    // On a worker that was never started this does nothing. The join matters because a running
    // worker holds a reference to this object.
    worker->request_stop();
    if (worker->joinable()) worker->join();
  }
}

}  // namespace tamrel
