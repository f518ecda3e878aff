/*
 * Runs the create, send and rename tests by starting the installed program and turning its printed
 * lines into fields and stages of a test-run record. Each public function looks up its preset,
 * fills an OperationFrame with callbacks and hands it to run_frame. That function adds the record
 * to the store, saves it, checks the precondition and then dispatches. The dispatch callbacks
 * choose the final stage from the program's result, and set_test_stage writes the record at each
 * step. A rename does extra work on both sides: it reads the chat's own title first and gives it
 * back after a verified rename.
 */
#include "testsuite/test_runs/test_operations.h"

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_lookup.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

constexpr const char* kPendingValue = "[pending]";

// A result line value where "[pending]" means not yet known.
std::string known_value(const std::string& output, const std::string& prefix) {
  std::string value = output_line_value(output, prefix);
  return value == kPendingValue ? std::string() : value;
}

// The record is made here and not added to the store, so a wrong preset id leaves no test run
// behind. Its test id and stage history stay empty, and the error text is the place where the
// reason is found.
TestOperationResult unknown_preset(const char* kind, const std::string& preset_id) {
  TestOperationResult result;
  result.record = init_test_run_record();
  result.record.error = std::string("unknown ") + kind + " test preset: " + preset_id;
  result.record.final_state = TestStage::failed_before_dispatch;
  return result;
}

// Saves one stage for each acceptance, Tamrel's before the provider's, so the history keeps that
// order. Each time stamp is set before its stage so that the save made with the stage already
// holds it. With both flags false nothing is changed, which lets callers use it for failed runs
// too.
void mark_accepted(const TestRunStore& store, TestRunRecord& record) {
  if (record.accepted_by_tamrel) {
    record.tamrel_accepted_at = utc_timestamp();
    set_test_stage(store, record, TestStage::accepted_by_tamrel);
  }
  if (record.accepted_by_provider) {
    record.provider_accepted_at = utc_timestamp();
    set_test_stage(store, record, TestStage::accepted_by_provider);
  }
}

// The last choice for an error text. Callers use it when the run gave no error and the output no
// reason, and a time-out is named first because its exit code would say nothing useful.
std::string exit_failure(const InstalledCliResult& run, const char* operation) {
  if (run.timed_out) return "installed Tamrel CLI timed out";
  return std::string("installed Tamrel CLI ") + operation + " failed with exit code " +
         std::to_string(run.exit_code);
}

// The newest chat a create test made for `provider`; empty when there is none.
std::string newest_created_chat(const TestRunStore& store, const std::string& provider) {
  // run_frame appends its records, so walking from the back meets the latest run first. A create
  // that was accepted but whose session was still pending has an empty session id and is passed
  // over.
  for (auto it = store.records.rbegin(); it != store.records.rend(); ++it) {
    if (it->test_type == TestType::create && it->provider == provider && it->accepted_by_tamrel &&
        !it->provider_session_id.empty()) {
      return it->provider_session_id;
    }
  }
  return "";
}

bool created_by_a_create_test(const TestRunStore& store, const std::string& session) {
  for (const TestRunRecord& record : store.records) {
    // The test for an empty session id matters: without it a blank target would equal the blank
    // session of a create that is still pending, and would count as a created chat.
    if (record.test_type == TestType::create && !record.provider_session_id.empty() &&
        record.provider_session_id == session) {
      return true;
    }
  }
  return false;
}

