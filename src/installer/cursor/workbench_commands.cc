/*
 * Adds Tamrel's command registrations to the text of Cursor's workbench bundle, as further comma
 * operands right after Cursor's own openAgentById call. Each command is described by a
 * CommandSpec, and insert_command turns it into code with the registrar and service tokens found
 * in that same text. The submit command first compares the bundle with the exact texts of a known
 * build and falls back to insert_command when none of them is there. Functions taking only a path
 * go through patch_file, while those ending in _in change a string that the caller has read and
 * must write back. Refusals are exceptions thrown before the file is written.
 */
#include "installer/cursor/workbench_commands.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "installer/core/installer_files.h"
#include "installer/cursor/workbench_parsers.h"
#include "installer/patching/text_patching.h"

namespace tamrel {

namespace {

// Shared by the spec and the known-build branches, which append V2Repair or ExactKnownBuild to it,
// so the log tells which route changed the bundle.
constexpr std::string_view kSubmitToAgentLabel = "cursor.workbenchGlass.tamrelSubmitToAgent";

// Selects the parser in derive_token that reads a service's name from the bundle, since a fixed
// name in the descriptors would tie them to one build.
enum class Token { repository, emitter, active_agent };

// The views point at string literals, which live as long as the program, so a spec can be kept and
// returned by reference without owning any text.
struct CommandSpec {
  // Counted as a plain substring of the whole bundle to tell whether the command is already there,
  // so it must not occur in any other inserted text.
  std::string_view id;
  std::string_view label;
  std::string_view duplicate_message;
  // The order matters: tokens are derived in this order, and the first one is what extra_field
  // logs.
  std::vector<std::pair<std::string_view, Token>> placeholders;
  std::string_view descriptor_call;  // "(" descriptor ")"
  std::string_view extra_field;      // " name=" before the one token it logs; empty: none
};

// Every text holds its command id once and no other command's id. A caught value's text is
// its message, else the value itself.
constexpr std::string_view kSubmitToAgentCall =
    R"JS(({id:"tamrelSubmitToAgent",title:"Tamrel Submit to Agent",icon:"send",glassCategory:"Agent",f1:!1,run:async(accessor,arg)=>{const str=v=>typeof v==="string"?v.trim():"";const opts=arg&&typeof arg==="object"?arg:{};const agentId=typeof arg==="string"?"":str(opts.agentId)||str(opts.composerId);const text=typeof arg==="string"?arg.trim():str(opts.text)||str(opts.message);if(!agentId||!text)return{ok:!1,reason:"missing_agent_or_text",agentId:agentId||""};const repo=accessor.get(REPO_TOKEN);if(repo.getAgentHeader(agentId)===void 0)return{ok:!1,reason:"missing_agent_header",agentId};accessor.get(EVENT_TOKEN).emit({type:"selectAgentRequested",payload:{agentId}});const method="direct_loaded_agent_submit";for(let attempt=0;attempt<20;attempt++){const agent=await repo.getAgent(agentId);if(agent){try{await agent.submitMessage(text,{richText:text,forceSubmit:!!opts.forceSubmit,submitEventCtx:{entry:"tamrel",source:method}});return{ok:!0,agentId,method}}catch(error){return{ok:!1,reason:"submit_failed",agentId,method,error:String(error?.message??error)}}finally{try{typeof agent.dispose==="function"&&agent.dispose()}catch{}}}await new Promise(resolve=>setTimeout(resolve,100))}return{ok:!1,reason:"agent_not_loaded",agentId}}}))JS";

// The result is a string in every case: an id of another type, such as undefined when no chat is
// active, becomes an empty one.
constexpr std::string_view kGetActiveAgentIdCall =
    R"JS(({id:"tamrelGetActiveAgentId",title:"Tamrel Get Active Agent ID",icon:"info",glassCategory:"Agent",f1:!1,run:accessor=>{const id=accessor.get(ACTIVE_AGENT_TOKEN).getActiveAgentId();return typeof id==="string"?id:""}}))JS";

// Takes the chat id as a bare string or as composerId of an object; a blank id or an unknown chat
// gives an empty senderName instead of an error. The name is the first non-blank one of name,
// title, customTitle and displayName, each of which may be a string or an object with value or
// text. With name " " and title {value:"Fix"} the first trims to nothing and the result is "Fix".
constexpr std::string_view kGetAgentMetadataCall =
    R"JS(({id:"tamrelGetAgentMetadata",title:"Tamrel Get Agent Metadata",icon:"info",glassCategory:"Agent",f1:!1,run:(accessor,arg)=>{const str=v=>typeof v==="string"?v.trim():"";const composerId=typeof arg==="string"?arg.trim():arg&&typeof arg==="object"?str(arg.composerId):"";if(!composerId)return{composerId,senderName:""};const header=accessor.get(REPO_TOKEN).getAgentHeader(composerId);if(header==null)return{composerId,senderName:""};const field=v=>typeof v==="string"?v.trim():v&&typeof v==="object"?typeof v.value==="string"?v.value.trim():str(v.text):"";const senderName=field(header.name)||field(header.title)||field(header.customTitle)||field(header.displayName)||"";return{composerId,senderName}}}))JS";

// Works through the global hook object and reports a missing handler unless both submit and
// getData are functions. A non-blank expectedText must equal the draft after trimming both, so a
// draft that has changed is not sent; without expectedText the comparison is skipped. The observed
// text is returned untrimmed.
constexpr std::string_view kSubmitActiveDraftCall =
    R"JS(({id:"tamrelSubmitActiveDraft",title:"Tamrel Submit Active Draft",icon:"send",glassCategory:"Agent",f1:!1,run:async(accessor,arg)=>{const hook=globalThis.__tamrelCursorActiveDraftSubmit;if(!hook||typeof hook.submit!=="function"||typeof hook.getData!=="function")return{ok:!1,reason:"active_draft_submit_handler_missing"};const data=hook.getData();const observedText=data&&typeof data.text==="string"?data.text:data&&typeof data.richText==="string"?data.richText:"";const expected=arg&&typeof arg.expectedText==="string"?arg.expectedText.trim():"";if(!data)return{ok:!1,reason:"active_draft_submit_data_missing"};if(expected&&expected!==observedText.trim())return{ok:!1,reason:"active_draft_text_mismatch",observedText};try{await hook.submit();return{ok:!0,method:"active_draft_trigger_submit",observedText}}catch(error){return{ok:!1,reason:"active_draft_submit_failed",error:String(error?.message??error),observedText}}}}))JS";

// Built on the first call and kept from then on. Its extra field is empty, so neither of its two
// tokens appears in the log line.
const CommandSpec& submit_to_agent_spec() {
  static const CommandSpec spec{
      "tamrelSubmitToAgent",
      kSubmitToAgentLabel,
      "refusing duplicate tamrelSubmitToAgent command in ",
      {{"REPO_TOKEN", Token::repository}, {"EVENT_TOKEN", Token::emitter}},
      kSubmitToAgentCall,
      ""};
  return spec;
}

// The parsers search the bundle text itself and throw when the service cannot be found. The return
// after the switch is reached only by a value outside the enum.
std::string derive_token(std::string_view text, Token token) {
  switch (token) {
    case Token::repository:
      return derive_agent_repository_token(text);
    case Token::emitter:
      return derive_event_emitter_token(text);
    case Token::active_agent:
      return derive_active_agent_service_token(text);
  }
  return {};
}

// True when the text changed.
bool insert_command(std::string& text, const std::filesystem::path& path, const CommandSpec& spec,
                    InstallerHelperLog& log) {
  const std::string label(spec.label);
  // This count decides everything that follows: one means the work is done, two or more is
  // refused, and only zero leads to an insertion. That makes a second run over the same bundle
  // harmless to its text.
  const std::uint64_t present = count_occurrences(text, spec.id);
  if (present == 1) {
    write_helper_log_line(log, "ALREADY PATCHED " + label + " " + path.string());
    return false;
  }
  if (present >= 2) {
    // The snippets are logged before the throw, so that the log shows what the bundle looked like
    // at the places that matter for this label.
    log_patch_snippets(path, label, text, snippet_anchors_for_label(label), log);
    throw std::runtime_error(std::string(spec.duplicate_message) + path.string());
  }
  // Cursor's own call supplies both the place to insert and the name of the registering function,
  // which differs between builds.
  const auto registration = find_command_registration(text, "openAgentById");
  if (!registration) {
    log_patch_snippets(path, label, text, snippet_anchors_for_label(label), log);
    throw std::runtime_error("could not find openAgentById command anchor in " + path.string());
  }
  // All tokens are derived before the text is touched, so a parser that throws leaves the string
  // as it was.
  std::vector<std::string> tokens;
  for (const auto& placeholder : spec.placeholders) {
    tokens.push_back(derive_token(text, placeholder.second));
  }
  // The leading comma makes the new call another operand of the expression Cursor's call stands
  // in: Kb({...}) becomes Kb({...}),Kb({...}). No statement boundary has to be found.
  std::string insertion = "," + registration->registrar + std::string(spec.descriptor_call);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Only the first match is replaced, so a descriptor may use each of its placeholders once. A
    // second use would stay in the bundle as an undefined name.
    const std::size_t at = insertion.find(spec.placeholders[i].first);
    if (at != std::string::npos) {
      insertion.replace(at, spec.placeholders[i].first.size(), tokens[i]);
    }
  }
  // call_close is the index of the closing parenthesis, so the insertion starts just behind it.
  // Each command lands directly after Cursor's call, and the one inserted last therefore stands
  // first. The descriptors never mention openAgentById, which keeps the next search on Cursor's
  // own call.
  text.insert(registration->call_close + 1, insertion);
  std::string extra;
  // front() needs at least one token, so a spec with an extra field must also have a placeholder.
  if (!spec.extra_field.empty()) extra = std::string(spec.extra_field) + tokens.front();
  write_helper_log_line(log, "PATCHED " + label + " adaptive_registrar=" + registration->registrar +
                                 extra + " offset=" + std::to_string(registration->call_start) +
                                 " " + path.string());
  return true;
}

const CommandSpec& get_active_agent_id_spec() {
  static const CommandSpec spec{"tamrelGetActiveAgentId",
                                "cursor.workbenchGlass.tamrelGetActiveAgentId",
                                "refusing duplicate tamrelGetActiveAgentId command in ",
                                {{"ACTIVE_AGENT_TOKEN", Token::active_agent}},
                                kGetActiveAgentIdCall,
                                " active_agent_token="};
  return spec;
}

// Uses the repository token alone, since the title is read from the chat's header and no event is
// emitted.
const CommandSpec& get_agent_metadata_spec() {
  static const CommandSpec spec{"tamrelGetAgentMetadata",
                                "cursor.workbenchGlass.tamrelGetAgentMetadata",
                                "refusing duplicate tamrelGetAgentMetadata commands in ",
                                {{"REPO_TOKEN", Token::repository}},
                                kGetAgentMetadataCall,
                                " repository_token="};
  return spec;
}

// With no placeholders the token list stays empty, so the extra field has to be empty too. The
// command can be inserted into a bundle whose services cannot be derived.
const CommandSpec& submit_active_draft_spec() {
  static const CommandSpec spec{"tamrelSubmitActiveDraft",
                                "cursor.workbenchGlass.tamrelSubmitActiveDraft",
                                "refusing duplicate tamrelSubmitActiveDraft command in ",
                                {},
                                kSubmitActiveDraftCall,
                                ""};
  return spec;
}

// Reads the file, patches its text and writes it back when the patch changed it.
template <typename Patch>
void patch_file(const std::filesystem::path& path, Patch patch) {
  std::string text = read_text_file(path);
  // A throw from the patch skips the write, and so does a result of false; in both cases the file
  // on disk is not touched.
  if (patch(text)) write_whole_file(path, text);
}

}  // namespace

