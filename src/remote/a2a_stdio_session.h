// The node side of A2A over SSH: JSON-RPC message sends, one per line, run by this node's A2A
// router under the identity that the SSH login stands for.
#pragma once

#include <istream>
#include <ostream>

namespace tamrel {

// `a2a-relay-session --stdio`: answers every line of `in` in order until its end; returns 0
// then. An exception of the router leaves it.
int run_a2a_stdio_session(std::istream& in, std::ostream& out);
int run_a2a_stdio_session();

}  // namespace tamrel