// The rename test borrows a chat that is usually the user's own: it gives the chat back the title
// the provider's files held before the rename, and counts it restored only when they hold it again.
void restore_original_title(TestRunStore& store, TestRunRecord& record, const std::string& target,
                            bool created_chat, std::stop_token stop,
                            const InstalledCliOptions& cli) {
  // The trimmed text is both the name sent to the program and the one compared with the files
  // afterwards, so outer spaces in the stored title cannot make a good restore look failed.
  const std::string original = trim_ascii(record.original_display_name);
  if (created_chat) {
    record.title_restore = kTitleKeptForCreatedChat;
    record.title_restore_detail = "the chat was made by a create test";
  } else {
    const InstalledCliResult run =
        run_installed_cli({"rename", "--agent", target, "--name", original}, stop, cli);
    // An empty reason means success so far. The run's own error comes first, then the program's
    // "Reason:" line, then the exit code, so a failed run always ends with some text here.
    std::string reason = run.error;
    if (reason.empty() && !run.succeeded) reason = output_line_value(run.output, "Reason:");
    if (reason.empty() && !run.succeeded) reason = exit_failure(run, "rename");
    if (reason.empty()) {
      // The program's success is not enough to call the title restored. The title is read again
      // from the provider, and a read error, a missing chat or a different title each turn the
      // restore into a failure.
      const ProviderChatTitle now = read_provider_chat_title(record.provider, target, stop, cli);
      if (!now.error.empty()) {
        reason = "the provider's files could not be read after the restore: " + now.error;
      } else if (!now.found) {
        reason = "discovery no longer finds the chat after the restore";
      } else if (now.title != original) {
        reason = "the provider's files hold \"" + now.title + "\", not \"" + original + "\"";
      }
    }
    record.title_restore = reason.empty() ? kTitleRestored : kTitleRestoreFailed;
    // On failure the reason stands on the first line and the program's output follows it, so the
    // record keeps both.
    record.title_restore_detail = reason.empty() ? run.output : reason + "\n" + run.output;
  }
  // The restore sets no new stage, so no stage change would write these two fields. They need a
  // save of their own.
  save_test_run_record(store.test_runs_dir, record);
}

TestOperationResult skipped_rename(std::string reason) {
  TestOperationResult result;
  result.record = init_test_run_record();
  result.skipped = true;
  result.skip_reason = std::move(reason);
  return result;
}

// What differs between the three tests, handed to run_frame. The callbacks capture locals and
// parameters of the calling function by reference, and store and preset are references too, so the
// frame must be run before that function returns. dispatch and precondition must be set, since
// run_frame calls them without a check, while prepare may be left empty.
struct OperationFrame {
  OperationFrame(TestRunStore& store, const TestPreset& preset, std::string requested_target,
                 std::string question_override)
      : store(store),
        preset(preset),
        requested_target(std::move(requested_target)),
        question_override(std::move(question_override)) {}

  TestRunStore& store;
  const TestPreset& preset;
  std::string requested_target;
  std::string question_override;
  // Fills fields before the first save (rename's names).
  std::function<void(TestRunRecord&)> prepare;
  // Empty when the operation may run, else the error.
  std::function<std::string(const TestRunRecord&)> precondition;
  // Runs the program and records the outcome; true when the result is ok.
  std::function<bool(TestRunRecord&)> dispatch;
  // The stage recorded when dispatch throws. The create test changes it to
  // provider_delivery_failed, and send and rename keep this value.
  TestStage exception_stage = TestStage::failed_before_dispatch;
};

TestOperationResult run_frame(OperationFrame frame) {
  TestRunStore& store = frame.store;
  store.records.push_back(
      begin_test_run(store, frame.preset, frame.requested_target, frame.question_override));
  const std::size_t index = store.records.size() - 1;
  // Refers to the element inside the store, so each stage change is visible there at once. Nothing
  // may add or remove records until the frame is done, or this reference could be left pointing at
  // a moved element.
  TestRunRecord& record = store.records[index];
  // begin_test_run has already given the record its test id, which the create and rename callbacks
  // use to build a name.
  if (frame.prepare) frame.prepare(record);

  TestOperationResult result;
  // A record that could not be written even once would leave no trace of a dispatched test.
  const bool first_save = set_test_stage(store, record, TestStage::building_request);
  // The precondition runs after the first save, so a refused test still leaves a file with the
  // history ready, building_request, failed_before_dispatch.
  const std::string refused = frame.precondition(record);
  if (!refused.empty() || !first_save || record.error.find("test-run file") != std::string::npos) {
    // A refusal text takes the place of any earlier error. If storage was the problem and nothing
    // was refused, the error already in the record is kept.
    if (!refused.empty()) record.error = refused;
    set_test_stage(store, record, TestStage::failed_before_dispatch);
    result.record = record;
    return result;
  }
  try {
    set_test_stage(store, record, TestStage::dispatching);
    result.ok = frame.dispatch(record);
  } catch (const std::exception& failure) {
    // Fields set before the throw stay in the record. Only the error, the stage and the result are
    // decided here.
    record.error = failure.what();
    set_test_stage(store, record, frame.exception_stage);
    result.ok = false;
  }
  // Copied after the last stage change, so the caller's record matches the one in the store.
  result.record = record;
  return result;
}

}  // namespace