void patch_submit_to_agent_command(const std::filesystem::path& workbench,
                                   std::string_view unpatched_text, std::string_view v1_text,
                                   std::string_view current_text, InstallerHelperLog& log) {
  patch_file(workbench, [&](std::string& text) {
    return patch_submit_to_agent_command_in(text, workbench, unpatched_text, v1_text, current_text,
                                            log);
  });
}

// Sorts the bundle by how often the three known texts occur, then acts on the single state found.
// The order of the checks matters: ambiguous and mixed states are refused first, so that every
// later branch can count on at most one known text, standing once.
bool patch_submit_to_agent_command_in(std::string& text, const std::filesystem::path& workbench,
                                      std::string_view unpatched_text, std::string_view v1_text,
                                      std::string_view current_text, InstallerHelperLog& log) {
  const std::string label(kSubmitToAgentLabel);
  const std::uint64_t v = count_occurrences(text, v1_text);
  const std::uint64_t n = count_occurrences(text, current_text);
  // A bundle with the v1 text once gives all_unpatched 1 and v 1, hence o = 0, because that one
  // match is only the start of v1. The comparison below keeps the unsigned subtraction from
  // wrapping around.
  const std::uint64_t all_unpatched = count_occurrences(text, unpatched_text);
  // The unpatched text begins each of the other two; only those standing alone count.
  const std::uint64_t o = all_unpatched >= v + n ? all_unpatched - v - n : 0;
  const std::string counts =
      " old=" + std::to_string(o) + " v1=" + std::to_string(v) + " new=" + std::to_string(n);
  // Never returns: it logs the snippets and throws, with the path and the three counts behind the
  // message.
  auto refuse = [&](const std::string& message) {
    log_patch_snippets(workbench, label, text, snippet_anchors_for_label(label), log);
    throw std::runtime_error(message + workbench.string() + counts);
  };
  if (o >= 2 || v >= 2 || n >= 2)
    refuse("refusing ambiguous exact Cursor workbench command patch in ");
  // Each comparison adds one for a state that is present. One v1 and one current text give 0 + 1 +
  // 1 = 2 and are refused, since replacing v1 would then register the command twice.
  if ((o != 0) + (v != 0) + (n != 0) >= 2) {
    refuse("refusing mixed exact Cursor workbench command patch state in ");
  }
  if (n == 1) {
    write_helper_log_line(log, "ALREADY PATCHED " + label + " exact-new " + workbench.string());
    return false;
  }
  // The older form is replaced as a whole by the current one, Cursor's call at its start included.
  if (v == 1) {
    return apply_exact_replacement_to(text, workbench, v1_text, current_text, label + "V2Repair",
                                      false, log);
  }
  if (o == 1) {
    // A complete run leaves the unpatched text alone again, with the command registered
    // further on; a second registration would fail the verification on every later run.
    const std::uint64_t registered = count_occurrences(text, "tamrelSubmitToAgent");
    // The other commands are inserted directly after Cursor's call, and so between it and the
    // submit command. That splits the current text, which then no longer matches, although the
    // command is still registered.
    if (registered == 1) {
      write_helper_log_line(
          log, "ALREADY PATCHED " + label + " non-exact-current " + workbench.string());
      return false;
    }
    if (registered >= 2) {
      log_patch_snippets(workbench, label, text, snippet_anchors_for_label(label), log);
      throw std::runtime_error(std::string(submit_to_agent_spec().duplicate_message) +
                               workbench.string());
    }
    return apply_exact_replacement_to(text, workbench, unpatched_text, current_text,
                                      label + "ExactKnownBuild", false, log);
  }
  // None of the known texts is present, so only the bare id can tell whether an earlier adaptive
  // insertion has already been made.
  const std::uint64_t registered = count_occurrences(text, "tamrelSubmitToAgent");
  if (registered == 1) {
    write_helper_log_line(log,
                          "ALREADY PATCHED " + label + " non-exact-current " + workbench.string());
    return false;
  }
  if (registered >= 2) {
    log_patch_snippets(workbench, label, text, snippet_anchors_for_label(label), log);
    throw std::runtime_error(std::string(submit_to_agent_spec().duplicate_message) +
                             workbench.string());
  }
  write_helper_log_line(log,
                        "CURSOR WORKBENCH exact command anchor not present; using adaptive "
                        "insertion for " +
                            workbench.string());
  // The id count is zero here, as the branches above have returned or thrown for everything else,
  // so this either inserts the command or throws.
  return insert_command(text, workbench, submit_to_agent_spec(), log);
}

