// Planted: the compiler refuses every line marked "refused", each a read through a snapshot
// holder that is gone before the read, and accepts the rest (scripts/check_holder_refusals.sh).
#include <utility>
#include <vector>

#include "a2a/tasks/agent_lookup.h"
#include "api/shared_client_rows.h"
#include "registry/loaded_agents.h"

namespace tamrel {

// Pins down which reads through a snapshot holder may compile. A named holder outlives the loop
// that reads its rows, so held() is accepted, while walked_temporaries() dereferences holders that
// a call has just returned and that nothing keeps. The functions are there to be compiled, and
// use() needs no more than a declaration.
void use(const AgentRecord& row);
void use(const ApiClientRow& row);

struct Cache {
  AgentRows snapshot() const;
  SharedSnapshot<A2aAgentDirectory> directory() const;
};

void held(const Registry& registry, const Cache& cache) {
  const AgentRows rows = load_agents_shared(registry);
  for (const AgentRecord& row : *rows) use(row);
  // The init statement names the holder, so it lives until the loop ends.
  for (const AgentRows kept = cache.snapshot(); const AgentRecord& row : *kept) use(row);
  const SharedSnapshot<A2aAgentDirectory> directory = load_a2a_agent_directory(registry);
  for (const AgentRecord& row : *directory->rows) use(row);
  // No holder is dereferenced here: the loop binds the call's own result.
  for (const AgentRecord& row : load_agents(registry)) use(row);
}

void walked_temporaries(const Registry& registry, const Cache& cache) {
  for (const AgentRecord& row : *load_agents_shared(registry)) use(row);                 // refused
  for (const AgentRecord& row : (*load_agents_shared(registry))) use(row);               // refused
  // std::as_const returns a reference to the rows, which does not prolong the holder's life.
  for (const AgentRecord& row : std::as_const(*load_agents_shared(registry))) use(row);  // refused
  for (const AgentRecord& row :
       static_cast<const std::vector<AgentRecord>&>(*load_agents_shared(registry)))  // refused
    use(row);
  for (const AgentRecord& row : *cache.snapshot()) use(row);                             // refused
  for (const AgentRecord& row : *load_a2a_agent_directory(registry)->rows) use(row);     // refused
  for (const AgentRecord& row : *cache.directory()->rows) use(row);                      // refused
  // Having an init statement is not enough; this one keeps an unrelated int.
  for (auto init = 0; const AgentRecord& row : *load_agents_shared(registry)) use(row);  // refused
  for (const ApiClientRow& row : *shared_api_client_rows()) use(row);                    // refused
  // The reference binds to the vector behind the holder, not to the holder, which is gone at the
  // semicolon, before the loop starts.
  const std::vector<AgentRecord>& kept = *load_agents_shared(registry);                  // refused
  for (const AgentRecord& row : kept) use(row);
}

}  // namespace tamrel
