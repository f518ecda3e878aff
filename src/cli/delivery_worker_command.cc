/*
 * Reads the request path and the validate-only switch and passes them to run_delivery_worker,
 * whose result is the exit code.
 */
#include "cli/delivery_worker_command.h"

#include <iostream>

#include "foundation/text.h"
#include "pipeline/delivery_worker.h"

namespace tamrel {

int run_delivery_worker_command(const Arguments& words) {
  if (words.empty() || words[0] == "--help" || words[0] == "-h") {
    std::cout << "usage:\n  tamrel delivery-worker --request <request-json-file> "
                 "[--validate-only]\n";
    return 0;
  }
  const std::string request_file = option_value(words, "--request");
  // Only the check trims: any path that is not blank goes on with its spaces intact.
  if (trim_ascii(request_file).empty()) {
    std::cerr << "delivery worker failed: --request is required\n";
    return 1;
  }
  return run_delivery_worker(request_file, has_flag(words, "--validate-only"));
}

}  // namespace tamrel