// Starts a new chat through the program and leaves the record waiting for its reply. The chat's
// name and the test id go into the arguments, and the printed lines come back as provider, session
// and title.
TestOperationResult run_create_test(TestRunStore& store, const std::string& preset_id,
                                    const std::string& question_override, const std::string& model,
                                    const std::string& working_folder, std::stop_token stop,
                                    const InstalledCliOptions& cli) {
  const TestPreset* preset = find_test_preset(preset_id, TestType::create);
  if (preset == nullptr) return unknown_preset("create", preset_id);
  OperationFrame frame(store, *preset, preset->name, question_override);
  frame.exception_stage = TestStage::provider_delivery_failed;
  // A reply settles against the chat of its name: each run's chat has a name of its own.
  frame.prepare = [&](TestRunRecord& record) {
    // Replaces the plain preset name given to the frame. For the preset name "Tamrel Cursor test"
    // the chat is called that, a space and the first 8 characters of the test id.
    record.requested_target = preset->name + " " + record.test_id.substr(0, 8);
  };
  frame.precondition = [](const TestRunRecord& record) {
    // Looks at the record's question and not at the override, because an empty override means that
    // the preset's question is used.
    return record.question.empty() ? std::string("create test question is empty") : "";
  };
  frame.dispatch = [&](TestRunRecord& record) {
    std::vector<std::string> args = {"create",
                                     "--provider",
                                     preset->provider,
                                     "--name",
                                     record.requested_target,
                                     "--body",
                                     create_test_body(record.question),
                                     "--from",
                                     kTestSenderName,
                                     "--from-node",
                                     "local",
                                     "--test-id",
                                     record.test_id};
    // Blank is only a test for "not given". A model such as " gpt-x " is passed on with its
    // spaces.
    if (!is_blank(model)) args.insert(args.end(), {"--model", model});
    // Without a folder the chat would work in the folder the program runs from, Tamrel's own.
    const std::string folder =
        is_blank(working_folder) ? home_directory_or_empty().string() : working_folder;
    // The home folder can be unknown, and then the argument is left out instead of being sent
    // empty.
    if (!is_blank(folder)) args.insert(args.end(), {"--cwd", folder});
    const InstalledCliResult run = run_installed_cli(args, stop, cli);

    // The fields are filled before the outcome is judged, so cancelled and failed runs also keep
    // the output as evidence.
    record.method_used = "installed_tamrel_cli_create";
    record.evidence = run.output;
    record.error = run.error;
    const std::string provider = output_line_value(run.output, "Provider:");
    record.provider = provider.empty() ? preset->provider : provider;
    // A new chat may have no session yet. "Session: [pending]" becomes an empty id here, so later
    // searches for created chats do not take the marker for a real one.
    record.provider_session_id = known_value(run.output, "Session:");
    record.provider_display_name = known_value(run.output, "Provider title:");
    record.resolved_target = record.provider_display_name.empty() ? record.provider_session_id
                                                                  : record.provider_display_name;
    record.correlation_state = output_line_value(run.output, "Correlation:");
    // For a create, one successful run counts as acceptance by both Tamrel and the provider. A
    // send tells the two apart.
    record.accepted_by_tamrel = record.accepted_by_provider = run.succeeded;
    mark_accepted(store, record);

    // Checked before the failure branch, since a cancelled run did not succeed either and would
    // otherwise be recorded as a failed delivery.
    if (run.cancelled) {
      set_test_stage(store, record, TestStage::cancelled);
      return false;
    }
    if (record.accepted_by_tamrel && record.accepted_by_provider) {
      set_test_stage(store, record, TestStage::awaiting_mailbox_response);
      return true;
    }
    // An error from the run itself is kept, such as a program that was not found. The exit code is
    // used only when there is none.
    if (record.error.empty()) record.error = exit_failure(run, "create");
    set_test_stage(store, record, TestStage::provider_delivery_failed);
    return false;
  };
  return run_frame(std::move(frame));
}