// Skips the comparison with the known build and relies on the id count alone.
void insert_submit_to_agent_adaptive(const std::filesystem::path& workbench,
                                     InstallerHelperLog& log) {
  patch_file(workbench, [&](std::string& text) {
    return insert_command(text, workbench, submit_to_agent_spec(), log);
  });
}

void patch_get_active_agent_id_command(const std::filesystem::path& workbench,
                                       InstallerHelperLog& log) {
  patch_file(workbench, [&](std::string& text) {
    return insert_command(text, workbench, get_active_agent_id_spec(), log);
  });
}

// Nothing is written to disk here; the path serves the log and the messages, and a true result
// tells the caller that the string has to be saved.
bool patch_get_active_agent_id_command_in(std::string& text, const std::filesystem::path& workbench,
                                          InstallerHelperLog& log) {
  return insert_command(text, workbench, get_active_agent_id_spec(), log);
}

void patch_get_agent_metadata_command(const std::filesystem::path& workbench,
                                      InstallerHelperLog& log) {
  patch_file(workbench, [&](std::string& text) {
    return insert_command(text, workbench, get_agent_metadata_spec(), log);
  });
}

bool patch_get_agent_metadata_command_in(std::string& text, const std::filesystem::path& workbench,
                                         InstallerHelperLog& log) {
  return insert_command(text, workbench, get_agent_metadata_spec(), log);
}

// Needs no service token, so apart from reading and writing the file it can be refused only for a
// duplicate id or a missing openAgentById call.
void patch_submit_active_draft_command(const std::filesystem::path& workbench,
                                       InstallerHelperLog& log) {
  patch_file(workbench, [&](std::string& text) {
    return insert_command(text, workbench, submit_active_draft_spec(), log);
  });
}

// Can follow the other _in functions on one string in any order, since each looks up Cursor's call
// afresh and keeps no position from an earlier insertion.
bool patch_submit_active_draft_command_in(std::string& text, const std::filesystem::path& workbench,
                                          InstallerHelperLog& log) {
  return insert_command(text, workbench, submit_active_draft_spec(), log);
}

}  // namespace tamrel
