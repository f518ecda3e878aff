// Entry of `tamrel-relay`, the relay host.
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "api/a2a_delivery_links.h"
#include "foundation/beside_work.h"
#include "hosts/service/relay_host.h"
#include "platform/errors.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  std::vector<std::string> words(argv + 1, argv + argc);
  // The messages its sessions hand off end their callers' gateway tasks as everywhere.
  tamrel::link_a2a_gateway_to_deliveries();
  try {
    const int code = tamrel::relay_host_main(words);
    // Within the service's stop bound: a push left pending waits for a later drain.
    tamrel::finish_beside_work(std::chrono::seconds(3));
    return tamrel::platform::exit_status_for(code);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