// Sends a question to an existing chat and waits for the reply. Tamrel's acceptance alone is
// enough for an ok result, because proof from the provider may come later.
TestOperationResult run_send_test(TestRunStore& store, const std::string& preset_id,
                                  const std::string& target, const std::string& question_override,
                                  const std::string& delivery_method, std::stop_token stop,
                                  const InstalledCliOptions& cli) {
  const TestPreset* preset = find_test_preset(preset_id, TestType::send);
  if (preset == nullptr) return unknown_preset("send", preset_id);
  OperationFrame frame(store, *preset, target, question_override);
  frame.precondition = [&](const TestRunRecord& record) -> std::string {
    if (is_blank(target)) return "send test target is empty";
    if (record.question.empty()) return "send test question is empty";
    return "";
  };
  frame.dispatch = [&](TestRunRecord& record) {
    // Looked up before the program runs. The session id and display name found here stay in the
    // record, because nothing later in this callback sets them.
    if (const std::optional<AgentRecord> agent =
            find_agent(Registry(store.registry_path), target)) {
      record.provider = agent->provider;
      record.provider_session_id = agent->provider_session_id;
      record.provider_display_name = agent->display_name;
      record.resolved_target = agent->display_name;
    }
    std::vector<std::string> args = {"send",
                                     "--to",
                                     target,
                                     "--body",
                                     create_test_body(record.question),
                                     "--from",
                                     kTestSenderName,
                                     "--from-node",
                                     "local",
                                     "--source-context",
                                     "tamrel_mailbox_gui_test_suite",
                                     "--test-id",
                                     record.test_id};
    if (!is_blank(delivery_method)) args.insert(args.end(), {"--delivery-method", delivery_method});
    const InstalledCliResult run = run_installed_cli(args, stop, cli);

    // Replaces the registry's name with the target as the caller gave it. The provider is likewise
    // taken from the output, and is empty when no "Provider:" line was printed.
    record.resolved_target = target;
    record.provider = output_line_value(run.output, "Provider:");
    record.method_used = "installed_tamrel_cli_send";
    record.evidence = run.output;
    record.error = run.error;
    record.outbound_message_id = output_line_value(run.output, "Message ID:");
    record.accepted_by_tamrel = run.succeeded;
    // The state "accepted_by_tamrel" means the message has gone no further yet. With a successful
    // run, any other text counts as accepted by the provider, for example
    // "provider_write_succeeded", and so does an output without that line.
    record.accepted_by_provider =
        run.succeeded && output_line_value(run.output, "Delivery state:") != "accepted_by_tamrel";
    mark_accepted(store, record);

    if (run.cancelled) {
      set_test_stage(store, record, TestStage::cancelled);
      return false;
    }
    if (record.accepted_by_tamrel) {
      set_test_stage(store, record, TestStage::awaiting_mailbox_response);
      return true;
    }
    if (record.error.empty()) record.error = exit_failure(run, "send");
    set_test_stage(store, record, TestStage::provider_delivery_failed);
    return false;
  };
  return run_frame(std::move(frame));
}

