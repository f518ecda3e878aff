// The id of a JSON-RPC request as its answer repeats it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tamrel {

// The compact JSON of the parsed id, except an integer beyond 64 bits, which the parser holds as
// a float: that keeps the digits it was written with in `text`. `text` is the request's own
// text, or a batch holding it at `batch_index`. "null" when there is no id.
std::string jsonrpc_exact_id_json(const nlohmann::json* id, std::string_view text,
                                  std::size_t batch_index = 0);

}  // namespace tamrel
