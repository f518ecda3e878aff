/*
 * Finds the first reason to refuse a send request and turns its parameters into an A2aSendParams.
 * Both jobs work on one view over a JSON document, either parsed here from text or borrowed from
 * the caller, so the text and document entry points follow the same rules. Validation stops at the
 * first problem, taking metadata, then configuration, then the message and its parts. Reading
 * refuses nothing and falls back to empty strings, unset values or defaults, so callers of the
 * text functions have to validate as a separate step.
 */
#include "a2a/server/send_params.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/server/protocol_text.h"
#include "foundation/arguments.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

using nlohmann::json;

// Non-text part refusals begin with this sentence and is_content_type_send_error matches on it as
// a prefix, so both must keep using this one constant.
constexpr std::string_view kTextPartsOnly = "A2A send currently supports text parts only.";
constexpr std::string_view kTextPlainOnly = "A2A send currently supports text/plain output only.";
constexpr std::string_view kBodyOverLimit = "message body exceeds the one MiB limit";
// What the mailbox keeps of one message; the joined parts are checked against it up front so an
// oversized send never becomes a task.
constexpr std::size_t kMaxJoinedBodyBytes = 1048576;

// One JSON text, parsed once, read the way json_string_field and json_field_dump read the text.
// A request body can be megabytes long and the alias lists name forty members, so its text is
// not parsed again for each member.
class ParsedText {
 public:
  // Text that does not parse leaves value_ null, and each member then reads as absent, so callers
  // need no separate path for it. The document sits on the heap behind owner_, so value_ stays
  // valid when the ParsedText itself is copied or moved.
  static ParsedText parse(std::string_view text) {
    ParsedText parsed;
    if (std::optional<json> document = parse_untrusted_json(text)) {
      parsed.owner_ = std::make_shared<const json>(std::move(*document));
      parsed.value_ = parsed.owner_.get();
    }
    return parsed;
  }

  const json* member(std::string_view name) const {
    if (!value_ || !value_->is_object()) return nullptr;
    auto found = value_->find(name);
    return found == value_->end() ? nullptr : &*found;
  }

  // What reading the text json_string_field(text, name) gives would find: a string member's
  // value parsed as a text of its own, any other member as it stands.
  // A document parsed elsewhere, read in place; it must outlive the view.
  static ParsedText borrow(const json& document) {
    // owner_ stays null because nothing is owned here. Views that nested() takes from this one
    // depend on the caller's document too, unless they parsed a string of their own.
    ParsedText view;
    view.value_ = &document;
    return view;
  }

  // A string member is decoded one level: {"metadata":"{\"to\":\"B\"}"} gives a view whose member
  // "to" is "B". A string that does not parse gives an empty view, like a missing member. For
  // other kinds the view shares owner_, which keeps a parsed document alive after the outer view
  // is gone.
  ParsedText nested(std::string_view name) const {
    const json* found = member(name);
    if (!found) return ParsedText();
    if (found->is_string()) return parse(found->get_ref<const std::string&>());
    ParsedText view;
    view.owner_ = owner_;
    view.value_ = found;
    return view;
  }

  // json_string_field.
  std::string field(std::string_view name) const {
    const json* found = member(name);
    if (!found) return std::string();
    return found->is_string() ? found->get<std::string>() : found->dump();
  }

  bool has(std::string_view name) const { return member(name) != nullptr; }

  bool has_non_blank_string(std::string_view name) const {
    const json* found = member(name);
    return found && found->is_string() && !is_blank(found->get_ref<const std::string&>());
  }

 private:
  std::shared_ptr<const json> owner_;
  const json* value_ = nullptr;
};

// How the text json_string_field gives for a member looks: blank (absent or a blank string),
// or whether it looks like a JSON object.
enum class MemberShape { blank, object_like, other };