// Picks a chat that may be renamed, renames it, and asks for proof of the new title. The choice of
// chat comes before the frame is built, so a skipped test adds no record.
TestOperationResult run_rename_test(TestRunStore& store, const std::string& preset_id,
                                    const std::string& asked_target, const std::string& new_name,
                                    std::stop_token stop, const InstalledCliOptions& cli) {
  const TestPreset* preset = find_test_preset(preset_id, TestType::rename);
  if (preset == nullptr) return unknown_preset("rename", preset_id);
  // A chat of the user's is borrowed only when it has a title of its own to give back; the title
  // is read from the provider's files before the rename, never taken from the registry's name.
  // Without one, a chat a create test made is renamed instead.
  std::string target = trim_ascii(asked_target);
  bool created_chat = created_by_a_create_test(store, target);
  std::string original_title;
  // A chat made by a create test needs no title to give back, so no discovery is run for it. An
  // empty target also passes by, and is later recorded as a failed precondition and not as a skip.
  if (!created_chat && !target.empty()) {
    const ProviderChatTitle own = read_provider_chat_title(preset->provider, target, stop, cli);
    const std::string created = newest_created_chat(store, preset->provider);
    std::string unusable;
    if (!own.error.empty()) {
      unusable = "the chat's own title could not be read: " + own.error;
    } else if (!own.found) {
      unusable = "discovery does not find the chat " + target;
    } else if (own.title.empty()) {
      unusable = "the chat has no title of its own to give back";
    }
    if (unusable.empty()) {
      // Stays empty when a created chat is used instead, which is fine because such a chat keeps
      // its new title.
      original_title = own.title;
    } else if (!created.empty()) {
      target = created;
      created_chat = true;
    } else {
      return skipped_rename(unusable + ", and no create test made a chat of this provider");
    }
  }
  OperationFrame frame(store, *preset, target, new_name);
  frame.prepare = [&](TestRunRecord& record) {
    record.original_display_name = original_title;
    const std::string asked = trim_ascii(new_name);
    record.requested_new_name = asked.empty() ? preset->question : asked;
    // The default name gets the first 8 characters of the test id, so repeated runs ask for
    // different titles. A caller who types exactly the preset's text gets the same ending. Another
    // name, such as "Chosen name", is used as it is.
    if (record.requested_new_name == preset->question) {
      record.requested_new_name += " " + record.test_id.substr(0, 8);
    }
    // A rename has no question, so the field holds the requested name, with the ending included.
    record.question = record.requested_new_name;
  };
  frame.precondition = [&](const TestRunRecord& record) -> std::string {
    if (is_blank(target)) return "rename test target is empty";
    if (record.requested_new_name.empty()) return "rename test new name is empty";
    return "";
  };
  frame.dispatch = [&](TestRunRecord& record) {
    const InstalledCliResult run = run_installed_cli(
        {"rename", "--agent", target, "--name", record.requested_new_name}, stop, cli);

    record.method_used = "installed_tamrel_cli_rename";
    record.evidence = run.output;
    record.error = run.error;
    const std::string provider = output_line_value(run.output, "Provider:");
    record.provider = provider.empty() ? preset->provider : provider;
    const std::string session = output_line_value(run.output, "Session:");
    // Without a "Session:" line the target itself stands in, so the record still says which chat
    // was meant.
    record.provider_session_id = session.empty() ? target : session;
    // The name the program reports takes the place of the one asked for, but a missing or empty
    // line leaves the record's own name.
    if (std::string asked = output_line_value(run.output, "Requested name:"); !asked.empty()) {
      record.requested_new_name = asked;
    }
    record.provider_display_name = output_line_value(run.output, "Current registry name:");
    record.resolved_target = record.provider_display_name;
    record.accepted_by_tamrel = record.accepted_by_provider = run.succeeded;
    mark_accepted(store, record);

    if (run.cancelled) {
      record.correlation_state = "rename_cancelled";
      set_test_stage(store, record, TestStage::cancelled);
      return false;
    }
    if (!run.succeeded) {
      // The same order as in the restore: the run's error, then the program's reason, then the
      // exit code.
      if (record.error.empty()) record.error = output_line_value(run.output, "Reason:");
      if (record.error.empty()) record.error = exit_failure(run, "rename");
      record.correlation_state = "rename_rejected";
      set_test_stage(store, record, TestStage::provider_delivery_failed);
      return false;
    }
    // Both parts are needed. "Verification: VERIFIED" passes because case is ignored, but with an
    // empty current name it still counts as unverified, since there would be no title to record.
    if (to_lower_ascii(output_line_value(run.output, "Verification:")) == "verified" &&
        !record.provider_display_name.empty()) {
      record.verified_new_name = record.provider_display_name;
      record.correlation_state = "rename_verified";
      set_test_stage(store, record, TestStage::rename_verified);
      // The verified stage is saved before this call, and the restore's result goes only into its
      // own fields, so a failed restore leaves the test ok. The session from the output is checked
      // as well, because the target may be a name: "Helper" matches no stored session id, while
      // the session it stands for may belong to a create test.
      restore_original_title(store, record, target,
                             created_chat || created_by_a_create_test(store, session), stop, cli);
      return true;
    }
    record.error = "provider accepted the rename but Tamrel did not verify the new chat title";
    record.correlation_state = "rename_unverified";
    set_test_stage(store, record, TestStage::rename_verification_failed);
    return false;
  };
  return run_frame(std::move(frame));
}

}  // namespace tamrel
