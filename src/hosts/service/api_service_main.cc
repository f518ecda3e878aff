// Entry of `tamrel-api-service`, the machine service program.
#include <chrono>
#include <string>
#include <vector>

#include "api/a2a_delivery_links.h"
#include "foundation/beside_work.h"
#include "hosts/service/api_service_host.h"
#include "platform/errors.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  std::vector<std::string> words(argv + 1, argv + argc);
  // Its A2A edge's reads ask a late external agent again.
  tamrel::link_a2a_gateway_to_deliveries();
  const int code = tamrel::service_host_main(words);
  // Within the service's stop bound: a push left pending waits for a later drain.
  tamrel::finish_beside_work(std::chrono::seconds(3));
  return tamrel::platform::exit_status_for(code);
}