// A string is judged by its look alone: "{broken}" counts as object-like, nested() then yields an
// empty view, and a message of that form is refused for its missing messageId. JSON null is
// present but no object, so it is "other" and not blank.
MemberShape member_shape(const json* member) {
  if (!member) return MemberShape::blank;
  if (member->is_string()) {
    const std::string& text = member->get_ref<const std::string&>();
    if (is_blank(text)) return MemberShape::blank;
    return looks_like_json_object(text) ? MemberShape::object_like : MemberShape::other;
  }
  return member->is_object() ? MemberShape::object_like : MemberShape::other;
}

// A media range that admits text/plain: the type itself or a wildcard covering it, in any case,
// parameters ignored.
bool accepts_text_plain(const json& mode) {
  if (!mode.is_string()) return false;
  const std::string& text = mode.get_ref<const std::string&>();
  // For " Text/Plain; charset=utf-8" the cut at ';' leaves " Text/Plain", and trimming and
  // lowering give "text/plain". Without a ';', find returns npos and substr keeps the whole
  // string. The trimmed view is copied while the substr temporary it points into still exists.
  const std::string range =
      to_lower_ascii(std::string(trimmed_view(text.substr(0, text.find(';')))));
  return range == "text/plain" || range == "text/*" || range == "*/*";
}

// Adds one entry per name, empty when the member is absent. The order of names and of calls is
// therefore the order of precedence when first_non_empty_trimmed picks from the list.
void add_members(std::vector<std::string>& candidates, const ParsedText& object,
                 std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) candidates.push_back(object.field(name));
}

std::optional<int32_t> history_length_of(const ParsedText& configuration) {
  const json* member = configuration.member("historyLength");
  // historyLength wins when both spellings are present, even if its own value is unusable.
  if (!member) member = configuration.member("history_length");
  if (!member) return std::nullopt;
  // A string is dumped with its quotes, so "3" does not pass as the number 3.
  return non_negative_int_text(member->dump());
}

std::string first_text_part(const ParsedText& message) {
  const json* parts = message.member("parts");
  if (!parts || !parts->is_array()) return std::string();
  for (const json& part : *parts) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    std::string value(trimmed_view(text->get_ref<const std::string&>()));
    if (!value.empty()) return value;
  }
  return std::string();
}

// Every string "text" of the parts, in order, as sent.
std::vector<std::string> text_parts(const ParsedText& message) {
  std::vector<std::string> texts;
  const json* parts = message.member("parts");
  if (!parts || !parts->is_array()) return texts;
  for (const json& part : *parts) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) texts.push_back(text->get<std::string>());
  }
  return texts;
}

// Beside each string "text", what the part says of it: its media type and its metadata.
std::vector<json> text_part_extras(const ParsedText& message) {
  // The filter must stay the same as in text_parts: entry i here describes entry i there, and a
  // part skipped by only one of them would shift the pairs after it.
  std::vector<json> extras;
  const json* parts = message.member("parts");
  if (!parts || !parts->is_array()) return extras;
  for (const json& part : *parts) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    json extra = json::object();
    if (auto type = part.find("mediaType"); type != part.end() && type->is_string())
      extra["mediaType"] = *type;
    if (auto metadata = part.find("metadata"); metadata != part.end() && metadata->is_object())
      extra["metadata"] = *metadata;
    extras.push_back(std::move(extra));
  }
  return extras;
}

// The parts joined by line feeds; the ends are trimmed as a single part's text always was.
std::string joined_text(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    // The test looks at what is joined so far, so empty texts at the front add no line feed while
    // later ones do: {"", "a", "", "b"} gives "a\n\nb".
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return std::string(trimmed_view(joined));
}

// The plain size settles an oversized body first. A body of invalid UTF-8 that fits as sent is
// measured again in repaired form and refused if that does not fit.
bool over_body_limit(const std::string& body) {
  return body.size() > kMaxJoinedBodyBytes ||
         (!utf8_is_valid(body) && utf8_repair(body).size() > kMaxJoinedBodyBytes);
}

