// The rules by which discovered rows may make or refresh registry rows: sendability proof,
// the ranked Codex enrollment bases, and the row and alias writers. Which registry row a found
// row matches is the merge's index (registered_row_index.h).
#pragma once

#include <string>
#include <vector>

#include "discovery/discovery_report.h"
#include "registry/agent_record.h"

namespace tamrel {

bool row_proves_sendability(const DiscoveredAgent& row);
bool is_local_codex(const std::string& provider, const std::string& node);
bool is_weak_codex_basis(const std::string& source);
bool has_strong_codex_proof(const DiscoveredAgent& row);
bool is_local_codex_evidence_only(const DiscoveredAgent& row);
// 100 manual ... 5 for the weakest basis; 0 for a word outside the table.
int codex_basis_score(const std::string& source);
// The decimal basis score for a local Codex row, else empty.
std::string codex_trust_level_text(const DiscoveredAgent& row);
bool discovery_may_replace_source(const AgentRecord& registered, const DiscoveredAgent& row);
bool is_manual_source(const std::string& source);
// A row Tamrel enrolled from its own create ("created_..."): the create proved the chat.
bool is_created_source(const std::string& source);
bool display_names_match(const std::string& a, const std::string& b);
bool has_distinct_title(const DiscoveredAgent& row);
// 90 when the row proves sendability, 60 when only its flag is set, else 20.
int discovery_confidence(const DiscoveredAgent& row);

AgentRecord agent_record_from_discovered_row(const DiscoveredAgent& row, const std::string& now);
// Only for rows that prove sendability.
void apply_discovered_row(AgentRecord& registered, const DiscoveredAgent& row,
                          const std::string& now);
// A manual row keeps its name, identity, flags and source; it only gains aliases and times.
void enrich_manual_row(AgentRecord& registered, const DiscoveredAgent& row, const std::string& now);

void add_unique_alias(std::vector<std::string>& aliases, const std::string& text);
std::string agent_suffix_alias(const std::string& text);
std::vector<std::string> codex_thread_aliases(const DiscoveredAgent& row);
void add_discovery_aliases(std::vector<std::string>& aliases, const DiscoveredAgent& row);
std::string discovered_agent_id(const DiscoveredAgent& row);
std::string discovery_provenance_text(const DiscoveredAgent& row);

// True for the sources under which VS Code discovery itself enrols rows.
bool is_vscode_discovery_source(const std::string& provider, const std::string& source);
bool is_vscode_provider(const std::string& provider);

}  // namespace tamrel
