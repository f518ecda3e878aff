/*
 * Resolves a sender in steps: blank text is refused, then the registry is searched on one node,
 * and text that matches no row is taken as a plain name unless it looks like a session id. Each
 * way out goes through finish, which stores the source code and the reason text derived from it.
 * Callers must check resolved, because the name can be filled in even when it is false.
 */
#include "providers/sender_resolution.h"

#include "foundation/text.h"
#include "registry/agent_lookup.h"

namespace tamrel {
namespace {

std::string trim(std::string_view text) {
  return trim_ascii(std::string(text));
}

std::string reason_for(std::string_view source) {
  if (source == "missing_explicit_agent") return "explicit sender was empty";
  if (source == "registry_sender_missing_display_name") {
    return "registered sender matched but has no display name";
  }
  if (source == "registry_session_id_display_fallback" ||
      source == "registry_name_session_id_display_fallback") {
    return "explicit sender resolved with session id display fallback";
  }
  if (source == "registry_session") {
    return "explicit sender session resolved to registered display name";
  }
  if (source == "registry_name") return "explicit sender name resolved through registry";
  if (source == "unresolved_sender_session") {
    return "sender session id did not match a registered Tamrel sender";
  }
  // The fallback also serves "explicit_agent", so a new source code without its own branch above
  // would get this text.
  return "explicit sender was provided";
}

SenderResolution finish(SenderResolution resolution, std::string source) {
  // The reason is worked out first because the next line moves source away.
  resolution.reason = reason_for(source);
  resolution.sender_source = std::move(source);
  return resolution;
}

}  // namespace

SenderResolution resolve_explicit_sender(const Registry& registry, std::string_view sender,
                                         std::string_view node) {
  SenderResolution r;
  const std::string explicit_sender = trim(sender);
  r.sender_node = trim(node);
  // A blank node means this machine, so a row on node "other" is found only when the caller names
  // that node.
  if (r.sender_node.empty()) r.sender_node = "local";
  if (explicit_sender.empty()) return finish(std::move(r), "missing_explicit_agent");

  if (auto row = find_agent_on_node(registry, explicit_sender, r.sender_node)) {
    std::string name = trim(row->display_name);
    // A matching row without a name ends the search unresolved; the typed text is not used in its
    // place.
    if (name.empty()) return finish(std::move(r), "registry_sender_missing_display_name");
    r.resolved = true;
    r.sender_agent = std::move(name);
    r.sender_reply_address = trim(row->provider_session_id);
    // From here the row's own values replace the typed ones: "BUILDER" is shown as "Builder", with
    // that row's session id as the reply address.
    r.sender_node = trim(row->node_id);
    // Text that is both the row's name and its session id counts as a session match.
    const bool by_session = agent_matches_session(*row, explicit_sender);
    if (display_name_is_session_fallback(*row)) {
      return finish(std::move(r), by_session ? "registry_session_id_display_fallback"
                                             : "registry_name_session_id_display_fallback");
    }
    return finish(std::move(r), by_session ? "registry_session" : "registry_name");
  }

  // Set before the session id check, so an unknown id is still shown although it stays unresolved.
  // The reply address stays empty on both paths below.
  r.sender_agent = explicit_sender;
  if (looks_like_session_id(explicit_sender)) {
    return finish(std::move(r), "unresolved_sender_session");
  }
  r.resolved = true;
  return finish(std::move(r), "explicit_agent");
}

bool display_name_is_session_fallback(const AgentRecord& row) {
  const std::string d = trim(row.display_name);
  if (d.empty()) return false;
  // Any name shaped like a session id counts, even if it is not this row's own id.
  if (looks_like_session_id(d) || d == trim(row.provider_session_id)) return true;
  const std::string tail = session_id_tail(row.provider_session_id);
  return !tail.empty() && tail == d;
}

std::string default_api_address() {
  return "127.0.0.1:37661";
}

}  // namespace tamrel