std::string non_text_part_refusal(const json& part, std::size_t index) {
  const char* kind = part.contains("data") ? "a data part" : "a file part";
  return std::string(kTextPartsOnly) + " Part " + std::to_string(index + 1) + " is " + kind + ".";
}

std::optional<std::string> validate_parts(const ParsedText& message) {
  const json* parts = message.member("parts");
  if (!parts) return "A2A send message requires parts.";
  if (!parts->is_array()) return "A2A send message parts must be an array.";
  if (parts->empty()) return "A2A send message parts must not be empty.";
  for (std::size_t index = 0; index < parts->size(); ++index) {
    const json& part = (*parts)[index];
    if (!part.is_object()) return "A2A send message parts must contain objects.";
    const bool text = part.contains("text");
    // "file" is the 0.3 form's file part.
    const int content_fields = int{text} + int{part.contains("raw")} + int{part.contains("url")} +
                               int{part.contains("data")} + int{part.contains("file")};
    // A part with both "text" and "data" counts 2 and one holding just "kind" counts 0; both stop
    // here. Past this point a part without "text" has exactly one of the other four fields, which
    // lets non_text_part_refusal call whatever is not "data" a file part.
    if (content_fields != 1) {
      return "A2A send message parts must contain exactly one content field.";
    }
    if (!text) return non_text_part_refusal(part, index);
    const json& value = part["text"];
    if (!value.is_string() || is_blank(value.get_ref<const std::string&>())) {
      return "A2A send text parts must contain non-empty text.";
    }
  }
  return std::nullopt;
}

// Leaves requester_client_id, requester_bound, requester_principal, task_history and strict at
// their defaults. It does not depend on validation having run: a missing or unreadable section is
// just an empty view.
A2aSendParams read_params(const ParsedText& request) {
  const ParsedText metadata = request.nested("metadata");
  const ParsedText message = request.nested("message");
  const ParsedText configuration = request.nested("configuration");
  const ParsedText message_metadata = message.nested("metadata");

  A2aSendParams params;
  const std::string params_task_id = request.field("taskId");
  const std::string params_id = request.field("id");
  const std::string message_task_id = message.field("taskId");
  params.task_id = first_non_empty_trimmed({params_task_id, params_id, message_task_id});
  // True only if the message's id is the one chosen above; a non-blank id on the request itself
  // wins and keeps the flag false.
  params.task_id_from_message =
      is_blank(params_task_id) && is_blank(params_id) && !is_blank(message_task_id);
  params.context_id =
      first_non_empty_trimmed({request.field("contextId"), message.field("contextId")});
  params.message_id = message.field("messageId");

  std::vector<std::string> candidates;
  // Precedence runs from the request's own members to its metadata to the message's metadata. With
  // targetId "p" in the request and tamrelTargetId "meta" in its metadata, "p" is chosen.
  add_members(candidates, request, {"tamrelTargetId", "targetId", "skillId", "agentId"});
  for (const ParsedText* meta : {&metadata, &message_metadata}) {
    add_members(
        candidates, *meta,
        {"tamrelTargetId", "targetId", "skillId", "tamrelSkillId", "agentId", "tamrelAgentId"});
  }
  params.target_agent_id = first_non_empty_trimmed(candidates);

  candidates.clear();
  add_members(candidates, request, {"targetAgent", "target", "to"});
  add_members(candidates, metadata, {"tamrelTargetAgent", "targetAgent", "to"});
  add_members(candidates, message_metadata, {"tamrelTargetAgent", "targetAgent", "to"});
  params.target_agent = first_non_empty_trimmed(candidates);

  // The requester is looked for in the request and its metadata only; the same names in the
  // message's metadata have no effect.
  candidates.clear();
  add_members(candidates, request, {"requesterAgent", "from"});
  add_members(candidates, metadata,
              {"tamrelRequesterAgent", "tamrelSenderId", "requesterAgent", "from"});
  params.requester_agent = first_non_empty_trimmed(candidates);

  candidates.clear();
  add_members(candidates, request, {"requesterNode", "fromNode"});
  add_members(candidates, metadata, {"tamrelRequesterNode", "tamrelSenderNode", "requesterNode"});
  candidates.push_back("local");
  params.requester_node = first_non_empty_trimmed(candidates);

  params.message_parts = text_parts(message);
  params.message_part_extras = text_part_extras(message);
  params.message_text = joined_text(params.message_parts);
  params.history_length = history_length_of(configuration);
  return params;
}

