// Readers of Cursor's minified workbench bundle: where Cursor registers a command, which
// service tokens its code hands to the service accessor, and where its prompt's submit
// callback is defined. Identifiers change with every build, so each is read from a code shape
// and a shape found in more than one form is refused. Nothing here changes the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

struct CommandRegistration {
  std::uint64_t call_start = 0;
  std::uint64_t call_close = 0;
  std::uint64_t descriptor_brace = 0;
  std::string registrar;
  std::string call_text;
};

struct SubmitHookCandidate {
  std::uint64_t insert_offset = 0;
  std::string handler_token;
  std::string prompt_ref_token;
};

// The one registration call of the quoted id whose call mentions getAgentHeader and
// selectAgentRequested; none when no call does; throws when two do.
std::optional<CommandRegistration> find_command_registration(std::string_view text,
                                                             std::string_view command_id);
// The parenthesis that closes the first "(" at or after the offset, skipping quoted texts.
std::uint64_t find_call_close(std::string_view text, std::uint64_t offset);

std::string derive_active_agent_service_token(std::string_view text);
std::string derive_event_emitter_token(std::string_view text);
std::string derive_agent_repository_token(std::string_view text);

// The one memoised submit callback handed on as triggerSubmit; none when there is none.
std::optional<SubmitHookCandidate> find_active_draft_submit_hook(std::string_view text);

}  // namespace tamrel