std::optional<std::string> validate_params(const ParsedText& request) {
  if (member_shape(request.member("metadata")) == MemberShape::other) {
    return "A2A send metadata must be a JSON object.";
  }
  const MemberShape configuration_shape = member_shape(request.member("configuration"));
  if (configuration_shape == MemberShape::other) {
    return "A2A send configuration must be a JSON object.";
  }
  if (configuration_shape == MemberShape::object_like) {
    const ParsedText configuration = request.nested("configuration");
    // Presence is tested apart from the value because history_length_of gives nullopt both for an
    // absent member and for an unusable one, and only the second is a problem.
    if ((configuration.has("historyLength") || configuration.has("history_length")) &&
        !history_length_of(configuration)) {
      return "A2A send historyLength must be a non-negative integer.";
    }
    if (const json* modes = configuration.member("acceptedOutputModes")) {
      if (!modes->is_array()) return "A2A acceptedOutputModes must be an array.";
      // An empty list states no preference: standard clients send one by default.
      if (!modes->empty() && std::none_of(modes->begin(), modes->end(), accepts_text_plain)) {
        return std::string(kTextPlainOnly);
      }
    }
  }
  const MemberShape message_shape = member_shape(request.member("message"));
  if (message_shape == MemberShape::blank) return "A2A send requires a message object.";
  if (message_shape == MemberShape::other) return "A2A send message must be a JSON object.";
  const ParsedText message = request.nested("message");
  if (!message.has_non_blank_string("messageId")) return "A2A send message requires messageId.";
  if (!message.has_non_blank_string("role")) return "A2A send message requires role.";
  const std::string role = to_lower_ascii(std::string(trimmed_view(message.field("role"))));
  if (role != "user" && role != "role_user") return "A2A send message role must be user.";
  // Has to run before the join: text_parts silently drops parts without a string text, so a mixed
  // message would otherwise be delivered with pieces missing.
  if (auto problem = validate_parts(message)) return problem;
  const std::string body = joined_text(text_parts(message));
  if (body.empty()) return "A2A send requires message text.";
  if (over_body_limit(body)) return std::string(kBodyOverLimit);
  return std::nullopt;
}

}  // namespace

A2aSendParams parse_send_message_params(std::string_view params_json) {
  return read_params(ParsedText::parse(params_json));
}

// Text that does not parse has no message member, so it is reported as a missing message object
// and not as a syntax error.
std::optional<std::string> validate_send_message_params(std::string_view params_json) {
  return validate_params(ParsedText::parse(params_json));
}

// Borrowing is enough because the result copies what it takes, so params need only live for the
// call. The result holds either params with an empty error, or an error and no params.
A2aSendParamsRead read_send_message_params(const nlohmann::json& params) {
  const ParsedText request = ParsedText::borrow(params);
  if (std::optional<std::string> error = validate_params(request)) return {std::nullopt, *error};
  return {read_params(request), std::string()};
}

std::string first_text_part(std::string_view message_json) {
  return first_text_part(ParsedText::parse(message_json));
}

std::optional<std::string> validate_send_message_parts(std::string_view message_json) {
  return validate_parts(ParsedText::parse(message_json));
}

bool is_content_type_send_error(std::string_view message) {
  const std::string_view value = trimmed_view(message);
  // A non-text part's refusal names the part after the common sentence.
  return value.starts_with(kTextPartsOnly) || value == kTextPlainOnly;
}

HttpResponse send_invalid_http_response(std::string_view message) {
  return a2a_http_error_response(400, "TAMREL_A2A_SEND_INVALID", message);
}

}  // namespace tamrel
